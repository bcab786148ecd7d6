#include "update/manifest_download.h"

#include <stdio.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "qo/log.h"
#include "tesk/osutil.h"
#include "qo/strutil.h"
#include "qo/uri.h"
#include "update/download.h"
#include "update/support.h"

namespace update {
namespace {

// Writes next to the target and renames it over, so a reader never sees half a file.
bool writeWhole(const std::string& path, const std::vector<char>& bytes) {
    const std::string temp = path + ".part";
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
// callback (pump thread) queues through it; close() refuses chunks that arrive after it.
class AttemptSink {
public:
    explicit AttemptSink(const std::string& path)
        : mOut(path, std::ios::binary | std::ios::trunc), mWriter(1) {}

    bool opened() const { return mOpened; }

    void add(const char* data, size_t length) {
        auto chunk = std::make_shared<std::vector<char>>(data, data + length);
        std::lock_guard<std::mutex> lock(mMutex);
        if (mClosed) return;
        mWriter.enqueue([this, chunk] {
            mSha.add(chunk->data(), chunk->size());
            mOut.write(chunk->data(), static_cast<std::streamsize>(chunk->size()));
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
                QO_LOG_ERROR << "Encountered an error downloading " << url << ": " << download.error;
            } else if (digest != checksum) {
                QO_LOG_ERROR << "Download checksum mismatch. Expected: " << checksum << ", got: " << digest;
            } else {
                return true;
            }
        }
        if (attempt < 3) QO_LOG_WARN << "Retrying download of " << checksum << " to " << path;
    }
    return false;
}

} // namespace

std::shared_ptr<Manifest> downloadManifest(std::shared_ptr<UpdateContext> context,
                                           std::shared_ptr<UpdateProgress> progress, qo::StringRange name) {
    const std::string url = context->makeManifestUrl(name);
    ++progress->index;
    QO_LOG_INFO << "Downloading manifest: " << url;
    DownloadProgress download(&progress->cancelled);
    std::vector<char> bytes;
    update::download(context->http(), url, download, bytes);
    if (progress->cancelled) return nullptr;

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
    if (!detail::inflateBuffer(bytes.data(), bytes.size(), json))
        return fail("Manifest " + url + " is not a complete gzip or zlib stream");
    std::shared_ptr<Manifest> manifest;
    try {
        manifest = Manifest::fromJsonText(json);
    } catch (const std::runtime_error& e) {
        return fail("Manifest " + url + " is not JSON: " + e.what());
    }
    if (!manifest->complete) return fail("Manifest " + url + " was read only in part");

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
        for (const ManifestBundle& bundle : bundles) {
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
    if (progress->errors) progress->error = "Failed to download one or more files. Check log for details.";
    progress->done = true;
}

} // namespace update
