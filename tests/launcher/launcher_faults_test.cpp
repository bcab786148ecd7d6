// The launcher's own failure paths made to happen: a game update whose final check cannot see a
// file's execute bit, a stored manifest that cannot be read, a CA file that cannot be written
// (through the file fault seam), and a pump step that throws (a result queue that refuses).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

#include "net/http.h"
#include "qo/taskqueue.h"
#include "tesk/file_faults.h"
#include "tests/launcher/launcher_fixture.h"
#include "tools/devservice/devservice.h"
#include "update/download.h"

namespace launchertest {
namespace {

using devservice::Service;
using tesk::faults::FileOp;

// Every regular file below `dir`: relative path -> content.
std::map<std::string, std::string> filesBelow(const std::string& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
        if (e.is_regular_file()) out[std::filesystem::relative(e.path(), dir).string()] = readAll(e.path().string());
    return out;
}

// Signed in, with the stream "stable" of one build listed.
class GameUpdateFaultTest : public ::testing::Test {
protected:
    GameUpdateFaultTest() {
        serviceDir.write("builds/v1/bin/game", "#!/bin/sh\necho one\n");
        std::filesystem::permissions(serviceDir / "builds/v1/bin/game", std::filesystem::perms::owner_all);
        serviceDir.write("builds/v1/data/level.txt", "level one");
        serviceDir.write("service.json", R"({"titleId": 7, "accounts": [{"name": "player", "password": "pw"}],
            "streams": [{"name": "stable", "titleId": 7, "builds": [{"id": "100", "folder": "builds/v1"}]}]})");
        owned = std::make_unique<Service>(devservice::Config::load(serviceDir / "service.json"));
        harness = std::make_unique<LauncherHarness>(std::vector<std::string>{"--service-url", owned->serviceUrl()});
        harness->dir.write("ui/cacert.pem", readAll(Service::caFile()));
        harness->start();
        EXPECT_TRUE(harness->runOperation("login", {std::string("player"), std::string("pw")}).first);
        EXPECT_TRUE(harness->runOperation("listStreams").first);
    }
    // The launcher goes first, then the service's threads, then the temporary folders.
    ~GameUpdateFaultTest() override {
        harness->gui.reset();
        owned.reset();
        harness.reset();
    }
    std::pair<bool, std::string> update() {
        return harness->runOperation("checkManifest", {std::string("stable"), std::string("100")});
    }
    std::string game() const { return harness->userData("Test Company", "Test Game") + "/streams/stable"; }
    std::string log() const { return readAll(harness->gui->logPath()); }
    size_t manifestRequests() {
        return owned->downloadHost("stable").hits(owned->downloadHost("stable").manifestName());
    }
    // The game folder holds the build, whole, and its manifest.
    void expectTheBuild() {
        auto files = filesBelow(game());
        EXPECT_EQ(files.erase("manifest.gz"), 1u);
        EXPECT_EQ(files, (std::map<std::string, std::string>{{"bin/game", "#!/bin/sh\necho one\n"},
                                                             {"data/level.txt", "level one"}}));
    }

