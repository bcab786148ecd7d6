/*
 * Draws many copies of one mesh with instanced draws, nearby cells in full and distant ones as
 * three crossed quads textured from a small atlas. Added instances are sorted by direction into
 * latitude-longitude cells, and a change only marks the group dirty. Each frame
 * calculateRenderLists must come first, since it renumbers the live instances, uploads their
 * transforms and chooses full or impostor for each cell. doRenderCulling then writes the numbers
 * of the instances in visible cells into index lists, which drawFull and drawImpostors consume
 * through drawWith and doBatchDraws. One subclass keeps transforms and lists in textures of kRows
 * rows, the other in texture buffers.
 */
#include "tesk/rasren_private/rasren_batched_mesh_group.h"

#include <algorithm>
#include <cmath>

#include "qo/frustum.h"
#include "qo/log.h"
#include "tesk/profiler.h"
#include "tesk/rasmesh.h"
#include "tesk/rasren.h"
#include "tesk/rasren_private/rasren_effect.h"
#include "tesk/rasren_private/rasren_lighting_environment.h"
#include "tesk/rasren_private/rasren_scene_owner.h"
#include "tesk/rasren_private/rasren_scene_viewport.h"
#include "tesk/rasterizer.h"
#include "tesk/shapes.h"

namespace tesk {

namespace {

const char* const kBatchedGroupEvent = "Batched Group";
// Entry i names the slot that getBindingSlots stores in mBindingSlots[i], so the order here must
// follow the BIND_ enumerators.
const char* const kBindingNames[RasRenCellBatchedGroup::BIND_Count] = {
    "cameraPos",     "ViewTransform",          "ViewProjTransform", "ProjTransform",     "Time",
    "WorldViewProjTransform", "WorldTransform", "WorldViewTransform", "BatchIndices"};

// A technique without a program counts as not found, which lets callers fall back or skip the
// draw.
bool usable(const RasRenTechnique* t) { return t && t->program(); }

// Expects the vertex stream, and the index buffer if there is one, to be set on the device
// already. It tests indexBuffer just as drawWith does, so the two agree on which kind of draw is
// made.
void drawRange(ras::Rasterizer* device, const RasRenDrawCall& d, PrimitiveType primitive, int instances) {
    if (d.indexBuffer)
        device->drawIndexedBatch(primitive, 0, 0, d.vertexBuffer->vertexCount, d.start, d.count, instances);
    else
        device->drawBatch(primitive, d.start, d.count, instances);
}

// Element e of a column-major matrix at row r, column c.
qo::Mat4x4f fromRows(const float (&rows)[16]) {
    // Lets a matrix be typed row by row although it is stored by columns: rows[6], at row 1 and
    // column 2, goes to m[2 * 4 + 1] = m[9].
    qo::Mat4x4f m = qo::Mat4x4f::identity();
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) m[c * 4 + r] = rows[r * 4 + c];
    return m;
}

} // namespace

// [SECTION] Construction

RasRenCellBatchedGroup::RasRenCellBatchedGroup(RasRenSceneOwner* scene, qo::RefNoCount<RasMesh> mesh,
                                               qo::RefNoCount<RasRenLightingEnvironment> environment,
                                               const qo::Mat4x4f& transform, ren::TransformKind kind,
                                               MeshFactory* meshFactory)
    : mScene(scene), mMesh(mesh), mLightingEnvironment(environment), mKind(kind), mTransform(transform),
      mCells(kCellCount), mMeshFactory(meshFactory) {
    mGroupCount = int32_t(mMesh->materialGroups.size());
    // One entry more than there are material groups: the extra one, at index mGroupCount, belongs
    // to the impostor quads. doBatchDraws tells the two kinds apart by that index.
    mDrawCalls.resize(size_t(mGroupCount) + 1);
    RasRen* r = renderer();
    const MaterialGroup* first = mMesh->materialGroups.empty() ? nullptr : &mMesh->materialGroups.front();
    if (r && first && first->material.defined()) mMaterial = r->getRasterizerMaterial(first->material);
    RasRenDrawCall& d = mDrawCalls.front();
    if (r && mMaterial.defined()) {
        d.effect = r->getRasRenEffect(mMaterial.shader(), false).get();
        d.parameterBlock = mMaterial.getBoundParameterBlock(r->rasterizer()->getBindingTable());
    }
    // The draw call points at this object's own mTransform, so the group must stay at one address
    // for as long as its draw calls are used.
    d.transforms = &mTransform;
    d.transformCount = 1;
    d.kind = mKind;
    d.vertexBuffer = mMesh->vertexBuffer.get();
    d.indexBuffer = mMesh->indexBuffer.get();
    if (first) {
        d.start = first->first;
        d.count = first->count;
        d.primitive = first->primType;
    }
    d.lightingEnvironment = mLightingEnvironment.get();
    // Has to follow the material and draw call setup: it takes the material library from mMaterial
    // and fills the last entry of mDrawCalls.
    createImpostors();
    getBindingSlots();
}

RasRenCellBatchedGroup::~RasRenCellBatchedGroup() = default;

// Null for a group without a scene. Such a group still stores instances and walks its cells, but
// the methods that touch the device check for null and do nothing.
RasRen* RasRenCellBatchedGroup::renderer() const { return mScene ? mScene->renderer() : nullptr; }

