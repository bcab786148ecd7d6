#include "update/download.h"

#include <chrono>
#include <thread>

#include "qo/die.h"
#include "qo/strutil.h"

namespace update {
namespace detail {

bool addAuthorization(net::HttpRequest& request, DownloadProgress& progress, const std::string& auth) {
    if (auth.empty()) return true;
    // Checked before formatting: a NUL would cut the text short, CR/LF would add headers.
    if (!net::isSafeHeaderLine(auth)) {
        progress.error = "Refusing to send an X-Authorization header with control characters";
        progress.complete = true;
        return false;
    }
    request.addHeader(qo::stringprintf("X-Authorization: %s", auth.c_str()));
    return true;
}

TransferResult runTransfer(net::HttpRequest& request, DownloadProgress& progress) {
    if (!progress.cancelFlag) qo::die("DownloadProgress without a cancel flag");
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
        progress.complete = true;
        return TransferResult::Failed;
    }
    qo::Ref<net::HttpResponse> response = request.response();
    if (response && response->responseCode() >= 200 && response->responseCode() <= 300) {
        progress.bytesReceived = progress.expectedBytes.load();
        return TransferResult::Succeeded;
    }
    progress.error = response && !response->results().empty() ? response->results().str() : std::string("error");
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
