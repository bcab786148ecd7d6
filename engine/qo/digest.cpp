/*
 * Computes MD5 and SHA-1 over data that arrives in pieces. update() adds the length to mTotal and
 * passes the bytes to feed(), which completes a partly filled mBuffer first, hashes whole 64-byte
 * blocks in place and keeps the rest for the next call. digest() pads a copy of the context,
 * appends the message length in bits and writes out the state words, little-endian for MD5 and
 * big-endian for SHA-1. SHA1Context picks one of two block functions on each call; both read and
 * leave mState in the same form, so a message may change from one to the other midway.
 */
#include "qo/digest.h"

#include <atomic>
#include <cstring>
#include <stdexcept>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
// Gates the SHA instruction code. Without it cpuHasShaInstructions answers false and processBlock
// keeps only the portable loop.
#define QO_SHA1_X86 1
#endif

namespace qo {

namespace {
const char kHex[] = "0123456789abcdef";

// Two digits a byte, the high half first: 0xa5 becomes "a5".
std::string hex(const uint8_t* b, size_t n) {
    std::string s(n * 2, '0');
    for (size_t i = 0; i < n; ++i) {
        s[2 * i] = kHex[b[i] >> 4];
        s[2 * i + 1] = kHex[b[i] & 15];
    }
    return s;
}

// n must lie between 1 and 31, since a shift by 32 is undefined; the callers here pass constants
// from 1 to 30.
inline uint32_t rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
// Built byte by byte, so p needs no alignment and the host's byte order does not matter: bytes 01
// 02 03 04 give 0x04030201 here and 0x01020304 in be32.
inline uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
inline uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]); }

// Shared block feeding of both contexts: fill the buffer, whole blocks straight from the data,
// keep the remainder. blocks(p, count) takes count whole blocks at p.
template <class Blocks>
void feed(Blocks& blocks, uint8_t* buffer, uint32_t& buffered, const uint8_t* p, size_t n) {
    if (n == 0) return;  // data may then be null, which memcpy must not see
    // buffered is below 64 on every return. With 60 bytes kept and 200 arriving, 4 complete the
    // buffer, 192 go as three blocks straight from the data and the last 4 are kept.
    if (buffered) {
        size_t take = std::min<size_t>(64 - buffered, n);
        memcpy(buffer + buffered, p, take);
        buffered += uint32_t(take);
        p += take;
        n -= take;
        // The piece ran out before the block was full; going on would set buffered to 0 and lose
        // the bytes kept so far.
        if (buffered < 64) return;
        blocks(buffer, 1);
        buffered = 0;
    }
    if (n >= 64) blocks(p, n / 64);
    p += n / 64 * 64;
    n %= 64;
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
    // mBuffer keeps its old bytes; with mBuffered at 0 they are overwritten before a block is read
    // from it.
    mState[0] = 0x67452301;
    mState[1] = 0xefcdab89;
    mState[2] = 0x98badcfe;
    mState[3] = 0x10325476;
    mTotal = 0;
    mBuffered = 0;
}

