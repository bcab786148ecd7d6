// The launcher's self-update through the page against the development service: the update
// check, the setup host's checksum file and image, the image tool attaching it at a mount folder
// and the folder opened by the desktop's opener (a recording stand-in on PATH).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "tests/launcher/launcher_fixture.h"
#include "tools/devservice/devservice.h"
#include "tools/imagetool/launcher_image.h"

namespace launchertest {
namespace {

using devservice::Service;
using devservice::Switches;

const char* const kBundleChecksum = "0123456789abcdef0123456789abcdef\n";  // the harness's appchksm.txt

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct SelfUpdateCase {
    const char* what;
    Switches switches;
    bool sameChecksum;
    std::string text;
    bool mounted;
    bool imagePresent = false;  // an earlier run left the right image, readable by all
};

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
    h.dir.write("ui/cacert.pem", std::string(std::istreambuf_iterator<char>(*std::make_unique<std::ifstream>(Service::caFile())), {}));
    h.dir.write("bin/xdg-open", "#!/bin/sh\necho \"$@\" > \"" + (h.dir / "opened") + "\"\n");
    std::filesystem::permissions(h.dir / "bin/xdg-open", std::filesystem::perms::owner_all);
    ScopedEnv path("PATH", (h.dir / "bin").c_str());
    LauncherGUI& gui = h.create();
    gui.setSelfUpdateSettings({service.setupUrl(), VORN_BINARY_DIR "/tools/imagetool/imagetool", h.dir / "mnt"});
    h.start();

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
    EXPECT_EQ(text(e.args[2]), c.text) << readAll(gui.logPath());
    EXPECT_EQ(std::get<bool>(e.args[1]), true);
    EXPECT_EQ(std::filesystem::exists(h.dir / "mnt/VornLauncher"), c.mounted);
    EXPECT_EQ(std::filesystem::exists(h.dir / "opened"), c.mounted);
    EXPECT_EQ(h.platform->exitRequests.load(), c.mounted ? 1 : 0);
    // An image present and good is used as it is.
    const bool imageAsked = !c.sameChecksum && !c.imagePresent && !c.switches.serverError;
    EXPECT_EQ(service.launcherHost().hitCount("/KX/OSX/VornLauncher.dmg"), imageAsked ? 1u : 0u);
    // The image stays only when it was good; a bad one is removed so the next check fetches it again.
    EXPECT_EQ(std::filesystem::exists(stored), c.mounted);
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
    ::testing::Values(SelfUpdateCase{"same checksum", {}, true, "", false},
                      SelfUpdateCase{"new image", {}, false, "open dmg folder, exiting...", true},
                      SelfUpdateCase{"image present", {}, false, "open dmg folder, exiting...", true, true},
                      SelfUpdateCase{"wrong size", {.wrongImageSize = true}, false, "", false},
                      SelfUpdateCase{"wrong checksum", {.wrongImageChecksum = true}, false, "", false},
                      SelfUpdateCase{"update check fails", {.serverError = true}, false, "", false}),
    [](const auto& info) {
        std::string n = info.param.what;
        for (char& ch : n) if (ch == ' ') ch = '_';
        return n;
    });

// Hosts that answer more than was asked, or stop answering: the launcher takes no more than it
// expects, holds no image in memory, leaves no file behind and ends quietly, as for any
// failure before the image is ready.
struct HostileCase {
    const char* what;
    Switches switches;
    const char* logged;          // text of a line the launcher logs about it

    bool checksumFileAsked;      // the setup host's "appchksm.txt" was requested
    bool imageAsked;
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.what; }

class HostileSetupHostTest : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileSetupHostTest, CheckLauncherEndsQuietlyWithNothingLeft) {
    const HostileCase& c = GetParam();
    TempDir serviceDir;
    serviceDir.write("app/VornLauncher", std::string(200000, 'L'));
    serviceDir.write("service.json", R"({"launcher": {"folder": "app"}})");
    auto owned = std::make_unique<Service>(devservice::Config::load(serviceDir / "service.json"));
    Service& service = *owned;
    service.setSwitches(c.switches);

    LauncherHarness h({"--update-check-url", service.updateCheckUrl()});
    h.dir.write("ui/cacert.pem", readAll(Service::caFile()));
    h.dir.write("bin/xdg-open", "#!/bin/sh\necho \"$@\" > \"" + (h.dir / "opened") + "\"\n");
    std::filesystem::permissions(h.dir / "bin/xdg-open", std::filesystem::perms::owner_all);
    ScopedEnv path("PATH", (h.dir / "bin").c_str());
    LauncherGUI& gui = h.create();
    gui.setSelfUpdateSettings({service.setupUrl(), VORN_BINARY_DIR "/tools/imagetool/imagetool", h.dir / "mnt"});
    gui.setStallTimeout(1);
    h.start();

    const auto started = std::chrono::steady_clock::now();
    PageEvent e = h.waitForResult(h.callText("checkLauncher"));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_EQ(e.args.size(), 3u);
    EXPECT_TRUE(std::get<bool>(e.args[1]));
    EXPECT_EQ(text(e.args[2]), "");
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
        HostileCase{"oversized image", {.oversizedImage = true}, "The reply is larger than 200", true, true},
        HostileCase{"oversized update check", {.oversizedUpdateCheck = true}, "", false, false},
        HostileCase{"oversized checksum file", {.oversizedChecksumFile = true},
                    "The reply is larger than 4096 bytes", true, false},
        HostileCase{"stalled image", {.stalledImage = true}, "Nothing received for 1 second", true, true}),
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
        EXPECT_EQ(text(e.args[2]), "");
        EXPECT_EQ(owned->launcherHost().hitCount("/Launcher/ChecksumV3"), 0u);
        h.gui.reset();
        owned.reset();
    }
}

} // namespace
} // namespace launchertest
