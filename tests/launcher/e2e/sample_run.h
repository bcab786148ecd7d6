// The launcher as scripts/run starts it: the sample run script (the development service with the
// sample configuration, then the launcher against it) in a process group of its own, working below
// a given folder, and what a watcher reads of it: its output, the launcher's log and the lines the
// page writes to its console, and pictures of the window. Shared by the end-to-end test and the
// benchmarks that run the real launcher; needs no test framework.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace samplerun {

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Checks the condition every step until it holds or the limit has passed.
inline bool waitFor(const std::function<bool()>& condition, std::chrono::seconds limit,
                    std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(step);
    }
    return condition();
}

class SampleRun {
public:
    // Starts the script for the build in binaryDir with the launcher options; the data and
    // temporary folders are dir/data and dir/tmp, the script's output goes to dir/run.out. env:
    // entries added to this process's environment, in place of the ones of the same names
    // (XDG_DATA_HOME, TMPDIR and VORN_SERVICE_SWITCHES are never passed on from it).
    SampleRun(const std::string& dir, const std::string& sourceDir, const std::string& binaryDir,
              const std::vector<std::string>& launcherArgs, const std::vector<std::string>& extraEnv = {})
        : mDir(dir) {
        std::filesystem::create_directories(dir + "/tmp");
        std::vector<std::string> args = {"/bin/bash", sourceDir + "/scripts/lib/run_sample.sh", binaryDir};
        args.insert(args.end(), launcherArgs.begin(), launcherArgs.end());
        std::vector<std::string> replaced = {"XDG_DATA_HOME=", "TMPDIR=", "VORN_SERVICE_SWITCHES="};
        for (const std::string& e : extraEnv) replaced.push_back(e.substr(0, e.find('=') + 1));
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            if (std::none_of(replaced.begin(), replaced.end(), [&](const std::string& name) { return entry.rfind(name, 0) == 0; }))
                env.push_back(entry);
        }
        env.push_back("XDG_DATA_HOME=" + dir + "/data");
        env.push_back("TMPDIR=" + dir + "/tmp");
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());

        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 1, (dir + "/run.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&files, 1, 2);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        // A group of its own: the script, the service, the launcher and its browser.
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (posix_spawn(&mScript, argv[0], &files, &attr, argv.data(), envp.data()) != 0) mScript = -1;
        posix_spawn_file_actions_destroy(&files);
        posix_spawnattr_destroy(&attr);
    }

    // A run still going is asked to stop, and killed when it does not within 15 s.
    ~SampleRun() {
        if (mScript > 0 && !mExited) {
            ::kill(-mScript, SIGTERM);
            if (!waitForExit(std::chrono::seconds(15))) {
                ::kill(-mScript, SIGKILL);
                waitForExit(std::chrono::seconds(5));
            }
        }
    }
    SampleRun(const SampleRun&) = delete;
    SampleRun& operator=(const SampleRun&) = delete;

    bool started() const { return mScript > 0; }
    // The script's process, which leads the run's process group.
    pid_t script() const { return mScript; }
    std::string output() const { return readFile(mDir + "/run.out"); }
    std::string log() const { return readFile(mDir + "/data/Vorn Entertainment/VornLauncher/data/VornLauncherLog.txt"); }

    // The launcher's process id, once the script has printed it; -1 before.
    pid_t launcher() {
        if (mLauncher > 0) return mLauncher;
        const std::string out = output();
        const size_t at = out.find("launcher pid: ");
        if (at != std::string::npos && out.find('\n', at) != std::string::npos)
            mLauncher = pid_t(std::atoi(out.c_str() + at + 14));
        return mLauncher;
    }

    // How many lines the page wrote to its console (they reach the launcher's log) with the text.
    size_t pageCount(const std::string& text) const {
        const std::string all = log();
        size_t n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) {
            const size_t begin = all.rfind('\n', at);
            const std::string line = all.substr(begin == std::string::npos ? 0 : begin + 1, at - begin);
            n += line.find("[COUI]") != std::string::npos;
        }
        return n;
    }
    bool pageSaid(const std::string& text) const { return pageCount(text) > 0; }

    // Waits for the script to end; its wait status in status().
    bool waitForExit(std::chrono::seconds limit) {
        if (mExited) return true;
        return waitFor([&] {
            int status = 0;
            if (::waitpid(mScript, &status, WNOHANG) != mScript) return false;
            mExited = true;
            mStatus = status;
            return true;
        }, limit);
    }
    int status() const { return mStatus; }

