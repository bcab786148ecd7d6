/*
 * Runs one blocking HTTP request and turns its outcome into a JSON value, looking at the cancel
 * flag and the progress record before it parses the body.
 */
#include "update/json_request.h"

#include <sstream>
#include <stdexcept>

#include "update/download.h"

namespace update {
namespace {

qo::Json makeError(qo::StringRange message, int code) {
    qo::Json error = qo::Json::makeObject();
    error.set("ErrorCode", qo::Json::makeNumber(code));
    qo::Json text;
    try {
        text = qo::Json::makeString(message);
    } catch (const std::runtime_error&) {
        // A reply body need not be UTF-8; the error object must still be made.
        std::string ascii = message.str();
        // One question mark per byte, so the text keeps its length.
        for (char& c : ascii)
            if (static_cast<unsigned char>(c) >= 0x80) c = '?';
        text = qo::Json::makeString(ascii);
    }
    error.set("Message", text);
    return error;
}

} // namespace

qo::Json jsonRequest(std::shared_ptr<net::HttpLoader> loader, qo::StringRange url, qo::StringRange postData,
                     qo::StringRange contentType, DownloadProgress& progress, const std::string& auth) {
    qo::Ref<net::HttpRequest> request = loader->createRequest();
    request->setURL(url);
    if (!postData.empty()) request->setPostData(postData, contentType);
    // A refused `auth` skips the transfer but has already failed the record, so it is reported
    // below like a failed transfer.
    if (detail::addAuthorization(*request, progress, auth)) detail::runTransfer(*request, progress);
    // A cancel wins over whatever the transfer did.
    if (!progress.error.empty() && !progress.cancelFlag->load()) return makeError(progress.error, -1);
    // The record ends before the body is parsed, so a body that is not JSON throws with the record
    // already succeeded.
    if (!detail::finish(progress)) return qo::Json();

    qo::Ref<net::HttpResponse> response = request->response();
    if (!response || response->results().empty()) return qo::Json::makeObject();
    std::istringstream in(response->results().str());
    return qo::Json::readFrom(in);
}

qo::Json jsonRequest(std::shared_ptr<net::HttpLoader> loader, qo::StringRange url, DownloadProgress& progress,
                     const std::string& auth) {
    // The empty post data makes this a GET.
    return jsonRequest(std::move(loader), url, qo::StringRange(), qo::StringRange(), progress, auth);
}

} // namespace update
