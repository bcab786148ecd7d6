// Starting programs and opening documents with real child processes: recording stand-ins (shell
// scripts that write their arguments, NUL-separated, to a file) play the started game, an
// application bundle's executable and the desktop's opener on PATH.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/update/fs_fixture.h"
#include "update/platform.h"

using updatetest::TempDir;

namespace {

// A script that records its arguments into `record` (written whole, then renamed into place)
// and exits with `status`.
void writeRecorder(const std::string& path, const std::string& record, int status = 0) {
    updatetest::writeFile(path,
                          "#!/bin/sh\n"
                          "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" + record + ".part'\n"
                          "mv '" + record + ".part' '" + record + "'\n"
                          "exit " + std::to_string(status) + "\n",
                          0755);
}

std::vector<std::string> recorded(const std::string& record) {
    std::string bytes = updatetest::readFile(record);
    std::vector<std::string> args;
    size_t start = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\0') {
            args.push_back(bytes.substr(start, i - start));
            start = i + 1;
        }
    }
    return args;
}

class PathGuard {
public:
    explicit PathGuard(const std::string& front) {
        const char* old = getenv("PATH");
        mOld = old ? old : "";
        setenv("PATH", (front + ":" + mOld).c_str(), 1);
    }
    ~PathGuard() { setenv("PATH", mOld.c_str(), 1); }

private:
    std::string mOld;
};

bool noChildLeft() {
    errno = 0;
    return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

TEST(RunProcess, StartsProgramsAndBundlesWithArgumentsIntact) {
    const std::vector<std::string> tricky{"two words", "\"quoted\"", "it's", "--args", ""};
    struct Case {
        std::string path;     // below the temp folder
        std::string program;  // the recorder the path starts, below the temp folder
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"game", "game", tricky},
        {"myapp", "myapp", {"x"}},         // "app" without the dot is no bundle
        {"Game.apps", "Game.apps", {"y"}},  // nor is ".apps"
        {"Game.app", "Game.app/Contents/MacOS/Game", tricky},
        {"Big.APP", "Big.APP/Contents/MacOS/Big", {"--ticket=t"}},
        {"Bare.app", "Bare.app/Contents/MacOS/Bare", {}},
    };
    for (const Case& c : cases) {
        TempDir dir;
        writeRecorder(dir / c.program, dir / "record");
        EXPECT_TRUE(update::runProcess(dir / c.path, c.args)) << c.path;
        ASSERT_TRUE(updatetest::waitForFile(dir / "record")) << c.path;
        EXPECT_EQ(recorded(dir / "record"), c.args) << c.path;
        EXPECT_TRUE(noChildLeft()) << c.path;
    }
}

TEST(RunProcess, ReportsAProgramThatCannotBeExecuted) {
    TempDir dir;
    updatetest::writeFile(dir / "not-executable", "#!/bin/sh\n", 0644);
    updatetest::writeFile(dir / "Broken.app/Contents/MacOS/Other", "#!/bin/sh\n", 0755);
    for (const std::string& path : {dir / "missing", dir / "not-executable", dir / "Broken.app", dir.path()}) {
        EXPECT_FALSE(update::runProcess(path, {"a"})) << path;
        EXPECT_TRUE(noChildLeft()) << path;
    }
}

TEST(ShellOpen, DocumentsGoToTheDesktopOpener) {
    TempDir dir;
    PathGuard path(dir.path());
    struct Case {
        std::string target;
        std::vector<std::string> args;
        int status;
    };
    const Case cases[] = {
        {"https://example.invalid/news?a=1&b=2", {}, 0},
        {dir / "log file.txt", {"ignored"}, 0},
        {dir.path(), {}, 3},
    };
    for (const Case& c : cases) {
        writeRecorder(dir / "xdg-open", dir / "record", c.status);
        EXPECT_EQ(update::shellOpen(c.target, c.args, "open"), c.status == 0) << c.target;
        EXPECT_EQ(recorded(dir / "record"), std::vector<std::string>{c.target}) << c.target;
        std::remove((dir / "record").c_str());
        EXPECT_TRUE(noChildLeft());
    }
}

TEST(ShellOpen, OtherVerbsRunFromPathWithArgsAfterTheMarker) {
    TempDir dir;
    PathGuard path(dir.path());
    writeRecorder(dir / "recorder", dir / "record");
    EXPECT_TRUE(update::shellOpen("some path", {"a b", "\"c\""}, "recorder"));
    EXPECT_EQ(recorded(dir / "record"), (std::vector<std::string>{"some path", "--args", "a b", "\"c\""}));
    EXPECT_TRUE(update::shellOpen("p", {}, "recorder"));
    EXPECT_EQ(recorded(dir / "record"), std::vector<std::string>{"p"});

    writeRecorder(dir / "failing", dir / "record2", 1);
    EXPECT_FALSE(update::shellOpen("p", {}, "failing"));
    EXPECT_FALSE(update::shellOpen("p", {}, "no-such-program-on-path"));
    EXPECT_TRUE(noChildLeft());
}

TEST(ShellOpen, WithoutAnOpenerOnPathFails) {
    TempDir dir;
    const char* old = getenv("PATH");
    std::string saved = old ? old : "";
    setenv("PATH", dir.path().c_str(), 1);
    EXPECT_FALSE(update::shellOpen(dir.path(), {}, "open"));
    setenv("PATH", saved.c_str(), 1);
}

TEST(MakeWriteable, AddsOwnerWriteOnly) {
    TempDir dir;
    updatetest::writeFile(dir / "ro", "x", 0444);
    EXPECT_TRUE(update::makeWriteable(dir / "ro"));
    EXPECT_EQ(updatetest::modeOf(dir / "ro"), 0644u);
    updatetest::writeFile(dir / "x", "x", 0555);
    EXPECT_TRUE(update::makeWriteable(dir / "x"));
    EXPECT_EQ(updatetest::modeOf(dir / "x"), 0755u);
    EXPECT_FALSE(update::makeWriteable(dir / "missing"));
}

TEST(PlatformQueries, AnswerForThisPlatform) {
    EXPECT_EQ(update::getPlatformFriendlyName(), "OSX");
    EXPECT_FALSE(update::anyProcessesRunningInPath("/"));
    EXPECT_FALSE(update::is64BitWindows());
}

} // namespace
