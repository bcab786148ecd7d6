// The key under which the quad builder gathers quads that can share one draw call.
#pragma once

#include <cstdint>

#include "qo/vecmath.h"
#include "tesk/material.h"
#include "tesk/renderer.h"

namespace tesk {

struct RasRenMatInfo {
    Material material;                        // frozen
    const qo::Mat4x4f* transform = nullptr;   // may be null
    ren::TransformKind kind = ren::TK_World;
    int32_t drawOrder = 0;
    bool atlasable = false;  // not part of equality or hash

    // 64-bit FNV-1 over the low byte of the material's hash, the matrix's 64 bytes (none for a
    // null transform), the low byte of kind and the low byte of drawOrder.
    struct HashFunctor {
        uint64_t operator()(const RasRenMatInfo& info) const;
    };
};

// Same material, same transform pointer, same kind and draw order.
bool operator==(const RasRenMatInfo& a, const RasRenMatInfo& b);

} // namespace tesk
