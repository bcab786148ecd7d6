// Counted objects, owning and borrowing references, mutex wrappers and the single-owner pointer.
// The lowest layer of the foundation: nothing here calls any other part of the system.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

namespace qo {

// Base of every shared engine object. A new object has count 0: the first Ref that takes it
// raises the count to 1, so factories return new objects at count 0 and the caller owns them.
class Counted {
public:
    Counted() = default;
    Counted(const Counted&) : mRefCount(0) {}
    Counted& operator=(const Counted&) { return *this; }

    // Called exactly once, by the thread whose dropRef took the count from 1 to 0.
    // The default deletes the object; subclasses override it to hand the object elsewhere.
    virtual void release() { delete this; }
    virtual ~Counted() = default;

    // Const, so that references to immutable objects (Ref<const T>) count like any other.
    void addRef() const { mRefCount.fetch_add(1, std::memory_order_seq_cst); }
    void dropRef() const {
        if (mRefCount.fetch_sub(1, std::memory_order_seq_cst) == 1) const_cast<Counted*>(this)->release();
    }
    int64_t refCount() const { return mRefCount.load(); }

private:
    mutable std::atomic<int64_t> mRefCount{0};
};

template <class T> class RefNoCount;

// Owning counted pointer; may be null.
template <class T>
class Ref {
public:
    Ref() = default;
    Ref(std::nullptr_t) {}
    Ref(T* p) : mPtr(p) { if (mPtr) mPtr->addRef(); }
    Ref(const Ref& o) : mPtr(o.mPtr) { if (mPtr) mPtr->addRef(); }
    Ref(Ref&& o) noexcept : mPtr(std::exchange(o.mPtr, nullptr)) {}
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    Ref(const Ref<U>& o) : mPtr(o.get()) { if (mPtr) mPtr->addRef(); }
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    Ref(RefNoCount<U> o);
    ~Ref() { if (mPtr) mPtr->dropRef(); }

    Ref& operator=(const Ref& o) { reset(o.mPtr); return *this; }
    Ref& operator=(Ref&& o) noexcept {
        if (this != &o) {
            T* old = std::exchange(mPtr, std::exchange(o.mPtr, nullptr));
            if (old) old->dropRef();
        }
        return *this;
    }
    Ref& operator=(T* p) { reset(p); return *this; }
    Ref& operator=(std::nullptr_t) { reset(nullptr); return *this; }

    // Takes a reference on the new object before dropping the one on the old.
    void reset(T* p = nullptr) {
        if (p) p->addRef();
        T* old = std::exchange(mPtr, p);
        if (old) old->dropRef();
    }

    T* get() const { return mPtr; }
    T* operator->() const { return mPtr; }
    T& operator*() const { return *mPtr; }
    explicit operator bool() const { return mPtr != nullptr; }
    operator T*() const { return mPtr; }

private:
    T* mPtr = nullptr;
};

// The same pointer without counting: the parameter type of operations that only borrow.
// A receiver that keeps the object stores it in a Ref of its own.
template <class T>
class RefNoCount {
public:
    RefNoCount() = default;
    RefNoCount(std::nullptr_t) {}
    RefNoCount(T* p) : mPtr(p) {}
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    RefNoCount(const Ref<U>& r) : mPtr(r.get()) {}
    template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    RefNoCount(RefNoCount<U> r) : mPtr(r.get()) {}

    T* get() const { return mPtr; }
    T* operator->() const { return mPtr; }
    T& operator*() const { return *mPtr; }
    explicit operator bool() const { return mPtr != nullptr; }
    operator T*() const { return mPtr; }

private:
    T* mPtr = nullptr;
};

template <class T>
template <class U, class>
Ref<T>::Ref(RefNoCount<U> o) : mPtr(o.get()) { if (mPtr) mPtr->addRef(); }

template <class T, class U> bool operator==(const Ref<T>& a, const Ref<U>& b) { return a.get() == b.get(); }
template <class T, class U> bool operator==(RefNoCount<T> a, RefNoCount<U> b) { return a.get() == b.get(); }

// Single owner, not copyable. The destructor nulls the field before deleting the object.
template <class T, class Deleter = std::default_delete<T>>
class scoped_ptr {
public:
    scoped_ptr() = default;
    explicit scoped_ptr(T* p) : mPtr(p) {}
    scoped_ptr(const scoped_ptr&) = delete;
    scoped_ptr& operator=(const scoped_ptr&) = delete;
    ~scoped_ptr() { reset(); }

    void reset(T* p = nullptr) {
        T* old = std::exchange(mPtr, p);
        if (old) Deleter()(old);
    }
    T* release() { return std::exchange(mPtr, nullptr); }
    T* get() const { return mPtr; }
    T* operator->() const { return mPtr; }
    T& operator*() const { return *mPtr; }
    explicit operator bool() const { return mPtr != nullptr; }

private:
    T* mPtr = nullptr;
};

// A plain POSIX mutex (not recursive).
class Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;
    ~Mutex() { pthread_mutex_destroy(&mMutex); }

    void lock() { pthread_mutex_lock(&mMutex); }
    void unlock() { pthread_mutex_unlock(&mMutex); }
    bool try_lock() { return pthread_mutex_trylock(&mMutex) == 0; }
    pthread_mutex_t* native() { return &mMutex; }

    pthread_mutex_t mMutex = PTHREAD_MUTEX_INITIALIZER;
};

// A mutex shared by reference between the objects that lock it, so that it outlives whichever
// of them goes first. Users lock the member directly (it satisfies Lockable too).
// The renderer's instances are recursive: the thread that holds one may take it again.
class SharedMutex : public Counted {
public:
    enum Kind { Plain, Recursive };
    explicit SharedMutex(Kind kind = Plain);
    ~SharedMutex() override;
    SharedMutex(const SharedMutex&) = delete;
    SharedMutex& operator=(const SharedMutex&) = delete;

    bool recursive() const { return mRecursive; }
    void lock() { pthread_mutex_lock(&mMutex); }
    void unlock() { pthread_mutex_unlock(&mMutex); }
    bool try_lock() { return pthread_mutex_trylock(&mMutex) == 0; }

    pthread_mutex_t mMutex = PTHREAD_MUTEX_INITIALIZER;

private:
    bool mRecursive = false;
};

} // namespace qo
