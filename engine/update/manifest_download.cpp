#include "update/manifest_download.h"

#include <stdio.h>

#include <deque>
#include <fstream>
#include <mutex>
#include <thread>

#include "net/http.h"
#include "qo/log.h"
#include "tesk/osutil.h"
#include "qo/strutil.h"
#include "qo/uri.h"
#include "update/apply.h"
#include "update/download.h"
#include "update/support.h"

namespace update {
namespace {

// Writes next to the target and renames it over, so a reader never sees half a file. The name
// beside it is one the sweep knows as ours, so a kill in between leaves nothing for good.
bool writeWhole(const std::string& path, const std::vector<char>& bytes) {
    const std::string temp = path + kPartSuffix;
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (!out) {
            ::remove(temp.c_str());
            return false;
        }
    }
    return ::rename(temp.c_str(), path.c_str()) == 0;
}

// The destination of one attempt: the file, the running digest and the writer thread. The chunk
// callback (pump thread) queues through it; close() refuses chunks that arrive after it. Chunk
// buffers go back to a free list once written, so a transfer reuses a handful of them.
class AttemptSink {
public:
    explicit AttemptSink(const std::string& path)
        : mOut(path, std::ios::binary | std::ios::trunc), mWriter(1) {}

    bool opened() const { return mOpened; }

    void add(const char* data, size_t length) {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mClosed) return;
        std::vector<char>* chunk;
        if (mFree.empty()) {
            mBuffers.emplace_back();
            chunk = &mBuffers.back();
        } else {
            chunk = mFree.back();
            mFree.pop_back();
        }
        chunk->assign(data, data + length);
        mWriter.enqueue([this, chunk] {
            mSha.add(chunk->data(), chunk->size());
            mOut.write(chunk->data(), static_cast<std::streamsize>(chunk->size()));
            std::lock_guard<std::mutex> lock(mMutex);
            mFree.push_back(chunk);
        });
    }

    // Waits for every queued chunk and closes the file; true when every write succeeded.
    bool close() {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mClosed = true;
        }
        mWriter.shutdown();
        mOut.close();
        return !mOut.bad() && !mOut.fail();
    }

    std::string digest() { return mSha.hex(); }

private:
    std::ofstream mOut;
    bool mOpened = static_cast<bool>(mOut);
    detail::Digest mSha{detail::Digest::Sha1};
    std::mutex mMutex;
    bool mClosed = false;
    std::deque<std::vector<char>> mBuffers;  // stable addresses
    std::vector<std::vector<char>*> mFree;
    detail::WorkerPool mWriter;  // last: its thread stops before the members it uses go
};

bool downloadAndChecksum(UpdateContext& context, std::atomic<bool>& cancelled, DownloadProgress& download,
                         const std::string& url, const std::string& checksum, const std::string& path) {
    QO_LOG_INFO << "Downloading " << checksum << " to " << path;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        download.bytesReceived = 0;
        download.complete = false;
        download.error.clear();
        bool writeFailed;
        {
            AttemptSink sink(path);
            if (sink.opened()) {
                update::download(context.http(), url, download,
                                 [&sink](const char* data, size_t length) { sink.add(data, length); });
            }
            writeFailed = !sink.close() || !sink.opened();
            const std::string digest = sink.digest();
            if (writeFailed) {
                QO_LOG_ERROR << "Unable to write to output file " << path;
            } else if (cancelled) {
                QO_LOG_ERROR << "Aborting download, cancelled.";
            } else if (!download.error.empty() || !download.complete) {
                QO_LOG_ERROR << "Encountered an error downloading " << net::redactUrl(url) << ": " << download.error;
            } else if (digest != checksum) {
                QO_LOG_ERROR << "Download checksum mismatch. Expected: " << checksum << ", got: " << digest;
            } else {
                return true;
            }
        }
        if (attempt < 3) QO_LOG_WARN << "Retrying download of " << checksum << " to " << path;
    }
    QO_LOG_ERROR << "Giving up on bundle " << checksum << ": "
                 << (cancelled ? "cancelled" : "three attempts failed (see above)");
    return false;
}

// Refuses a download host this context may not use; true when it may.
bool transportAllowed(UpdateContext& context, UpdateProgress& progress, const std::string& url) {
    if (isAllowedTransport(url, context.allowPlainHttp())) return true;
    QO_LOG_ERROR << "Refusing to download " << net::redactUrl(url) << ": the download host must use HTTPS";
    ++progress.errors;
    return false;
}

} // namespace

