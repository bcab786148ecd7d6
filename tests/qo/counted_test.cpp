/*
 * Exercises intrusive reference counting, a scoped owner, a mutex with a recursive form, the
 * fatal-error call and an intrusive list. Tracked reports its destruction through an int owned by
 * the test, so deletion can be checked after the object is gone. Recycled overrides release(), so
 * dropping the last reference bumps a number instead of deleting the object.
 */
#include "qo/counted.h"
#include "qo/die.h"
#include "qo/dlist.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

struct Tracked : qo::Counted {
    explicit Tracked(int* deaths) : mDeaths(deaths) {}
    ~Tracked() override { ++*mDeaths; }
    // Must outlive the object, because the destructor writes through it.
    int* mDeaths;
};

struct Recycled : qo::Counted {
    void release() override { ++releases; }
    int releases = 0;
};

TEST(Counted, RefCountsAndDeletesOnce) {
    int deaths = 0;
    auto* t = new Tracked(&deaths);
    // A new object starts at 0, not 1: the first Ref raises it to 1, and dropping that Ref
    // deletes.
    EXPECT_EQ(t->refCount(), 0);
    {
        qo::Ref<Tracked> a(t);
        EXPECT_EQ(t->refCount(), 1);
        {
            qo::Ref<Tracked> b = a;
            EXPECT_EQ(t->refCount(), 2);
            qo::RefNoCount<Tracked> borrowed = b;
            EXPECT_EQ(t->refCount(), 2);
            // Going from the borrowed pointer back to a Ref counts again: a, b and base make 3,
            // and the inner block's end brings it back to 1.
            qo::Ref<qo::Counted> base = borrowed;
            EXPECT_EQ(t->refCount(), 3);
        }
        EXPECT_EQ(t->refCount(), 1);
        a = *&a;  // self-assignment keeps the object
        EXPECT_EQ(deaths, 0);
    }
    EXPECT_EQ(deaths, 1);
    qo::Ref<Tracked> empty;
    empty = nullptr;  // dropping a null reference does nothing
}

TEST(Counted, OverriddenReleaseRunsOnceInsteadOfDelete) {
    // Lives on the stack, so a default delete here would be fatal. The count goes 2, 1, 0 and only
    // the last step calls release().
    Recycled r;
    { qo::Ref<Recycled> a(&r), b(&r); }
    EXPECT_EQ(r.releases, 1);
}

TEST(Counted, ConcurrentRefsDeleteExactlyOnce) {
    int deaths = 0;
    {
        qo::Ref<Tracked> shared(new Tracked(&deaths));
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([shared] {
                for (int k = 0; k < 2000; ++k) { qo::Ref<Tracked> copy = shared; }
            });
        // Destroying a std::thread that is still joinable terminates the program, so the joins
        // must come before the block ends.
        for (auto& t : threads) t.join();
    }
    EXPECT_EQ(deaths, 1);
}

TEST(Counted, ScopedPtrDeletesOnlyWhatItHolds) {
    int deaths = 0;
    { qo::scoped_ptr<Tracked> empty; }
    { qo::scoped_ptr<Tracked> one(new Tracked(&deaths)); }
    EXPECT_EQ(deaths, 1);
}

TEST(SharedMutex, RecursiveFormMayBeRetakenByItsHolder) {
    qo::Ref<qo::SharedMutex> m(new qo::SharedMutex(qo::SharedMutex::Recursive));
    m->lock();
    EXPECT_TRUE(m->try_lock());
    m->unlock();
    m->unlock();
    qo::Ref<qo::SharedMutex> plain(new qo::SharedMutex);
    plain->lock();
    EXPECT_FALSE(plain->try_lock());
    plain->unlock();
}

TEST(DieDeathTest, DiefWritesTheSentenceAndAborts) {
    EXPECT_DEATH(qo::dief("Failed to open %s", "/x/config.json"), "^Failed to open /x/config.json\n$");
}

struct Node : qo::Counted, qo::DListItem<Node> {
    explicit Node(int v) : value(v) {}
    int value;
};

TEST(DList, AppendPrependUnlinkAndDestroy) {
    // Declared before the nodes, so it is destroyed after them and is still there when their
    // destructors unlink them.
    qo::DList<Node> list;
    Node a(1), b(2), c(3);
    list.append(&a);
    list.append(&b);
    list.prepend(&c);
    std::vector<int> seen;
    for (Node* n : list) seen.push_back(n->value);
    EXPECT_EQ(seen, (std::vector<int>{3, 1, 2}));
    a.unlink();
    a.unlink();  // a self-linked item stays as it is
    EXPECT_EQ(list.size(), 2u);
    {
        Node d(4);
        list.append(&d);
        EXPECT_EQ(list.back()->value, 4);
    }  // d's destructor unlinks it
    EXPECT_EQ(list.back()->value, 2);
    EXPECT_EQ(list.next(list.front())->value, 2);
    EXPECT_EQ(list.next(list.back()), nullptr);
}

} // namespace
