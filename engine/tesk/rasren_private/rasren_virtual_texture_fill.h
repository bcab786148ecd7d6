// The two virtual texture engines that draw page content into the cache, within the frame's time
// budget: the down-level one takes one vertex buffer per page from a bucket pool, the advanced one
// appends every page's vertices to one streaming buffer. The renderer makes the advanced one only
// on a device with CAP_AdvancedVirtualTexturing; the OpenGL device never offers it.
//
// Does not: start a page once the budget is spent (the page that crosses it is finished), or
// allocate device memory per page.
#pragma once

#include <functional>
#include <memory>

#include "tesk/rasren_private/rasren_vertex_pool.h"
#include "tesk/rasren_private/rasren_virtual_texture_engine.h"

namespace tesk {

// The time budget of one frame's page filling. The clock reads milliseconds; when it is empty the
// engine's timer is read (tests and benchmarks set a clock of their own).
struct VTFillBudget {
    static constexpr double kBudgetMs = 8.0;
    std::function<double()> clock;
};

// What both engines share of filling; defined with them.
struct VTFill;

// Every device without CAP_AdvancedVirtualTexturing, the OpenGL one included.
class RasRenVirtualTextureEngineDownlevel : public RasRenVirtualTextureEngine {
public:
    explicit RasRenVirtualTextureEngineDownlevel(RasRen* renderer);
    ~RasRenVirtualTextureEngineDownlevel() override;

    void fillPages() override;
    bool advanced() const override { return false; }
    // Makes the requested page resident and draws it; false when no cache slot could be had.
    bool forcePageResident(const ren::VTPageInfo& request, qo::RefNoCount<RasMeshVertexBuffer> buffer);
    // Clears the slot's cell and draws the page's groups from buffer (null: nothing to draw).
    void renderPage(const ren::VTPageInfo& request, int slot, qo::RefNoCount<RasMeshVertexBuffer> buffer);

    RasVertexBucketPool* bucketPool() const { return mBucketPool.get(); }
    VTFillBudget& fillBudget() { return mBudget; }

private:
    friend struct VTFill;

    // The page's buffer, from the texture's mapPage to forcePageResident.
    struct PageVertices {
        qo::RefNoCount<RasMeshVertexBuffer> buffer;
    };
    bool requestPage(RasRenVirtualTexture& texture, ren::VTPageInfo& request, PageVertices& vertices);
    bool forcePageResident(const ren::VTPageInfo& request, PageVertices& vertices) {
        return forcePageResident(request, vertices.buffer);
    }
    void poolNextFrame() { mBucketPool->nextFrame(); }

    std::unique_ptr<RasVertexBucketPool> mBucketPool;
    VTFillBudget mBudget;
};

// Devices with CAP_AdvancedVirtualTexturing.
class RasRenVirtualTextureEngineAdvanced : public RasRenVirtualTextureEngine {
public:
    static constexpr size_t kPoolVertices = 2097152;

    explicit RasRenVirtualTextureEngineAdvanced(RasRen* renderer);
    ~RasRenVirtualTextureEngineAdvanced() override;

    void fillPages() override;
    bool advanced() const override { return true; }
    bool forcePageResident(const ren::VTPageInfo& request);
    // Clears the slot's cell and draws the page's groups from the streaming buffer.
    void renderPage(const ren::VTPageInfo& request, int slot);

    RasVertexPool* vertexPool() const { return mVertexPool.get(); }
    VTFillBudget& fillBudget() { return mBudget; }

private:
    friend struct VTFill;

    struct PageVertices {};
    bool requestPage(RasRenVirtualTexture& texture, ren::VTPageInfo& request, PageVertices& vertices);
    bool forcePageResident(const ren::VTPageInfo& request, PageVertices&) { return forcePageResident(request); }
    void poolNextFrame() { mVertexPool->nextFrame(); }

    std::unique_ptr<RasVertexPool> mVertexPool;
    // The pool's fill level when the current page's vertices were requested.
    unsigned long mBaseVertex = 0;
    VTFillBudget mBudget;
};

} // namespace tesk
