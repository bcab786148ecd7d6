// CPU of the launcher at rest: the real launcher, started the way scripts/run starts it (the
// development service with the sample configuration), under an X server of this program's own,
// with the real browser showing the page. Once the sign-in screen is in the window and has
// settled, nothing is touched; the launcher's own CPU time (utime + stime of /proc/PID/stat, all
// its threads) is read over quiet windows, and so is its browser's, for comparison.
//
// Then the way back from rest: a key typed into a field of the sign-in form (XTest) until the
// window shows it (read back from the X server), over 20 keys. This includes the browser's own
// way from the key to its frame; compare it before and after a change to the launcher's frame.
//
// Last, the memory of the launcher and every process below it (its browser's included), on the
// sign-in screen once it has settled, on the stream screen after signing in with the sample
// account (player/player) once the news has loaded, during an install (the download slowed so
// that it runs), and on the sign-in screen again after Sign out. What counts is the private
// footprint as the browser's own memory instrumentation reports it on Linux: RssAnon + VmSwap of
// each process (/proc/PID/status), summed, plus the shared memory (memfd, /dev/shm, SysV, files
// on tmpfs) counted once for the tree at its largest resident size. It leaves out file pages
// (code and data files as read), which count as private only while no other process on the
// machine maps them: the tables show them apart (of_files), with PSS, as reported only. For the
// launcher itself each screen also shows its anonymous memory by kind of mapping (heap, malloc's
// thread arenas, stacks, pages written in file mappings, other mappings) and its threads.
//
// Prints a table of the rounds, the launcher's threads over all rounds, the key-to-window times,
// the memory of each process on each screen, the figures per screen, and then
//     idle_cpu_percent VALUE
// the median over the rounds, in percent of one core. Anchor: the goal is at most 2.
//     memory_pss_mb VALUE
// the highest of the sums of the proportional set sizes (PSS: shared pages split between the
// processes sharing them) over those screens, in MiB. Reported only.
//     memory_footprint_mb VALUE
// the highest footprint over those screens, in MiB. Anchor: the goal is at most 120.
// Fails when a process's memory cannot be read.
//     memory_launcher_anon_mb VALUE
// the highest of the launcher process's own RssAnon + VmSwap over those screens, in MiB.
// Anchor: the goal is at most 28.
//     memory_alone_mb VALUE
// the highest PSS sum with each resident page counted once, as PSS would be on a machine where nothing
// else shares the pages (another browser or launcher running lowers PSS). Reported only. Needs
// root (the page frame numbers); without them the program says so and fails.
//     ratio idle_cpu | memory_footprint | memory_launcher_anon VALUE min MIN max MAX
// each goal over our figure (above 1: within the goal).
//
// Where the page shows its fields and its news is read from the page through the test relay in
// front of the browser (tests/support/devtools_relay/devtools_relay.cpp); the relay itself is left out of every
// figure (its children, the browser's processes, are not).
//
// With IDLE_BENCH_SMAPS=DIR (an existing folder) each process's /proc/PID/smaps on each screen is
// kept there as SCREEN-PID-WHAT.smaps. bench/idle_side_by_side.sh runs this program before and
// after a change, in turn.
//
// Run: build/rel/bench/idle_bench [rounds [seconds]]   (defaults 7 and 5; needs chromium, Xvfb)
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/game/host/x11_input.h"
#include "tests/game/host/xvfb.h"
#include "tests/launcher/e2e/page_boxes.h"
#include "tests/launcher/e2e/sample_run.h"
#include "tests/support/devtools_client.h"

// Last: the X headers' macros (None, Status, Bool) would clash with the code above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using samplerun::readFile;
using samplerun::waitFor;

// The fields of a /proc stat line after the command's closing parenthesis (state is [0]).
std::vector<std::string> statFields(const std::string& path) {
    const std::string stat = readFile(path);
    const size_t close = stat.rfind(')');
    std::vector<std::string> f;
    if (close == std::string::npos) return f;
    size_t at = close + 2;
    while (at < stat.size()) {
        size_t end = stat.find(' ', at);
        if (end == std::string::npos) end = stat.size();
        f.push_back(stat.substr(at, end - at));
        at = end + 1;
    }
    return f;
}

// utime + stime in clock ticks; -1 when the process is gone.
long long cpuTicks(const std::string& statPath) {
    const auto f = statFields(statPath);
    if (f.size() < 13) return -1;
    return std::atoll(f[11].c_str()) + std::atoll(f[12].c_str());
}

// The relay in front of the browser, by its command line.
bool isRelay(const std::string& cmdline) { return cmdline.rfind(VORN_DEVTOOLS_RELAY, 0) == 0; }

std::string commOf(const std::string& dir) {
    std::string c = readFile(dir + "/comm");
    while (!c.empty() && (c.back() == '\n')) c.pop_back();
    return c;
}

// The sample run below a temporary folder of its own, and its window.
class LauncherRun {
public:
    LauncherRun() {
        const char* tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vorn-idle-bench-XXXXXX";
        if (!mkdtemp(pattern.data())) return;
        mDir = pattern;
        mPage = std::make_unique<devtools::Client>(mDir + "/relay.sock");
        // The page's state lines are at the info level.
        // The download slowed so that an install is still running when its memory is read.
        std::vector<std::string> env = devtools::relayEnvironment(mDir + "/relay.sock");
        env.push_back(R"(VORN_SERVICE_SWITCHES={"downloadBytesPerSecond": 10000})");
        mRun = std::make_unique<samplerun::SampleRun>(mDir, VORN_SOURCE_DIR, VORN_BINARY_DIR,
                                                      std::vector<std::string>{"--coherent-log-level", "info"}, env);
    }

