/*
 * Loads resources by path, shares one control block per path, and drops a resource when its file
 * changes. resolve() finds or makes the block; a fetch then takes it from not loaded to loading,
 * calls the format outside the block's mutex, marks it loaded and hands the result to waiting
 * threads and pending fetches. An asynchronous fetch joins the block's pending list, and the first
 * one there posts a single fetchBlocking() to the load queue. A change signal travels from the
 * file watcher through BlockLink to the block, which either forgets the loaded resource or makes
 * the running load repeat.
 */
#include "tesk/resource.h"

#include <condition_variable>
#include <exception>
#include <list>
#include <map>
#include <mutex>
#include <vector>

#include "qo/log.h"
#include "qo/posixpath.h"
#include "tesk/change_watcher.h"
#include "tesk/filesystem.h"

namespace tesk {

namespace {

class ResourceSystemImpl;
class ResourceControlBlockImpl;

// The block's pending list holds a waiting fetch until the load ends, and then the posted task
// does, so the caller may drop its handle and still get the callback.
class ResourceFetchImpl : public ResourceFetch {
public:
    ResourceFetchImpl(ResourceControlBlockImpl* block, ResourceValidator* validator,
                      const std::function<void(qo::RefNoCount<Resource>)>& callback, qo::TaskQueue* queue);

    void abort() override {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        mAborted = true;
    }

    // Stores the result and posts the callback to the fetch's queue.
    void queue(qo::RefNoCount<Resource> resource) {
        {
            std::lock_guard<std::recursive_mutex> lock(mMutex);
            mResult.reset(resource.get());
        }
        qo::Ref<ResourceFetchImpl> self(this);
        mQueue->enqueue([self] { self->deliver(); });
    }

private:
    void deliver() {
        // Held while the callback runs, so abort() from another thread waits for it; recursive,
        // so the callback may abort its own fetch.
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        // Checked under the mutex that abort() takes, so once abort() has returned on another
        // thread no callback can start.
        if (mAborted) return;
        qo::Ref<Resource> r = mResult;
        if (r && mValidator && !mValidator->validate(r)) r = nullptr;
        mCallback(r);
    }

    // Keeps the block in the system's map while the fetch lives, because needed() sees the extra
    // reference. A block and its pending fetches hold each other until fetchBlocking() empties
    // mPending, which breaks the cycle.
    qo::Ref<ResourceControlBlock> mBlock;
    // Borrowed and used only in deliver(), so it has to live until the callback has run or the
    // fetch is aborted.
    ResourceValidator* mValidator;
    std::function<void(qo::RefNoCount<Resource>)> mCallback;
    qo::TaskQueue* mQueue;
    qo::Ref<Resource> mResult;
    std::recursive_mutex mMutex;
    bool mAborted = false;
};

// The file watcher's way back to its block: cleared by the block's destructor, so a change
// that arrives later finds nothing, and the watcher does not keep the block alive.
class BlockLink : public qo::Counted {
public:
    explicit BlockLink(ResourceControlBlockImpl* block) : mBlock(block) {}
    void signal();
    void detach() {
        std::lock_guard<std::mutex> lock(mMutex);
        mBlock = nullptr;
    }

private:
    std::mutex mMutex;
    ResourceControlBlockImpl* mBlock;
};

class ResourceSystemImpl : public ResourceSystem {
public:
    ResourceSystemImpl(qo::RefNoCount<Filesystem> filesystem, qo::TaskQueue* loadQueue)
        : mFilesystem(filesystem), mLoadQueue(loadQueue) {}

    void registerFormat(qo::StringRange extension, ResourceFormat* format) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mFormats.emplace(extension.str(), format);
    }
    void unregisterFormat(qo::StringRange extension, ResourceFormat*) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mFormats.erase(extension.str());
    }
    qo::Ref<ResourceControlBlock> resolve(const std::string& path) override;
    void springCleaning() override;

    // The pointer is used after the mutex is released, so a format has to outlive a load that
    // already found it, even when it is unregistered meanwhile.
    ResourceFormat* findFormat(const std::string& path) {
        std::string ext = qo::posix_path::extension(path).str();
        std::lock_guard<std::mutex> lock(mMutex);
        auto it = mFormats.find(ext);
        return it == mFormats.end() ? nullptr : it->second;
    }
    Filesystem* filesystem() const { return mFilesystem.get(); }
    qo::TaskQueue* loadQueue() const { return mLoadQueue; }

private:
    qo::Ref<Filesystem> mFilesystem;
    qo::TaskQueue* mLoadQueue;
    std::mutex mMutex;
    std::map<std::string, ResourceFormat*> mFormats;
    std::map<std::string, qo::Ref<ResourceControlBlockImpl>> mBlocks;
};

