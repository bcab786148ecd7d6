// Page content for tests and benchmarks of virtual texturing: one quad in one material over a
// page's rectangle of the texture's UV square.
#pragma once

#include <functional>

#include "tesk/material.h"
#include "tesk/renderer_vt.h"

namespace testsupport {

// Writes the page's quad, widened by margin (a fraction of the page) on every side so that it
// also covers the page's border, into the vertex memory allocate hands out ("TexCoord4": u, v and
// two unused floats), as one group of material. False when no vertex memory is left this frame:
// the page is asked for again.
inline bool mapPageQuad(const tesk::ren::VTPageInfo& page, unsigned long baseVertex,
                        const std::function<void(unsigned long, unsigned long&, tesk::ren::VTPageDrawData&)>& allocate,
                        const tesk::Material& material, float margin = 0.05f) {
    unsigned long io = 6;
    tesk::ren::VTPageDrawData out;
    allocate(6, io, out);
    if (!out.vertices || !out.groups) return false;
    const qo::Rect<float>& r = page.rectangle;
    const float gu = (r.x1 - r.x0) * margin, gv = (r.y1 - r.y0) * margin;
    const float u0 = r.x0 - gu, u1 = r.x1 + gu, v0 = r.y0 - gv, v1 = r.y1 + gv;
    const float corners[6][2] = {{u0, v0}, {u1, v0}, {u1, v1}, {u0, v0}, {u1, v1}, {u0, v1}};
    auto* v = static_cast<float*>(out.vertices);
    for (const auto& c : corners) {
        *v++ = c[0];
        *v++ = c[1];
        *v++ = 0;
        *v++ = 0;
    }
    out.groups->push_back({material, uint64_t(baseVertex), 6});
    return true;
}

} // namespace testsupport