RasRenLightingEnvironment* RasRenCellBatchedGroup::lightingEnvironment() const { return mLightingEnvironment.get(); }

// Names are resolved to slots once, so that drawing only indexes an array. Without a renderer each
// slot is -1.
void RasRenCellBatchedGroup::getBindingSlots() {
    RasRen* r = renderer();
    for (int i = 0; i < BIND_Count; ++i)
        mBindingSlots[i] = r ? r->rasterizer()->getBindingTable()->getSlot(kBindingNames[i]) : -1;
}

// [SECTION] Scene instance

void RasRenCellBatchedGroup::setTransformKind(ren::TransformKind k) {
    // mKind is what culling and drawing test: only TK_World cells are checked against the frustum,
    // and TK_NotDrawn stops drawWith. The draw calls carry copies that must change with it.
    mKind = k;
    for (RasRenDrawCall& d : mDrawCalls) d.kind = k;
}

void RasRenCellBatchedGroup::setDrawOrder(int order) {
    for (RasRenDrawCall& d : mDrawCalls) d.drawOrder = order;
    if (mScene) mScene->sortBatchedGroups();
}

void RasRenCellBatchedGroup::remove() {
    if (mScene) mScene->removeBatchedGroup(this);
}

void RasRenCellBatchedGroup::setMaterial(int group, const Material& m) {
    // Only entry 0 is drawn with a mesh material, so a material for another group is ignored.
    if (group != 0) return;
    RasRen* r = renderer();
    RasRenDrawCall& d = mDrawCalls.front();
    if (!r || !m.defined()) {
        // An undefined material clears the effect, and drawWith returns early on a null effect, so
        // the full mesh is no longer drawn. The impostor entry has its own effect and is not
        // touched here.
        mMaterial = Material();
        d.effect = nullptr;
        d.parameterBlock = nullptr;
    } else {
        mMaterial = r->getRasterizerMaterial(m);
        d.effect = r->getRasRenEffect(mMaterial.shader(), false).get();
        d.parameterBlock = mMaterial.getBoundParameterBlock(r->rasterizer()->getBindingTable());
    }
    // The atlas shows the material drawn in full.
    mImpostorsRendered = false;
    if (mScene) mScene->sortBatchedGroups();
}

void RasRenCellBatchedGroup::setMaterial(qo::StringRange groupName, const Material& m) {
    // An unknown name gives a negative index and is ignored. A known name still has to be group 0
    // to have an effect.
    const int group = mMesh->getMaterialGroupIndex(groupName);
    if (group >= 0) setMaterial(group, m);
}

// [SECTION] Instances

int RasRenCellBatchedGroup::getGroupIndex(const qo::Vec3<float>& p) {
    // The cell depends only on the direction of p from the origin, not on its distance. Cells 0
    // and 1 are the south and north caps, and the bands between them have 20 columns each.
    const float d = qo::length(p);
    // The origin has no direction and NaN no cell: both go to the south cap.
    if (!(d > 0) || !std::isfinite(d)) return 0;
    // Rounding can push the ratio slightly past 1, where asin would return NaN, so it is clamped
    // first.
    const float latitude = std::asin(std::clamp(p.z / d, -1.0f, 1.0f));
    const float longitude = std::atan2(p.y, p.x);
    // Latitude from -pi/2 to pi/2 becomes 0 to 20, which makes each band 9 degrees high. Band 0 is
    // the south cap; band 19, and the value 20 reached at the pole itself, are the north cap.
    const int band = int((latitude + 1.5707964f) / 1.5707964f * 10.0f);
    if (band <= 0) return 0;
    if (band >= 19) return 1;
    // Columns are 18 degrees wide, and the -18 makes band 1 start at cell 2, just after the caps.
    // For p = (1, 0, 0) the band is 10 and the column 10, so the cell is 10 + 200 - 18 = 192. At
    // longitude pi the column comes out as 20, one past the last, and the clamp below keeps the
    // result inside mCells.
    const int cell = int((longitude + 3.1415927f) / 3.1415927f * 10.0f) + band * 20 - 18;
    return std::clamp(cell, 0, kCellCount - 1);
}

// Returns a handle with the slot in the low 16 bits and the cell above them: slot 5 of cell 192
// gives 192 * 65536 + 5 = 12582917. A refused instance gives -1, which removeInstance ignores
// because its cell part is negative.
int RasRenCellBatchedGroup::addInstance(const qo::Mat4x4f& m) {
    const qo::Vec4<float>& sphere = mMesh->vertexBuffer->boundingSphere;
    const qo::Vec3<float> centre{m[12] + sphere.x, m[13] + sphere.y, m[14] + sphere.z};
    const int cellIndex = getGroupIndex(centre);
    LatLonGroup& cell = mCells[size_t(cellIndex)];
    int slot;
    if (cell.freeSlots > 0) {
        // A negative radius marks a slot that was given back. freeSlots counts these, so a count
        // above zero means the search finds one and the result is a valid index.
        slot = int(std::find_if(cell.items.begin(), cell.items.end(), [](const InstanceItem& i) { return i.radius < 0; }) -
                   cell.items.begin());
        cell.items[size_t(slot)] = {centre, sphere.w, m};
        --cell.freeSlots;
    } else {
        // A cell with no room refuses the instance even when the group as a whole could take more,
        // because the cell follows from the position and cannot be swapped for another.
        if (cell.items.size() >= size_t(kSlotsPerCell) || mInstanceCount >= instanceLimit()) {
            QO_LOG_ERROR << "Error! Batched mesh group full: cell " << cellIndex << " holds " << cell.items.size()
                         << " slots, the group " << mInstanceCount << " instances";
            return -1;
        }
        cell.items.push_back({centre, sphere.w, m});
        slot = int(cell.items.size()) - 1;
    }
    mDirty = true;
    ++mInstanceCount;
    return slot | (cellIndex << 16);
}

