#include "update/unpack.h"

#include <errno.h>
#include <string.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "qo/log.h"
#include "tesk/osutil.h"
#include "update/apply.h"
#include "update/placed.h"
#include "update/step_plans.h"
#include "update/storage_log.h"
#include "update/support.h"

namespace update {
namespace {

// Copies the entry's content from `from` to `to`, written beside it and renamed once whole, hashing
// on the way. 0 when `to` is the entry's content; the errno of a failed open, write or rename
// (the part is removed); -1 when `from` could not be read whole or is not the content.
int copyVerified(const std::string& from, const std::string& to, const ManifestEntry& entry) {
    auto in = tesk::osutil::openFile<std::ifstream>(from, std::ios::binary);
    if (!in) return -1;
    const std::string part = to + kPartSuffix;
    auto out = tesk::osutil::openFile<std::ofstream>(part, std::ios::binary | std::ios::trunc);
    if (!out) return errno ? errno : -1;
    int writeError = 0;
    auto fail = [&](int error) {
        out.close();
        tesk::osutil::deleteFile(part);
        return error;
    };
    detail::Digest sha(detail::Digest::Sha1);
    if (entry.size > 0) {
        ChunkedReader reader(in, kChunkSize, static_cast<int64_t>(entry.size), from);
        while (reader.readBytes()) {
            if (!tesk::osutil::write(out, part, reader.buffer.data(), reader.buffer.size()) && !writeError)
                writeError = errno ? errno : EIO;
            sha.add(reader.buffer.data(), reader.buffer.size());
        }
        if (writeError) return fail(writeError);
        if (reader.error) return fail(-1);
    }
    const bool written = !out.bad() && !out.fail();
    out.close();
    if (!written || out.bad() || out.fail()) return fail(errno ? errno : EIO);  // the last block, on close
    if (sha.hex() != entry.checksum) return fail(-1);
    if (!tesk::osutil::renameFile(part, to)) return fail(errno ? errno : EIO);
    return 0;
}

// True when the entry's content is in the cache folder, whole and verified.
bool extract(UpdateContext& context, UpdateProgress& progress, detail::StorageNote& storage,
             const ManifestBundle& bundle, const ManifestEntry& entry, const detail::ContentTargets& targets) {
    if (progress.cancelled) return false;
    ++progress.index;
    const std::string bundlePath = context.getSystemTempPath(bundle.checksum) + ".bundle";
    const detail::ContentPlan plan = detail::planContent(context, entry, targets,
                                                         tesk::osutil::fileExists(bundlePath), detail::holdsContent);
    const std::string& outPath = plan.to;
    switch (plan.source) {
    case detail::ContentPlan::Extract: break;
    case detail::ContentPlan::InCache:
        QO_LOG_INFO << "Keeping " << outPath << " for " << entry.filename
                    << ": bundle file absent, the content is in the cache, verified";
        return true;
    case detail::ContentPlan::InPlace:
        QO_LOG_INFO << "Keeping " << entry.filename
                    << ": bundle file absent, the content is in place in the game folder under every name "
                       "it has there, verified";
        return true;
    case detail::ContentPlan::CopyBack: {
        const int copied = copyVerified(plan.from, outPath, entry);
        if (copied == 0) {
            QO_LOG_INFO << "Keeping " << outPath << " for " << entry.filename
                        << ": bundle file absent, the content is in place in the game folder as " << plan.from
                        << ", verified";
            return true;
        }
        if (copied > 0) {
            if (storage.failed(progress, copied, outPath))
                QO_LOG_ERROR << "Unable to copy " << plan.from << " back to the cache as " << outPath << ": "
                             << strerror(copied);
            return false;
        }
        [[fallthrough]];
    }
    case detail::ContentPlan::Lost:
        QO_LOG_ERROR << "Failed to open input bundle for " << bundle.checksum << ", path: " << bundlePath
                     << ": the file went once its contents were unpacked, and the content of " << entry.filename
                     << " is no longer whole in the cache (" << outPath
                     << ") nor in place in the game folder; the next attempt downloads the bundle again";
        ++progress.errors;
        return false;
    }
    auto in = tesk::osutil::openFile<std::ifstream>(bundlePath, std::ios::binary);
    if (!in) {
        QO_LOG_ERROR << "Failed to open input bundle for " << bundle.checksum << ", path: " << bundlePath;
        ++progress.errors;
        return false;
    }
    auto out = tesk::osutil::openFile<std::ofstream>(outPath, std::ios::binary | std::ios::trunc);
    if (!out) {
        if (storage.failed(progress, errno, outPath))
            QO_LOG_ERROR << "Failed to open output target file for bundle entry " << entry.filename
                         << " from bundle " << bundle.checksum << ", path: " << outPath;
        return false;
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
                return false;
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
            return false;
        }
    }
    in.close();
    const bool written = !out.bad() && !out.fail();
    out.close();
    if (written && (out.bad() || out.fail())) writeError = errno;  // the last block, on close
    if (out.bad() || out.fail()) {
        if (storage.failed(progress, writeError, outPath)) QO_LOG_ERROR << "Error writing " << entry.filename;
        return false;
    }
    const std::string digest = sha.hex();
    if (digest != entry.checksum) {
        ++progress.errors;
        QO_LOG_ERROR << "Data mismatch " << entry.filename << ", bundle " << bundlePath << ", entry checksum "
                     << entry.checksum << ", actual checksum " << digest;
        return false;
    }
    return true;
}

// A bundle file goes as soon as every entry it lists is out, verified, so that its pages
// leave the page cache before they are written back (a file deleted while dirty costs no disk
// write and, on a file system that discards, no discard). A bundle any of whose entries failed
// or was never extracted (a cancel) stays for the next run, whose download step reuses it.
class BundleRemoval {
public:
    explicit BundleRemoval(UpdateContext& context) : mContext(context) {}

