// The page as the player sees it in the real window, with the real browser: nothing on the stream
// screen moves when an install starts, runs, is cancelled or ends; the progress counts finished
// downloads and shows a time left early; the status bar says "Signing in" as the button does; and
// with the service gone the page keeps the streams it knew and says why they are not fresh.
// The page's boxes come from the page itself, read through a relay in front of its browser (a
// recorder the test puts into each document it shows), the rest from its state lines and from the
// window's pixels; input goes through the window (XTest).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/game/host/x11_input.h"
#include "tests/launcher/e2e/launcher_window.h"
#include "tests/launcher/e2e/page_boxes.h"
#include "tests/launcher/e2e/sample_run.h"
#include "tests/support/devtools_client.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using samplerun::waitFor;

constexpr auto kStartWait = std::chrono::seconds(60);
constexpr auto kStepWait = std::chrono::seconds(30);

using samplerun::readLive;
using pagebox::Box;
using pagebox::Layout;
using pagebox::toBox;

bool progressShown(const Layout& l) { return l.at("progress") == "shown"; }
bool anyLayout(const Layout&) { return true; }

struct Frame : samplerun::Frame {
    int count(unsigned r, unsigned g, unsigned b, const Box& in) const {
        return samplerun::Frame::count(r, g, b, in.x, in.y, in.x + in.w - 1, in.y + in.h - 1);
    }
    int glyphs(const Box& in) const { return samplerun::Frame::glyphs(in.x, in.y, in.x + in.w - 1, in.y + in.h - 1); }
    // The top row of the news (a white page) below the stream screen's head; -1 without it.
    int newsTop() const {
        int x0, y0, x1, y1;
        if (!find(0xff, 0xff, 0xff, 240, x0, y0, x1, y1) || x1 - x0 < 300 || y1 - y0 < 60) return -1;
        return y0;
    }
};

constexpr unsigned kAccent[3] = {0xe0, 0xa5, 0x26};

// The sample run script with its window, its log and its processes.
class Page {
public:
    explicit Page(const std::string& switches) {
        std::vector<std::string> env = devtools::relayEnvironment(mSocket);
        if (!switches.empty()) env.push_back("VORN_SERVICE_SWITCHES=" + switches);
        mRun = std::make_unique<samplerun::SampleRun>(mDir.path(), VORN_SOURCE_DIR, VORN_BINARY_DIR,
                                                      std::vector<std::string>{"--coherent-log-level", "info"}, env);
    }
    ~Page() { mRun.reset(); }

    samplerun::SampleRun& run() { return *mRun; }
    std::string log() const { return mRun->log(); }
    std::string game(const std::string& rel) const {
        return mDir / ("data/Vorn Entertainment/Vorn/data/streams/stable/" + rel);
    }

    // The texts after "page: " + prefix of the page's lines, in order.
    std::vector<std::string> lines(const std::string& prefix) const {
        std::vector<std::string> found;
        std::istringstream in(log());
        std::string line;
        const std::string want = "page: " + prefix;
        while (std::getline(in, line)) {
            const size_t at = line.find(want);
            if (at != std::string::npos && line.find("[COUI]") < at) found.push_back(line.substr(at + want.size()));
        }
        return found;
    }
    bool said(const std::string& text) const { return mRun->pageSaid(text); }
    bool waitSaid(const std::string& text, std::chrono::seconds limit = kStepWait) {
        return waitFor([&] { return said(text); }, limit);
    }
    // Waits for more than `before` lines with the prefix; the latest then.
    bool waitLine(const std::string& prefix, size_t before, std::string& latest, std::chrono::seconds limit = kStepWait) {
        return waitFor([&] {
            const std::vector<std::string> all = lines(prefix);
            if (all.size() <= before) return false;
            latest = all.back();
            return true;
        }, limit);
    }

    pid_t process(const std::string& with, const std::string& without = "") const {
        return samplerun::processNaming(mDir.path(), with, without);
    }
    pid_t browser() const { return samplerun::browserNaming(mDir.path(), VORN_DEVTOOLS_RELAY); }
    pid_t service() const { return process("devservice"); }

    bool findWindow() { return mWindow.find(kStartWait); }
    Frame frame() {
        Frame f;
        mWindow.grab(f);
        return f;
    }
    void click(int x, int y) { mWindow.click(x, y); }
    void click(const Box& b) { click(b.cx(), b.cy()); }
    void type(const std::string& text) { mWindow.type(text); }
    void focus() { mWindow.focus(); }

