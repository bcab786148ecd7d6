/*
 * Stores a set of integers as an array of 32-bit words, bit i being bit i & 31 of word i >> 5.
 * Growth goes through grow(), which doubles the word count, while copies and extracts allocate
 * their own array, so the count stays 0 or a power of two. The searches skip whole words and mask
 * only the word they start in. Set operations treat words one side lacks as zero, so vectors of
 * different lengths combine without being resized first. Each vector owns its array alone.
 */
#include "qo/bitvec.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <ostream>
#include <utility>

#include "qo/die.h"

namespace qo {

namespace {

// Smallest power of two, at least 1, not below n.
int roundUpPow2(int n) {
    // Gives 1 for 0 and 8 for 5.
    int r = 1;
    while (r < n) r *= 2;
    return r;
}

// Bits b .. 31 of a word.
uint32_t maskFrom(int b) { return ~0u << b; }
// Bits 0 .. b of a word.
uint32_t maskUpTo(int b) { return b >= 31 ? ~0u : (1u << (b + 1)) - 1u; }

// The zeroing matters: words beyond those the caller copies in must read as clear bits. The caller
// owns the array and frees it with delete[].
uint32_t* allocateZeroed(int count) {
    uint32_t* words = new uint32_t[count];
    std::memset(words, 0, sizeof(uint32_t) * size_t(count));
    return words;
}

} // namespace

BitVec::BitVec(const BitVec& other) {
    if (other.mCount) {
        mWords = new uint32_t[other.mCount];
        std::memcpy(mWords, other.mWords, sizeof(uint32_t) * size_t(other.mCount));
        mCount = other.mCount;
    }
}

// The members start as null and 0, so the swap leaves the source empty and usable.
BitVec::BitVec(BitVec&& other) noexcept { swap(*this, other); }

BitVec::~BitVec() { delete[] mWords; }

BitVec& BitVec::operator=(const BitVec& other) {
    if (this == &other) return *this;
    // Both counts are 0 or powers of two, so doubling lands exactly on other's count. In the other
    // case the surplus words are zeroed, or stale bits would stay in the set.
    if (mCount < other.mCount) grow(other.mCount);
    else if (mCount > other.mCount)
        std::memset(mWords + other.mCount, 0, sizeof(uint32_t) * size_t(mCount - other.mCount));
    if (other.mCount) std::memcpy(mWords, other.mWords, sizeof(uint32_t) * size_t(other.mCount));
    return *this;
}

BitVec& BitVec::operator=(BitVec&& other) noexcept {
    // The old words move to the other vector and are freed when it is destroyed or cleared.
    swap(*this, other);
    return *this;
}

void swap(BitVec& a, BitVec& b) noexcept {
    std::swap(a.mWords, b.mWords);
    std::swap(a.mCount, b.mCount);
}

void BitVec::clear() {
    delete[] mWords;
    mWords = nullptr;
    mCount = 0;
}

void BitVec::grow(int n) {
    if (n <= mCount) return;
    // Counted in 64 bits so that the doubling itself cannot overflow an int. From 4 words, a
    // request for 9 goes through 8 to 16.
    long long c = mCount ? 2LL * mCount : 1;
    while (c < n) c *= 2;
    // The new array exists before the old one is touched, so a failed allocation changes nothing.
    // This also ends the validity of every Reference and words() pointer taken earlier.
    uint32_t* words = allocateZeroed(int(c));
    if (mCount) std::memcpy(words, mWords, sizeof(uint32_t) * size_t(mCount));
    delete[] mWords;
    mWords = words;
    mCount = int(c);
}

void BitVec::reserve(int bits) {
    long long n = (static_cast<long long>(bits) + 31) / 32;
    if (n > 0) grow(int(n));
}

BitVec::Reference BitVec::operator[](int i) {
    try {
        // Even a read through a non-const vector comes here and may grow it; bit 32 needs 32 / 32
        // + 1 = 2 words.
        grow(i / 32 + 1);
    } catch (const std::bad_alloc&) {
        die("BitVec: out of memory growing for a bit access");
    }
    return Reference(mWords + (i >> 5), i & 31);
}

// With bits 3 and 40 set, from = 3 starts at bit 4: word 0 masked from bit 4 is empty, and word 1
// has its lowest bit at 8, giving 32 + 8 = 40. With limit 40 the same search returns -1.
int BitVec::bitscan(int from, int limit) const {
    // Widened before adding, so the largest int as `from` does not overflow.
    long long start = static_cast<long long>(from) + 1;
    if (start < 0) start = 0;
    if (limit != -1 && start >= limit) return -1;
    int endWord = mCount;
    if (limit != -1) endWord = std::min<long long>(endWord, (static_cast<long long>(limit) + 31) / 32);
    for (long long w = start >> 5; w < endWord; ++w) {
        uint32_t bits = mWords[w];
        if (w == start >> 5) bits &= maskFrom(int(start & 31));
        if (!bits) continue;
        long long idx = w * 32 + std::countr_zero(bits);
        // The last word searched may reach past the limit, so the hit itself is checked; it is the
        // lowest left, so no later one could qualify.
        return limit != -1 && idx >= limit ? -1 : int(idx);
    }
    return -1;
}

// Inverts each word and looks for a set bit. One stored word of all ones gives 32, the first bit
// past the storage.
int BitVec::bitscanz(int from, int limit) const {
    long long start = static_cast<long long>(from) + 1;
    if (start < 0) start = 0;
    if (limit != -1 && start >= limit) return -1;
    long long idx = -1;
    for (long long w = start >> 5; w < mCount; ++w) {
        uint32_t bits = ~mWords[w];
        if (w == start >> 5) bits &= maskFrom(int(start & 31));
        if (!bits) continue;
        idx = w * 32 + std::countr_zero(bits);
        break;
    }
    // Past the stored words every bit is clear.
    if (idx < 0) idx = std::max(start, 32LL * mCount);
    if (limit != -1 && idx >= limit) return -1;
    // Only a position that does not fit an int is refused here.
    return idx > 0x7fffffff ? -1 : int(idx);
}

// With bits 3 and 40 set, from = 40 starts at bit 39: word 1 keeps only bits 0 to 7 and is empty,
// then word 0 gives 3. An empty vector has top = -1 and returns at once.
int BitVec::rbitscan(int from, int limit) const {
    long long stored = 32LL * mCount;
    long long top = (from == -1 ? stored : std::min<long long>(from, stored)) - 1;
    if (limit < 0) limit = 0;
    if (top < limit) return -1;
    for (long long w = top >> 5; w >= limit >> 5; --w) {
        uint32_t bits = mWords[w];
        if (w == top >> 5) bits &= maskUpTo(int(top & 31));
        if (!bits) continue;
        long long idx = w * 32 + std::bit_width(bits) - 1;
        return idx < limit ? -1 : int(idx);
    }
    return -1;
}

int BitVec::rbitscanz(int from, int limit) const {
    long long stored = 32LL * mCount;
    long long top = (from == -1 ? stored : from) - 1;
    if (limit < 0) limit = 0;
    if (top < limit) return -1;
    // A start past the stored words is itself a clear bit, so it is the answer. With from = -1 the
    // start is the last stored bit, and this does not apply.
    if (top >= stored) return int(top);
    for (long long w = top >> 5; w >= limit >> 5; --w) {
        uint32_t bits = ~mWords[w];
        if (w == top >> 5) bits &= maskUpTo(int(top & 31));
        if (!bits) continue;
        long long idx = w * 32 + std::bit_width(bits) - 1;
        return idx < limit ? -1 : int(idx);
    }
    return -1;
}

int BitVec::popcount() const {
    int n = 0;
    for (int w = 0; w < mCount; ++w) n += std::popcount(mWords[w]);
    return n;
}

bool BitVec::any() const {
    for (int w = 0; w < mCount; ++w)
        if (mWords[w]) return true;
    return false;
}

// From 4 stored words, start 32 and count 40 give end = 72 and words = 2, so words 1 and 2 are
// copied whole. Three words would be copied into an array of four, the last staying zero.
BitVec BitVec::extract(int start, int count) const {
    if (start & 31) die("BitVec::Extract: bit-shifting extract unimplemented");
    long long stored = 32LL * mCount;
    long long end = count == -1 ? stored : std::min<long long>(static_cast<long long>(start) + count, stored);
    BitVec out;
    if (end <= start) return out;
    int words = int((end - start + 31) / 32);
    try {
        out.mWords = allocateZeroed(roundUpPow2(words));
    } catch (const std::bad_alloc&) {
        die("BitVec: out of memory extracting");
    }
    out.mCount = roundUpPow2(words);
    std::memcpy(out.mWords, mWords + (start >> 5), sizeof(uint32_t) * size_t(words));
    return out;
}

uint32_t BitVec::extract32(int start) const {
    int w = start >> 5, s = start & 31;
    uint32_t lo = word(w) >> s;
    // An aligned start must not take the second part, as shifting a 32-bit word by 32 is
    // undefined. For start 40, the low 24 bits come from word 1 and the high 8 from word 2.
    return s ? lo | (word(w + 1) << (32 - s)) : lo;
}

void BitVec::deposit32(int start, uint32_t value) {
    // Reserves one word for an aligned start and two otherwise: start 32 gives 95 / 32 = 2 words
    // in all, start 33 gives 3.
    grow(int((static_cast<long long>(start) + 63) / 32));
    int w = start >> 5, s = start & 31;
    if (!s) {
        mWords[w] = value;
        return;
    }
    // Masks off the bits below the start; the same mask inverted keeps the untouched upper bits of
    // the next word.
    uint32_t low = (1u << s) - 1u;
    mWords[w] = (mWords[w] & low) | (value << s);
    mWords[w + 1] = (mWords[w + 1] & ~low) | (value >> (32 - s));
}

namespace {

// Sets or clears bits [start, end) of words that exist.
void fillRange(uint32_t* words, long long start, long long end, bool set) {
    // The range must not be empty. For [30, 35), word 0 gets bits 30 and 31 and word 1 bits 0 to
    // 2; when both ends fall in one word, both masks apply to it.
    for (long long w = start >> 5; w <= (end - 1) >> 5; ++w) {
        uint32_t m = ~0u;
        if (w == start >> 5) m &= maskFrom(int(start & 31));
        if (w == (end - 1) >> 5) m &= maskUpTo(int((end - 1) & 31));
        if (set) words[w] |= m;
        else words[w] &= ~m;
    }
}

} // namespace

void BitVec::zeroFill(int start, int count) {
    long long stored = 32LL * mCount;
    // Clamped to the stored words, since bits beyond them are clear already.
    long long end = count == -1 ? stored : std::min<long long>(static_cast<long long>(start) + count, stored);
    if (end <= start) return;
    fillRange(mWords, start, end, false);
}

void BitVec::oneFill(int start, int count) {
    if (count <= 0) return;
    long long end = static_cast<long long>(start) + count;
    grow(int((end + 31) / 32));
    fillRange(mWords, start, end, true);
}

BitVec& BitVec::operator|=(const BitVec& o) {
    if (mCount < o.mCount) grow(o.mCount);
    for (int w = 0; w < o.mCount; ++w) mWords[w] |= o.mWords[w];
    return *this;
}

BitVec& BitVec::operator&=(const BitVec& o) {
    int common = std::min(mCount, o.mCount);
    for (int w = 0; w < common; ++w) mWords[w] &= o.mWords[w];
    // Words that o lacks read as zero, so they must be cleared here; operator-= can leave them
    // alone for the same reason.
    for (int w = common; w < mCount; ++w) mWords[w] = 0;
    return *this;
}

BitVec& BitVec::operator-=(const BitVec& o) {
    int common = std::min(mCount, o.mCount);
    for (int w = 0; w < common; ++w) mWords[w] &= ~o.mWords[w];
    return *this;
}

BitVec operator|(const BitVec& a, const BitVec& b) {
    BitVec out;
    // Room for the longer operand is made up front, so neither |= has to reallocate. Two empty
    // operands still give one zero word.
    out.reserve(32 * roundUpPow2(std::max(a.wordCount(), b.wordCount())));
    out |= a;
    out |= b;
    return out;
}

BitVec operator&(const BitVec& a, const BitVec& b) {
    BitVec out;
    int common = std::min(a.wordCount(), b.wordCount());
    out.reserve(32 * roundUpPow2(common));
    // Each start is a multiple of 32, so deposit32() writes one whole word and needs no more than
    // the reserved room.
    for (int w = 0; w < common; ++w) out.deposit32(32 * w, a.words()[w] & b.words()[w]);
    return out;
}

BitVec operator-(const BitVec& a, const BitVec& b) {
    BitVec out;
    out.reserve(32 * roundUpPow2(a.wordCount()));
    out |= a;
    out -= b;
    return out;
}

bool operator==(const BitVec& a, const BitVec& b) {
    int n = std::max(a.wordCount(), b.wordCount());
    for (int w = 0; w < n; ++w)
        if (a.word(w) != b.word(w)) return false;
    return true;
}

bool subset(const BitVec& a, const BitVec& b) {
    // Words past the end of b read as zero, so a bit of a there makes the answer false; extra
    // words in b do not matter.
    for (int w = 0; w < a.wordCount(); ++w)
        if (a.words()[w] & ~b.word(w)) return false;
    return true;
}

bool proper_subset(const BitVec& a, const BitVec& b) { return subset(a, b) && !(a == b); }

std::ostream& operator<<(std::ostream& os, const BitVec& v) {
    os << "BitVec(";
    for (int w = 0; w < v.wordCount(); ++w) os << v.words()[w] << ' ';
    return os << ')';
}

} // namespace qo
