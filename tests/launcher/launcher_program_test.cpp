// The built program: its bundle layout and resources, and its option list.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "tests/game/child_process.h"
#include "tests/game/host/xvfb.h"
#include "tests/launcher/support.h"

using launchertest::readAll;
using launchertest::TempDir;

namespace {

const std::string kBundle = VORN_BINARY_DIR "/VornLauncher.app/Contents";

// Standard output of a command line, and its exit status.
std::string run(const std::string& command, int& status) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    std::array<char, 4096> buffer{};
    size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
    status = ::pclose(pipe);
    return out;
}

} // namespace

TEST(LauncherProgramTest, BundleHoldsTheProgramAndItsResources) {
    namespace fs = std::filesystem;
    EXPECT_TRUE(fs::is_regular_file(kBundle + "/MacOS/VornLauncher"));
    for (const char* f : {"index.html", "config.json", "cacert.pem", "appchksm.txt"})
        EXPECT_TRUE(fs::is_regular_file(kBundle + "/Resources/ui/" + f)) << f;
    // The checksum text is 32 hexadecimal digits and a line break.
    std::string checksum = readAll(kBundle + "/Resources/ui/appchksm.txt");
    ASSERT_EQ(checksum.size(), 33u);
    EXPECT_EQ(checksum.find_first_not_of("0123456789abcdef"), 32u);
    EXPECT_EQ(checksum.back(), '\n');
    // The configuration reads as an object with every key.
    std::string config = readAll(kBundle + "/Resources/ui/config.json");
    for (const char* key : {"\"company\"", "\"product\"", "\"executable_osx\"", "\"productCode\"", "\"titleId\""})
        EXPECT_NE(config.find(key), std::string::npos) << key;
    // Every effect file the engine loads, from the repository's shader folder.
    for (const char* f : {"post.json", "content.json", "impostors.json", "misc.json", "particle.json", "scene.json",
                          "vtex.json"}) {
        EXPECT_TRUE(fs::is_regular_file(kBundle + "/Resources/shaders/" + f)) << f;
        EXPECT_EQ(readAll(kBundle + "/Resources/shaders/" + f), readAll(VORN_SOURCE_DIR "/resources/shaders/" + std::string(f)));
    }
    if (fs::exists("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf")) {
        for (const char* f : {"DejaVuSerif.ttf", "DejaVuSans.ttf", "DejaVuSansMono.ttf"})
            EXPECT_TRUE(fs::is_regular_file(kBundle + "/Resources/fonts/" + f)) << f;
    }
}

TEST(LauncherProgramTest, HelpListsTheLauncherOptionsFirst) {
    int status = -1;
    std::string out = run("'" + kBundle + "/MacOS/VornLauncher' --help 2>/dev/null", status);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::vector<std::string> order = {"-d ",           "--update-check-url", "--service-url",        "--download-url",
                                      "-t ",           "--uiurl",            "--skip-version-check", "--beta",
                                      "--devmode",     "--software-ui",      "--disable-ui-boot-cache",
                                      "--coherent-log-level", "--coherent-allow-minidumps", "--help"};
    size_t at = out.find('\n');
    for (const auto& option : order) {
        size_t found = out.find(option, at);
        ASSERT_NE(found, std::string::npos) << option << "\n" << out;
        at = found;
    }
}

// A ui folder that cannot serve: the launcher says which folder and which file on standard
// error and in its log, and ends with status 1 before it opens a window.
TEST(LauncherProgramTest, BrokenUiFolderEndsTheStartWithAClearMessage) {
    testx::Xvfb server;
    ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
    const std::string all = "index.html, config.json, cacert.pem and appchksm.txt";
    const struct {
        const char* what;
        const char* remove;  // from a copy of the bundle's ui folder; nullptr: no folder at all
        std::string message;  // after "the ui folder <path>"
    } cases[] = {
        {"no folder", nullptr, " does not exist; it must hold " + all},
        {"no configuration", "config.json", " has no config.json"},
        {"no CA file", "cacert.pem", " has no cacert.pem"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string ui = dir / "ui";
        if (c.remove) {
            std::filesystem::copy(kBundle + "/Resources/ui", ui, std::filesystem::copy_options::recursive);
            std::filesystem::remove(ui + "/" + c.remove);
        }
        ChildProcess child({kBundle + "/MacOS/VornLauncher", "--uiurl", ui},
                           {{"DISPLAY", server.display()}, {"XDG_DATA_HOME", dir / "data"}});
        ASSERT_TRUE(child.wait(60000)) << child.out << child.err;
        EXPECT_FALSE(child.signaled());
        EXPECT_EQ(child.exitCode(), 1);
        const std::string message = "the ui folder " + ui + c.message;
        EXPECT_EQ(child.err, "VornLauncher: cannot start: " + message + "\n");
        const std::string missing = ui + "/" + (c.remove ? c.remove : "config.json");
        const std::string log = readAll(dir / "data/Vorn Entertainment/VornLauncher/data/VornLauncherLog.txt");
        for (const std::string* text : {static_cast<const std::string*>(&child.out), &log}) {
            // A folder that is not there is the sentence alone.
            EXPECT_EQ(text->find(" ERROR Failed to open " + missing + "\n") != std::string::npos, c.remove != nullptr)
                << *text;
            EXPECT_NE(text->find(" ERROR " + message + "\n"), std::string::npos) << *text;
        }
        EXPECT_EQ(child.out.find("HAL initializing"), std::string::npos) << "a window was opened";
        EXPECT_NE(child.out.find(" INFO Exiting with 1\n"), std::string::npos) << child.out;
    }
}
