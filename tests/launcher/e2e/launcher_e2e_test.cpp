// The launcher as a player meets it: started the way scripts/run starts it (the development
// service with the sample configuration, the launcher against it), in temporary folders, under
// the test's X display, with real Chromium showing the page. Input goes through the window (XTest);
// the page's state is read from its lines in the launcher's log and from the window's pixels,
// saved as PNG files in the build folder at each step. Where its controls and lines stand comes
// from the page itself, read through a relay in front of its browser. The desktop's opener is a
// stand-in that fails, as xdg-open does on a desktop without a program for the file.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO_DEFAULTS
#include <stb/stb_image_write.h>

#include "qo/json.h"
#include "tests/game/host/x11_input.h"
#include "tests/launcher/e2e/launcher_window.h"
#include "tests/launcher/e2e/page_boxes.h"
#include "tests/launcher/e2e/sample_run.h"
#include "tests/support/devtools_client.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testsupport::readAll;
using testsupport::TempDir;

constexpr auto kStartWait = std::chrono::seconds(60);  // service, launcher, browser and page
constexpr auto kStepWait = std::chrono::seconds(30);

using pagebox::Box;
using samplerun::readLive;
using samplerun::waitFor;

// One picture of the window; a type of this file, so its checks below are the ones found.
struct Frame : samplerun::Frame {
    using samplerun::Frame::count;
    using samplerun::Frame::glyphs;
    int count(const unsigned (&rgb)[3], const Box& in) const {
        return samplerun::Frame::count(rgb[0], rgb[1], rgb[2], in.x, in.y, in.x + in.w - 1, in.y + in.h - 1);
    }
    int glyphs(const Box& in) const { return samplerun::Frame::glyphs(in.x, in.y, in.x + in.w - 1, in.y + in.h - 1); }
};

// The launcher started by the sample run script, and what it leaves: its window, its log and its
// game folder.
class LauncherRun {
public:
    // switches: the development service's, as VORN_SERVICE_SWITCHES gives them.
    explicit LauncherRun(const std::string& switches = "") {
        fs::create_directories(mShots);
        // The opener records what it was asked for and fails.
        dir.write("bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + dir / "opened.txt" + "'\nexit 3\n");
        fs::permissions(dir / "bin/xdg-open", fs::perms::owner_all);
        // The page's state lines are at the info level.
        std::vector<std::string> env = devtools::relayEnvironment(mSocket);
        env.push_back("PATH=" + dir / "bin" + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));
        if (!switches.empty()) env.push_back("VORN_SERVICE_SWITCHES=" + switches);
        mRun = std::make_unique<samplerun::SampleRun>(dir.path(), VORN_SOURCE_DIR, VORN_BINARY_DIR,
                                                      std::vector<std::string>{"--coherent-log-level", "info"}, env);
    }

    ~LauncherRun() { mRun.reset(); }

    bool started() const { return mRun->started(); }
    std::string output() const { return mRun->output(); }
    std::string log() const { return mRun->log(); }
    std::string game(const std::string& rel) const { return dir / ("data/Vorn Entertainment/Vorn/data/streams/stable/" + rel); }

    // The launcher's process id, once the script has printed it.
    pid_t launcher() { return mRun->launcher(); }
    size_t pageCount(const std::string& text) const { return mRun->pageCount(text); }
    bool pageSaid(const std::string& text) const { return mRun->pageSaid(text); }
    bool waitForPage(const std::string& text, std::chrono::seconds limit = kStepWait) {
        return waitFor([&] { return pageSaid(text); }, limit);
    }
    // Waits until the page has written the text more often than `before` times.
    bool waitForPageAgain(const std::string& text, size_t before, std::chrono::seconds limit = kStepWait) {
        return waitFor([&] { return pageCount(text) > before; }, limit);
    }