// The slot is marked and not erased, so the other handles into the cell keep their meaning. A
// handle is spent after this call: addInstance may give the same slot, and so the same handle, to
// a new instance.
void RasRenCellBatchedGroup::removeInstance(int handle) {
    const int cellIndex = handle >> 16;
    const int slot = handle & 0xffff;
    if (cellIndex < 0 || cellIndex >= kCellCount) return;
    LatLonGroup& cell = mCells[size_t(cellIndex)];
    // Ignores a slot that was never filled or is already free, so removing twice in a row does not
    // count the slot as free twice.
    if (size_t(slot) >= cell.items.size() || cell.items[size_t(slot)].radius < 0) return;
    cell.items[size_t(slot)].radius = -1;
    ++cell.freeSlots;
    --mInstanceCount;
    mDirty = true;
}

// Every handle given out before is void afterwards, and new instances will get the same numbers
// again.
void RasRenCellBatchedGroup::removeAllInstances() {
    for (LatLonGroup& cell : mCells) {
        cell.items.clear();
        // Must be reset along with the items: a count left above zero would send addInstance
        // searching an empty list and writing past its end.
        cell.freeSlots = 0;
    }
    mInstanceCount = 0;
    mDirty = true;
}

// Numbers the drawable instances 0, 1, 2 and so on, cell after cell, and hands each transform with
// its number to store. Each cell thus owns one unbroken range: with 3 instances in the first cell
// and 2 in the next, the ranges are 0 to 2 and 3 to 4. Culling relies on this to name a cell's
// instances from firstIndex and liveCount alone.
template <class Store> void RasRenCellBatchedGroup::walkCells(Store&& store) {
    // Despite its name the list holds each cell with something to draw, in rising order of
    // firstIndex. The view is tested later, in cellVisible.
    mVisibleCells.clear();
    int32_t g = 0;
    for (LatLonGroup& cell : mCells) {
        cell.firstIndex = g;
        bool first = true;
        for (const InstanceItem& item : cell.items) {
            // Skips freed slots, and also a radius of zero or NaN. The numbers handed out can
            // therefore stop short of instanceCount(), which is only an upper bound for sizing
            // storage.
            if (!(item.radius > 0)) continue;
            const qo::Vec3<float> r{item.radius, item.radius, item.radius};
            const qo::Vec3<float> lo = item.centre - r, hi = item.centre + r;
            // The first item replaces the old bounds instead of widening them, so a cell shrinks
            // again after instances are removed.
            if (first) {
                cell.boundsMin = lo;
                cell.boundsMax = hi;
                first = false;
            } else {
                cell.boundsMin = {std::min(cell.boundsMin.x, lo.x), std::min(cell.boundsMin.y, lo.y),
                                  std::min(cell.boundsMin.z, lo.z)};
                cell.boundsMax = {std::max(cell.boundsMax.x, hi.x), std::max(cell.boundsMax.y, hi.y),
                                  std::max(cell.boundsMax.z, hi.z)};
            }
            store(item.transform, g);
            ++g;
        }
        cell.liveCount = g - cell.firstIndex;
        if (cell.liveCount > 0)
            mVisibleCells.push_back({cell.boundsMin, cell.boundsMax, cell.firstIndex, cell.liveCount, false});
    }
    // Cleared here and not in calculateRenderLists, so a rebuildBatchInfo that did not walk the
    // cells would be run again each frame.
    mDirty = false;
}

// [SECTION] Per frame

void RasRenCellBatchedGroup::calculateRenderLists(RasRenSceneViewport* viewport) {
    // Rebuilding waits until this point, so any number of additions and removals between frames
    // costs a single upload.
    if (mDirty) rebuildBatchInfo();
    viewport->refreshEye();
    for (VisibleCell& c : mVisibleCells) {
        const qo::Vec3<float> centre = (c.boundsMin + c.boundsMax) * 0.5f;
        // A whole cell switches at once, judged by the centre of its bounds. The negated test also
        // sends a cell exactly at mImpostorDistance, or one with a NaN distance, to the impostors.
        c.impostor = !(qo::length(centre - viewport->eyePosition()) < mImpostorDistance);
    }
}

bool RasRenCellBatchedGroup::cellVisible(const VisibleCell& c, const RasRenSceneViewport* viewport) const {
    if (c.liveCount == 0) return false;
    // Only TK_World cells are tested against the frustum; the other kinds are kept whatever the
    // view.
    if (mKind != ren::TK_World) return true;
    const qo::Vec3<float> centre = (c.boundsMin + c.boundsMax) * 0.5f;
    // Tests the sphere around the box, which can keep a cell just outside the view but does not
    // drop one whose box is inside. A box of 2 by 2 by 1 has a diagonal of 3 and so a radius of
    // 1.5.
    return viewport->frustum().intersects(qo::Sphere{centre, qo::length(c.boundsMax - c.boundsMin) * 0.5f});
}

