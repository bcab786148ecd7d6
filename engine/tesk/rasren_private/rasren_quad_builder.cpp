#include "tesk/rasren_private/rasren_quad_builder.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "qo/die.h"
#include "tesk/profiler.h"
#include "tesk/rasmesh.h"
#include "tesk/rasren.h"
#include "tesk/rasren_private/rasren_char_bitmap_cache.h"
#include "tesk/rasren_private/rasren_effect.h"
#include "tesk/rasren_private/rasren_font_bitmap_memo.h"
#include "tesk/rasren_private/rasren_texture_atlas.h"
#include "tesk/rasterizer.h"
#include "tesk/texture.h"

namespace tesk {

namespace {

using Transform6 = std::array<float, 6>;
constexpr Transform6 kIdentity{1, 0, 0, 0, 1, 0};

// Exactly one texture, and one the renderer keeps on the CPU for packing.
bool isAtlasable(const Material& m, const RasRen* renderer) {
    const ParameterBlock::TextureMap& textures = m.textureParams();
    if (textures.size() != 1) return false;
    const qo::Ref<Texture>& t = textures.begin()->second;
    if (!t || t->factory() != const_cast<RasRen*>(renderer)->getTextureFactory()) return false;
    return static_cast<const RasRenTexture*>(t.get())->autoAtlased();
}

long long textureArea(const Material& m) {
    long long sum = 0;
    for (const auto& [name, t] : m.textureParams())
        if (t) sum += (long long)t->width() * t->height();
    return sum;
}

bool sameTransform(const qo::Mat4x4f* a, const qo::Mat4x4f* b) {
    if (!a || !b) return a == b;
    for (int i = 0; i < 16; ++i)
        if (!(a->m[i] == b->m[i])) return false;  // a NaN never matches
    return true;
}

} // namespace

const char* const RasRenQuadBuilder::kQuadsCounter = "quads";

RasRenQuadBuilder::RasRenQuadBuilder(RasRen* renderer, std::vector<RasRenDrawCall>& drawCalls,
                                     std::unordered_set<Material, MaterialHashFunctor>& materials, Cache* cache)
    : mRenderer(renderer), mDrawCalls(drawCalls), mMaterials(materials), mCache(cache) {
    if (mCache) mCache->mBuffersUsed = 0;
}

RasRenQuadBuilder::~RasRenQuadBuilder() {
    flush();
    if (mCache) {
        mCache->mVertexBuffers.resize(mCache->mBuffersUsed);
        mCache->mIndexBuffers.resize(mCache->mBuffersUsed);
    }
}

RasRenQuadBuilder::SetupMemo* RasRenQuadBuilder::findSetup(const MaterialData* data, const qo::Mat4x4f* transform,
                                                           int32_t kind, int32_t drawOrder) {
    const size_t mask = mSetupMemo.size() - 1;
    size_t h = (reinterpret_cast<uintptr_t>(data) >> 4) * 0x9E3779B97F4A7C15ull;
    h ^= (reinterpret_cast<uintptr_t>(transform) >> 4) + size_t(uint32_t(kind)) * 31 + size_t(uint32_t(drawOrder));
    h ^= h >> 29;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
        SetupMemo& m = mSetupMemo[i];
        if (!m.info || (m.data == data && m.transform == transform && m.kind == kind && m.drawOrder == drawOrder))
            return &m;
    }
}

void RasRenQuadBuilder::setup(const Material& material, const qo::Mat4x4f* transform, ren::TransformKind kind,
                              int drawOrder) {
    // Setups are equal when their frozen materials are the same data (see RasRenMatInfo's
    // equality): glyph after glyph is found by address, without copying the material or hashing
    // the transform's values.
    if (material.frozen() && !mSetupMemo.empty()) {
        const SetupMemo* m = findSetup(material.data(), transform, int32_t(kind), int32_t(drawOrder));
        if (m->info) {
            mCurrent = m->info;
            mCurrentOrdinal = m->ordinal;
            return;
        }
    }
    RasRenMatInfo info;
    info.material = material;
    info.material.freeze();
    info.transform = transform;
    info.kind = kind;
    info.drawOrder = drawOrder;
    setCurrent(std::move(info));
}

