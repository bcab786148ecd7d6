// The launcher's self-update through the page against the development service: the update
// check, the setup host's checksum file and image, the image tool attaching it at a mount folder
// and the folder opened by the desktop's opener (a recording stand-in on PATH). Up to date (the
// empty text) only after a check that succeeded; every failure is one, with a sentence for the
// player, and leaves neither an image nor a mount behind.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "launcher/launcher_gui.h"
#include "tesk/file_faults.h"
#include "tests/launcher/launcher_fixture.h"
#include "tools/devservice/devservice.h"
#include "tools/imagetool/launcher_image.h"

namespace launchertest {
namespace {

using devservice::Service;
using devservice::Switches;
using tesk::faults::FileOp;

const std::string kCannotCheck =
    LauncherGUI::jMsg("The launcher could not check for updates: the update service cannot be reached.");
const std::string kNotUnderstood = LauncherGUI::jMsg(
    "The launcher could not check for updates: the update service sent an answer the launcher does not understand.");
const std::string kCannotDownload =
    LauncherGUI::jMsg("The launcher update could not be downloaded; it will be tried again next time.");
const std::string kDamaged =
    LauncherGUI::jMsg("The downloaded launcher update was damaged; it will be downloaded again next time.");

struct FileFault {
    FileOp op;
    const char* pathPart;
};

// Nothing of the self-update is left: no image, no part of one, no mount folder.
void expectNothingLeft(const std::string& updates, const std::string& mountPoint) {
    if (std::filesystem::exists(updates)) {
        EXPECT_TRUE(std::filesystem::is_empty(updates)) << std::filesystem::directory_iterator(updates)->path();
    }
    EXPECT_FALSE(std::filesystem::exists(mountPoint));
}

const char* const kBundleChecksum = "0123456789abcdef0123456789abcdef\n";  // the harness's appchksm.txt

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The service's CA in the harness's ui folder, and an opener in its bin folder that records what
// it is asked to open (in "opened") and exits with `status`. The bin folder, for PATH.
std::string prepareSelfUpdate(LauncherHarness& h, int status = 0) {
    h.dir.write("ui/cacert.pem", readAll(Service::caFile()));
    h.dir.write("bin/xdg-open", "#!/bin/sh\necho \"$@\" > \"" + (h.dir / "opened") + "\"\nexit " +
                                    std::to_string(status) + "\n");
    std::filesystem::permissions(h.dir / "bin/xdg-open", std::filesystem::perms::owner_all);
    return h.dir / "bin";
}

struct SelfUpdateCase {
    const char* what;
    Switches switches;
    bool sameChecksum;
    bool success;
    std::string text;
    bool mounted;
    bool imagePresent = false;  // an earlier run left the right image, readable by all
    std::optional<FileFault> fault = std::nullopt;  // every such call fails
    const char* imageTool = nullptr;                // instead of the image tool
    bool openerFails = false;                       // the desktop's opener exits 1
    const char* logged = "";                        // a line the launcher logs about it
};

void PrintTo(const SelfUpdateCase& c, std::ostream* os) { *os << c.what; }

class SelfUpdateTest : public ::testing::TestWithParam<SelfUpdateCase> {};

TEST_P(SelfUpdateTest, CheckLauncher) {
    const SelfUpdateCase& c = GetParam();
    TempDir serviceDir;
    serviceDir.write("app/VornLauncher", "new launcher");
    serviceDir.write("app/ui/index.html", "<html></html>");
    serviceDir.write("service.json", R"({"launcher": {"folder": "app"}})");
    auto owned = std::make_unique<Service>(devservice::Config::load(serviceDir / "service.json"));
    Service& service = *owned;
    const std::string image = service.launcherImage();
    const std::string sum = devservice::md5Hex(image);
    if (c.sameChecksum) service.setLauncherImage(image, kBundleChecksum);
    service.setSwitches(c.switches);

    LauncherHarness h({"--update-check-url", service.updateCheckUrl()});
    ScopedEnv path("PATH", prepareSelfUpdate(h, c.openerFails ? 1 : 0).c_str());
    LauncherGUI& gui = h.create();
    gui.setSelfUpdateSettings({service.setupUrl(), c.imageTool ? c.imageTool : VORN_BINARY_DIR "/tools/imagetool/imagetool",
                               h.dir / "mnt"});
    h.start();
    tesk::faults::Injector faults;
    if (c.fault) faults.failEvery(c.fault->op, c.fault->pathPart);

    const std::string updates = h.userData("Test Company", "Test Game") + "/updates";
    const std::string stored = updates + "/VornLauncher_" + (c.sameChecksum ? std::string(kBundleChecksum).substr(0, 32) : sum) + ".dmg";
    if (c.sameChecksum) h.dir.write(stored.substr(h.dir.path().size() + 1), "an installer of an earlier run");
    if (c.imagePresent) {
        h.dir.write(stored.substr(h.dir.path().size() + 1), image);
        ::chmod(stored.c_str(), 0644);
    }

    const std::string id = h.callText("checkLauncher");
    ASSERT_FALSE(id.empty());
    PageEvent e = h.waitForResult(id);
    ASSERT_EQ(e.args.size(), 3u);
    const std::string log = readAll(gui.logPath());
    EXPECT_EQ(text(e.args[2]), c.text) << log;
    EXPECT_EQ(std::get<bool>(e.args[1]), c.success);
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    if (c.fault) {
        EXPECT_FALSE(faults.fired().empty());
    }
    EXPECT_EQ(std::filesystem::exists(h.dir / "mnt/VornLauncher"), c.mounted);
    EXPECT_EQ(std::filesystem::exists(h.dir / "opened"), c.mounted || c.openerFails);
    EXPECT_EQ(h.exitRequestsOnceSettled(c.mounted ? 1 : 0), c.mounted ? 1 : 0);
    // An image present and good is used as it is; one whose file cannot be made is not fetched.
    const bool imageAsked =
        !c.sameChecksum && !c.imagePresent && !c.switches.serverError && !(c.fault && c.fault->op == FileOp::Open);
    EXPECT_EQ(service.launcherHost().hitCount("/KX/OSX/VornLauncher.dmg"), imageAsked ? 1u : 0u);
    // The image stays only when it was attached and opened; after any failure the next check
    // starts from nothing.
    EXPECT_EQ(std::filesystem::exists(stored), c.mounted);
    if (!c.mounted) expectNothingLeft(updates, h.dir / "mnt");
    if (c.mounted) {
        // The image and the folder it is attached at are the user's alone.
        struct stat st {};
        ASSERT_EQ(::stat(stored.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        ASSERT_EQ(::stat(updates.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        ASSERT_EQ(::stat((h.dir / "mnt").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        std::ifstream opened(h.dir / "opened");
        std::string line;
        std::getline(opened, line);
        EXPECT_EQ(line, h.dir / "mnt");
    }
    // The launcher goes first, then the service's threads, then the temporary folders.
    h.gui.reset();
    owned.reset();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SelfUpdateTest,
    ::testing::Values(
        SelfUpdateCase{"same checksum", {}, true, true, "", false},
        SelfUpdateCase{"new image", {}, false, true, "open dmg folder, exiting...", true},
        SelfUpdateCase{"image present", {}, false, true, "open dmg folder, exiting...", true, true},
        SelfUpdateCase{"wrong size", {.wrongImageSize = true}, false, false, kDamaged, false, false, {}, nullptr, false,
                       "The downloaded launcher image does not match the update check, removed: "},
        SelfUpdateCase{"wrong checksum", {.wrongImageChecksum = true}, false, false, kDamaged, false, false, {}, nullptr,
                       false, "The downloaded launcher image does not match the update check, removed: "},
        SelfUpdateCase{"wrong image present", {.wrongImageSize = true}, false, false, kDamaged, false, true},
        SelfUpdateCase{"update check fails", {.serverError = true}, false, false, kCannotCheck, false, false, {},
                       nullptr, false, "The launcher update check failed: "},
        SelfUpdateCase{"image file cannot be made", {}, false, false, LauncherGUI::jMsg("failed write to disk"), false,
                       false, FileFault{FileOp::Open, ".dmg"}, nullptr, false, "failed to write new launcher download file: "},
        SelfUpdateCase{"write fails", {}, false, false, LauncherGUI::jMsg("failed write to disk"), false, false,
                       FileFault{FileOp::Write, ".dmg"}, nullptr, false, "failed to write new launcher download file: "},
        SelfUpdateCase{"image cannot take its name", {}, false, false, LauncherGUI::jMsg("failed write to disk"), false,
                       false, FileFault{FileOp::Rename, ".dmg"}, nullptr, false, "failed to write new launcher download file: "},
        SelfUpdateCase{"mount fails", {}, false, false, LauncherGUI::jMsg("failed to mount dmg"), false, false, {},
                       "/bin/false", false, "failed to mount dmg: "},
        SelfUpdateCase{"open fails", {}, false, false, LauncherGUI::jMsg("failed to open dmg mount root"), false, false,
                       {}, nullptr, true, "failed to open dmg mount root: "}),
    [](const auto& info) {
        std::string n = info.param.what;
        for (char& ch : n) if (ch == ' ') ch = '_';
        return n;
    });

// An image left in the updates folder that has the announced size but other bytes (here another
// build's image, which the image tool would attach as readily) is judged by its content: refused
// and removed, never attached; the next check fetches the announced one and attaches that.
TEST(SelfUpdateStoredImage, AnImageOfTheAnnouncedSizeWithOtherBytesIsRefusedAndFetchedAgain) {
    TempDir serviceDir;
    serviceDir.write("app/VornLauncher", "new launcher");
    serviceDir.write("service.json", R"({"launcher": {"folder": "app"}})");
    auto owned = std::make_unique<Service>(devservice::Config::load(serviceDir / "service.json"));
    Service& service = *owned;
    const std::string image = service.launcherImage();
    std::vector<launcherimage::Item> items = launcherimage::unpack(image);
    for (launcherimage::Item& item : items)
        if (item.path == "VornLauncher") item.data = "old launcher";
    const std::string other = launcherimage::pack(items);
    ASSERT_EQ(other.size(), image.size());
    ASSERT_NE(other, image);

    LauncherHarness h({"--update-check-url", service.updateCheckUrl()});
    ScopedEnv path("PATH", prepareSelfUpdate(h).c_str());
    LauncherGUI& gui = h.create();
    gui.setSelfUpdateSettings({service.setupUrl(), VORN_BINARY_DIR "/tools/imagetool/imagetool", h.dir / "mnt"});
    h.start();

    const std::string updates = h.userData("Test Company", "Test Game") + "/updates";
    const std::string stored = updates + "/VornLauncher_" + devservice::md5Hex(image) + ".dmg";
    h.dir.write(stored.substr(h.dir.path().size() + 1), other);
    ::chmod(stored.c_str(), 0600);

    EXPECT_EQ(h.runOperation("checkLauncher"), std::make_pair(false, kDamaged)) << readAll(gui.logPath());
    EXPECT_NE(readAll(gui.logPath()).find(" WARN The downloaded launcher image does not match the update check, removed: " +
                                          stored + "\n"),
              std::string::npos)
        << readAll(gui.logPath());
    EXPECT_EQ(service.launcherHost().hitCount("/KX/OSX/VornLauncher.dmg"), 0u);
    EXPECT_FALSE(std::filesystem::exists(h.dir / "opened"));
    expectNothingLeft(updates, h.dir / "mnt");

    EXPECT_EQ(h.runOperation("checkLauncher"), std::make_pair(true, std::string("open dmg folder, exiting...")))
        << readAll(gui.logPath());
    EXPECT_EQ(service.launcherHost().hitCount("/KX/OSX/VornLauncher.dmg"), 1u);
    EXPECT_EQ(readAll(stored), image);
    EXPECT_EQ(readAll(h.dir / "mnt/VornLauncher"), "new launcher");
    EXPECT_EQ(h.exitRequestsOnceSettled(1), 1);
    h.gui.reset();
    owned.reset();
}

// Hosts that answer more than was asked, or stop answering: the launcher takes no more than it
// expects, holds no image in memory, leaves no file behind and ends quietly, as for any
// failure before the image is ready.
struct HostileCase {
    const char* what;
    Switches switches;
    const char* logged;          // text of a line the launcher logs about it
    std::string message;         // the failure's result text

    bool checksumFileAsked;      // the setup host's "appchksm.txt" was requested
    bool imageAsked;
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.what; }

class HostileSetupHostTest : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileSetupHostTest, CheckLauncherFailsWithNothingLeft) {
    const HostileCase& c = GetParam();
    TempDir serviceDir;
    serviceDir.write("app/VornLauncher", std::string(200000, 'L'));
    serviceDir.write("service.json", R"({"launcher": {"folder": "app"}})");
    auto owned = std::make_unique<Service>(devservice::Config::load(serviceDir / "service.json"));
    Service& service = *owned;
    service.setSwitches(c.switches);

    LauncherHarness h({"--update-check-url", service.updateCheckUrl()});
    ScopedEnv path("PATH", prepareSelfUpdate(h).c_str());
    LauncherGUI& gui = h.create();
    gui.setSelfUpdateSettings({service.setupUrl(), VORN_BINARY_DIR "/tools/imagetool/imagetool", h.dir / "mnt"});
    gui.setStallTimeout(1);
    h.start();

    const auto started = std::chrono::steady_clock::now();
    PageEvent e = h.waitForResult(h.callText("checkLauncher"));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_EQ(e.args.size(), 3u);
    EXPECT_FALSE(std::get<bool>(e.args[1]));
    EXPECT_EQ(text(e.args[2]), c.message);
    const std::string log = readAll(gui.logPath());
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    EXPECT_EQ(service.launcherHost().hitCount("/KX/OSX/appchksm.txt"), c.checksumFileAsked ? 1u : 0u);
    EXPECT_EQ(service.launcherHost().hitCount("/KX/OSX/VornLauncher.dmg"), c.imageAsked ? 1u : 0u);
    // The transfer stopped at the announced size, far short of what the host would have sent
    // (socket buffers hold a few MiB at most).
    EXPECT_LT(service.imageBytesServed(), uint64_t(24) << 20);
    EXPECT_LT(seconds, 8.0);
    const std::string updates = h.userData("Test Company", "Test Game") + "/updates";
    if (std::filesystem::exists(updates)) {
        EXPECT_TRUE(std::filesystem::is_empty(updates)) << std::filesystem::directory_iterator(updates)->path();
    }
    EXPECT_FALSE(std::filesystem::exists(h.dir / "opened"));
    EXPECT_EQ(h.platform->exitRequests.load(), 0);
    h.gui.reset();
    owned.reset();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileSetupHostTest,
    ::testing::Values(
        HostileCase{"oversized image", {.oversizedImage = true}, "The reply is larger than 200", kCannotDownload, true, true},
        HostileCase{"oversized update check", {.oversizedUpdateCheck = true}, "The reply is larger than 4096 bytes",
                    kCannotCheck, false, false},
        HostileCase{"oversized checksum file", {.oversizedChecksumFile = true},
                    "The reply is larger than 4096 bytes", kCannotCheck, true, false},
        HostileCase{"stalled image", {.stalledImage = true}, "Nothing received for 1 second", kCannotDownload, true, true}),
    [](const auto& info) {
        std::string n = info.param.what;
        for (char& ch : n) if (ch == ' ') ch = '_';
        return n;
    });

} // namespace
} // namespace launchertest

namespace launchertest {
namespace {

TEST(SelfUpdateSkip, SkipVersionCheckSendsNothing) {
    TempDir serviceDir;
    serviceDir.write("service.json", "{}");
    auto owned = std::make_unique<devservice::Service>(devservice::Config::load(serviceDir / "service.json"));
    {
        LauncherHarness h({"--skip-version-check", "--update-check-url", owned->updateCheckUrl()});
        h.start();
        PageEvent e = h.waitForResult(h.callText("checkLauncher"));
        ASSERT_EQ(e.args.size(), 3u);
        EXPECT_TRUE(std::get<bool>(e.args[1]));
        EXPECT_EQ(text(e.args[2]), "skipped");
        EXPECT_EQ(owned->launcherHost().hitCount("/Launcher/ChecksumV3"), 0u);
        h.gui.reset();
        owned.reset();
    }
}

TEST(SelfUpdateCancel, ACancelledCheckSaysSo) {
    TempDir serviceDir;
    serviceDir.write("service.json", "{}");
    auto owned = std::make_unique<devservice::Service>(devservice::Config::load(serviceDir / "service.json"));
    owned->setSwitches({.slowMs = 5000});
    {
        LauncherHarness h({"--update-check-url", owned->updateCheckUrl()});
        h.dir.write("ui/cacert.pem", readAll(Service::caFile()));
        h.start();
        const std::string id = h.callText("checkLauncher");
        ASSERT_FALSE(id.empty());
        for (int i = 0; i < 1000 && owned->launcherHost().hitCount("/Launcher/ChecksumV3") == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        h.call("asyncCancel");
        PageEvent e = h.waitForResult(id);
        ASSERT_EQ(e.args.size(), 3u);
        EXPECT_TRUE(std::get<bool>(e.args[1]));
        EXPECT_EQ(text(e.args[2]), "cancelled");
        h.gui.reset();
        owned.reset();
    }
}

// Replies that are not what the update check or the setup host is for: a failure the player is
// told about, and nothing fetched after it.
TEST(SelfUpdateReplies, WhatIsNotUnderstoodIsAFailure) {
    struct Case {
        const char* what;
        std::string check;     // the update check's reply
        std::string checksum;  // the setup host's appchksm.txt
    } cases[] = {
        {"three fields", "0123 42 extra", "x"},
        {"one field", "0123", "x"},
        {"empty", "", "x"},
        {"size not a number", "0123 big", "x"},
        {"checksum with a slash", "0123 42", "0123456789abcdef/123456789abcdef\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        loopback::HttpServer host(loopback::HttpServer::Options{
            false, 8, [&c](httplib::Server& server, loopback::HttpServer&) {
                server.Get("/Launcher/ChecksumV3", [&c](const httplib::Request&, httplib::Response& res) {
                    res.set_content(c.check, "text/plain");
                });
                server.Get("/KX/OSX/appchksm.txt", [&c](const httplib::Request&, httplib::Response& res) {
                    res.set_content(c.checksum, "text/plain");
                });
            }});
        LauncherHarness h({"--update-check-url", host.baseUrl()});
        LauncherGUI& gui = h.create();
        gui.setSelfUpdateSettings({host.baseUrl(), "/bin/false", h.dir / "mnt"});
        h.start();
        EXPECT_EQ(h.runOperation("checkLauncher"), std::make_pair(false, kNotUnderstood)) << readAll(gui.logPath());
        EXPECT_EQ(host.hitCount("/KX/OSX/VornLauncher.dmg"), 0u);
        expectNothingLeft(h.userData("Test Company", "Test Game") + "/updates", h.dir / "mnt");
        h.gui.reset();
    }
}

// A setup host that does not have the file: the check fails with one warning that names the
// file's address and why.
TEST(SelfUpdateDownloads, AFailedDownloadIsOneWarningWithTheAddressAndTheReason) {
    struct Case {
        const char* what;
        const char* checksum;  // the setup host's appchksm.txt; nullptr: not there
        const char* file;
        const char* logged;
        std::string result;
    } cases[] = {
        {"no checksum file", nullptr, "appchksm.txt", "Error downloading launcher checksum information: ", kCannotCheck},
        {"no image", "fedcba9876543210fedcba9876543210\n", "VornLauncher.dmg", "Error downloading new launcher: ",
         kCannotDownload},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        loopback::HttpServer host(loopback::HttpServer::Options{
            false, 8, [&c](httplib::Server& server, loopback::HttpServer&) {
                server.Get("/Launcher/ChecksumV3", [](const httplib::Request&, httplib::Response& res) {
                    res.set_content("0123456789abcdef0123456789abcdef 42", "text/plain");
                });
                if (c.checksum)
                    server.Get("/KX/OSX/appchksm.txt", [&c](const httplib::Request&, httplib::Response& res) {
                        res.set_content(c.checksum, "text/plain");
                    });
            }});
        LauncherHarness h({"--update-check-url", host.baseUrl()});
        LauncherGUI& gui = h.create();
        gui.setSelfUpdateSettings({host.baseUrl(), "/bin/false", h.dir / "mnt"});
        h.start();
        EXPECT_EQ(h.runOperation("checkLauncher"), std::make_pair(false, c.result));
        const std::string log = readAll(gui.logPath());
        EXPECT_NE(log.find(std::string(" WARN ") + c.logged + host.baseUrl() + "/KX/OSX/" + c.file +
                           ": HTTP status 404\n"),
                  std::string::npos)
            << log;
        EXPECT_EQ(log.find(" INFO HTTP status 404"), std::string::npos) << log;
        h.gui.reset();
    }
}

} // namespace
} // namespace launchertest
