#include "browser_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <set>
#include <sstream>

#include "qo/log.h"
#include "qo/special_dir.h"
#include "tesk/osutil.h"

extern char** environ;

namespace Coherent::UI::backend {

namespace {

bool executable(const std::string& path) { return !path.empty() && access(path.c_str(), X_OK) == 0; }

void closeFd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

} // namespace

std::string findBrowser() {
    // A browser named by the environment is the one: when it cannot be run there is none, rather
    // than another the user did not ask for.
    if (const char* named = getenv("VORN_BROWSER"); named && *named) {
        const std::string path = named;
        if (path[0] == '/' && executable(path)) return path;
        static std::atomic<bool> told{false};
        if (!told.exchange(true))
            QO_LOG_ERROR << "VORN_BROWSER names " << path << ", which is not "
                         << (path[0] == '/' ? "an executable program" : "an absolute path") << ": no browser for the pages";
        return std::string();
    }
    // The headless shell first: the same page engine without the desktop browser's layers, at
    // about two thirds of its memory. The full browser, run headless, serves where it is missing.
    for (const char* path : {"/usr/lib/chromium/chromium-headless-shell", "/usr/lib/chromium/chromium"})
        if (executable(path)) return path;
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (const char* name : {"chromium-headless-shell", "chromium", "chromium-browser"}) {
        size_t start = 0;
        while (start <= dirs.size()) {
            size_t end = dirs.find(':', start);
            if (end == std::string::npos) end = dirs.size();
            std::string dir = dirs.substr(start, end - start);
            if (!dir.empty() && executable(dir + "/" + name)) return dir + "/" + name;
            start = end + 1;
        }
    }
    return std::string();
}

std::string base64Decode(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3);
    uint32_t bits = 0;
    int count = 0;
    for (char ch : text) {
        int v;
        if (ch >= 'A' && ch <= 'Z') v = ch - 'A';
        else if (ch >= 'a' && ch <= 'z') v = ch - 'a' + 26;
        else if (ch >= '0' && ch <= '9') v = ch - '0' + 52;
        else if (ch == '+') v = 62;
        else if (ch == '/') v = 63;
        else continue;  // padding and line breaks
        bits = (bits << 6) | uint32_t(v);
        if (++count == 4) {
            out += char(bits >> 16);
            out += char(bits >> 8);
            out += char(bits);
            bits = 0;
            count = 0;
        }
    }
    if (count == 3) {
        out += char(bits >> 10);
        out += char(bits >> 2);
    } else if (count == 2) {
        out += char(bits >> 4);
    }
    return out;
}