// Tries the name with the group's tail first, then the plain name, or "Default" if the name is
// empty. A technique without a program is passed over at both steps, and null tells drawWith to
// skip the draw.
RasRenTechnique* RasRenCellBatchedGroup::pickTechnique(RasRenEffect* effect, qo::StringRange technique) const {
    RasRenTechnique* t = effect->findTechnique(technique.str() + getTechniqueNameTail());
    if (!usable(t)) t = effect->findTechnique(technique.empty() ? std::string("Default") : technique.str());
    return usable(t) ? t : nullptr;
}

RasRenTechnique* RasRenCellBatchedGroup::getTechique(qo::StringRange name, bool impostor) {
    RasRenEffect* effect = mDrawCalls[impostor ? size_t(mGroupCount) : 0].effect;
    if (!effect) return nullptr;
    mTechniqueName = name.str() + getTechniqueNameTail();
    // If the effect lacks the tailed name, its current technique stays selected and is what the
    // caller gets back.
    if (effect->findTechnique(mTechniqueName)) effect->selectTechnique(mTechniqueName);
    return effect->currentTechnique();
}

// The shared path for the full mesh, at index 0, and the impostor, at mGroupCount. It sets up
// everything common to the batch once and leaves the instance lists and the draws to the subclass.
void RasRenCellBatchedGroup::drawWith(int index, qo::StringRange technique, RasRenSceneViewport* viewport,
                                      const qo::Mat4x4f& viewProj, const PerCall& perCall, bool constants) {
    RasRen* r = renderer();
    const RasRenDrawCall& d = mDrawCalls[size_t(index)];
    if (!r || mKind == ren::TK_NotDrawn || !d.effect || !d.vertexBuffer) return;
    r->profiler().noteEvent(kBatchedGroupEvent, 1);
    RasRenTechnique* t = pickTechnique(d.effect, technique);
    if (!t) return;
    // doBatchDraws does not receive the technique but asks the effect for its current one, so the
    // choice has to be selected here first.
    d.effect->selectTechnique(t->name());
    // Holds only the group's transform. The instances' own transforms reach the program through
    // the texture or buffer that doBatchDraws binds.
    t->program()->parameterBlock->setMatrix(mBindingSlots[BIND_WorldViewProjTransform], qo::mul(viewProj, mTransform));
    ras::Rasterizer* device = r->rasterizer();
    if (d.indexBuffer) device->setIndices(d.indexBuffer->deviceBuffer.get());
    device->setStreamSource(d.vertexBuffer);
    t->setParameters(d.parameterBlock.get(), constants, true);
    // The caller's hook runs after the common parameters are set and before the first draw.
    perCall(d);
    doBatchDraws(viewport, d.effect, device, index,
                 viewport->bindingSlots()[RasRenSceneViewport::SLOT_BatchTransforms]);
}

void RasRenCellBatchedGroup::drawFull(qo::StringRange technique, RasRenSceneViewport* viewport,
                                      const qo::Mat4x4f& viewProj, const PerCall& perCall) {
    drawWith(0, technique, viewport, viewProj, perCall, false);
}

void RasRenCellBatchedGroup::drawImpostors(qo::StringRange technique, RasRenSceneViewport* viewport,
                                           const qo::Mat4x4f& viewProj, const PerCall& perCall) {
    // Checked before the atlas is touched, so a group that cannot show impostors does not pay for
    // rendering them.
    if (!renderer() || mKind == ren::TK_NotDrawn || !mDrawCalls[size_t(mGroupCount)].effect) return;
    // The atlas is drawn by the first frame that shows impostors.
    if (!mImpostorsRendered && hasImpostorInstances()) {
        // hasImpostorInstances reads the result of the last culling, so doRenderCulling must have
        // run. Rendering the atlas in the middle of a pass works because it puts the previous
        // render target back.
        renderImpostorTextures();
        mImpostorsRendered = true;
    }
    drawWith(mGroupCount, technique, viewport, viewProj, perCall, true);
}

// [SECTION] Impostors

