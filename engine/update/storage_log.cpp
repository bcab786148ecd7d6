/*
 * Tallies failed writes by errno, tells the caller which ones to log in full, and words the first
 * storage refusal for the player. Recording and reading share one mutex, so message() and
 * summary() cover only the failures recorded before they are called.
 */
#include "update/storage_log.h"

#include <errno.h>
#include <string.h>
#include <sys/statvfs.h>

#include <sstream>

#include "qo/log.h"
#include "qo/pathutil.h"
#include "qo/printutil.h"
#include "update/support.h"
#include "update/update_context.h"

namespace update::detail {
namespace {
bool isNoSpace(int error) { return error == ENOSPC || error == EDQUOT; }
} // namespace

StorageNote::StorageNote(const UpdateContext& context, Folder folder, std::string what)
    : mRoot(folder == Game ? context.gameDir().str() : context.tempDir().str()),
      mShown(folder == Game ? context.shownGameFolder() : context.shownCacheFolder()), mWhat(std::move(what)) {}

// `mShown` copies `mRoot`, not `root`, which has been moved from by then; this relies on `mRoot`
// being declared first.
StorageNote::StorageNote(std::string root, std::string what)
    : mRoot(std::move(root)), mShown(mRoot), mWhat(std::move(what)) {}

bool StorageNote::failed(UpdateProgress& progress, int error, const std::string& path) {
    ++progress.errors;
    if (isStorageRefusal(error)) ++progress.storageErrors;
    return failedUncounted(error, path);
}

bool StorageNote::failedUncounted(int error, const std::string& path) {
    if (!isStorageRefusal(error)) return true;
    std::lock_guard lock(mMutex);
    // Later refusals leave this alone: ENOSPC followed by EACCES still gives the free space
    // sentence.
    if (!mError) {
        mError = error;
        mPath = path;
    }
    // A new errno starts at 0, so its first failure gives 1 and true, its second 2 and false.
    return ++mCounts[error] == 1;
}

std::string StorageNote::message(uint64_t neededBytes) const {
    std::lock_guard lock(mMutex);
    const std::string shown = mShown.empty() ? mRoot : mShown;
    std::ostringstream out;
    if (isNoSpace(mError)) {
        out << "There is not enough free space in " << shown << ".";
        struct statvfs fs;
        if (neededBytes) {
            out << " The update needs up to " << qo::Bytes(neededBytes) << " there";
            // A folder the steps have yet to make is on the disk of the nearest one above it.
            std::string at = mRoot;
            // Climbs only while the path is missing, stopping where the parent is empty or the
            // path itself. Any other error ends the climb, and the free figure is then left out.
            while (::statvfs(at.c_str(), &fs) != 0 && errno == ENOENT && qo::path::parent(at).str() != at &&
                   !qo::path::parent(at).str().empty())
                at = qo::path::parent(at).str();
            if (::statvfs(at.c_str(), &fs) == 0)
                out << ", and " << qo::Bytes(uint64_t(fs.f_bavail) * fs.f_frsize) << " is free";
            out << ".";
        }
        out << " Free some space and try again.";
    } else if (mError) {
        // Which file, and the system's reason, are in the log.
        std::string folder = shown;
        // "the game folder /games/vorn" only gets its capital, while "/tmp/x" becomes "The folder
        // /tmp/x".
        if (folder.rfind("the ", 0) == 0) folder[0] = 'T';
        else folder = "The folder " + folder;
        out << folder << " cannot be written to. Check its permissions, then try again.";
    }
    return out.str();
}

void StorageNote::summary() const {
    std::lock_guard lock(mMutex);
    // The count includes the failure already logged in full; a cause seen once adds nothing here.
    for (const auto& [error, count] : mCounts)
        if (count > 1)
            QO_LOG_ERROR << count << " " << mWhat << " could not be written: " << strerror(error)
                         << " (only the first was logged)";
}

} // namespace update::detail