    ~LauncherRun() {
        mRun.reset();
        xtest::close();
        if (mDisplay) XCloseDisplay(mDisplay);
        if (!mDir.empty()) {
            std::error_code ec;
            fs::remove_all(mDir, ec);
        }
    }
    LauncherRun(const LauncherRun&) = delete;
    LauncherRun& operator=(const LauncherRun&) = delete;

    // Null when the run script did not start.
    samplerun::SampleRun* run() const { return mRun && mRun->started() ? mRun.get() : nullptr; }

    // The sign-in screen, found by its button.
    bool signInShown() {
        if (!mWindow) {
            if (!xtest::open()) return false;
            mWindow = xwin::find("VornLauncher");
            if (!mWindow || !xwin::size(mWindow, mWidth, mHeight)) return mWindow = 0, false;
        }
        samplerun::Frame f{mWidth, mHeight, {}};
        if (!xwin::image(mWindow, mWidth, mHeight, f.bgra)) return false;
        int x0, y0, x1, y1;
        if (!f.findAccent(x0, y0, x1, y1) || !samplerun::signInScreen(f, x0, y0, x1, y1)) return false;
        mButtonX = (x0 + x1) / 2, mButtonY = (y0 + y1) / 2;
        return true;
    }

    // What the window shows now, as the server's image bytes (read fast, in one request);
    // empty when it cannot be read.
    std::string picture() {
        if (!mDisplay) mDisplay = XOpenDisplay(nullptr);
        if (!mDisplay || !mWindow) return {};
        XImage* image = XGetImage(mDisplay, mWindow, 0, 0, unsigned(mWidth), unsigned(mHeight), AllPlanes, ZPixmap);
        if (!image) return {};
        std::string bytes(image->data, size_t(image->bytes_per_line) * size_t(image->height));
        XDestroyImage(image);
        return bytes;
    }
    // Pixels (four bytes each) that differ between two pictures of the window.
    static int changed(const std::string& a, const std::string& b) {
        if (a.size() != b.size()) return int(a.size() / 4);
        int n = 0;
        for (size_t i = 0; i + 3 < a.size(); i += 4) n += std::memcmp(a.data() + i, b.data() + i, 3) != 0;
        return n;
    }
    // The box of the sign-in form's name field, from the page; false while it has none.
    bool nameField(pagebox::Box& box) {
        return mPage && pagebox::elementBox(*mPage, "login-name", false, box);
    }
    // Gives the window the focus and clicks into the form's name field.
    void focusField(const pagebox::Box& field) {
        int wx = 0, wy = 0;
        xwin::origin(mWindow, wx, wy);
        xwin::focus(mWindow);
        xtest::move(wx + field.cx(), wy + field.cy());
        xtest::button(1, true);
        xtest::button(1, false);
    }

    // Signs in through the form: the name field, Tab, the password field, Return.
    void signIn(const pagebox::Box& field, const char* name, const char* password) {
        focusField(field);
        // No wait for the focus: the click and the keys reach the page in order through one
        // input stream, so the keys go to the field the click focused.
        auto type = [](const char* text) {
            for (const char* c = text; *c; ++c) xtest::tap(std::string(1, *c).c_str());
        };
        type(name);
        xtest::tap("Tab");
        type(password);
        xtest::tap("Return");
    }
    // The stream screen: its one primary button (Install or Play) at the top right, whose
    // centre is kept for click.
    bool streamsShown() {
        samplerun::Frame f{mWidth, mHeight, {}};
        if (!mWindow || !xwin::image(mWindow, mWidth, mHeight, f.bgra)) return false;
        int x0, y0, x1, y1;
        if (!f.findAccent(x0, y0, x1, y1) || x0 < f.width * 6 / 10 || y1 > 240) return false;
        mButtonX = (x0 + x1) / 2, mButtonY = (y0 + y1) / 2;
        return true;
    }
    // An install's progress bar (accent, like the button) reaching to the left of the stream
    // screen; y: the bar's middle row, the row of the panel's Cancel button.
    bool installShown(int& y) {
        samplerun::Frame f{mWidth, mHeight, {}};
        if (!mWindow || !xwin::image(mWindow, mWidth, mHeight, f.bgra)) return false;
        int x0, y0, x1, y1;
        if (!f.findAccent(x0, y0, x1, y1) || x0 >= 480 || y0 <= 100) return false;
        y = (y0 + y1) / 2;
        return true;
    }
    // The stream news drawn: in the news box (from the page), text (a few hundred pixels off the
    // box's background) where the empty frame has none.
    bool newsShown() {
        pagebox::Box news;
        if (!mPage || !pagebox::elementBox(*mPage, "news", false, news)) return false;
        int x = news.x, y = news.y, w = news.w, h = news.h;
        if (x < 0 || y < 0) return false;
        // The part of the box in the window (the page may run on below it).
        w = std::min(w, mWidth - x), h = std::min(h, mHeight - y);
        if (w < 4 || h < 4) return false;
        samplerun::Frame f{mWidth, mHeight, {}};
        if (!mWindow || !xwin::image(mWindow, mWidth, mHeight, f.bgra)) return false;
        const auto* corner = reinterpret_cast<const unsigned char*>(f.bgra.data()) + (size_t(y + 1) * mWidth + x + 1) * 4;
        const int inside = (w - 2) * (h - 2);
        return inside - f.count(corner[2], corner[1], corner[0], x + 1, y + 1, x + w - 2, y + h - 2) > 200;
    }
    int width() const { return mWidth; }
    int height() const { return mHeight; }
    // A click at x, y of the window; at the last found button without them.
    void click(int x = -1, int y = -1) {
        int wx = 0, wy = 0;
        xwin::origin(mWindow, wx, wy);
        xwin::focus(mWindow);
        xtest::move(wx + (x < 0 ? mButtonX : x), wy + (y < 0 ? mButtonY : y));
        xtest::button(1, true);
        xtest::button(1, false);
    }

