// The two virtual texture engines that draw page content into the cache: the down-level one takes
// one vertex buffer per page from a bucket pool, the advanced one appends every page's vertices
// to one streaming buffer. The renderer makes the advanced one only on a device with
// CAP_AdvancedVirtualTexturing; the OpenGL device never offers it.
#pragma once

#include "tesk/rasren_private/rasren_virtual_texture_engine.h"

namespace tesk {

class RasVertexBucketPool;
class RasVertexPool;
class RasMeshVertexBuffer;

// Every device without CAP_AdvancedVirtualTexturing, the OpenGL one included.
class RasRenVirtualTextureEngineDownlevel : public RasRenVirtualTextureEngine {
public:
    explicit RasRenVirtualTextureEngineDownlevel(RasRen* renderer);
    ~RasRenVirtualTextureEngineDownlevel() override;

    void fillPages() override;
    bool advanced() const override { return false; }
    // Makes the requested page resident and draws it; false when no cache slot could be had.
    bool forcePageResident(const ren::VTPageInfo& request, qo::RefNoCount<RasMeshVertexBuffer> buffer);
    void renderPage(const ren::VTPageInfo& request, int slot, qo::RefNoCount<RasMeshVertexBuffer> buffer);

    RasVertexBucketPool* bucketPool() const { return mBucketPool; }

private:
    RasVertexBucketPool* mBucketPool = nullptr;  // owned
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
    void renderPage(const ren::VTPageInfo& request, int slot);

    RasVertexPool* vertexPool() const { return mVertexPool; }

private:
    RasVertexPool* mVertexPool = nullptr;  // owned
    uint64_t mBaseVertex = 0;
};

} // namespace tesk
