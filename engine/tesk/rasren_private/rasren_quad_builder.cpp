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

RasRenQuadBuilder::RasRenQuadBuilder(RasRen* renderer, std::vector<RasRenDrawCall>& drawCalls,
                                     std::unordered_set<Material, MaterialHashFunctor>& materials)
    : mRenderer(renderer), mDrawCalls(drawCalls), mMaterials(materials) {
    mMatInfos.max_load_factor(1.0f);
}

RasRenQuadBuilder::~RasRenQuadBuilder() { flush(); }

void RasRenQuadBuilder::setup(const Material& material, const qo::Mat4x4f* transform, ren::TransformKind kind,
                              int drawOrder) {
    RasRenMatInfo info;
    info.material = material;
    info.material.freeze();
    info.transform = transform;
    info.kind = kind;
    info.drawOrder = drawOrder;
    info.atlasable = info.material.defined() && isAtlasable(info.material, mRenderer);
    mCurrent = &*mMatInfos.insert(std::move(info)).first;
}

void RasRenQuadBuilder::queue(const VertexP3C4bT2 (&verts)[4]) {
    if (!mCurrent) qo::die("RasRenQuadBuilder: a quad was queued before the first setup (every quad needs a material)");
    QuadInfo q;
    q.info = mCurrent;
    std::copy(std::begin(verts), std::end(verts), q.verts);
    mQuads.push_back(q);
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
    // The order depends on the setups only, and a pass has few materials: rank the setups once
    // by keys read once (the same order as before(): the parameter block stands for the
    // material, equal materials share it), then place the quads by rank, so that no quad is
    // compared or moved.
    struct Key {
        const RasRenMatInfo* info;
        int32_t drawOrder;
        bool atlasable, defined;
        const std::string* shader;
        long long area;
        const void* block;
    };
    std::vector<Key> keys;
    keys.reserve(mMatInfos.size());
    for (const RasRenMatInfo& i : mMatInfos) {
        const bool defined = i.material.defined();
        keys.push_back({&i, i.drawOrder, i.atlasable, defined, defined ? &i.material.shader() : nullptr,
                        i.atlasable ? textureArea(i.material) : 0, defined ? &i.material.parameterBlock() : nullptr});
    }
    auto less = [](const Key& a, const Key& b) {
        if (a.drawOrder != b.drawOrder) return a.drawOrder < b.drawOrder;
        if (a.block == b.block) return false;
        if (a.atlasable != b.atlasable) return !a.atlasable;
        if (a.defined != b.defined) return !a.defined;
        if (!a.defined) return false;
        if (*a.shader != *b.shader) return *a.shader < *b.shader;
        if (a.atlasable && a.area != b.area) return a.area > b.area;
        return std::less<const void*>()(a.block, b.block);
    };
    std::sort(keys.begin(), keys.end(), less);
    std::unordered_map<const RasRenMatInfo*, uint32_t> rank;
    rank.reserve(keys.size());
    uint32_t r = 0;
    for (size_t i = 0; i < keys.size(); ++i) {
        if (i > 0 && less(keys[i - 1], keys[i])) ++r;
        rank[keys[i].info] = r;
    }
    std::vector<uint32_t> start(size_t(r) + 2, 0);
    mQuadRanks.resize(mQuads.size());
    for (size_t q = 0; q < mQuads.size(); ++q) {
        mQuadRanks[q] = rank.at(mQuads[q].info);
        ++start[mQuadRanks[q] + 1];
    }
    for (size_t k = 1; k < start.size(); ++k) start[k] += start[k - 1];
    mOrder.resize(mQuads.size());
    for (size_t q = 0; q < mQuads.size(); ++q) mOrder[start[mQuadRanks[q]]++] = uint32_t(q);
}

void RasRenQuadBuilder::flush() {
    sortQuads();

    RasRenTextureAtlasBuilder atlas(mRenderer);
    const RasRenMatInfo* lastAtlasable = nullptr;
    for (uint32_t index : mOrder) {
        const QuadInfo& q = mQuads[index];
        if (!q.info->atlasable || q.info == lastAtlasable) continue;
        lastAtlasable = q.info;
        for (const auto& [name, t] : q.info->material.textureParams())
            atlas.addTexture(static_cast<const RasRenTexture*>(t.get()));
    }
    atlas.bakeTextures();

    std::unordered_map<const MaterialData*, std::pair<Material, Transform6>> drawMaterials;
    const RasRenMatInfo* last = nullptr;
    RasRenPendingDrawCall* entry = nullptr;
    Transform6 T = kIdentity;
    for (uint32_t index : mOrder) {
        const QuadInfo& q = mQuads[index];
        const int n = mStagedQuads;
        if (q.info != last) {
            // The draw material follows from the info's material alone: made once per flush.
            auto [made, isNew] = drawMaterials.try_emplace(q.info->material.data());
            if (isNew) {
                Material& drawMaterial = made->second.first;
                made->second.second = kIdentity;
                if (!q.info->atlasable) {
                    drawMaterial = mRenderer->getRasterizerMaterial(q.info->material);
                } else {
                    drawMaterial = q.info->material;
                    for (const auto& [name, t] : q.info->material.textureParams()) {
                        const auto& placed = atlas.findTexturePlacement(static_cast<const RasRenTexture*>(t.get()));
                        drawMaterial.setTexture(name, placed.texture);
                        made->second.second = placed.m;
                    }
                    drawMaterial.freeze();
                }
                mMaterials.insert(drawMaterial);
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
    mRenderer->profiler().noteEvent("quads", (long long)mQuads.size());

    // Quads added after the flush keep the last setup.
    if (mCurrent) {
        RasRenMatInfo keep = *mCurrent;
        mMatInfos.clear();
        mCurrent = &*mMatInfos.insert(std::move(keep)).first;
    } else {
        mMatInfos.clear();
    }
    mQuads.clear();
}

void RasRenQuadBuilder::render_batch() {
    MaterialBindingTable* table = mRenderer->rasterizer()->getBindingTable();
    qo::Ref<RasMeshVertexBuffer> vertexBuffer = mRenderer->getQuadVertexBuffer();
    qo::Ref<RasMeshIndexBuffer> indexBuffer = mRenderer->getQuadIndexBuffer();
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
        d.vertexBuffer = vertexBuffer.get();  // reserved by the renderer until the next present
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
