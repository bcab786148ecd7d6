#include "update/download.h"

#include <condition_variable>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "qo/die.h"
#include "qo/json.h"
#include "qo/strutil.h"
#include "qo/taskqueue.h"

namespace update {
namespace {

FailureKind transportFailure(net::TransferFailure failure) {
    switch (failure) {
    case net::TransferFailure::Untrusted: return FailureKind::Untrusted;
    case net::TransferFailure::TimedOut: return FailureKind::TimedOut;
    case net::TransferFailure::BadReply: return FailureKind::Service;
    case net::TransferFailure::None:
    case net::TransferFailure::Unreachable: break;
    }
    return FailureKind::Unreachable;
}

// A refusal the service means for the player, such as a wrong password, comes as a client error
// with its error object; anything else that is not a success is the service failing.
FailureKind statusFailure(int status, qo::StringRange body) {
    if (status < 400 || status > 499 || body.empty()) return FailureKind::Service;
    try {
        std::istringstream in(body.str());
        const qo::Json reply = qo::Json::readFrom(in);
        if (reply.isObject() && reply.get("Message").isString()) return FailureKind::Refused;
    } catch (const std::runtime_error&) {
    }
    return FailureKind::Service;
}

// Wakes the thread that waits for a request: on the request's end and on a set cancel flag. The
// request reports its end to this handler through this queue; the report itself is not needed
// (the request says how it ended), only its arrival, so a queued report wakes the waiter without
// running, and so does a handler call.
class TransferSignal final : public net::HttpResultHandler, public qo::TaskQueue, public CancelFlag::Waiter {
public:
    void enqueue(const std::function<void()>&) override { wake(); }
    void onCompleted(qo::RefNoCount<net::HttpRequest>, qo::RefNoCount<net::HttpResponse>) override { wake(); }
    void onFailed(qo::RefNoCount<net::HttpRequest>, qo::StringRange) override { wake(); }
    void onAborted(qo::RefNoCount<net::HttpRequest>) override { wake(); }

    void wake() override {
        {
            std::lock_guard lock(mMutex);
            mSignalled = true;
        }
        mWake.notify_one();
    }

    // Until a wake came (also one that came before this call).
    void wait() {
        std::unique_lock lock(mMutex);
        mWake.wait(lock, [this] { return mSignalled; });
        mSignalled = false;
    }

private:
    std::mutex mMutex;
    std::condition_variable mWake;
    bool mSignalled = false;
};

// A record that has ended before starts again: it describes the transfer now made.
void begin(DownloadProgress& progress) {
    if (progress.state() != DownloadState::Running) progress.restart();
    progress.markBegun();
}

} // namespace

namespace detail {

bool addAuthorization(net::HttpRequest& request, DownloadProgress& progress, const std::string& auth) {
    if (auth.empty()) return true;
    // Checked before formatting: a NUL would cut the text short, CR/LF would add headers.
    if (!net::isSafeHeaderLine(auth)) {
        begin(progress);
        progress.fail("Refusing to send an X-Authorization header with control characters", FailureKind::Refused);
        return false;
    }
    request.addHeader(qo::stringprintf("X-Authorization: %s", auth.c_str()));
    return true;
}

TransferResult runTransfer(net::HttpRequest& request, DownloadProgress& progress, const std::atomic<uint64_t>* base) {
    if (!progress.cancelFlag) qo::die("DownloadProgress without a cancel flag");
    begin(progress);
    TransferSignal signal;
    // Registered before the first look at the flag: a set after that look wakes the wait.
    CancelFlag::Registration onCancel(*progress.cancelFlag, signal);
    request.setHandler(&signal, &signal);
    request.execute();
    bool cancelled = false;
    while (!request.isComplete()) {
        if (!cancelled && progress.cancelFlag->load()) {
            request.abort();
            // The abort runs on the next pump step; until then libcurl may still deliver data to
            // a sink that our caller is about to tear down, so the wait goes on until it is done.
            cancelled = true;
        }
        signal.wait();
    }
    progress.bytesReceived = (base ? base->load() : 0) + request.bytesRead();
    // Idle again: the request must not keep a handler that is about to go.
    request.setHandler(nullptr, nullptr);
    if (cancelled) {
        progress.cancel();
        return TransferResult::Cancelled;
    }
    const qo::StringRange error = request.error();
    if (!error.empty()) {
        progress.fail(error.str(), transportFailure(request.failure()));
        return TransferResult::Failed;
    }
    qo::Ref<net::HttpResponse> response = request.response();
    if (response && response->responseCode() >= 200 && response->responseCode() <= 300) {
        progress.bytesReceived = progress.expectedBytes.load();
        return TransferResult::Succeeded;
    }
    if (!response) {
        progress.fail("error", FailureKind::Unreachable);
        return TransferResult::Failed;
    }
    const int status = response->responseCode();
    progress.fail(response->results().empty() ? std::string("error") : response->results().str(),
                  statusFailure(status, response->results()), status);
    return TransferResult::Failed;
}

bool finish(DownloadProgress& progress) {
    if (progress.state() != DownloadState::Running) return false;
    if (progress.cancelFlag->load()) {
        progress.cancel();
        return false;
    }
    progress.succeed();
    return true;
}

} // namespace detail

void download(std::shared_ptr<net::HttpLoader> loader, qo::StringRange url, DownloadProgress& progress,
              std::vector<char>& out) {
    qo::Ref<net::HttpRequest> request = loader->createRequest();
    request->setURL(url);
    detail::runTransfer(*request, progress);
    out.clear();
    if (!detail::finish(progress)) return;
    if (qo::Ref<net::HttpResponse> response = request->response()) out.swap(response->resultsVector());
}

void download(std::shared_ptr<net::HttpLoader> loader, qo::StringRange url, DownloadProgress& progress,
              const std::function<void(const char* data, size_t length)>& onData) {
    qo::Ref<net::HttpRequest> request = loader->createRequest();
    request->setURL(url);
    // Counted as it arrives, for whoever watches the record while the transfer runs.
    request->setDataHandler([&progress, &onData](const char* data, size_t length) {
        progress.bytesReceived.fetch_add(length, std::memory_order_relaxed);
        onData(data, length);
    });
    detail::runTransfer(*request, progress);
    detail::finish(progress);
}

std::string downloadString(std::shared_ptr<net::HttpLoader> loader, qo::StringRange url,
                           DownloadProgress& progress, const std::string& auth) {
    qo::Ref<net::HttpRequest> request = loader->createRequest();
    request->setURL(url);
    if (!detail::addAuthorization(*request, progress, auth)) return "";
    detail::runTransfer(*request, progress);
    if (!detail::finish(progress)) return "";
    qo::Ref<net::HttpResponse> response = request->response();
    return response ? response->results().str() : std::string();
}

} // namespace update
