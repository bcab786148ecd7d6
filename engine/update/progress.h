// Progress records of the update engine: one update step (UpdateProgress), one download
// (DownloadProgress), and the aggregator that turns many downloads into totals, a smoothed rate
// and an estimated time left.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <forward_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace update {

// A cancel flag that reads and is set like an atomic bool (`flag = true`, `flag.load()`) and
// that, when set, wakes every thread that waits on it, so a waiter needs no timed wake to see it.
class CancelFlag {
public:
    // Told, on the setting thread, that the flag was set. wake() must not block and must not
    // touch the flag.
    class Waiter {
    public:
        virtual void wake() = 0;

    protected:
        ~Waiter() = default;
    };

    // Keeps `waiter` registered with `flag` for its own life. Check the flag after registering:
    // a set before that was told to nobody.
    class Registration {
    public:
        Registration(CancelFlag& flag, Waiter& waiter);
        ~Registration();
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;

    private:
        CancelFlag& mFlag;
        Waiter& mWaiter;
    };

    CancelFlag() = default;
    CancelFlag(const CancelFlag&) = delete;
    CancelFlag& operator=(const CancelFlag&) = delete;

    bool operator=(bool value) {
        store(value);
        return value;
    }
    void store(bool value);
    bool load() const { return mValue.load(); }
    operator bool() const { return load(); }

private:
    std::atomic<bool> mValue{false};
    std::mutex mMutex;
    std::vector<Waiter*> mWaiters;
};

// Why a transfer failed (DownloadProgress::failure), in the kinds a player is told about.
enum class FailureKind : uint8_t {
    None,         // no failure, or cancelled
    Unreachable,  // the host could not be reached, or the connection broke off
    Untrusted,    // the secure connection failed: the host's certificate was not accepted
    TimedOut,     // no answer in time
    Service,      // the host answered with a server error or with something unusable
    Refused,      // the host refused the request with an error reply of its own (a 4xx status and
                  // a JSON object with a "Message", such as a wrong password), or a header this
                  // side would not send
};

// "unreachable", "untrusted", "timeout" or "service"; "" for None and Refused, whose reply
// speaks for itself.
const char* failureReason(FailureKind kind);

// When an attempt that waits to be tried again is due; any thread.
class RetryTime {
public:
    void waitUntil(std::chrono::steady_clock::time_point at) {
        mAt.store(at.time_since_epoch().count(), std::memory_order_relaxed);
    }
    void clear() { mAt.store(0, std::memory_order_relaxed); }
    // Nothing while no attempt waits.
    std::optional<std::chrono::steady_clock::time_point> at() const {
        const auto at = mAt.load(std::memory_order_relaxed);
        if (at == 0) return std::nullopt;
        return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(at));
    }

private:
    std::atomic<std::chrono::steady_clock::rep> mAt{0};  // 0: no attempt waits
};

// Shared between a step (which writes the counters, `error` and `done`) and the launcher (which
// reads them every frame and may set `cancelled` at any time). `error` is read only after the
// step returned; `message` is set by the creator before the step starts.
struct UpdateProgress {
    std::atomic<uint32_t> index{0};   // work units begun so far
    std::atomic<uint32_t> total{0};   // work units of the step
    std::atomic<uint32_t> errors{0};  // failures counted by the step
    // Those of `errors` that a full disk or a folder that may not be written caused: the
    // player is told the cause once (playerMessage), not a count of files.
    std::atomic<uint32_t> storageErrors{0};
    std::atomic<bool> done{false};
    CancelFlag cancelled;
    std::string error;    // the step's one summary error text
    std::string message;  // status text for the player
    // The step's failure in the player's words when it knows more than `error` says (a full
    // disk, a folder it may not write, damaged downloads); "" otherwise. Written with `error`.
    std::string playerMessage;
    // The kind of the first failed transfer the step noted (noteFailure); None when none was.
    std::atomic<FailureKind> failure{FailureKind::None};
    // While the step's own transfer (the manifest's) waits to be tried again.
    RetryTime retry;
};

// How one download stands: running until it ends in one of the other three; a new attempt
// starts it running again.
enum class DownloadState : uint8_t { Running, Succeeded, Failed, Cancelled };

// "running", "succeeded", "failed" or "cancelled".
const char* stateName(DownloadState state);

// One download. After a blocking transfer: `complete` with an empty `error` is success,
// `complete` with a text is failure, `complete` still false means it was cancelled. Every change
// of state goes through the operations below; they are called by the thread that runs the
// download, while the aggregator may read `complete` and the byte counts from another.
struct DownloadProgress {
public:
    DownloadProgress() = default;
    explicit DownloadProgress(CancelFlag* cancel) : cancelFlag(cancel) {}
    DownloadProgress(const DownloadProgress&) = delete;
    DownloadProgress& operator=(const DownloadProgress&) = delete;

    // Set by the creator, possibly after the aggregator has started sampling: atomic for that.
    std::atomic<uint64_t> expectedBytes{0};
    // Grows as the data arrives for a download to a callback; the others set it when they end.
    std::atomic<uint64_t> bytesReceived{0};
    // Of bytesReceived, those an earlier run left (a part gone on from): they did not arrive in
    // this run, so the rate and the time left leave them out. Set by the one running the download.
    std::atomic<uint64_t> heldBefore{0};
    CancelFlag* cancelFlag = nullptr;  // must not be null when a transfer runs