void RasRenQuadBuilder::setCurrent(RasRenMatInfo&& info) {
    if (2 * (mInfos.size() + 1) > mSetupMemo.size()) {
        std::vector<SetupMemo> old(std::max<size_t>(64, 2 * mSetupMemo.size()));
        old.swap(mSetupMemo);
        for (const SetupMemo& e : old)
            if (e.info) *findSetup(e.data, e.transform, e.kind, e.drawOrder) = e;
    }
    SetupMemo* m = findSetup(info.material.data(), info.transform, int32_t(info.kind), info.drawOrder);
    if (!m->info) {
        info.atlasable = info.material.defined() && isAtlasable(info.material, mRenderer);
        mInfos.push_back(std::move(info));
        const RasRenMatInfo& added = mInfos.back();
        *m = SetupMemo{added.material.data(), added.transform, int32_t(added.kind), added.drawOrder, &added,
                       uint32_t(mInfos.size() - 1)};
    }
    mCurrent = m->info;
    mCurrentOrdinal = m->ordinal;
}

void RasRenQuadBuilder::clearSetups() {
    mInfos.clear();
    std::fill(mSetupMemo.begin(), mSetupMemo.end(), SetupMemo());
    mCurrent = nullptr;
}

void RasRenQuadBuilder::queue(const VertexP3C4bT2 (&verts)[4]) {
    if (!mCurrent) qo::die("RasRenQuadBuilder: a quad was queued before the first setup (every quad needs a material)");
    QuadInfo& q = mQuads.emplace_back();
    q.info = mCurrent;
    q.ordinal = mCurrentOrdinal;
    std::copy(std::begin(verts), std::end(verts), q.verts);
}

void RasRenQuadBuilder::addQuad(const VertexP3C4bT2* vertices) {
    const VertexP3C4bT2 v[4] = {vertices[0], vertices[1], vertices[2], vertices[3]};
    queue(v);
}

void RasRenQuadBuilder::addChar(const FontBitmap* font, int character, const qo::Vec3<float>& origin,
                                const qo::Vec3<float>& xAxis, const qo::Vec3<float>& yAxis, qo::Color4b colour) {
    const FontBitmap::CharQuad c = font->charInfo(static_cast<char>(character));
    if (c.x1 <= c.x0 || c.y1 <= c.y0) return;
    auto at = [&](float x, float y) { return origin + xAxis * x + yAxis * y; };
    const VertexP3C4bT2 v[4] = {{at(c.x0, c.y0), colour, {c.s0, c.t0}},
                                {at(c.x1, c.y0), colour, {c.s1, c.t0}},
                                {at(c.x1, c.y1), colour, {c.s1, c.t1}},
                                {at(c.x0, c.y1), colour, {c.s0, c.t1}}};
    queue(v);
}

void RasRenQuadBuilder::addChar(const CharBitmap* glyph, const qo::Vec3<float>& origin, const qo::Vec3<float>& xAxis,
                                const qo::Vec3<float>& yAxis, qo::Color4b colour) {
    const float x = glyph->box[0], y = glyph->box[1], w = glyph->box[2], h = glyph->box[3];
    const float s0 = glyph->uvRect[0], t0 = glyph->uvRect[1], s1 = glyph->uvRect[2], t1 = glyph->uvRect[3];
    const qo::Vec3<float> p0 = origin + xAxis * x + yAxis * y;
    const VertexP3C4bT2 v[4] = {{p0, colour, {s0, t0}},
                                {p0 + xAxis * w, colour, {s1, t0}},
                                {p0 + xAxis * w + yAxis * h, colour, {s1, t1}},
                                {p0 + yAxis * h, colour, {s0, t1}}};
    queue(v);
}

bool RasRenQuadBuilder::CompareQuadInfo(const QuadInfo& a, const QuadInfo& b) { return before(*a.info, *b.info); }

bool RasRenQuadBuilder::before(const RasRenMatInfo& A, const RasRenMatInfo& B) {
    if (A.drawOrder != B.drawOrder) return A.drawOrder < B.drawOrder;
    if (A.material == B.material) return false;
    if (A.atlasable != B.atlasable) return !A.atlasable;
    const bool aDefined = A.material.defined(), bDefined = B.material.defined();
    if (aDefined != bDefined) return !aDefined;
    if (!aDefined) return false;
    const int byName = A.material.shader().compare(B.material.shader());
    if (byName != 0) return byName < 0;
    if (A.atlasable) {
        const long long areaA = textureArea(A.material), areaB = textureArea(B.material);
        if (areaA != areaB) return areaA > areaB;
    }
    return &A.material.parameterBlock() < &B.material.parameterBlock();
}