std::string base64Encode(std::string_view bytes) {
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 | uint8_t(bytes[i + 2]);
        out += kDigits[v >> 18];
        out += kDigits[(v >> 12) & 63];
        out += kDigits[(v >> 6) & 63];
        out += kDigits[v & 63];
    }
    if (i < bytes.size()) {
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
        if (i + 1 < bytes.size()) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
        out += kDigits[v >> 18];
        out += kDigits[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? kDigits[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

namespace {

// Names the browser's temporary folder of ours (see start), in its profile.
const char* const kTempLink = "/VornBrowserTemp";
// Short: the browser's singleton socket goes below it, and a socket's path has at most 107 bytes.
const char* const kTempPrefix = "vorn-";
// In the temporary folder, the file its launcher holds locked: a descriptor opened for writing,
// as NFS takes flock only through one of those (a directory opens read-only).
const char* const kTempLockFile = ".vorn-lock";
// In the temporary folder, made once its locks are held: a folder with it and no lock holder is
// one whose launcher has ended.
const char* const kTempMark = ".vorn-owner";

// A file system without locks (some NFS mounts, FUSE), as opposed to a lock that failed.
bool noLocksHere(int err) { return err == ENOLCK || err == EOPNOTSUPP || err == ENOSYS; }

// The folder's own lock cannot be had here by anyone: no locks at all, or NFS, which locks only
// through a descriptor opened for writing, as a folder never is. Launchers that lock only the
// folder cannot run their browser there, so nothing of theirs is to be kept out.
bool noFolderLocksHere(int err) { return err == EBADF || noLocksHere(err); }

// Said once for each temporary folder (a launcher has one): its file system does not change.
bool firstTimeFor(const std::string& tempDir) {
    static std::mutex mutex;
    static std::set<std::string> told;
    std::lock_guard<std::mutex> lock(mutex);
    return told.insert(tempDir).second;
}

std::string readLink(const std::string& path) {
    char target[4096];
    const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, size_t(n)) : std::string();
}

} // namespace

void removeBrowserSingleton(const std::string& profileDir) {
    if (profileDir.empty()) return;
    if (const std::string temp = readLink(profileDir + kTempLink); !temp.empty()) {
        // Only a folder that start made: an absolute path whose name has our prefix.
        const size_t nameAt = temp.rfind('/');
        if (temp[0] == '/' && nameAt != std::string::npos && temp.compare(nameAt + 1, strlen(kTempPrefix), kTempPrefix) == 0) {
            std::error_code ec;
            std::filesystem::remove_all(temp, ec);
        }
        unlink((profileDir + kTempLink).c_str());
    }
    if (const std::string socket = readLink(profileDir + "/SingletonSocket"); !socket.empty()) {
        const size_t slash = socket.rfind('/');
        const std::string folder = slash == std::string::npos ? std::string() : socket.substr(0, slash);
        const size_t nameAt = folder.rfind('/');
        // Only the browser's own folder of that name, and only what it puts there.
        if (nameAt != std::string::npos && folder.compare(nameAt + 1, 22, "org.chromium.Chromium.") == 0) {
            unlink(socket.c_str());
            unlink((folder + "/SingletonCookie").c_str());
            rmdir(folder.c_str());
        }
    }
    for (const char* link : {"/SingletonSocket", "/SingletonCookie", "/SingletonLock"})
        unlink((profileDir + link).c_str());
}

size_t removeLeftoverTempFolders(const std::string& tempDir) {
    DIR* dir = opendir(tempDir.c_str());
    if (!dir) return 0;
    const size_t prefix = strlen(kTempPrefix);
    size_t removed = 0;
    std::vector<std::string> names;
    while (dirent* e = readdir(dir)) {
        // mkdtemp's names only: the prefix and six characters.
        const std::string name = e->d_name;
        if (name.size() == prefix + 6 && name.compare(0, prefix, kTempPrefix) == 0) names.push_back(name);
    }
    closedir(dir);
    for (const std::string& name : names) {
        const std::string path = (std::filesystem::path(tempDir) / name).string();
        const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {};
        struct stat mark {};
        const bool ours = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid();
        // The folder's own lock first: earlier launchers hold only that one. Held: its launcher
        // runs. Where no one can have it, the lock file alone tells.
        const bool folderFree =
            ours && (tesk::osutil::lockFile(fd, path, LOCK_EX | LOCK_NB) || noFolderLocksHere(errno));
        // No lock file: its launcher has not made it yet (then the folder is new and unmarked),
        // has ended, or was one of those earlier launchers.
        const std::string lockPath = path + "/" + kTempLockFile;
        const int lock = folderFree ? openat(fd, kTempLockFile, O_RDWR | O_NOFOLLOW | O_CLOEXEC) : -1;
        // Held: its launcher runs. Where the file system has no locks nothing tells a running
        // launcher's folder from a leftover: it stays (the profile's link still names it).
        if (!folderFree || (lock >= 0 && !tesk::osutil::lockFile(lock, lockPath, LOCK_EX | LOCK_NB)) ||
            (lock < 0 && errno != ENOENT)) {
            if (lock >= 0) close(lock);
            close(fd);
            continue;
        }
        const bool marked = fstatat(fd, kTempMark, &mark, AT_SYMLINK_NOFOLLOW) == 0;
        // Unmarked and new, it may be one whose launcher is about to lock it.
        if (marked || std::time(nullptr) - st.st_ctime > 60) {
            std::error_code ec;
            if (std::filesystem::remove_all(path, ec) > 0 && !ec) ++removed;
        }
        if (lock >= 0) close(lock);
        close(fd);
    }
    return removed;
}

namespace {

// The children of browser in a process group other than the browser's: its crash handlers,
// which it adopted as a subreaper. They get SIGKILL; being the browser's, they are reaped with it.
void killAdopted(pid_t browser) {
    DIR* proc = opendir("/proc");
    if (!proc) return;
    while (dirent* e = readdir(proc)) {
        const pid_t pid = pid_t(atoi(e->d_name));
        if (pid <= 0) continue;
        char path[64];
        snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char stat[512];
        const ssize_t n = read(fd, stat, sizeof stat - 1);
        close(fd);
        if (n <= 0) continue;
        stat[n] = '\0';
        // After the command's closing parenthesis: state, parent, process group.
        const char* close = strrchr(stat, ')');
        char state = 0;
        int parent = 0, group = 0;
        if (!close || sscanf(close + 1, " %c %d %d", &state, &parent, &group) != 3) continue;
        if (parent == browser && group != browser) kill(pid, SIGKILL);
    }
    closedir(proc);
}

} // namespace

BrowserProcess::~BrowserProcess() { stop(std::chrono::milliseconds(0)); }

bool BrowserProcess::start(const Options& options, std::string& error) {
    removeBrowserSingleton(options.profileDir);  // left by a browser of an earlier run
    mProfileDir = options.profileDir;
    // The browser's temporary files (its singleton socket among them) go to a folder of ours,
    // removed with the browser: one killed before it cleans up leaves nothing in TMPDIR. The
    // profile's link names the folder for when this process is killed too.
    // What launchers that were killed (or ended by a second signal) left there; the profile's
    // link names only this profile's.
    removeLeftoverTempFolders(qo::getTempDir());
    std::string temp = qo::getTempDir() + kTempPrefix + "XXXXXX";
    if (!mkdtemp(temp.data())) {
        error = "no temporary folder for the browser in " + qo::getTempDir() + ": " + strerror(errno);
        return false;
    }
    // Locked for as long as this object may use it (the locks end with the process however it
    // ends), then marked: other launchers' sweeps leave it alone until then. Twice: the folder
    // itself, as launchers before the lock file locked theirs and still sweep by that alone, and
    // the lock file, as NFS locks only through a descriptor opened for writing (the folder's own
    // lock fails there, and those launchers' sweeps cannot take it either). Where the file system
    // has no locks the browser runs all the same: the sweeps of other launchers cannot tell it
    // from a leftover and leave it, and stop (or the profile's next use) removes it.
    mTempFolderLock = open(temp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    bool locked = mTempFolderLock >= 0 &&
                  (tesk::osutil::lockFile(mTempFolderLock, temp, LOCK_EX) || noFolderLocksHere(errno));
    if (locked) {
        const std::string lockPath = temp + "/" + kTempLockFile;
        mTempLock = open(lockPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        locked = mTempLock >= 0 && tesk::osutil::lockFile(mTempLock, lockPath, LOCK_EX);
        if (const int err = errno; !locked && mTempLock >= 0 && noLocksHere(err)) {
            if (firstTimeFor(qo::getTempDir()))
                QO_LOG_WARN << "cannot lock the browser's temporary folder " << temp << " (" << strerror(err)
                            << "): going on without its lock; other launchers' sweeps leave it alone";
            locked = true;
        }
    }
    const int markFd =
        locked ? open((temp + "/" + kTempMark).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600) : -1;
    if (markFd < 0) {
        error = "cannot lock the browser's temporary folder " + temp + ": " + strerror(errno);
        releaseTempLocks();
        std::error_code ec;
        std::filesystem::remove_all(temp, ec);
        return false;
    }
    close(markFd);
    if (symlink(temp.c_str(), (mProfileDir + kTempLink).c_str()) != 0) {
        error = "cannot record the browser's temporary folder in " + mProfileDir + ": " + strerror(errno);
        std::error_code ec;
        std::filesystem::remove_all(temp, ec);
        releaseTempLocks();
        return false;
    }
    // Every place below HOME the browser and the libraries it loads write to (the crash
    // handler's database in its default profile, caches, data) is in that folder too: nothing
    // reaches the player's HOME, and it all goes with the folder. Desktop settings (dconf) are
    // neither read nor written.
    std::vector<std::string> environment = {
        "TMPDIR=" + temp,
        "HOME=" + temp,
        "XDG_CONFIG_HOME=" + temp + "/config",
        "XDG_CACHE_HOME=" + temp + "/cache",
        "XDG_DATA_HOME=" + temp + "/data",
        "XDG_STATE_HOME=" + temp + "/state",
        "XDG_RUNTIME_DIR=" + temp,  // private (0700), as that folder must be
        "GSETTINGS_BACKEND=memory",
    };
    auto replaced = [&](const char* entry) {
        for (const std::string& e : environment)
            if (strncmp(entry, e.c_str(), e.find('=') + 1) == 0) return true;
        return false;
    };
    for (char** e = environ; *e; ++e)
        if (!replaced(*e)) environment.emplace_back(*e);
    std::vector<std::string> args = {
        options.executable,
        "--headless",
        "--remote-debugging-pipe",
        "--user-data-dir=" + options.profileDir,
        "--no-first-run",
        "--no-default-browser-check",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-default-apps",
        "--disable-extensions",
        "--disable-sync",
        // The crash handlers start whatever the switches say (the one that stops them,
        // --disable-crashpad-for-testing, crash-loops the network service): see the subreaper.
        "--disable-breakpad",
        "--metrics-recording-only",
        "--password-store=basic",
        "--mute-audio",
        "--hide-scrollbars",
        "--disable-dev-shm-usage",  // containers give /dev/shm too little room for a page
        // Frames of other sites (the news, from the network) never share the page's renderer,
        // which holds the page's bridge to the application.
        "--site-per-process",
        // LocalNetworkAccessChecks: the page may show frames of a service on this machine or the
        // local network (the development service) without a permission prompt nobody can answer.
        // The rest cost a renderer process each and serve nothing here: the spare renderer kept
        // for the next site, and the two address-bar pop-ups of the browser's own window.
        "--disable-features=Translate,MediaRouter,OptimizationHints,AutofillServerCommunication,"
        "LocalNetworkAccessChecks,SpareRendererForSitePerProcess,WebUIOmniboxPopup,WebUIOmniboxAimPopup",
        // The network service in the browser's own process: on Linux its process of its own is
        // not sandboxed either, and costs some 13 MB. The renderers stay apart from both.
        "--enable-features=NetworkServiceInProcess2",
    };
    // Without a GPU of its own (as headless it never has one) the engine would emulate one in
    // its GPU process: the page needs none of that, and software compositing costs less.
    args.push_back("--disable-software-rasterizer");
    if (options.softwareOnly) args.push_back("--disable-gpu");
    if (geteuid() == 0) {
        args.push_back("--no-sandbox");  // the sandbox refuses to run as root
        // Unsandboxed, the GPU process (the compositor, as the page draws in software) isolates
        // nothing from the browser; in the browser's process it costs some 3 MB less. Where the
        // sandbox is on, it stays apart.
        args.push_back("--in-process-gpu");
    }
    args.push_back("about:blank");

    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);

    auto fail = [&](const char* what, int err) {
        error = std::string(what) + ": " + strerror(err);
        removeBrowserSingleton(mProfileDir);
        releaseTempLocks();
        return false;
    };
    int toChild[2], fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0) return fail("pipe", errno);
    if (pipe2(fromChild, O_CLOEXEC) != 0) {
        const int err = errno;
        close(toChild[0]);
        close(toChild[1]);
        return fail("pipe", err);
    }
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        const int err = errno;
        for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]}) close(fd);
        return fail("fork", err);
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        setpgid(0, 0);
        // The browser starts its crash handlers detached (a double fork, a session of their
        // own); as a subreaper (kept across exec) it stays their parent, so they stay in this
        // process's tree, and stop() finds them.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        // Out of the way of 3 and 4 first, then into place (dup2 clears close-on-exec).
        int in = fcntl(toChild[0], F_DUPFD, 10), out = fcntl(fromChild[1], F_DUPFD, 10);
        if (in < 0 || out < 0 || dup2(in, 3) < 0 || dup2(out, 4) < 0) _exit(127);
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
        }
        close_range(5, ~0U, 0);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    mPid = pid;
    mToChild = toChild[1];
    mFromChild = fromChild[0];
    mWake = eventfd(0, EFD_CLOEXEC);
    mGone = false;
    mStopping = false;
    mReader = std::thread([this] { readLoop(); });
    mWriter = std::thread([this] { writeLoop(); });
    return true;
}

