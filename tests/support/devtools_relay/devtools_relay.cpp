// A program that stands in front of the page's browser for tests: the launcher starts it as its
// browser (VORN_BROWSER), with the browser's arguments and its debugging pipe on descriptors 3
// (commands in) and 4 (replies and events out). It starts the real browser with the same
// arguments on pipes of its own and passes every message both ways unchanged, so the launcher
// works as it always does. Beside that it serves one local client on a Unix socket
// (VORN_RELAY_SOCKET), which may evaluate script in the launcher's own page: a test reads what
// the page shows without the page doing anything for it.
//
// Client protocol: NUL-terminated JSON, as on the browser's pipe. The client sends
// {"id": N, "method": "Runtime.evaluate", "params": {...}}; the relay sends it on the page's
// session under an id of its own, in a range the launcher never reaches, and hands the reply
// back to the client alone, with the client's id and without a session. Nothing else is passed
// on (no other method, no session of the client's choosing), and events go only to the launcher.
//
// The real browser: VORN_RELAY_BROWSER when set, else the library's own choice with VORN_BROWSER
// taken out of the environment. It stays in this process's group (the launcher kills the group)
// and gets SIGKILL when this process ends; the helpers it starts detached come to this process,
// which the launcher made a subreaper, and which reaps them. When the browser exits, the relay
// closes the launcher's pipe and ends with the browser's status (its signal included); when the
// launcher closes the pipe, the browser's pipe is closed and the browser gets two seconds to
// exit before SIGKILL.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "browser_process.h"
#include "qo/json.h"

extern char** environ;

namespace {

// The launcher numbers its commands from 1 up; its counter would need this many commands first.
constexpr int kClientIdBase = 1500000000;

void fail(const std::string& what) {
    std::fprintf(stderr, "devtools_relay: %s\n", what.c_str());
    std::exit(2);
}

void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// One direction of a byte stream: what waits to be written to fd.
struct Out {
    int fd = -1;
    std::string pending;
    bool broken = false;
    // Writes what it can without waiting.
    void flush() {
        while (!broken && !pending.empty()) {
            const ssize_t n = write(fd, pending.data(), pending.size());
            if (n > 0) {
                pending.erase(0, size_t(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            broken = true;
        }
    }
    void send(const std::string& message) {
        pending.append(message);
        pending += '\0';
        flush();
    }
};

// Reads what is there; the complete messages in order. False once the other side closed.
bool readMessages(int fd, std::string& buffer, std::vector<std::string>& messages) {
    char chunk[65536];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) return false;
        buffer.append(chunk, size_t(n));
    }
    size_t start = 0;
    for (size_t end; (end = buffer.find('\0', start)) != std::string::npos; start = end + 1)
        messages.push_back(buffer.substr(start, end - start));
    buffer.erase(0, start);
    return true;
}

// The value of a message's top-level "id" when it is a whole number, else 0; without parsing the
// rest (a screencast frame is hundreds of kilobytes).
long long topLevelId(const std::string& m) {
    size_t i = m.find_first_not_of(" \t\r\n");
    if (i == std::string::npos || m[i] != '{') return 0;
    ++i;
    int depth = 0;
    bool expectKey = true;
    while (i < m.size()) {
        const char c = m[i];
        if (c == '"') {
            const size_t from = ++i;
            while (i < m.size() && m[i] != '"') i += m[i] == '\\' ? 2 : 1;
            if (i >= m.size()) return 0;
            const bool isId = depth == 0 && expectKey && m.compare(from, i - from, "id") == 0;
            ++i;
            if (depth == 0 && expectKey) {
                const size_t colon = m.find_first_not_of(" \t\r\n", i);
                if (colon == std::string::npos || m[colon] != ':') return 0;
                i = colon + 1;
                expectKey = false;
                if (isId) {
                    char* end = nullptr;
                    const long long v = std::strtoll(m.c_str() + i, &end, 10);
                    return end != m.c_str() + i ? v : 0;
                }
            }
            continue;
        }
        if (c == '{' || c == '[') ++depth;
        else if (c == '}' || c == ']') {
            if (depth == 0) return 0;
            --depth;
        } else if (c == ',' && depth == 0) expectKey = true;
        ++i;
    }
    return 0;
}

std::string text(const qo::Json& json) {
    std::ostringstream out;
    json.writeTo(out);
    return out.str();
}

qo::Json parse(const std::string& message) {
    try {
        std::istringstream in(message);
        return qo::Json::readFrom(in);
    } catch (const std::exception&) {
        return qo::Json();
    }
}

// A member of an object; null for anything else.
qo::Json at(const qo::Json& json, const char* key) { return json.isObject() ? json.get(key) : qo::Json(); }

std::string errorReply(double id, const std::string& message) {
    qo::Json reply = qo::Json::makeObject();
    reply.set("id", qo::Json::makeNumber(id));
    qo::Json error = qo::Json::makeObject();
    error.set("message", qo::Json::makeString(message));
    reply.set("error", error);
    return text(reply);
}

int listenOn(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) fail("no usable socket path in VORN_RELAY_SOCKET");
    std::memcpy(address.sun_path, path.c_str(), path.size());
    // One left by a relay that was killed (its browser replaced) is ours to take over.
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path.c_str());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const mode_t mask = umask(0077);
    const bool bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    umask(mask);
    if (!bound || listen(fd, 4) != 0) fail("cannot listen on " + path + ": " + std::strerror(errno));
    return fd;
}