void MD5Context::processBlock(const uint8_t* block) {
    // Fully unrolled: the four words change roles from step to step instead of moving.
    uint32_t M[16];
    for (int i = 0; i < 16; ++i) M[i] = le32(block + 4 * i);
    uint32_t a = mState[0], b = mState[1], c = mState[2], d = mState[3];
// Takes the bits of y where x is 1 and those of z where x is 0: with x all ones, z ^ y ^ z leaves
// y.
#define F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
// x is the word that the step before has just produced; grouping y ^ z lets that part be computed
// without waiting for it.
#define H(x, y, z) ((x) ^ ((y) ^ (z)))
#define I(x, y, z) ((y) ^ ((x) | ~(z)))
// Only the first word changes in a step. The next step passes the names turned by one place (a, b,
// c, d, then d, a, b, c), so after four steps each name has its first role again.
#define MD5_STEP(f, a, b, c, d, x, s, k) a = b + rol(a + (x) + (k) + f(b, c, d), s)
    // G's two halves have no common bits, so they add; the half without b goes in first, off the
    // chain that waits for the step before.
#define MD5_STEP_G(a, b, c, d, x, s, k) \
    a += (x) + (k) + ((c) & ~(d)); \
    a = b + rol(a + ((b) & (d)), s)
    // Round one takes the message words in order. Each of the four rounds uses all sixteen words
    // once, with its own four rotation counts repeating every four steps.
    MD5_STEP(F, a, b, c, d, M[0], 7, 0xd76aa478);
    MD5_STEP(F, d, a, b, c, M[1], 12, 0xe8c7b756);
    MD5_STEP(F, c, d, a, b, M[2], 17, 0x242070db);
    MD5_STEP(F, b, c, d, a, M[3], 22, 0xc1bdceee);
    MD5_STEP(F, a, b, c, d, M[4], 7, 0xf57c0faf);
    MD5_STEP(F, d, a, b, c, M[5], 12, 0x4787c62a);
    MD5_STEP(F, c, d, a, b, M[6], 17, 0xa8304613);
    MD5_STEP(F, b, c, d, a, M[7], 22, 0xfd469501);
    MD5_STEP(F, a, b, c, d, M[8], 7, 0x698098d8);
    MD5_STEP(F, d, a, b, c, M[9], 12, 0x8b44f7af);
    MD5_STEP(F, c, d, a, b, M[10], 17, 0xffff5bb1);
    MD5_STEP(F, b, c, d, a, M[11], 22, 0x895cd7be);
    MD5_STEP(F, a, b, c, d, M[12], 7, 0x6b901122);
    MD5_STEP(F, d, a, b, c, M[13], 12, 0xfd987193);
    MD5_STEP(F, c, d, a, b, M[14], 17, 0xa679438e);
    MD5_STEP(F, b, c, d, a, M[15], 22, 0x49b40821);
    // Round two takes word (5 * i + 1) mod 16 at its step i, counted from 0: 1, 6, 11, then 16 mod
    // 16 = 0.
    MD5_STEP_G(a, b, c, d, M[1], 5, 0xf61e2562);
    MD5_STEP_G(d, a, b, c, M[6], 9, 0xc040b340);
    MD5_STEP_G(c, d, a, b, M[11], 14, 0x265e5a51);
    MD5_STEP_G(b, c, d, a, M[0], 20, 0xe9b6c7aa);
    MD5_STEP_G(a, b, c, d, M[5], 5, 0xd62f105d);
    MD5_STEP_G(d, a, b, c, M[10], 9, 0x02441453);
    MD5_STEP_G(c, d, a, b, M[15], 14, 0xd8a1e681);
    MD5_STEP_G(b, c, d, a, M[4], 20, 0xe7d3fbc8);
    MD5_STEP_G(a, b, c, d, M[9], 5, 0x21e1cde6);
    MD5_STEP_G(d, a, b, c, M[14], 9, 0xc33707d6);
    MD5_STEP_G(c, d, a, b, M[3], 14, 0xf4d50d87);
    MD5_STEP_G(b, c, d, a, M[8], 20, 0x455a14ed);
    MD5_STEP_G(a, b, c, d, M[13], 5, 0xa9e3e905);
    MD5_STEP_G(d, a, b, c, M[2], 9, 0xfcefa3f8);
    MD5_STEP_G(c, d, a, b, M[7], 14, 0x676f02d9);
    MD5_STEP_G(b, c, d, a, M[12], 20, 0x8d2a4c8a);
    // Round three takes word (3 * i + 5) mod 16: 5, 8, 11, 14, then 17 mod 16 = 1.
    MD5_STEP(H, a, b, c, d, M[5], 4, 0xfffa3942);
    MD5_STEP(H, d, a, b, c, M[8], 11, 0x8771f681);
    MD5_STEP(H, c, d, a, b, M[11], 16, 0x6d9d6122);
    MD5_STEP(H, b, c, d, a, M[14], 23, 0xfde5380c);
    MD5_STEP(H, a, b, c, d, M[1], 4, 0xa4beea44);
    MD5_STEP(H, d, a, b, c, M[4], 11, 0x4bdecfa9);
    MD5_STEP(H, c, d, a, b, M[7], 16, 0xf6bb4b60);
    MD5_STEP(H, b, c, d, a, M[10], 23, 0xbebfbc70);
    MD5_STEP(H, a, b, c, d, M[13], 4, 0x289b7ec6);
    MD5_STEP(H, d, a, b, c, M[0], 11, 0xeaa127fa);
    MD5_STEP(H, c, d, a, b, M[3], 16, 0xd4ef3085);
    MD5_STEP(H, b, c, d, a, M[6], 23, 0x04881d05);
    MD5_STEP(H, a, b, c, d, M[9], 4, 0xd9d4d039);
    MD5_STEP(H, d, a, b, c, M[12], 11, 0xe6db99e5);
    MD5_STEP(H, c, d, a, b, M[15], 16, 0x1fa27cf8);
    MD5_STEP(H, b, c, d, a, M[2], 23, 0xc4ac5665);
    // Round four takes word 7 * i mod 16: 0, 7, 14, then 21 mod 16 = 5.
    MD5_STEP(I, a, b, c, d, M[0], 6, 0xf4292244);
    MD5_STEP(I, d, a, b, c, M[7], 10, 0x432aff97);
    MD5_STEP(I, c, d, a, b, M[14], 15, 0xab9423a7);
    MD5_STEP(I, b, c, d, a, M[5], 21, 0xfc93a039);
    MD5_STEP(I, a, b, c, d, M[12], 6, 0x655b59c3);
    MD5_STEP(I, d, a, b, c, M[3], 10, 0x8f0ccc92);
    MD5_STEP(I, c, d, a, b, M[10], 15, 0xffeff47d);
    MD5_STEP(I, b, c, d, a, M[1], 21, 0x85845dd1);
    MD5_STEP(I, a, b, c, d, M[8], 6, 0x6fa87e4f);
    MD5_STEP(I, d, a, b, c, M[15], 10, 0xfe2ce6e0);
    MD5_STEP(I, c, d, a, b, M[6], 15, 0xa3014314);
    MD5_STEP(I, b, c, d, a, M[13], 21, 0x4e0811a1);
    MD5_STEP(I, a, b, c, d, M[4], 6, 0xf7537e82);
    MD5_STEP(I, d, a, b, c, M[11], 10, 0xbd3af235);
    MD5_STEP(I, c, d, a, b, M[2], 15, 0x2ad7d2bb);
    MD5_STEP(I, b, c, d, a, M[9], 21, 0xeb86d391);
#undef MD5_STEP_G
#undef MD5_STEP
#undef I
#undef H
#undef F
    // 64 steps are a multiple of four, so each name again stands for the state word it was loaded
    // from. The sums wrap modulo 2^32, as the algorithm requires.
    mState[0] += a;
    mState[1] += b;
    mState[2] += c;
    mState[3] += d;
}