int BrowserProcess::send(const std::string& method, const qo::Json& params, const std::string& session) {
    int id = mNextId++;
    qo::Json message = qo::Json::makeObject();
    message.set("id", qo::Json::makeNumber(id));
    message.set("method", qo::Json::makeString(method));
    message.set("params", params.isNull() ? qo::Json::makeObject() : params);
    if (!session.empty()) message.set("sessionId", qo::Json::makeString(session));
    std::ostringstream text;
    message.writeTo(text);
    {
        std::lock_guard<std::mutex> lock(mOutMutex);
        mOut.push_back(text.str());
    }
    mOutChanged.notify_one();
    return id;
}

std::deque<BrowserMessage> BrowserProcess::take() {
    std::deque<BrowserMessage> out;
    std::lock_guard<std::mutex> lock(mInMutex);
    out.swap(mIn);
    return out;
}

std::shared_ptr<Frame> BrowserProcess::takeFrame() {
    std::lock_guard<std::mutex> lock(mInMutex);
    return std::move(mFrame);
}

void BrowserProcess::recycle(std::shared_ptr<Frame> frame) {
    std::lock_guard<std::mutex> lock(mInMutex);
    if (frame && mSpares.size() < 3) mSpares.push_back(std::move(frame));
}

void BrowserProcess::releaseSpares() {
    std::vector<std::shared_ptr<Frame>> spares;
    std::lock_guard<std::mutex> lock(mInMutex);
    spares.swap(mSpares);
}

