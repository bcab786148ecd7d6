/*
 * Answers the page's read requests in two ways. A URL is first turned into a virtual path, where
 * an empty string stands for a refusal. A path equal to one of the two boot names is answered from
 * a document held in memory; another path is resolved to a native file, which is read straight
 * into the response's buffer. Both boot documents are built together when a requested one is
 * empty, and stay in memory unless the cache is disabled. A request ends with exactly one signal,
 * success or failure.
 */
#include "coherentutil/synchronous_file_handler.h"

#include <fstream>
#include <stdexcept>

#include "coherentutil/coherent_ui.h"
#include "coherentutil/file_read.h"
#include "coherentutil/text.h"
#include "qo/json.h"
#include "qo/log.h"
#include "qo/pathutil.h"
#include "qo/strutil.h"

namespace {

constexpr std::string_view kPrefix = "coui:/";
constexpr std::string_view kUiFolder = "/ui/";
const char* const kBootJson = "/ui/boot.json";
const char* const kBootScript = "/ui/alpha/shared/js/boot.js";
const char* const kBootStyleSheet = "/ui/alpha/shared/css/boot.css";

// The virtual path a URL names, or "" when it names nothing below "/ui/".
std::string virtualPathFor(const wchar_t* url) {
    std::string text;
    try {
        text = url ? qo::wstr_to_utf8(url) : std::string();
    } catch (const std::exception&) {
        return {};
    }
    std::string_view view = text;
    if (view.size() < kPrefix.size() || view.substr(0, kPrefix.size()) != kPrefix) return {};
    std::string_view rest = view.substr(kPrefix.size());  // "coui://ui/a" leaves "/ui/a"
    // Cut before decoding, so an escaped "%3F" becomes a "?" in the file name and does not start a
    // query.
    rest = rest.substr(0, rest.find_first_of("?#"));
    std::string path = coherentutil::percentDecode(rest);
    // The size test also refuses "/ui/" itself, which names no file.
    if (path.size() <= kUiFolder.size() || path.compare(0, kUiFolder.size(), kUiFolder) != 0) return {};
    // Tested on the decoded path, so dots written as "%2e%2e" are seen as "..".
    if (!qo::path::staysInside(qo::StringRange(path.data() + kUiFolder.size(), path.data() + path.size()))) return {};
    return path;
}

// The native path of a virtual path, or "" when no mount holds it. Paths from data are tested
// first: the file system treats an unresolvable path as a programming error.
std::string nativePath(tesk::Filesystem& filesystem, const std::string& path) {
    if (path.empty() || path[0] != '/' || !filesystem.exists(path)) return {};
    try {
        return filesystem.getSystemPath(path, nullptr);
    } catch (const std::exception&) {
        return {};
    }
}

} // namespace

SynchronousFileHandler::SynchronousFileHandler(qo::RefNoCount<tesk::Filesystem> filesystem)
    : mFilesystem(filesystem) {}