    // The browser's processes: their command lines name the profile below the run's data folder.
    std::vector<pid_t> browser() const {
        std::vector<pid_t> found;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator("/proc", ec)) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::string cmdline = readFile(entry.path().string() + "/cmdline");
            if (cmdline.find(mDir + "/data/") != std::string::npos && !isRelay(cmdline))
                found.push_back(pid_t(std::atoi(name.c_str())));
        }
        return found;
    }

private:
    std::string mDir;
    std::unique_ptr<devtools::Client> mPage;
    std::unique_ptr<samplerun::SampleRun> mRun;
    Display* mDisplay = nullptr;
    unsigned long mWindow = 0;
    int mWidth = 0, mHeight = 0;
    int mButtonX = 0, mButtonY = 0;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return 0;
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct ThreadUse {
    std::string name;
    long long ticks = 0;
    long long switches = 0;  // voluntary context switches: how often the thread went to sleep
};

// Per-thread use of a process, by thread id.
std::map<int, ThreadUse> threadUse(pid_t pid) {
    std::map<int, ThreadUse> out;
    const std::string base = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(base, ec)) {
        const std::string dir = entry.path().string();
        ThreadUse use{commOf(dir), cpuTicks(dir + "/stat"), 0};
        if (use.ticks < 0) continue;
        const std::string status = readFile(dir + "/status");
        const size_t at = status.find("\nvoluntary_ctxt_switches:");
        if (at != std::string::npos) use.switches = std::atoll(status.c_str() + at + 25);
        out[std::atoi(entry.path().filename().c_str())] = use;
    }
    return out;
}

// One process's proportional set size in KiB; -1 when it is gone.
long long pssKib(pid_t pid) {
    const std::string rollup = readFile("/proc/" + std::to_string(pid) + "/smaps_rollup");
    const size_t at = rollup.find("\nPss:");
    return at == std::string::npos ? -1 : std::atoll(rollup.c_str() + at + 5);
}

struct ProcessUse {
    pid_t pid;
    std::string what;  // the command's name, and for the browser's processes their type
    long long pssKib;
};

// A shared-memory file (memfd, /dev/shm, SysV, a file on tmpfs), by device and inode.
using SharedKey = std::pair<std::string, unsigned long long>;

// The devices ("major:minor" as smaps shows them) of the tmpfs mounts: a file there is shared
// memory, like memfd and SysV segments (the kernel's own shm mount).
const std::set<std::string>& shmemDevices() {
    static const std::set<std::string> devices = [] {
        std::set<std::string> d;
        std::istringstream info(readFile("/proc/self/mountinfo"));
        for (std::string line; std::getline(info, line);) {
            std::istringstream f(line);
            std::string id, parent, dev, field;
            f >> id >> parent >> dev;
            while (f >> field && field != "-") {}
            std::string type;
            if (f >> type && (type == "tmpfs" || type == "shm" || type == "devtmpfs")) {
                // smaps prints the major and minor as two hexadecimal digits at least.
                unsigned major = 0, minor = 0;
                if (std::sscanf(dev.c_str(), "%u:%u", &major, &minor) == 2) {
                    char hex[32];
                    std::snprintf(hex, sizeof hex, "%02x:%02x", major, minor);
                    d.insert(hex);
                }
            }
        }
        return d;
    }();
    return devices;
}

bool isShmem(const std::string& device, const std::string& name) {
    for (const char* prefix : {"/memfd:", "/SYSV", "/dev/shm/", "/dev/zero", "[anon_shmem"})
        if (name.rfind(prefix, 0) == 0) return true;
    return shmemDevices().count(device) > 0;
}

// A field of /proc/PID/status in KiB; -1 when it is missing.
long long statusKib(const std::string& status, const char* field) {
    const size_t at = status.find(std::string("\n") + field);
    return at == std::string::npos ? -1 : std::atoll(status.c_str() + at + 1 + std::strlen(field));
}

