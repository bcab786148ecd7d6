/*
 * Turns a URL from the UI library into a native path below one root folder and copies that file
 * into a buffer the library supplies. An empty path is the one sign of refusal, covering a URL
 * that cannot be converted, a foreign prefix and a path that leaves the root. The root is set at
 * construction and is the only state.
 */
#include "coherentutil/external_file_handler.h"

#include <fstream>

#include "coherentutil/file_read.h"
#include "coherentutil/text.h"
#include "qo/cmd_line.h"
#include "qo/log.h"
#include "qo/pathutil.h"
#include "qo/special_dir.h"
#include "qo/strutil.h"
#include "tesk/osutil.h"

namespace {

constexpr std::string_view kPrefix = "coui://ui/";

std::string defaultRoot() {
    qo::StringRange custom;
    if (qo::cmd_line::getArgVal("--uiurl", custom)) return custom.str();
    return qo::path::join(qo::getResourceDir(), "ui", qo::path::STYLE_Posix);
}

// The library's URL as UTF-8; false for wide text that has no UTF-8 form.
bool urlText(const wchar_t* url, std::string& text) {
    try {
        text = url ? qo::wstr_to_utf8(url) : std::string();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace

ExternalFileHandler::ExternalFileHandler() : mRoot(defaultRoot()) {}

ExternalFileHandler::ExternalFileHandler(std::string root) : mRoot(std::move(root)) {}

// The query is cut before decoding, so an escaped question mark stays part of the name:
// "a%3Fb.png?v=2" becomes "a?b.png". The inside check comes after decoding, so that "%2e%2e/x" is
// judged as "../x".
std::string ExternalFileHandler::pathFor(qo::StringRange url) const {
    std::string_view text = url.view();
    if (text.size() < kPrefix.size() || text.substr(0, kPrefix.size()) != kPrefix) return {};
    std::string_view rest = text.substr(kPrefix.size());
    rest = rest.substr(0, rest.find_first_of("?#"));
    std::string relative = qo::path::posixToNative(coherentutil::percentDecode(rest));
    if (!qo::path::staysInside(relative)) return {};
    return qo::path::join(mRoot, relative, qo::path::STYLE_Posix);
}

void ExternalFileHandler::ReadFile(const wchar_t* url, Coherent::UI::ResourceResponse* response) {
    std::string text;
    // If the conversion fails, text stays empty and so does the name in the log line below.
    std::string path = urlText(url, text) ? pathFor(text) : std::string();
    if (path.empty()) {
        QO_LOG_ERROR << "Can't open " << text << ": not a file of the user interface";
        response->SignalFailure();
        return;
    }
    QO_LOG_INFO << "Opening " << path;
    std::ifstream in;
    size_t size = 0;
    if (!coherentutil::openForServing(path, in, size)) {
        QO_LOG_ERROR << "Can't open " << path;
        response->SignalFailure();
        return;
    }
    void* buffer = response->GetBuffer(size);
    if (!buffer) {
        QO_LOG_ERROR << "Coherent failed to allocate buffer of size " << size << " for file " << path;
        response->SignalFailure();
        return;
    }
    // An empty file skips the read and succeeds, provided GetBuffer(0) returned a non-null
    // pointer.
    if (size > 0 && !tesk::osutil::read(in, path, static_cast<char*>(buffer), size)) {
        QO_LOG_ERROR << "Can't read " << path;
        response->SignalFailure();
        return;
    }
    response->SignalSuccess();
}

// The conversion result is ignored because the text serves only the log line; the request fails
// either way.
void ExternalFileHandler::WriteFile(const wchar_t* url, Coherent::UI::ResourceData* data) {
    std::string text;
    urlText(url, text);
    QO_LOG_ERROR << "Can't write " << text << ". Coherent file writing is disabled.";
    data->SignalFailure();
}
