#include "update/download.h"

#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "qo/die.h"
#include "qo/json.h"
#include "qo/strutil.h"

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

} // namespace

namespace detail {

bool addAuthorization(net::HttpRequest& request, DownloadProgress& progress, const std::string& auth) {
    if (auth.empty()) return true;
    // Checked before formatting: a NUL would cut the text short, CR/LF would add headers.
    if (!net::isSafeHeaderLine(auth)) {
        progress.error = "Refusing to send an X-Authorization header with control characters";
        progress.failure = FailureKind::Refused;
        progress.complete = true;
        return false;
    }
    request.addHeader(qo::stringprintf("X-Authorization: %s", auth.c_str()));
    return true;
}

TransferResult runTransfer(net::HttpRequest& request, DownloadProgress& progress) {
    if (!progress.cancelFlag) qo::die("DownloadProgress without a cancel flag");
    progress.failure = FailureKind::None;
    progress.status = 0;
    request.execute();
    while (!request.isComplete()) {
        if (progress.cancelFlag->load()) {
            request.abort();
            // The abort runs on the next pump step; until then libcurl may still deliver data to
            // a sink that our caller is about to tear down.
            while (!request.isComplete()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return TransferResult::Cancelled;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        progress.bytesReceived = request.bytesRead();
    }
    const qo::StringRange error = request.error();
    if (!error.empty()) {
        progress.error = error.str();
        progress.failure = transportFailure(request.failure());
        progress.complete = true;
        return TransferResult::Failed;
    }
    qo::Ref<net::HttpResponse> response = request.response();
    if (response && response->responseCode() >= 200 && response->responseCode() <= 300) {
        progress.bytesReceived = progress.expectedBytes.load();
        return TransferResult::Succeeded;
    }
    progress.error = response && !response->results().empty() ? response->results().str() : std::string("error");
    progress.status = response ? response->responseCode() : 0;
    progress.failure = response ? statusFailure(progress.status, response->results()) : FailureKind::Unreachable;
    progress.complete = true;
    return TransferResult::Failed;
}

} // namespace detail

void download(std::shared_ptr<net::HttpLoader> loader, qo::StringRange url, DownloadProgress& progress,
              std::vector<char>& out) {
    qo::Ref<net::HttpRequest> request = loader->createRequest();
    request->setURL(url);
    detail::runTransfer(*request, progress);
    out.clear();
    if (progress.error.empty() && !progress.cancelFlag->load()) {
        if (qo::Ref<net::HttpResponse> response = request->response()) out.swap(response->resultsVector());
        progress.complete = true;
    }
}

void download(std::shared_ptr<net::HttpLoader> loader, qo::StringRange url, DownloadProgress& progress,
              const std::function<void(const char* data, size_t length)>& onData) {
    qo::Ref<net::HttpRequest> request = loader->createRequest();
    request->setURL(url);
    request->setDataHandler(onData);
    detail::runTransfer(*request, progress);
    if (progress.error.empty() && !progress.cancelFlag->load()) progress.complete = true;
}

std::string downloadString(std::shared_ptr<net::HttpLoader> loader, qo::StringRange url,
                           DownloadProgress& progress, const std::string& auth) {
    qo::Ref<net::HttpRequest> request = loader->createRequest();
    request->setURL(url);
    if (!detail::addAuthorization(*request, progress, auth)) return "";
    detail::runTransfer(*request, progress);
    if (!progress.error.empty() || progress.cancelFlag->load()) return "";
    progress.complete = true;
    qo::Ref<net::HttpResponse> response = request->response();
    return response ? response->results().str() : std::string();
}

} // namespace update
