#include "update/platform.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <mutex>

#include "qo/die.h"
#include "qo/log.h"
#include "qo/pathutil.h"
#include "tesk/file_faults.h"

namespace update {
namespace {

bool endsWithAppIgnoringCase(qo::StringRange path) {
    if (path.size() < 4) return false;
    static const char kApp[] = ".app";
    const char* tail = path.end - 4;
    for (int i = 0; i < 4; ++i) {
        char c = tail[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kApp[i]) return false;
    }
    return true;
}

// The first executable regular file called `name` on PATH, as a shell finds it; a name with a
// "/" is taken as it is. "" when there is none.
std::string findProgram(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* env = getenv("PATH");
    if (!env || !*env) return "";
    std::string dirs = env;
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t colon = dirs.find(':', start);
        if (colon == std::string::npos) colon = dirs.size();
        // An empty entry means the current folder, as for a shell.
        std::string dir = colon > start ? dirs.substr(start, colon - start) : std::string(".");
        start = colon + 1;
        std::string candidate = qo::path::join(dir, name);
        struct stat st;
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return "";
}

pid_t waitRetrying(pid_t pid, int* status) {
    pid_t r;
    do {
        r = waitpid(pid, status, 0);
    } while (r < 0 && errno == EINTR);
    return r;
}

// In the child, before exec: every descriptor above standard error is marked close-on-exec,
// so the program inherits none of ours (log file, sockets, surface files). `highest` bounds the
// fallback loop for kernels without close_range's flag; async-signal-safe.
void closeInheritedDescriptors(int highest) {
    if (::close_range(3, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
    for (int fd = 3; fd <= highest; ++fd) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

int highestDescriptor() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > 1 << 20)
        return 1 << 16;
    return int(limit.rlim_cur) - 1;
}

// A duplicate of the descriptor given to setProgramOutput, held by every start that uses it, so
// that a replacement while a program starts cannot close it under the fork.
struct OutputFile {
    explicit OutputFile(int fd_) : fd(fd_) {}
    ~OutputFile() { close(fd); }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    const int fd;
};

std::mutex gOutputMutex;
std::shared_ptr<OutputFile> gOutput;

std::shared_ptr<OutputFile> programOutput() {
    std::lock_guard<std::mutex> lock(gOutputMutex);
    return gOutput;
}

// In the child: the output file as standard output and error (dup2 leaves them open across
// exec); async-signal-safe.
void redirectOutput(const OutputFile* out) {
    if (!out) return;
    dup2(out->fd, STDOUT_FILENO);
    dup2(out->fd, STDERR_FILENO);
}

struct Started {
    bool executed = false;
    pid_t pid = -1;  // the child to wait for; -1 when detached or not started
};

// Executes `program` with `argv`. The child (or, when detached, a grandchild that nobody needs
// to reap because its parent ends at once) writes its exec errno into a close-on-exec pipe, so
// an empty read means the exec succeeded. Between fork and exec only async-signal-safe calls run.
Started start(const std::string& program, const std::vector<std::string>& argv, bool detach) {
    Started result;
    std::vector<char*> vec;
    vec.reserve(argv.size() + 1);
    for (const std::string& a : argv) vec.push_back(const_cast<char*>(a.c_str()));
    vec.push_back(nullptr);
    const char* file = program.c_str();
    const int highest = highestDescriptor();
    const std::shared_ptr<OutputFile> output = programOutput();

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return result;
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return result;
    }
    if (pid == 0) {
        close(fds[0]);
        if (detach) {
            pid_t grandchild = fork();
            if (grandchild < 0) {
                int e = errno;
                (void)!write(fds[1], &e, sizeof e);
                _exit(127);
            }
            if (grandchild > 0) _exit(0);
        }
        redirectOutput(output.get());
        // The error pipe is close-on-exec already and stays usable until the exec.
        closeInheritedDescriptors(highest);
        execv(file, vec.data());
        int e = errno;
        (void)!write(fds[1], &e, sizeof e);
        _exit(127);
    }
    close(fds[1]);
    int childErrno = 0;
    ssize_t n;
    do {
        n = read(fds[0], &childErrno, sizeof childErrno);
    } while (n < 0 && errno == EINTR);
    close(fds[0]);
    result.executed = n == 0;
    if (detach || !result.executed) {
        int status;
        waitRetrying(pid, &status);
    } else {
        result.pid = pid;
    }
    if (!result.executed) {
        QO_LOG_ERROR << "Unable to start " << program << ": " << strerror(n == sizeof childErrno ? childErrno : EIO);
    }
    return result;
}

int startAndWaitStatus(const std::string& program, const std::vector<std::string>& argv) {
    Started s = start(program, argv, false);
    if (!s.executed) return -1;
    int status = 0;
    if (waitRetrying(s.pid, &status) < 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool startAndWait(const std::string& program, const std::vector<std::string>& argv) {
    return startAndWaitStatus(program, argv) == 0;
}

// "<dir>/<Name>.app" -> "<dir>/<Name>.app/Contents/MacOS/<Name>"; a trailing "/" is ignored.
std::string bundleExecutable(std::string bundle) {
    while (bundle.size() > 1 && bundle.back() == '/') bundle.pop_back();
    qo::StringRange base = qo::path::basename(bundle);
    std::string name(base.begin, base.end - 4);
    return bundle + "/Contents/MacOS/" + name;
}

bool desktopOpen(qo::StringRange path, const std::vector<std::string>& args) {
    if (endsWithAppIgnoringCase(path) ||
        (path.size() > 4 && path.end[-1] == '/' && endsWithAppIgnoringCase(qo::StringRange(path.begin, path.end - 1)))) {
        std::string exe = bundleExecutable(path.str());
        std::vector<std::string> argv{exe};
        argv.insert(argv.end(), args.begin(), args.end());
        return start(exe, argv, true).executed;
    }
    // The opener takes exactly one document, folder or address; arguments are for applications.
    std::string opener = findProgram("xdg-open");
    if (opener.empty()) {
        QO_LOG_ERROR << "Unable to open " << path.str() << ": no xdg-open on PATH to open it with";
        return false;
    }
    return startAndWait(opener, {opener, path.str()});
}

} // namespace

void setProgramOutput(int fd) {
    std::shared_ptr<OutputFile> replacement;
    if (fd >= 0) {
        // Above standard error, so that the child's dup2 onto 1 and 2 never meets it there.
        const int own = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        if (own < 0) {
            QO_LOG_ERROR << "Programs keep this process's output: the descriptor cannot be duplicated: "
                         << strerror(errno);
            return;
        }
        replacement = std::make_shared<OutputFile>(own);
    }
    std::lock_guard<std::mutex> lock(gOutputMutex);
    gOutput.swap(replacement);
}

std::string getPlatformFriendlyName() { return "OSX"; }

bool makeWriteable(qo::StringRange path) {
    std::string p = path.str();
    using tesk::faults::FileOp;
    struct stat st;
    if (tesk::faults::fail(FileOp::Stat, p) || stat(p.c_str(), &st) != 0) return false;
    return !tesk::faults::fail(FileOp::Chmod, p) && chmod(p.c_str(), (st.st_mode & 07777) | S_IWUSR) == 0;
}

bool runProcess(qo::StringRange path, std::vector<std::string> args) {
    if (endsWithAppIgnoringCase(path)) return shellOpen(path, std::move(args), "open");
    std::vector<std::string> argv{path.str()};
    argv.insert(argv.end(), args.begin(), args.end());
    return start(argv[0], argv, true).executed;
}

bool shellOpen(qo::StringRange path, std::vector<std::string> args, const std::string& verb) {
    if (verb == "open") return desktopOpen(path, args);
    std::vector<std::string> argv{verb, path.str()};
    if (!args.empty()) {
        argv.push_back("--args");
        argv.insert(argv.end(), args.begin(), args.end());
    }
    std::string program = findProgram(verb);
    if (program.empty()) {
        QO_LOG_ERROR << "Unable to start " << verb << ": not found on PATH";
        return false;
    }
    return startAndWait(program, argv);
}

int runProgramAndWait(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    return startAndWaitStatus(program, argv);
}

bool anyProcessesRunningInPath(qo::StringRange) { return false; }

bool is64BitWindows() { return false; }

void loadEmbeddedResources(qo::StringRange) { qo::die("Not implemented (loadEmbeddedResources)"); }

std::vector<char> getEmbeddedResource(qo::StringRange) { qo::die("Not implemented (getEmbeddedResource)"); }

std::vector<std::string> getEmbeddedResourceNames() { qo::die("Not implemented (getEmbeddedResourceNames)"); }

} // namespace update
