#include "qo/digest.h"

#include <cstring>
#include <stdexcept>

namespace qo {

namespace {
const char kHex[] = "0123456789abcdef";

std::string hex(const uint8_t* b, size_t n) {
    std::string s(n * 2, '0');
    for (size_t i = 0; i < n; ++i) {
        s[2 * i] = kHex[b[i] >> 4];
        s[2 * i + 1] = kHex[b[i] & 15];
    }
    return s;
}

inline uint32_t rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
inline uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
inline uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]); }

// Shared block feeding of both contexts: fill the buffer, whole blocks straight from the data,
// keep the remainder.
template <class Ctx>
void feed(Ctx& ctx, uint8_t* buffer, uint32_t& buffered, const uint8_t* p, size_t n) {
    if (buffered) {
        size_t take = std::min<size_t>(64 - buffered, n);
        memcpy(buffer + buffered, p, take);
        buffered += uint32_t(take);
        p += take;
        n -= take;
        if (buffered < 64) return;
        ctx(buffer);
        buffered = 0;
    }
    for (; n >= 64; p += 64, n -= 64) ctx(p);
    memcpy(buffer, p, n);
    buffered = uint32_t(n);
}
} // namespace

std::string MD5Digest::toString() const { return hex(bytes, sizeof bytes); }
bool MD5Digest::operator==(const MD5Digest& o) const { return memcmp(bytes, o.bytes, sizeof bytes) == 0; }
std::string SHA1Digest::toString() const { return hex(bytes, sizeof bytes); }
bool SHA1Digest::operator==(const SHA1Digest& o) const { return memcmp(bytes, o.bytes, sizeof bytes) == 0; }

// [SECTION] MD5

void MD5Context::reset() {
    mState[0] = 0x67452301;
    mState[1] = 0xefcdab89;
    mState[2] = 0x98badcfe;
    mState[3] = 0x10325476;
    mTotal = 0;
    mBuffered = 0;
}

void MD5Context::processBlock(const uint8_t* block) {
    static const uint32_t K[64] = {
        0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
        0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
        0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
        0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
        0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
        0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
        0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
        0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
    static const int S[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 5, 9,  14, 20, 5, 9,
                              14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                              4, 11, 16, 23, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
    uint32_t M[16];
    for (int i = 0; i < 16; ++i) M[i] = le32(block + 4 * i);
    uint32_t a = mState[0], b = mState[1], c = mState[2], d = mState[3];
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        if (i < 16) { f = (b & c) | (~b & d); g = i; }
        else if (i < 32) { f = (d & b) | (~d & c); g = (5 * i + 1) & 15; }
        else if (i < 48) { f = b ^ c ^ d; g = (3 * i + 5) & 15; }
        else { f = c ^ (b | ~d); g = (7 * i) & 15; }
        uint32_t t = d;
        d = c;
        c = b;
        b = b + rol(a + f + K[i] + M[g], S[i]);
        a = t;
    }
    mState[0] += a;
    mState[1] += b;
    mState[2] += c;
    mState[3] += d;
}

void MD5Context::update(const void* data, size_t bytes) {
    mTotal += bytes;
    auto block = [this](const uint8_t* b) { processBlock(b); };
    feed(block, mBuffer, mBuffered, static_cast<const uint8_t*>(data), bytes);
}

MD5Digest MD5Context::digest() const {
    MD5Context c = *this;
    uint64_t bits = mTotal * 8;
    uint8_t pad[72] = {0x80};
    size_t padLen = (c.mBuffered < 56) ? 56 - c.mBuffered : 120 - c.mBuffered;
    c.update(pad, padLen);
    uint8_t len[8];
    for (int i = 0; i < 8; ++i) len[i] = uint8_t(bits >> (8 * i));
    c.update(len, 8);
    MD5Digest d;
    for (int i = 0; i < 4; ++i)
        for (int k = 0; k < 4; ++k) d.bytes[4 * i + k] = uint8_t(c.mState[i] >> (8 * k));
    return d;
}

// [SECTION] SHA-1

void SHA1Context::reset() {
    mState[0] = 0x67452301;
    mState[1] = 0xEFCDAB89;
    mState[2] = 0x98BADCFE;
    mState[3] = 0x10325476;
    mState[4] = 0xC3D2E1F0;
    mTotal = 0;
    mBuffered = 0;
}

void SHA1Context::processBlock(const uint8_t* block) {
    // Four branch-free rounds of 20 over a 16-word rolling schedule.
    uint32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = be32(block + 4 * i);
    uint32_t a = mState[0], b = mState[1], c = mState[2], d = mState[3], e = mState[4];
    auto W = [&w](int i) -> uint32_t {
        if (i < 16) return w[i];
        uint32_t v = rol(w[(i + 13) & 15] ^ w[(i + 8) & 15] ^ w[(i + 2) & 15] ^ w[i & 15], 1);
        w[i & 15] = v;
        return v;
    };
    auto step = [&](uint32_t f, uint32_t k, uint32_t wi) {
        uint32_t t = rol(a, 5) + f + e + k + wi;
        e = d;
        d = c;
        c = rol(b, 30);
        b = a;
        a = t;
    };
    for (int i = 0; i < 20; ++i) step(d ^ (b & (c ^ d)), 0x5A827999, W(i));
    for (int i = 20; i < 40; ++i) step(b ^ c ^ d, 0x6ED9EBA1, W(i));
    for (int i = 40; i < 60; ++i) step((b & c) | (d & (b | c)), 0x8F1BBCDC, W(i));
    for (int i = 60; i < 80; ++i) step(b ^ c ^ d, 0xCA62C1D6, W(i));
    mState[0] += a;
    mState[1] += b;
    mState[2] += c;
    mState[3] += d;
    mState[4] += e;
}

void SHA1Context::update(const void* data, size_t bytes) {
    const uint64_t limit = uint64_t(1) << 61;
    if (bytes >= limit || mTotal + bytes >= limit) throw std::runtime_error("message too long");
    mTotal += bytes;
    auto block = [this](const uint8_t* b) { processBlock(b); };
    feed(block, mBuffer, mBuffered, static_cast<const uint8_t*>(data), bytes);
}

SHA1Digest SHA1Context::digest() const {
    SHA1Context c = *this;
    uint64_t bits = mTotal * 8;
    uint8_t pad[72] = {0x80};
    size_t padLen = (c.mBuffered < 56) ? 56 - c.mBuffered : 120 - c.mBuffered;
    c.mTotal = 0;  // padding does not count against the length limit
    c.update(pad, padLen);
    uint8_t len[8];
    for (int i = 0; i < 8; ++i) len[i] = uint8_t(bits >> (56 - 8 * i));
    c.update(len, 8);
    SHA1Digest d;
    for (int i = 0; i < 5; ++i)
        for (int k = 0; k < 4; ++k) d.bytes[4 * i + k] = uint8_t(c.mState[i] >> (24 - 8 * k));
    return d;
}

} // namespace qo