void RasRenCellBatchedGroup::createImpostors() {
    RasRen* r = renderer();
    if (!r || !mMeshFactory) return;
    ras::Rasterizer* device = r->rasterizer();
    TextureFormat formats[2] = {TF_A8R8G8B8, TF_A8R8G8B8};
    // The first attachment holds colour and is sRGB; the second holds normals, which are plain
    // numbers and must not go through the sRGB curve.
    bool srgb[2] = {true, false};
    mImpostorTarget = device->createRenderTarget(2, formats, srgb, TF_D24S8, 3 * kAtlasTile, kAtlasTile, 7, TF_AllLinear);
    if (!mImpostorTarget) return;

    MaterialLibrary* library = mMaterial.defined() ? mMaterial.library() : mScene->materialLibrary();
    Material m(library, "impostor_cross");
    m.setTexture("DiffuseTexture", qo::Ref<Texture>(mImpostorTarget->getTexture(0).get()));
    m.setTexture("NormalTexture", qo::Ref<Texture>(mImpostorTarget->getTexture(1).get()));

    const RasMeshVertexBuffer& vb = *mMesh->vertexBuffer;
    const float x0 = vb.boundsMin.x, y0 = vb.boundsMin.y, z0 = vb.boundsMin.z;
    const float x1 = vb.boundsMax.x, y1 = vb.boundsMax.y, z1 = vb.boundsMax.z;
    // s is the length of the flat quad's binormal. The floor of 0.1 keeps it from vanishing when
    // the mesh's top is at or below zero.
    const float hx = (x1 - x0) / 2, hy = (y1 - y0) / 2, h = z1 * 0.5f, s = std::max(z1, 0.1f);
    const float third = 1.0f / 3, twoThirds = 2.0f / 3;
    MeshBuilder<VertexP3N3G3B3T2> b(mMeshFactory, true, BU_Static, 0);
    b.setMaterial(m);
    {
        // The horizontal quad, halfway up to the mesh's top, uses the left third of the atlas. The
        // thirds must match the order of views in renderImpostorTextures: along z, then along y,
        // then along x.
        const qo::Vec3<float> n{0, 0, 1}, t{1, 0, 0}, bn{0, s, 0};
        b.addQuad({{x1, y1, h}, n, t, bn, {third, 1}}, {{x0, y1, h}, n, t, bn, {0, 1}},
                  {{x0, y0, h}, n, t, bn, {0, 0}}, {{x1, y0, h}, n, t, bn, {third, 0}});
    }
    {
        // The upright quad in the plane y = 0 spans x and z and takes the middle third, which
        // holds the view along y.
        const qo::Vec3<float> n{0, -1, 0}, t{1, 0, 0}, bn{0, 0, hx};
        b.addQuad({{x1, 0, z1}, n, t, bn, {twoThirds, 1}}, {{x0, 0, z1}, n, t, bn, {third, 1}},
                  {{x0, 0, z0}, n, t, bn, {third, 0}}, {{x1, 0, z0}, n, t, bn, {twoThirds, 0}});
    }
    {
        // The upright quad in the plane x = 0 spans y and z and takes the right third, which holds
        // the view along x.
        const qo::Vec3<float> n{1, 0, 0}, t{0, 1, 0}, bn{0, 0, hy};
        b.addQuad({{0, y1, z1}, n, t, bn, {1, 1}}, {{0, y0, z1}, n, t, bn, {twoThirds, 1}},
                  {{0, y0, z0}, n, t, bn, {twoThirds, 0}}, {{0, y1, z0}, n, t, bn, {1, 0}});
    }
    b.flush();
    mImpostorMesh = b.meshes.front();

    // The cast requires a mesh factory whose meshes are RasMesh objects.
    auto* im = static_cast<RasMesh*>(mImpostorMesh.get());
    RasRenDrawCall& d = mDrawCalls[size_t(mGroupCount)];
    d.effect = r->getRasRenEffect("impostor_cross", false).get();
    d.transforms = &mTransform;
    d.transformCount = 1;
    d.kind = mKind;
    d.parameterBlock = m.getBoundParameterBlock(device->getBindingTable());
    d.vertexBuffer = im->vertexBuffer.get();
    d.indexBuffer = im->indexBuffer.get();
    d.start = 0;
    // Six triangles: three quads of two each.
    d.count = 6;
    d.primitive = PRIM_Triangles;
    d.lightingEnvironment = mLightingEnvironment.get();
}