    DownloadState state() const { return mState.load(std::memory_order_acquire); }

    // Reads as a bool: the download ended, successfully or with an error (not cancelled).
    class Completion {
    public:
        explicit Completion(const DownloadProgress& owner) : mOwner(owner) {}
        bool load() const {
            const DownloadState s = mOwner.state();
            return s == DownloadState::Succeeded || s == DownloadState::Failed;
        }
        operator bool() const { return load(); }

    private:
        const DownloadProgress& mOwner;
    };
    const Completion complete{*this};
    // The failure text: empty unless failed, never empty when failed.
    const std::string& error = mError;
    // Why it failed, and the HTTP status of a failed reply (0 when none came); None and 0
    // unless failed.
    const FailureKind& failure = mFailure;
    const int& status = mStatus;

    // Running -> Succeeded.
    void succeed();
    // Running -> Failed with its text ("error" when `text` is empty), kind and status.
    void fail(std::string text, FailureKind kind, int httpStatus = 0);
    // Running -> Cancelled: nothing is recorded.
    void cancel();
    // A new attempt: back to running with no failure and `held` bytes received (what earlier
    // attempts brought that this one goes on from).
    void restart(uint64_t held = 0);

    // Between two attempts: the next one is due at `at`. retryingNow() when it starts (or the
    // attempts end). Any thread; the aggregator shows the wait in place of a rate.
    void waitForRetry(std::chrono::steady_clock::time_point at) { mRetryAt.waitUntil(at); }
    void retryingNow() { mRetryAt.clear(); }
    // When the next attempt is due while one waits; nothing otherwise.
    std::optional<std::chrono::steady_clock::time_point> retryAt() const { return mRetryAt.at(); }
    // A transfer was started for it (restart() or a blocking transfer); a record that only
    // waits its turn has not begun.
    bool begun() const { return mBegun.load(std::memory_order_relaxed); }
    void markBegun() { mBegun.store(true, std::memory_order_relaxed); }

private:
    // The one place the state changes: an impossible change is a bug and ends the process.
    void moveTo(DownloadState next);

    std::atomic<DownloadState> mState{DownloadState::Running};
    RetryTime mRetryAt;
    std::atomic<bool> mBegun{false};
    // Written before the state that publishes them.
    std::string mError;
    FailureKind mFailure = FailureKind::None;
    int mStatus = 0;
};

// Keeps the download's failure kind in the step's record unless the step noted one before.
void noteFailure(UpdateProgress& step, const DownloadProgress& download);

// The aggregator samples every half second; a rate and a time left are worth showing once two
// samples have produced a rate, that is after a second of data.
constexpr float kSampleSeconds = 0.5f;
constexpr uint64_t kSamplesForEstimate = 2;

// Totals over every download registered with one aggregator.
struct AggregateStats {
    uint64_t totalBytesReceived = 0;
    uint64_t totalExpectedBytes = 0;
    uint64_t totalHeldBefore = 0;  // of totalBytesReceived, those earlier runs left (no arrival)
    uint64_t sampleCount = 0;  // samples that produced a positive rate
    uint64_t downloadsActive = 0;
    uint64_t downloadsCompleted = 0;  // those that succeeded: a failed attempt waiting is not done
    float bytesPerSecond = 0;
    float progress = 0;
    float etaSeconds = 0;
    float previousEtaSeconds = 0;
};

class DownloadProgressAggregator {
public:
    // A new record (cancelled through `cancel`), registered for the aggregator's life. Any thread.
    std::shared_ptr<DownloadProgress> addDownload(CancelFlag& cancel);
    // Adds dt seconds; takes a sample once half a second has gathered. While every download
    // under way waits to try again there is no rate: the samples start afresh once one runs.
    // Frame thread.
    void update(float dt);
    // The statistics of the latest sample.
    AggregateStats stats() const;
    // While every download under way (begun and not ended, or waiting) waits to try again:
    // the time until the soonest of them does (at least zero). While another runs, its rate
    // stands, so nothing. Read live, not from the latest sample. Any thread.
    std::optional<std::chrono::steady_clock::duration> retryWait() const;
    // The failure kind of the earliest registered download that failed; None when none did.
    // Read it once the downloads have ended.
    FailureKind failure() const;

private:
    // The soonest retry while every download under way waits; nothing otherwise. Under mMutex.
    std::optional<std::chrono::steady_clock::time_point> soonestRetryLocked() const;

    mutable std::mutex mMutex;
    std::forward_list<std::shared_ptr<DownloadProgress>> mDownloads;  // newest first
    AggregateStats mStats;
    float mSinceSample = 0;
    // The rate's moving average starts at nothing; dividing by the weight its samples have so
    // far gives the measured rate from the first sample on, not a fifth of it.
    double mRateSum = 0;
    double mRateWeight = 0;
    uint64_t mArrived = 0;  // bytes that arrived in this run, at the latest sample
};

} // namespace update