private:
    std::string mDir;
    pid_t mScript = -1;
    pid_t mLauncher = -1;
    bool mExited = false;
    int mStatus = -1;
};

// One picture of the window (BGRA, top-down).
struct Frame {
    int width = 0;
    int height = 0;
    std::string bgra;

    bool empty() const { return bgra.empty(); }
    // The bounding box of the pixels near a colour, below the row top; false when there is none.
    bool find(unsigned r, unsigned g, unsigned b, int top, int& x0, int& y0, int& x1, int& y1) const {
        x0 = width, y0 = height, x1 = -1, y1 = -1;
        auto near = [](unsigned char v, unsigned want) { return v + 10u >= want && v <= want + 10u; };
        for (int y = top; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const auto* p = reinterpret_cast<const unsigned char*>(bgra.data()) + (size_t(y) * width + x) * 4;
                if (near(p[0], b) && near(p[1], g) && near(p[2], r)) {
                    x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
                }
            }
        }
        return x1 >= 0;
    }
    // The box of the page's accent colour below its header (the one enabled primary button, or
    // an install's progress bar).
    bool findAccent(int& x0, int& y0, int& x1, int& y1) const { return find(0xe0, 0xa5, 0x26, 56, x0, y0, x1, y1); }
    // How many glyphs of light text on a dark field the rectangle shows: runs of at least two
    // columns that hold a bright pixel (the one-column caret is not counted).
    int glyphs(int x0, int y0, int x1, int y1) const {
        auto bright = [&](int x) {
            for (int y = std::max(y0, 0); y <= std::min(y1, height - 1); ++y) {
                const auto* p = reinterpret_cast<const unsigned char*>(bgra.data()) + (size_t(y) * width + x) * 4;
                if (std::max({p[0], p[1], p[2]}) > 128) return true;
            }
            return false;
        };
        int runs = 0, run = 0;
        const int right = std::min(x1, width - 1);
        for (int x = std::max(x0, 0); x <= right + 1; ++x) {
            if (x <= right && bright(x)) {
                ++run;
                continue;
            }
            runs += run >= 2;
            run = 0;
        }
        return runs;
    }
    // How many pixels of the rectangle are near a colour.
    int count(unsigned r, unsigned g, unsigned b, int x0, int y0, int x1, int y1) const {
        auto near = [](unsigned char v, unsigned want) { return v + 24u >= want && v <= want + 24u; };
        int n = 0;
        for (int y = std::max(y0, 0); y <= std::min(y1, height - 1); ++y) {
            for (int x = std::max(x0, 0); x <= std::min(x1, width - 1); ++x) {
                const auto* p = reinterpret_cast<const unsigned char*>(bgra.data()) + (size_t(y) * width + x) * 4;
                n += near(p[0], b) && near(p[1], g) && near(p[2], r);
            }
        }
        return n;
    }
};

// The sign-in screen's accent box: its "Sign in" button in the middle.
inline bool signInScreen(const Frame&, int x0, int y0, int x1, int y1) {
    return x0 > 150 && x1 < 810 && y0 > 150 && y1 - y0 >= 20 && y1 - y0 <= 60;
}

// The sign-in screen's "Sign in" button in the frame: its centre and size; false without it.
inline bool signInButton(const Frame& f, int& cx, int& cy, int& w, int& h) {
    int x0, y0, x1, y1;
    if (f.empty() || !f.findAccent(x0, y0, x1, y1) || !signInScreen(f, x0, y0, x1, y1)) return false;
    cx = (x0 + x1) / 2, cy = (y0 + y1) / 2;
    w = x1 - x0 + 1, h = y1 - y0 + 1;
    return true;
}

// The part of the frame's pixels that are not black: the page's dark background is not black
// either, so a frame of the page has nearly all of them lit.
inline double litShare(const Frame& f) {
    if (f.empty()) return 0;
    size_t n = 0;
    for (size_t i = 0; i + 3 < f.bgra.size(); i += 4) n += f.bgra[i] != 0 || f.bgra[i + 1] != 0 || f.bgra[i + 2] != 0;
    return double(n) / double(size_t(f.width) * size_t(f.height));
}

} // namespace samplerun