void MD5Context::update(const void* data, size_t bytes) {
    // Wraps without an error: MD5 uses only the low 64 bits of the bit length, so there is no
    // limit check like the one in SHA1Context::update.
    mTotal += bytes;
    auto block = [this](const uint8_t* b, size_t count) {
        for (; count > 0; --count, b += 64) processBlock(b);
    };
    feed(block, mBuffer, mBuffered, static_cast<const uint8_t*>(data), bytes);
}

MD5Digest MD5Context::digest() const {
    MD5Context c = *this;
    // Read from this context, not from c, whose total grows with the padding.
    uint64_t bits = mTotal * 8;
    uint8_t pad[72] = {0x80};
    // Pads until 8 bytes of a block are left for the length, with at least one byte because the
    // 0x80 mark is required. With 3 bytes buffered, 53 are added; with 60 buffered, another 60
    // are, and the message ends in a second block: 60 + 60 + 8 = 128.
    size_t padLen = (c.mBuffered < 56) ? 56 - c.mBuffered : 120 - c.mBuffered;
    c.update(pad, padLen);
    uint8_t len[8];
    // Low byte first: a 3-byte message has 24 bits, so len[0] is 24 and the others are 0.
    for (int i = 0; i < 8; ++i) len[i] = uint8_t(bits >> (8 * i));
    // Completes the last block, so c.mState now covers the whole message and nothing is left in
    // the buffer.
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

namespace {

// Portable code, fully unrolled over a 16-word rolling schedule; the five words change roles
// instead of moving.
void sha1BlockPortable(uint32_t* state, const uint8_t* block) {
    // Holds the latest sixteen schedule words, with word t at index t & 15.
    uint32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = be32(block + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
// Takes the bits of c where b is 1 and those of d where b is 0.
#define SHA1_F1(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define SHA1_F2(b, c, d) ((b) ^ (c) ^ (d))
// Sets a bit when at least two of the three words have it.
#define SHA1_F3(b, c, d) (((b) & (c)) | ((d) & ((b) | (c))))
// Overwrites the word sixteen places back, so it must run once for each i and in rising order.
// SHA1_W(16) mixes w[13], w[8], w[2] and w[0] and stores the result in w[0].
#define SHA1_W(i) (w[(i) & 15] = rol(w[((i) + 13) & 15] ^ w[((i) + 8) & 15] ^ w[((i) + 2) & 15] ^ w[(i) & 15], 1))
// wi may appear only once here, because SHA1_W changes the schedule. e becomes the new leading
// word, so the next step passes e, a, b, c, d; after five steps the names are back in their first
// roles.
#define SHA1_STEP(a, b, c, d, e, f, k, wi) \
    e += rol(a, 5) + f(b, c, d) + (k) + (wi); \
    b = rol(b, 30)
    // Steps 0 to 15 use the message words as they are and later ones extend the schedule. The
    // function and constant change every 20 steps.
    SHA1_STEP(a, b, c, d, e, SHA1_F1, 0x5A827999, w[0]);
    SHA1_STEP(e, a, b, c, d, SHA1_F1, 0x5A827999, w[1]);
    SHA1_STEP(d, e, a, b, c, SHA1_F1, 0x5A827999, w[2]);
    SHA1_STEP(c, d, e, a, b, SHA1_F1, 0x5A827999, w[3]);
    SHA1_STEP(b, c, d, e, a, SHA1_F1, 0x5A827999, w[4]);
    SHA1_STEP(a, b, c, d, e, SHA1_F1, 0x5A827999, w[5]);
    SHA1_STEP(e, a, b, c, d, SHA1_F1, 0x5A827999, w[6]);
    SHA1_STEP(d, e, a, b, c, SHA1_F1, 0x5A827999, w[7]);
    SHA1_STEP(c, d, e, a, b, SHA1_F1, 0x5A827999, w[8]);
    SHA1_STEP(b, c, d, e, a, SHA1_F1, 0x5A827999, w[9]);
    SHA1_STEP(a, b, c, d, e, SHA1_F1, 0x5A827999, w[10]);
    SHA1_STEP(e, a, b, c, d, SHA1_F1, 0x5A827999, w[11]);
    SHA1_STEP(d, e, a, b, c, SHA1_F1, 0x5A827999, w[12]);
    SHA1_STEP(c, d, e, a, b, SHA1_F1, 0x5A827999, w[13]);
    SHA1_STEP(b, c, d, e, a, SHA1_F1, 0x5A827999, w[14]);
    SHA1_STEP(a, b, c, d, e, SHA1_F1, 0x5A827999, w[15]);
    SHA1_STEP(e, a, b, c, d, SHA1_F1, 0x5A827999, SHA1_W(16));
    SHA1_STEP(d, e, a, b, c, SHA1_F1, 0x5A827999, SHA1_W(17));
    SHA1_STEP(c, d, e, a, b, SHA1_F1, 0x5A827999, SHA1_W(18));
    SHA1_STEP(b, c, d, e, a, SHA1_F1, 0x5A827999, SHA1_W(19));
    SHA1_STEP(a, b, c, d, e, SHA1_F2, 0x6ED9EBA1, SHA1_W(20));
    SHA1_STEP(e, a, b, c, d, SHA1_F2, 0x6ED9EBA1, SHA1_W(21));
    SHA1_STEP(d, e, a, b, c, SHA1_F2, 0x6ED9EBA1, SHA1_W(22));
    SHA1_STEP(c, d, e, a, b, SHA1_F2, 0x6ED9EBA1, SHA1_W(23));
    SHA1_STEP(b, c, d, e, a, SHA1_F2, 0x6ED9EBA1, SHA1_W(24));
    SHA1_STEP(a, b, c, d, e, SHA1_F2, 0x6ED9EBA1, SHA1_W(25));
    SHA1_STEP(e, a, b, c, d, SHA1_F2, 0x6ED9EBA1, SHA1_W(26));
    SHA1_STEP(d, e, a, b, c, SHA1_F2, 0x6ED9EBA1, SHA1_W(27));
    SHA1_STEP(c, d, e, a, b, SHA1_F2, 0x6ED9EBA1, SHA1_W(28));
    SHA1_STEP(b, c, d, e, a, SHA1_F2, 0x6ED9EBA1, SHA1_W(29));
    SHA1_STEP(a, b, c, d, e, SHA1_F2, 0x6ED9EBA1, SHA1_W(30));
    SHA1_STEP(e, a, b, c, d, SHA1_F2, 0x6ED9EBA1, SHA1_W(31));
    SHA1_STEP(d, e, a, b, c, SHA1_F2, 0x6ED9EBA1, SHA1_W(32));
    SHA1_STEP(c, d, e, a, b, SHA1_F2, 0x6ED9EBA1, SHA1_W(33));
    SHA1_STEP(b, c, d, e, a, SHA1_F2, 0x6ED9EBA1, SHA1_W(34));
    SHA1_STEP(a, b, c, d, e, SHA1_F2, 0x6ED9EBA1, SHA1_W(35));
    SHA1_STEP(e, a, b, c, d, SHA1_F2, 0x6ED9EBA1, SHA1_W(36));
    SHA1_STEP(d, e, a, b, c, SHA1_F2, 0x6ED9EBA1, SHA1_W(37));
    SHA1_STEP(c, d, e, a, b, SHA1_F2, 0x6ED9EBA1, SHA1_W(38));
    SHA1_STEP(b, c, d, e, a, SHA1_F2, 0x6ED9EBA1, SHA1_W(39));
    SHA1_STEP(a, b, c, d, e, SHA1_F3, 0x8F1BBCDC, SHA1_W(40));
    SHA1_STEP(e, a, b, c, d, SHA1_F3, 0x8F1BBCDC, SHA1_W(41));
    SHA1_STEP(d, e, a, b, c, SHA1_F3, 0x8F1BBCDC, SHA1_W(42));
    SHA1_STEP(c, d, e, a, b, SHA1_F3, 0x8F1BBCDC, SHA1_W(43));
    SHA1_STEP(b, c, d, e, a, SHA1_F3, 0x8F1BBCDC, SHA1_W(44));
    SHA1_STEP(a, b, c, d, e, SHA1_F3, 0x8F1BBCDC, SHA1_W(45));
    SHA1_STEP(e, a, b, c, d, SHA1_F3, 0x8F1BBCDC, SHA1_W(46));
    SHA1_STEP(d, e, a, b, c, SHA1_F3, 0x8F1BBCDC, SHA1_W(47));
    SHA1_STEP(c, d, e, a, b, SHA1_F3, 0x8F1BBCDC, SHA1_W(48));
    SHA1_STEP(b, c, d, e, a, SHA1_F3, 0x8F1BBCDC, SHA1_W(49));
    SHA1_STEP(a, b, c, d, e, SHA1_F3, 0x8F1BBCDC, SHA1_W(50));
    SHA1_STEP(e, a, b, c, d, SHA1_F3, 0x8F1BBCDC, SHA1_W(51));
    SHA1_STEP(d, e, a, b, c, SHA1_F3, 0x8F1BBCDC, SHA1_W(52));
    SHA1_STEP(c, d, e, a, b, SHA1_F3, 0x8F1BBCDC, SHA1_W(53));
    SHA1_STEP(b, c, d, e, a, SHA1_F3, 0x8F1BBCDC, SHA1_W(54));
    SHA1_STEP(a, b, c, d, e, SHA1_F3, 0x8F1BBCDC, SHA1_W(55));
    SHA1_STEP(e, a, b, c, d, SHA1_F3, 0x8F1BBCDC, SHA1_W(56));
    SHA1_STEP(d, e, a, b, c, SHA1_F3, 0x8F1BBCDC, SHA1_W(57));
    SHA1_STEP(c, d, e, a, b, SHA1_F3, 0x8F1BBCDC, SHA1_W(58));
    SHA1_STEP(b, c, d, e, a, SHA1_F3, 0x8F1BBCDC, SHA1_W(59));
    // The same function as in steps 20 to 39, but with another constant.
    SHA1_STEP(a, b, c, d, e, SHA1_F2, 0xCA62C1D6, SHA1_W(60));
    SHA1_STEP(e, a, b, c, d, SHA1_F2, 0xCA62C1D6, SHA1_W(61));
    SHA1_STEP(d, e, a, b, c, SHA1_F2, 0xCA62C1D6, SHA1_W(62));
    SHA1_STEP(c, d, e, a, b, SHA1_F2, 0xCA62C1D6, SHA1_W(63));
    SHA1_STEP(b, c, d, e, a, SHA1_F2, 0xCA62C1D6, SHA1_W(64));
    SHA1_STEP(a, b, c, d, e, SHA1_F2, 0xCA62C1D6, SHA1_W(65));
    SHA1_STEP(e, a, b, c, d, SHA1_F2, 0xCA62C1D6, SHA1_W(66));
    SHA1_STEP(d, e, a, b, c, SHA1_F2, 0xCA62C1D6, SHA1_W(67));
    SHA1_STEP(c, d, e, a, b, SHA1_F2, 0xCA62C1D6, SHA1_W(68));
    SHA1_STEP(b, c, d, e, a, SHA1_F2, 0xCA62C1D6, SHA1_W(69));
    SHA1_STEP(a, b, c, d, e, SHA1_F2, 0xCA62C1D6, SHA1_W(70));
    SHA1_STEP(e, a, b, c, d, SHA1_F2, 0xCA62C1D6, SHA1_W(71));
    SHA1_STEP(d, e, a, b, c, SHA1_F2, 0xCA62C1D6, SHA1_W(72));
    SHA1_STEP(c, d, e, a, b, SHA1_F2, 0xCA62C1D6, SHA1_W(73));
    SHA1_STEP(b, c, d, e, a, SHA1_F2, 0xCA62C1D6, SHA1_W(74));
    SHA1_STEP(a, b, c, d, e, SHA1_F2, 0xCA62C1D6, SHA1_W(75));
    SHA1_STEP(e, a, b, c, d, SHA1_F2, 0xCA62C1D6, SHA1_W(76));
    SHA1_STEP(d, e, a, b, c, SHA1_F2, 0xCA62C1D6, SHA1_W(77));
    SHA1_STEP(c, d, e, a, b, SHA1_F2, 0xCA62C1D6, SHA1_W(78));
    SHA1_STEP(b, c, d, e, a, SHA1_F2, 0xCA62C1D6, SHA1_W(79));
#undef SHA1_STEP
#undef SHA1_W
#undef SHA1_F3
#undef SHA1_F2
#undef SHA1_F1
    // 80 steps are a multiple of five, so each name again matches the state word it came from.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

#ifdef QO_SHA1_X86
// The SHA instructions do four rounds at a time. ABCD sits with A in the top lane, E in the top
// lane of its own register; each group of four rounds takes the next four schedule words added
// to E, which sha1nexte derives from the ABCD of the group before.
__attribute__((target("sha,sse4.1"))) void sha1BlocksShaNi(uint32_t* state, const uint8_t* p, size_t count) {
    // Reverses all 16 bytes of a load, which turns the big-endian words into host order and also
    // puts the first word in the top lane, as in abcd.
    const __m128i byteSwap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    // 0x1B reverses the four lanes, so state[0] lands in the top one; the same shuffle undoes this
    // before the final store.
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
    __m128i e0 = _mm_set_epi32(int(state[4]), 0, 0, 0);
    for (; count > 0; --count, p += 64) {
        const __m128i abcdStart = abcd, eStart = e0;
        __m128i w[4];
        for (int i = 0; i < 4; ++i)
            w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)), byteSwap);
        // Group 0 adds E itself; every later group adds the rotated A of the ABCD before the last.
        __m128i prev = abcd;
        // The last argument selects the round function and constant. It must be known at compile
        // time, so the groups are written out through a macro instead of a loop.
        abcd = _mm_sha1rnds4_epu32(abcd, _mm_add_epi32(e0, w[0]), 0);
// Group i covers steps 4 * i to 4 * i + 3. From group 4 on, its words replace the oldest four:
// words 16 to 19 are made from w[0] to w[3] and stored in w[0]. e must be computed before prev
// takes the current abcd, since it needs the value from one group earlier.
#define SHA1NI_GROUP(i, f) \
    do { \
        if ((i) >= 4) \
            w[(i) & 3] = _mm_sha1msg2_epu32(_mm_xor_si128(_mm_sha1msg1_epu32(w[(i) & 3], w[((i) + 1) & 3]), w[((i) + 2) & 3]), w[((i) + 3) & 3]); \
        __m128i e = _mm_sha1nexte_epu32(prev, w[(i) & 3]); \
        prev = abcd; \
        abcd = _mm_sha1rnds4_epu32(abcd, e, f); \
    } while (0)
        SHA1NI_GROUP(1, 0);
        SHA1NI_GROUP(2, 0);
        SHA1NI_GROUP(3, 0);
        SHA1NI_GROUP(4, 0);
        SHA1NI_GROUP(5, 1);
        SHA1NI_GROUP(6, 1);
        SHA1NI_GROUP(7, 1);
        SHA1NI_GROUP(8, 1);
        SHA1NI_GROUP(9, 1);
        SHA1NI_GROUP(10, 2);
        SHA1NI_GROUP(11, 2);
        SHA1NI_GROUP(12, 2);
        SHA1NI_GROUP(13, 2);
        SHA1NI_GROUP(14, 2);
        SHA1NI_GROUP(15, 3);
        SHA1NI_GROUP(16, 3);
        SHA1NI_GROUP(17, 3);
        SHA1NI_GROUP(18, 3);
        SHA1NI_GROUP(19, 3);
#undef SHA1NI_GROUP
        // prev is the ABCD that entered the last group; its rotated A is the final E, and the same
        // instruction adds the E this block started with.
        e0 = _mm_sha1nexte_epu32(prev, eStart);
        abcd = _mm_add_epi32(abcd, abcdStart);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1B));
    state[4] = uint32_t(_mm_extract_epi32(e0, 3));
}

