// The built program: its bundle layout and resources, and its option list.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "tests/launcher/support.h"

using launchertest::readAll;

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