void RasRenQuadBuilder::sortQuads() {
    // The order depends on the setups only (the same order as before(): the parameter block
    // stands for the material, equal materials share it), and setups of one material and draw
    // order tie: rank those few pairs by keys read once, then place the quads by rank, so that
    // no quad is compared or moved.
    struct Key {
        int32_t drawOrder;
        bool atlasable, defined;
        uint32_t shader;  // the effect name's place among this flush's names
        long long area;
        const void* block;
    };
    const size_t infos = mInfos.size();
    struct Pair {
        int32_t drawOrder;
        uintptr_t data;
        uint32_t info;
        bool operator<(const Pair& o) const { return drawOrder != o.drawOrder ? drawOrder < o.drawOrder : data < o.data; }
        bool same(const Pair& o) const { return drawOrder == o.drawOrder && data == o.data; }
    };
    std::vector<Pair> pairs(infos);
    for (uint32_t i = 0; i < infos; ++i)
        pairs[i] = {mInfos[i].drawOrder, reinterpret_cast<uintptr_t>(mInfos[i].material.data()), i};
    std::sort(pairs.begin(), pairs.end());
    // Effect names compared once each, not once per comparison of two materials.
    std::vector<const std::string*> names;
    const std::string* lastName = nullptr;
    for (const Pair& p : pairs) {
        const RasRenMatInfo& info = mInfos[p.info];
        if (!info.material.defined() || &info.material.shader() == lastName) continue;
        lastName = &info.material.shader();
        names.push_back(lastName);
    }
    std::sort(names.begin(), names.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
    auto nameRank = [&](const std::string& name) {
        auto it = std::lower_bound(names.begin(), names.end(), &name,
                                   [](const std::string* a, const std::string* b) { return *a < *b; });
        return uint32_t(it - names.begin());
    };
    std::vector<Key> keys;
    std::vector<uint32_t> pairIndex(infos);
    for (size_t k = 0; k < infos; ++k) {
        if (k == 0 || !pairs[k - 1].same(pairs[k])) {
            const RasRenMatInfo& info = mInfos[pairs[k].info];
            const bool defined = info.material.defined();
            keys.push_back({info.drawOrder, info.atlasable, defined, defined ? nameRank(info.material.shader()) : 0,
                            info.atlasable ? textureArea(info.material) : 0,
                            defined ? &info.material.parameterBlock() : nullptr});
        }
        pairIndex[pairs[k].info] = uint32_t(keys.size() - 1);
    }
    auto less = [](const Key& a, const Key& b) {
        if (a.drawOrder != b.drawOrder) return a.drawOrder < b.drawOrder;
        if (a.block == b.block) return false;
        if (a.atlasable != b.atlasable) return !a.atlasable;
        if (a.defined != b.defined) return !a.defined;
        if (!a.defined) return false;
        if (a.shader != b.shader) return a.shader < b.shader;
        if (a.atlasable && a.area != b.area) return a.area > b.area;
        return std::less<const void*>()(a.block, b.block);
    };
    std::vector<uint32_t> order(keys.size());
    for (uint32_t k = 0; k < keys.size(); ++k) order[k] = k;
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return less(keys[a], keys[b]); });
    std::vector<uint32_t> pairRank(keys.size());
    uint32_t r = 0;
    for (size_t k = 0; k < order.size(); ++k) {
        if (k > 0 && less(keys[order[k - 1]], keys[order[k]])) ++r;
        pairRank[order[k]] = r;
    }
    std::vector<uint32_t> rank(infos);
    for (size_t i = 0; i < infos; ++i) rank[i] = pairRank[pairIndex[i]];
    std::vector<uint32_t> start(size_t(r) + 2, 0);
    mQuadRanks.resize(mQuads.size());
    for (size_t q = 0; q < mQuads.size(); ++q) {
        mQuadRanks[q] = rank[mQuads[q].ordinal];
        ++start[mQuadRanks[q] + 1];
    }
    for (size_t k = 1; k < start.size(); ++k) start[k] += start[k - 1];
    mOrder.resize(mQuads.size());
    for (size_t q = 0; q < mQuads.size(); ++q) mOrder[start[mQuadRanks[q]]++] = uint32_t(q);
}

