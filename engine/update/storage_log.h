// What a step tells of the writes it could not make for want of room or of permission. Once a
// disk is full every later write fails the same way: each cause is logged once in full and
// summed up at the end, and the first refusal is kept for the player's sentence.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "update/progress.h"

namespace update {
class UpdateContext;
}

namespace update::detail {

// One per step. Any thread.
class StorageNote {
public:
    enum Folder { Game, Cache };
    // The step writes below the context's game or cache folder, named as the context shows it;
    // `what` is what it writes, for the summary ("bundle files", "contents").
    StorageNote(const UpdateContext& context, Folder folder, std::string what);
    // The step writes below `root`, named as it stands.
    StorageNote(std::string root, std::string what);

    // A write of `path` failed with `error` (an errno value): counted in `progress.errors`, and
    // for a full disk or a folder that may not be written in `progress.storageErrors` too. True
    // when the caller is to log it in full: the first failure of its cause, or any other error.
    bool failed(UpdateProgress& progress, int error, const std::string& path);
    // As failed(), for a failure the step does not count (the writes that follow fail and are).
    bool failedUncounted(int error, const std::string& path);

    // The player's sentence for the first refusal kept, "" when none was: one per cause, naming
    // the folder the player knows for the root. A full disk adds `neededBytes` (0: not known)
    // and what is free there now.
    std::string message(uint64_t neededBytes) const;
    // One log line per cause that failed more than once: how many writes failed so.
    void summary() const;

private:
    const std::string mRoot;
    const std::string mShown;  // "the game folder /games/vorn", "/tmp/x"
    const std::string mWhat;
    mutable std::mutex mMutex;
    int mError = 0;  // the first refusal
    std::string mPath;
    std::map<int, uint32_t> mCounts;  // errno -> failures
};

} // namespace update::detail