std::shared_ptr<Manifest> downloadManifest(std::shared_ptr<UpdateContext> context,
                                           std::shared_ptr<UpdateProgress> progress, qo::StringRange name) {
    const std::string url = context->makeManifestUrl(name);
    ++progress->index;
    if (!transportAllowed(*context, *progress, url)) {
        progress->error = qo::stringprintf("Failed to download manifest: %s (the download host must use HTTPS)",
                                           name.str().c_str());
        progress->done = true;
        return nullptr;
    }
    QO_LOG_INFO << "Downloading manifest: " << net::redactUrl(url);
    DownloadProgress download(&progress->cancelled);
    std::vector<char> bytes;
    update::download(context->http(), url, download, bytes);
    if (progress->cancelled) return nullptr;

    const std::string shownUrl = net::redactUrl(url);
    auto fail = [&](const std::string& why) -> std::shared_ptr<Manifest> {
        QO_LOG_ERROR << why;
        ++progress->errors;
        progress->error = qo::stringprintf("Failed to download manifest: %s", name.str().c_str());
        progress->done = true;
        return nullptr;
    };
    if (!download.error.empty() || !download.complete) return fail(download.error);

    QO_LOG_INFO << " done!";
    QO_LOG_INFO << "Deserializing manifest";
    std::string json;
    if (!detail::inflateBuffer(bytes.data(), bytes.size(), json, context->manifestLimit()))
        return fail("Manifest " + shownUrl + " is not a complete gzip or zlib stream of at most " +
                    std::to_string(context->manifestLimit()) + " bytes");
    std::shared_ptr<Manifest> manifest;
    try {
        manifest = Manifest::fromJsonText(json);
    } catch (const std::runtime_error& e) {
        return fail("Manifest " + shownUrl + " is not JSON: " + e.what());
    }
    if (!manifest->complete) return fail("Manifest " + shownUrl + " was read only in part");

    QO_LOG_INFO << "Found " << manifest->bundles.size() << " bundles";
    context->setManifest(manifest);
    const std::string onDisk = context->manifestOnDisk();
    QO_LOG_INFO << "Writing manifest to " << onDisk;
    if (!writeWhole(onDisk, bytes)) QO_LOG_WARN << "Unable to write manifest to " << onDisk;
    progress->done = true;
    return manifest;
}

void downloadManifestEntries(std::shared_ptr<UpdateContext> context, std::shared_ptr<UpdateProgress> progress,
                             std::shared_ptr<DownloadProgressAggregator> aggregator,
                             const std::vector<ManifestBundle>& bundles) {
    {
        detail::WorkerPool pool(detail::stepPoolSize(std::thread::hardware_concurrency()));
        progress->total = static_cast<uint32_t>(bundles.size());
        const bool allowed =
            bundles.empty() || transportAllowed(*context, *progress, context->makeDownloadUrl(""));
        if (!allowed) progress->error = "Failed to download the update: the download host must use HTTPS";
        for (const ManifestBundle& bundle : bundles) {
            if (!allowed) break;
            std::shared_ptr<DownloadProgress> download = aggregator->addDownload(progress->cancelled);
            download->expectedBytes = bundle.size;
            const std::string checksum = bundle.checksum;
            if (!isValidChecksum(checksum)) {
                QO_LOG_ERROR << "Refusing bundle \"" << checksum << "\": not a lower-case SHA-1";
                ++progress->errors;
                continue;
            }
            const std::string path = context->getSystemTempPath(checksum) + ".bundle";
            const std::string url = context->makeDownloadUrl(qo::uriEncode(checksum, false, "/'!*:(),"));
            auto fetch = [context, progress, download, path, url, checksum] {
                if (progress->cancelled) return;
                if (!downloadAndChecksum(*context, progress->cancelled, *download, url, checksum, path))
                    ++progress->errors;
            };
            if (tesk::osutil::fileExists(path)) {
                QO_LOG_INFO << "Verifying on-disk file " << path;
                pool.enqueue([path, checksum, download, fetch] {
                    if (readAndChecksum(path, nullptr) == checksum) {
                        QO_LOG_INFO << "Skipping " << path << ", checksum matches.";
                        download->bytesReceived = download->expectedBytes.load();
                        download->complete = true;
                        return;
                    }
                    fetch();
                });
            } else {
                pool.enqueue(fetch);
            }
        }
        pool.shutdown();
    }
    if (progress->errors && progress->error.empty())
        progress->error = "Failed to download one or more files. Check log for details.";
    progress->done = true;
}

} // namespace update