class ResourceControlBlockImpl : public ResourceControlBlock {
public:
    ResourceControlBlockImpl(ResourceSystemImpl* system, std::string path)
        : mSystem(system), mPath(std::move(path)), mLink(new BlockLink(this)) {}

    ~ResourceControlBlockImpl() override {
        mLink->detach();
        if (mFileWatcher) mFileWatcher->cancel();
    }

    qo::Ref<Resource> getNoBlock(ResourceValidator* validator, qo::RefNoCount<ChangeWatcher> watcher) override {
        qo::Ref<Resource> r;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            // Registered in the same locked step as the read of mResource, so no change can slip
            // between the two unheard.
            if (watcher) mWatchers.addWatcher(watcher);
            r = mResource;
        }
        return validated(validator, std::move(r));
    }

    qo::Ref<Resource> fetchBlocking(ResourceValidator* validator, qo::RefNoCount<ChangeWatcher> watcher) override;

    qo::Ref<ResourceFetch> fetchAsync(ResourceValidator* validator,
                                      const std::function<void(qo::RefNoCount<Resource>)>& callback,
                                      qo::TaskQueue* callbackQueue, qo::RefNoCount<ChangeWatcher> watcher) override {
        qo::Ref<ResourceFetchImpl> fetch(new ResourceFetchImpl(this, validator, callback, callbackQueue));
        qo::Ref<Resource> ready;
        bool loaded = false, postLoad = false;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (watcher) mWatchers.addWatcher(watcher);
            if (mLoaded) {
                loaded = true;
                ready = mResource;
            } else {
                // Only the first waiting fetch posts a load. With three calls on an idle block,
                // the first finds mPending empty and posts, the other two only append, and the one
                // load completes all three.
                postLoad = !mLoading && mPending.empty();
                mPending.push_back(fetch);
            }
        }
        // Posted outside the lock: the queues may take locks of their own.
        if (loaded) {
            fetch->queue(ready);
        } else if (postLoad) {
            qo::Ref<ResourceControlBlockImpl> self(this);
            // The return value is dropped, since the result reaches the callers through mPending.
            // self keeps the block alive until the task has run.
            mSystem->loadQueue()->enqueue([self] { self->fetchBlocking(nullptr, nullptr); });
        }
        return qo::Ref<ResourceFetch>(fetch);
    }

    // The file watcher's callback, on the load queue.
    void signalChange() {
        // Declared before the lock so that it is destroyed after it: releasing the last reference
        // runs the resource's destructor, which should not happen under mMutex.
        qo::Ref<Resource> dropped;
        std::lock_guard<std::mutex> lock(mMutex);
        if (mLoaded) {
            mLoaded = false;
            dropped = std::move(mResource);
            mWatchers.signalChange();
        } else if (mLoading) {
            // fetchBlocking() sees this flag and loads again. When the block is neither loaded nor
            // loading there is nothing to drop, and the next load reads the new file anyway.
            mChangedWhileLoading = true;
        }
    }

    // Under the system's mutex.
    bool needed() {
        std::lock_guard<std::mutex> lock(mMutex);
        // The system's map accounts for one reference to the block and mResource for one to the
        // resource, so a count of 2 or more means an outside holder. Holding the system's mutex
        // keeps resolve() from handing out a new one during the test.
        if (refCount() > 1 || !mWatchers.empty()) return true;
        return mResource && mResource->refCount() > 1;
    }

private:
    static qo::Ref<Resource> validated(ResourceValidator* validator, qo::Ref<Resource> r) {
        if (validator && !validator->validate(r)) return nullptr;
        return r;
    }
    // One load of the file; the previous resource stays when the file cannot be read.
    void loadOnce(ResourceFormat* format, qo::RefNoCount<ChangeWatcher> fileWatcher);

    ResourceSystemImpl* mSystem;
    const std::string mPath;
    qo::Ref<BlockLink> mLink;
    std::mutex mMutex;
    std::list<qo::Ref<ResourceFetchImpl>> mPending;
    qo::Ref<ChangeWatcher> mFileWatcher;
    qo::Ref<Resource> mResource;
    // Set when a load attempt ends, even a failed one, so a null mResource with mLoaded set is a
    // final answer: later fetches return it without trying again until signalChange() clears the
    // flag.
    bool mLoaded = false;
    bool mLoading = false;
    bool mChangedWhileLoading = false;
    std::condition_variable mLoadEnded;
    ChangeWatcherList mWatchers;
};

