// A real child process for the shell's tests: started with its own environment, its standard
// output and error collected, waited for under a watchdog that kills it when it hangs.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

extern char** environ;

class ChildProcess {
public:
    // env: variables to set (name -> value); unset: variables to remove.
    ChildProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                 const std::vector<std::string>& unset = {}) {
        int out[2], err[2];
        if (pipe(out) != 0 || pipe(err) != 0) return;
        std::vector<std::string> envText;
        for (char** e = environ; *e; ++e) {
            std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('='));
            bool drop = env.count(name) > 0;
            for (const auto& u : unset) drop |= u == name;
            if (!drop) envText.push_back(entry);
        }
        for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
        std::vector<char*> argv, envp;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (auto& e : envText) envp.push_back(e.data());
        envp.push_back(nullptr);
        mPid = fork();
        if (mPid == 0) {
            dup2(out[1], 1);
            dup2(err[1], 2);
            close(out[0]);
            close(err[0]);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        close(out[1]);
        close(err[1]);
        mOut = out[0];
        mErr = err[0];
    }

    ~ChildProcess() {
        if (mPid > 0 && !mDone) {
            kill(mPid, SIGKILL);
            waitpid(mPid, nullptr, 0);
        }
        if (mOut >= 0) close(mOut);
        if (mErr >= 0) close(mErr);
    }

    bool started() const { return mPid > 0; }
    pid_t pid() const { return mPid; }

    // Collects output until stdout holds needle, the child ends, or the watchdog fires.
    bool waitForOutput(const std::string& needle, int timeoutMs) {
        return waitUntil([&] { return out.find(needle) != std::string::npos; }, timeoutMs);
    }

    // Collects output until the condition holds (checked at least every 20 ms), the child ends,
    // or the watchdog fires; the condition's last answer.
    bool waitUntil(const std::function<bool()>& condition, int timeoutMs) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!condition()) {
            const auto step = std::min(end, std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
            if (!pump(step) && std::chrono::steady_clock::now() >= end) return condition();
            if (mOut < 0 && mErr < 0) return condition();
        }
        return true;
    }

    // Waits for the end; false (and the child killed) when it did not end in time.
    bool wait(int timeoutMs) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (pump(end)) {
        }
        if (mOut >= 0 || mErr >= 0) {
            kill(mPid, SIGKILL);
            waitpid(mPid, &mStatus, 0);
            mDone = true;
            return false;
        }
        waitpid(mPid, &mStatus, 0);
        mDone = true;
        return true;
    }

    int exitCode() const { return WIFEXITED(mStatus) ? WEXITSTATUS(mStatus) : -1; }
    bool signaled() const { return WIFSIGNALED(mStatus); }

    std::string out, err;

private:
    // One read of whatever is ready; false once both pipes are closed or the time is up.
    bool pump(std::chrono::steady_clock::time_point end) {
        if (mOut < 0 && mErr < 0) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd fds[2] = {{mOut, POLLIN, 0}, {mErr, POLLIN, 0}};
        if (poll(fds, 2, int(left.count())) <= 0) return true;
        int* fdsOf[2] = {&mOut, &mErr};
        std::string* texts[2] = {&out, &err};
        for (int i = 0; i < 2; ++i) {
            if (*fdsOf[i] < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            const ssize_t n = read(*fdsOf[i], buf, sizeof buf);
            if (n > 0) {
                texts[i]->append(buf, size_t(n));
            } else {
                close(*fdsOf[i]);
                *fdsOf[i] = -1;
            }
        }
        return true;
    }

    pid_t mPid = -1;
    int mOut = -1, mErr = -1;
    int mStatus = 0;
    bool mDone = false;
};
