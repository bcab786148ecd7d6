// qo::BitVec: a growable set of non-negative integers kept as a bit array in 32-bit words.
// Bits beyond the stored words read as zero; writes grow the storage (word counts are always
// 0 or a power of two); set operations combine vectors of different lengths.
//
// Does not shrink (only clear() frees the words), and is not safe for concurrent writers.
#pragma once

#include <cstdint>
#include <iosfwd>

namespace qo {

class BitVec {
public:
    // Writable access to one bit, returned by the non-const operator[]. Valid until the vector
    // grows or is cleared.
    class Reference {
    public:
        Reference(uint32_t* word, int bit) : mWord(word), mBit(bit) {}
        operator bool() const { return (*mWord >> mBit) & 1u; }
        Reference& operator=(bool value) {
            if (value) *mWord |= 1u << mBit;
            else *mWord &= ~(1u << mBit);
            return *this;
        }
        Reference& operator=(const Reference& other) { return *this = bool(other); }

    private:
        uint32_t* mWord;
        int mBit;
    };

    BitVec() = default;
    BitVec(const BitVec& other);
    BitVec(BitVec&& other) noexcept;
    ~BitVec();
    // Keeps its capacity when larger than other's (the extra words are zeroed).
    BitVec& operator=(const BitVec& other);
    BitVec& operator=(BitVec&& other) noexcept;

    void clear();
    // Makes room for `bits` bits; new bits are zero.
    void reserve(int bits);

    bool operator[](int i) const {
        int w = i >> 5;
        return w < mCount && ((mWords[w] >> (i & 31)) & 1u);
    }
    // Grows to hold bit i first; running out of memory here ends the program.
    Reference operator[](int i);

    // Searches. `from` may be -1; a `limit` of -1 means no upper limit (forward) and is not
    // allowed backwards. Results are bit numbers, -1 for none.
    // Lowest set bit with from < index (< limit).
    int bitscan(int from = -1, int limit = -1) const;
    // Lowest clear bit with from < index (< limit); with no limit there always is one.
    int bitscanz(int from = -1, int limit = -1) const;
    // Highest set bit with limit <= index < from; from -1 starts at the last stored bit.
    int rbitscan(int from = -1, int limit = 0) const;
    // Highest clear bit with limit <= index < from; from -1 starts at the last stored bit.
    int rbitscanz(int from = -1, int limit = 0) const;

    int popcount() const;
    bool any() const;

    // The whole words from bit `start` (a multiple of 32) on, `count` bits or (-1) to the end
    // of the stored words; bits of the last word past the end come along.
    BitVec extract(int start, int count) const;
    // The 32 bits from `start` on, bit `start` in bit 0.
    uint32_t extract32(int start) const;
    void deposit32(int start, uint32_t value);

    // Clears bits start .. start + count - 1 (count -1: to the end); never grows.
    void zeroFill(int start, int count);
    // Sets bits start .. start + count - 1, growing as needed.
    void oneFill(int start, int count);

    BitVec& operator|=(const BitVec& o);
    BitVec& operator&=(const BitVec& o);
    BitVec& operator-=(const BitVec& o);

    int wordCount() const { return mCount; }
    const uint32_t* words() const { return mWords; }
    uint32_t word(int w) const { return w < mCount ? mWords[w] : 0u; }

    friend void swap(BitVec& a, BitVec& b) noexcept;

private:
    // Grows to at least n words by the doubling rule; the standard allocation failure leaves
    // the vector unchanged.
    void grow(int n);

    uint32_t* mWords = nullptr;
    int mCount = 0;
};

void swap(BitVec& a, BitVec& b) noexcept;

BitVec operator|(const BitVec& a, const BitVec& b);
BitVec operator&(const BitVec& a, const BitVec& b);
BitVec operator-(const BitVec& a, const BitVec& b);
// Equal as sets: trailing zero words do not count.
bool operator==(const BitVec& a, const BitVec& b);
// a is a subset of b.
bool subset(const BitVec& a, const BitVec& b);
bool proper_subset(const BitVec& a, const BitVec& b);

// "BitVec(" then every stored word in decimal followed by a space, then ")".
std::ostream& operator<<(std::ostream& os, const BitVec& v);

} // namespace qo
