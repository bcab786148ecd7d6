// Materials: copy-on-write, interning, the freeze cache, bound blocks, orphaning, and freezing
// from several threads at once.
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tesk/material.h"

namespace {

using namespace tesk;

// Material values compare textures by identity only; no device is needed for that.
class IdentityTexture : public Texture {
public:
    TextureFactory* factory() const override { return nullptr; }
    int width() const override { return 1; }
    int height() const override { return 1; }
    void setBits(int, const void*, size_t, TextureCubeFace) override {}
    void updateBits(int, int, int, size_t, size_t, const void*, TextureCubeFace) override {}
    void updateBits(int, int, int, size_t, size_t, size_t, const void*, TextureCubeFace) override {}
    void setDynamic(bool) override {}
    void setDescriptor(unsigned long long) override {}
    void generateMips() override {}
};

struct LibraryDeleter {
    void operator()(MaterialLibrary* l) const { releaseMaterialLibrary(l); }
};
using LibraryPtr = std::unique_ptr<MaterialLibrary, LibraryDeleter>;

class MaterialTest : public ::testing::Test {
protected:
    LibraryPtr lib{createMaterialLibrary()};
};

// Writing a value equal to what a read would give (absent vectors read as zero, matrices as
// identity, textures as null) must not copy a shared or frozen material, nor add an entry; on
// a material held by one handle alone the same write adds the entry in place.
TEST_F(MaterialTest, NeutralWritesOnSharedOrFrozenDataChangeNothing) {
    struct Case {
        const char* what;
        void (*write)(Material&);
        size_t (*entries)(const Material&);
    };
    const Case cases[] = {
        {"vector", [](Material& m) { m.setVec("v", qo::Vec4<float>{0, 0, 0, 0}); },
         [](const Material& m) { return m.vecParams().size(); }},
        {"matrix", [](Material& m) { m.setMatrix("m", qo::Mat4x4f::identity()); },
         [](const Material& m) { return m.parameterBlock().matrixParams().size(); }},
        {"texture", [](Material& m) { m.setTexture("t", nullptr); },
         [](const Material& m) { return m.textureParams().size(); }},
        {"shader", [](Material& m) { m.setShader("fx"); }, [](const Material&) { return size_t(0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Material shared(lib.get(), "fx");
        Material other = shared;
        const MaterialData* before = shared.data();
        c.write(shared);
        EXPECT_EQ(before, shared.data());
        EXPECT_EQ(0u, c.entries(shared));

        Material frozen(lib.get(), "fx");
        frozen.freeze();
        before = frozen.data();
        c.write(frozen);
        EXPECT_EQ(before, frozen.data());
        EXPECT_TRUE(frozen.frozen());

        Material alone(lib.get(), "fx");
        before = alone.data();
        c.write(alone);
        EXPECT_EQ(before, alone.data());
        if (std::string(c.what) != "shader") {
            EXPECT_EQ(1u, c.entries(alone));
        }
    }
}

TEST_F(MaterialTest, ChangingASharedMaterialLeavesTheOtherHandleAlone) {
    qo::Ref<Texture> t(new IdentityTexture);
    Material a(lib.get(), "fx");
    a.setVec("Color", {1, 2, 3, 4});
    Material b = a;
    b.setVec("Color", {5, 6, 7, 8}).setTexture("Texture", t);
    EXPECT_NE(a.data(), b.data());
    EXPECT_EQ(1.0f, a.vecParam("Color", {}).x);
    EXPECT_EQ(5.0f, b.vecParam("Color", {}).x);
    EXPECT_EQ(nullptr, a.textureParam("Texture", nullptr).get());
    EXPECT_EQ(t.get(), b.textureParam("Texture", nullptr).get());
    // Setting the same value again replaces in place: still one entry.
    b.setVec("Color", {9, 9, 9, 9});
    EXPECT_EQ(1u, b.vecParams().size());
}

TEST_F(MaterialTest, EqualContentsFreezeToOneData) {
    Material a(lib.get(), "fx");
    a.setVec("Color", {1, 0, 0, 1});
    Material b(lib.get(), "fx");
    b.setVec("Color", {1, 0, 0, 1});
    EXPECT_TRUE(a == b);  // unfrozen: by contents
    const MaterialData* aData = a.data();
    a.freeze();
    // Held by its handle alone and nothing equal interned yet: frozen in place, no cache entry.
    EXPECT_EQ(aData, a.data());
    EXPECT_EQ(0u, lib->freezeCacheCount());
    b.freeze();
    EXPECT_EQ(a.data(), b.data());
    EXPECT_TRUE(a == b);
    EXPECT_EQ(1u, lib->internedCount());

    Material c(lib.get(), "fx");
    c.setVec("Color", {0, 1, 0, 1});
    c.freeze();
    EXPECT_FALSE(a == c);  // two frozen data are never equal
    EXPECT_EQ(2u, lib->internedCount());
}

TEST_F(MaterialTest, EqualityTable) {
    Material undefined;
    Material x(lib.get(), "fx");
    Material y(lib.get(), "fx");
    Material otherName(lib.get(), "gx");
    LibraryPtr lib2(createMaterialLibrary());
    Material otherLibrary(lib2.get(), "fx");
    EXPECT_TRUE(undefined == Material());
    EXPECT_FALSE(undefined == x);
    EXPECT_FALSE(x == undefined);
    EXPECT_TRUE(x == y);
    EXPECT_FALSE(x == otherName);
    EXPECT_FALSE(x == otherLibrary);
    Material zero(lib.get(), "fx"), minusZero(lib.get(), "fx");
    zero.setVec("v", {0, 0, 0, 0});
    minusZero.setVec("v", {-0.0f, 0, 0, 0});
    EXPECT_FALSE(zero == minusZero);  // bytewise
}

TEST_F(MaterialTest, ACopyTakenBeforeFreezingFindsItsFrozenDataInTheCache) {
    Material a(lib.get(), "fx");
    a.setVec("Color", {1, 1, 1, 1});
    Material copy = a;  // shared: freezing makes a frozen copy and remembers the source
    const MaterialData* source = a.data();
    a.freeze();
    EXPECT_NE(source, a.data());
    EXPECT_EQ(1u, lib->freezeCacheCount());
    EXPECT_EQ(2, source->refCount());  // the copy and the cache entry
    copy.freeze();
    EXPECT_EQ(a.data(), copy.data());
}

TEST_F(MaterialTest, TheFreezeCacheEvictsTheLeastRecentlyUsedSource) {
    const int n = int(MaterialLibrary::kFreezeCacheSize) + 1;
    std::vector<Material> sources;
    for (int i = 0; i < n; ++i) {
        sources.emplace_back(lib.get(), "fx");
        sources.back().setVec("i", {float(i), 0, 0, 0});
    }
    auto freezeCopy = [](const Material& m) {
        Material copy = m;
        copy.freeze();
        return copy;
    };
    for (int i = 0; i < n - 1; ++i) freezeCopy(sources[size_t(i)]);
    EXPECT_EQ(MaterialLibrary::kFreezeCacheSize, lib->freezeCacheCount());
    freezeCopy(sources[0]);  // a hit: entry 0 becomes the most recent
    freezeCopy(sources[size_t(n - 1)]);
    EXPECT_EQ(MaterialLibrary::kFreezeCacheSize, lib->freezeCacheCount());
    // A cached source is held by its entry as well as by its handle.
    EXPECT_EQ(2, sources[0].data()->refCount());
    EXPECT_EQ(1, sources[1].data()->refCount());  // evicted
    EXPECT_EQ(2, sources[2].data()->refCount());
}

TEST_F(MaterialTest, HashOfTheEmptyMaterialIsOne) {
    Material m(lib.get(), "");
    EXPECT_EQ(1u, m.hash());
    Material n(lib.get(), "fx");
    EXPECT_NE(0u, n.hash());
    n.setVec("a", {1, 0, 0, 0});
    Material o(lib.get(), "fx");
    o.setVec("a", {1, 0, 0, 0});
    EXPECT_EQ(n.hash(), o.hash());
}

TEST_F(MaterialTest, ChangingAFrozenMaterialHeldOnceDropsItFromTheLibrary) {
    Material m(lib.get(), "fx");
    m.freeze();
    EXPECT_EQ(1u, lib->internedCount());
    m.setVec("Color", {1, 0, 0, 1});
    EXPECT_FALSE(m.frozen());
    EXPECT_EQ(0u, lib->internedCount());
    // Dropping the last handle of a frozen data leaves the library too.
    Material f(lib.get(), "gx");
    f.freeze();
    EXPECT_EQ(1u, lib->internedCount());
    f = Material();
    EXPECT_EQ(0u, lib->internedCount());
}

TEST_F(MaterialTest, FrozenDataOutliveTheirLibraryOrphaned) {
    Material m(lib.get(), "fx");
    m.setVec("Color", {1, 0, 0, 1});
    m.freeze();
    MaterialBindingTable table;
    EXPECT_EQ(1u, m.getBoundParameterBlock(&table)->vectors.size());
    Material copy = m;
    lib.reset();
    EXPECT_EQ(nullptr, m.library());
    EXPECT_EQ(nullptr, copy.library());
    EXPECT_EQ("fx", copy.shader());
    // Changing an orphan works on an unfrozen copy; dropping everything is safe.
    copy.setVec("Color", {0, 1, 0, 1});
    EXPECT_FALSE(copy.frozen());
    m = Material();
    copy = Material();
}

TEST_F(MaterialTest, BoundBlocksAreBuiltOncePerTable) {
    MaterialBindingTable t1, t2;
    Material m(lib.get(), "fx");
    m.setVec("b", {1, 0, 0, 0}).setVec("a", {2, 0, 0, 0});
    EXPECT_EQ(BoundParameterBlock::sEmpty.get(), Material().getBoundParameterBlock(&t1).get());
    EXPECT_EQ(BoundParameterBlock::sEmpty.get(), m.getBoundParameterBlock(nullptr).get());
    EXPECT_FALSE(m.frozen());
    qo::Ref<BoundParameterBlock> b1 = m.getBoundParameterBlock(&t1);
    EXPECT_TRUE(m.frozen());  // freezes first
    ASSERT_EQ(2u, b1->vectors.size());
    EXPECT_EQ(0, b1->vectors[0].first);  // "a" sorts first
    EXPECT_EQ(2.0f, b1->vectors[0].second.x);
    EXPECT_EQ(b1.get(), m.getBoundParameterBlock(&t1).get());
    qo::Ref<BoundParameterBlock> b2 = m.getBoundParameterBlock(&t2);
    EXPECT_NE(b1.get(), b2.get());
}

TEST_F(MaterialTest, TheLibraryIsRequired) {
    EXPECT_DEATH(Material(nullptr, "fx"), "material library");
}

// Many threads freeze equal materials, bind them and drop them; the library must hand every
// thread the one live frozen data and never one that is being destroyed.
TEST_F(MaterialTest, ConcurrentFreezesOfEqualMaterialsShareOneData) {
    MaterialBindingTable table;
    qo::Ref<Texture> t(new IdentityTexture);
    std::atomic<int> mismatches{0};
    Material keeper(lib.get(), "fx");
    keeper.setTexture("Texture", t);
    keeper.freeze();
    std::vector<std::thread> threads;
    for (int k = 0; k < 8; ++k) {
        threads.emplace_back([&, k] {
            for (int i = 0; i < 300; ++i) {
                Material m(lib.get(), "fx");
                m.setTexture("Texture", t);
                Material shared = m;  // half of them go through the freeze cache
                if ((i + k) % 2) shared = Material();
                m.freeze();
                if (m.data() != keeper.data()) ++mismatches;
                if (m.getBoundParameterBlock(&table)->textures.size() != 1) ++mismatches;
                // Materials that die again at once, equal among the threads.
                Material passing(lib.get(), "gx");
                passing.setVec("i", {float(i % 3), 0, 0, 0});
                passing.freeze();
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(0, mismatches.load());
    // The keeper, and at most the three "gx" data that freeze-cache entries still hold.
    EXPECT_LE(lib->internedCount(), 4u);
}

TEST(MaterialDataTest, BindingUnfrozenDataIsFatal) {
    LibraryPtr lib(createMaterialLibrary());
    MaterialData d(lib.get(), "fx");
    d.addRef();  // on the stack: never released through the count
    MaterialBindingTable table;
    EXPECT_DEATH(d.boundParams(&table), "Material data not frozen!");
}

} // namespace
