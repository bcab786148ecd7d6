// Writes a step could not make for want of room or of permission, logged once per cause: once a
// disk is full every later write fails the same way, and a line for each file would bury the one
// that tells what happened.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "update/progress.h"

namespace update::detail {

class StorageLog {
public:
    // `what`: what the step writes, for the summary ("bundle files", "contents").
    explicit StorageLog(std::string what) : mWhat(std::move(what)) {}

    // A write failed with `error` (an errno value). For a full disk or a folder that may not be
    // written: counted in `progress.storageErrors` (the caller counts it in `errors` too), and
    // true only for the first failure of that cause, which the caller logs in full. Any other
    // error: true, counted nowhere here. Any thread.
    bool note(UpdateProgress& progress, int error);
    // As note(), for a failure the step does not count itself (the writes that follow fail
    // and are counted): true when the caller is to log it.
    bool noteUncounted(int error);
    // One line per cause that failed more than once: how many writes failed so.
    void summary() const;

private:
    const std::string mWhat;
    mutable std::mutex mMutex;
    std::map<int, uint32_t> mCounts;  // errno -> failures
};

} // namespace update::detail
