// The launcher's construction and destruction: log file, configuration, endpoints, page
// parameters, CA file and the HTTP pump.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "launcher/launcher_gui.h"
#include "launcher/launcher_version.h"
#include "net/http.h"
#include "qo/pathutil.h"
#include "qo/special_dir.h"
#include "tests/launcher/launcher_fixture.h"
#include "tools/loopback/http_server.h"
#include "tools/loopback/throwaway_ca.h"
#include "update/json_request.h"
#include "update/progress.h"

using namespace launchertest;

namespace {

// Reaches the launcher's shared HTTP loader.
class ProbeLauncher : public LauncherGUI {
public:
    using LauncherGUI::httpLoader;
    using LauncherGUI::LauncherGUI;
};

} // namespace

// Two launchers run one after the other on the same harness, and so on the same log path. The file
// is read only after each launcher is destroyed, and a line logged after the first one's end must
// not be in it.
TEST(LauncherLifetimeTest, LogFileIsTruncatedAtEachStartAndGetsEveryLine) {
    LauncherHarness h;
    const std::string logPath = h.userData("Vorn Entertainment", "VornLauncher") + "/VornLauncherLog.txt";
    {
        LauncherGUI& gui = h.create();
        EXPECT_EQ(gui.logPath(), logPath);
        for (int i = 0; i < 50; ++i) QO_LOG_INFO << "first run line " << i;
        // Lines from other threads reach the file too.
        std::thread([] { QO_LOG_WARN << "first run worker line"; }).join();
        h.gui.reset();
        QO_LOG_INFO << "after the first run";
    }
    std::string first = readAll(logPath);
    EXPECT_NE(first.find(" INFO Log file " + logPath + " opened\n"), std::string::npos) << first;
    size_t at = 0;
    for (int i = 0; i < 50; ++i) {
        at = first.find("first run line " + std::to_string(i) + "\n", at);
        ASSERT_NE(at, std::string::npos) << i;  // every line, in order
    }
    EXPECT_NE(first.find(" WARN first run worker line\n"), std::string::npos);
    EXPECT_EQ(first.find("after the first run"), std::string::npos);

    h.create();
    QO_LOG_INFO << "second run line";
    h.gui.reset();
    std::string second = readAll(logPath);
    EXPECT_EQ(second.find("first run line"), std::string::npos) << second;
    EXPECT_NE(second.find("second run line"), std::string::npos);
    // rfind with position 0 can match only at the very start of the text.
    EXPECT_EQ(second.rfind("[", 0), 0u);  // starts with a fresh line
}

TEST(LauncherLifetimeTest, LogFileThatCannotBeOpenedIsReportedAndTheLauncherRuns) {
    LauncherHarness h;
    const std::string logPath = h.userData("Vorn Entertainment", "VornLauncher") + "/VornLauncherLog.txt";
    // A directory at this path makes opening it for output fail, whatever rights the test runs
    // with.
    std::filesystem::create_directories(logPath);  // a folder where the file should be
    // Set up before create(), because the error is logged while the launcher is being constructed.
    CapturedLog log;
    LauncherGUI& gui = h.create();
    EXPECT_TRUE(log.contains(" ERROR Could not open log file " + logPath + " for output\n"));
    EXPECT_EQ(gui.config().titleId, 7);
}

// Each row gives command-line arguments and the endpoints they must lead to. The last row shows
// that --service-url replaces the service address alone: the update check stays at the development
// address chosen by --devmode.
TEST(LauncherLifetimeTest, ConfigurationPageParametersAndPlatformRequests) {
    struct Case {
        std::vector<std::string> args;
        bool devmode;
        std::string service, updateCheck;
    } cases[] = {
        {{}, false, launcher_endpoints::kServiceProduction, launcher_endpoints::kUpdateCheckProduction},
        {{"--devmode"}, true, launcher_endpoints::kServiceDevelopment, launcher_endpoints::kUpdateCheckDevelopment},
        {{"--devmode", "--service-url=https://127.0.0.1:1"}, true, "https://127.0.0.1:1",
         launcher_endpoints::kUpdateCheckDevelopment},
    };
    for (const auto& c : cases) {
        LauncherHarness h(c.args, true, false);
        LauncherGUI& gui = h.create();
        EXPECT_EQ(gui.serviceUrl(), c.service);
        EXPECT_EQ(gui.updateCheckUrl(), c.updateCheck);
        // The page gets exactly these two parameters, devmode and launcher_build_version; adding
        // one means changing this count.
        EXPECT_EQ(gui.engineParams().numKeys(), 2u);
        // The type is checked apart from the value, so that a string such as "false" could not
        // pass for a boolean.
        EXPECT_EQ(gui.engineParams().get("devmode").type(), qo::Json::TYPE_Boolean);
        EXPECT_EQ(gui.engineParams().get("devmode").asBoolean(), c.devmode);
        EXPECT_EQ(gui.engineParams().get("launcher_build_version").asString(), "110299");
        EXPECT_EQ(gui.config().company, "Test Company");
        EXPECT_EQ(gui.config().product, "Test Game");
        EXPECT_EQ(gui.config().executable_osx, "bin/game");
        EXPECT_EQ(gui.config().titleId, 7);
        EXPECT_TRUE(h.platform->windowedMode);
        EXPECT_TRUE(h.platform->fullscreenDisabled);
        // The window never gets smaller than the page lays out in.
        EXPECT_EQ(h.platform->minimumWidth, kPageMinWidth);
        EXPECT_EQ(h.platform->minimumHeight, kPageMinHeight);
        EXPECT_EQ(gui.width(), 960);
        EXPECT_EQ(gui.height(), 580);
        // The host folder lies beside the running executable, here the test program, and not in
        // the harness's folder: /a/bin/test would give /a/bin/host.
        EXPECT_EQ(gui.hostDir(), qo::path::join(qo::path::parent(qo::getExecutableFilename()), "host"));
        EXPECT_FALSE(gui.busy());
    }
}