bool cpuHasShaInstructions() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    // Must be read before the next query overwrites c. The byte shuffle needs SSSE3 and the lane
    // extract SSE4.1.
    const bool ssse3 = c & (1u << 9), sse41 = c & (1u << 19);
    // A processor that does not offer leaf 7 counts as having no SHA instructions.
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return ssse3 && sse41 && (b & (1u << 29));
}
#else
bool cpuHasShaInstructions() { return false; }
#endif

// Found once during static initialisation. A hash computed by an earlier initialiser sees false
// and takes the portable code, with the same digest.
const bool kCpuHasSha = cpuHasShaInstructions();
std::atomic<bool> gSha1ForcePortable{false};

} // namespace

bool sha1UsesShaInstructions() { return kCpuHasSha && !gSha1ForcePortable.load(std::memory_order_relaxed); }

// Relaxed order is enough because the flag guards no other data; a processBlock call that has
// already chosen its path finishes on it.
void sha1ForcePortableCode(bool portable) { gSha1ForcePortable.store(portable, std::memory_order_relaxed); }

void SHA1Context::processBlock(const uint8_t* blocks, size_t count) {
#ifdef QO_SHA1_X86
    if (sha1UsesShaInstructions()) {
        sha1BlocksShaNi(mState, blocks, count);
        return;
    }
#endif
    for (; count > 0; --count, blocks += 64) sha1BlockPortable(mState, blocks);
}

