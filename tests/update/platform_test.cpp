// Starting programs and opening documents with real child processes: recording stand-ins (shell
// scripts that write their arguments, NUL-separated, to a file) play the started game, an
// application bundle's executable and the desktop's opener on PATH.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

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

// The descriptor numbers a record of the list_fds helper names, and what each one is.
std::vector<int> listedDescriptors(const std::string& record, std::string& listing) {
    listing = updatetest::readFile(record);
    std::vector<int> fds;
    size_t start = 0;
    while (start < listing.size()) {
        size_t end = listing.find('\n', start);
        if (end == std::string::npos) end = listing.size();
        fds.push_back(std::atoi(listing.substr(start, end - start).c_str()));
        start = end + 1;
    }
    std::sort(fds.begin(), fds.end());
    return fds;
}

TEST(StartedPrograms, InheritOnlyStandardInputOutputAndError) {
    TempDir dir;
    const std::string helper = VORN_BINARY_DIR "/tests/update/list_fds";
    // What a launcher holds open without close-on-exec: a log file, a socket, a pipe.
    const int file = ::open((dir / "log.txt").c_str(), O_WRONLY | O_CREAT, 0600);
    const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    ASSERT_GE(file, 3);
    ASSERT_GE(sock, 3);
    // The opener is the helper; it records into the path it is asked to open.
    ::symlink(helper.c_str(), (dir / "xdg-open").c_str());
    PathGuard path(dir.path());
    struct Case {
        const char* how;
        std::function<bool(const std::string& record)> start;
    } cases[] = {
        {"runProcess", [&](const std::string& r) { return update::runProcess(helper, {r}); }},
        {"runProgramAndWait", [&](const std::string& r) { return update::runProgramAndWait(helper, {r}) == 0; }},
        {"shellOpen", [&](const std::string& r) { return update::shellOpen(r, {}, "open"); }},
    };
    for (const Case& c : cases) {
        const std::string record = dir / (std::string(c.how) + ".fds");
        ASSERT_TRUE(c.start(record)) << c.how;
        ASSERT_TRUE(updatetest::waitForFile(record)) << c.how;
        std::string listing;
        EXPECT_EQ(listedDescriptors(record, listing), (std::vector<int>{0, 1, 2})) << c.how << ":\n" << listing;
    }
    ::close(file);
    ::close(sock);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
}

TEST(RunProgramAndWait, GivesTheExitStatus) {
    TempDir dir;
    writeRecorder(dir / "three", dir / "record", 3);
    EXPECT_EQ(update::runProgramAndWait(dir / "three", {"a b", "c"}), 3);
    EXPECT_EQ(recorded(dir / "record"), (std::vector<std::string>{"a b", "c"}));
    EXPECT_EQ(update::runProgramAndWait(dir / "missing", {}), -1);
    EXPECT_TRUE(noChildLeft());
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

namespace {

// A program that says one line on each of standard output and error, then records that it ran.
void writeTalker(const std::string& path, const std::string& done) {
    updatetest::writeFile(path,
                          "#!/bin/sh\n"
                          "echo \"out of $(basename \"$0\")\"\n"
                          "echo \"x-terminal-emulator: not found\" >&2\n"
                          "touch '" + done + "'\n",
                          0755);
}

} // namespace

// What started programs say goes to the file given for it (a launcher's log), appended, by every
// way of starting one; without such a file they keep this process's output.
TEST(StartedPrograms, WriteTheirOutputToTheFileGivenForIt) {
    TempDir dir;
    writeTalker(dir / "game", dir / "game.done");
    writeTalker(dir / "tool", dir / "tool.done");
    writeTalker(dir / "xdg-open", dir / "xdg-open.done");
    PathGuard path(dir.path());
    const std::string log = dir / "log.txt";
    updatetest::writeFile(log, "first line\n", 0600);
    const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    update::setProgramOutput(fd);
    ::close(fd);  // the setting holds its own
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_TRUE(update::runProcess(dir / "game", {}));
    ASSERT_TRUE(updatetest::waitForFile(dir / "game.done"));
    EXPECT_EQ(update::runProgramAndWait(dir / "tool", {}), 0);
    EXPECT_TRUE(update::shellOpen(dir / "page.html", {}, "open"));
    update::setProgramOutput(-1);
    // The game is detached: its last line may come a moment after its record.
    std::string text;
    for (int i = 0; i < 1000 && std::count(text.begin(), text.end(), '\n') < 7; ++i) {
        text = updatetest::readFile(log);
        usleep(5000);
    }
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(text.rfind("first line\n", 0), 0u) << text;
    for (const char* line : {"out of game\n", "out of tool\n", "out of xdg-open\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 7) << text;
    EXPECT_EQ(out.find("out of"), std::string::npos) << out;
    EXPECT_EQ(err.find("not found"), std::string::npos) << err;

    // Without the file, this process's own output again.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(update::runProgramAndWait(dir / "tool", {}), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "out of tool\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "x-terminal-emulator: not found\n");
    EXPECT_TRUE(noChildLeft());
}