    // Every process whose command line names the run's folders (the browser's profile lives
    // there, whatever process group it is in): its id and command line.
    std::vector<std::pair<pid_t, std::string>> processes() const { return samplerun::processesNaming(dir.path()); }
    pid_t process(const std::string& with, const std::string& without = "") const {
        return samplerun::processNaming(dir.path(), with, without);
    }
    pid_t browser() const { return samplerun::browserNaming(dir.path(), VORN_DEVTOOLS_RELAY); }
    pid_t service() const { return process("devservice"); }
    std::string opened() const { return readLive(dir / "opened.txt"); }

    void resize(int width, int height) { mWindow.resize(width, height); }
    int width() const { return mWindow.width(); }
    int height() const { return mWindow.height(); }

    bool findWindow() { return mWindow.find(kStartWait); }
    Frame frame() {
        Frame f;
        mWindow.grab(f);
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

    // The box of the page's element with the id as the page lays it out now (inner: where its
    // text shows); false while the page cannot be read or does not show it.
    bool box(const std::string& id, Box& b, bool inner = false) { return pagebox::elementBox(mPage, id, inner, b); }
    // Where the open form with the id stands, read from the page: "in view" when the whole form
    // is inside the sign-in pane and the window, with how far either is scrolled; false while
    // the page cannot be read or does not show the form.
    bool formPlace(const std::string& id, bool& inView, double& scrolled) {
        std::ostringstream quoted;
        quoted << qo::JsonQuote(id);
        const qo::Json v = mPage.value(
            "(() => { const pane = document.getElementById('signin'), form = document.getElementById(" + quoted.str() +
            "); if (!pane || !form || form.hidden || pane.hidden) return null;"
            " const p = pane.getBoundingClientRect(), f = form.getBoundingClientRect();"
            " return { inView: f.top >= p.top + pane.clientTop && f.bottom <= p.top + pane.clientTop + pane.clientHeight &&"
            "                  f.top >= 0 && f.bottom <= innerHeight,"
            "          scrolled: pane.scrollTop + document.scrollingElement.scrollTop }; })()");
        if (!v.isObject()) return false;
        inView = v.get("inView").asBoolean();
        scrolled = v.get("scrolled").asNumber();
        return true;
    }
    // The same, waiting for the page to show it.
    bool waitForBox(const std::string& id, Box& b, bool inner = false) {
        return waitFor([&] { return box(id, b, inner); }, kStepWait);
    }
    // Waits until the text area of the field with the id shows at least n glyphs: typed keys
    // reach the page's fields a while after they are sent, later still on a busy machine.
    bool waitForGlyphs(int n, const std::string& field) {
        return waitFor([&] {
            Box in;
            if (!box(field, in, true)) return false;
            Frame f = frame();
            return !f.empty() && f.glyphs(in) >= n;
        }, kStepWait);
    }

    // Input through the window, at page coordinates.
    void click(int x, int y) { mWindow.click(x, y); }
    // In the middle of the element with the id, once the page shows it.
    ::testing::AssertionResult click(const std::string& id) {
        Box b;
        if (!waitForBox(id, b)) return ::testing::AssertionFailure() << "the page shows no " << id;
        click(b.cx(), b.cy());
        return ::testing::AssertionSuccess();
    }
    void move(int x, int y) { mWindow.move(x, y); }
    void type(const std::string& text) { mWindow.type(text); }
    void focusWindow() { mWindow.focus(); }

    // Waits for the script to end; its exit status in status.
    bool waitForExit(std::chrono::seconds limit) { return mRun->waitForExit(limit); }
    int status() const { return mRun->status(); }
    // Processes of the run still there: its process group, and any process that names its folders.
    std::vector<std::string> left() const {
        std::vector<std::string> found;
        const pid_t group = mRun->script();
        if (::kill(-group, 0) == 0 || errno != ESRCH) found.push_back("process group " + std::to_string(group));
        for (const auto& [pid, cmdline] : processes()) found.push_back(std::to_string(pid) + ": " + cmdline);
        return found;
    }

    TempDir dir;

private:
    const std::string mShots = VORN_BINARY_DIR "/launcher_e2e";
    const std::string mSocket = dir / "relay.sock";
    devtools::Client mPage{mSocket};
    // After the folder: the run stops before its folder goes.
    std::unique_ptr<samplerun::SampleRun> mRun;
    samplerun::LauncherWindow mWindow;
};

// The page's one enabled primary button has the accent colour: "Sign in" in the middle of the
// sign-in screen, "Install" or "Play" at the top right of the stream screen. While an install
// runs, its progress bar (accent too) reaches to the left of the stream screen.
bool signInScreen(const Frame&, int x0, int y0, int x1, int y1) {
    return x0 > 150 && x1 < 810 && y0 > 100 && y1 - y0 >= 20 && y1 - y0 <= 60;
}
// Types the name and the password into the sign-in form; true once the password field shows
// every typed key.
bool fillSignIn(LauncherRun& run, const std::string& name, const std::string& password) {
    if (!run.click("login-name")) return false;
    run.type(name);
    xtest::tap("Tab");
    run.type(password);
    return run.waitForGlyphs(int(password.size()), "login-password");
}
// Waits until the frame and the page's boxes of the elements pass the test (a box the page
// cannot give yet fails it).
bool waitForBoxes(LauncherRun& run, const std::vector<std::pair<std::string, bool>>& ids,
                  const std::function<bool(const Frame&, const std::vector<Box>&)>& test) {
    return waitFor([&] {
        std::vector<Box> boxes(ids.size());
        for (size_t i = 0; i < ids.size(); ++i)
            if (!run.box(ids[i].first, boxes[i], ids[i].second)) return false;
        Frame f = run.frame();
        return !f.empty() && test(f, boxes);
    }, kStepWait);
}
// A started run up to its sign-in screen, the window focused; x, y: the Sign in button's centre.
::testing::AssertionResult reachSignIn(LauncherRun& run, int& x, int& y) {
    if (!run.started()) return ::testing::AssertionFailure() << "the launcher did not start";
    if (!run.findWindow()) return ::testing::AssertionFailure() << "no window\n" << run.output();
    if (!run.waitForPage("page: ready", kStartWait)) return ::testing::AssertionFailure() << run.log();
    if (!run.waitForAccent(signInScreen, x, y)) return ::testing::AssertionFailure() << "no Sign in button";
    run.focusWindow();
    return ::testing::AssertionSuccess();
}
bool streamScreen(const Frame& f, int x0, int, int, int y1) { return x0 >= f.width * 6 / 10 && y1 <= 240; }
constexpr unsigned kMuted[3] = {0x9a, 0xa0, 0xad};  // secondary text
// The error colour of the page's messages, and its warning colour (the accent).
constexpr unsigned kError[3] = {0xff, 0x7a, 0x6e};
constexpr unsigned kAccent[3] = {0xe0, 0xa5, 0x26};
constexpr unsigned kText[3] = {0xe9, 0xea, 0xee};  // a neutral notice
constexpr unsigned kWarningBanner[3] = {0x5a, 0x3a, 0x0c};

// The progress bar's fill (the accent box starts in the bar), with the download's figures (bytes,
// rate) in the muted colour on the line below it.
std::function<bool(const Frame&, int, int, int, int)> downloading(LauncherRun& run) {
    return [&run](const Frame& f, int x0, int y0, int, int) {
        Box bar, details;
        return run.box("progress-bar", bar) && run.box("progress-details", details) && bar.contains(x0, y0) &&
               f.count(kMuted, details) > 20;
    };
}

// The stream's news as the service writes it: a white page whose heading (the stream's name)
// stands at its top left. The browser's error page centres its picture and text; the launcher's
// own page for news it could not get is dark.
bool newsShown(const Frame& f) {
    int x0, y0, x1, y1;
    if (!f.find(0xff, 0xff, 0xff, 240, x0, y0, x1, y1) || x1 - x0 < 300 || y1 - y0 < 60) return false;
    int dark = 0;
    for (int y = y0 + 4; y < std::min(y0 + 50, y1); ++y)
        for (int x = x0 + 4; x < std::min(x0 + 120, x1); ++x) {
            const auto* p = reinterpret_cast<const unsigned char*>(f.bgra.data()) + (size_t(y) * f.width + x) * 4;
            dark += std::max({p[0], p[1], p[2]}) < 80;
        }
    return dark > 40;
}

// Sign-in, its messages, the news, an install cancelled and one whose browser is killed midway,
// the smallest window, sign-out, and play.
TEST(LauncherEndToEnd, SignInInstallSignOutAndPlay) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
    // Slow enough to see the download's progress, to cancel it and to restart the browser during it.
    LauncherRun run(R"({"downloadBytesPerSecond": 10000})");
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.findWindow()) << run.output();
    ASSERT_TRUE(run.waitForPage("page: ready", kStartWait)) << run.log();
    // The start-up check was skipped (scripts/run asks for that): nothing claims an up-to-date
    // launcher.
    ASSERT_TRUE(run.waitForPage("page: launcher check skipped")) << run.log();
    EXPECT_FALSE(run.pageSaid("launcher up to date"));
    int x = 0, y = 0;
    ASSERT_TRUE(run.waitForAccent(signInScreen, x, y)) << "no Sign in button";
    run.screenshot("01-sign-in");

    // An empty form: its line says what is missing, and no control moves for it.
    run.focusWindow();
    run.click(x, y);
    ASSERT_TRUE(run.waitForPage("page: login-error: Enter your Vorn name and password.")) << run.log();
    ASSERT_TRUE(waitForBoxes(run, {{"login-error", false}}, [&](const Frame& f, const std::vector<Box>& b) {
        return f.count(kError, b[0]) > 20;
    })) << "the message is not in its line";
    run.screenshot("02-form-incomplete");
    int x2 = 0, y2 = 0;
    ASSERT_TRUE(run.waitForAccent(signInScreen, x2, y2));
    EXPECT_EQ(std::make_pair(x2, y2), std::make_pair(x, y)) << "the Sign in button moved";

    // The ticket form takes the sign-in form's place and fits the window: nothing scrolls; the
    // line about the other form goes.
    ASSERT_TRUE(run.click("show-ticket"));
    bool formInView = false;
    double formScrolled = -1;
    ASSERT_TRUE(waitFor([&] { return run.formPlace("ticket-form", formInView, formScrolled); }, kStepWait))
        << "the page shows no ticket form";
    EXPECT_TRUE(formInView) << "the ticket form is not in view";
    EXPECT_EQ(formScrolled, 0) << "the ticket form was scrolled to";
    ASSERT_TRUE(waitFor([&] {
        Frame f = run.frame();
        return !f.empty() && f.count(kError[0], kError[1], kError[2], 0, 0, f.width - 1, f.height - 1) == 0;
    }, kStepWait)) << "the sign-in form's message stayed";
    // Its own Sign in button stands lower; its link, the Tab stop before the form's first field,
    // closes the form again.
    ASSERT_TRUE(run.waitForAccent([&](const Frame& f, int a, int b, int c, int d) {
        return signInScreen(f, a, b, c, d) && (b + d) / 2 > y;
    }, x2, y2)) << "the ticket form is not shown";
    run.screenshot("03-ticket-form");
    xtest::key("Shift_L", true);
    xtest::tap("Tab");
    xtest::key("Shift_L", false);
    xtest::tap("Return");
    ASSERT_TRUE(run.waitForAccent([&](const Frame& f, int a, int b, int c, int d) {
        return signInScreen(f, a, b, c, d) && (a + c) / 2 == x && (b + d) / 2 == y;
    }, x2, y2)) << "the sign-in form did not come back";

    // A wrong password: the service's answer, and the field emptied.
    ASSERT_TRUE(fillSignIn(run, "player", "wrong")) << "the password did not reach the page";
    xtest::tap("Return");
    ASSERT_TRUE(run.waitForPage("page: login-error: Invalid user name or password")) << run.log();
    ASSERT_TRUE(waitForBoxes(run, {{"login-password", true}}, [&](const Frame& f, const std::vector<Box>& b) {
        return f.glyphs(b[0]) == 0;
    })) << "the refused password stayed in its field";
    run.screenshot("04-wrong-password");

    // The right one.
    run.type("player");
    ASSERT_TRUE(run.waitForGlyphs(6, "login-password")) << "the password did not reach the page";
    run.click(x, y);
    ASSERT_TRUE(run.waitForPage("page: signed in")) << run.log();
    ASSERT_TRUE(run.waitForPage("page: streams stable")) << run.log();
    EXPECT_EQ(run.log().find("\"Password\""), std::string::npos) << "the sign-in request reached the log";
    ASSERT_TRUE(run.waitForAccent(streamScreen, x, y)) << "no Install button";
    // The news frame shows the service's news, not the browser's error page.
    EXPECT_TRUE(waitFor([&] { return newsShown(run.frame()); }, kStepWait)) << "no news";
    run.screenshot("05-streams");

    // Install, cancelled: the stream's line says so until the next install starts.
    run.click(x, y);
    ASSERT_TRUE(run.waitForPage("page: progress Downloading update 1")) << run.log();
    int px = 0, py = 0;
    ASSERT_TRUE(run.waitForAccent(downloading(run), px, py)) << "no download progress";
    run.screenshot("06-progress");
    ASSERT_TRUE(run.click("progress-cancel"));
    ASSERT_TRUE(run.waitForPage("page: stream message: The install was cancelled.")) << run.log();
    // A cancel the player asked for is logged once, as information; its status line says what
    // is cancelled in one wording, and no progress line has a double space.
    EXPECT_NE(run.log().find(" INFO [COUI] page: stream message: The install was cancelled."), std::string::npos)
        << run.log();
    EXPECT_EQ(run.pageCount("The install was cancelled."), 1u) << run.log();
    EXPECT_TRUE(run.pageSaid("page: activity: Installing stable: cancelling ...")) << run.log();
    EXPECT_FALSE(run.pageSaid("page: progress Downloading update 1  ")) << run.log();
    EXPECT_TRUE(run.pageSaid("page: progress Downloading update 1 (")) << run.log();
    // A cancel the player asked for is a neutral notice: in the text's colour, not a warning's.
    ASSERT_TRUE(waitForBoxes(run, {{"stream-message", false}}, [&](const Frame& f, const std::vector<Box>& b) {
        return f.count(kText, b[0]) > 20 && f.count(kAccent, b[0]) == 0 && f.count(kError, b[0]) == 0;
    })) << "the cancel is not in the stream's line as a neutral notice";
    run.screenshot("07-cancelled");
    const size_t downloads = run.pageCount("page: progress Downloading update 1");
    run.click(x, y);
    ASSERT_TRUE(run.waitForPageAgain("page: progress Downloading update 1", downloads)) << run.log();
    ASSERT_TRUE(run.waitForAccent(downloading(run), px, py)) << "no download progress";
    EXPECT_TRUE(waitForBoxes(run, {{"stream-message", false}}, [&](const Frame& f, const std::vector<Box>& b) {
        return f.count(kText, b[0]) == 0;
    })) << "the cancel's message stayed during the next install";
    run.screenshot("08-installing-again");

    // The page's browser ends midway: the page comes back signed in, on the stream, with the
    // install's progress, and takes its result.
    const pid_t browser = run.browser();
    ASSERT_GT(browser, 0);
    const size_t readies = run.pageCount("page: ready");
    ASSERT_EQ(::kill(browser, SIGKILL), 0);
    ASSERT_TRUE(run.waitForPageAgain("page: ready", readies, kStartWait)) << run.log();
    ASSERT_TRUE(run.waitForPage("page: session resumed")) << run.log();
    EXPECT_TRUE(run.waitForPage("page: resumed checkManifest")) << run.log();
    ASSERT_TRUE(run.waitForAccent(downloading(run), px, py)) << "no download progress after the restart";
    run.screenshot("09-browser-restarted");
    ASSERT_TRUE(run.waitForPage("page: installed stable 1", std::chrono::seconds(120))) << run.log();
    EXPECT_EQ(readAll(run.game("data/build.txt")), "1\n");
    ASSERT_TRUE(run.waitForAccent(streamScreen, x, y)) << "no Play button";
    EXPECT_TRUE(run.waitForPage("page: stream message: stable is installed and up to date")) << run.log();
    run.screenshot("10-installed");

    // The window does not get smaller than the page lays out in; the page still shows all.
    run.resize(640, 400);
    EXPECT_GE(run.width(), 800);
    EXPECT_GE(run.height(), 500);
    ASSERT_TRUE(run.waitForAccent(streamScreen, x, y)) << "no Play button in the smallest window";
    run.screenshot("11-smallest-window");
    run.resize(960, 580);
    ASSERT_TRUE(run.waitForAccent(streamScreen, x, y)) << "no Play button";

    // Sign out by keyboard: from the brand in the header, Tab reaches "Sign out".
    ASSERT_TRUE(run.click("brand"));
    xtest::tap("Tab");
    xtest::tap("Return");
    ASSERT_TRUE(run.waitForPage("page: signed out")) << run.log();
    ASSERT_TRUE(run.waitForAccent(signInScreen, x, y)) << "no sign-in screen";
    run.screenshot("12-signed-out");

    // Sign in again with Enter in the password field (the name is still there): the stream's
    // message of the last session is gone; then play.
    const size_t lists = run.pageCount("page: streams stable");
    ASSERT_TRUE(run.click("login-password"));
    run.type("player");
    xtest::tap("Return");
    ASSERT_TRUE(run.waitForPageAgain("page: streams stable", lists)) << run.log();
    ASSERT_TRUE(run.waitForAccent(streamScreen, x, y)) << "no Play button";
    Box line;
    ASSERT_TRUE(run.waitForBox("stream-message", line));
    EXPECT_EQ(run.frame().glyphs(line), 0) << "the last session's message stayed";
    run.screenshot("13-signed-in-again");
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