    // Signs in as the sample player through the form; true once the stream list came.
    bool signIn() {
        int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
        if (!waitFor([&] {
                Frame f = frame();
                return !f.empty() && f.findAccent(x0, y0, x1, y1) && samplerun::signInScreen(f, x0, y0, x1, y1);
            }, kStepWait))
            return false;
        // The text areas of the two fields, where the typed glyphs show.
        Box name, password, submit;
        if (!waitFor([&] {
                return pagebox::elementBox(mPage, "login-name", true, name) &&
                       pagebox::elementBox(mPage, "login-password", true, password) &&
                       pagebox::elementBox(mPage, "login-submit", false, submit);
            }, kStepWait)) {
            ADD_FAILURE() << "the page gave no boxes of its sign-in form";
            return false;
        }
        focus();
        click(name);
        type("player");
        xtest::tap("Tab");
        type("player");
        // The keys reach the fields a while after they were sent; both show six glyphs then.
        if (!waitFor([&] { Frame f = frame(); return f.glyphs(name) == 6 && f.glyphs(password) == 6; }, kStepWait)) {
            Frame f = frame();
            ADD_FAILURE() << "the typed keys did not all reach the form: " << f.glyphs(name) << " glyphs in the name, "
                          << f.glyphs(password) << " in the password";
            return false;
        }
        click(submit);
        return waitSaid("page: signed in") && waitSaid("page: streams stable");
    }

    // The stream screen's records so far, of every document the page showed.
    const std::vector<Layout>& layouts() { return mLayouts.read(); }
    // How many records pass the test.
    size_t layoutCount(bool (*which)(const Layout&)) {
        const std::vector<Layout>& all = layouts();
        return size_t(std::count_if(all.begin(), all.end(), which));
    }
    // Waits for more than `before` records that pass the test; the latest of them then.
    bool waitLayout(bool (*which)(const Layout&), size_t before, Layout& latest) {
        return waitFor([&] {
            std::vector<Layout> passed;
            for (const Layout& l : layouts())
                if (which(l)) passed.push_back(l);
            if (passed.size() <= before) return false;
            latest = passed.back();
            return true;
        }, kStepWait);
    }

    // The latest record once the stream screen shows its main action enabled.
    bool settledLayout(Layout& layout) {
        return waitFor([&] {
            const std::vector<Layout>& all = layouts();
            if (all.empty()) return false;
            layout = all.back();
            Box action;
            return layout["progress"] == "idle" && toBox(layout["action"], action) &&
                   frame().count(kAccent[0], kAccent[1], kAccent[2], action) > action.w * action.h / 2;
        }, kStepWait);
    }

private:
    testsupport::TempDir mDir;
    const std::string mSocket = mDir / "relay.sock";
    devtools::Client mPage{mSocket};
    pagebox::LayoutRecords mLayouts{mPage};
    std::unique_ptr<samplerun::SampleRun> mRun;  // after the folder: the run stops before it goes
    samplerun::LauncherWindow mWindow;
};

// The boxes that must not move between two records; a box shown in only one of them is not
// compared.
void expectSameBoxes(const Layout& a, const Layout& b, const std::vector<std::string>& keys, const char* when) {
    for (const std::string& key : keys) {
        const auto ia = a.find(key), ib = b.find(key);
        ASSERT_TRUE(ia != a.end() && ib != b.end()) << key << " " << when;
        if (ia->second == "-" || ib->second == "-") continue;
        EXPECT_EQ(ia->second, ib->second) << key << " moved " << when;
    }
}

const std::vector<std::string> kSteady = {"window", "news", "action", "verify", "cancel", "refresh"};

// "X KB / Y KB" at the start of a progress line's figures: the two as numbers (same unit).
bool bytesOf(const std::string& line, double& got, double& of) {
    const size_t at = line.find(") ");
    if (at == std::string::npos) return false;
    char unitA[8] = {}, unitB[8] = {};
    if (std::sscanf(line.c_str() + at + 2, "%lf %7s / %lf %7s", &got, unitA, &of, unitB) != 4) return false;
    const auto scale = [](const std::string& u) { return u == "KB" ? 1024.0 : u == "MB" ? 1048576.0 : 1.0; };
    got *= scale(unitA), of *= scale(unitB);
    return true;
}

