// LauncherGUI: the protocol of the long operations (one at a time, numbered, one result each),
// progress reports to the page, and the operations' front halves.
#include <algorithm>
#include <chrono>
#include <sstream>

#include "launcher/launcher_gui.h"
#include "qo/log.h"
#include "qo/printutil.h"
#include "qo/strutil.h"
#include "update/progress.h"

namespace {

// Runs one long operation at a time on a worker thread and hands its progress and result back to
// the page. A front half claims mBusy, checks its arguments and gives startOperation a worker; it
// returns the operation's number as text, or an empty string when nothing was started. The worker
// shows its steps through setProgress and ends in publish, which stores the result and frees
// mBusy. deliver, called repeatedly with the elapsed time, raises what is stored to the page.
// mProgressMutex guards the progress record and aggregator, mResultMutex the stored result.
std::string bytesText(uint64_t count) {
    std::ostringstream out;
    out << qo::Bytes(count);
    return out.str();
}

} // namespace

std::string LauncherGUI::jMsg(qo::StringRange text) {
    qo::Json object = qo::Json::makeObject();
    object.set("Message", qo::Json::makeString(text));
    return object.asString();
}

// ErrorCode is -1 for every failure, so only Reason tells kinds apart; a null or empty reason
// leaves that key out.
std::string LauncherGUI::jError(qo::StringRange text, const char* reason) {
    qo::Json object = qo::Json::makeObject();
    object.set("ErrorCode", qo::Json::makeNumber(-1));
    object.set("Message", qo::Json::makeString(text));
    if (reason && *reason) object.set("Reason", qo::Json::makeString(reason));
    return object.asString();
}

namespace {

// What the player reads for each kind of failure, when asking the service and a download server.
struct FailureSentences {
    update::FailureKind kind;
    const char* service;
    const char* downloadHost;
};
// A kind without a row here makes transferFailure return an empty string, so a new kind that the
// player should read about needs its own row.
const FailureSentences kFailureSentences[] = {
    {update::FailureKind::Unreachable, "Cannot reach the Vorn service. Check your internet connection and try again.",
     "Cannot reach the download server. Check your internet connection and try again."},
    {update::FailureKind::TimedOut, "The Vorn service did not answer in time. Try again in a moment.",
     "The download server did not answer in time. Try again in a moment."},
    {update::FailureKind::Untrusted, "The connection to the Vorn service could not be trusted, so it was not used.",
     "The connection to the download server could not be trusted, so it was not used."},
    {update::FailureKind::Service, "The Vorn service has a problem right now. Try again later.",
     "The download server has a problem right now. Try again later."},
};

} // namespace

// Returns the error object for the page, or an empty string when the kind has no sentence and the
// caller has to judge the reply itself. The detail goes to the log only; the player reads the
// fixed sentence for the peer.
std::string LauncherGUI::transferFailure(update::FailureKind kind, const std::string& detail, const char* what,
                                         Peer peer) const {
    const char* sentence = nullptr;
    for (const FailureSentences& s : kFailureSentences)
        if (s.kind == kind) sentence = peer == Peer::Service ? s.service : s.downloadHost;
    // No failure, or the peer's own refusal.
    if (!sentence) return std::string();
    // A reply body can be long or hold anything; the log gets one bounded line of it.
    std::string shown = detail.substr(0, 300);
    // Line breaks and other control bytes become spaces. The cast matters where char is signed:
    // bytes of UTF-8 text from 0x80 up would otherwise compare as negative and be blanked too.
    for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    // Asked before the general warning, so a failure caused by the CA file is logged once, with
    // that cause.
    if (std::string missing = caFileFailure(kind, shown, what); !missing.empty()) return missing;
    QO_LOG_WARN << what << " failed: " << shown;
    return jError(sentence, update::failureReason(kind));
}

// Returns an empty string unless the kind is Untrusted and mCaFailure holds a sentence;
// transferFailure then goes on with its own.
std::string LauncherGUI::caFileFailure(update::FailureKind kind, const std::string& detail, const char* what) const {
    // Without its CA file the launcher trusts no peer: the file is the cause, not the peer.
    if (kind != update::FailureKind::Untrusted || mCaFailure.empty()) return std::string();
    QO_LOG_WARN << what << " failed without the CA file " << mCaPath << ", which could not be written: " << detail;
    // The reason is "storage" and not the one for Untrusted, because the fault lies on this
    // machine's disk.
    return jError(mCaFailure, "storage");
}

