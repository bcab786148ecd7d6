// The log as the person reading it meets it: a normal install, cancelled and done again, leaves
// no warning and no error; a fault the page's library reports is one line at its own level;
// development traces stay out of the default level.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/launcher/launcher_fixture.h"
#include "tests/support/reporting_level.h"
#include "tools/devservice/devservice.h"

namespace launchertest {
namespace {

using devservice::Service;

// The lines of a log text at level WARN or ERROR.
std::vector<std::string> faults(const std::string& log) {
    std::vector<std::string> out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        if (line.find("] WARN ") != std::string::npos || line.find("] ERROR ") != std::string::npos)
            out.push_back(line);
    return out;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

const std::string kSample = VORN_BINARY_DIR "/sample/service.json";
const std::string kBundleUi = VORN_BINARY_DIR "/VornLauncher.app/Contents/Resources/ui";

// The sample as scripts/run gives it, through the page's functions: the first install is
// cancelled during its download, the second completes, a check finds nothing to do, and the
// next build updates it. The page names the build it knows installed: none until the install
// completed.
TEST(LauncherLogTest, InstallCancelAndInstallAgainLogNoWarningOrError) {
    auto service = std::make_unique<Service>(devservice::Config::load(kSample));
    LauncherHarness h({"--service-url", service->serviceUrl(), "--update-check-url", service->updateCheckUrl()});
    h.dir.write("ui/config.json", launchertest::readAll(kBundleUi + "/config.json"));
    h.dir.write("ui/cacert.pem", launchertest::readAll(Service::caFile()));
    h.start();
    ASSERT_TRUE(h.runOperation("login", {std::string("player"), std::string("player")}).first);
    ASSERT_TRUE(h.runOperation("listStreams").first);

    service->setSwitches({.downloadBytesPerSecond = 20000});
    const std::string id = h.callText("checkManifest", {std::string("stable"), std::string("")});
    ASSERT_FALSE(id.empty());
    auto downloading = [&] {
        for (const auto& e : h.page->eventsNamed("asyncProgress"))
            if (!e.args.empty() && text(e.args[0]).find("Downloading update") != std::string::npos) return true;
        return false;
    };
    for (int i = 0; i < 2000 && !downloading(); ++i) {
        h.frame();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(downloading());
    h.call("asyncCancel");
    PageEvent cancelled = h.waitForResult(id);
    ASSERT_EQ(cancelled.args.size(), 3u);
    // Cancelled before its apply: nothing installed was touched, nothing needs repair; what
    // arrived by then is kept (how much depends on when the cancel came; the whole depends on
    // the build of the sample game, larger under the sanitizers).
    EXPECT_EQ(std::regex_replace(text(cancelled.args[2]),
                                 std::regex(R"(,"Kept":"[0-9.]+ [KMG]?B of [0-9.]+ [KMG]?B")"), ""),
              R"({"Message":"canceled"})");

    service->setSwitches({});
    EXPECT_EQ(h.runOperation("checkManifest", {std::string("stable"), std::string("")}),
              std::make_pair(true, std::string("updateComplete")));
    EXPECT_EQ(h.runOperation("checkManifest", {std::string("stable"), std::string("1")}),
              std::make_pair(true, std::string("manifestCheckSuccess")));
    EXPECT_EQ(service->newBuild("stable"), "2");
    ASSERT_TRUE(h.runOperation("listStreams").first);
    EXPECT_EQ(h.runOperation("checkManifest", {std::string("stable"), std::string("1")}),
              std::make_pair(true, std::string("updateComplete")));

    const std::string log = launchertest::readAll(h.gui->logPath());
    EXPECT_EQ(joined(faults(log)), "") << log;
    // What happened is still there to read, in one spelling of the word.
    EXPECT_NE(log.find(" INFO No manifest at "), std::string::npos) << log;
    EXPECT_NE(log.find(" INFO The install was cancelled\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("canceled"), std::string::npos) << log;
    EXPECT_NE(log.find(" INFO No installed build given for stream stable; checking every file against build 1\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(" was stored for another build; fetching it again\n"), std::string::npos) << log;
    h.gui.reset();
    service.reset();
}

// The library logs a view error itself (at its level) before it tells the launcher.
TEST(LauncherLogTest, AFaultOfThePagesBrowserIsLoggedOnce) {
    LauncherHarness h;
    h.start();
    CapturedLog log;
    h.page->post([](Coherent::UI::backend::PageHost& host) { host.error("The page's browser exited"); });
    h.frame();
    EXPECT_EQ(log.count("The page's browser exited"), 1u) << joined(log.lines());
    EXPECT_TRUE(log.contains(" ERROR [COUI] The page's browser exited\n")) << joined(log.lines());
}

TEST(LauncherLogTest, TheNewViewIsADebugLineNotATerminalTrace) {
    for (bool debug : {false, true}) {
        SCOPED_TRACE(debug ? "debug level" : "default level");
        testsupport::ReportingLevel level(debug ? qo::LOG_Debug : qo::LOG_Info);
        LauncherHarness h;
        CapturedLog log;
        testing::internal::CaptureStdout();
        h.start();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.find("OnViewCreated"), std::string::npos) << out;
        EXPECT_EQ(log.count("OnViewCreated"), debug ? 1u : 0u) << joined(log.lines());
        if (debug) {
            EXPECT_TRUE(log.contains(" DEBUG OnViewCreated\n")) << joined(log.lines());
        }
    }
}

} // namespace
} // namespace launchertest
