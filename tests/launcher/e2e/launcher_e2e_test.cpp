// The launcher as a player meets it: started the way scripts/run starts it (the development
// service with the sample configuration, the launcher against it), in temporary folders, under
// the test's X display, with real Chromium showing the page. Input goes through the window (XTest);
// the page's state is read from its lines in the launcher's log and from the window's pixels,
// saved as PNG files in the build folder at each step.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO_DEFAULTS
#include <stb/stb_image_write.h>

#include "tests/game/host/x11_input.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testsupport::readAll;
using testsupport::TempDir;

constexpr auto kStartWait = std::chrono::seconds(60);  // service, launcher, browser and page
constexpr auto kStepWait = std::chrono::seconds(30);

// A file of /proc or of another process: it may go away while it is read; "" then.
std::string readLive(const std::string& path) {
    try {
        return readAll(path);
    } catch (const std::exception&) {
        return "";
    }
}

bool waitFor(const std::function<bool()>& condition, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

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

// The launcher started by the sample run script, and what it leaves: its window, its log and its
// game folder.
class LauncherRun {
public:
    LauncherRun() {
        fs::create_directories(dir / "tmp");
        fs::create_directories(mShots);
        const std::string script = VORN_SOURCE_DIR "/scripts/lib/run_sample.sh";
        // The page's state lines are at the info level.
        std::vector<std::string> args = {"/bin/bash", script, VORN_BINARY_DIR, "--coherent-log-level", "info"};
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            if (entry.rfind("XDG_DATA_HOME=", 0) != 0 && entry.rfind("TMPDIR=", 0) != 0 &&
                entry.rfind("VORN_SERVICE_SWITCHES=", 0) != 0)
                env.push_back(entry);
        }
        env.push_back("XDG_DATA_HOME=" + dir / "data");
        env.push_back("TMPDIR=" + dir / "tmp");
        // Slow enough to see the download's progress in the page.
        env.push_back(R"(VORN_SERVICE_SWITCHES={"slowDownloadMs": 150})");

        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 1, (dir / "run.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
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

    ~LauncherRun() {
        if (mScript > 0 && !mExited) {
            ::kill(-mScript, SIGTERM);
            if (!waitForExit(std::chrono::seconds(15))) {
                ::kill(-mScript, SIGKILL);
                waitForExit(std::chrono::seconds(5));
            }
        }
        xtest::close();
    }

    bool started() const { return mScript > 0; }
    std::string output() const { return readAll(dir / "run.out"); }
    std::string log() const { return readAll(dir / "data/Vorn Entertainment/VornLauncher/data/VornLauncherLog.txt"); }
    std::string game(const std::string& rel) const { return dir / ("data/Vorn Entertainment/Vorn/data/streams/stable/" + rel); }

    // The launcher's process id, once the script has printed it.
    pid_t launcher() {
        if (mLauncher > 0) return mLauncher;
        const std::string out = output();
        const size_t at = out.find("launcher pid: ");
        if (at != std::string::npos && out.find('\n', at) != std::string::npos)
            mLauncher = pid_t(std::atoi(out.c_str() + at + 14));
        return mLauncher;
    }

    // A line the page wrote to its console (it reaches the launcher's log).
    bool pageSaid(const std::string& text) const {
        const std::string all = log();
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) {
            const size_t begin = all.rfind('\n', at);
            const std::string line = all.substr(begin == std::string::npos ? 0 : begin + 1, at - begin);
            if (line.find("[COUI]") != std::string::npos) return true;
        }
        return false;
    }
    bool waitForPage(const std::string& text, std::chrono::seconds limit = kStepWait) {
        return waitFor([&] { return pageSaid(text); }, limit);
    }

    bool findWindow() {
        if (!xtest::open()) return false;
        if (!waitFor([&] { return (mWindow = xwin::find("VornLauncher")) != 0; }, kStartWait)) return false;
        return xwin::origin(mWindow, mX, mY) && xwin::size(mWindow, mWidth, mHeight);
    }

    // What the window shows now, read back from the X server: the page as the launcher drew it.
    Frame frame() {
        Frame f;
        if (!mWindow || mWidth <= 0 || mHeight <= 0) return f;
        if (!xwin::image(mWindow, mWidth, mHeight, f.bgra)) return Frame();
        f.width = mWidth, f.height = mHeight;
        return f;
    }
    // Waits for a frame whose accent-coloured pixels (below the header) have a box that the
    // test accepts; the box's centre. Frames come a little after the page's state changes, and
    // each step waits for the screen it leads to, so a frame of the step before never counts.
    bool waitForAccent(const std::function<bool(const Frame&, int x0, int y0, int x1, int y1)>& accept, int& cx, int& cy) {
        const bool found = waitFor([&] {
            int x0, y0, x1, y1;
            Frame f = frame();
            if (f.empty() || !f.find(0xe0, 0xa5, 0x26, 56, x0, y0, x1, y1) || !accept(f, x0, y0, x1, y1)) return false;
            cx = (x0 + x1) / 2, cy = (y0 + y1) / 2;
            return true;
        }, kStepWait);
        // What the page showed instead.
        if (!found) screenshot("failed-last-frame");
        return found;
    }
    // Waits until the rectangle shows at least n glyphs: typed keys reach the page's fields a
    // while after they are sent, later still on a busy machine.
    bool waitForGlyphs(int n, int x0, int y0, int x1, int y1) {
        return waitFor([&] {
            Frame f = frame();
            return !f.empty() && f.glyphs(x0, y0, x1, y1) >= n;
        }, kStepWait);
    }

    // Saves the window's picture as <build>/launcher_e2e/<name>.png.
    void screenshot(const std::string& name) {
        Frame f = frame();
        if (f.empty()) {
            ADD_FAILURE() << "no page frame for " << name;
            return;
        }
        std::string rgba(f.bgra.size(), '\0');
        for (size_t i = 0; i + 3 < f.bgra.size(); i += 4) {
            rgba[i] = f.bgra[i + 2];
            rgba[i + 1] = f.bgra[i + 1];
            rgba[i + 2] = f.bgra[i];
            rgba[i + 3] = char(0xFF);
        }
        int size = 0;
        unsigned char* png = stbi_write_png_to_mem(reinterpret_cast<const unsigned char*>(rgba.data()), f.width * 4,
                                                   f.width, f.height, 4, &size);
        ASSERT_TRUE(png);
        const std::string path = mShots + "/" + name + ".png";
        FILE* out = std::fopen(path.c_str(), "wb");
        ASSERT_TRUE(out) << path;
        std::fwrite(png, 1, size_t(size), out);
        std::fclose(out);
        STBIW_FREE(png);
    }

    // Input through the window, at page coordinates.
    void click(int x, int y) {
        xtest::move(mX + x, mY + y);
        xtest::button(1, true);
        xtest::button(1, false);
    }
    void type(const std::string& text) {
        for (char c : text) xtest::tap(std::string(1, c).c_str());
    }
    void focusWindow() { xwin::focus(mWindow); }

    // Waits for the script to end; its exit status in status.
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
    // Processes of the run still there: its process group, and any process whose command line
    // names the run's folders (the browser's profile lives there, whatever group it is in).
    std::vector<std::string> left() const {
        std::vector<std::string> found;
        if (::kill(-mScript, 0) == 0 || errno != ESRCH) found.push_back("process group " + std::to_string(mScript));
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator("/proc", ec)) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::string cmdline = readLive(entry.path().string() + "/cmdline");
            for (char& c : cmdline)
                if (c == '\0') c = ' ';
            if (cmdline.find(dir.path()) != std::string::npos) found.push_back(name + ": " + cmdline);
        }
        return found;
    }

    TempDir dir;