void RasRenQuadBuilder::flush() {
    sortQuads();

    RasRenTextureAtlasBuilder atlas(mRenderer, mCache ? &mCache->mAtlases : nullptr);
    // Setups of one material lie together in the order: each material's texture is added once.
    const MaterialData* lastAtlasable = nullptr;
    for (uint32_t index : mOrder) {
        const QuadInfo& q = mQuads[index];
        if (!q.info->atlasable || q.info->material.data() == lastAtlasable) continue;
        lastAtlasable = q.info->material.data();
        for (const auto& [name, t] : q.info->material.textureParams())
            atlas.addTexture(static_cast<const RasRenTexture*>(t.get()));
    }
    atlas.bakeTextures();

    using DrawMaterials = std::unordered_map<const MaterialData*, std::pair<Material, Transform6>>;
    DrawMaterials drawMaterials;
    DrawMaterials::iterator made{};
    bool haveMade = false;
    const RasRenMatInfo* last = nullptr;
    RasRenPendingDrawCall* entry = nullptr;
    Transform6 T = kIdentity;
    for (uint32_t index : mOrder) {
        const QuadInfo& q = mQuads[index];
        const int n = mStagedQuads;
        if (q.info != last) {
            // The draw material follows from the info's material alone: made once per flush.
            if (!haveMade || made->first != q.info->material.data()) {
                haveMade = true;
                bool isNew;
                std::tie(made, isNew) = drawMaterials.try_emplace(q.info->material.data());
                if (isNew) {
                    Material& drawMaterial = made->second.first;
                    made->second.second = kIdentity;
                    if (!q.info->atlasable) {
                        drawMaterial = mRenderer->getRasterizerMaterial(q.info->material);
                    } else {
                        // An atlased material has exactly one texture.
                        const qo::Ref<Texture>& t = q.info->material.textureParams().begin()->second;
                        const auto& placed = atlas.findTexturePlacement(static_cast<const RasRenTexture*>(t.get()));
                        drawMaterial = atlasedDrawMaterial(*q.info, placed.texture);
                        made->second.second = placed.m;
                    }
                    mMaterials.insert(drawMaterial);
                }
            }
            const Material& drawMaterial = made->second.first;
            T = made->second.second;
            entry = nullptr;
            for (RasRenPendingDrawCall& p : mPending) {
                if (p.material == drawMaterial && sameTransform(p.transform, q.info->transform) &&
                    p.kind == q.info->kind && p.drawOrder == q.info->drawOrder) {
                    entry = &p;
                    break;
                }
            }
            if (!entry) {
                mPending.push_back({drawMaterial, q.info->transform, q.info->kind, q.info->drawOrder, {}});
                entry = &mPending.back();
            }
            const uint16_t n16 = uint16_t(n);
            if (entry->spans.empty())
                entry->spans.push_back({n16, n16});
            else if (entry->spans.back().first == entry->spans.back().end)
                entry->spans.back() = {n16, n16};
            else if (entry->spans.back().end != n16)
                entry->spans.push_back({n16, n16});
            last = q.info;
        }
        for (int k = 0; k < 4; ++k) {
            VertexP3C4bT2 v = q.verts[k];
            const float u = v.texCoord.x, w = v.texCoord.y;
            v.texCoord = {T[0] * u + T[1] * w + T[2], T[3] * u + T[4] * w + T[5]};
            mStaged[size_t(4 * n + k)] = v;
        }
        mStagedQuads = n + 1;
        entry->spans.back().end = uint16_t(n + 1);
        if (mStagedQuads == kBatchQuads) {
            render_batch();
            last = nullptr;
            entry = nullptr;
        }
    }
    if (mStagedQuads != 0) render_batch();
    mRenderer->profiler().noteEvent(kQuadsCounter, (long long)mQuads.size());

    if (mCache) {
        std::erase_if(mCache->mDrawMaterials, [](const auto& e) { return !e.second.used; });
        for (auto& [data, e] : mCache->mDrawMaterials) e.used = false;
    }

    // Quads added after the flush keep the last setup.
    if (mCurrent) {
        RasRenMatInfo keep = *mCurrent;
        clearSetups();
        setCurrent(std::move(keep));
    } else {
        clearSetups();
    }
    mQuads.clear();
}

