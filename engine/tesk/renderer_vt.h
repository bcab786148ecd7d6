// The renderer's virtual-texturing interfaces as applications see them: textures far larger than
// the device holds, of which only the pages the camera needs live in one shared page cache. The
// application draws page content on demand through its own VTPageMapper; the engine decides which
// pages are wanted, keeps them cached and draws them.
//
// Does not: provide a page mapper, or draw the scene a virtual texture hands out.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "qo/counted.h"
#include "qo/rect.h"
#include "tesk/material.h"

namespace tesk::ren {

class Scene;

// One page request; the page mapper may read and write it.
struct VTPageInfo {
    // The page's area in the texture's UV space; the empty request holds qo::Rect::noBounds().
    qo::Rect<float> rectangle = qo::Rect<float>::noBounds();
    uint32_t x = 0;        // page column at this level
    uint32_t y = 0;        // page row at this level
    uint32_t mip = 0;      // level, 0 the finest
    uint32_t texture = 0;  // virtual texture identifier, 0 to 15
};

// One draw of a page's content, a triangle list. The material's effect must have a "RenderVTPage"
// technique.
struct VTPageMaterialGroup {
    Material material;
    uint64_t firstVertex = 0;  // index in the vertex buffer that is drawn
    uint64_t vertexCount = 0;
};

// Filled by the allocation callback a page mapper is handed.
struct VTPageDrawData {
    // The page's groups; the mapper appends one per material.
    std::vector<VTPageMaterialGroup>* groups = nullptr;
    // Writable memory for the page's vertices (format "TexCoord4"); null when none could be had.
    void* vertices = nullptr;
};

// The application's producer of page content. Called on the render thread with the engine's
// lock held: it must not wait for another thread that needs the engine.
class VTPageMapper : public qo::Counted {
public:
    // Describes the content of page. The mapper calls allocate(count, io, out) for the vertices
    // it needs (io: in, the count it could live with; out, the number granted or the capacity of
    // the buffer), writes them to out.vertices and appends its groups to *out.groups, each group's
    // first vertex counted from baseVertex. True: the page has content to draw; false stops
    // page filling for this frame.
    virtual bool mapPage(VTPageInfo& page, unsigned long baseVertex,
                         std::function<void(unsigned long count, unsigned long& io, VTPageDrawData& out)> allocate) = 0;
    // After the page was drawn, or its drawing failed for want of a cache slot.
    virtual void finishPage(VTPageInfo& page) = 0;
};

// A virtual texture of the renderer's engine. Every operation may be called from any thread.
class VirtualTexture : public qo::Counted {
public:
    // Keeps a reference to mapper, replacing the previous one.
    virtual void setPageMapper(qo::RefNoCount<VTPageMapper> mapper) = 0;
    // A frozen copy of base drawn through this texture: effect "v" + base effect, with the page
    // map and the texture's parameters. Once the engine is gone, base itself.
    virtual Material getVirtualMaterial(Material base) = 0;
    // Rectangles in the UV space of the whole texture whose resident pages must be drawn again.
    virtual void invalidateRegions(const std::vector<qo::Rect<float>>& regions) = 0;
    // A scene of the application's own use; the engine never draws it.
    virtual qo::RefNoCount<Scene> getScene() = 0;
};

// The renderer's virtual texture engine (Renderer::getVirtualTextureEngine).
class VirtualTextureEngine {
public:
    // Page cache of width x height texels in pages of pageSize; drops every cached page.
    virtual void setCacheSize(int width, int height, int pageSize) = 0;
    // Added to the engine's automatic level bias when the cache is sampled.
    virtual void setCacheMipBias(float bias) = 0;
    // A texture of width x height texels (whole pages) with at most mips page levels. At most 16
    // live at once; a 17th stops the program.
    virtual qo::Ref<VirtualTexture> createVirtualTexture(int width, int height, int mips) = 0;
    virtual ~VirtualTextureEngine() = default;
};

} // namespace tesk::ren
