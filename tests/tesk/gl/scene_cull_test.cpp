// The scene's packed cull list against the instances it mirrors: through random changes between
// frames (placements, kinds, ranges, groups, batches, sort wishes, removals, members of another
// scene, occluders, a moving eye), the culling must find what a walk over the instances
// themselves finds, call for call and distance for distance.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "qo/obb.h"
#include "tesk/rasren_private/rasren_draw_call.h"
#include "tests/tesk/gl/scene_fixture.h"

namespace gltest {
namespace {

// Checks the scene's culling against a plain walk over its instances, and counts how often the
// packed list behind it is rebuilt or rewritten. cullFrame sets the viewport's frustum from its
// matrices and collects the surviving draw calls; reference then repeats the decision from the
// instances' own state using that same frustum, so it has to run after cullFrame on the same
// viewport. Calls are compared by address, and the collected pointers are good just until the
// instances change again. The later tests turn to cost and memory: membership changes rebuild,
// moves rewrite single entries, and the slabs that hold calls and matrices are given back with
// their last user.
class CullListTest : public SceneTest {
protected:
    // The viewport's culling as a frame runs it: the frustum of its current matrices, then the
    // culled draw calls into out (emptied first).
    static void cullFrame(RasRenSceneViewport& v, std::vector<const RasRenDrawCall*>& out) {
        qo::Frustum frustum;
        // Projection times view takes world positions straight to clip space, so the frustum's
        // planes are in world space, like the boxes tested against them.
        frustum.initGLTransform(qo::mul(v.projection(), v.view()));
        v.setFrustum(frustum);
        out.clear();
        // Besides filling out, the culling leaves each call's sort distance in the call itself,
        // where the random test reads it.
        v.getCulledMeshes(out);
    }
    // The culling as stated, over the instances themselves: groups in order, members in order,
    // the range, the corners of the current bounds against the occluders and the frustum.
    struct Walk {
        std::vector<const RasRenDrawCall*> calls;
        std::vector<float> distances;  // one per call
    };
    static Walk reference(RasRenScene& s, RasRenSceneViewport& v) {
        std::vector<qo::Ref<RasRenOccluder::Culler>> cullers;
        // The shape behind a sphere depends on the projection: under an orthographic view it is
        // hidden along the eye's axis, under a perspective one from the eye's position. Cullers
        // are made anew for each walk, since the eye may have moved.
        for (const auto& o : s.occluders())
            cullers.push_back(v.orthographic() ? RasRenOccluder::SphereOrthoCuller::make(o->sphere(), v.eyeAxis())
                                               : RasRenOccluder::SphereProjectionCuller::make(o->sphere(), v.eyePosition()));
        Walk w;
        for (const auto& group : s.lodGroups()) {
            // The level belongs to the group and is worked out once for it; each member then
            // compares its own range with that level.
            const int level = group->CalculateLODLevel(v.eyePosition());
            for (RasRenMeshInstance* m : group->members()) {
                // Both ends of the range count as inside: a member with range 1 to 1 is drawn at
                // level 1 and at no other.
                if (level < m->lodMin() || level > m->lodMax()) continue;
                const qo::OBB& b = m->currentBounds();
                // Only world instances are tested for visibility. Other kinds, such as the sky,
                // are kept wherever their box is, though the level range still applies to them.
                if (m->kind() == ren::TK_World) {
                    qo::Vec3<float> corners[8];
                    b.buildCorners(corners);
                    // A box is dropped when a single occluder hides all eight corners. Two
                    // occluders that each hide a part of it do not add up.
                    if (std::any_of(cullers.begin(), cullers.end(),
                                    [&](const auto& c) { return c->isConvexPointSetOccluded(corners, 8); }))
                        continue;
                    if (!v.frustum().intersectsConvexPointSet(corners, 8)) continue;
                }
                // The distance is squared, and the bias is added to the square: a centre 3 away
                // with a bias of 2 gives 11. Instances that need no sorting get infinity.
                const float distance = m->requiresDistanceSort()
                                           ? qo::lengthSquared(b.center - v.eyePosition()) + m->distanceBias()
                                           : std::numeric_limits<float>::infinity();
                for (const RasRenDrawCall& d : m->drawCalls())
                    if (d.effect) {
                        w.calls.push_back(&d);
                        w.distances.push_back(distance);
                    }
            }
        }
        return w;
    }
};

TEST_F(CullListTest, TheCullingFollowsEveryChangeOfTheInstancesBetweenFrames) {
    // A fixed seed makes the sequence of changes the same on each run, so a failing step number
    // can be reached again.
    std::mt19937 rng(29);
    std::uniform_real_distribution<float> unit(0, 1);
    // Gives an index below n. The remainder guards against rounding, where a value just under 1
    // times n comes out as n itself. n must not be 0, which is why the changes below look for
    // empty vectors first.
    const auto pick = [&](size_t n) { return size_t(unit(rng) * float(n)) % n; };
    qo::Ref<ren::SceneViewport> view = ren->createSceneViewport({0, 0, W, H}, scene.get());
    RasRenSceneViewport& v = *impl(view);
    const qo::Mat4x4f projections[] = {qo::Mat4x4f::orthographic(qo::CLIP_OpenGL, -10, 10, -10, 10, -10, 10),
                                       qo::Mat4x4f::perspective(qo::CLIP_OpenGL, 1, 1, 1, 40)};
    const qo::Ref<Mesh> mesh = cube();
    // Places inside, outside and across the planes of both views; some boxes touch the
    // orthographic planes exactly (a cube of half size 1 whose face lies on x = 10).
    const auto placement = [&]() {
        // With half size 1, a centre at 11 puts a face exactly on the plane at 10, 9 touches it
        // from inside, and 11.0001 lies just beyond. These are the places where two ways of
        // computing the same test would first disagree.
        const float edges[] = {-11, 11, -9, 9, 11.0001f, 30, 0};
        const bool onEdge = unit(rng) < 0.3f;
        const qo::Vec3<float> at = onEdge ? qo::Vec3<float>{edges[pick(7)], edges[pick(7)], -unit(rng) * 5}
                                          : qo::Vec3<float>{unit(rng) * 40 - 20, unit(rng) * 40 - 20, -unit(rng) * 40};
        const float s = onEdge ? 1.0f : 0.2f + unit(rng) * 3;
        return qo::Mat4x4f::scaleTranslation({s, s, s}, at);
    };
    std::vector<qo::Ref<ren::MeshInstance>> instances;
    for (int i = 0; i < 40; ++i) instances.push_back(add(mesh, ren::TK_World, placement()));
    RasRenEffect* effect = static_cast<RasRenMeshInstance*>(instances[0].get())->drawCalls()[0].effect;
    ASSERT_NE(nullptr, effect);
    // Entry 0 is the scene's default group. The change that removes a group picks from entry 1 on,
    // so this one stays throughout.
    std::vector<qo::Ref<ren::LODGroup>> groups = {own->defaultLODGroup(), scene->addLODGroup(), scene->addLODGroup()};
    groups[1]->setCutoffs({8, 20});
    groups[1]->setReference(instances[0].get(), {0, 0, 0});
    // Members of this scene's groups that another scene made.
    qo::Ref<ren::Scene> other = ren->createScene();
    std::vector<qo::Ref<ren::MeshInstance>> strangers;
    qo::Ref<ren::Occluder> occluder;

    // One entry is picked and run for each step, so the list meets single changes as well as long
    // mixtures of them. The guards matter because removals, and the clearing halfway, can leave
    // the vectors empty.
    const std::vector<std::function<void()>> changes = {
        [&] { instances.push_back(add(mesh, ren::TK_World, placement())); },
        [&] {
            if (instances.empty()) return;
            const size_t i = pick(instances.size());
            instances[i]->remove();
            instances.erase(instances.begin() + std::ptrdiff_t(i));
        },
        [&] { if (!instances.empty()) instances[pick(instances.size())]->setTransform(placement()); },
        [&] {
            const ren::TransformKind kinds[] = {ren::TK_World, ren::TK_Sky, ren::TransformKind(3)};
            if (!instances.empty()) instances[pick(instances.size())]->setTransformKind(kinds[pick(3)]);
        },
        [&] {
            if (instances.empty() || groups.empty()) return;
            const int low = int(pick(3));
            // The range starts at 0, 1 or 2 and ends there or one above, so it is never reversed;
            // at the top it is 2 to 2 or 2 to 3.
            instances[pick(instances.size())]->setLODGroup(groups[pick(groups.size())].get(), low, low + int(pick(2)));
        },
        [&] { if (!instances.empty()) instances[pick(instances.size())]->setRequiresDistanceSort(unit(rng) < 0.7f, unit(rng) * 10 - 5); },
        [&] {
            if (instances.empty()) return;
            const qo::Mat4x4f batch[3] = {placement(), placement(), placement()};
            // The last argument runs from 0 to 3, never more than the matrices in the array, and
            // includes an empty batch.
            instances[pick(instances.size())]->setBatchTransforms(batch, 1, int(pick(4)));
        },
        [&] { if (!instances.empty()) instances[pick(instances.size())]->setTransforms(nullptr, 0); },
        [&] {
            // The first matrix's instance is only read by the level: it stays.
            if (instances.size() > 1 && unit(rng) < 0.3f) instances[1 + pick(instances.size() - 1)]->setMaterial(0, Material());
        },
        [&] {
            // A light volume's call takes its layer's effect, or none, through the instance.
            if (instances.empty()) return;
            auto* m = static_cast<RasRenMeshInstance*>(instances[pick(instances.size())].get());
            // With a null effect the call disappears from the culled result while its instance
            // stays a member; handing the effect back makes it appear again.
            m->firstCallDrawnWith(unit(rng) < 0.5f ? nullptr : effect);
        },
        [&] {
            qo::Ref<ren::MeshInstance> m = other->addMesh(mesh.get(), nullptr, placement(), ren::TK_World);
            if (!groups.empty()) m->setLODGroup(groups[pick(groups.size())].get(), 0, 2);
            strangers.push_back(m);
        },
        [&] { if (!strangers.empty()) strangers[pick(strangers.size())]->setTransform(placement()); },
        [&] {
            if (groups.size() < 2) return;
            // With three groups this gives 1 or 2, never 0.
            const size_t g = 1 + pick(groups.size() - 1);
            groups[g]->remove();
            groups.erase(groups.begin() + std::ptrdiff_t(g));
        },
        [&] { if (groups.size() < 4) groups.push_back(scene->addLODGroup()); },
        [&] {
            // At most one occluder exists at a time: this change adds it when absent and takes it
            // away when present.
            if (occluder) {
                occluder->remove();
                occluder = nullptr;
            } else {
                occluder = scene->addOccluder();
                occluder->setSphere({{unit(rng) * 10 - 5, unit(rng) * 10 - 5, -15}, 4});
            }
        },
        [&] {
            const qo::Mat4x4f turn = qo::Mat4x4f::rotation(qo::normalize(qo::Vec3<float>{0.2f, 1, 0.1f}), unit(rng) - 0.5f);
            view->setViewMatrix(qo::mul(turn, qo::Mat4x4f::scaleTranslation({1, 1, 1}, {unit(rng) * 4 - 2, 0, -unit(rng) * 10})));
        },
        [&] { view->setProjectionMatrix(projections[pick(2)]); },
        [&] {},  // a still frame
    };
    int kept = 0, culled = 0;
    for (int step = 0; step < 600; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        changes[pick(changes.size())]();
        // Halfway through, the scene is emptied and the test's own references go too, so the
        // remaining steps build up again from a list that has lost its members.
        if (step == 300) {
            scene->clear();
            instances.clear();
        }
        std::vector<const RasRenDrawCall*> out;
        cullFrame(v, out);
        const Walk expected = reference(*own, v);
        // Compares the pointers in order, so a call that is missing, doubled or out of place
        // fails, not just a wrong count.
        ASSERT_EQ(expected.calls, out);
        // Equality is exact, without tolerance: the list must compute the distance with the same
        // arithmetic as the walk, down to rounding.
        for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(expected.distances[i], out[i]->sortDistance) << i;
        kept += int(out.size());
        // Counts instances less calls, so an instance outside its level range or without an effect
        // adds to this number as well as one outside the frustum.
        culled += int(instances.size() + strangers.size()) - int(out.size());
    }
    // The walk saw both outcomes often.
    EXPECT_GT(kept, 2000);
    EXPECT_GT(culled, 2000);
}

TEST_F(CullListTest, OnlyAChangeOfMembershipRebuildsTheList) {
    qo::Ref<ren::SceneViewport> view = ren->createSceneViewport({0, 0, W, H}, scene.get());
    view->setProjectionMatrix(qo::Mat4x4f::orthographic(qo::CLIP_OpenGL, -10, 10, -10, 10, -10, 10));
    RasRenSceneViewport& v = *impl(view);
    const qo::Ref<Mesh> mesh = cube();
    qo::Ref<ren::MeshInstance> a = add(mesh), b = add(mesh);
    qo::Ref<ren::LODGroup> group = scene->addLODGroup();
    std::vector<const RasRenDrawCall*> out;
    const auto cull = [&] {
        cullFrame(v, out);
        // The counter goes up when the list is built again, so two equal values mean that the
        // frame worked from the existing list.
        return own->cullList().builds();
    };
    const int first = cull();
    EXPECT_EQ(2u, out.size());
    struct Step {
        const char* name;
        std::function<void()> change;
        bool rebuilds;
        size_t calls;
    };
    // The steps build on each other. Moved to x = 50, the first instance is outside and one call
    // is left; as sky it skips the frustum test and is back, still without a rebuild. The range 1
    // to 1 then drops the second one, as its group is at level 0, until it joins the other group
    // with range 0 to 0.
    const Step steps[] = {
        {"a still frame", [] {}, false, 2},
        {"moved out", [&] { a->setTransform(qo::Mat4x4f::scaleTranslation({1, 1, 1}, {50, 0, 0})); }, false, 1},
        {"another kind", [&] { a->setTransformKind(ren::TK_Sky); }, false, 2},
        {"another range", [&] { b->setLODGroup(own->defaultLODGroup(), 1, 1); }, true, 1},
        {"another group", [&] { b->setLODGroup(group.get(), 0, 0); }, true, 2},
        {"removed", [&] { b->remove(); }, true, 1},
        {"a new instance", [&] { b = add(mesh); }, true, 2},
        {"a still frame again", [] {}, false, 2},
    };
    int builds = cull();
    ASSERT_EQ(first, builds) << "the frame after the first";
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        s.change();
        const int now = cull();
        // Only whether the counter moved is compared, and builds is carried forward so that each
        // step is judged against the frame just before it.
        EXPECT_EQ(s.rebuilds, now != builds);
        EXPECT_EQ(s.calls, out.size());
        builds = now;
    }
}

// Two scenes, each culled through its own viewport: a change of membership rebuilds the lists of
// the scenes whose groups it touched, and no other.
TEST_F(CullListTest, AMembershipChangeRebuildsOnlyTheListsOfTheScenesWhoseGroupsItTouched) {
    qo::Ref<ren::Scene> there = ren->createScene();
    auto* thereImpl = static_cast<RasRenScene*>(there.get());
    const qo::Mat4x4f ortho = qo::Mat4x4f::orthographic(qo::CLIP_OpenGL, -10, 10, -10, 10, -10, 10);
    qo::Ref<ren::SceneViewport> hereView = ren->createSceneViewport({0, 0, W, H}, scene.get());
    qo::Ref<ren::SceneViewport> thereView = ren->createSceneViewport({0, 0, W, H}, there.get());
    hereView->setProjectionMatrix(ortho);
    thereView->setProjectionMatrix(ortho);
    const qo::Ref<Mesh> mesh = cube();
    const auto addThere = [&] { return there->addMesh(mesh.get(), nullptr, qo::Mat4x4f::identity(), ren::TK_World); };
    qo::Ref<ren::MeshInstance> a = add(mesh), b = addThere();
    qo::Ref<ren::LODGroup> thereGroup = there->addLODGroup();
    struct Counts {
        int builds;
        size_t calls;
    };
    const auto cull = [&](const qo::Ref<ren::SceneViewport>& view, RasRenScene& s) {
        std::vector<const RasRenDrawCall*> out;
        cullFrame(*impl(view), out);
        return Counts{s.cullList().builds(), out.size()};
    };
    // The first culling builds both lists and sets the counts that the first step is compared
    // with.
    Counts here = cull(hereView, *own), away = cull(thereView, *thereImpl);
    struct Step {
        const char* name;
        std::function<void()> change;
        bool hereRebuilds, thereRebuilds;
        size_t hereCalls, thereCalls;
    };
    qo::Ref<ren::MeshInstance> c;
    // An instance counts where its group is, not where it was made: joining a group there takes
    // the calls from 2 and 2 to 1 and 3 and rebuilds both lists. Removing it afterwards touches
    // just the other scene. Dropping its last reference then changes no membership, so nothing is
    // rebuilt. Adding an empty group does rebuild, though the number of calls stays the same.
    const Step steps[] = {
        {"a still frame", [] {}, false, false, 1, 1},
        {"an instance added here", [&] { c = add(mesh); }, true, false, 2, 1},
        {"an instance added there", [&] { b = addThere(); }, false, true, 2, 2},
        {"one of here joins a group there", [&] { a->setLODGroup(thereGroup.get(), 0, 0); }, true, true, 1, 3},
        {"it is removed from here: it leaves the group there", [&] { a->remove(); }, false, true, 1, 2},
        {"its last reference goes", [&] { a = nullptr; }, false, false, 1, 2},
        {"a group added there", [&] { there->addLODGroup(); }, false, true, 1, 2},
        {"one of there removed", [&] { b->remove(); }, false, true, 1, 1},
        {"here cleared", [&] { scene->clear(); }, true, false, 0, 1},
        {"a still frame again", [] {}, false, false, 0, 1},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        s.change();
        // Both scenes are culled after each change, since the point is as much the list that must
        // stay as the one that must be rebuilt.
        const Counts h = cull(hereView, *own), t = cull(thereView, *thereImpl);
        EXPECT_EQ(s.hereRebuilds, h.builds != here.builds);
        EXPECT_EQ(s.thereRebuilds, t.builds != away.builds);
        EXPECT_EQ(s.hereCalls, h.calls);
        EXPECT_EQ(s.thereCalls, t.calls);
        here = h;
        away = t;
    }
}

// A moved instance's entry takes its new box once, in the frame that reads it.
TEST_F(CullListTest, AMovedInstanceIsWrittenOnceByTheCullingThatReadsIt) {
    qo::Ref<ren::SceneViewport> view = ren->createSceneViewport({0, 0, W, H}, scene.get());
    view->setProjectionMatrix(qo::Mat4x4f::orthographic(qo::CLIP_OpenGL, -10, 10, -10, 10, -10, 10));
    RasRenSceneViewport& v = *impl(view);
    const qo::Ref<Mesh> mesh = cube();
    std::vector<qo::Ref<ren::MeshInstance>> instances;
    for (int i = 0; i < 10; ++i)
        instances.push_back(add(mesh, ren::TK_World, qo::Mat4x4f::scaleTranslation({1, 1, 1}, {float(i), 0, 0})));
    std::vector<const RasRenDrawCall*> out;
    const auto cull = [&] {
        // The counter only grows, so the difference across one culling is the number of entries
        // which that culling wrote.
        const long long before = own->cullList().fills();
        cullFrame(v, out);
        return own->cullList().fills() - before;
    };
    // The first culling fills the whole list; its number is not checked, and it must be out of the
    // way before the still frame is measured.
    cull();
    EXPECT_EQ(0, cull()) << "a still frame";
    // Three instances keep their x and go to y = 50, far above the view. Nothing is written at
    // this point; the entries are brought up to date by the next culling.
    for (int i : {1, 4, 7})
        instances[size_t(i)]->setTransform(qo::Mat4x4f::scaleTranslation({1, 1, 1}, {float(i), 50, 0}));
    EXPECT_EQ(3, cull());
    // Of ten, three have left. The one at x = 9 still counts among the seven: its face lies
    // exactly on the plane at 10, and touching counts as inside.
    EXPECT_EQ(7u, out.size()) << "the moved ones are outside";
    EXPECT_EQ(0, cull()) << "still again";
}

// The slabs of a scene's instances go with the scene and the last of its instances; an instance
// that outlives its scene keeps its calls and matrices until it goes.
TEST_F(CullListTest, AScenesSlabsGoWithItAndItsLastInstance) {
    if (!RasRenLineSlabs::fromSlabs()) GTEST_SKIP() << "every block comes from the heap under the sanitizer";
    // The number of bytes is shared by the slabs of all scenes, so it is compared with this
    // starting value rather than with zero.
    const size_t before = RasRenLineSlabs::bytesHeld();
    qo::Ref<ren::Scene> s = ren->createScene();
    const qo::Ref<Mesh> mesh = cube();
    std::vector<qo::Ref<ren::MeshInstance>> instances;
    for (int i = 0; i < 3000; ++i)
        instances.push_back(s->addMesh(mesh.get(), nullptr, qo::Mat4x4f::identity(), ren::TK_World));
    // A call takes two lines and a matrix one: 9000 lines at least, in slabs of 1024.
    const size_t held = RasRenLineSlabs::bytesHeld();
    // 3000 instances at three lines each make 9000 lines, or 576000 bytes at 64 bytes a line. It
    // is a lower bound, since memory is taken in whole slabs.
    EXPECT_GE(held - before, size_t(9000) * 64);
    qo::Ref<ren::MeshInstance> survivor = instances.back();
    instances.clear();
    s = nullptr;
    // Slabs are not given back one by one as their blocks are freed: one surviving instance keeps
    // the whole set, even though 2999 others and the scene have gone.
    EXPECT_EQ(held, RasRenLineSlabs::bytesHeld()) << "the survivor's blocks lie in them";
    auto* m = static_cast<RasRenMeshInstance*>(survivor.get());
    ASSERT_EQ(1u, m->drawCalls().size());
    // The call points at the instance's own matrices instead of holding a copy, so both must live
    // in memory that outlasts the scene.
    EXPECT_EQ(m->transforms().data(), m->drawCalls()[0].transforms);
    survivor->setTransform(qo::Mat4x4f::scaleTranslation({2, 2, 2}, {1, 2, 3}));
    // Element 14 is the z part of the translation, 3 here, so the instance can still be moved
    // without its scene.
    EXPECT_EQ(3.0f, m->transforms()[0].m[14]);
    survivor = nullptr;
    EXPECT_EQ(before, RasRenLineSlabs::bytesHeld());
}

// The slabs that hold instances' calls and matrices: whole, aligned, separate lines; a freed
// block goes to the next request of its size; blocks beyond the slabs' sizes come from the heap.
TEST(LineSlabsTest, BlocksAreAlignedApartAndReusedBySize) {
    qo::Ref<RasRenLineSlabs> slabs(new RasRenLineSlabs);
    const auto allocateLines = [&](size_t bytes) { return slabs->allocate(bytes); };
    const auto freeLines = [&](void* p, size_t bytes) { slabs->free(p, bytes); };
    struct Block {
        char* p;
        size_t bytes;
    };
    std::vector<Block> blocks;
    // The sizes lie on and around the borders of 64-byte lines: 64 takes one line, 65 and 128 take
    // two, 513 takes nine. Fifty of each give 400 blocks, in the order of the list, so the blocks
    // of 128 bytes begin at index 150.
    for (size_t bytes : {1, 64, 65, 128, 200, 512, 513, 4096})
        for (int i = 0; i < 50; ++i) blocks.push_back({static_cast<char*>(allocateLines(bytes)), bytes});
    // Sorting a copy by address puts neighbours next to each other for the overlap check, while
    // blocks keeps the order of allocation that the index 150 below relies on.
    std::vector<Block> sorted = blocks;
    std::sort(sorted.begin(), sorted.end(), [](const Block& a, const Block& b) { return a.p < b.p; });
    for (size_t i = 0; i < sorted.size(); ++i) {
        EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(sorted[i].p) % 64) << sorted[i].bytes;
        // Each block is filled to its last requested byte with a value from its place in address
        // order. The value repeats after 256 blocks, but neighbours always differ, so a write
        // across a border would show.
        std::fill(sorted[i].p, sorted[i].p + sorted[i].bytes, char(i));
        if (i + 1 < sorted.size()) {
            EXPECT_LE(sorted[i].p + sorted[i].bytes, sorted[i + 1].p);
        }
    }
    // A second pass is needed: the contents can be judged only after the last block has been
    // filled, since a later fill might have run into an earlier block.
    for (size_t i = 0; i < sorted.size(); ++i)  // nothing written over another block
        EXPECT_EQ(std::string(sorted[i].bytes, char(i)), std::string(sorted[i].p, sorted[i].bytes));
    // Two lines freed: the next request of two lines gets them back, one of one line does not.
    char* two = blocks[150].p;
    ASSERT_EQ(128u, blocks[150].bytes);
    freeLines(two, 128);
    void* one = allocateLines(64);
    // 100 bytes round up to two lines, the same as the 128 just freed, so the freed block fits.
    // The request for 64 bytes before it needs one line and must not take a part of it.
    void* again = allocateLines(100);
    if (RasRenLineSlabs::fromSlabs()) {  // the sanitizer's heap keeps freed blocks back
        EXPECT_NE(static_cast<void*>(two), one);
        EXPECT_EQ(static_cast<void*>(two), again);
    }
    freeLines(one, 64);
    // The size given on freeing has to round to the same number of lines as the one asked for,
    // since it decides which blocks this one is reused with.
    freeLines(again, 100);
    // The block in two is left out because it was freed above, and perhaps again under the name
    // again; freeing it here would release it twice.
    for (const Block& b : blocks)
        if (b.p != two) freeLines(b.p, b.bytes);
}

} // namespace
} // namespace gltest
