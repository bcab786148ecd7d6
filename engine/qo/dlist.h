// Intrusive circular doubly-linked list with a sentinel. The item hook sits right after the
// Counted part of the objects that live in such lists.
#pragma once

#include <cstddef>

namespace qo {

template <class T>
class DListItem {
public:
    DListItem() : mPrev(this), mNext(this) {}
    DListItem(const DListItem&) : mPrev(this), mNext(this) {}
    DListItem& operator=(const DListItem&) { return *this; }
    ~DListItem() { unlink(); }

    bool linked() const { return mNext != this; }

    // Unlinking a self-linked item changes nothing.
    void unlink() {
        mPrev->mNext = mNext;
        mNext->mPrev = mPrev;
        mPrev = mNext = this;
    }
    // Links this item just before `at`.
    void linkBefore(DListItem* at) {
        unlink();
        mPrev = at->mPrev;
        mNext = at;
        at->mPrev->mNext = this;
        at->mPrev = this;
    }
    void linkAfter(DListItem* at) { linkBefore(at->mNext); }

    DListItem* prevItem() const { return mPrev; }
    DListItem* nextItem() const { return mNext; }

private:
    DListItem* mPrev;
    DListItem* mNext;
};

// The list head is the sentinel. T derives from DListItem<T> (directly or through a member
// hook reached by the Hook accessor).
template <class T>
class DList {
public:
    using Item = DListItem<T>;

    DList() = default;
    DList(const DList&) = delete;
    DList& operator=(const DList&) = delete;
    ~DList() { clear(); }

    bool empty() const { return !mHead.linked(); }
    // Appending links an item just before the sentinel: walks visit items in append order.
    void append(T* t) { static_cast<Item*>(t)->linkBefore(&mHead); }
    void prepend(T* t) { static_cast<Item*>(t)->linkAfter(&mHead); }
    static void remove(T* t) { static_cast<Item*>(t)->unlink(); }

    T* front() const { return empty() ? nullptr : static_cast<T*>(mHead.nextItem()); }
    T* back() const { return empty() ? nullptr : static_cast<T*>(mHead.prevItem()); }
    // The item after t, or null at the end.
    T* next(const T* t) const {
        Item* n = static_cast<const Item*>(t)->nextItem();
        return n == &mHead ? nullptr : static_cast<T*>(n);
    }
    T* prev(const T* t) const {
        Item* p = static_cast<const Item*>(t)->prevItem();
        return p == &mHead ? nullptr : static_cast<T*>(p);
    }
    size_t size() const {
        size_t n = 0;
        for (const Item* i = mHead.nextItem(); i != &mHead; i = i->nextItem()) ++n;
        return n;
    }
    void clear() {
        while (!empty()) mHead.nextItem()->unlink();
    }

    class iterator {
    public:
        iterator(Item* i, const Item* head) : mItem(i), mHead(head) {}
        T* operator*() const { return static_cast<T*>(mItem); }
        iterator& operator++() { mItem = mItem->nextItem(); return *this; }
        bool operator!=(const iterator& o) const { return mItem != o.mItem; }
    private:
        Item* mItem;
        const Item* mHead;
    };
    // Iteration caches nothing: unlink only the current item's successor's predecessors.
    iterator begin() const { return iterator(mHead.nextItem(), &mHead); }
    iterator end() const { return iterator(const_cast<Item*>(&mHead), &mHead); }

private:
    Item mHead;
};

} // namespace qo
