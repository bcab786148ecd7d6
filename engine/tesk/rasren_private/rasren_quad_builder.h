// Turns the textured quads of one scene viewport pass (glyphs and user-interface quads) into
// few draw calls: the quads are sorted so that equal materials lie together, the small
// auto-atlased textures of atlas-able materials are packed into shared atlases, and the quads
// are merged per batch of 85 into one draw call per (material, transform values, kind, draw
// order). The builder lives on the stack for one pass; its destructor flushes. Batch buffers
// come from the renderer's per-frame quad buffers. Render thread only.
//
// A caller that draws the same quads frame after frame keeps a Cache and hands it to each
// frame's builder: atlases whose textures and texels did not change are reused as they are, and
// so are the draw materials over them. With a cache the batches go into the cache's own
// buffers, which stay as filled until the next builder with that cache, so that the caller may
// draw the same calls again in later frames.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "qo/color.h"
#include "qo/vecmath.h"
#include "tesk/material.h"
#include "tesk/mesh.h"
#include "tesk/rasren_private/rasren_draw_call.h"
#include "tesk/rasren_private/rasren_mat_info.h"
#include "tesk/rasren_private/rasren_texture_atlas.h"

namespace tesk {

class RasRen;
struct CharBitmap;
class FontBitmap;
class RasMeshVertexBuffer;
class RasMeshIndexBuffer;

// Staged quads first to end - 1 of the batch being built.
struct RasRenQuadSpan {
    uint16_t first = 0, end = 0;
};

struct RasRenPendingDrawCall {
    Material material;
    const qo::Mat4x4f* transform = nullptr;
    ren::TransformKind kind = ren::TK_World;
    int32_t drawOrder = 0;
    std::vector<RasRenQuadSpan> spans;
};

class RasRenQuadBuilder {
public:
    static constexpr int kBatchQuads = 85;
    // The profiler counter of the quads a flush emits: one object, since the profiler keys its
    // counters by the name's address.
    static const char* const kQuadsCounter;
    static constexpr int kBatchVertices = 4 * kBatchQuads;
    static constexpr int kBatchIndices = 6 * kBatchQuads;

    struct QuadInfo {
        const RasRenMatInfo* info;
        VertexP3C4bT2 verts[4];  // round the quad: 0 1 2 and 2 3 0 are its triangles
        uint32_t ordinal = 0;    // the builder's number for info
    };

    // What one flush leaves for the next builder's flush.
    class Cache {
    public:
        const RasRenTextureAtlasBuilder::Cache& atlases() const { return mAtlases; }
        // See RasRenTextureAtlasBuilder::Cache::setWrittenOnce.
        void setAtlasWrittenOnce(std::function<bool(const RasRenTexture*)> writtenOnce) {
            mAtlases.setWrittenOnce(std::move(writtenOnce));
        }
        size_t drawMaterialCount() const { return mDrawMaterials.size(); }
        void clear() {
            mAtlases.clear();
            mDrawMaterials.clear();
            mVertexBuffers.clear();
            mIndexBuffers.clear();
        }

    private:
        friend class RasRenQuadBuilder;
        RasRenTextureAtlasBuilder::Cache mAtlases;
        // The draw material of an atlased material, valid while the atlas texture is the same.
        struct DrawMaterial {
            Material source;  // keeps the key's data alive
            qo::Ref<Texture> texture;
            Material material;
            bool used;
        };
        std::unordered_map<const MaterialData*, DrawMaterial> mDrawMaterials;
        // The batch buffers, the first mBuffersUsed filled by the last builder.
        std::vector<qo::Ref<RasMeshVertexBuffer>> mVertexBuffers;
        std::vector<qo::Ref<RasMeshIndexBuffer>> mIndexBuffers;
        size_t mBuffersUsed = 0;
    };

    // Appends to drawCalls; every material an emitted draw call uses goes into materials, which
    // keeps it (and its atlas textures) alive while the caller keeps the set.
    RasRenQuadBuilder(RasRen* renderer, std::vector<RasRenDrawCall>& drawCalls,
                      std::unordered_set<Material, MaterialHashFunctor>& materials, Cache* cache = nullptr);
    ~RasRenQuadBuilder();
    RasRenQuadBuilder(const RasRenQuadBuilder&) = delete;
    RasRenQuadBuilder& operator=(const RasRenQuadBuilder&) = delete;

    // The setup the next quads take. transform is read at flush time and must live until then.
    void setup(const Material& material, const qo::Mat4x4f* transform, ren::TransformKind kind, int drawOrder);
    // Queuing a quad before the first setup stops the program.
    void addQuad(const VertexP3C4bT2* vertices);
    // The character's quad of the atlas, placed at origin + x xAxis + y yAxis; an empty glyph
    // (a blank) adds nothing.
    void addChar(const FontBitmap* font, int character, const qo::Vec3<float>& origin, const qo::Vec3<float>& xAxis,
                 const qo::Vec3<float>& yAxis, qo::Color4b colour);
    // The glyph's own quad; always one quad, empty or not.
    void addChar(const CharBitmap* glyph, const qo::Vec3<float>& origin, const qo::Vec3<float>& xAxis,
                 const qo::Vec3<float>& yAxis, qo::Color4b colour);
    // Emits everything queued; the current setup stays.
    void flush();

    // Strictly before: draw order, then not atlas-able first, then effect name, then (atlas-able)
    // larger textures first, then the parameter block's address. Equal materials tie.
    static bool CompareQuadInfo(const QuadInfo& a, const QuadInfo& b);
    static bool before(const RasRenMatInfo& a, const RasRenMatInfo& b);

    size_t queuedQuads() const { return mQuads.size(); }

private:
    void render_batch();
    void fillBuffers(qo::RefNoCount<RasMeshVertexBuffer> vertexBuffer, qo::RefNoCount<RasMeshIndexBuffer> indexBuffer);
    void queue(const VertexP3C4bT2 (&verts)[4]);
    // mOrder = the queued quads' indices in CompareQuadInfo's order.
    void sortQuads();
    // The material an atlased info draws with, over the texture it was placed in.
    Material atlasedDrawMaterial(const RasRenMatInfo& info, const qo::Ref<Texture>& placed);
    // Makes info the current setup, numbering it when it is new.
    void setCurrent(RasRenMatInfo&& info);
    void clearSetups();

    // A setup seen before in this flush, by the frozen data, transform pointer, kind and order.
    struct SetupMemo {
        const MaterialData* data = nullptr;
        const qo::Mat4x4f* transform = nullptr;
        int32_t kind = 0, drawOrder = 0;
        const RasRenMatInfo* info = nullptr;
        uint32_t ordinal = 0;
    };
    SetupMemo* findSetup(const MaterialData* data, const qo::Mat4x4f* transform, int32_t kind, int32_t drawOrder);

    RasRen* mRenderer;
    std::vector<RasRenDrawCall>& mDrawCalls;
    std::unordered_set<Material, MaterialHashFunctor>& mMaterials;
    Cache* mCache;
    // The setups of this flush, numbered in order of arrival, and found through mSetupMemo
    // (open addressing, a power of two at most half full).
    std::deque<RasRenMatInfo> mInfos;
    std::vector<SetupMemo> mSetupMemo;
    const RasRenMatInfo* mCurrent = nullptr;
    uint32_t mCurrentOrdinal = 0;
    std::vector<QuadInfo> mQuads;
    std::vector<uint32_t> mOrder, mQuadRanks;
    std::vector<RasRenPendingDrawCall> mPending;
    std::array<VertexP3C4bT2, kBatchVertices> mStaged;
    int mStagedQuads = 0;
};

} // namespace tesk