    TempDir serviceDir;
    std::unique_ptr<Service> owned;
    std::unique_ptr<LauncherHarness> harness;
};

TEST_F(GameUpdateFaultTest, AFinalCheckThatCannotSeeTheExecuteBitFailsTheUpdate) {
    {
        tesk::faults::Injector faults;
        faults.failEvery(FileOp::Stat, game() + "/bin/game");
        EXPECT_EQ(update(), std::make_pair(false, std::string(R"({"Message":"Unknown Error. Run Verify again.","NeedsRepair":true})")));
        EXPECT_FALSE(faults.fired().empty());
    }
    const std::string text = log();
    EXPECT_NE(text.find("Unable to check executable bit for bin/game, replacing all items from bundle."),
              std::string::npos) << text;
    EXPECT_NE(text.find("ERROR Error applying update."), std::string::npos) << text;
    expectTheBuild();
    // Not installed as far as the launcher knows: the next run checks every file again.
    EXPECT_EQ(update(), std::make_pair(true, std::string("manifestCheckSuccess")));
    EXPECT_NE(log().find("No files need updating!"), std::string::npos);
    expectTheBuild();
}

TEST_F(GameUpdateFaultTest, AStoredManifestThatCannotBeReadIsFetchedAgain) {
    ASSERT_EQ(update(), std::make_pair(true, std::string("updateComplete")));
    const size_t fetched = manifestRequests();
    {
        tesk::faults::Injector faults;
        faults.failEvery(FileOp::Read, game() + "/manifest.gz");
        EXPECT_EQ(update(), std::make_pair(true, std::string("manifestCheckSuccess")));
        EXPECT_FALSE(faults.fired().empty());
    }
    EXPECT_NE(log().find("INFO Failed to read manifest on disk at: " + game() + "/manifest.gz"), std::string::npos) << log();
    EXPECT_EQ(manifestRequests(), fetched + 1);
    expectTheBuild();
    // Readable again: the stored manifest serves, without a transfer.
    EXPECT_EQ(update(), std::make_pair(true, std::string("manifestCheckSuccess")));
    EXPECT_EQ(manifestRequests(), fetched + 1);
}

// The CA file that the HTTP client is given: a file that cannot be written is said so and is not
// left in part; the next start writes it whole.
TEST(LauncherFaults, ACaFileThatCannotBeWrittenIsLoggedAndNotLeftInPart) {
    for (FileOp op : {FileOp::Open, FileOp::Chmod, FileOp::Write}) {
        SCOPED_TRACE(tesk::faults::name(op));
        LauncherHarness h;
        const std::string ca = h.userData("Test Company", "VornLauncher") + "/cacert.pem";
        CapturedLog captured;
        {
            tesk::faults::Injector faults;
            faults.failEvery(op, ca);
            h.create();
            EXPECT_FALSE(faults.fired().empty());
        }
        EXPECT_TRUE(captured.contains(" ERROR Could not write the CA file " + ca));
        EXPECT_FALSE(std::filesystem::exists(ca));
        h.gui.reset();
        h.create();
        EXPECT_EQ(readAll(ca), readAll(h.dir / "ui/cacert.pem"));
        h.gui.reset();
    }
}

class ExposedLauncher : public LauncherGUI {
public:
    using LauncherGUI::LauncherGUI;
    using LauncherGUI::httpLoader;
};

// Refuses the first result it is given, as a closed queue would; drops the ones after it.
class RefusingQueue : public qo::TaskQueue {
public:
    void enqueue(const std::function<void()>&) override {
        if (!refused.exchange(true)) throw std::runtime_error("the result queue is closed");
    }
    std::atomic<bool> refused{false};
};

class IgnoringHandler : public net::HttpResultHandler {
public:
    void onCompleted(qo::RefNoCount<net::HttpRequest>, qo::RefNoCount<net::HttpResponse>) override {}
    void onFailed(qo::RefNoCount<net::HttpRequest>, qo::StringRange) override {}
    void onAborted(qo::RefNoCount<net::HttpRequest>) override {}
};

// A pump step that throws is logged, and the pump goes on with the next transfers.
TEST(LauncherFaults, APumpStepThatThrowsIsLoggedAndThePumpGoesOn) {
    loopback::HttpServer server;
    LauncherHarness h;
    CapturedLog captured;
    ExposedLauncher& gui = h.create<ExposedLauncher>();
    RefusingQueue queue;
    IgnoringHandler handler;
    {
        qo::Ref<net::HttpRequest> request = gui.httpLoader()->createRequest();
        request->setURL(server.url("/status/200"));
        request->setHandler(&handler, &queue);
        request->execute();
        for (int i = 0; i < 5000 && !captured.contains("HTTP pump step failed"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(captured.count(" ERROR HTTP pump step failed: the result queue is closed"), 1u);

    update::CancelFlag cancel;
    update::DownloadProgress progress(&cancel);
    std::vector<char> body;
    update::download(gui.httpLoader(), server.url("/status/200"), progress, body);
    EXPECT_TRUE(progress.complete);
    EXPECT_EQ(progress.error, "");
    EXPECT_EQ(std::string(body.begin(), body.end()), "ok");
    h.gui.reset();
}

} // namespace
} // namespace launchertest