TEST(LauncherLifetimeTest, CaFileIsWrittenIntoAFolderMadeFirst) {
    LauncherHarness h;
    // The length is given because the text holds a zero byte: 5 + 1 + 5 = 11. Built from the bare
    // literal, the string would end after "first", and a copy cut at the zero byte would go
    // unnoticed.
    h.dir.write("ui/cacert.pem", std::string("first\0bytes", 11));
    // The CA copy goes under the company named in the configuration, unlike the log file, whose
    // folder keeps its own company name.
    const std::string ca = h.userData("Test Company", "VornLauncher") + "/cacert.pem";
    ASSERT_FALSE(std::filesystem::exists(std::filesystem::path(ca).parent_path()));
    LauncherGUI& gui = h.create();
    EXPECT_EQ(gui.caPath(), ca);
    EXPECT_EQ(readAll(ca), std::string("first\0bytes", 11));
    h.gui.reset();
    // Rewritten at the next start (the bytes are read once per process, so the same bytes).
    std::filesystem::resize_file(ca, 2);
    h.create();
    EXPECT_EQ(readAll(ca), std::string("first\0bytes", 11));
}

TEST(LauncherLifetimeTest, HttpsThroughThePumpTrustsTheBundledCa) {
    LauncherHarness h;
    // Stopped before the harness removes its folder.
    loopback::HttpServer server(true);
    h.dir.write("ui/cacert.pem", readAll(loopback::ThrowawayCa::get().caFile()));
    // The probe type makes the launcher's own loader callable from here, so the request uses the
    // CA file the launcher was set up with and not a loader made by the test.
    ProbeLauncher& gui = h.create<ProbeLauncher>();
    // The progress object is given this flag's address, so the flag is declared first and outlives
    // it.
    update::CancelFlag cancel;
    update::DownloadProgress progress(&cancel);
    qo::Json reply = update::jsonRequest(gui.httpLoader(), server.url("/json/object"), progress, "");
    EXPECT_EQ(progress.error, "");
    EXPECT_EQ(reply.get("b").asString(), "two");
}

TEST(LauncherLifetimeTest, DestroyedWhileATransferRunsWithoutWaitingForTheServer) {
    LauncherHarness h;
    loopback::HttpServer server(false);
    ProbeLauncher& gui = h.create<ProbeLauncher>();
    std::shared_ptr<net::HttpLoader> loader = gui.httpLoader();
    qo::Ref<net::HttpRequest> request = loader->createRequest();
    // The test gives up its share of the loader, so that it does not itself keep the loader alive
    // once the launcher is destroyed.
    loader.reset();
    request->setURL(server.url("/slow?chunks=500"));
    request->execute();
    // Waits at most about two seconds for the server to see the request; destroying the launcher
    // earlier could miss the case of a transfer under way.
    for (int i = 0; i < 1000 && server.hitCount("/slow") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(server.hitCount("/slow"), 1u);
    h.gui.reset();
    // The request is released after the launcher, so the test's reference has to stay valid past
    // the launcher's end.
    request = nullptr;
}

using LauncherLifetimeDeathTest = ::testing::Test;

TEST_F(LauncherLifetimeDeathTest, MissingUiFileEndsTheStartAndBrokenConfigurationIsFatal) {
    // A file the ui folder lacks ends the start with a sentence naming the folder and the file,
    // after the log line of each file that could not be opened; nothing is aborted.
    for (const char* missing : {"index.html", "config.json", "cacert.pem", "appchksm.txt"}) {
        // A fresh harness for each name, so that exactly one file is missing and the message can
        // name only that one.
        LauncherHarness h;
        std::filesystem::remove(h.dir / ("ui/" + std::string(missing)));
        CapturedLog log;
        try {
            h.create();
            // Reached only if create() returns. An exception of a type other than
            // std::runtime_error is not caught below and fails the test as well.
            ADD_FAILURE() << missing << ": the launcher started";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "the ui folder " + h.dir.path() + "/ui has no " + missing);
        }
        EXPECT_TRUE(log.contains(" ERROR Failed to open " + h.dir.path() + "/ui/" + missing)) << missing;
    }
    for (const char* config : {"{\"company\": ", "not json"}) {
        LauncherHarness h;
        h.dir.write("ui/config.json", config);
        // The statement runs in a child process, so the test itself goes on to the next text. The
        // child must die with some output on stderr; an exception leaving create() would not count
        // as a death, which sets broken configuration apart from the missing files above.
        EXPECT_DEATH(h.create(), ".+") << config;
    }
}