// An install started, cancelled, started again and finished: the news, the main action, Verify,
// Cancel and Refresh keep their boxes throughout, and so does the news in the window's pixels.
// Along the way: the status bar's word for signing in, the count of finished downloads and an
// early time left.
TEST(PageEndToEnd, NothingMovesWhileAnInstallRunsIsCancelledAndEnds) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
    // Slow downloads (about five seconds), and a slow service so that signing in reports progress.
    Page page(R"({"downloadBytesPerSecond": 20000, "slowMs": 600})");
    ASSERT_TRUE(page.run().started());
    ASSERT_TRUE(page.findWindow()) << page.run().output();
    ASSERT_TRUE(page.waitSaid("page: ready", kStartWait)) << page.log();
    ASSERT_TRUE(page.signIn()) << page.log();
    // The launcher's own text for the step is "Logging in"; the page says it as its button does.
    const std::vector<std::string> activities = page.lines("activity: ");
    EXPECT_NE(std::find(activities.begin(), activities.end(), "Signing in"), activities.end()) << page.log();
    EXPECT_EQ(std::find(activities.begin(), activities.end(), "Logging in"), activities.end()) << page.log();

    Layout idle;
    ASSERT_TRUE(page.settledLayout(idle)) << page.log();
    EXPECT_EQ(idle["verify"], "-") << "nothing installed yet";
    int newsTop = -1;
    ASSERT_TRUE(waitFor([&] { return (newsTop = page.frame().newsTop()) > 0; }, kStepWait)) << "no news";
    Box action, cancel;
    ASSERT_TRUE(toBox(idle["action"], action) && toBox(idle["cancel"], cancel)) << idle["action"] << " " << idle["cancel"];

    // Started and running.
    page.click(action);
    ASSERT_TRUE(page.waitSaid("page: progress Downloading update 1")) << page.log();
    Layout layout;
    ASSERT_TRUE(page.waitLayout(progressShown, 0, layout)) << page.log();
    expectSameBoxes(idle, layout, kSteady, "when the install started");
    EXPECT_EQ(page.frame().newsTop(), newsTop) << "the news moved in the window during the install";

    // Cancelled: the boxes of before, and the news where it was.
    const size_t layouts = page.layouts().size();
    page.click(cancel);
    ASSERT_TRUE(page.waitSaid("page: stream message: The install was cancelled.")) << page.log();
    ASSERT_TRUE(page.waitLayout(anyLayout, layouts, layout)) << page.log();
    EXPECT_EQ(layout, idle) << ::testing::PrintToString(layout);
    EXPECT_EQ(page.frame().newsTop(), newsTop) << "the news moved in the window after the cancel";

    // Again, to the end.
    const size_t shown = page.layoutCount(progressShown);
    const size_t downloads = page.lines("progress Downloading update 1").size();
    page.click(action);
    ASSERT_TRUE(page.waitLayout(progressShown, shown, layout)) << page.log();
    expectSameBoxes(idle, layout, kSteady, "when the second install started");
    ASSERT_TRUE(page.waitSaid("page: installed stable 1", std::chrono::seconds(120))) << page.log();
    Layout after;
    ASSERT_TRUE(page.settledLayout(after)) << page.log();
    expectSameBoxes(idle, after, {"window", "news", "action", "cancel", "refresh"}, "when the install ended");
    Box verify;
    ASSERT_TRUE(toBox(after["verify"], verify)) << "no Verify files after the install";
    EXPECT_LT(verify.x + verify.w, action.x) << "Verify files stands left of the main action";
    EXPECT_EQ(page.frame().newsTop(), newsTop) << "the news moved in the window after the install";

    // The second download's progress lines ("Downloading update 1 (k of N) X KB / Y KB rate R
    // eta T"): the large bundle again, from its start.
    std::vector<std::string> progress = page.lines("progress Downloading update 1");
    progress.erase(progress.begin(), progress.begin() + std::min(downloads, progress.size()));
    ASSERT_FALSE(progress.empty());
    // The count of finished downloads never passes the total; with more than one bundle it moves
    // while the others still come. (The sample's build holds one bundle, whose step ends as it
    // finishes: the count's source, the finished downloads, is checked in launcher_async_test.)
    bool moved = false;
    int bundles = 0;
    for (const std::string& p : progress) {
        int k = 0, n = 0;
        // The step's first lines may come before it has counted its bundles.
        if (std::sscanf(p.c_str(), " (%d of %d)", &k, &n) != 2) continue;
        EXPECT_LE(k, n) << p;
        bundles = n;
        moved = moved || (k >= 1 && k < n);
    }
    EXPECT_GE(bundles, 1);
    if (bundles >= 2) {
        EXPECT_TRUE(moved) << "the count of finished downloads did not move:\n" << page.log();
    }

    bool estimateEarly = false;
    for (const std::string& p : progress) {
        double got = 0, of = 0;
        // A time left before the download is half done: it came after about a second of data.
        if (p.find(" eta -") == std::string::npos && p.find(" eta ") != std::string::npos && bytesOf(p, got, of))
            estimateEarly = estimateEarly || got < of / 2;
    }
    EXPECT_TRUE(estimateEarly) << "no time left in the first half of the download:\n" << progress.front();
}