// A double click on Install: the install ends before the second click (the sample's takes some
// 80 ms) and Play takes its place under the pointer. The second click was meant for Install: it
// starts no game. Once the pointer has left Play and come back, Play starts the game.
TEST(LauncherEndToEnd, ADoubleClickOnInstallStartsNoGame) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
    LauncherRun run;
    int x = 0, y = 0;
    ASSERT_TRUE(reachSignIn(run, x, y));
    ASSERT_TRUE(fillSignIn(run, "player", "player")) << "the password did not reach the page";
    xtest::tap("Return");
    ASSERT_TRUE(run.waitForPage("page: streams stable")) << run.log();
    ASSERT_TRUE(run.waitForAccent(streamScreen, x, y)) << "no Install button";
    // The empty foot of the stream list, below its one stream: away from Play.
    Box streams, list;
    ASSERT_TRUE(run.waitForBox("streams", streams) && run.waitForBox("stream-list", list));
    const int awayX = streams.cx(), awayY = (list.y + list.h + streams.y + streams.h) / 2;
    ASSERT_GT(awayY, list.y + list.h) << "no room below the stream list";

    // The player's two clicks, 200 ms apart; the second one waits for the install's end if that
    // takes longer (a slow machine), so that it lands on Play.
    const auto first = Clock::now();
    run.click(x, y);
    ASSERT_TRUE(waitFor([&] { return run.pageSaid("page: installed stable 1"); }, kStepWait,
                        std::chrono::milliseconds(2)))
        << run.log();
    std::this_thread::sleep_until(first + std::chrono::milliseconds(200));
    run.click(x, y);
    ASSERT_TRUE(run.waitForPage("page: click on play ignored")) << run.log();
    EXPECT_FALSE(run.pageSaid("page: start launch")) << run.log();
    EXPECT_FALSE(fs::exists(run.game("runs.txt"))) << readLive(run.game("runs.txt"));
    run.screenshot("d1-double-click");

    // Away (to the empty foot of the stream list) and back: now the click is meant for Play.
    Box play;
    ASSERT_TRUE(run.waitForBox("play", play));
    ASSERT_TRUE(play.contains(x, y) && !play.contains(awayX, awayY));
    run.move(awayX, awayY);
    run.click(x, y);
    ASSERT_TRUE(waitFor([&] {
        const std::string runs = readLive(run.game("runs.txt"));
        return !runs.empty() && runs.back() == '\n';
    }, kStepWait)) << run.log();
    const std::string runs = readLive(run.game("runs.txt"));
    EXPECT_EQ(std::count(runs.begin(), runs.end(), '\n'), 1) << runs;
    ASSERT_TRUE(run.waitForExit(kStepWait)) << run.output();
    EXPECT_TRUE(WIFEXITED(run.status()) && WEXITSTATUS(run.status()) == 0) << run.status() << "\n" << run.output();
}