void RasRenCellBatchedGroup::renderImpostorTextures() {
    RasRen* r = renderer();
    if (!r || !mImpostorTarget) return;
    ++mImpostorRenders;
    ras::Rasterizer* device = r->rasterizer();
    qo::Ref<RasRenEffect> effect = r->getRasRenEffect("impostor_render", false);
    // The target in use is kept so that it can be put back at the end; the caller may be in the
    // middle of drawing to it.
    qo::Ref<ras::RenderTarget> previous = device->setRenderTarget(mImpostorTarget.get());
    const ras::ClearFlags all = ras::ClearFlags(ras::CLEAR_Color | ras::CLEAR_Depth | ras::CLEAR_Stencil);
    mImpostorTarget->setViewport({0, 0, 3 * kAtlasTile, kAtlasTile});
    // The mask has one bit per attachment, so each can be cleared to its own value: colour to zero
    // with zero alpha, normals to zero with alpha 1. The final -1 sets all bits, so the draws
    // below write to both.
    mImpostorTarget->setDrawMask(1);
    device->clear(all, {0, 0, 0, 0}, 1.0f, 0);
    mImpostorTarget->setDrawMask(2);
    device->clear(all, {0, 0, 0, 1}, 1.0f, 0);
    mImpostorTarget->setDrawMask(-1);

    // The atlas is drawn from entry 0, with that entry's material parameters but the technique of
    // the "impostor_render" effect.
    const RasRenDrawCall& d = mDrawCalls.front();
    RasRenTechnique* t = effect ? effect->selectTechnique("Default") : nullptr;
    if (effect && !t) t = effect->currentTechnique();
    if (usable(t) && d.vertexBuffer) {
        const RasMeshVertexBuffer& vb = *mMesh->vertexBuffer;
        const qo::Vec4<float>& c = vb.boundingSphere;
        // A flat side still gets a finite projection.
        const float hx = std::max((vb.boundsMax.x - vb.boundsMin.x) / 2, 1e-6f);
        const float hy = std::max((vb.boundsMax.y - vb.boundsMin.y) / 2, 1e-6f);
        const float hz = std::max((vb.boundsMax.z - vb.boundsMin.z) / 2, 1e-6f);
        // Moves the bounding sphere's centre to the origin, so that the scales below work outwards
        // from the middle of the mesh.
        const qo::Mat4x4f toCentre = qo::Mat4x4f::scaleTranslation({1, 1, 1}, {-c.x, -c.y, -c.z});
        // (x, y, z) seen along z, along y as (x, z, -y), along x as (y, z, x).
        const qo::Mat4x4f views[3] = {
            toCentre,
            qo::mul(fromRows({1, 0, 0, 0, 0, 0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1}), toCentre),
            qo::mul(fromRows({0, 1, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 1}), toCentre)};
        // Each scale lists the half sizes in the order of its view's axes, so the second uses x,
        // z, y. With the sphere centred on the box, a mesh 4 wide has hx = 2, and its edge at 2
        // lands on 2 * 1/2 = 1, the border of the tile.
        const qo::Vec3<float> scales[3] = {{1 / hx, 1 / hy, 1 / hz}, {1 / hx, 1 / hz, 1 / hy}, {1 / hy, 1 / hz, 1 / hx}};
        ras::HalParameterBlock* params = t->program()->parameterBlock.get();
        for (int i = 0; i < 3; ++i) {
            // A pure scale, so the projection has no perspective.
            const qo::Mat4x4f p = qo::Mat4x4f::scaleTranslation(scales[i], {0, 0, 0});
            params->setMatrix(mBindingSlots[BIND_WorldViewProjTransform], qo::mul(p, views[i]));
            params->setMatrix(mBindingSlots[BIND_WorldViewTransform], views[i]);
            params->setVector(mBindingSlots[BIND_CameraPos], {c.x, c.y, c.z, 1.0f});
            // The whole tile, so that no empty row or column bleeds into the mip levels.
            mImpostorTarget->setViewport({kAtlasTile * i, 0, kAtlasTile * (i + 1), kAtlasTile});
            if (d.indexBuffer) device->setIndices(d.indexBuffer->deviceBuffer.get());
            device->setStreamSource(d.vertexBuffer);
            t->setParameters(d.parameterBlock.get(), true, true);
            t->begin();
            if (d.indexBuffer)
                device->drawIndexedPrimitive(d.primitive, 0, 0, d.vertexBuffer->vertexCount, d.start, d.count);
            else
                device->drawPrimitive(d.primitive, d.start, d.count);
            t->end();
        }
    }
    device->setRenderTarget(previous.get());
    // The smaller levels are made from the finished top level, so this has to come after all three
    // tiles are drawn.
    mImpostorTarget->getTexture(0)->generateMips();
    mImpostorTarget->getTexture(1)->generateMips();
}

// [SECTION] Fallback: textures

qo::Mat4x4f* RasRenBatchedMeshGroupFallback::sScratch = nullptr;

// The two row lists hold one texture's worth of entries, which is enough because doRenderCulling
// flushes them whenever it moves to another texture. The matrix scratch is shared by all groups of
// this class, so two rebuilds must not overlap.
RasRenBatchedMeshGroupFallback::RasRenBatchedMeshGroupFallback(RasRenSceneOwner* scene,
                                                               qo::RefNoCount<RasMesh> mesh,
                                                               qo::RefNoCount<RasRenLightingEnvironment> environment,
                                                               const qo::Mat4x4f& transform, ren::TransformKind kind,
                                                               MeshFactory* meshFactory)
    : RasRenCellBatchedGroup(scene, mesh, environment, transform, kind, meshFactory),
      mFullScratch(kRows), mImpostorScratch(kRows) {
    // Kept for the life of the process.
    if (!sScratch) sScratch = new qo::Mat4x4f[kRows];
}

