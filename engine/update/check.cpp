/*
 * Reads each listed file in the game folder and compares its digest with the manifest's, so that
 * the caller learns which bundles to fetch. One pool task handles one bundle and stops at its
 * first difference, since a single bad entry already means the whole bundle is needed. The tasks
 * share the output list and the progress record, and the list is complete only if the run was
 * neither cancelled nor ended with errors.
 */
#include "update/check.h"

#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "qo/log.h"
#include "tesk/file_faults.h"
#include "update/support.h"

namespace update {
namespace {

// Nothing at the path, or a file where one of its folders should be. It only picks the words of
// the log line: the bundle is fetched again either way.
bool isMissing(const std::string& path) {
    struct stat st;
    // lstat does not follow links, so a link whose target is gone counts as present here and is
    // logged as a checksum failure.
    return lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

} // namespace

void check(std::shared_ptr<UpdateContext> context, std::shared_ptr<UpdateProgress> progress,
           std::vector<ManifestBundle>& out) {
    std::shared_ptr<Manifest> manifest = context->manifest();
    // Guards `out` and the error text; declared outside the pool's block so that it outlives the
    // tasks using it.
    std::mutex outMutex;
    if (!manifest->complete) {
        // Its bundle list is not the build's: nothing can be judged from it.
        QO_LOG_ERROR << "Manifest " << manifest->version << " was read only in part; not checking";
        progress->error = "The manifest of version " + manifest->version + " was read only in part";
        ++progress->errors;
        progress->done = true;
        return;
    }
    {
        detail::WorkerPool pool(detail::checkPoolSize(std::thread::hardware_concurrency()));
        QO_LOG_INFO << "Manifest Version " << manifest->version;
        // Must be finished before anything is queued, because the tasks hold references to
        // elements of this vector.
        std::sort(manifest->bundles.begin(), manifest->bundles.end(),
                  [](const ManifestBundle& a, const ManifestBundle& b) { return a.size > b.size; });
        // An upper bound for `index`: a bundle of five entries whose second one differs advances
        // it by two only.
        uint32_t files = 0;
        for (const ManifestBundle& b : manifest->bundles) files += static_cast<uint32_t>(b.entries.size());
        progress->total = files;
        QO_LOG_INFO << "Checking " << files << " files in " << manifest->bundles.size() << " bundles";

        for (ManifestBundle& bundle : manifest->bundles) {
            pool.enqueue([&bundle, &outMutex, &out, context, progress] {
                // Small files are read first, so a difference among them spares reading the large
                // ones.
                std::sort(bundle.entries.begin(), bundle.entries.end(),
                          [](const ManifestEntry& a, const ManifestEntry& b) { return a.size < b.size; });
                // Copies the bundle with its entries in sorted order; a return follows each call,
                // so a task lists its bundle at most once.
                auto list = [&] {
                    std::lock_guard<std::mutex> lock(outMutex);
                    out.push_back(bundle);
                };
                for (const ManifestEntry& entry : bundle.entries) {
                    // A bundle left half checked is not listed, even though nothing vouches for
                    // its remaining files.
                    if (progress->cancelled) return;
                    ++progress->index;
                    if (!isValidFilename(entry.filename) || !isValidChecksum(entry.checksum) ||
                        !isValidChecksum(bundle.checksum)) {
                        const std::string why = "Refusing manifest entry \"" + entry.filename + "\" of bundle \"" +
                                                bundle.checksum + "\": unusable file name or checksum";
                        QO_LOG_ERROR << why;
                        {
                            // Several tasks may refuse entries at once; the first text is kept.
                            std::lock_guard<std::mutex> lock(outMutex);
                            if (progress->error.empty()) progress->error = why;
                        }
                        ++progress->errors;
                        return;
                    }
                    const std::string path = context->getSystemGamePath(entry.filename);
                    const std::string digest = readAndChecksum(path, nullptr);
                    if (digest != entry.checksum) {
                        // A file not there yet (a first install) is no checksum failure.
                        if (digest.empty() && isMissing(path))
                            QO_LOG_INFO << "Missing " << entry.filename << ", replacing all items in bundle.";
                        else
                            QO_LOG_INFO << "Checksum failed for " << entry.filename << ", replacing all items in bundle.";
                        list();
                        return;
                    }
                    if (entry.executable) {
                        struct stat st;
                        if (tesk::faults::fail(tesk::faults::FileOp::Stat, path) || stat(path.c_str(), &st) != 0) {
                            QO_LOG_ERROR << "Unable to check executable bit for " << entry.filename
                                         << ", replacing all items from bundle.";
                            list();
                            return;
                        }
                        // All three execute bits are required: 0755 passes, while 0744 leaves 0100
                        // after the mask and lists the bundle.
                        if ((st.st_mode & 0111) != 0111) {
                            QO_LOG_INFO << "Executable bit missing for " << entry.filename
                                        << ", replacing all items from bundle.";
                            list();
                            return;
                        }
                    }
                }
            });
        }
        pool.shutdown();
    }
    // Set after a cancelled or failed run too, so it marks the end and not success.
    progress->done = true;
}

} // namespace update
