#include "update/storage_log.h"

#include <string.h>

#include "qo/log.h"
#include "update/support.h"

namespace update::detail {

bool StorageLog::note(UpdateProgress& progress, int error) {
    if (!isStorageRefusal(error)) return true;
    ++progress.storageErrors;
    return noteUncounted(error);
}

bool StorageLog::noteUncounted(int error) {
    if (!isStorageRefusal(error)) return true;
    std::lock_guard lock(mMutex);
    return ++mCounts[error] == 1;
}

void StorageLog::summary() const {
    std::lock_guard lock(mMutex);
    for (const auto& [error, count] : mCounts)
        if (count > 1)
            QO_LOG_ERROR << count << " " << mWhat << " could not be written: " << strerror(error)
                         << " (only the first was logged)";
}

} // namespace update::detail