ResourceFetchImpl::ResourceFetchImpl(ResourceControlBlockImpl* block, ResourceValidator* validator,
                                     const std::function<void(qo::RefNoCount<Resource>)>& callback,
                                     qo::TaskQueue* queue)
    : mBlock(block), mValidator(validator), mCallback(callback), mQueue(queue) {}

void BlockLink::signal() {
    // The block cannot be destroyed while this holds the mutex: its destructor detaches first.
    std::lock_guard<std::mutex> lock(mMutex);
    if (mBlock) mBlock->signalChange();
}

void ResourceControlBlockImpl::loadOnce(ResourceFormat* format, qo::RefNoCount<ChangeWatcher> fileWatcher) {
    Filesystem* fs = mSystem->filesystem();
    File* file = fs->open(mPath, fileWatcher);
    if (!file) {
        QO_LOG_ERROR << mPath << ": open failed";
        return;
    }
    qo::Ref<Resource> loaded;
    bool ok = true;
    try {
        loaded = format->load(file, mPath, fileWatcher, fs);
    } catch (const std::exception& e) {
        // A load may run on a pool thread, where an escaping exception ends the process, and a
        // load left half-done would keep every waiter waiting.
        QO_LOG_ERROR << mPath << ": " << e.what();
        ok = false;
    }
    delete file;
    if (!ok) return;
    std::lock_guard<std::mutex> lock(mMutex);
    // Also stores a null when the format found nothing usable, while a failed open or a throw
    // leaves mResource alone. If pass one loads, the file changes and pass two cannot open it,
    // pass one's result is what callers get.
    mResource = std::move(loaded);
}

qo::Ref<Resource> ResourceControlBlockImpl::fetchBlocking(ResourceValidator* validator,
                                                          qo::RefNoCount<ChangeWatcher> watcher) {
    // Looked up before the block's lock: the system's mutex comes first in the lock order.
    ResourceFormat* format = mSystem->findFormat(mPath);
    std::unique_lock<std::mutex> lock(mMutex);
    if (watcher) mWatchers.addWatcher(watcher);
    std::list<qo::Ref<ResourceFetchImpl>> pending;
    if (!mLoaded) {
        if (mLoading) {
            mLoadEnded.wait(lock, [this] { return !mLoading; });
        } else {
            if (!format) {
                QO_LOG_ERROR << "unknown resource format: " << mPath;
            } else {
                mLoading = true;
                do {
                    mChangedWhileLoading = false;
                    qo::Ref<ChangeWatcher> previous = std::move(mFileWatcher);
                    qo::Ref<BlockLink> link = mLink;
                    mFileWatcher = new ChangeWatcher([link] { link->signal(); }, mSystem->loadQueue());
                    qo::Ref<ChangeWatcher> fileWatcher = mFileWatcher;
                    // The format runs without the block's mutex, so getNoBlock(), fetchAsync() and
                    // signalChange() can go on meanwhile; mLoading keeps other threads from
                    // starting a second load.
                    lock.unlock();
                    if (previous) previous->cancel();
                    loadOnce(format, fileWatcher);
                    lock.lock();
                } while (mChangedWhileLoading);
                mLoading = false;
            }
            // Every pending fetch is completed, also when no format could load the path.
            mLoaded = true;
            mLoadEnded.notify_all();
            pending.swap(mPending);
        }
    }
    qo::Ref<Resource> r = mResource;
    lock.unlock();
    for (auto& f : pending) f->queue(r);
    return validated(validator, std::move(r));
}

qo::Ref<ResourceControlBlock> ResourceSystemImpl::resolve(const std::string& path) {
    std::lock_guard<std::mutex> lock(mMutex);
    // Looked up and filled under one lock, so that two threads asking for a new path get the same
    // block.
    qo::Ref<ResourceControlBlockImpl>& block = mBlocks[path];
    if (!block) block = new ResourceControlBlockImpl(this, path);
    return qo::Ref<ResourceControlBlock>(block);
}

void ResourceSystemImpl::springCleaning() {
    std::vector<qo::Ref<ResourceControlBlockImpl>> unused;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        for (auto it = mBlocks.begin(); it != mBlocks.end();) {
            if (it->second->needed()) {
                ++it;
            } else {
                unused.push_back(std::move(it->second));
                it = mBlocks.erase(it);
            }
        }
    }
    // The blocks die here, outside the lock.
}

} // namespace

ResourceSystem* createResourceSystem(qo::RefNoCount<Filesystem> filesystem, qo::TaskQueue* loadQueue) {
    return new ResourceSystemImpl(filesystem, loadQueue);
}

} // namespace tesk