Material RasRenQuadBuilder::atlasedDrawMaterial(const RasRenMatInfo& info, const qo::Ref<Texture>& placed) {
    const ParameterBlock::TextureMap& textures = info.material.textureParams();
    auto make = [&] {
        Material m = info.material;
        m.setTexture(textures.begin()->first, placed);
        m.freeze();
        return m;
    };
    if (!mCache) return make();
    // Reused while the atlas is the same texture object: its texels are kept up to date in place.
    auto [it, added] = mCache->mDrawMaterials.try_emplace(info.material.data());
    Cache::DrawMaterial& e = it->second;
    if (added || e.texture.get() != placed.get()) {
        e.source = info.material;
        e.texture = placed;
        e.material = make();
    }
    e.used = true;
    return e.material;
}

void RasRenQuadBuilder::render_batch() {
    MaterialBindingTable* table = mRenderer->rasterizer()->getBindingTable();
    qo::Ref<RasMeshVertexBuffer> vertexBuffer;
    qo::Ref<RasMeshIndexBuffer> indexBuffer;
    if (mCache) {
        const size_t k = mCache->mBuffersUsed++;
        if (k == mCache->mVertexBuffers.size()) {
            qo::Ref<VertexBuffer> v =
                mRenderer->createVertexBuffer(VF_Position3Color4bTexCoord2, kBatchVertices, BU_Dynamic, 0);
            qo::Ref<IndexBuffer> i = mRenderer->createIndexBuffer(IF_UInt16, kBatchIndices, BU_Dynamic, 0);
            mCache->mVertexBuffers.push_back(static_cast<RasMeshVertexBuffer*>(v.get()));
            mCache->mIndexBuffers.push_back(static_cast<RasMeshIndexBuffer*>(i.get()));
        }
        vertexBuffer = mCache->mVertexBuffers[k];
        indexBuffer = mCache->mIndexBuffers[k];
    } else {
        vertexBuffer = mRenderer->getQuadVertexBuffer();
        indexBuffer = mRenderer->getQuadIndexBuffer();
    }
    fillBuffers(vertexBuffer.get(), indexBuffer.get());
    int firstQuad = 0;
    for (const RasRenPendingDrawCall& p : mPending) {
        int q = 0;
        for (const RasRenQuadSpan& s : p.spans) q += s.end - s.first;
        if (q == 0) continue;
        RasRenDrawCall d;
        qo::Ref<RasRenEffect> effect =
            p.material.defined() ? mRenderer->getRasRenEffect(p.material.shader(), false) : nullptr;
        d.effect = effect.get();  // the renderer's registry keeps it
        d.transforms = p.transform;
        d.transformCount = 1;
        d.kind = p.kind;
        d.parameterBlock = p.material.getBoundParameterBlock(table);
        d.vertexBuffer = vertexBuffer.get();  // the cache's, or reserved by the renderer until the next present
        d.indexBuffer = indexBuffer.get();
        d.start = 6 * firstQuad;
        d.count = 2 * q;
        d.primitive = PRIM_Triangles;
        d.drawOrder = p.drawOrder;
        mDrawCalls.push_back(std::move(d));
        firstQuad += q;
    }
    mPending.clear();
    mStagedQuads = 0;
}

void RasRenQuadBuilder::fillBuffers(qo::RefNoCount<RasMeshVertexBuffer> vertexBuffer,
                                    qo::RefNoCount<RasMeshIndexBuffer> indexBuffer) {
    std::vector<VertexP3C4bT2> vertices;
    std::vector<uint16_t> indices;
    vertices.reserve(kBatchVertices);
    indices.reserve(kBatchIndices);
    for (const RasRenPendingDrawCall& p : mPending) {
        for (const RasRenQuadSpan& s : p.spans) {
            for (int quad = s.first; quad < s.end; ++quad) {
                const uint16_t b = uint16_t(vertices.size());
                vertices.insert(vertices.end(), &mStaged[size_t(4 * quad)], &mStaged[size_t(4 * quad)] + 4);
                indices.insert(indices.end(), {b, uint16_t(b + 1), uint16_t(b + 2), uint16_t(b + 2), uint16_t(b + 3), b});
            }
        }
    }
    if (vertices.empty()) return;
    vertexBuffer->setBits(vertices.data(), vertices.size() * sizeof(VertexP3C4bT2));
    indexBuffer->setBits(indices.data(), indices.size() * sizeof(uint16_t));
}

} // namespace tesk