// The first line of a mapping in /proc/PID/smaps: "from-to perms offset dev inode [name]".
struct MappingHeader {
    unsigned long long from = 0, to = 0, inode = 0;
    char perms[8] = {};
    char dev[16] = {};
    std::string name;
};
bool parseMappingHeader(const std::string& line, MappingHeader& h) {
    unsigned long long offset;
    int nameAt = 0;
    if (std::sscanf(line.c_str(), "%llx-%llx %7s %llx %15s %llu %n", &h.from, &h.to, h.perms, &offset, h.dev,
                    &h.inode, &nameAt) != 6)
        return false;
    h.name = nameAt > 0 ? line.substr(size_t(nameAt)) : std::string();
    return true;
}

struct Footprint {
    long long anonKib = -1;  // RssAnon
    long long swapKib = 0;   // VmSwap
    long long shmemKib = 0;  // resident shared memory this process maps (Rss + Swap)
    long long fileKib = 0;   // Private_Clean of file mappings: reported only
};

// One process's private footprint as the browser's own memory instrumentation reports it on
// Linux: RssAnon + VmSwap of /proc/PID/status. Its shared-memory mappings go into shared by
// file, the largest resident size seen, so that a segment mapped by several processes counts
// once for the tree. anonKib -1 when the process is gone.
Footprint footprintOf(pid_t pid, std::map<SharedKey, long long>& shared) {
    Footprint out;
    const std::string dir = "/proc/" + std::to_string(pid);
    const std::string status = readFile(dir + "/status");
    const std::string smaps = readFile(dir + "/smaps");
    if (status.empty() || smaps.empty()) return out;
    std::istringstream lines(smaps);
    long long resident = 0;
    bool sharedMemory = false, fromFile = false;
    SharedKey key;
    auto endMapping = [&] {
        if (sharedMemory) {
            shared[key] = std::max(shared[key], resident);
            out.shmemKib += resident;
        }
        resident = 0;
    };
    for (std::string line; std::getline(lines, line);) {
        MappingHeader h;
        long long kib = 0;
        if (parseMappingHeader(line, h)) {
            endMapping();
            sharedMemory = h.perms[3] == 's' && isShmem(h.dev, h.name);
            fromFile = h.inode != 0 && !sharedMemory;
            key = {h.dev, h.inode};
        } else if (std::sscanf(line.c_str(), "Rss: %lld", &kib) == 1 || std::sscanf(line.c_str(), "Swap: %lld", &kib) == 1) {
            resident += kib;
        } else if (fromFile && std::sscanf(line.c_str(), "Private_Clean: %lld", &kib) == 1) {
            out.fileKib += kib;
        }
    }
    endMapping();
    out.anonKib = statusKib(status, "RssAnon:");
    out.swapKib = std::max(0LL, statusKib(status, "VmSwap:"));
    return out;
}

// Where a process's anonymous memory is, by kind of mapping: the heap, malloc's thread arenas
// (64 MiB reserved regions at 64 MiB boundaries), thread stacks (a guard page below), pages
// written in file mappings (by file: relocations, the loader's and the GL driver's data), and
// the other anonymous mappings (large ones one by one, with a note when they are frame-sized).
struct AnonKind {
    std::string what;
    long long kib = 0;
    int mappings = 0;
};
std::vector<AnonKind> anonBreakdown(pid_t pid, long long frameBytes) {
    struct Mapping {
        unsigned long long from, to;
        std::string perms, name;
        bool anonymousMapping;
        long long anonKib = 0;
    };
    std::vector<Mapping> maps;
    std::istringstream lines(readFile("/proc/" + std::to_string(pid) + "/smaps"));
    for (std::string line; std::getline(lines, line);) {
        MappingHeader h;
        long long kib = 0;
        if (parseMappingHeader(line, h)) {
            maps.push_back({h.from, h.to, h.perms, h.name, h.inode == 0 && (h.name.empty() || h.name[0] == '['), 0});
        } else if (!maps.empty() && std::sscanf(line.c_str(), "Anonymous: %lld", &kib) == 1) {
            maps.back().anonKib = kib;
        }
    }
    constexpr unsigned long long kArena = 64ULL << 20;
    std::map<std::string, AnonKind> kinds;
    std::vector<AnonKind> large;
    auto add = [&](const std::string& what, long long kib) {
        AnonKind& k = kinds[what];
        k.what = what;
        k.kib += kib;
        ++k.mappings;
    };
    for (size_t i = 0; i < maps.size(); ++i) {
        const Mapping& m = maps[i];
        if (m.anonKib == 0) continue;
        if (!m.anonymousMapping) {
            const size_t slash = m.name.rfind('/');
            add("written in " + (slash == std::string::npos ? m.name : m.name.substr(slash + 1)), m.anonKib);
        } else if (m.name == "[heap]") {
            add("heap", m.anonKib);
        } else if (m.name == "[stack]") {
            add("stacks", m.anonKib);
        } else if (m.from % kArena == 0 &&
                   (m.to - m.from == kArena ||
                    (i + 1 < maps.size() && maps[i + 1].from == m.to && maps[i + 1].perms[0] == '-' &&
                     maps[i + 1].to - m.from <= kArena))) {
            add("malloc arenas", m.anonKib);
            if (m.anonKib >= 1024) large.push_back({"malloc arena", m.anonKib, 1});
        } else if (i > 0 && maps[i - 1].to == m.from && maps[i - 1].perms[0] == '-' &&
                   maps[i - 1].to - maps[i - 1].from <= (64ULL << 10)) {
            add("stacks", m.anonKib);
        } else {
            add("other anonymous", m.anonKib);
            // Neighbouring mappings of one kind merge: a run of frame buffers shows as one.
            const long long bytes = (long long)(m.to - m.from);
            const long long frames = frameBytes > 0 ? (bytes + frameBytes / 2) / frameBytes : 0;
            const bool frameSized = frames > 0 && std::llabs(bytes - frames * frameBytes) < frames * (64 << 10);
            if (m.anonKib >= 1024)
                large.push_back({frameSized ? "anonymous, " + std::to_string(frames) + " frame-sized" : "anonymous",
                                 m.anonKib, 1});
        }
    }
    std::vector<AnonKind> out;
    for (auto& [what, k] : kinds) out.push_back(k);
    std::sort(out.begin(), out.end(), [](const AnonKind& a, const AnonKind& b) { return a.kib > b.kib; });
    std::sort(large.begin(), large.end(), [](const AnonKind& a, const AnonKind& b) { return a.kib > b.kib; });
    for (AnonKind& l : large) out.push_back({"  one: " + l.what, l.kib, 1});
    return out;
}

