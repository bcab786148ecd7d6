// A seam through which tests make native file operations fail. The update engine, the native
// file helpers, the launcher's private files and the user interface's file handler ask fail()
// right before each real call; when a test has armed a fault that matches, fail() sets errno and
// answers true, and the caller takes the branch it takes for a real failure. With nothing armed
// it costs one relaxed atomic load, so it is always compiled in.
//
// The test side is an Injector: while one lives, calls are counted per operation (so a test can
// first count the calls of a run, then fail each of them in turn) and the faults armed through
// it fire. It is thread-safe: the update steps call in from their pools.
//
// Does not: fail anything on its own, or reach calls that go around it (the log file, the
// tests' own file helpers).
#pragma once

#include <cerrno>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tesk::faults {

// Lock is flock on the descriptor of the file at the path (osutil::lockFile). Alloc is the
// memory that carries a file's data on its way (the bundle writer's blocks): a fault there makes
// the caller throw std::bad_alloc.
enum class FileOp { Open, Read, Write, Rename, Chmod, Unlink, Mkdir, Stat, Lock, Alloc, Count };

// "open", "read", ...
const char* name(FileOp op);

namespace detail {
extern std::atomic<bool> gActive;
bool check(FileOp op, std::string_view path, std::string_view other);
} // namespace detail

// True, with errno set to the fault's error, when an armed fault matches this call. `other` is
// the second path of an operation on two (the target of a rename or a copy); a path filter
// matches either.
inline bool fail(FileOp op, std::string_view path, std::string_view other = {}) {
    if (!detail::gActive.load(std::memory_order_relaxed)) return false;
    return detail::check(op, path, other);
}

// One at a time (a second while one lives is fatal). Destruction disarms everything.
class Injector {
public:
    Injector();
    ~Injector();
    Injector(const Injector&) = delete;
    Injector& operator=(const Injector&) = delete;

    // The nth call of `op` from now on (1: the next one) whose path contains `pathPart` ("" for
    // any path) fails with `error`; the calls after it do not.
    void failNth(FileOp op, unsigned n, std::string pathPart = {}, int error = EIO);
    // Every call of `op` whose path contains `pathPart` fails with `error`.
    void failEvery(FileOp op, std::string pathPart = {}, int error = EIO);
    // Every call of `op` whose path contains `pathPart` waits `delay` and then goes on (a slow
    // disk); a failure armed for the same call still fails it, without the wait.
    void delayEvery(FileOp op, std::chrono::microseconds delay, std::string pathPart = {});
    // The nth call of `op` from now on whose path contains `pathPart` first runs `step` (what
    // another process does in a race, made to fall right there), then goes on as armed. The step
    // runs on the calling thread, outside the injector's own lock.
    void runAtNth(FileOp op, unsigned n, std::string pathPart, std::function<void()> step);
    // Removes every armed fault; the counts go on.
    void clear();

    // Calls of `op` (failed ones included) since the injector was made or the counts reset.
    unsigned calls(FileOp op) const;
    void resetCounts();
    // The faults that fired, oldest first, each as "<op> <path>".
    std::vector<std::string> fired() const;
};

} // namespace tesk::faults