// The service goes away and the browser restarts: the page comes back with the streams it knew,
// says why they are not fresh in the player's words, keeps Play for the installed build and
// offers the offline launch. Either starts the game: Play with the session's ticket (the launcher
// still knows the stream), the offline launch without one.
TEST(PageEndToEnd, AnUnreachableServiceKeepsTheStreamsThePageKnew) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
    for (const bool offlineStart : {true, false}) {
        SCOPED_TRACE(offlineStart ? "offline launch" : "Play");
        Page page("");
        ASSERT_TRUE(page.run().started());
        ASSERT_TRUE(page.findWindow()) << page.run().output();
        ASSERT_TRUE(page.waitSaid("page: ready", kStartWait)) << page.log();
        ASSERT_TRUE(page.signIn()) << page.log();
        Layout layout;
        ASSERT_TRUE(page.settledLayout(layout)) << page.log();
        Box action;
        ASSERT_TRUE(toBox(layout["action"], action));
        page.click(action);
        ASSERT_TRUE(page.waitSaid("page: installed stable 1", std::chrono::seconds(120))) << page.log();
        ASSERT_TRUE(page.settledLayout(layout)) << page.log();

        const pid_t service = page.service();
        ASSERT_GT(service, 0);
        ASSERT_EQ(::kill(service, SIGTERM), 0);
        ASSERT_TRUE(waitFor([&] { return page.service() < 0; }, kStepWait)) << "the service did not stop";
        const pid_t browser = page.browser();
        ASSERT_GT(browser, 0);
        const size_t readies = page.run().pageCount("page: ready");
        ASSERT_EQ(::kill(browser, SIGKILL), 0);
        ASSERT_TRUE(waitFor([&] { return page.run().pageCount("page: ready") > readies; }, kStartWait)) << page.log();
        ASSERT_TRUE(page.waitSaid("page: session resumed")) << page.log();

        ASSERT_TRUE(page.waitSaid("page: streams not refreshed: Cannot reach the Vorn service.")) << page.log();
        std::string note;
        ASSERT_TRUE(waitFor([&] {
            const std::vector<std::string> notes = page.lines("streams note: ");
            if (notes.empty() || notes.back().find("(offline play offered)") == std::string::npos) return false;
            note = notes.back();
            return true;
        }, kStepWait)) << page.log();
        EXPECT_EQ(note.rfind("These streams could not be refreshed. Cannot reach the Vorn service.", 0), 0u) << note;
        EXPECT_FALSE(page.said("No streams are available")) << page.log();

        // Play stays for the installed build, enabled, where it was; the offline launch is
        // offered beside the list.
        Layout stale;
        ASSERT_TRUE(waitFor([&] {
            const std::vector<Layout>& all = page.layouts();
            if (all.empty()) return false;
            stale = all.back();
            return stale["offline"] != "-";
        }, kStepWait)) << page.log();
        ASSERT_TRUE(page.settledLayout(stale)) << "no enabled Play button";
        EXPECT_EQ(stale["action"], layout["action"]);
        EXPECT_EQ(stale["verify"], layout["verify"]) << "the installed build's Verify files";
        Box offline;
        ASSERT_TRUE(toBox(stale["offline"], offline)) << stale["offline"];

        page.click(offlineStart ? offline : action);
        ASSERT_TRUE(waitFor([&] {
            const std::string runs = readLive(page.game("runs.txt"));
            return !runs.empty() && runs.back() == '\n';
        }, kStepWait)) << page.log();
        const std::string runs = readLive(page.game("runs.txt"));
        EXPECT_NE(runs.find("started build=1 "), std::string::npos) << runs;
        EXPECT_EQ(runs.find("--ticket") != std::string::npos, !offlineStart)
            << "the session's ticket goes with Play, not with the offline start: " << runs;
        ASSERT_TRUE(page.run().waitForExit(kStepWait)) << page.run().output();
        EXPECT_TRUE(WIFEXITED(page.run().status()) && WEXITSTATUS(page.run().status()) == 0) << page.run().output();
    }
}

} // namespace