void SHA1Context::update(const void* data, size_t bytes) {
    const uint64_t limit = uint64_t(1) << 61;
    // The first test also keeps the sum from overflowing, as both terms are then below 2^61.
    // Throwing before anything changes leaves the context usable as it was. Below the limit,
    // mTotal * 8 in digest() fits in 64 bits.
    if (bytes >= limit || mTotal + bytes >= limit) throw std::runtime_error("message too long");
    mTotal += bytes;
    auto block = [this](const uint8_t* b, size_t count) { processBlock(b, count); };
    feed(block, mBuffer, mBuffered, static_cast<const uint8_t*>(data), bytes);
}

SHA1Digest SHA1Context::digest() const {
    SHA1Context c = *this;
    uint64_t bits = mTotal * 8;
    uint8_t pad[72] = {0x80};
    // With 56 bytes buffered there is no room for the 0x80 mark before the length, so 64 bytes are
    // added: 56 + 64 + 8 = 128. That is the longest padding.
    size_t padLen = (c.mBuffered < 56) ? 56 - c.mBuffered : 120 - c.mBuffered;
    c.mTotal = 0;  // padding does not count against the length limit
    c.update(pad, padLen);
    uint8_t len[8];
    // High byte first, the reverse of MD5: for a 3-byte message the 24 goes into len[7].
    for (int i = 0; i < 8; ++i) len[i] = uint8_t(bits >> (56 - 8 * i));
    c.update(len, 8);
    SHA1Digest d;
    for (int i = 0; i < 5; ++i)
        for (int k = 0; k < 4; ++k) d.bytes[4 * i + k] = uint8_t(c.mState[i] >> (24 - 8 * k));
    return d;
}

} // namespace qo