    struct Bundle {
        std::string path;
        std::atomic<size_t> outstanding{1};  // its entries not yet out, plus the planner's hold
        bool whole = true;                   // planner: every entry was handed to a task
    };

    // Where an entry's content is extracted: the bundles that wait for it, one per entry.
    struct Content {
        std::mutex mutex;
        enum { Pending, Out, Failed } state = Pending;
        std::vector<Bundle*> waiters;
    };

    // Planner. Null for a bundle whose file is not ours to remove.
    Bundle* bundle(const std::string& checksum) {
        if (!isValidChecksum(checksum)) return nullptr;
        auto [it, added] = mBundles.try_emplace(checksum);
        if (added) it->second.path = mContext.getSystemTempPath(checksum) + ".bundle";
        return &it->second;
    }
    // Planner: a new content to extract.
    Content& content(const std::string& checksum) { return mContents[checksum]; }
    Content* known(const std::string& checksum) {
        auto it = mContents.find(checksum);
        return it == mContents.end() ? nullptr : &it->second;
    }

    // Planner: `bundle` waits for `content` (already handed to a task, which may have ended).
    void wait(Bundle* bundle, Content& content) {
        if (!bundle) return;
        std::unique_lock lock(content.mutex);
        if (content.state == Content::Pending) {
            bundle->outstanding.fetch_add(1);
            content.waiters.push_back(bundle);
        } else if (content.state == Content::Failed) {
            bundle->whole = false;
        }
    }

    // Task: the content is out (or failed); bundles with nothing more to wait for go.
    void finished(Content& content, bool out) {
        std::vector<Bundle*> waiters;
        {
            std::lock_guard lock(content.mutex);
            content.state = out ? Content::Out : Content::Failed;
            waiters.swap(content.waiters);
        }
        if (out)
            for (Bundle* b : waiters) release(*b);
    }

    // Planner, once every bundle was planned: the holds go, and with them the bundles whose
    // entries are all out already.
    void planned() {
        for (auto& [checksum, b] : mBundles)
            if (b.whole) release(b);
    }

private:
    void release(Bundle& b) {
        if (b.outstanding.fetch_sub(1) == 1) mContext.removeSoon(b.path);
    }

    UpdateContext& mContext;
    // Node-based: tasks hold pointers into both while the planner adds.
    std::unordered_map<std::string, Bundle> mBundles;
    std::unordered_map<std::string, Content> mContents;
};

} // namespace

void unpackManifestBundles(std::shared_ptr<UpdateContext> context, std::shared_ptr<UpdateProgress> progress,
                           const std::vector<ManifestBundle>& bundles) {
    detail::StorageNote storage(*context, detail::StorageNote::Cache, "contents");
    uint64_t neededBytes = 0;  // the distinct contents, extracted into the cache folder
    BundleRemoval removal(*context);  // outlives the pool's tasks
    const std::shared_ptr<Manifest> manifest = context->manifest();
    const auto targets = detail::targetsByContent(manifest.get(), bundles);
    {
        detail::WorkerPool pool(detail::stepPoolSize(std::thread::hardware_concurrency()));
        progress->total = 0;
        for (const ManifestBundle& bundle : bundles) {
            progress->total += static_cast<uint32_t>(bundle.entries.size());
            BundleRemoval::Bundle* owner = removal.bundle(bundle.checksum);
            for (const ManifestEntry& entry : bundle.entries) {
                if (progress->cancelled) {
                    if (owner) owner->whole = false;
                    break;
                }
                if (!isValidChecksum(entry.checksum) || !isValidChecksum(bundle.checksum)) {
                    QO_LOG_ERROR << "Refusing bundle entry " << entry.filename << ": checksum \"" << entry.checksum
                                 << "\" of bundle \"" << bundle.checksum << "\" is not a lower-case SHA-1";
                    ++progress->index;
                    ++progress->errors;
                    if (owner) owner->whole = false;
                    continue;
                }
                if (BundleRemoval::Content* content = removal.known(entry.checksum)) {
                    // Already being extracted by another entry's task.
                    removal.wait(owner, *content);
                    ++progress->index;
                    continue;
                }
                neededBytes += entry.size;
                BundleRemoval::Content& content = removal.content(entry.checksum);
                removal.wait(owner, content);
                pool.enqueue([&context = *context, &progress = *progress, &storage, &bundle, &entry,
                              &removal, &content, &targets] {
                    removal.finished(content,
                                     extract(context, progress, storage, bundle, entry, targets));
                });
            }
        }
        removal.planned();
        pool.shutdown();
    }
    storage.summary();
    if (progress->errors) {
        progress->error = "Failed to unpack one or more files. Check log for details.";
        progress->playerMessage = storage.message(neededBytes);
    }
    progress->done = true;
}

} // namespace update
