// Engine resources loaded by virtual path, once per path, through a format chosen by the path's
// extension; handed out blocking or asynchronously, optionally filtered by a validator. When a
// loaded file changes, the resource is dropped and its watchers are told, so that owners fetch
// it again.
//
// Locks are taken system, then control block, then the block's watcher list. Loads run on the
// thread that calls fetchBlocking, or on the load queue for asynchronous fetches; callbacks run
// on each fetch's callback queue, never under a block's mutex.
#pragma once

#include <functional>
#include <string>

#include "qo/counted.h"
#include "qo/stringrange.h"
#include "qo/taskqueue.h"

namespace tesk {

class ChangeWatcher;
class File;
class Filesystem;

// Base of every loaded resource.
class Resource : public qo::Counted {
public:
    ~Resource() override = default;
};

class ResourceValidator {
public:
    virtual ~ResourceValidator() = default;
    virtual bool validate(qo::RefNoCount<Resource> resource) = 0;
};

// Turns an opened file into a resource; null when the file holds nothing usable. The file
// watcher, when the format opens more files (includes), should be passed to their opens too.
class ResourceFormat {
public:
    virtual ~ResourceFormat() = default;
    virtual qo::Ref<Resource> load(File* file, qo::StringRange path, qo::RefNoCount<ChangeWatcher> fileWatcher,
                                   qo::RefNoCount<Filesystem> filesystem) = 0;
};

class ResourceFetch : public qo::Counted {
public:
    ~ResourceFetch() override = default;
    // The callback will not run (waits for a callback that is running on another thread).
    virtual void abort() = 0;
};

// One path's state: not loaded, loading, loaded.
class ResourceControlBlock : public qo::Counted {
public:
    ~ResourceControlBlock() override = default;
    // The current resource without loading (null when not loaded). The watcher, when given,
    // hears of the next change.
    virtual qo::Ref<Resource> getNoBlock(ResourceValidator* validator, qo::RefNoCount<ChangeWatcher> watcher) = 0;
    // Loads when needed (waiting for a load running on another thread) and returns the
    // resource, or null when the validator rejects it.
    virtual qo::Ref<Resource> fetchBlocking(ResourceValidator* validator, qo::RefNoCount<ChangeWatcher> watcher) = 0;
    // Calls callback on callbackQueue with the resource (null when rejected or unavailable),
    // after a load on the system's load queue when needed.
    virtual qo::Ref<ResourceFetch> fetchAsync(ResourceValidator* validator,
                                              const std::function<void(qo::RefNoCount<Resource>)>& callback,
                                              qo::TaskQueue* callbackQueue, qo::RefNoCount<ChangeWatcher> watcher) = 0;
};

class ResourceSystem {
public:
    virtual ~ResourceSystem() = default;
    // Extensions with their leading "." (".json"), compared exactly. An extension already
    // mapped keeps its format. Formats are not owned.
    virtual void registerFormat(qo::StringRange extension, ResourceFormat* format) = 0;
    // Removes the extension's entry, whatever format it maps to.
    virtual void unregisterFormat(qo::StringRange extension, ResourceFormat* format) = 0;
    // The block for exactly this path text, made (not loaded) on first use.
    virtual qo::Ref<ResourceControlBlock> resolve(const std::string& path) = 0;
    // Drops the blocks that only the system holds, that nobody watches and whose resource (if
    // any) only the block holds.
    virtual void springCleaning() = 0;
};

// A new system over the file system; loads for asynchronous fetches and change handling run on
// loadQueue (borrowed, must run items later rather than inline, and must stop running items
// before the system is destroyed). Owned by the caller.
ResourceSystem* createResourceSystem(qo::RefNoCount<Filesystem> filesystem, qo::TaskQueue* loadQueue);

} // namespace tesk