void RasRenBatchedMeshGroupFallback::rebuildBatchInfo() {
    RasRen* r = renderer();
    // Rounds up: kRows instances need one texture, kRows + 1 need two, and none need none.
    const size_t n = size_t((instanceCount() + kRows - 1) / kRows);
    if (r) {
        TextureFactory* factory = r->rasterizer()->getTextureFactory();
        while (mTransformTextures.size() < n) {
            // Two sets of index textures exist, and each culling writes the set that the one
            // before it did not.
            for (int p = 0; p < 2; ++p) {
                mFullIndexTextures[size_t(p)].push_back(
                    factory->createTexture(TF_R32F, 1, kRows, 1, TF_AllLinear, false, ras::MEM_BatchTransformIndex));
                mImpostorIndexTextures[size_t(p)].push_back(
                    factory->createTexture(TF_R32F, 1, kRows, 1, TF_AllLinear, false, ras::MEM_BatchTransformIndex));
            }
            // One row is one instance: four RGBA32F texels hold the 16 floats of its matrix.
            mTransformTextures.push_back(
                factory->createTexture(TF_RGBA32F, 4, kRows, 1, TF_AllNearest, false, ras::MEM_BatchTransform));
            mFullCounts.push_back(0);
            mImpostorCounts.push_back(0);
        }
    }
    // All the lists shrink together, because they are indexed by the same texture number.
    while (mTransformTextures.size() > n) {
        for (int p = 0; p < 2; ++p) {
            mFullIndexTextures[size_t(p)].pop_back();
            mImpostorIndexTextures[size_t(p)].pop_back();
        }
        mTransformTextures.pop_back();
        mFullCounts.pop_back();
        mImpostorCounts.pop_back();
    }
    size_t k = 0;
    int row = 0;
    // Instance g ends up in texture g / kRows at row g % kRows, and doRenderCulling computes the
    // same place from the number alone. The scratch is uploaded each time it fills up.
    walkCells([&](const qo::Mat4x4f& m, int32_t) {
        sScratch[row++] = m;
        if (row == kRows) {
            if (k < mTransformTextures.size()) mTransformTextures[k]->setBits(0, sScratch, sizeof(qo::Mat4x4f), TCF_PositiveX);
            ++k;
            row = 0;
        }
    });
    // The last texture is usually only partly filled. Just the filled rows are sent, and no index
    // list refers to the rows after them.
    if (row > 0 && k < mTransformTextures.size())
        mTransformTextures[k]->updateBits(0, 0, 0, 4, size_t(row), sScratch, TCF_PositiveX);
}

// Uploads the rows gathered for one texture, records how many there are and sets both of the
// caller's counters back to zero, so that the next texture starts with empty lists.
void RasRenBatchedMeshGroupFallback::flush(int texture, int& fullRows, int& impostorRows, bool final) {
    const size_t t = size_t(texture);
    if (fullRows > 0)
        mFullIndexTextures[size_t(indexParity())][t]->updateBits(0, 0, 0, 1, size_t(fullRows), mFullScratch.data(),
                                                                 TCF_PositiveX);
    if (impostorRows > 0)
        mImpostorIndexTextures[size_t(indexParity())][t]->updateBits(0, 0, 0, 1, size_t(impostorRows),
                                                                     mImpostorScratch.data(), TCF_PositiveX);
    if (!final || fullRows > 0) mFullCounts[t] = fullRows;
    if (!final || impostorRows > 0) mImpostorCounts[t] = impostorRows;
    fullRows = impostorRows = 0;
}

void RasRenBatchedMeshGroupFallback::doRenderCulling(RasRenSceneViewport* viewport) {
    // Flipped before anything is written, so the lists filled here are the ones
    // hasImpostorInstances and doBatchDraws go on to use until the next culling.
    flipIndexParity();
    // Cleared before the early return and before any cell is looked at, so textures with nothing
    // visible keep a count of zero and are not drawn.
    std::fill(mFullCounts.begin(), mFullCounts.end(), 0);
    std::fill(mImpostorCounts.begin(), mImpostorCounts.end(), 0);
    if (mTransformTextures.empty()) return;
    int t = 0, fullRows = 0, impostorRows = 0;
    for (const VisibleCell& c : visibleCells()) {
        if (!cellVisible(c, viewport)) continue;
        // Without a renderer the textures may be fewer than the instances need.
        const int32_t end = std::min(c.firstIndex + c.liveCount, int32_t(mTransformTextures.size()) * kRows);
        for (int32_t g = c.firstIndex; g < end; ++g) {
            // The cells come in rising order of instance number, so the texture number only goes
            // up and no texture's list is written twice. A cell may straddle two textures.
            if (g / kRows != t) {
                flush(t, fullRows, impostorRows, false);
                t = g / kRows;
            }
            // The row within texture t, stored as a float for the R32F list: instance kRows + 5
            // becomes row 5 of texture 1.
            const float row = float(g - t * kRows);
            if (c.impostor)
                mImpostorScratch[size_t(impostorRows++)] = row;
            else
                mFullScratch[size_t(fullRows++)] = row;
        }
    }
    flush(t, fullRows, impostorRows, true);
}

bool RasRenBatchedMeshGroupFallback::hasImpostorInstances() const {
    return std::any_of(mImpostorCounts.begin(), mImpostorCounts.end(), [](int32_t n) { return n > 0; });
}

void RasRenBatchedMeshGroupFallback::doBatchDraws(RasRenSceneViewport*, RasRenEffect* effect, ras::Rasterizer* device,
                                                  int drawCallIndex, int transformsSlot) {
    const bool impostor = drawCallIndex == groupCount();
    const std::vector<int32_t>& counts = impostor ? mImpostorCounts : mFullCounts;
    const auto& lists = (impostor ? mImpostorIndexTextures : mFullIndexTextures)[size_t(indexParity())];
    RasRenTechnique* t = effect->currentTechnique();
    const RasRenDrawCall& d = drawCalls()[size_t(drawCallIndex)];
    // Each transform texture needs an instanced draw of its own, because the rows in a list only
    // make sense beside the texture they were computed for.
    for (size_t k = 0; k < counts.size(); ++k) {
        if (counts[k] == 0) continue;
        t->program()->textureBlock->setTexture(transformsSlot, mTransformTextures[k].get());
        t->program()->textureBlock->setTexture(bindingSlots()[BIND_BatchIndices], lists[k].get());
        t->begin();
        drawRange(device, d, d.primitive, counts[k]);
        t->end();
    }
}

