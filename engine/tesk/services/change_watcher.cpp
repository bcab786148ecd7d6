/*
 * Delivers one-shot notifications by handing work to each watcher's queue. A watcher and the list
 * data it sits in hold counted references to each other, a cycle that ends when the watcher fires
 * or is cancelled, or when the list signals or dies. Code holding a watcher's mutex may not lock
 * list data, so a leaving watcher posts its removals as work items, while the list side locks in
 * the permitted order and empties its data directly.
 */
#include "tesk/change_watcher.h"

#include <mutex>
#include <utility>
#include <vector>

namespace tesk {

namespace {
void postAll(qo::TaskQueue* queue, std::vector<std::function<void()>>& posts) {
    for (auto& p : posts) queue->enqueue(p);
    posts.clear();
}
} // namespace

ChangeWatcher::ChangeWatcher(const std::function<void()>& callback, qo::TaskQueue* queue)
    : mCallback(callback), mQueue(queue) {}

ChangeWatcher::~ChangeWatcher() = default;

// The caller enqueues posts only after releasing this watcher's mutex. Each item owns references
// to both sides, so they outlive the wait in the queue; erasing a watcher the list has already
// dropped does nothing.
void ChangeWatcher::leaveAllListsLocked(std::vector<std::function<void()>>& posts) {
    qo::Ref<ChangeWatcher> self(this);
    for (const qo::Ref<ChangeWatcherListData>& data : mLists) {
        posts.push_back([data, self] {
            std::lock_guard<qo::Mutex> lock(data->mMutex);
            data->mWatchers.erase(self);
        });
    }
    mLists.clear();
}

void ChangeWatcher::runCallback() {
    // Copied under the mutex, run outside it: the callback may cancel or signal.
    std::function<void()> callback;
    {
        std::lock_guard<qo::Mutex> lock(mMutex);
        callback = mCallback;
    }
    // Empty when cancel() came after signal() had posted this item; a cancel after the copy no
    // longer stops the call.
    if (callback) callback();
}

void ChangeWatcher::signal() {
    std::vector<std::function<void()>> posts;
    {
        std::lock_guard<qo::Mutex> lock(mMutex);
        if (mSignalled || !mCallback) return;
        mSignalled = true;
        qo::Ref<ChangeWatcher> self(this);
        posts.push_back([self] { self->runCallback(); });
        leaveAllListsLocked(posts);
    }
    postAll(mQueue, posts);
}

void ChangeWatcher::cancel() {
    std::vector<std::function<void()>> posts;
    std::function<void()> dropped;
    {
        std::lock_guard<qo::Mutex> lock(mMutex);
        dropped.swap(mCallback);
        leaveAllListsLocked(posts);
    }
    // The callback's captures die here, outside the lock.
    dropped = nullptr;
    postAll(mQueue, posts);
}

bool ChangeWatcher::signalled() {
    std::lock_guard<qo::Mutex> lock(mMutex);
    return mSignalled;
}

// A watcher cancelled after it fired counts as signalled, not cancelled.
bool ChangeWatcher::cancelled() {
    std::lock_guard<qo::Mutex> lock(mMutex);
    return !mSignalled && !mCallback;
}

void ChangeWatcherList::addWatcher(qo::RefNoCount<ChangeWatcher> watcher) {
    if (!watcher) return;
    std::lock_guard<qo::Mutex> listLock(mMutex);
    if (!mData) mData = new ChangeWatcherListData();
    std::lock_guard<qo::Mutex> dataLock(mData->mMutex);
    std::lock_guard<qo::Mutex> watcherLock(watcher->mMutex);
    // Tested under the watcher's mutex, so signal() or cancel() cannot slip in before the two
    // inserts and leave a finished watcher in the list.
    if (watcher->mSignalled || !watcher->mCallback) return;
    mData->mWatchers.insert(qo::Ref<ChangeWatcher>(watcher));
    watcher->mLists.insert(mData);
}

// May stay false for a while after a watcher has fired by itself, until its queue has run the
// posted removal.
bool ChangeWatcherList::empty() const {
    std::lock_guard<qo::Mutex> listLock(mMutex);
    if (!mData) return true;
    std::lock_guard<qo::Mutex> dataLock(mData->mMutex);
    return mData->mWatchers.empty();
}

void ChangeWatcherList::signalChange() {
    qo::Ref<ChangeWatcherListData> data;
    std::set<qo::Ref<ChangeWatcher>, RefIdentityLess> fired;
    {
        std::lock_guard<qo::Mutex> listLock(mMutex);
        if (!mData) return;
        data = std::move(mData);
        std::lock_guard<qo::Mutex> dataLock(data->mMutex);
        for (const qo::Ref<ChangeWatcher>& w : data->mWatchers) w->signal();
        fired.swap(data->mWatchers);
    }
    // Watchers and data that nobody else holds die here, outside every lock.
}

ChangeWatcherList::~ChangeWatcherList() {
    qo::Ref<ChangeWatcherListData> data;
    std::set<qo::Ref<ChangeWatcher>, RefIdentityLess> watchers;
    {
        std::lock_guard<qo::Mutex> listLock(mMutex);
        if (!mData) return;
        data = std::move(mData);
        std::lock_guard<qo::Mutex> dataLock(data->mMutex);
        for (const qo::Ref<ChangeWatcher>& w : data->mWatchers) {
            std::lock_guard<qo::Mutex> watcherLock(w->mMutex);
            // Without this the watcher would keep the dead list's data alive until it fired or was
            // cancelled.
            w->mLists.erase(data);
        }
        watchers.swap(data->mWatchers);
    }
}

} // namespace tesk
