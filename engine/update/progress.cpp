#include "update/progress.h"

#include <algorithm>

#include "qo/die.h"
#include "qo/log.h"

namespace update {

CancelFlag::Registration::Registration(CancelFlag& flag, Waiter& waiter) : mFlag(flag), mWaiter(waiter) {
    std::lock_guard lock(mFlag.mMutex);
    mFlag.mWaiters.push_back(&mWaiter);
}

CancelFlag::Registration::~Registration() {
    // Under the lock: a setter that is waking this waiter finishes before it may go.
    std::lock_guard lock(mFlag.mMutex);
    mFlag.mWaiters.erase(std::find(mFlag.mWaiters.begin(), mFlag.mWaiters.end(), &mWaiter));
}

void CancelFlag::store(bool value) {
    mValue.store(value);
    if (!value) return;
    // A waiter that registers after this lock sees the value by its own check.
    std::lock_guard lock(mMutex);
    for (Waiter* waiter : mWaiters) waiter->wake();
}

const char* failureReason(FailureKind kind) {
    switch (kind) {
    case FailureKind::Unreachable: return "unreachable";
    case FailureKind::Untrusted: return "untrusted";
    case FailureKind::TimedOut: return "timeout";
    case FailureKind::Service: return "service";
    case FailureKind::None:
    case FailureKind::Refused: break;
    }
    return "";
}

const char* stateName(DownloadState state) {
    switch (state) {
    case DownloadState::Running: return "running";
    case DownloadState::Succeeded: return "succeeded";
    case DownloadState::Failed: return "failed";
    case DownloadState::Cancelled: return "cancelled";
    }
    return "?";
}

void DownloadProgress::moveTo(DownloadState next) {
    const DownloadState old = mState.exchange(next, std::memory_order_acq_rel);
    // A download ends once per attempt, and only a new attempt runs it again.
    const bool allowed = (old == DownloadState::Running) != (next == DownloadState::Running);
    if (!allowed) qo::dief("Download progress: impossible change %s -> %s", stateName(old), stateName(next));
    QO_LOG_DEBUG << "Download progress " << static_cast<const void*>(this) << ": " << stateName(old) << " -> "
                 << stateName(next);
}

void DownloadProgress::succeed() { moveTo(DownloadState::Succeeded); }

void DownloadProgress::fail(std::string text, FailureKind kind, int httpStatus) {
    if (state() != DownloadState::Running)
        qo::dief("Download progress: impossible change %s -> failed", stateName(state()));
    // A failure without a text would read as a success to callers that test the text.
    mError = text.empty() ? std::string("error") : std::move(text);
    mFailure = kind;
    mStatus = httpStatus;
    moveTo(DownloadState::Failed);
}

void DownloadProgress::cancel() { moveTo(DownloadState::Cancelled); }

void DownloadProgress::restart(uint64_t held) {
    markBegun();
    bytesReceived = held;
    if (state() == DownloadState::Running) return;
    moveTo(DownloadState::Running);
    mError.clear();
    mFailure = FailureKind::None;
    mStatus = 0;
}

void noteFailure(UpdateProgress& step, const DownloadProgress& download) {
    if (download.failure == FailureKind::None) return;
    FailureKind none = FailureKind::None;
    step.failure.compare_exchange_strong(none, download.failure);
}

FailureKind DownloadProgressAggregator::failure() const {
    std::lock_guard lock(mMutex);
    FailureKind earliest = FailureKind::None;
    for (const auto& d : mDownloads)
        if (d->failure != FailureKind::None) earliest = d->failure;
    return earliest;
}

std::shared_ptr<DownloadProgress> DownloadProgressAggregator::addDownload(CancelFlag& cancel) {
    auto record = std::make_shared<DownloadProgress>(&cancel);
    std::lock_guard lock(mMutex);
    mDownloads.push_front(record);
    return record;
}

std::optional<std::chrono::steady_clock::time_point> DownloadProgressAggregator::soonestRetryLocked() const {
    std::optional<std::chrono::steady_clock::time_point> soonest;
    for (const auto& d : mDownloads) {
        const auto at = d->retryAt();
        if (at) {
            if (!soonest || *at < *soonest) soonest = at;
        } else if (d->begun() && d->state() == DownloadState::Running) {
            return std::nullopt;  // one goes on
        }
    }
    return soonest;
}

std::optional<std::chrono::steady_clock::duration> DownloadProgressAggregator::retryWait() const {
    std::lock_guard lock(mMutex);
    const auto soonest = soonestRetryLocked();
    if (!soonest) return std::nullopt;
    return std::max(*soonest - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
}

AggregateStats DownloadProgressAggregator::stats() const {
    std::lock_guard lock(mMutex);
    return mStats;
}

void DownloadProgressAggregator::update(float dt) {
    std::lock_guard lock(mMutex);
    mSinceSample += dt;
    if (mSinceSample < kSampleSeconds) return;
    mSinceSample -= kSampleSeconds;

    AggregateStats& s = mStats;
    const uint64_t previous = mArrived;
    s.totalBytesReceived = s.totalExpectedBytes = s.totalHeldBefore = s.downloadsActive = s.downloadsCompleted = 0;
    mArrived = 0;
    for (const auto& d : mDownloads) {
        s.totalExpectedBytes += d->expectedBytes.load();
        const uint64_t received = d->bytesReceived.load();
        const uint64_t held = d->heldBefore.load();
        s.totalBytesReceived += received;
        s.totalHeldBefore += std::min(held, received);
        mArrived += received > held ? received - held : 0;
        ++s.downloadsActive;
        if (d->state() == DownloadState::Succeeded) ++s.downloadsCompleted;
    }
    if (soonestRetryLocked()) {
        // The rate before the outage says nothing of the one after it.
        mRateSum = mRateWeight = 0;
        s.bytesPerSecond = s.etaSeconds = s.previousEtaSeconds = 0;
        s.sampleCount = 0;
        if (s.totalExpectedBytes != 0)
            s.progress = static_cast<float>(s.totalBytesReceived) / static_cast<float>(s.totalExpectedBytes);
        return;
    }
    if (previous == 0) return;

    // A retried download starts again at 0, so the total can go backwards: that is no
    // progress, not a wrapped-around huge one. Bytes a part held already are no arrival.
    const float delta = mArrived > previous ? static_cast<float>(mArrived - previous) : 0.0f;
    if (s.totalExpectedBytes != 0)
        s.progress = static_cast<float>(s.totalBytesReceived) / static_cast<float>(s.totalExpectedBytes);
    else if (s.totalBytesReceived == 0)
        s.progress = 0;

    mRateSum = 0.9 * mRateSum + 0.1 * (static_cast<double>(delta) / kSampleSeconds);
    mRateWeight = 0.9 * mRateWeight + 0.1;
    s.bytesPerSecond = static_cast<float>(mRateSum / mRateWeight);
    if (s.bytesPerSecond > 0) {
        const uint64_t remaining =
            s.totalExpectedBytes > s.totalBytesReceived ? s.totalExpectedBytes - s.totalBytesReceived : 0;
        const float fresh = static_cast<float>(remaining) / s.bytesPerSecond;
        s.previousEtaSeconds = s.etaSeconds;
        // The first estimate is the fresh one; later ones lean on the one before, aged by the
        // time since it, until the download is far enough along to trust the fresh rate alone.
        double blended = fresh;
        if (s.sampleCount > 0) {
            const double aged = std::max(0.0, static_cast<double>(s.previousEtaSeconds) - kSampleSeconds);
            blended = static_cast<double>(fresh * s.progress) + (1.0 - static_cast<double>(s.progress)) * aged;
        }
        // More bytes than expected (progress above 1) would blend to a negative time.
        s.etaSeconds = blended > 0 ? static_cast<float>(blended) : 0.0f;
        ++s.sampleCount;
    }
}

} // namespace update
