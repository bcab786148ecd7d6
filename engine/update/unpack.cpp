#include "update/unpack.h"

#include <errno.h>

#include <fstream>
#include <thread>
#include <unordered_set>

#include "qo/log.h"
#include "tesk/osutil.h"
#include "update/support.h"

namespace update {
namespace {

void extract(UpdateContext& context, UpdateProgress& progress, detail::StorageFailure& storage,
             const ManifestBundle& bundle, const ManifestEntry& entry) {
    if (progress.cancelled) return;
    ++progress.index;
    const std::string bundlePath = context.getSystemTempPath(bundle.checksum) + ".bundle";
    const std::string outPath = context.getSystemTempPath(entry.checksum);
    auto in = tesk::osutil::openFile<std::ifstream>(bundlePath, std::ios::binary);
    if (!in) {
        QO_LOG_ERROR << "Failed to open input bundle for " << bundle.checksum << ", path: " << bundlePath;
        ++progress.errors;
        return;
    }
    auto out = tesk::osutil::openFile<std::ofstream>(outPath, std::ios::binary | std::ios::trunc);
    if (!out) {
        storage.note(errno, outPath);
        QO_LOG_ERROR << "Failed to open output target file for bundle entry " << entry.filename << " from bundle "
                     << bundle.checksum << ", path: " << outPath;
        ++progress.errors;
        return;
    }
    detail::Digest sha(detail::Digest::Sha1);
    // The reason of the first failed write, taken before anything else can change errno.
    int writeError = 0;
    auto put = [&](const char* data, size_t n) {
        if (!tesk::osutil::write(out, outPath, data, n) && !writeError) writeError = errno;
    };
    in.seekg(static_cast<std::streamoff>(entry.offset));
    if (entry.sizeZ == 0) {
        QO_LOG_INFO << "Unbundling " << entry.filename << " as " << outPath;
        if (entry.size > 0) {
            ChunkedReader reader(in, kChunkSize, static_cast<int64_t>(entry.size), bundlePath);
            while (reader.readBytes()) {
                put(reader.buffer.data(), reader.buffer.size());
                sha.add(reader.buffer.data(), reader.buffer.size());
            }
            if (reader.error) {
                ++progress.errors;
                QO_LOG_ERROR << "Error reading bundle " << bundle.checksum;
                return;
            }
        }
    } else {
        QO_LOG_INFO << "Decompressing " << entry.filename << " as " << outPath;
        // The inflater reads the stream itself; a read fault makes its first read fail.
        if (tesk::faults::fail(tesk::faults::FileOp::Read, bundlePath)) in.setstate(std::ios::badbit);
        bool ok = detail::inflateStream(in, [&](const char* data, size_t n) {
            put(data, n);
            sha.add(data, n);
            return true;
        });
        if (!ok) {
            ++progress.errors;
            QO_LOG_ERROR << "Error decompressing " << entry.filename;
            return;
        }
    }
    in.close();
    const bool written = !out.bad() && !out.fail();
    out.close();
    if (written && (out.bad() || out.fail())) writeError = errno;  // the last block, on close
    if (out.bad() || out.fail()) {
        storage.note(writeError, outPath);
        ++progress.errors;
        QO_LOG_ERROR << "Error writing " << entry.filename;
        return;
    }
    const std::string digest = sha.hex();
    if (digest != entry.checksum) {
        ++progress.errors;
        QO_LOG_ERROR << "Data mismatch " << entry.filename << ", bundle " << bundlePath << ", entry checksum "
                     << entry.checksum << ", actual checksum " << digest;
    }
}

} // namespace

void unpackManifestBundles(std::shared_ptr<UpdateContext> context, std::shared_ptr<UpdateProgress> progress,
                           const std::vector<ManifestBundle>& bundles) {
    detail::StorageFailure storage(context->tempDir().str());
    uint64_t neededBytes = 0;  // the distinct contents, extracted into the cache folder
    {
        detail::WorkerPool pool(detail::stepPoolSize(std::thread::hardware_concurrency()));
        progress->total = 0;
        std::unordered_set<std::string> queued;
        for (const ManifestBundle& bundle : bundles) {
            progress->total += static_cast<uint32_t>(bundle.entries.size());
            for (const ManifestEntry& entry : bundle.entries) {
                if (progress->cancelled) break;
                if (!isValidChecksum(entry.checksum) || !isValidChecksum(bundle.checksum)) {
                    QO_LOG_ERROR << "Refusing bundle entry " << entry.filename << ": checksum \"" << entry.checksum
                                 << "\" of bundle \"" << bundle.checksum << "\" is not a lower-case SHA-1";
                    ++progress->index;
                    ++progress->errors;
                    continue;
                }
                if (queued.insert(entry.checksum).second) {
                    neededBytes += entry.size;
                    pool.enqueue([&context = *context, &progress = *progress, &storage, &bundle, &entry] {
                        extract(context, progress, storage, bundle, entry);
                    });
                } else {
                    ++progress->index;
                }
            }
        }
        pool.shutdown();
    }
    if (progress->errors) {
        progress->error = "Failed to unpack one or more files. Check log for details.";
        progress->playerMessage = storage.message(neededBytes);
    }
    progress->done = true;
}

} // namespace update