int threadCount(pid_t pid) {
    int n = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) (void)entry, ++n;
    return n;
}

// The process and every process below it, with their memory; zombies are left out.
std::vector<ProcessUse> treeUse(pid_t root) {
    std::map<pid_t, std::vector<pid_t>> children;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto f = statFields(entry.path().string() + "/stat");
        if (f.size() < 2 || f[0] == "Z") continue;
        children[pid_t(std::atoi(f[1].c_str()))].push_back(pid_t(std::atoi(name.c_str())));
    }
    std::vector<ProcessUse> out;
    std::vector<pid_t> todo = {root};
    while (!todo.empty()) {
        const pid_t pid = todo.back();
        todo.pop_back();
        const std::string dir = "/proc/" + std::to_string(pid);
        std::string what = commOf(dir);
        const std::string cmdline = readFile(dir + "/cmdline");
        for (const char* flag : {"--type=", "--utility-sub-type=", "--top-chrome-webui", "--extension-process"}) {
            const size_t at = cmdline.find(flag);
            if (at == std::string::npos) continue;
            size_t end = cmdline.find_first_of(std::string(" \0", 2), at);
            if (end == std::string::npos) end = cmdline.size();
            what.append(" ").append(cmdline, at + 2, end - at - 2);
        }
        const long long pss = isRelay(cmdline) ? -1 : pssKib(pid);
        if (pss >= 0) out.push_back({pid, what, pss});
        for (pid_t child : children[pid]) todo.push_back(child);
    }
    return out;
}

