// One-shot, cancellable change notifications. A ChangeWatcher's callback runs once, as a work
// item of the watcher's queue, when a ChangeWatcherList it sits in signals a change. A watcher
// may sit in several lists and leaves all of them when it fires or is cancelled.
//
// Locks are always taken list, then list data, then watcher. Callbacks never run on the
// signalling thread nor under any of these mutexes, so a callback may signal or cancel.
// The queue must run items later (a thread pool, a drained worklist), never inline: the removal
// items that a signal posts lock list data that the signalling list still holds.
#pragma once

#include <functional>
#include <set>

#include "qo/counted.h"
#include "qo/taskqueue.h"

namespace tesk {

class ChangeWatcherListData;

// Orders counted pointers by object identity.
struct RefIdentityLess {
    template <class T>
    bool operator()(const qo::Ref<T>& a, const qo::Ref<T>& b) const {
        return std::less<T*>()(a.get(), b.get());
    }
};

class ChangeWatcher : public qo::Counted {
public:
    // queue is borrowed: it runs the callback and the list clean-ups.
    ChangeWatcher(const std::function<void()>& callback, qo::TaskQueue* queue);
    ~ChangeWatcher() override;

    // Fires once: posts the callback and leaves every list. Later calls do nothing.
    void signal();
    // Drops the callback (a posted callback that has not started will not run) and leaves
    // every list.
    void cancel();

    bool signalled();
    bool cancelled();

private:
    friend class ChangeWatcherList;
    // Under mMutex: posts the removal from each list and forgets them.
    void leaveAllListsLocked(std::vector<std::function<void()>>& posts);
    void runCallback();

    qo::Mutex mMutex;
    std::function<void()> mCallback;
    qo::TaskQueue* mQueue;
    std::set<qo::Ref<ChangeWatcherListData>, RefIdentityLess> mLists;
    bool mSignalled = false;
};

class ChangeWatcherListData : public qo::Counted {
public:
    qo::Mutex mMutex;
    std::set<qo::Ref<ChangeWatcher>, RefIdentityLess> mWatchers;
};

// The watched side: the watchers to tell together when the thing changes.
class ChangeWatcherList {
public:
    ChangeWatcherList() = default;
    // Takes the list's watchers out without firing them.
    ~ChangeWatcherList();
    ChangeWatcherList(const ChangeWatcherList&) = delete;
    ChangeWatcherList& operator=(const ChangeWatcherList&) = delete;

    // A watcher that has fired or been cancelled is not added; adding twice changes nothing.
    void addWatcher(qo::RefNoCount<ChangeWatcher> watcher);
    bool empty() const;
    // Fires every watcher of the list and forgets them; later watchers go into new data.
    void signalChange();

private:
    mutable qo::Mutex mMutex;
    qo::Ref<ChangeWatcherListData> mData;
};

} // namespace tesk