private:
    const std::string mShots = VORN_BINARY_DIR "/launcher_e2e";
    pid_t mScript = -1;
    pid_t mLauncher = -1;
    bool mExited = false;
    int mStatus = -1;
    unsigned long mWindow = 0;
    int mX = 0, mY = 0, mWidth = 0, mHeight = 0;
};

// The page's one enabled primary button has the accent colour: "Sign in" in the middle of the
// sign-in screen, "Install" or "Play" at the top right of the stream screen. While an install
// runs, its progress bar (accent too) reaches to the left of the stream screen.
bool signInScreen(const Frame&, int x0, int y0, int x1, int y1) {
    return x0 > 150 && x1 < 810 && y0 > 150 && y1 - y0 >= 20 && y1 - y0 <= 60;
}
// The sign-in form's fields, from the button's centre.
constexpr int kNameField = -114;
constexpr int kPasswordField = -49;
bool streamScreen(const Frame&, int x0, int, int, int y1) { return x0 >= 600 && y1 <= 240; }
// The bar, with the download's figures (bytes, rate) in the muted colour on the line below it.
bool downloading(const Frame& f, int x0, int y0, int, int y1) {
    return x0 < 480 && y0 > 100 && f.count(0x9a, 0xa0, 0xad, x0, y1 + 2, x0 + 400, y1 + 24) > 20;
}