// Ends this process as the browser ended.
[[noreturn]] void endLike(int status) {
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        signal(sig, SIG_DFL);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, sig);
        sigprocmask(SIG_UNBLOCK, &set, nullptr);
        raise(sig);
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

} // namespace

int main(int argc, char** argv) {
    if (fcntl(3, F_GETFD) < 0 || fcntl(4, F_GETFD) < 0) fail("descriptors 3 and 4 (the debugging pipe) are not open");
    const char* socketVar = getenv("VORN_RELAY_SOCKET");
    const std::string socketPath = socketVar ? socketVar : "";
    unsetenv("VORN_RELAY_SOCKET");
    unsetenv("VORN_BROWSER");
    std::string browser;
    if (const char* named = getenv("VORN_RELAY_BROWSER"); named && *named) browser = named;
    else browser = Coherent::UI::backend::findBrowser();
    unsetenv("VORN_RELAY_BROWSER");
    if (browser.empty() || access(browser.c_str(), X_OK) != 0) fail("no browser to start");

    // Children are watched through a descriptor, and a launcher gone mid-write is a failed write.
    sigset_t childSignal;
    sigemptyset(&childSignal);
    sigaddset(&childSignal, SIGCHLD);
    sigprocmask(SIG_BLOCK, &childSignal, nullptr);
    signal(SIGPIPE, SIG_IGN);
    const int children = signalfd(-1, &childSignal, SFD_CLOEXEC | SFD_NONBLOCK);
    const int listener = listenOn(socketPath);

    int toBrowser[2], fromBrowser[2];
    if (pipe2(toBrowser, O_CLOEXEC) != 0 || pipe2(fromBrowser, O_CLOEXEC) != 0) fail("pipe");
    std::vector<char*> args(argv, argv + argc);
    args[0] = browser.data();
    args.push_back(nullptr);
    const pid_t relay = getpid();
    const pid_t child = fork();
    if (child < 0) fail("fork");
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != relay) _exit(127);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGPIPE, SIG_DFL);
        const int in = fcntl(toBrowser[0], F_DUPFD, 10), out = fcntl(fromBrowser[1], F_DUPFD, 10);
        if (in < 0 || out < 0 || dup2(in, 3) < 0 || dup2(out, 4) < 0) _exit(127);
        close_range(5, ~0U, 0);
        execve(args[0], args.data(), environ);
        _exit(127);
    }
    close(toBrowser[0]);
    close(fromBrowser[1]);
    const int launcherIn = 3, browserIn = fromBrowser[0];
    for (int fd : {launcherIn, browserIn, toBrowser[1], 4}) setNonBlocking(fd);
    Out toLauncher, toChrome, toClient;
    toLauncher.fd = 4;
    toChrome.fd = toBrowser[1];
    int client = -1;
    std::string fromLauncherBuf, fromBrowserBuf, fromClientBuf;

    std::string pageSession;
    std::map<long long, bool> attachCommands;  // the launcher's attaches to a target, by id
    std::map<long long, double> clientIds;      // our id -> the client's
    int nextClientId = kClientIdBase;
    bool browserExited = false, launcherClosed = false;
    int browserStatus = 0;
    auto launcherDeadline = std::chrono::steady_clock::time_point::max();

    auto reap = [&] {
        signalfd_siginfo info;
        while (read(children, &info, sizeof info) > 0) {
        }
        for (;;) {
            int status = 0;
            const pid_t pid = waitpid(-1, &status, WNOHANG);
            if (pid <= 0) break;
            if (pid == child) {
                browserExited = true;
                browserStatus = status;
            }
        }
    };
    auto dropClient = [&] {
        if (client >= 0) close(client);
        client = -1;
        toClient = Out{};
        fromClientBuf.clear();
        clientIds.clear();  // replies still to come are dropped
    };

    for (;;) {
        std::vector<pollfd> fds = {{children, POLLIN, 0}, {browserIn, POLLIN, 0}};
        fds.push_back({launcherClosed ? -1 : launcherIn, POLLIN, 0});
        fds.push_back({client < 0 ? listener : -1, POLLIN, 0});
        fds.push_back({client, short(POLLIN | (toClient.pending.empty() ? 0 : POLLOUT)), 0});
        fds.push_back({toChrome.pending.empty() || toChrome.broken ? -1 : toChrome.fd, POLLOUT, 0});
        fds.push_back({toLauncher.pending.empty() || toLauncher.broken ? -1 : toLauncher.fd, POLLOUT, 0});
        int timeout = -1;
        if (launcherDeadline != std::chrono::steady_clock::time_point::max()) {
            const auto left = launcherDeadline - std::chrono::steady_clock::now();
            timeout = int(std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(left).count()) + 1);
        }
        const int r = poll(fds.data(), fds.size(), timeout);
        if (r < 0 && errno != EINTR) fail("poll");
        reap();
        if (browserExited) break;
        if (std::chrono::steady_clock::now() >= launcherDeadline) {
            kill(child, SIGKILL);
            launcherDeadline = std::chrono::steady_clock::time_point::max();
        }
        toChrome.flush();
        toLauncher.flush();
        toClient.flush();

        // The launcher's commands: on to the browser as they are; its attaches are watched to
        // learn its page's session.
        std::vector<std::string> messages;
        if (!launcherClosed && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
            const bool open = readMessages(launcherIn, fromLauncherBuf, messages);
            for (const std::string& m : messages) {
                if (m.find("Target.attachToTarget") != std::string::npos) {
                    const qo::Json json = parse(m);
                    if (at(json, "method").asString() == "Target.attachToTarget" && at(json, "sessionId").isNull())
                        attachCommands[(long long)at(json, "id").asNumber()] = true;
                }
                toChrome.send(m);
            }
            if (!open || toLauncher.broken) {
                launcherClosed = true;
                close(toChrome.fd);
                toChrome.broken = true;
                launcherDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            }
        }

        // The browser's messages: the client's replies to the client, everything else to the
        // launcher as it came.
        messages.clear();
        bool browserOpen = true;
        if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) browserOpen = readMessages(browserIn, fromBrowserBuf, messages);
        for (const std::string& m : messages) {
            const long long id = topLevelId(m);
            if (id >= kClientIdBase) {
                auto it = clientIds.find(id);
                if (it == clientIds.end()) continue;
                qo::Json reply = parse(m);
                if (reply.isObject()) {
                    qo::Json back = qo::Json::makeObject();
                    back.set("id", qo::Json::makeNumber(it->second));
                    if (reply.hasKey("result")) back.set("result", reply.get("result"));
                    if (reply.hasKey("error")) back.set("error", reply.get("error"));
                    toClient.send(text(back));
                }
                clientIds.erase(it);
                continue;
            }
            if (id > 0 && attachCommands.count(id)) {
                attachCommands.erase(id);
                const std::string session = at(at(parse(m), "result"), "sessionId").asString();
                if (!session.empty()) pageSession = session;
            } else if (id == 0 && !pageSession.empty() && m.size() < 4096 &&
                       m.find("Target.detachedFromTarget") != std::string::npos) {
                const qo::Json event = parse(m);
                if (at(at(event, "params"), "sessionId").asString() == pageSession) pageSession.clear();
            }
            if (!launcherClosed) toLauncher.send(m);
        }
        if (!browserOpen) break;

        // The client.
        if (client < 0 && (fds[3].revents & POLLIN)) {
            client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            ucred peer{};
            socklen_t size = sizeof peer;
            if (client >= 0 && (getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != geteuid())) {
                close(client);
                client = -1;
            }
            if (client >= 0) toClient.fd = client;
        }
        if (client >= 0 && (fds[4].revents & (POLLIN | POLLHUP | POLLERR))) {
            messages.clear();
            const bool open = readMessages(client, fromClientBuf, messages);
            for (const std::string& m : messages) {
                const qo::Json command = parse(m);
                const double clientId = at(command, "id").asNumber(0);
                if (at(command, "method").asString() != "Runtime.evaluate") {
                    toClient.send(errorReply(clientId, "the relay passes on Runtime.evaluate only"));
                } else if (pageSession.empty()) {
                    toClient.send(errorReply(clientId, "the launcher has no page yet"));
                } else {
                    const int id = nextClientId++;
                    clientIds[id] = clientId;
                    qo::Json out = qo::Json::makeObject();
                    out.set("id", qo::Json::makeNumber(id));
                    out.set("method", qo::Json::makeString("Runtime.evaluate"));
                    out.set("params", at(command, "params").isObject() ? at(command, "params") : qo::Json::makeObject());
                    out.set("sessionId", qo::Json::makeString(pageSession));
                    if (!toChrome.broken) toChrome.send(text(out));
                }
            }
            if (!open || toClient.broken) dropClient();
        }
    }

    // The browser is gone (or closed its pipe): what it said reaches the launcher, which then
    // finds the pipe closed, as it would have with the browser itself.
    std::vector<std::string> last;
    readMessages(browserIn, fromBrowserBuf, last);
    if (!launcherClosed) {
        for (const std::string& m : last)
            if (topLevelId(m) < kClientIdBase) toLauncher.pending.append(m + '\0');
        fcntl(4, F_SETFL, fcntl(4, F_GETFL) & ~O_NONBLOCK);
        toLauncher.flush();
    }
    close(3);
    close(4);
    if (client >= 0) close(client);
    close(listener);
    unlink(socketPath.c_str());
    while (!browserExited) {
        int status = 0;
        const pid_t pid = waitpid(child, &status, 0);
        if (pid == child) {
            browserExited = true;
            browserStatus = status;
        } else if (pid < 0 && errno != EINTR) {
            break;
        }
    }
    endLike(browserStatus);
}
