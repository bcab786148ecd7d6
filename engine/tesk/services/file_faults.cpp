/*
 * Decides, for a file operation announced while an Injector lives, whether it goes on, waits, runs
 * a test's step or fails with a chosen errno. The Injector's methods edit one process-wide state
 * under its mutex; check() walks the armed rules in order under the same mutex, collects the
 * outcome and acts on it after unlocking. The injector's end drops the rules.
 */
#include "tesk/file_faults.h"

#include <algorithm>
#include <mutex>
#include <thread>
#include <utility>

#include "qo/die.h"

namespace tesk::faults {
namespace detail {

std::atomic<bool> gActive{false};

namespace {

// One armed fault, whose kind check() tells from the fields: with a step set it is a step,
// otherwise error 0 makes it a delay and any other error a failure. seen counts matching calls for
// this rule alone, so resetCounts() does not shift a pending nth.
struct Rule {
    FileOp op;
    std::string pathPart;
    unsigned nth;  // 0: every matching call
    int error;     // 0: a delay or a step, not a failure
    std::chrono::microseconds delay{0};
    std::function<void()> step;
    unsigned seen = 0;
};

struct State {
    std::mutex mutex;
    bool injector = false;
    std::vector<Rule> rules;
    unsigned counts[size_t(FileOp::Count)] = {};
    std::vector<std::string> fired;
};

State& state() {
    static State s;
    return s;
}

// Paths are matched with repeated "/" taken as one, as the system resolves them (the folder walk
// of mkdirAndParents passes such paths).
std::string collapsed(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (char c : path)
        if (c != '/' || out.empty() || out.back() != '/') out += c;
    return out;
}

// An empty path never matches, so an operation without a second path cannot match through it. part
// is not collapsed and must use single slashes: "/a/b" is found in "/x/a//b", "/a//b" is not.
bool contains(std::string_view path, const std::string& part) {
    return !path.empty() && collapsed(path).find(part) != std::string::npos;
}

} // namespace

bool check(FileOp op, std::string_view path, std::string_view other) {
    State& s = state();
    int error = 0;
    std::chrono::microseconds delay{0};
    std::vector<std::function<void()>> steps;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // fail() reads gActive without the lock, so a call may arrive just after the injector has
        // gone.
        if (!s.injector) return false;
        ++s.counts[size_t(op)];
        for (Rule& r : s.rules) {
            if (r.op != op) continue;
            if (!r.pathPart.empty() && !contains(path, r.pathPart) && !contains(other, r.pathPart)) continue;
            if (r.step) {
                // Moving the step out makes it run once and keeps it callable even if it clears
                // the rules itself. The spent rule then counts as a delay of zero.
                if (++r.seen == r.nth) steps.push_back(std::exchange(r.step, nullptr));
                continue;
            }
            if (r.error == 0) {
                // Delays do not add up: with 5 ms and 20 ms armed, the call waits 20 ms.
                delay = std::max(delay, r.delay);
                continue;
            }
            // One failure per call: the failures armed after it do not count the call.
            if (error) continue;
            // Example: two failNth(Open, 1) rules fail two calls in a row. The first call fires
            // the first rule and skips the second; the next call takes the first to seen 2, past
            // its nth, and the second to seen 1, which fires.
            ++r.seen;
            if (r.nth != 0 && r.seen != r.nth) continue;
            error = r.error;
            s.fired.push_back(std::string(name(op)) + " " + std::string(path));
        }
    }
    // Outside the lock: other threads' calls go on meanwhile, as on a slow disk, and a step may
    // make calls of its own.
    for (const auto& step : steps) step();
    if (error == 0) {
        if (delay.count()) std::this_thread::sleep_for(delay);
        return false;
    }
    // Set last: nothing after it may touch errno.
    errno = error;
    return true;
}

} // namespace detail

const char* name(FileOp op) {
    switch (op) {
    case FileOp::Open: return "open";
    case FileOp::Read: return "read";
    case FileOp::Write: return "write";
    case FileOp::Rename: return "rename";
    case FileOp::Chmod: return "chmod";
    case FileOp::Unlink: return "unlink";
    case FileOp::Mkdir: return "mkdir";
    case FileOp::Stat: return "stat";
    case FileOp::Lock: return "lock";
    case FileOp::Alloc: return "alloc";
    case FileOp::Count: break;
    }
    return "?";
}

Injector::Injector() {
    detail::State& s = detail::state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.injector) qo::die("A second tesk::faults::Injector while one lives");
    s.injector = true;
    // The destructor leaves the counts and the fired list behind, so they are cleared here for the
    // new injector.
    s.rules.clear();
    s.fired.clear();
    for (unsigned& c : s.counts) c = 0;
    detail::gActive.store(true, std::memory_order_relaxed);
}

Injector::~Injector() {
    detail::State& s = detail::state();
    std::lock_guard<std::mutex> lock(s.mutex);
    detail::gActive.store(false, std::memory_order_relaxed);
    s.injector = false;
    s.rules.clear();
}

void Injector::failNth(FileOp op, unsigned n, std::string pathPart, int error) {
    if (n == 0) qo::die("Injector::failNth: calls are counted from 1");
    if (error == 0) qo::die("Injector::failNth: a failure needs an errno");
    detail::State& s = detail::state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.rules.push_back({op, std::move(pathPart), n, error, {}, {}});
}

// nth 0 makes the rule fire on each matching call that no earlier rule has failed.
void Injector::failEvery(FileOp op, std::string pathPart, int error) {
    if (error == 0) qo::die("Injector::failEvery: a failure needs an errno");
    detail::State& s = detail::state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.rules.push_back({op, std::move(pathPart), 0, error, {}, {}});
}

void Injector::delayEvery(FileOp op, std::chrono::microseconds delay, std::string pathPart) {
    detail::State& s = detail::state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.rules.push_back({op, std::move(pathPart), 0, 0, delay, {}});
}

void Injector::runAtNth(FileOp op, unsigned n, std::string pathPart, std::function<void()> step) {
    if (n == 0) qo::die("Injector::runAtNth: calls are counted from 1");
    if (!step) qo::die("Injector::runAtNth: no step to run");
    detail::State& s = detail::state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.rules.push_back({op, std::move(pathPart), n, 0, {}, std::move(step)});
}

// The list of fired faults stays as well.
void Injector::clear() {
    detail::State& s = detail::state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.rules.clear();
}

unsigned Injector::calls(FileOp op) const {
    detail::State& s = detail::state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.counts[size_t(op)];
}

void Injector::resetCounts() {
    detail::State& s = detail::state();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (unsigned& c : s.counts) c = 0;
}

std::vector<std::string> Injector::fired() const {
    detail::State& s = detail::state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.fired;
}

} // namespace tesk::faults
