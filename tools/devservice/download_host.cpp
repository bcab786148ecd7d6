/*
 * Serves files held in memory under one title folder and acts out each file's configured faults on
 * the way. Publishing and fault setting fill a map of files guarded by one mutex. The single
 * catch-all route looks a request up there, counts the attempt and settles the answer while
 * holding that mutex. The body goes out afterwards, without the lock, through a content provider
 * that owns its bytes and handles pauses, stalls and cut-offs.
 */
#include "tools/devservice/download_host.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace devservice {

namespace {
// Pieces of a file sent at its pace, and of one sent as fast as the client takes it.
constexpr size_t kPiece = 16384;
constexpr size_t kFastPiece = 256 * 1024;
}

DownloadHost::DownloadHost(Options options) : mOptions(std::move(options)) {
    loopback::HttpServer::Options o;
    o.tls = mOptions.tls;
    o.extraRoutes = [this](httplib::Server& s, loopback::HttpServer&) {
        s.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
    };
    mServer = std::make_unique<loopback::HttpServer>(o);
}

// The route holds this object's address, so the server has to go while the files and the mutex
// still exist.
DownloadHost::~DownloadHost() { mServer.reset(); }

void DownloadHost::publish(const publish::Publication& publication) {
    for (const auto& [name, bytes] : publication.files(mOptions.manifestName)) put(name, bytes);
}

// Replaces only the bytes: a fault set earlier and the attempt count carry over to the new
// content.
void DownloadHost::put(const std::string& name, std::string bytes) {
    std::lock_guard<std::mutex> lock(mMutex);
    mFiles[name].bytes = std::make_shared<const std::string>(std::move(bytes));
}

// Restarts the count, so "the first k attempts" begin with the next request. A name not yet put
// gets an entry with an empty body.
void DownloadHost::setFault(const std::string& name, Fault fault) {
    std::lock_guard<std::mutex> lock(mMutex);
    File& f = mFiles[name];
    f.fault = fault;
    f.attempts = 0;
}

std::string DownloadHost::url(const std::string& name) const {
    return downloadUrl() + mOptions.titleFolder + "/" + name + mOptions.authSuffix;
}

size_t DownloadHost::hits(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mFiles.find(name);
    return it == mFiles.end() ? 0 : it->second.attempts;
}

size_t DownloadHost::refused() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mRefused;
}

void DownloadHost::serve(const httplib::Request& req, httplib::Response& res) {
    const std::string prefix = "/" + mOptions.titleFolder + "/";
    const std::string& target = req.target;
    const std::string& suffix = mOptions.authSuffix;
    std::lock_guard<std::mutex> lock(mMutex);
    // A target outside the title folder is refused and counted in the same way as a wrong suffix;
    // neither adds to a file's attempts.
    if (target.size() < suffix.size() || target.compare(target.size() - suffix.size(), suffix.size(), suffix) != 0 ||
        target.compare(0, prefix.size(), prefix) != 0) {
        ++mRefused;
        res.status = 403;
        res.set_content("forbidden", "text/plain");
        return;
    }
    // With folder "stable" and suffix "?sig=dev", "/stable/hashed/ab?sig=dev" has 25 characters;
    // less 8 and 8, the 9 of "hashed/ab" remain.
    const std::string name = target.substr(prefix.size(), target.size() - prefix.size() - suffix.size());
    auto it = mFiles.find(name);
    if (it == mFiles.end()) {
        res.status = 404;
        res.set_content("not found", "text/plain");
        return;
    }
    File& file = it->second;
    const int attempt = static_cast<int>(++file.attempts);
    const auto now = std::chrono::steady_clock::now();
    if (attempt == 1) file.firstAttempt = now;
    const Fault& f = file.fault;
    const bool away = now - file.firstAttempt < std::chrono::milliseconds(f.dropForMs);
    if (f.missing) {
        res.status = 404;
        res.set_content("not found", "text/plain");
        return;
    }
    if (attempt <= f.failFirst) {
        res.status = 500;
        return;
    }
    // Shared, not copied: a request in flight keeps the bytes it started with, also when the
    // file is replaced meanwhile. Only a fault that changes the body makes a copy of its own.
    std::shared_ptr<const std::string> body = file.bytes;
    // Taken before the body is halved, so a truncated reply still promises the full length.
    size_t announced = body->size();
    // With failFirst 1, truncateFirst 2 and corruptFirst 1, attempt 1 gets a 500, attempts 2 and 3
    // half the file, attempt 4 a changed byte, and attempt 5 the true bytes.
    const int afterFail = attempt - f.failFirst;
    if (afterFail <= f.truncateFirst || away) {
        body = std::make_shared<const std::string>(body->substr(0, body->size() / 2));
    } else if (!body->empty() && (f.corruptFirst < 0 || afterFail - f.truncateFirst <= f.corruptFirst)) {
        auto changed = std::make_shared<std::string>(*body);
        (*changed)[changed->size() / 2] ^= 0x5a;
        body = std::move(changed);
    }
    const int slowMs = f.slowMs;
    // At a set rate each piece is a twentieth of a second's worth, so that progress moves evenly.
    const size_t piece = f.bytesPerSecond > 0 ? std::clamp<size_t>(size_t(f.bytesPerSecond) / 20, 1, kPiece)
                         : slowMs > 0 || f.stall ? kPiece
                                                 : kFastPiece;
    // Worked out from the clamped piece, so the rate holds: 1000000 bytes per second gives 16384
    // bytes every 16384 microseconds.
    const auto pacing = f.bytesPerSecond > 0
                            ? std::chrono::microseconds(int64_t(piece) * 1000000 / int64_t(f.bytesPerSecond))
                            : std::chrono::microseconds(0);
    // Without a stall this lies past the end, so an offset equal to the body's size still reaches
    // the truncation check.
    const size_t stallAt = f.stall ? body->size() / 2 : body->size() + 1;
    loopback::HttpServer* server = mServer.get();
    res.set_content_provider(announced, "application/octet-stream",
                             [body, slowMs, piece, pacing, stallAt, server](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset >= stallAt) {
                                     while (!server->stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                     return false;
                                 }
                                 if (offset >= body->size()) return false;  // truncated: drop the connection
                                 if (slowMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(slowMs));
                                 if (pacing.count() > 0) std::this_thread::sleep_for(pacing);
                                 if (server->stopping() || !sink.is_writable()) return false;
                                 // Stopping at stallAt keeps a piece from running past the halfway
                                 // point.
                                 size_t n = std::min({piece, body->size() - offset, stallAt - offset});
                                 return sink.write(body->data() + offset, n);
                             });
}

} // namespace devservice