void BrowserProcess::writeLoop() {
    // A browser that died closes the pipe: the write fails with EPIPE instead of a signal.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    for (;;) {
        std::string text;
        {
            std::unique_lock<std::mutex> lock(mOutMutex);
            mOutChanged.wait(lock, [&] { return mStopping || !mOut.empty(); });
            if (mOut.empty()) return;
            text = std::move(mOut.front());
            mOut.pop_front();
        }
        text += '\0';  // the pipe's message separator
        size_t done = 0;
        while (done < text.size()) {
            ssize_t n = write(mToChild, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;  // the browser is gone; the reader reports it
            done += size_t(n);
        }
    }
}

void BrowserProcess::readLoop() {
    std::string buffer;
    char chunk[65536];
    for (;;) {
        pollfd fds[2] = {{mFromChild, POLLIN, 0}, {mWake, POLLIN, 0}};
        int r = poll(fds, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || (fds[1].revents & POLLIN)) break;
        ssize_t n = read(mFromChild, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        buffer.append(chunk, size_t(n));
        size_t start = 0;
        for (size_t end; (end = buffer.find('\0', start)) != std::string::npos; start = end + 1) {
            std::string text = buffer.substr(start, end - start);
            handle(text);
        }
        buffer.erase(0, start);
    }
    mGone = true;
}

void BrowserProcess::handle(std::string& text) {
    BrowserMessage m;
    try {
        std::istringstream in(std::move(text));
        qo::Json json = qo::Json::readFrom(in);
        if (!json.isObject()) return;
        m.id = int(json.get("id").asNumber(0));
        m.method = json.get("method").asString();
        m.session = json.get("sessionId").asString();
        m.result = json.get("result");
        m.params = json.get("params");
        m.error = json.get("error");
    } catch (const std::exception&) {
        return;  // not a message; the browser never sends such
    }
    if (m.method == "Page.screencastFrame" && m.params.isObject()) {
        // Acknowledged at once so the next frame is not held back; decoded here, off the
        // library's thread. Only the newest frame is kept.
        qo::Json ack = qo::Json::makeObject();
        ack.set("sessionId", m.params.get("sessionId"));
        send("Page.screencastFrameAck", ack, m.session);
        std::shared_ptr<Frame> frame;
        {
            std::lock_guard<std::mutex> lock(mInMutex);
            if (!mSpares.empty()) {
                frame = std::move(mSpares.back());
                mSpares.pop_back();
            }
        }
        if (!frame) frame = std::make_shared<Frame>();
        if (decodePng(base64Decode(m.params.get("data").asString()), *frame)) {
            frame->decoded = std::chrono::steady_clock::now();
            std::shared_ptr<Frame> replaced;  // an untaken older frame, freed here
            std::lock_guard<std::mutex> lock(mInMutex);
            replaced = std::move(mFrame);
            mFrame = std::move(frame);
        }
        return;
    }
    std::lock_guard<std::mutex> lock(mInMutex);
    mIn.push_back(std::move(m));
}

void BrowserProcess::releaseTempLocks() {
    closeFd(mTempLock);
    closeFd(mTempFolderLock);
}

void BrowserProcess::stop(std::chrono::milliseconds grace) {
    if (mPid > 0) {
        // First the helpers that left the browser's group (its crash handlers): once the browser
        // has exited they would belong to no one of ours.
        killAdopted(mPid);
        if (!mGone && grace.count() > 0) {
            send("Browser.close", qo::Json());
            auto until = std::chrono::steady_clock::now() + grace;
            while (std::chrono::steady_clock::now() < until) {
                if (waitpid(mPid, nullptr, WNOHANG) == mPid) {
                    mPid = -mPid;  // reaped
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        pid_t group = mPid > 0 ? mPid : -mPid;
        kill(-group, SIGKILL);  // helpers it started go with it
        if (mPid > 0) {
            kill(mPid, SIGKILL);
            while (waitpid(mPid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        mPid = -1;
        removeBrowserSingleton(mProfileDir);
    }
    // Only once the folder is gone: a sweep must never find it unlocked while it is in use.
    releaseTempLocks();
    mStopping = true;
    mOutChanged.notify_all();
    if (mWake >= 0) {
        uint64_t one = 1;
        ssize_t ignored = write(mWake, &one, sizeof one);
        (void)ignored;
    }
    if (mReader.joinable()) mReader.join();
    if (mWriter.joinable()) mWriter.join();
    closeFd(mToChild);
    closeFd(mFromChild);
    closeFd(mWake);
    mGone = true;
}

} // namespace Coherent::UI::backend
