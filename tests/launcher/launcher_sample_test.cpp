// The first run as scripts/run sets it up, through the page's functions (no browser): the
// launcher with the bundle's config.json against the development service with the built sample
// configuration installs the sample stream, offers it offline, and starts the sample game, which
// records the start.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/launcher/launcher_fixture.h"
#include "tools/devservice/devservice.h"

namespace launchertest {
namespace {

using devservice::Service;

// Runs the launcher's real operations against a development service within the test's own process,
// from login to a started game. The fixture starts the service, gives the harness its addresses
// and files, and starts the launcher. Each test then logs in, lists the streams and checks the
// manifest, in that order, before it launches. What was installed and how the game was started is
// read back from files in the stream's folder.
const std::string kSample = VORN_BINARY_DIR "/sample/service.json";
const std::string kBundleUi = VORN_BINARY_DIR "/VornLauncher.app/Contents/Resources/ui";

class SampleTest : public ::testing::Test {
protected:
    SampleTest() : harness({"--service-url", service.serviceUrl(), "--update-check-url", service.updateCheckUrl()}) {
        // The bundle's configuration supplies the company and product names that make up the user
        // data path in game(). Both files are in place before start().
        harness.dir.write("ui/config.json", readAll(kBundleUi + "/config.json"));
        harness.dir.write("ui/cacert.pem", readAll(Service::caFile()));
        harness.start();
    }
    // The launcher goes first, while the service it talks to still exists, then the service. Left
    // to the members' own order, the harness with its folder would be destroyed before the
    // service.
    ~SampleTest() override {
        harness.gui.reset();
        owned.reset();
    }
    std::pair<bool, std::string> run(const std::string& name, std::vector<Value> args = {}) {
        return harness.runOperation(name, std::move(args));
    }
    // The path of a file in the installed stable stream; the two names have to match the bundle's
    // config.json.
    std::string game(const std::string& rel) const {
        return harness.userData("Vorn Entertainment", "Vorn") + "/streams/stable/" + rel;
    }
    // The sample game runs detached from the launcher: its record appears a moment later.
    std::string waitForRuns() const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string runs = readAll(game("runs.txt"));
            // A record without its final line break may still be being written, so only a complete
            // one ends the wait.
            if (!runs.empty() && runs.back() == '\n') return runs;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // After 10 s whatever is there is returned, so the caller's check fails and shows it.
        return readAll(game("runs.txt"));
    }
    bool offline() {
        CallResult r = harness.call("checkOfflineAvailable");
        // get_if gives null when the value is not a truth value; that is reported as a failure and
        // then counts as not available, instead of throwing.
        const bool* b = std::get_if<bool>(&r.value);
        EXPECT_TRUE(b);
        return b && *b;
    }

    // The order of these three members matters: the reference is bound to the owned service, and
    // the harness is built with the addresses that service gives.
    std::unique_ptr<Service> owned = std::make_unique<Service>(devservice::Config::load(kSample));
    Service& service = *owned;
    LauncherHarness harness;
};

TEST_F(SampleTest, InstallsAndPlaysTheSampleGame) {
    EXPECT_FALSE(offline());
    ASSERT_TRUE(run("login", {std::string("player"), std::string("player")}).first);
    auto [listed, streams] = run("listStreams");
    ASSERT_TRUE(listed) << streams;
    EXPECT_NE(streams.find(R"("StreamName":"stable")"), std::string::npos) << streams;

    EXPECT_EQ(run("checkManifest", {std::string("stable"), std::string("")}),
              std::make_pair(true, std::string("updateComplete")));
    EXPECT_EQ(readAll(game("data/build.txt")), "1\n");
    EXPECT_TRUE(std::filesystem::is_regular_file(game("Vorn.app/Contents/MacOS/Vorn")));
    // The installed build carries a version the offline check accepts.
    EXPECT_TRUE(offline());

    EXPECT_EQ(run("launch", {std::string("stable"), std::string("--windowed")}),
              std::make_pair(true, std::string("launched!")));
    // A successful launch asks the launcher to exit, once.
    EXPECT_EQ(harness.exitRequestsOnceSettled(1), 1);
    const std::string runs = waitForRuns();
    // The space after the number keeps build=1 from matching a build=10.
    EXPECT_NE(runs.find("started build=1 "), std::string::npos) << runs;
    // The launcher puts the ticket ahead of the page's own arguments; the record holds "(given)"
    // in place of its value.
    EXPECT_NE(runs.find("args=--ticket=(given) --windowed\n"), std::string::npos) << runs;
}

TEST_F(SampleTest, TheSecondBuildUpdatesTheInstalledGame) {
    ASSERT_TRUE(run("login", {std::string("player"), std::string("player")}).first);
    ASSERT_TRUE(run("listStreams").first);
    ASSERT_EQ(run("checkManifest", {std::string("stable"), std::string("")}).second, "updateComplete");
    EXPECT_EQ(service.newBuild("stable"), "2");
    // The streams are listed again after the new build is made, before the manifest is checked
    // against installed version 1.
    ASSERT_TRUE(run("listStreams").first);
    EXPECT_EQ(run("checkManifest", {std::string("stable"), std::string("1")}),
              std::make_pair(true, std::string("updateComplete")));
    EXPECT_EQ(readAll(game("data/build.txt")), "2\n");
    // A file that only build 2 has, so the update has to add files as well as replace build.txt.
    EXPECT_EQ(readAll(game("data/extra.txt")), "extra content added in build 2\n");

    EXPECT_EQ(run("launchOffline", {std::string("")}), std::make_pair(true, std::string("launched!")));
    const std::string runs = waitForRuns();
    EXPECT_NE(runs.find("started build=2 "), std::string::npos) << runs;
    // An offline start passes no ticket, so with no arguments from the page the list is empty.
    EXPECT_NE(runs.find("args=\n"), std::string::npos) << runs;
}

} // namespace
} // namespace launchertest
