// An X server of a test's own (Xvfb): windows, focus and input never meet another test's. The
// server picks a free display number itself and never resets (a shared server resets when its
// last client leaves, and refuses whoever connects meanwhile). It dies with the test process,
// even when that is killed.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace testx {

class Xvfb {
public:
    // Starts the server and waits until it accepts connections: within a minute, however
    // loaded the machine. display() is empty when it did not start.
    Xvfb() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        const pid_t parent = getpid();
        mPid = fork();
        if (mPid < 0) {
            close(fds[0]);
            close(fds[1]);
            mPid = 0;
            return;
        }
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
            return;
        }
        mDisplay = ":" + number;
    }

    // A server that does not end on request within a few seconds is killed: the test process
    // must never hang on its way out.
    ~Xvfb() {
        if (mPid <= 0) return;
        kill(mPid, SIGTERM);
        for (int i = 0; i < 500; ++i) {
            if (waitpid(mPid, nullptr, WNOHANG) == mPid) return;
            usleep(10000);
        }
        kill(mPid, SIGKILL);
        waitpid(mPid, nullptr, 0);
    }

    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    const std::string& display() const { return mDisplay; }

private:
    pid_t mPid = 0;
    std::string mDisplay;
};

} // namespace testx
