/*
 * Hashes and compares the quad builder's keys by chaining one running hash through the fields that
 * equality looks at.
 */
#include "tesk/rasren_private/rasren_mat_info.h"

#include <cstring>

namespace tesk {

namespace {

constexpr uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ull;
constexpr uint64_t kFnvPrime = 0x100000001b3ull;

uint64_t fnv1(uint64_t hash, const void* data, size_t bytes) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < bytes; ++i) {
        hash *= kFnvPrime;
        hash ^= p[i];
    }
    return hash;
}

} // namespace

uint64_t RasRenMatInfo::HashFunctor::operator()(const RasRenMatInfo& info) const {
    const unsigned char materialByte = info.material.defined() ? static_cast<unsigned char>(info.material.hash()) : 0;
    uint64_t h = fnv1(kFnvOffsetBasis, &materialByte, 1);
    // Reads the matrix's contents, while equality compares the pointer: equal keys still hash
    // alike, but two copies of one matrix share a hash and stay different keys. The matrix must
    // not change while a table holds the key.
    if (info.transform) h = fnv1(h, info.transform->m, sizeof(info.transform->m));
    const unsigned char kindByte = static_cast<unsigned char>(info.kind);
    h = fnv1(h, &kindByte, 1);
    const unsigned char orderByte = static_cast<unsigned char>(info.drawOrder);
    return fnv1(h, &orderByte, 1);
}

bool operator==(const RasRenMatInfo& a, const RasRenMatInfo& b) {
    return a.material == b.material && a.transform == b.transform && a.kind == b.kind && a.drawOrder == b.drawOrder;
}

} // namespace tesk