// A service that stops: sign-in says so in a sentence and keeps the password for the next try;
// View log with an opener that fails says where the log is; Exit still ends the run cleanly.
TEST(LauncherEndToEnd, AStoppedServiceAndAnOpenerThatFails) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
    LauncherRun run;
    int x = 0, y = 0;
    ASSERT_TRUE(reachSignIn(run, x, y));

    ASSERT_TRUE(run.click("view-log"));
    ASSERT_TRUE(run.waitForPage("page: notice: The log file could not be opened")) << run.log();
    EXPECT_NE(run.opened().find("VornLauncherLog.txt"), std::string::npos) << run.opened();
    // The banner's slot, between the header and the form, in the warning colour.
    EXPECT_TRUE(waitForBoxes(run, {{"banners", false}}, [&](const Frame& f, const std::vector<Box>& b) {
        return f.count(kWarningBanner, b[0]) > 1000;
    })) << "the page does not show it";
    run.screenshot("s1-log-not-opened");

    const pid_t service = run.service();
    ASSERT_GT(service, 0);
    ASSERT_EQ(::kill(service, SIGTERM), 0);
    ASSERT_TRUE(waitFor([&] { return run.service() < 0; }, kStepWait)) << "the service did not stop";

    ASSERT_TRUE(fillSignIn(run, "player", "player")) << "the password did not reach the page";
    // Twice: the kept password signs in again with Enter alone.
    const std::string said = "page: login-error: Cannot reach the Vorn service. Check your internet connection";
    for (int attempt = 0; attempt < 2; ++attempt) {
        const size_t failures = run.pageCount(said);
        xtest::tap("Return");
        ASSERT_TRUE(run.waitForPageAgain(said, failures)) << run.log();
        // Drawn: the sentence in its line, and the password still in its field.
        EXPECT_TRUE(waitForBoxes(run, {{"login-error", false}, {"login-password", true}},
                                 [&](const Frame& f, const std::vector<Box>& b) {
                                     return f.count(kError, b[0]) > 20 && f.glyphs(b[1]) == 6;
                                 })) << "the sentence is not shown, or the password went";
    }
    // The library's own words are in the log, not on the page.
    EXPECT_NE(run.log().find(" WARN Sign-in failed: "), std::string::npos) << run.log();
    run.screenshot("s2-service-stopped");

    ASSERT_TRUE(run.click("exit"));
    ASSERT_TRUE(run.waitForExit(kStepWait)) << run.output();
    EXPECT_TRUE(WIFEXITED(run.status()) && WEXITSTATUS(run.status()) == 0) << run.status() << "\n" << run.output();
    EXPECT_TRUE(waitFor([&] { return run.left().empty(); }, std::chrono::seconds(10)))
        << "left: " << (run.left().empty() ? std::string() : run.left().front());
}

} // namespace