std::string LauncherGUI::transferFailure(const update::DownloadProgress& download, const char* what,
                                         Peer peer) const {
    return transferFailure(download.failure, download.error, what, peer);
}

// Builds one report. The "download" object is present only while downloads are active or the
// step's own transfer waits for a retry; downloads may be null.
qo::Json LauncherGUI::progressJson(const update::UpdateProgress& record,
                                   const update::DownloadProgressAggregator* downloads) {
    qo::Json json = qo::Json::makeObject();
    json.set("message", qo::Json::makeString(record.message));
    // A full disk fails every file after it: the player is told that once, in the step's
    // message, not as a count of files.
    const uint32_t errors = record.errors.load(), storage = record.storageErrors.load();
    // The two counters are read one after the other while a worker may be raising them, so storage
    // can come out larger. With errors 2 and storage 3 an unsigned subtraction would wrap to
    // 4294967295; the test gives 0. With 5 and 1 the page gets 4.
    json.set("errors", qo::Json::makeNumber(errors > storage ? errors - storage : 0));
    json.set("index", qo::Json::makeNumber(record.index.load()));
    json.set("total", qo::Json::makeNumber(record.total.load()));
    // Rounds up and shows at least one second: a wait of 2.3 s reads as 3, and one that is just
    // over reads as 1, never 0.
    auto retrying = [](std::chrono::steady_clock::duration wait) {
        const long long seconds = std::max<long long>(1, std::chrono::ceil<std::chrono::seconds>(wait).count());
        return qo::Json::makeString(qo::stringprintf("Connection lost, trying again in %lld s", seconds));
    };
    const update::AggregateStats none;
    // One snapshot serves both branches below, so they agree on the active count and at most one
    // of them sets "download".
    const update::AggregateStats s = downloads ? downloads->stats() : none;
    if (s.downloadsActive == 0) {
        // The step's own transfer (the manifest's) waits as a bundle's does, and is shown so.
        if (const auto at = record.retry.at()) {
            qo::Json d = qo::Json::makeObject();
            // The retry time may already have passed; the negative wait is raised to zero, which
            // the text then shows as 1 s.
            d.set("retrying", retrying(std::max(*at - std::chrono::steady_clock::now(),
                                                std::chrono::steady_clock::duration::zero())));
            d.set("bytesPerSecond", qo::Json::makeString(""));
            json.set("download", d);
        }
    }
    if (downloads) {
        // The aggregator counts its registered downloads at each sample.
        if (s.downloadsActive > 0) {
            qo::Json d = qo::Json::makeObject();
            // A rate, and with it a time left, from a second of data on; none while an attempt
            // waits to be tried again, which the page shows in their place.
            const bool estimated = s.sampleCount >= update::kSamplesForEstimate;
            if (const auto wait = downloads->retryWait()) {
                d.set("retrying", retrying(*wait));
                d.set("bytesPerSecond", qo::Json::makeString(""));
            } else {
                d.set("bytesPerSecond", qo::Json::makeString(estimated ? bytesText(uint64_t(s.bytesPerSecond)) + "/s"
                                                                       : std::string("Calculating ...")));
            }
            d.set("etaSeconds", qo::Json::makeNumber(double(s.etaSeconds)));
            d.set("totalExpectedBytes", qo::Json::makeNumber(s.totalExpectedBytes));
            d.set("totalBytesReceived", qo::Json::makeNumber(s.totalBytesReceived));
            d.set("downloadsActive", qo::Json::makeNumber(s.downloadsActive));
            d.set("downloadsCompleted", qo::Json::makeNumber(s.downloadsCompleted));
            d.set("bytesProgress",
                  qo::Json::makeString(bytesText(s.totalBytesReceived) + " / " + bytesText(s.totalExpectedBytes)));
            json.set("download", d);
        }
    }
    return json;
}

// [SECTION] Protocol

bool LauncherGUI::claim() { return !mBusy.exchange(true); }