void SynchronousFileHandler::createBootFiles() {
    // Both documents are emptied first, because the loop below appends to them and a second run
    // would otherwise double their content.
    mBootScript.clear();
    mBootStyleSheet.clear();
    try {
        std::string bootJson = nativePath(*mFilesystem, kBootJson);
        std::ifstream in;
        size_t size = 0;
        if (bootJson.empty() || !coherentutil::openForServing(bootJson, in, size))
            throw std::runtime_error(qo::stringprintf("Failed to load %s", kBootJson));
        qo::Json root = qo::Json::readFrom(in);
        if (!root.isObject()) throw std::runtime_error("Expected object as root element");

        std::vector<std::string> listed;
        for (const char* key : {"js", "css"}) {
            // Either list may be missing; the other one is still joined.
            if (!root.hasKey(key)) continue;
            qo::Json list = root.get(key);
            for (size_t i = 0; i < list.arrayLength(); ++i) {
                qo::Json entry = list.get(i);
                // An entry that is not a string becomes "null", which has no leading slash, so
                // nativePath refuses it and the build stops with "Failed to load null".
                listed.push_back(entry.isString() ? entry.asString() : "null");
            }
        }
        // The extension decides where a file goes, not the list it came from.
        for (const std::string& path : listed) {
            std::string native = nativePath(*mFilesystem, path);
            std::ifstream file;
            size_t length = 0;
            if (native.empty() || !coherentutil::openForServing(native, file, length))
                throw std::runtime_error(qo::stringprintf("Failed to load %s", path.c_str()));
            // Lower case, so "A.JS" joins the script as "a.js" does.
            std::string ext = qo::strLower(qo::path::ext(path).str());
            std::vector<char>* document = ext == ".js" ? &mBootScript : ext == ".css" ? &mBootStyleSheet : nullptr;
            if (!document) {
                QO_LOG_ERROR << "Don't know how to boot file of type " << qo::path::ext(path).str();
                // An unknown type is only skipped, while a listed file that can't be opened ends
                // the whole build.
                continue;
            }
            // Appends in list order with nothing put between files: with 100 bytes held and a file
            // of 40, the document grows to 140 and the read starts at byte 100.
            size_t at = document->size();
            document->resize(at + length);
            if (length > 0 && !file.read(document->data() + at, std::streamsize(length))) {
                // Takes the unread tail off again, so the document keeps only files that were read
                // whole.
                document->resize(at);
                throw std::runtime_error(qo::stringprintf("Failed to load %s", path.c_str()));
            }
        }
    } catch (const std::exception& e) {
        QO_LOG_ERROR << "Failed to load " << kBootJson;
        QO_LOG_ERROR << e.what();
    }
}

void SynchronousFileHandler::serveBoot(std::vector<char>& document, const char* path,
                                       Coherent::UI::ResourceResponse* response) {
    // The reference is to one of the two members, so the rebuild fills it in place. A document
    // that stays empty, as when no file of its type is listed, is built again at each request and
    // then fails.
    if (document.empty()) createBootFiles();
    if (document.empty()) {
        response->SignalFailure();
        return;
    }
    void* buffer = response->GetBuffer(document.size());
    if (!buffer) {
        QO_LOG_ERROR << "Coherent failed to allocate buffer of size " << document.size() << " for file " << path;
        response->SignalFailure();
        return;
    }
    std::copy(document.begin(), document.end(), static_cast<char*>(buffer));
    response->SignalSuccess();
    // The bytes are already in the response's buffer. Only the served document is emptied, but the
    // next request for it rebuilds both.
    if (cmdline_disable_ui_boot_cache.isSet) document.clear();
}

void SynchronousFileHandler::ReadFile(const wchar_t* url, Coherent::UI::ResourceResponse* response) {
    std::string path = virtualPathFor(url);
    if (path == kBootScript) return serveBoot(mBootScript, kBootScript, response);
    if (path == kBootStyleSheet) return serveBoot(mBootStyleSheet, kBootStyleSheet, response);

    std::string native = path.empty() ? std::string() : nativePath(*mFilesystem, path);
    std::ifstream in;
    size_t size = 0;
    if (native.empty() || !coherentutil::openForServing(native, in, size)) {
        response->SignalFailure();
        return;
    }
    void* buffer = response->GetBuffer(size);
    if (!buffer) {
        QO_LOG_ERROR << "Coherent failed to allocate buffer of size " << size << " for file " << path;
        response->SignalFailure();
        return;
    }
    // An empty file skips the read and succeeds. A file that became shorter since its size was
    // taken fails here, although the buffer was already obtained.
    if (size > 0 && !in.read(static_cast<char*>(buffer), std::streamsize(size))) {
        response->SignalFailure();
        return;
    }
    response->SignalSuccess();
}

void SynchronousFileHandler::WriteFile(const wchar_t* url, Coherent::UI::ResourceData* data) {
    std::string text;
    try {
        // A URL that can't be converted leaves the text empty; the refusal is still logged and
        // signalled.
        text = url ? qo::wstr_to_utf8(url) : std::string();
    } catch (const std::exception&) {
    }
    QO_LOG_ERROR << "Can't write " << text << ". Coherent file writing is disabled.";
    data->SignalFailure();
}