// [SECTION] Advanced: texture buffers

RasRenBatchedMeshGroupAdvanced::RasRenBatchedMeshGroupAdvanced(RasRenSceneOwner* scene,
                                                               qo::RefNoCount<RasMesh> mesh,
                                                               qo::RefNoCount<RasRenLightingEnvironment> environment,
                                                               const qo::Mat4x4f& transform, ren::TransformKind kind,
                                                               MeshFactory* meshFactory,
                                                               TextureBufferFactory* textureBufferFactory)
    : RasRenCellBatchedGroup(scene, mesh, environment, transform, kind, meshFactory),
      mTextureBufferFactory(textureBufferFactory) {}

void RasRenBatchedMeshGroupAdvanced::rebuildBatchInfo() {
    std::vector<qo::Mat4x4f> staged(static_cast<size_t>(instanceCount()));
    // Storage only grows: 100 instances need 4 * 100 = 400 texels, and a later drop to 60 keeps
    // that buffer. The index lists and their scratch arrays are remade along with it, so their
    // sizes stay in step.
    if (mTextureBufferFactory && instanceCount() > 0 &&
        (!mTransformBuffer || mTransformBuffer->count() < 4 * instanceCount())) {
        mFullScratch.assign(size_t(instanceCount()), 0);
        mImpostorScratch.assign(size_t(instanceCount()), 0);
        mTransformBuffer = mTextureBufferFactory->createTextureBuffer(TF_RGBA32F, 4 * instanceCount(), false, 0);
        for (size_t p = 0; p < 2; ++p) {
            // The lists store 16-bit instance numbers, so a group can address at most 65536
            // instances.
            mFullIndexBuffers[p] = mTextureBufferFactory->createTextureBuffer(TF_R16UI, instanceCount(), true, 0);
            mImpostorIndexBuffers[p] = mTextureBufferFactory->createTextureBuffer(TF_R16UI, instanceCount(), true, 0);
        }
        mParity = 0;
    }
    walkCells([&](const qo::Mat4x4f& m, int32_t g) {
        if (size_t(g) < staged.size()) staged[size_t(g)] = m;
    });
    // Sends the staged matrices in one go, in the order walkCells numbered them, so a number in an
    // index list is also the matrix's position in the buffer.
    if (mTransformBuffer && !staged.empty()) mTransformBuffer->setBits(staged.data(), staged.size() * sizeof(qo::Mat4x4f));
}

void RasRenBatchedMeshGroupAdvanced::doRenderCulling(RasRenSceneViewport* viewport) {
    // Moves to the other pair of index buffers, which doBatchDraws then reads, so drawing has to
    // follow the culling it belongs to.
    mParity = (mParity + 1) % 2;
    mFullCount = mImpostorCount = 0;
    if (!mTransformBuffer) return;
    for (const VisibleCell& c : visibleCells()) {
        if (!cellVisible(c, viewport)) continue;
        for (int32_t g = c.firstIndex; g < c.firstIndex + c.liveCount; ++g) {
            if (c.impostor) {
                // The size check keeps writes inside the scratch array, which was sized when the
                // buffers were last made.
                if (size_t(mImpostorCount) < mImpostorScratch.size()) mImpostorScratch[size_t(mImpostorCount++)] = uint16_t(g);
            } else if (size_t(mFullCount) < mFullScratch.size()) {
                mFullScratch[size_t(mFullCount++)] = uint16_t(g);
            }
        }
    }
    // The whole scratch array is uploaded, including old entries past the count. They do no harm,
    // because the draw asks for only mFullCount or mImpostorCount instances.
    const size_t p = size_t(mParity);
    if (mFullIndexBuffers[p])
        mFullIndexBuffers[p]->setBits(mFullScratch.data(), mFullScratch.size() * sizeof(uint16_t));
    if (mImpostorIndexBuffers[p])
        mImpostorIndexBuffers[p]->setBits(mImpostorScratch.data(), mImpostorScratch.size() * sizeof(uint16_t));
}

void RasRenBatchedMeshGroupAdvanced::doBatchDraws(RasRenSceneViewport*, RasRenEffect* effect, ras::Rasterizer* device,
                                                  int drawCallIndex, int transformsSlot) {
    const bool impostor = drawCallIndex == groupCount();
    const int n = impostor ? mImpostorCount : mFullCount;
    // All instances share one transform buffer, so a single draw covers the list, and an empty
    // list needs no draw at all.
    if (n == 0 || !mTransformBuffer) return;
    RasRenTechnique* t = effect->currentTechnique();
    const size_t p = size_t(mParity);
    t->program()->textureBlock->setTextureBuffer(transformsSlot, mTransformBuffer.get());
    t->program()->textureBlock->setTextureBuffer(bindingSlots()[BIND_BatchIndices],
                                                 (impostor ? mImpostorIndexBuffers[p] : mFullIndexBuffers[p]).get());
    const RasRenDrawCall& d = drawCalls()[size_t(drawCallIndex)];
    t->begin();
    drawRange(device, d, d.primitive, n);
    t->end();
}

} // namespace tesk
