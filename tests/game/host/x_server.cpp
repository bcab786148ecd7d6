// Linked into the test programs that open windows: each test process gets an X server of its
// own (Xvfb), so windows, focus and injected input never meet another process's, and tests
// that show windows can run side by side. The server picks a free display number itself and
// never resets (a shared server resets when its last client leaves, and refuses whoever
// connects meanwhile). It dies with the test process, even when that is killed.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

// Marks a DISPLAY as this test process's own, so that the child a death test starts by
// running the program again uses its parent's server instead of starting another.
constexpr const char* kOwnDisplay = "VORN_TEST_OWN_DISPLAY";

class PrivateXServer : public ::testing::Environment {
public:
    void SetUp() override {
        const char* display = getenv("DISPLAY");
        const char* own = getenv(kOwnDisplay);
        if (display && own && std::string(display) == own) return;

        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        const pid_t parent = getpid();
        mPid = fork();
        ASSERT_GE(mPid, 0);
        if (mPid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(127);
            const int fd = dup(fds[1]);  // without close-on-exec: the server writes its number here
            const std::string fdText = std::to_string(fd);
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            execlp("Xvfb", "Xvfb", "-displayfd", fdText.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
                   "-noreset", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        // The server writes its display number and a newline once it accepts connections.
        // Within a minute, however loaded the machine: a server that never answers fails the run.
        std::string number;
        for (char c;;) {
            pollfd p{fds[0], POLLIN, 0};
            const int ready = poll(&p, 1, 60000);
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) break;
            const ssize_t n = read(fds[0], &c, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n != 1 || c == '\n') break;
            number += c;
        }
        close(fds[0]);
        if (number.empty()) {
            kill(mPid, SIGKILL);
            waitpid(mPid, nullptr, 0);
            mPid = 0;
        }
        ASSERT_FALSE(number.empty()) << "Xvfb did not start within a minute (is it installed?)";
        const std::string name = ":" + number;
        setenv("DISPLAY", name.c_str(), 1);
        setenv(kOwnDisplay, name.c_str(), 1);
    }

    void TearDown() override {
        if (mPid <= 0) return;
        // A server that does not end on request within a few seconds is killed: the test
        // process must never hang on its way out.
        kill(mPid, SIGTERM);
        for (int i = 0; i < 500; ++i) {
            if (waitpid(mPid, nullptr, WNOHANG) == mPid) {
                mPid = 0;
                return;
            }
            usleep(10000);
        }
        kill(mPid, SIGKILL);
        waitpid(mPid, nullptr, 0);
        mPid = 0;
    }

private:
    pid_t mPid = 0;
};

[[maybe_unused]] ::testing::Environment* const gServer = ::testing::AddGlobalTestEnvironment(new PrivateXServer);

} // namespace