// The resident pages of the processes, each counted once however many of them map it, in KiB:
// what their PSS would add up to with no other process on the machine sharing their pages (the
// browser's and the GL driver's code are shared with any other browser or launcher running).
// Needs the page frame numbers of /proc/PID/pagemap (root); -1 without them. ownKib: for each
// process, its pages that no other of them maps.
long long distinctKib(const std::vector<ProcessUse>& use, std::vector<long long>& ownKib) {
    std::vector<std::pair<uint64_t, size_t>> frames;  // frame, process
    const long page = sysconf(_SC_PAGESIZE);
    ownKib.assign(use.size(), 0);
    for (size_t k = 0; k < use.size(); ++k) {
        const ProcessUse& p = use[k];
        const std::string dir = "/proc/" + std::to_string(p.pid);
        const int map = open((dir + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
        if (map < 0) continue;
        // The mappings with resident pages: an address range line, then its Rss line.
        std::istringstream smaps(readFile(dir + "/smaps"));
        unsigned long long from = 0, to = 0;
        std::vector<uint64_t> entries;
        for (std::string line; std::getline(smaps, line);) {
            if (line.rfind("Rss:", 0) == 0) {
                if (std::atoll(line.c_str() + 4) == 0 || to <= from) continue;
                entries.resize((to - from) / page);
                const ssize_t n = pread(map, entries.data(), entries.size() * 8, off_t(from / page * 8));
                for (ssize_t i = 0; i < n / 8; ++i)
                    if (entries[i] >> 63) frames.push_back({entries[i] & ((1ULL << 55) - 1), k});
            } else if (std::sscanf(line.c_str(), "%llx-%llx ", &from, &to) != 2) {
                continue;
            }
        }
        close(map);
    }
    std::sort(frames.begin(), frames.end());
    frames.erase(std::unique(frames.begin(), frames.end()), frames.end());
    if (frames.empty() || frames.front().first == 0) return -1;  // frame numbers hidden: not root
    long long distinct = 0;
    for (size_t i = 0; i < frames.size();) {
        size_t j = i;
        while (j < frames.size() && frames[j].first == frames[i].first) ++j;
        if (j - i == 1) ownKib[frames[i].second] += page / 1024;
        ++distinct;
        i = j;
    }
    return distinct * page / 1024;
}

// A copy of the process's smaps as DIR/SCREEN-PID-WHAT.smaps, for finding what holds its memory.
void keepSmaps(const std::string& dir, const char* screen, const ProcessUse& p) {
    std::string what = p.what;
    for (char& c : what)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    const std::string text = readFile("/proc/" + std::to_string(p.pid) + "/smaps");
    const std::string path = dir + "/" + screen + "-" + std::to_string(p.pid) + "-" + what + ".smaps";
    if (FILE* out = std::fopen(path.c_str(), "w")) {
        std::fwrite(text.data(), 1, text.size(), out);
        std::fclose(out);
    }
}

struct TreeFigures {
    const char* screen;
    double pssMb, distinctMb;
    double footprintMb;  // negative when it cannot be read
    double launcherMb;   // the launcher's own RssAnon + VmSwap
    double sharedMb;     // the tree's shared memory, each file once
    double filesMb;      // Private_Clean of file mappings: reported only
    int launcherThreads;
};

// Prints the processes, the launcher's anonymous memory by kind, and returns their sums in MiB.
TreeFigures printTreeUse(const char* screen, pid_t launcher, long long frameBytes) {
    const std::vector<ProcessUse> use = treeUse(launcher);
    std::vector<long long> own;
    const long long distinct = distinctKib(use, own);
    std::map<SharedKey, long long> shared;
    long long pssSum = 0, privateSum = 0, fileSum = 0, launcherPrivate = -1;
    bool read = !use.empty() && use.front().pid == launcher;
    std::printf("\nmemory on the %s screen (MiB; footprint: RssAnon + VmSwap; shmem: its resident shared memory; "
                "pss and of_files, file pages private while no other process maps them, reported only)\n", screen);
    std::printf("  %-8s %9s %8s %8s %8s %8s %8s\n", "pid", "footprint", "rss_anon", "swap", "shmem", "pss",
                "of_files");
    const char* keep = getenv("IDLE_BENCH_SMAPS");
    for (size_t k = 0; k < use.size(); ++k) {
        const ProcessUse& p = use[k];
        if (keep && *keep) keepSmaps(keep, screen, p);
        const Footprint f = footprintOf(p.pid, shared);
        // One that ended since the listing counts nothing; one still there must be read.
        if (f.anonKib < 0 && access(("/proc/" + std::to_string(p.pid)).c_str(), F_OK) == 0) read = false;
        const long long priv = f.anonKib < 0 ? 0 : f.anonKib + f.swapKib;
        if (p.pid == launcher) launcherPrivate = f.anonKib < 0 ? -1 : priv;
        std::printf("  %-8d %9.1f %8.1f %8.1f %8.1f %8.1f %8.1f  %s\n", int(p.pid), double(priv) / 1024,
                    double(std::max(0LL, f.anonKib)) / 1024, double(f.swapKib) / 1024, double(f.shmemKib) / 1024,
                    double(p.pssKib) / 1024, double(f.fileKib) / 1024, p.what.c_str());
        pssSum += p.pssKib;
        privateSum += priv;
        fileSum += f.fileKib;
    }
    long long sharedSum = 0;
    for (const auto& [file, kib] : shared) sharedSum += kib;
    const long long footprint = privateSum + sharedSum;
    std::printf("  %-8s %9.1f %8s %8s %8s %8.1f %8.1f  (%zu processes)\n", "sum", double(privateSum) / 1024, "", "",
                "", double(pssSum) / 1024, double(fileSum) / 1024, use.size());
    std::printf("  %-8s %9.1f  (shared memory, %zu files, each once at its largest)\n", "shared",
                double(sharedSum) / 1024, shared.size());
    std::printf("  %-8s %9.1f  (the footprint)\n", "total", double(footprint) / 1024);
    if (distinct < 0)
        std::printf("  %-8s %9s  (page frame numbers unreadable: run as root)\n", "alone", "-");
    else
        std::printf("  %-8s %9.1f  (their resident pages, each once)\n", "alone", double(distinct) / 1024);
    const int threads = threadCount(launcher);
    std::printf("  the launcher's anonymous memory by kind (MiB; %d threads)\n", threads);
    long long kinds = 0, small = 0;
    std::vector<AnonKind> ones;
    for (const AnonKind& k : anonBreakdown(launcher, frameBytes)) {
        if (k.what.rfind("  one: ", 0) == 0) {
            ones.push_back(k);
            continue;
        }
        kinds += k.kib;
        if (k.kib >= 256)
            std::printf("    %-40s %7.1f  (%d)\n", k.what.c_str(), double(k.kib) / 1024, k.mappings);
        else
            small += k.kib;
    }
    std::printf("    %-40s %7.1f\n    %-40s %7.1f\n", "smaller kinds", double(small) / 1024, "all (smaps)",
                double(kinds) / 1024);
    for (const AnonKind& k : ones) std::printf("    %-40s %7.1f\n", k.what.c_str(), double(k.kib) / 1024);
    return {screen,
            double(pssSum) / 1024,
            distinct < 0 ? -1.0 : double(distinct) / 1024,
            read && launcherPrivate >= 0 ? double(footprint) / 1024 : -1.0,
            double(launcherPrivate) / 1024,
            double(sharedSum) / 1024,
            double(fileSum) / 1024,
            threads};
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    const int seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    // An X server of our own: no other program's windows or input meet the launcher's.
    testx::Xvfb server;
    if (server.display().empty()) {
        std::fprintf(stderr, "idle_bench: Xvfb did not start\n");
        return 1;
    }
    setenv("DISPLAY", server.display().c_str(), 1);

    LauncherRun launcher;
    samplerun::SampleRun* run = launcher.run();
    if (!run) {
        std::fprintf(stderr, "idle_bench: the run script did not start\n");
        return 1;
    }
    if (!waitFor([&] { return run->launcher() > 0; }, std::chrono::seconds(60)) ||
        !waitFor([&] { return run->pageSaid("page: ready") && run->pageSaid("page: result checkLauncher"); },
                 std::chrono::seconds(90)) ||
        !waitFor([&] { return launcher.signInShown(); }, std::chrono::seconds(30))) {
        std::fprintf(stderr, "idle_bench: no sign-in screen\n%s\n%s\n", run->output().c_str(), run->log().c_str());
        return 1;
    }
    // A wait for nothing more to happen: the page's start-up work (fonts, the first frames) dies
    // down with no event that says so, and the CPU at rest is what is measured next.
    std::this_thread::sleep_for(std::chrono::seconds(3));

    const pid_t pid = run->launcher();
    const std::string launcherStat = "/proc/" + std::to_string(pid) + "/stat";
    const double tick = double(sysconf(_SC_CLK_TCK));
    std::vector<double> launcherPct, browserPct;
    const auto threads0 = threadUse(pid);
    const auto all0 = Clock::now();
    std::printf("%-6s %8s %14s %14s\n", "round", "wall_s", "launcher_cpu%", "browser_cpu%");
    for (int r = 0; r < rounds; ++r) {
        const std::vector<pid_t> browser = launcher.browser();
        auto browserTicks = [&] {
            long long sum = 0;
            for (pid_t b : browser) sum += std::max(0LL, cpuTicks("/proc/" + std::to_string(b) + "/stat"));
            return sum;
        };
        const long long l0 = cpuTicks(launcherStat), b0 = browserTicks();
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const long long l1 = cpuTicks(launcherStat), b1 = browserTicks();
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        if (l0 < 0 || l1 < 0) {
            std::fprintf(stderr, "idle_bench: the launcher ended\n%s\n", run->output().c_str());
            return 1;
        }
        launcherPct.push_back(100.0 * double(l1 - l0) / tick / wall);
        browserPct.push_back(100.0 * double(b1 - b0) / tick / wall);
        std::printf("%-6d %8.2f %14.2f %14.2f\n", r + 1, wall, launcherPct.back(), browserPct.back());
        std::fflush(stdout);
    }
    const double allWall = std::chrono::duration<double>(Clock::now() - all0).count();
    const auto threads1 = threadUse(pid);
    std::printf("\nlauncher threads over all rounds (the main thread's id is the process's, %d)\n", int(pid));
    std::printf("  %-8s %-18s %8s %10s\n", "thread", "name", "cpu%", "sleeps/s");
    for (const auto& [tid, use] : threads1) {
        auto before = threads0.find(tid);
        const ThreadUse was = before == threads0.end() ? ThreadUse{} : before->second;
        const double pct = 100.0 * double(use.ticks - was.ticks) / tick / allWall;
        const double sleeps = double(use.switches - was.switches) / allWall;
        if (pct > 0 || sleeps >= 1)
            std::printf("  %-8d %-18s %8.2f %10.1f\n", tid, use.name.c_str(), pct, sleeps);
    }

    // From rest to a change: each key's glyph (or its removal) in the window, with the caret's
    // move (some 36 to 52 pixels). Keys come 300 ms apart, within the caret's 500 ms blink, which
    // typing restarts, so the blink does not count as a change.
    pagebox::Box field;
    if (!waitFor([&] { return launcher.nameField(field); }, std::chrono::seconds(30))) {
        std::fprintf(stderr, "idle_bench: the page gave no box of its name field\n%s\n", run->log().c_str());
        return 1;
    }
    launcher.focusField(field);
    // A wait for nothing more to happen: the click's own repaint (focus ring, caret) must be over
    // before the first key's "before" picture is taken, and nothing reports it.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::vector<double> keyMs;
    for (int k = 0; k < 20; ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const std::string before = launcher.picture();
        const auto t0 = Clock::now();
        xtest::tap(k % 2 ? "BackSpace" : "w");
        const bool shown = waitFor([&] { return LauncherRun::changed(before, launcher.picture()) >= 20; },
                                   std::chrono::seconds(5), std::chrono::milliseconds(1));
        if (shown) keyMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(keyMs.begin(), keyMs.end());
    std::printf("\nkey to window: %zu of 20 keys shown; ms min %.1f median %.1f max %.1f\n", keyMs.size(),
                keyMs.empty() ? 0.0 : keyMs.front(), median(keyMs), keyMs.empty() ? 0.0 : keyMs.back());

    // Memory: the sign-in screen as it is after the keys (the field holds what it held before),
    // then the stream screen once signed in and its news loaded. A wait for nothing more to
    // happen first: what the last key left behind (its repaint, freed buffers) is let settle.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long long frameBytes = (long long)launcher.width() * launcher.height() * 4;
    const TreeFigures signInMb = printTreeUse("sign-in", pid, frameBytes);
    launcher.signIn(field, "player", "player");
    if (!waitFor([&] { return run->pageSaid("page: signed in") && run->pageSaid("page: streams stable"); },
                 std::chrono::seconds(60)) ||
        !waitFor([&] { return launcher.streamsShown(); }, std::chrono::seconds(30))) {
        std::fprintf(stderr, "idle_bench: signing in failed\n%s\n", run->log().c_str());
        return 1;
    }
    // The news frame drawn in its box, then a wait for nothing more to happen (the page has no
    // event for the end of the frame's own loads).
    if (!waitFor([&] { return launcher.newsShown(); }, std::chrono::seconds(30))) {
        std::fprintf(stderr, "idle_bench: the news did not show\n%s\n", run->log().c_str());
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const TreeFigures streamsMb = printTreeUse("stream", pid, frameBytes);

    // An install, read while its download runs, then cancelled.
    launcher.click();
    int barY = 0;
    if (!waitFor([&] { return run->pageSaid("page: progress Downloading update 1"); }, std::chrono::seconds(30)) ||
        !waitFor([&] { return launcher.installShown(barY); }, std::chrono::seconds(30))) {
        std::fprintf(stderr, "idle_bench: the install did not start\n%s\n", run->log().c_str());
        return 1;
    }
    // A wait for nothing more to happen: the download's buffers grow to their steady size.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const TreeFigures installMb = printTreeUse("install", pid, frameBytes);
    launcher.click(launcher.width() - 70, barY);
    if (!waitFor([&] { return run->pageSaid("page: stream message: The install was cancelled."); },
                 std::chrono::seconds(30))) {
        std::fprintf(stderr, "idle_bench: the install was not cancelled\n%s\n", run->log().c_str());
        return 1;
    }

    // Sign out by keyboard (from the brand in the header, Tab reaches it): the sign-in screen
    // again, once what the stream screen had is let go.
    launcher.click(40, 24);
    xtest::tap("Tab");
    xtest::tap("Return");
    if (!waitFor([&] { return run->pageSaid("page: signed out"); }, std::chrono::seconds(30)) ||
        !waitFor([&] { return launcher.signInShown(); }, std::chrono::seconds(30))) {
        std::fprintf(stderr, "idle_bench: signing out failed\n%s\n", run->log().c_str());
        return 1;
    }
    // A wait for nothing more to happen: what the stream screen held is let go in its own time.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const TreeFigures signedOutMb = printTreeUse("signed-out", pid, frameBytes);
    const TreeFigures screens[] = {signInMb, streamsMb, installMb, signedOutMb};
    double pssPeak = 0, alonePeak = 0, footprintPeak = 0, launcherPeak = 0;
    bool aloneRead = true, footprintRead = true;
    std::printf("\nmemory per screen (MiB; footprint: RssAnon + VmSwap of each process and the shared memory once; "
                "of_files: file pages private while no other process maps them, reported only)\n"
                "  %-12s %10s %10s %10s %8s %10s %8s %8s\n", "screen", "footprint", "launcher", "shared", "threads",
                "of_files", "pss", "alone");
    for (const TreeFigures& t : screens) {
        pssPeak = std::max(pssPeak, t.pssMb);
        alonePeak = std::max(alonePeak, t.distinctMb);
        footprintPeak = std::max(footprintPeak, t.footprintMb);
        launcherPeak = std::max(launcherPeak, t.launcherMb);
        aloneRead = aloneRead && t.distinctMb >= 0;
        footprintRead = footprintRead && t.footprintMb >= 0;
        std::printf("  %-12s %10.1f %10.1f %10.1f %8d %10.1f %8.1f %8.1f\n", t.screen, t.footprintMb, t.launcherMb,
                    t.sharedMb, t.launcherThreads, t.filesMb, t.pssMb, t.distinctMb);
    }

    std::printf("\nlauncher min %.2f median %.2f max %.2f; browser median %.2f\n",
                *std::min_element(launcherPct.begin(), launcherPct.end()), median(launcherPct),
                *std::max_element(launcherPct.begin(), launcherPct.end()), median(browserPct));
    std::printf("idle_cpu_percent %.2f\n", median(launcherPct));
    std::printf("memory_pss_mb %.1f\n", pssPeak);
    if (!footprintRead) {
        std::printf("memory_footprint_mb unavailable (a process's smaps could not be read)\n");
        return 1;
    }
    std::printf("memory_footprint_mb %.1f\n", footprintPeak);
    std::printf("memory_launcher_anon_mb %.1f\n", launcherPeak);
    if (!aloneRead) {
        std::printf("memory_alone_mb unavailable (page frame numbers unreadable: run as root)\n");
        return 1;
    }
    std::printf("memory_alone_mb %.1f\n", alonePeak);
    // Each figure against its goal (the goal over ours: above 1 is within it). The memory is
    // measured once per screen, so its min and max are the figure itself.
    const double lowest = *std::min_element(launcherPct.begin(), launcherPct.end());
    const double highest = *std::max_element(launcherPct.begin(), launcherPct.end());
    auto against = [](double goal, double ours) { return ours > 0 ? goal / ours : 0.0; };
    std::printf("ratio idle_cpu %.2f min %.2f max %.2f\n", against(2, median(launcherPct)), against(2, highest),
                against(2, lowest));
    std::printf("ratio memory_footprint %.2f min %.2f max %.2f\n", against(120, footprintPeak),
                against(120, footprintPeak), against(120, footprintPeak));
    std::printf("ratio memory_launcher_anon %.2f min %.2f max %.2f\n", against(28, launcherPeak),
                against(28, launcherPeak), against(28, launcherPeak));
    return 0;
}
