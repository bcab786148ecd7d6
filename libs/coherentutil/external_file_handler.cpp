#include "coherentutil/external_file_handler.h"

#include <sys/stat.h>

#include <fstream>

#include "coherentutil/text.h"
#include "qo/cmd_line.h"
#include "qo/log.h"
#include "qo/pathutil.h"
#include "qo/special_dir.h"

namespace {

constexpr std::string_view kPrefix = "coui://ui/";

std::string defaultRoot() {
    qo::StringRange custom;
    if (qo::cmd_line::getArgVal("--uiurl", custom)) return custom.str();
    return qo::path::join(qo::getResourceDir(), "ui", qo::path::STYLE_Posix);
}

} // namespace

ExternalFileHandler::ExternalFileHandler() : mRoot(defaultRoot()) {}

ExternalFileHandler::ExternalFileHandler(std::string root) : mRoot(std::move(root)) {}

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
    std::string text = coherentutil::toUtf8(url);
    std::string path = pathFor(text);
    if (path.empty()) {
        QO_LOG_ERROR << "Can't open " << text << ": not a file of the user interface";
        response->SignalFailure();
        return;
    }
    QO_LOG_INFO << "Opening " << path;
    // A folder opens for reading on Linux and seeks to a meaningless end.
    struct stat st {};
    bool regular = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    std::ifstream in;
    if (regular) in.open(path, std::ios::in | std::ios::binary | std::ios::ate);
    std::streamoff end = regular && in ? std::streamoff(in.tellg()) : -1;
    if (!in || end < 0) {
        QO_LOG_ERROR << "Can't open " << path;
        response->SignalFailure();
        return;
    }
    size_t size = size_t(end);
    in.seekg(0);
    void* buffer = response->GetBuffer(size);
    if (!buffer) {
        QO_LOG_ERROR << "Coherent failed to allocate buffer of size " << size << " for file " << path;
        response->SignalFailure();
        return;
    }
    if (size > 0 && !in.read(static_cast<char*>(buffer), std::streamsize(size))) {
        QO_LOG_ERROR << "Can't read " << path;
        response->SignalFailure();
        return;
    }
    response->SignalSuccess();
}

void ExternalFileHandler::WriteFile(const wchar_t* url, Coherent::UI::ResourceData* data) {
    QO_LOG_ERROR << "Can't write " << coherentutil::toUtf8(url) << ". Coherent file writing is disabled.";
    data->SignalFailure();
}
