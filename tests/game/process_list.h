// The running processes of the machine as /proc shows them, for tests that look at what a child
// program started (its browser, the helpers that browser started) and whether it is gone.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace processlist {

// A /proc file's text, or "" when it is gone (the process ended while it was read: the read
// then fails with ESRCH, which the stream's buffer throws for).
inline std::string readProc(const std::filesystem::path& path) {
    try {
        std::ifstream in(path, std::ios::binary);
        return in ? std::string(std::istreambuf_iterator<char>(in), {}) : std::string();
    } catch (const std::exception&) {
        return "";
    }
}

// One running process of /proc (a zombie waiting to be reaped does not run).
struct RunningProcess {
    pid_t pid;
    int parent, group;
    std::filesystem::path dir;
};

// The running processes for which keep returns true, in /proc's order.
inline std::vector<RunningProcess> runningProcesses(const std::function<bool(const RunningProcess&)>& keep) {
    namespace fs = std::filesystem;
    std::vector<RunningProcess> out;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = readProc(it->path() / "stat");
        const size_t comm = stat.rfind(')');
        char state = 0;
        RunningProcess p{pid_t(std::stoi(name)), 0, 0, it->path()};
        if (comm == std::string::npos ||
            std::sscanf(stat.c_str() + comm + 1, " %c %d %d", &state, &p.parent, &p.group) != 3 || state == 'Z' ||
            state == 'X')
            continue;
        if (keep(p)) out.push_back(p);
    }
    return out;
}

// The processes of a group that still run.
inline std::vector<pid_t> runningInGroup(pid_t group) {
    std::vector<pid_t> out;
    for (const RunningProcess& p : runningProcesses([&](const RunningProcess& p) { return p.group == group; }))
        out.push_back(p.pid);
    return out;
}

// A launcher's browser: its child on the debugging pipe; 0 while there is none.
inline pid_t browserOf(pid_t launcher) {
    const std::vector<RunningProcess> found = runningProcesses([&](const RunningProcess& p) {
        return p.parent == launcher && readProc(p.dir / "cmdline").find("--remote-debugging-pipe") != std::string::npos;
    });
    return found.empty() ? 0 : found.front().pid;
}

// Fills the pipe or FIFO at path (for a process's own descriptor: /proc/PID/fd/N) through a file
// description of our own, not blocking, unlike the process's: the process's next write to it
// waits until it is read.
inline bool fillPipe(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const std::string block(4096, '\n');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    while (::write(fd, "\n", 1) > 0) {
    }
    const bool full = errno == EAGAIN;
    ::close(fd);
    return full;
}

// The descriptors of the process open on the file at path.
inline std::vector<int> descriptorsOn(pid_t pid, const std::filesystem::path& path) {
    namespace fs = std::filesystem;
    std::vector<int> out;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code linkError;
        if (fs::read_symlink(it->path(), linkError) == path) out.push_back(std::stoi(it->path().filename().string()));
    }
    return out;
}

// Whether a thread of the process waits in a write to one of the descriptors.
inline bool writingTo(pid_t pid, const std::vector<int>& fds) {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && it != end; it.increment(ec)) {
        std::istringstream call(readProc(it->path() / "syscall"));
        long number = -1;
        std::string fd;
        if (!(call >> number >> fd) || number != SYS_write) continue;
        for (int d : fds) {
            std::ostringstream hex;
            hex << "0x" << std::hex << d;
            if (fd == hex.str()) return true;
        }
    }
    return false;
}

} // namespace processlist
