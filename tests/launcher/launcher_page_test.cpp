// The page interface, with the test acting as the page: the 17 functions through the UI
// library's binding glue, rebinding, the parameter script, the functions that answer at once.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "launcher/launcher_gui.h"
#include "qo/pathutil.h"
#include "tests/launcher/launcher_fixture.h"

using namespace launchertest;

namespace {

// Plays the page's part: calls go in through the harness, come back as a CallResult (bound,
// returned, value), and what the launcher tells the page later arrives as page events. Calls that
// start an operation return its number as text, and the tests wait for the result event with that
// number before they go on. A shared table of the functions drives both the argument checks and
// the check after a reload. The functions that open something meet a script on PATH in place of
// the desktop's opener, which has to be in place before they are called.
enum class Returns { Number, Text, Bool, Nothing };

// An empty `wrong` list marks a function without arguments; the reload test relies on that to
// decide how to call a row. An empty list inside `wrong` is a call with no arguments at all.
struct FunctionRow {
    const char* name;
    std::vector<Value> right;  // arguments of a proper call
    std::vector<std::vector<Value>> wrong;  // missing or wrongly typed arguments
    Returns returns;
};

// Row order matters: operation numbers are expected to count up in this order, so login gets 1,
// loginWithTicket 2, logout 3, asyncStub 4, and listStreams, the last Number row, 10. A new
// function needs a row here to be covered by both tests that walk the table.
const std::vector<FunctionRow>& functionTable() {
    static const std::vector<FunctionRow> rows = {
        {"login", {std::string("user"), std::string("secret")},
         {{}, {std::string("user")}, {std::string("user"), 12.0}, {true, std::string("x")}}, Returns::Number},
        {"loginWithTicket", {std::string("user"), std::string("ticket")},
         {{}, {std::string("user")}, {std::string("user"), false}}, Returns::Number},
        {"logout", {}, {}, Returns::Number},
        {"asyncStub", {true}, {{}, {std::string("true")}, {1.0}}, Returns::Number},
        {"checkManifest", {std::string("stable"), std::string("100")},
         {{}, {std::string("stable")}, {std::string("stable"), 100.0}}, Returns::Number},
        {"asyncCancel", {}, {}, Returns::Nothing},
        {"launch", {std::string("stable"), std::string("")}, {{}, {std::string("stable")}, {1.0, std::string("")}},
         Returns::Number},
        {"checkOfflineAvailable", {}, {}, Returns::Bool},
        {"launchOffline", {std::string("-x")}, {{}, {false}}, Returns::Number},
        {"getAccountInfo", {std::string("a@b.example")}, {{}, {3.0}}, Returns::Number},
        {"checkLauncher", {}, {}, Returns::Number},
        {"listStreams", {}, {}, Returns::Number},
        {"viewLog", {}, {}, Returns::Nothing},
        {"viewProfile", {}, {}, Returns::Nothing},
        {"activateKey", {}, {}, Returns::Nothing},
        {"appExit", {}, {}, Returns::Nothing},
        {"makeStreamNewsUrl", {std::string("stable")}, {{}, {true}, {7.0}}, Returns::Text},
    };
    return rows;
}

// A recording stand-in for the desktop's opener, first on PATH for one test. It records its
// argument and ends with the given status; with a gate it first waits (at most 5 s) until the
// gate file exists.
class RecordingOpener {
public:
    explicit RecordingOpener(const TempDir& dir, int status = 0, bool gated = false)
        : mRecord(dir / "opened.txt"), mGate(dir / "gate") {
        std::string bin = dir / "bin";
        std::filesystem::create_directories(bin);
        // 500 rounds of 0.01 s make the 5 s limit. When the gate never opens the script goes on,
        // records and exits all the same, so a forgotten openGate() cannot leave it running.
        std::string wait = gated ? "for i in $(seq 500); do [ -e '" + mGate + "' ] && break; sleep 0.01; done\n" : "";
        // Each run appends one line, with "$*" joining its arguments, so openers running side by
        // side add to the record rather than replace it. The record is written before the exit, so
        // a recorded opener may not have ended yet.
        std::string script = dir.write("bin/xdg-open", "#!/bin/sh\n" + wait + "printf '%s\\n' \"$*\" >> '" + mRecord +
                                                           "'\nexit " + std::to_string(status) + "\n");
        // Without the execute permission the search along PATH would pass over the script.
        chmod(script.c_str(), 0755);
        // The old PATH stays behind the bin folder because the script itself needs seq and sleep
        // from it.
        mPath = std::make_unique<ScopedEnv>("PATH", (bin + ":" + (getenv("PATH") ? getenv("PATH") : "")).c_str());
    }
    // Sorted because openers that run at the same time record in no fixed order; callers compare
    // with a list sorted the same way.
    std::vector<std::string> opened() const {
        std::vector<std::string> lines;
        std::istringstream in(readAll(mRecord));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        std::sort(lines.begin(), lines.end());
        return lines;
    }
    // The openers run beside the frame: waits (bounded) until n have recorded.
    std::vector<std::string> waitForOpened(size_t n) const {
        // At most 1000 pauses of 10 ms, about 10 s. On a timeout the shorter list is returned
        // without a failure, so the caller has to check the size or the content.
        for (int i = 0; i < 1000 && opened().size() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return opened();
    }
    // The temporary stream closes at the end of the statement. The script tests only that the file
    // exists, not what it holds.
    void openGate() const { std::ofstream(mGate) << "open"; }

private:
    std::string mRecord;
    std::string mGate;
    // Held by pointer because its value is put together in the constructor's body; the changed
    // PATH lasts as long as this object.
    std::unique_ptr<ScopedEnv> mPath;
};

// Renders a call's arguments for failure messages: the text "user" and the number 12 give ("user"
// 12 ), with a space after each value.
std::string describe(const std::vector<Value>& args) {
    std::ostringstream out;
    out << "(";
    for (const auto& a : args) {
        if (std::holds_alternative<std::string>(a)) out << '"' << std::get<std::string>(a) << "\" ";
        else if (std::holds_alternative<bool>(a)) out << (std::get<bool>(a) ? "true " : "false ");
        else if (std::holds_alternative<double>(a)) out << std::get<double>(a) << " ";
        else out << "null ";
    }
    out << ")";
    return out.str();
}

} // namespace

TEST(LauncherPageTest, EveryFunctionWithRightMissingAndWrongArguments) {
    LauncherHarness h;
    RecordingOpener opener(h.dir);
    LauncherGUI& gui = h.start();
    // Counts accepted operations only, to predict the number the next one returns.
    int operations = 0;
    for (const FunctionRow& row : functionTable()) {
        // Missing or wrongly typed arguments: the member is not called, nothing is returned.
        for (const auto& args : row.wrong) {
            CallResult r = h.call(row.name, args);
            EXPECT_TRUE(r.bound) << row.name;
            EXPECT_FALSE(r.returned) << row.name << describe(args);
            EXPECT_FALSE(gui.busy()) << row.name << describe(args);
        }
        CallResult r = h.call(row.name, row.right);
        ASSERT_TRUE(r.bound) << row.name;
        switch (row.returns) {
        case Returns::Number: {
            ASSERT_TRUE(r.returned) << row.name;
            // Refused calls before did not draw numbers.
            EXPECT_EQ(text(r.value), std::to_string(++operations)) << row.name;
            PageEvent result = h.waitForResult(std::to_string(operations));
            // The event carries three arguments; other tests read the second as the success flag
            // and the third as the result text.
            EXPECT_EQ(result.args.size(), 3u) << row.name;
            break;
        }
        case Returns::Text:
            ASSERT_TRUE(r.returned) << row.name;
            EXPECT_TRUE(std::holds_alternative<std::string>(r.value)) << row.name;
            break;
        case Returns::Bool:
            ASSERT_TRUE(r.returned) << row.name;
            EXPECT_TRUE(std::holds_alternative<bool>(r.value)) << row.name;
            break;
        case Returns::Nothing:
            EXPECT_FALSE(r.returned) << row.name;
            break;
        }
        // Holds for the Number rows because their result was awaited above; the other rows must
        // not start an operation at all.
        EXPECT_FALSE(gui.busy()) << row.name;
    }
    // The three openers and the exit request reached the system.
    std::vector<std::string> expected = {gui.logPath(), std::string(launcher_endpoints::kWebStore) + "/Account/MyAccount",
                                         std::string(launcher_endpoints::kWebStore) + "/Account/MyKeys"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(opener.waitForOpened(3), expected);
    // They worked: the page hears nothing of them.
    h.frame();
    EXPECT_TRUE(h.page->eventsNamed("openFailed").empty());
    // Exactly one, from the appExit row. The launch, launchOffline and checkLauncher rows, which
    // can also end in an exit request, must add none here.
    EXPECT_EQ(h.platform->exitRequests.load(), 1);
    EXPECT_TRUE(gui.exitRequested());
}

TEST(LauncherPageTest, ParameterScriptAndPageAddress) {
    for (bool devmode : {false, true}) {
        LauncherHarness h(devmode ? std::vector<std::string>{"--devmode"} : std::vector<std::string>{});
        h.start();
        const std::string script = h.page->script();
        const std::string prefix = "gEngineParams = ";
        // rfind with position 0 matches only at the very start, so this is a "starts with" check.
        // Together with the size check below it keeps the substr calls in range.
        ASSERT_EQ(script.rfind(prefix, 0), 0u) << script;
        ASSERT_GE(script.size(), prefix.size() + 2);
        EXPECT_EQ(script.substr(script.size() - 2), ";\n");
        // Cuts off the prefix and the closing semicolon and line break: a script of 16 + 30 + 2
        // characters leaves the 30 of the JSON text.
        std::string json = script.substr(prefix.size(), script.size() - prefix.size() - 2);
        EXPECT_EQ(json.find_first_of(" \n"), std::string::npos) << "compact: " << json;
        std::istringstream in(json);
        qo::Json params = qo::Json::readFrom(in);
        // Exactly two keys, so a parameter added to the script has to be added to this test too.
        EXPECT_EQ(params.numKeys(), 2u);
        // The type is checked on its own so that a text such as "true" does not pass for the truth
        // value.
        EXPECT_EQ(params.get("devmode").type(), qo::Json::TYPE_Boolean);
        EXPECT_EQ(params.get("devmode").asBoolean(), devmode);
        EXPECT_EQ(params.get("launcher_build_version").asString(), "110299");
        EXPECT_EQ(h.page->url(), "coui://ui/index.html");
        EXPECT_EQ(h.page->viewInfo().Width, 960);
        EXPECT_EQ(h.page->viewInfo().Height, 580);
        EXPECT_FALSE(h.page->viewInfo().SoftwareRenderingRequested);
    }
}

TEST(LauncherPageTest, ReloadedPageIsBoundAgainAndKeepsWorking) {
    LauncherHarness h;
    RecordingOpener opener(h.dir);
    h.start();
    // Uses up number 1 before the reload. The launcher object survives the reload, so its
    // numbering goes on from there instead of starting again.
    EXPECT_EQ(h.callText("listStreams"), "1");
    h.waitForResult("1");
    h.page->reload();
    // The second load happens while frames run; ten frames are the limit, and the assertion below
    // reports a load that never came.
    for (int i = 0; i < 10 && h.page->loads() < 2; ++i) h.frame();
    ASSERT_EQ(h.page->loads(), 2);
    int operations = 1;
    for (const FunctionRow& row : functionTable()) {
        // Every function with arguments takes a text or a truth value first, so two numbers are
        // wrong for each of them. The rows without arguments are called properly further down.
        if (!row.wrong.empty()) {
            // Bound again, and still checking its arguments.
            CallResult r = h.call(row.name, {12.0, 12.0});
            EXPECT_TRUE(r.bound) << row.name;
            EXPECT_FALSE(r.returned) << row.name;
            continue;
        }
        CallResult r = h.call(row.name);
        EXPECT_TRUE(r.bound) << row.name;
        // Continues after the 1 drawn before the reload: logout gets 2, checkLauncher 3 and
        // listStreams 4. The refused calls in between draw none.
        if (row.returns == Returns::Number) {
            EXPECT_EQ(text(r.value), std::to_string(++operations)) << row.name;
            h.waitForResult(std::to_string(operations));
        }
    }
    // The ticket is empty because the loginWithTicket call in the loop was refused and so stored
    // nothing. The appExit row has already run by now, and the page still gets its answers.
    EXPECT_EQ(h.callText("makeStreamNewsUrl", {std::string("s")}),
              h.gui->serviceUrl() + "/Launcher/StreamNews?StreamName=s&ticket=");
    // One each from the viewLog, viewProfile and activateKey rows.
    EXPECT_EQ(opener.waitForOpened(3).size(), 3u);
}

// The opener runs as long as what it starts, so the frame does not wait for it; one that fails
// (xdg-open finding no program for the file) is told to the page with what was to be opened.
TEST(LauncherPageTest, OpenersRunBesideTheFrameAndTellThePageWhenTheyFail) {
    LauncherHarness h;
    // Each opener holds at the gate and then exits with 4, which the launcher has to report as a
    // failure.
    RecordingOpener opener(h.dir, 4, true);
    LauncherGUI& gui = h.start();
    for (const char* name : {"viewLog", "viewProfile", "activateKey"}) {
        CallResult r = h.call(name);
        EXPECT_TRUE(r.bound) << name;
    }
    // A launcher that waited for its openers would return only after their 5 s limit, when they
    // had already recorded; an empty record therefore shows that the calls came back first.
    EXPECT_TRUE(opener.opened().empty()) << "the frame waited for the opener";
    opener.openGate();
    ASSERT_EQ(opener.waitForOpened(3).size(), 3u);
    // An opener records before it exits, so the failure can reach the page after the record is
    // complete. Frames have to keep running for the events to arrive, for 1000 rounds of at least
    // 5 ms at most.
    ASSERT_TRUE([&] {
        for (int i = 0; i < 1000 && h.page->eventsNamed("openFailed").size() < 3; ++i) {
            h.frame();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return h.page->eventsNamed("openFailed").size() == 3;
    }());
    std::vector<std::pair<std::string, std::string>> told;
    for (const PageEvent& e : h.page->eventsNamed("openFailed")) {
        ASSERT_EQ(e.args.size(), 2u);
        told.emplace_back(text(e.args[0]), text(e.args[1]));
    }
    // The openers end in no fixed order, so the pairs are sorted, which puts them in order of
    // function name.
    std::sort(told.begin(), told.end());
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"activateKey", std::string(launcher_endpoints::kWebStore) + "/Account/MyKeys"},
        {"viewLog", gui.logPath()},
        {"viewProfile", std::string(launcher_endpoints::kWebStore) + "/Account/MyAccount"},
    };
    EXPECT_EQ(told, expected);
    EXPECT_FALSE(gui.busy());
}

TEST(LauncherPageTest, StreamNewsAddressEncodesNameAndTicket) {
    LauncherHarness h({"--service-url", "https://news.example"});
    LauncherGUI& gui = h.start();
    struct Case {
        const char* stream;
        const char* expected;
    } cases[] = {
        {"a b", "https://news.example/Launcher/StreamNews?StreamName=a%20b&ticket="},
        {"stable", "https://news.example/Launcher/StreamNews?StreamName=stable&ticket="},
        {"x&ticket=evil#y", "https://news.example/Launcher/StreamNews?StreamName=x%26ticket%3devil%23y&ticket="},
        {"", "https://news.example/Launcher/StreamNews?StreamName=&ticket="},
    };
    // In the third case an unencoded & would begin a second ticket parameter and # would cut the
    // address off as a fragment; encoded as %26 and %23 they stay inside the stream name. The
    // hexadecimal digits are expected in lower case, as in %3d.
    for (const auto& c : cases) EXPECT_EQ(h.callText("makeStreamNewsUrl", {std::string(c.stream)}), c.expected);

    // The ticket that "loginWithTicket" stores at once is carried, encoded.
    EXPECT_EQ(h.callText("loginWithTicket", {std::string("me"), std::string("T0k+n/=&")}), "1");
    // The ticket is kept as it was given; encoding happens only when an address is made, turning +
    // / = & into %2b %2f %3d %26.
    EXPECT_EQ(gui.sessionTicket(), "T0k+n/=&");
    EXPECT_EQ(h.callText("makeStreamNewsUrl", {std::string("beta")}),
              "https://news.example/Launcher/StreamNews?StreamName=beta&ticket=T0k%2bn%2f%3d%26");
    h.waitForResult("1");
    EXPECT_EQ(h.callText("logout"), "2");
    PageEvent out = h.waitForResult("2");
    EXPECT_EQ(text(out.args[2]), "signed out");
    // Signing out clears the ticket, so the address is back to an empty one.
    EXPECT_EQ(h.callText("makeStreamNewsUrl", {std::string("beta")}),
              "https://news.example/Launcher/StreamNews?StreamName=beta&ticket=");
}

TEST(LauncherPageTest, OfflineAvailabilityFromTheInstalledBuild) {
    struct Case {
        const char* version;  // null: no version file
        bool exe;
        bool available;
        // Part of the expected log line, which tells apart cases with the same answer. 78232 is
        // the lowest version accepted and 78231 is refused. The last character is taken as the
        // line break, so 78232 without one reads as 7823. Text after the digits is ignored, and a
        // version that does not parse at all still allows offline play, while a missing program or
        // version file does not.
        const char* line;
    } cases[] = {
        {"78232\n", true, true, " INFO Version check found acceptable version for offline play, version 78232 from string 78232 in "},
        {"78231\n", true, false, " INFO Version check did not find a sufficient version for offline play, version 78231 from string 78231 in "},
        {"78232", true, false, "version 7823 from string 7823 in "},
        {"\n", true, true, " WARN Unable to parse version, allowing offline play anyway: , from file: "},
        {"", true, true, " WARN Unable to parse version, allowing offline play anyway: , from file: "},
        {"abc\n", true, true, " WARN Unable to parse version, allowing offline play anyway: abc, from file: "},
        {"90000abc\n", true, true, "version 90000 from string 90000abc in "},
        {"  100000\r\n", true, true, "version 100000 from string   100000\r in "},
        {"99999\n", false, false, " INFO Offline unavailable, could not find EXE at path: "},
        {nullptr, true, false, "saying 'no' to offline available."},
    };
    for (const auto& c : cases) {
        // A new harness for each case, so that files written for one case cannot decide the next.
        LauncherHarness h;
        LauncherGUI& gui = h.start();
        const std::string stable = h.userData("Test Company", "Test Game") + "/streams/stable";
        EXPECT_EQ(gui.getStreamGameDir("stable"), stable);
        EXPECT_EQ(gui.getOfflineExe(), stable + "/bin/game");
        EXPECT_EQ(gui.getOfflineVersionFile(), stable + "/version.txt");
        // write() takes a path relative to the test folder, so the folder and the slash after it
        // are cut off: with the folder /tmp/t, /tmp/t/a/b becomes a/b.
        if (c.exe) h.dir.write(gui.getOfflineExe().substr(h.dir.path().size() + 1), "#!/bin/sh\n");
        if (c.version) h.dir.write(gui.getOfflineVersionFile().substr(h.dir.path().size() + 1), c.version);
        CapturedLog log;
        CallResult r = h.call("checkOfflineAvailable");
        // Stops here when nothing was returned, since std::get below throws if the value is not a
        // truth value.
        ASSERT_TRUE(r.returned);
        EXPECT_EQ(std::get<bool>(r.value), c.available) << (c.version ? c.version : "(none)");
        EXPECT_TRUE(log.contains(c.line)) << (c.version ? c.version : "(none)") << ": " << (log.lines().empty() ? "" : log.lines().back());
        EXPECT_FALSE(gui.busy());
    }
}

TEST(LauncherPageTest, GameFolderOptionServesEveryStream) {
    LauncherHarness h({"-d", "relative/games"});
    // create() without start() is enough: the folders follow from the options alone, and no page
    // is needed.
    LauncherGUI& gui = h.create();
    // A relative folder is resolved against the working directory. It replaces the whole
    // per-stream path, so nothing like /streams/beta is added and both streams share it.
    const std::string expected = qo::path::join(qo::path::cwd(), "relative/games");
    EXPECT_EQ(gui.getStreamGameDir("stable"), expected);
    EXPECT_EQ(gui.getStreamGameDir("beta"), expected);
    EXPECT_EQ(gui.getOfflineExe(), expected + "/bin/game");
}
