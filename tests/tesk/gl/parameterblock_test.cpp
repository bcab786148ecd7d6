/*
 * Checks how parameter names become dense slot numbers, how a block of named vectors, matrices and
 * textures compares and hashes, and how the two meet in a bound block. Parameters are set by name;
 * binding them against a table swaps the names for slots, and blocks bound against one table share
 * its numbering. The table and block tests run without a device, while the bound-block test needs
 * one to create a real texture.
 */
#include "tesk/parameterblock.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "tesk/gl_rasterizer_private/gl_texture.h"
#include "tests/tesk/gl/device_fixture.h"

namespace gltest {
namespace {

using tesk::BoundParameterBlock;
using tesk::MaterialBindingTable;
using tesk::ParameterBlock;

TEST(MaterialBindingTable, SlotsAreDenseInFirstRequestOrderAcrossThreads) {
    MaterialBindingTable table;
    EXPECT_EQ(0, table.getSlot("b"));
    EXPECT_EQ(1, table.getSlot("a"));
    EXPECT_EQ(0, table.getSlot("b"));
    std::vector<std::thread> threads;
    // Sized before the threads start: a thread appends only to its own inner vector, and the outer
    // one is not resized while they run.
    std::vector<std::vector<int>> seen(8);
    // 7 and 100 share no factor, so i * 7 + t visits all 100 names once per thread, starting at a
    // different one: thread 0 asks for 0, 7, 14, thread 1 for 1, 8, 15.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&table, &seen, t] {
            for (int i = 0; i < 100; ++i) seen[size_t(t)].push_back(table.getSlot("name" + std::to_string((i * 7 + t) % 100)));
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(102, table.size());
    std::set<int> all;
    for (auto& v : seen) all.insert(v.begin(), v.end());
    // 100 distinct slots from 2 to 101 leave no gap after "b" and "a".
    EXPECT_EQ(100u, all.size());
    EXPECT_EQ(2, *all.begin());
    EXPECT_EQ(101, *all.rbegin());
    for (int i = 0; i < 100; ++i) EXPECT_EQ(table.getSlot("name" + std::to_string(i)), table.getSlot("name" + std::to_string(i)));
}

TEST(ParameterBlock, LookupReplaceAndOrder) {
    ParameterBlock p;
    p.setVec("b", {1, 2, 3, 4});
    p.setVec("a", {5, 6, 7, 8});
    p.setVec("b", {9, 9, 9, 9});  // replaced in place
    EXPECT_EQ(2u, p.vecParams().size());
    EXPECT_EQ(9.0f, p.vecParam("b", {0, 0, 0, 0}).x);
    EXPECT_EQ(-1.0f, p.vecParam("c", {-1, 0, 0, 0}).x);
    // Iteration goes by name: "b" was set first, yet "a" leads.
    EXPECT_EQ("a", p.vecParams().begin()->first);
    p.setMatrix("a", qo::Mat4x4f::identity());  // the maps are independent
    EXPECT_EQ(1.0f, p.matrixParam("a", qo::Mat4x4f()).m[15]);
    EXPECT_EQ(2u, p.vecParams().size());
}

TEST(ParameterBlock, HashEqualityAndOrder) {
    ParameterBlock empty;
    EXPECT_EQ(0xcbf29ce484222325ull, empty.hash());

    ParameterBlock zero, negZero;
    // As floats the two zeros are equal, so a float comparison would call blocks equal whose
    // hashes differ.
    zero.setVec("v", {0.0f, 0, 0, 0});
    negZero.setVec("v", {-0.0f, 0, 0, 0});
    EXPECT_FALSE(zero == negZero);
    EXPECT_NE(zero.hash(), negZero.hash());
    EXPECT_TRUE(zero < negZero);  // bytewise: 0x00 before 0x80 in the sign byte

    ParameterBlock copy = zero;
    EXPECT_TRUE(copy == zero);
    EXPECT_EQ(copy.hash(), zero.hash());
    // Equal blocks must not be less than each other, or ordered containers would keep both.
    EXPECT_FALSE(copy < zero);
    EXPECT_FALSE(zero < copy);

    // Fewer entries sort first whatever the names.
    ParameterBlock one, two;
    one.setVec("zzz", {1, 1, 1, 1});
    two.setVec("a", {0, 0, 0, 0});
    two.setVec("b", {0, 0, 0, 0});
    EXPECT_TRUE(one < two);
    EXPECT_FALSE(two < one);
    ParameterBlock shortName, longName;
    shortName.setVec("ab", {0, 0, 0, 0});
    longName.setVec("abc", {0, 0, 0, 0});
    EXPECT_TRUE(shortName < longName);  // a proper prefix first

    // A null texture is an entry: counted, compared and hashed.
    ParameterBlock withNull;
    withNull.setTexture("Texture", nullptr);
    EXPECT_EQ(1u, withNull.textureParams().size());
    EXPECT_FALSE(withNull == empty);
    EXPECT_NE(withNull.hash(), empty.hash());
    EXPECT_TRUE(empty < withNull);
}

class BoundParameterBlockTest : public DeviceTest {};

// On a fresh table the vectors are bound before the textures: "first" gets 0, "second" 1, "none"
// 2.
TEST_F(BoundParameterBlockTest, SlotsFollowNameOrderAndKeepTextures) {
    MaterialBindingTable table;
    qo::Ref<Texture> t = device->getTextureFactory()->createTexture(TF_A8R8G8B8, 1, 1, 1, TF_AllNearest, false, 0);
    ParameterBlock p;
    p.setVec("second", {2, 0, 0, 0});
    p.setVec("first", {1, 0, 0, 0});
    p.setTexture("tex", t);
    p.setTexture("none", nullptr);
    qo::Ref<BoundParameterBlock> b(new BoundParameterBlock(p, &table));
    ASSERT_EQ(2u, b->vectors.size());
    EXPECT_EQ(0, b->vectors[0].first);  // "first"
    EXPECT_EQ(1.0f, b->vectors[0].second.x);
    EXPECT_EQ(1, b->vectors[1].first);
    ASSERT_EQ(2u, b->textures.size());
    EXPECT_EQ(2, b->textures[0].first);  // "none" sorts before "tex"
    EXPECT_EQ(nullptr, b->textures[0].second.get());
    EXPECT_EQ(t.get(), b->textures[1].second.get());
    // A slot belongs to the name, not to the kind of parameter: this matrix reuses the vector's
    // slot 0.
    ParameterBlock m;
    m.setMatrix("first", qo::Mat4x4f::identity());
    qo::Ref<BoundParameterBlock> bm(new BoundParameterBlock(m, &table));
    EXPECT_EQ(0, bm->matrices[0].first);

    // The bound block keeps the texture alive.
    const int64_t refs = t->refCount();
    p = ParameterBlock();
    EXPECT_EQ(refs - 1, t->refCount());
    EXPECT_EQ(t.get(), b->textures[1].second.get());

    // p is empty by now, so no name needs a slot and the table may be null.
    qo::Ref<BoundParameterBlock> noTable(new BoundParameterBlock(p, nullptr));
    EXPECT_TRUE(noTable->vectors.empty() && noTable->matrices.empty() && noTable->textures.empty());
    EXPECT_TRUE(BoundParameterBlock::sEmpty->vectors.empty());
    EXPECT_TRUE(BoundParameterBlock::sEmpty->textures.empty());
}

} // namespace
} // namespace gltest