TEST(LauncherEndToEnd, SignInInstallSignOutAndPlay) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
    LauncherRun run;
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.findWindow()) << run.output();
    ASSERT_TRUE(run.waitForPage("page: ready", kStartWait)) << run.log();
    ASSERT_TRUE(run.waitForPage("page: result checkLauncher ok")) << run.log();
    int x = 0, y = 0;
    ASSERT_TRUE(run.waitForAccent(signInScreen, x, y)) << "no Sign in button";
    run.screenshot("01-sign-in");

    // The page's start-up check ends before the player types, as it does before a player could.
    ASSERT_TRUE(run.waitForPage("page: result checkLauncher")) << run.log();
    // Into the name field (above the button), Tab to the password; the button signs in.
    run.focusWindow();
    run.click(x, y + kNameField);
    run.type("player");
    xtest::tap("Tab");
    run.type("player");
    // Keys arrive in order: six dots in the password field mean both fields are filled.
    ASSERT_TRUE(run.waitForGlyphs(6, x - 150, y + kPasswordField - 10, x + 150, y + kPasswordField + 10))
        << "the password did not reach the page";
    run.screenshot("02-typed");
    run.click(x, y);
    ASSERT_TRUE(run.waitForPage("page: signed in")) << run.log();
    ASSERT_TRUE(run.waitForPage("page: streams stable")) << run.log();
    EXPECT_EQ(run.log().find("\"Password\""), std::string::npos) << "the sign-in request reached the log";
    ASSERT_TRUE(run.waitForAccent(streamScreen, x, y)) << "no Install button";
    run.screenshot("03-streams");

    // Install: the download's progress shows, then the game is in its folder.
    run.click(x, y);
    ASSERT_TRUE(run.waitForPage("page: progress Downloading update 1")) << run.log();
    int px = 0, py = 0;
    ASSERT_TRUE(run.waitForAccent(downloading, px, py)) << "no download progress";
    run.screenshot("04-progress");
    ASSERT_TRUE(run.waitForPage("page: installed stable 1", std::chrono::seconds(120))) << run.log();
    EXPECT_EQ(readAll(run.game("data/build.txt")), "1\n");
    ASSERT_TRUE(run.waitForAccent(streamScreen, x, y)) << "no Play button";
    run.screenshot("05-installed");

    // Sign out by keyboard: from the brand in the header, Tab reaches "Sign out".
    run.click(40, 24);
    xtest::tap("Tab");
    xtest::tap("Return");
    ASSERT_TRUE(run.waitForPage("page: signed out")) << run.log();
    ASSERT_TRUE(run.waitForAccent(signInScreen, x, y)) << "no sign-in screen";
    run.screenshot("06-signed-out");

    // Sign in again with Enter in the password field (the name is still there), then play.
    run.click(x, y + kPasswordField);
    run.type("player");
    xtest::tap("Return");
    ASSERT_TRUE(run.waitForPage("page: streams stable")) << run.log();
    ASSERT_TRUE(run.waitForAccent(streamScreen, x, y)) << "no Play button";
    run.screenshot("07-signed-in-again");
    run.click(x, y);

    // The sample game records its start; the launcher quits and the script stops the service.
    ASSERT_TRUE(waitFor([&] {
        const std::string runs = readAll(run.game("runs.txt"));
        return !runs.empty() && runs.back() == '\n';
    }, kStepWait)) << run.log();
    const std::string runs = readAll(run.game("runs.txt"));
    EXPECT_NE(runs.find("started build=1 "), std::string::npos) << runs;
    EXPECT_NE(runs.find("args=--ticket=(given)\n"), std::string::npos) << runs;
    ASSERT_TRUE(run.waitForExit(kStepWait)) << run.output();
    EXPECT_TRUE(WIFEXITED(run.status()) && WEXITSTATUS(run.status()) == 0) << run.status() << "\n" << run.output();
    EXPECT_TRUE(waitFor([&] { return run.left().empty(); }, std::chrono::seconds(10)))
        << "left: " << (run.left().empty() ? std::string() : run.left().front());
}

} // namespace
