/*
 * Checks how the data, document, temporary and resource folders are derived from environment
 * variables and from the path of the running program. EnvGuard changes a variable for one scope
 * and puts it back, so the cases do not affect each other. The layout rule for bundles is tested
 * on plain path strings first. A copy of this test program is then run inside a real bundle
 * folder, where the child test prints what it found and the parent searches the output.
 */
#include "qo/special_dir.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;

// Sets a variable, or removes it when value is null, and restores the earlier state on
// destruction. An empty optional means the variable was not set, which differs from being set to
// an empty text.
struct EnvGuard {
    std::string name;
    std::optional<std::string> saved;
    EnvGuard(const char* n, const char* value) : name(n) {
        // Copied into a string because the text getenv points to may change with the setenv below.
        if (const char* v = getenv(n)) saved = v;
        if (value) setenv(n, value, 1); else unsetenv(n);
    }
    ~EnvGuard() {
        if (saved) setenv(name.c_str(), saved->c_str(), 1); else unsetenv(name.c_str());
    }
};

struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "qo_dirs_XXXXXX").string();
        // mkdtemp overwrites the six X characters in place, so it needs the string's own writable
        // buffer.
        EXPECT_NE(mkdtemp(tmpl.data()), nullptr);
        // Resolves links in the temporary path, so that it can equal the resolved path the child
        // program reports.
        path = fs::canonical(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
};

TEST(SpecialDir, UserDataDir) {
    struct Case { const char* xdg; const char* home; const char* first; const char* second; const char* want; };
    // An absolute XDG_DATA_HOME wins. When it is missing, empty or relative, the path is built
    // from HOME plus .local/share. A trailing slash on either must not produce a double slash.
    const Case cases[] = {
        {"/xdg", "/home/u", "Vorn Entertainment", "VornLauncher", "/xdg/Vorn Entertainment/VornLauncher/data"},
        {nullptr, "/home/u", "Co", "Game", "/home/u/.local/share/Co/Game/data"},
        {"", "/home/u/", "Co", "Game", "/home/u/.local/share/Co/Game/data"},
        {"relative/xdg", "/home/u", "Co", "Game", "/home/u/.local/share/Co/Game/data"},
        {"/xdg/", nullptr, "", "Game", "/xdg/Game/data"},  // an empty part gives one level fewer
        {"/xdg", nullptr, "Co", "", "/xdg/Co/data"},
    };
    for (const Case& c : cases) {
        EnvGuard xdg("XDG_DATA_HOME", c.xdg);
        EnvGuard home("HOME", c.home);
        EXPECT_EQ(qo::getUserDataDir(c.first, c.second), c.want);
    }
    EnvGuard xdg("XDG_DATA_HOME", "/xdg");
    EXPECT_EQ(qo::getUserDocDir("Co", "Game"), "/xdg/Co/Game/user");
}

TEST(SpecialDirDeathTest, NoUserDataFolderStops) {
    // In this style the child process starts the test program afresh, and the unsetenv calls
    // happen in that child, leaving this process unchanged.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            unsetenv("XDG_DATA_HOME");
            unsetenv("HOME");
            qo::getUserDataDir("a", "b");
        },
        "^could not get the application support directory\n$");
}

TEST(SpecialDir, TempDir) {
    struct Case { const char* tmpdir; const char* want; };
    // The result ends in exactly one slash, whether or not TMPDIR has one; an empty value counts
    // as unset.
    const Case cases[] = {{nullptr, "/tmp/"}, {"", "/tmp/"}, {"/var/t", "/var/t/"}, {"/var/t/", "/var/t/"}};
    for (const Case& c : cases) {
        EnvGuard env("TMPDIR", c.tmpdir);
        EXPECT_EQ(qo::getTempDir(), c.want);
    }
}

TEST(SpecialDir, ResourceDirFromBundleLayout) {
    struct Case { const char* exe; const char* want; };
    const Case cases[] = {
        {"/Apps/Vorn.app/Contents/MacOS/VornLauncher", "/Apps/Vorn.app/Contents/Resources"},
        {"/build/bin/launcher", "/build/bin"},
        {"/build/MacOS/launcher", "/build/MacOS"},        // not inside "Contents"
        {"/x/Contents/bin/launcher", "/x/Contents/bin"},  // not "MacOS"
        {"/launcher", "/"},
    };
    for (const Case& c : cases) EXPECT_EQ(qo::resourceDirForExecutable(c.exe), c.want) << c.exe;
    // A bare name has no folder part to start from, so it is refused.
    EXPECT_THROW(qo::resourceDirForExecutable("launcher"), std::runtime_error);
}

TEST(SpecialDir, ExecutableFilename) {
    const std::string exe = qo::getExecutableFilename();
    EXPECT_EQ(exe, fs::canonical("/proc/self/exe").string());
    EXPECT_EQ(qo::getResourceDir(), fs::path(exe).parent_path().string());
}

// Run by the next test inside a copy of this program; prints what the copy finds.
TEST(SpecialDirChild, PrintResourceDir) {
    // Skipped in a normal run; only the command built in the next test sets this variable.
    if (!getenv("QO_PRINT_RESOURCE_DIR")) GTEST_SKIP() << "helper for ResourceDirOfACopyInABundle";
    printf("RESOURCE_DIR=%s\n", qo::getResourceDir().c_str());
}

TEST(SpecialDir, ResourceDirOfACopyInABundle) {
    TempDir tmp;
    const fs::path macos = tmp.path / "Game.app" / "Contents" / "MacOS";
    fs::create_directories(macos);
    fs::create_directories(tmp.path / "Game.app" / "Contents" / "Resources");
    // A copy, not a link: the executable's path resolves links.
    fs::copy_file(qo::getExecutableFilename(), macos / "Game");
    // Single quotes keep a temporary path with spaces in one piece, and 2>&1 puts error output
    // into the text shown on failure.
    const std::string cmd = "QO_PRINT_RESOURCE_DIR=1 '" + (macos / "Game").string() +
                            "' --gtest_filter=SpecialDirChild.PrintResourceDir 2>&1";
    FILE* child = popen(cmd.c_str(), "r");
    ASSERT_NE(child, nullptr);
    std::string out;
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, child)) out.append(buf, n);
    EXPECT_EQ(pclose(child), 0) << out;
    // The line break is part of the search, so a longer path that merely begins with the expected
    // one does not match.
    EXPECT_NE(out.find("RESOURCE_DIR=" + (tmp.path / "Game.app" / "Contents" / "Resources").string() + "\n"),
              std::string::npos)
        << out;
}

} // namespace