// The caller must hold the claim on mBusy. Where no worker starts, the claim is given back here
// and the result is empty; otherwise publish gives it back.
std::string LauncherGUI::startOperation(Worker worker) {
    if (mShuttingDown.load()) {
        mBusy = false;
        return std::string();
    }
    ++mAsyncCounter;
    // Shared because the worker's closure must be copyable to fit std::function, and because the
    // id is still read here after the thread has started.
    auto op = std::make_shared<Operation>();
    op->id = qo::stringprintf("%d", int32_t(mAsyncCounter));
    try {
        startWorkerThread([this, op, worker = std::move(worker)] { runWorker(*op, worker); });
    } catch (const std::exception& e) {
        // Nothing runs: the number is given back and the next operation may start.
        --mAsyncCounter;
        mBusy = false;
        QO_LOG_ERROR << "Could not start the worker of an operation: " << e.what();
        return std::string();
    }
    return op->id;
}

// The join also waits for the end of the previous publish, which clears the progress record after
// freeing mBusy; without it that late clearing could wipe the new operation's record. Assigning
// over a thread that is still joinable would end the process.
void LauncherGUI::startWorkerThread(std::function<void()> work) {
    // The previous worker has published (the busy flag was free), so it is ending now.
    if (mWorker.joinable()) mWorker.join();
    mWorker = std::thread(std::move(work));
}

// An exception leaving a thread's function ends the process, so everything is caught here and
// turned into a failed result. If the worker had already published before it threw, publish
// ignores the second result.
void LauncherGUI::runWorker(Operation& op, const Worker& worker) {
    try {
        worker(op);
    } catch (const std::exception& e) {
        QO_LOG_ERROR << "Operation " << op.id << " failed: " << e.what();
        publish(op, false, jError(e.what()));
    } catch (...) {
        QO_LOG_ERROR << "Operation " << op.id << " failed";
        publish(op, false, jError("Unknown error"));
    }
    // Every operation ends with a result, so the busy flag never stays set.
    if (!op.published) publish(op, false, jError("The operation ended without a result"));
}

// Only the first result of an operation counts. mProgressMutex is taken inside mResultMutex here,
// so code that holds mProgressMutex must not go on to take mResultMutex, or the two threads could
// deadlock.
void LauncherGUI::publish(Operation& op, bool success, const std::string& text) {
    if (op.published) return;
    op.published = true;
    std::lock_guard<std::mutex> lock(mResultMutex);
    mResultPending = true;
    mResultSuccess = success;
    mResultText = text;
    mResultId = op.id;
    mBusy = false;
    setProgress(nullptr);
}

// Takes ownership of the record; null means no step is running. Each call drops the share held in
// the earlier record and starts a new aggregator, so one step's download figures don't run into
// the next.
void LauncherGUI::setProgress(update::UpdateProgress* record) {
    std::shared_ptr<update::UpdateProgress> owned(record);
    // A step that starts while the launcher is going away stops at its first test.
    if (owned && mShuttingDown.load()) owned->cancelled = true;
    std::lock_guard<std::mutex> lock(mProgressMutex);
    mProgress = std::move(owned);
    mAggregator = std::make_shared<update::DownloadProgressAggregator>();
}

// Progress goes out before the result, so a report raised in this call can't follow the result of
// its own operation.
void LauncherGUI::deliver(float dt) {
    {
        std::lock_guard<std::mutex> lock(mProgressMutex);
        if (mAggregator) mAggregator->update(dt);
        const auto now = std::chrono::system_clock::now();
        if (mBusy.load() && mProgress && !mProgress->cancelled.load() && now > mNextProgressTime) {
            if (mView) raiseAsyncProgress(progressJson(*mProgress, mAggregator.get()).asString());
            // Limits reports to about ten a second, however often deliver is called.
            mNextProgressTime = now + std::chrono::milliseconds(100);
        }
    }
    {
        std::lock_guard<std::mutex> lock(mResultMutex);
        // Without a view the result stays pending and is raised by a later call.
        if (mResultPending && mView) {
            raiseAsyncResult(mResultId, mResultSuccess, mResultText);
            mResultPending = false;
        }
    }
    if (!mView) return;
    std::vector<std::pair<std::string, std::string>> failed;
    {
        std::lock_guard<std::mutex> lock(mOpenFailures->mutex);
        // The list is emptied under the lock and raised after it is released, so a thread
        // reporting another failure doesn't wait for the page.
        failed.swap(mOpenFailures->failed);
    }
    for (const auto& [what, target] : failed) raiseOpenFailed(what, target);
}

