#include "tesk/rasren_private/rasren_draw_call.h"

#include <cmath>
#include <cstdint>

namespace tesk {

namespace {

float sortKey(float distance) { return std::isnan(distance) ? std::numeric_limits<float>::infinity() : distance; }

template <class T> uintptr_t address(const T* p) { return reinterpret_cast<uintptr_t>(p); }

} // namespace

bool DrawCallOrderer::operator()(const RasRenDrawCall* a, const RasRenDrawCall* b) const {
    if (a->drawOrder != b->drawOrder) return a->drawOrder < b->drawOrder;
    const float da = sortKey(a->sortDistance), db = sortKey(b->sortDistance);
    if (da != db) return da > db;
    if (a->lightingEnvironment != b->lightingEnvironment)
        return address(a->lightingEnvironment) < address(b->lightingEnvironment);
    if (a->effect != b->effect) return address(a->effect) < address(b->effect);
    if (a->vertexBuffer != b->vertexBuffer) return address(a->vertexBuffer) < address(b->vertexBuffer);
    if (a->indexBuffer != b->indexBuffer) return address(a->indexBuffer) < address(b->indexBuffer);
    if (a->parameterBlock.get() != b->parameterBlock.get())
        return address(a->parameterBlock.get()) < address(b->parameterBlock.get());
    return a->batchCount < b->batchCount;
}

} // namespace tesk