// Only sets a flag on the current record. The worker has to notice it and still publish a result;
// mBusy stays set until then.
void LauncherGUI::asyncCancel() {
    if (!mBusy.load()) return;
    std::lock_guard<std::mutex> lock(mProgressMutex);
    if (mProgress) mProgress->cancelled = true;
}

// Returns true when the launcher is shutting down, false when the whole duration has passed. The
// flag is tested before waiting too, so a shutdown already under way returns at once.
bool LauncherGUI::sleepUnlessShuttingDown(std::chrono::milliseconds duration) {
    std::unique_lock<std::mutex> lock(mShutdownMutex);
    return mShutdownSignal.wait_for(lock, duration, [this] { return mShuttingDown.load(); });
}

void LauncherGUI::notAvailable(Operation& op, const char* what) {
    QO_LOG_ERROR << "Operation " << what << " is not available in this build";
    publish(op, false, jError(std::string(what) + " is not available in this build"));
}

// [SECTION] Front halves of the operations

std::string LauncherGUI::vornNetLogin(std::string user, std::string password) {
    if (!claim()) return std::string();
    if (user.empty() || password.empty()) {
        // The claim was taken before the arguments were checked, so it has to be given back on
        // this path, or no later operation could start.
        mBusy = false;
        return std::string();
    }
    return startOperation([this, user, password](Operation& op) { loginWorker(op, user, password); });
}

std::string LauncherGUI::vornNetLoginWithTicket(std::string user, std::string ticket) {
    if (!claim()) return std::string();
    if (user.empty() || ticket.empty()) {
        mBusy = false;
        return std::string();
    }
    {
        std::lock_guard<std::mutex> lock(mSessionMutex);
        // The ticket reaches the worker through this member and not as an argument, so it must be
        // stored before the operation starts.
        mSessionTicket = ticket;
    }
    return startOperation([this](Operation& op) { loginWithTicketWorker(op); });
}

// Runs as an operation, so the ticket isn't cleared while another operation is at work. The result
// is the plain text "signed out", not a JSON object.
std::string LauncherGUI::vornNetLogout() {
    if (!claim()) return std::string();
    return startOperation([this](Operation& op) {
        {
            std::lock_guard<std::mutex> lock(mSessionMutex);
            mSessionTicket.clear();
        }
        publish(op, true, "signed out");
    });
}

std::string LauncherGUI::asyncStub(bool forceError) {
    if (!claim()) return std::string();
    return startOperation([this, forceError](Operation& op) {
        auto* record = new update::UpdateProgress;
        // Filled in before setProgress, because from then on deliver may read the message from
        // another thread.
        record->message = "Simulating an async task";
        setProgress(record);
        // A test operation: it ignores the cancel flag, but not the launcher going away.
        sleepUnlessShuttingDown(std::chrono::seconds(2));
        if (forceError)
            publish(op, false, jError("Async stub forced error"));
        else
            publish(op, true, jMsg("Async stub success"));
    });
}

// Empty arguments are not refused here; they go to the worker as given. The closure holds copies,
// since the worker outlives this call.
std::string LauncherGUI::checkManifest(std::string stream, std::string minimalBuildId) {
    if (!claim()) return std::string();
    return startOperation([this, stream, minimalBuildId](Operation& op) { checkManifestWorker(op, stream, minimalBuildId); });
}

std::string LauncherGUI::launch(std::string stream, std::string extraArgs) {
    if (!claim()) return std::string();
    return startOperation([this, stream, extraArgs](Operation& op) { launchWorker(op, stream, extraArgs); });
}

std::string LauncherGUI::launchOffline(std::string extraArgs) {
    if (!claim()) return std::string();
    return startOperation([this, extraArgs](Operation& op) { launchOfflineWorker(op, extraArgs); });
}

std::string LauncherGUI::getAccountInfo(std::string email) {
    if (!claim()) return std::string();
    if (email.empty()) {
        // An empty address looks the same to the caller as a busy launcher: both give an empty
        // string and no result follows.
        mBusy = false;
        return std::string();
    }
    return startOperation([this, email](Operation& op) { accountInfoWorker(op, email); });
}

std::string LauncherGUI::checkLauncher() {
    if (!claim()) return std::string();
    return startOperation([this](Operation& op) { checkLauncherWorker(op); });
}

std::string LauncherGUI::listStreams() {
    if (!claim()) return std::string();
    return startOperation([this](Operation& op) { listStreamsWorker(op); });
}
