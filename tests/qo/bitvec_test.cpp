/*
 * Checks qo::BitVec, a growable bit set kept in 32-bit words, first with hand-worked cases and
 * then against a plain model. The fixed cases pin down word counts as well as bits, since growth
 * rounds up to a power of two and operations differ in how many words they keep. In the random
 * part randomOp applies one operation to a vector and its Model twin, checkAgainst compares the
 * queries with brute force, and the set operators are tested on the current pair. A twin has to
 * follow each change of its vector, or later comparisons fail.
 */
#include "qo/bitvec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <random>
#include <sstream>
#include <utility>
#include <vector>

namespace {

// Sets bits through the growing operator[], so the highest bit decides the size: {1, 100} gives 4
// words, and an empty list leaves a vector with no words.
qo::BitVec make(std::initializer_list<int> bits) {
    qo::BitVec v;
    for (int b : bits) v[b] = true;
    return v;
}

std::string print(const qo::BitVec& v) {
    std::ostringstream os;
    os << v;
    return os.str();
}

// n & (n - 1) clears the lowest set bit, so only zero and powers of two leave nothing: 8 & 7 is 0,
// but 6 & 5 is 4.
bool isPow2OrZero(int n) { return n >= 0 && (n & (n - 1)) == 0; }

TEST(BitVec, GrowthDoublesToPowersOfTwo) {
    struct Case {
        const char* what;
        int before;  // bit set first (-1: none)
        int bit;     // bit set next (-1: none)
        int reserveBits;
        // Expected word count after rounding: bit 200 lies in word 6, which needs 7 words and so
        // gives 8; reserve 129 needs 5 and also gives 8.
        int words;
    };
    const Case cases[] = {
        {"bit 40 in an empty vector", -1, 40, 0, 2},
        {"bit 200 in a 2-word vector", 40, 200, 0, 8},
        {"bit 31 stays in one word", -1, 31, 0, 1},
        {"bit 32 needs a second word", -1, 32, 0, 2},
        {"reserve 0 does nothing", -1, -1, 0, 0},
        {"reserve -5 does nothing", -1, -1, -5, 0},
        {"reserve 33 on an empty vector", -1, -1, 33, 2},
        {"reserve 32 on an empty vector", -1, -1, 32, 1},
        {"reserve below the count keeps it", 200, -1, 40, 8},
        {"reserve 129 on a 2-word vector", 40, -1, 129, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qo::BitVec v;
        if (c.before >= 0) v[c.before] = true;
        if (c.bit >= 0) v[c.bit] = true;
        v.reserve(c.reserveBits);
        EXPECT_EQ(v.wordCount(), c.words);
        if (c.before >= 0) {
            // as_const selects the reading operator[], which yields a plain bool instead of a
            // Reference.
            EXPECT_TRUE(std::as_const(v)[c.before]);
        }
        if (c.bit >= 0) {
            EXPECT_TRUE(std::as_const(v)[c.bit]);
        }
        EXPECT_EQ(v.popcount(), (c.before >= 0) + (c.bit >= 0));
    }
}

TEST(BitVec, ReadingBeyondTheWordsIsFalseAndDoesNotGrow) {
    qo::BitVec v = make({3});
    // Reads through the const reference cannot grow the vector, so bit 1000 is simply false.
    const qo::BitVec& cv = v;
    EXPECT_FALSE(cv[1000]);
    EXPECT_EQ(v.wordCount(), 1);
    v[3] = false;
    EXPECT_FALSE(v.any());
    EXPECT_EQ(v.wordCount(), 1);
    qo::BitVec::Reference r = v[7];
    r = true;
    // Both sides are proxies: the assignment has to copy the value of bit 7 into bit 8, not rebind
    // one Reference to the other.
    v[8] = v[7];
    EXPECT_TRUE(cv[8]);
    EXPECT_EQ(v.words()[0], (1u << 7) | (1u << 8));
}

TEST(BitVec, Scans) {
    const qo::BitVec sparse = make({3, 40});
    qo::BitVec full;
    // The second argument is a count, not an end: 32 ones fill exactly one word and leave no clear
    // bit stored.
    full.oneFill(0, 32);
    ASSERT_EQ(full.wordCount(), 1);
    struct Case {
        const char* what;
        const qo::BitVec& v;
        int (qo::BitVec::*scan)(int, int) const;
        // Scans exclude `from` itself, and -1 starts at the near end. Forward scans stop before
        // `limit`, with -1 for no limit; backward scans include it. Bits past the stored words
        // count as clear going forward, but a backward scan from -1 starts at the last stored bit,
        // hence 63 for the two-word vector.
        int from, limit, expected;
    };
    const Case cases[] = {
        {"first set bit", sparse, &qo::BitVec::bitscan, -1, -1, 3},
        {"next set bit", sparse, &qo::BitVec::bitscan, 3, -1, 40},
        {"limit is exclusive", sparse, &qo::BitVec::bitscan, 3, 40, -1},
        {"limit just past", sparse, &qo::BitVec::bitscan, 3, 41, 40},
        {"nothing after the last", sparse, &qo::BitVec::bitscan, 40, -1, -1},
        {"last set bit", sparse, &qo::BitVec::rbitscan, -1, 0, 40},
        {"set bit below 40", sparse, &qo::BitVec::rbitscan, 40, 0, 3},
        {"backward limit is inclusive", sparse, &qo::BitVec::rbitscan, 40, 3, 3},
        {"backward limit above the hit", sparse, &qo::BitVec::rbitscan, 40, 4, -1},
        {"clear bit past a full word", full, &qo::BitVec::bitscanz, -1, -1, 32},
        {"clear bit beyond the words", full, &qo::BitVec::bitscanz, 40, -1, 41},
        {"no clear bit below the limit", full, &qo::BitVec::bitscanz, -1, 32, -1},
        {"clear bit in sparse", sparse, &qo::BitVec::bitscanz, 2, -1, 4},
        {"last clear bit", sparse, &qo::BitVec::rbitscanz, -1, 0, 63},
        {"clear bit below 41", sparse, &qo::BitVec::rbitscanz, 41, 0, 39},
        {"no clear bit in a full word", full, &qo::BitVec::rbitscanz, -1, 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ((c.v.*c.scan)(c.from, c.limit), c.expected);
    }
}

TEST(BitVec, AssignmentKeepsLargerCapacity) {
    qo::BitVec big;
    big.oneFill(0, 128);
    ASSERT_EQ(big.wordCount(), 4);
    const qo::BitVec small = make({5});
    big = small;
    EXPECT_EQ(big.wordCount(), 4);
    EXPECT_EQ(big.words()[0], 1u << 5);
    // The old value had ones in all four words, so anything the assignment failed to clear above
    // the copied word shows up here.
    EXPECT_EQ(big.words()[1] | big.words()[2] | big.words()[3], 0u);
    EXPECT_TRUE(big == small);
    EXPECT_TRUE(small == big);

    qo::BitVec grown = make({1});
    grown = big;
    // The size follows the source's word count, not its highest set bit: bit 5 alone would fit in
    // one word.
    EXPECT_EQ(grown.wordCount(), 4);
    // An assignment that cleared the target before copying would lose the bit here.
    grown = *&grown;  // self-assignment
    EXPECT_EQ(grown.popcount(), 1);

    qo::BitVec copy(big);
    EXPECT_EQ(copy.wordCount(), 4);
    qo::BitVec moved(std::move(copy));
    EXPECT_EQ(moved.wordCount(), 4);
    // The move constructor has to leave its source empty but usable, since `copy` is swapped back
    // into service next.
    EXPECT_EQ(copy.wordCount(), 0);
    swap(moved, copy);
    EXPECT_EQ(copy.wordCount(), 4);
    // Clearing gives up the words themselves, unlike zeroFill, which keeps the word count.
    copy.clear();
    EXPECT_EQ(copy.wordCount(), 0);
    EXPECT_EQ(copy.words(), nullptr);
}

TEST(BitVec, SetOperatorsAndTheirSizes) {
    qo::BitVec a = make({1, 100});  // 4 words
    qo::BitVec b = make({1, 2});    // 1 word
    qo::BitVec d = a - b;
    // A difference takes the size of its left operand, because bits found only on the right cannot
    // matter.
    EXPECT_EQ(d.wordCount(), 4);
    EXPECT_TRUE(d == make({100}));
    EXPECT_TRUE((b - a) == make({2}));
    EXPECT_EQ((b - a).wordCount(), 1);

    qo::BitVec empty;
    qo::BitVec i = empty & a;
    // An intersection takes the smaller size but has at least one word, even when an operand is
    // empty; the union below takes the larger size with the same minimum.
    EXPECT_EQ(i.wordCount(), 1);
    EXPECT_EQ(i.words()[0], 0u);
    EXPECT_TRUE((a & b) == make({1}));
    EXPECT_EQ((a & b).wordCount(), 1);

    qo::BitVec u = b | a;
    EXPECT_EQ(u.wordCount(), 4);
    EXPECT_TRUE(u == make({1, 2, 100}));
    EXPECT_EQ((empty | empty).wordCount(), 1);

    qo::BitVec x = b;
    x |= a;
    EXPECT_TRUE(x == u);
    x &= b;
    EXPECT_TRUE(x == b);
    // The in-place form keeps the target's four words and zeroes the upper ones, where a & b would
    // give one word.
    EXPECT_EQ(x.wordCount(), 4);
    x -= make({2});
    EXPECT_TRUE(x == make({1}));
}

TEST(BitVec, Subsets) {
    struct Case {
        // These lists only refer to arrays that live as long as `cases`, so a Case must not be
        // copied out to outlive it.
        std::initializer_list<int> a, b;
        bool sub, proper;
    };
    const Case cases[] = {
        {{1, 70}, {1, 70}, true, false},
        {{1}, {1, 70}, true, true},
        {{1, 70}, {1}, false, false},
        {{}, {}, true, false},
        {{}, {3}, true, true},
        {{3}, {4}, false, false},
        {{3}, {3, 4}, true, true},
        {{3, 200}, {3, 4, 200}, true, true},
    };
    for (const Case& c : cases) {
        qo::BitVec a = make(c.a), b = make(c.b);
        SCOPED_TRACE(print(a) + " vs " + print(b));
        EXPECT_EQ(qo::subset(a, b), c.sub);
        EXPECT_EQ(qo::proper_subset(a, b), c.proper);
    }
    // Trailing zero words do not make a vector larger.
    qo::BitVec wide = make({1, 300});
    // Bit 300 needs 10 words, rounded up to 16; clearing it leaves those words stored but zero.
    wide[300] = false;
    EXPECT_FALSE(qo::proper_subset(make({1}), wide));
    EXPECT_FALSE(qo::proper_subset(wide, make({1})));
    EXPECT_TRUE(wide == make({1}));
}

TEST(BitVec, ExtractFillsAndWords) {
    qo::BitVec v;
    v.oneFill(30, 40);  // bits 30 .. 69
    EXPECT_EQ(v.wordCount(), 4);
    EXPECT_EQ(v.popcount(), 40);
    EXPECT_EQ(v.bitscan(), 30);
    EXPECT_EQ(v.rbitscan(), 69);
    EXPECT_EQ(v.extract32(30), 0xffffffffu);
    // Only bits 60 to 69 are set in this window, so the low ten bits are ones and the rest read as
    // zero.
    EXPECT_EQ(v.extract32(60), 0x3ffu);
    EXPECT_EQ(v.extract32(1000), 0u);

    qo::BitVec e = v.extract(32, 32);
    EXPECT_EQ(e.wordCount(), 1);
    EXPECT_EQ(e.words()[0], 0xffffffffu);
    qo::BitVec rest = v.extract(32, -1);  // 3 words cover the rest: rounded to 4
    EXPECT_EQ(rest.wordCount(), 4);
    // Word 1 of the extract is word 2 of the source, where bits 64 to 69 make six ones.
    EXPECT_EQ(rest.words()[1], 0x3fu);
    EXPECT_EQ(v.extract(32, 1).words()[0], 0xffffffffu);  // the whole word comes along
    EXPECT_EQ(v.extract(128, 10).wordCount(), 0);
    EXPECT_EQ(v.extract(0, 0).wordCount(), 0);

    v.zeroFill(40, -1);
    EXPECT_EQ(v.rbitscan(), 39);
    // A count reaching past the stored words is cut off there instead of growing the vector.
    v.zeroFill(0, 1000);
    EXPECT_FALSE(v.any());
    EXPECT_EQ(v.wordCount(), 4);
    qo::BitVec none;
    none.zeroFill(0, 100);
    none.oneFill(5, 0);
    EXPECT_EQ(none.wordCount(), 0);

    qo::BitVec d;
    d.deposit32(0, 0x80000001u);
    EXPECT_EQ(d.wordCount(), 1);
    d.deposit32(33, 0xffffffffu);
    EXPECT_EQ(d.wordCount(), 4);  // (33 + 63) / 32 = 3 words, rounded up
    // The deposit covers bits 33 to 64: 31 ones land in word 1 above its clear bit 0, and the last
    // one spills into word 2.
    EXPECT_EQ(d.words()[1], 0xfffffffeu);
    EXPECT_EQ(d.words()[2], 1u);
    EXPECT_EQ(d.extract32(33), 0xffffffffu);
    EXPECT_EQ(d.words()[0], 0x80000001u);
}

TEST(BitVecDeathTest, UnalignedExtractStops) {
    qo::BitVec v = make({1});
    // The start has to be a multiple of 32. The death test runs the call in a child process, so
    // the remaining tests still run.
    EXPECT_DEATH(v.extract(3, 10), "BitVec::Extract: bit-shifting extract unimplemented");
}

TEST(BitVec, Printing) {
    // Words print in decimal, lowest first, each followed by a space: bit 5 is 32, and bits 32 and
    // 33 make the second word 3.
    EXPECT_EQ(print(make({5})), "BitVec(32 )");
    EXPECT_EQ(print(qo::BitVec()), "BitVec()");
    EXPECT_EQ(print(make({0, 32, 33})), "BitVec(1 3 )");
}

// Random operation sequences against std::vector<bool>; every query is compared with a brute
// force answer over the model after each step.
struct Model {
    // Has to exceed the highest bit randomOp can set, which is 400 + 89 - 1 = 488, as the model
    // does not grow.
    static constexpr int kSize = 512;
    std::vector<bool> bits = std::vector<bool>(kSize);
    // Out-of-range positions read as false, just as BitVec's const operator[] does.
    bool get(long long i) const { return i >= 0 && i < kSize && bits[size_t(i)]; }
};

// A failed ASSERT returns only from this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE
// to stop as well.
void checkAgainst(const qo::BitVec& v, const Model& m, std::mt19937& rng) {
    ASSERT_TRUE(isPow2OrZero(v.wordCount()));
    int count = 0;
    for (int i = 0; i < Model::kSize + 64; ++i) {
        ASSERT_EQ(v[i], m.get(i)) << "bit " << i;
        count += m.get(i);
    }
    ASSERT_EQ(v.popcount(), count);
    ASSERT_EQ(v.any(), count > 0);
    const int stored = 32 * v.wordCount();
    std::uniform_int_distribution<int> pos(-1, Model::kSize + 40);
    for (int k = 0; k < 8; ++k) {
        int from = pos(rng);
        // Adding 1 keeps a drawn limit at 0 or more, so -1, meaning no limit, comes up only by the
        // one-in-three choice.
        int limit = rng() % 3 == 0 ? -1 : pos(rng) + 1;
        int want = -1, wantz = -1;
        // The large bound stands in for no limit; the search for a clear bit still ends early,
        // since everything from kSize on is clear.
        long long upper = limit == -1 ? 1LL << 20 : limit;
        for (long long i = from + 1LL; i < std::min<long long>(upper, Model::kSize) && want < 0; ++i)
            if (m.get(i)) want = int(i);
        for (long long i = from + 1LL; i < upper && wantz < 0; ++i)
            if (!m.get(i)) wantz = int(i);
        ASSERT_EQ(v.bitscan(from, limit), want) << from << " " << limit;
        ASSERT_EQ(v.bitscanz(from, limit), wantz) << from << " " << limit;

        int low = std::max(0, limit == -1 ? 0 : limit - 50);
        // Backward scans may start up to 40 bits past the stored words; -1 means the stored end,
        // so the model has to use the vector's real size.
        int top = from == -1 ? stored : std::min(from, stored + 40);
        int rwant = -1, rwantz = -1;
        for (int i = top - 1; i >= low && rwant < 0; --i)
            if (m.get(i)) rwant = i;
        for (int i = top - 1; i >= low && rwantz < 0; --i)
            if (!m.get(i)) rwantz = i;
        int rfrom = from == -1 ? -1 : top;
        ASSERT_EQ(v.rbitscan(rfrom, low), rwant) << rfrom << " " << low;
        ASSERT_EQ(v.rbitscanz(rfrom, low), rwantz) << rfrom << " " << low;

        int start = std::max(0, from);
        uint32_t w = 0;
        // Bit start + b lands at position b, and positions past the model contribute zeros.
        for (int b = 0; b < 32; ++b) w |= uint32_t(m.get(start + b)) << b;
        ASSERT_EQ(v.extract32(start), w) << start;
    }
}

void randomOp(qo::BitVec& v, Model& m, std::mt19937& rng) {
    std::uniform_int_distribution<int> pos(0, 400);
    int a = pos(rng), n = int(rng() % 90);
    switch (rng() % 7) {
    case 0:
    case 1: {
        bool value = rng() % 4 != 0;
        v[a] = value;
        m.bits[size_t(a)] = value;
        break;
    }
    case 2:
        v.oneFill(a, n);
        for (int i = a; i < a + n; ++i) m.bits[size_t(i)] = true;
        break;
    case 3: {
        // -1 clears to the end, which for the model means up to kSize.
        int count = rng() % 5 == 0 ? -1 : n;
        v.zeroFill(a, count);
        for (int i = a; i < Model::kSize && (count == -1 || i < a + count); ++i) m.bits[size_t(i)] = false;
        break;
    }
    case 4: {
        uint32_t value = uint32_t(rng());
        v.deposit32(a, value);
        for (int b = 0; b < 32; ++b) m.bits[size_t(a + b)] = (value >> b) & 1u;
        break;
    }
    // Reserving may add words but changes no bit, so the model stays as it is.
    case 5: v.reserve(a); break;
    case 6: {
        // Keeps the start on a word boundary, as extract requires; starts reach 416 and can lie
        // past the stored words.
        int start = 32 * int(rng() % 14);
        int count = rng() % 4 == 0 ? -1 : n;
        qo::BitVec e = v.extract(start, count);
        int stored = 32 * v.wordCount();
        int end = count == -1 ? stored : std::min(start + count, stored);
        if (end <= start) {
            ASSERT_EQ(e.wordCount(), 0);
        } else {
            // Whole words of the range come along.
            int wordEnd = std::min(stored, (end + 31) / 32 * 32);
            // With start 32 and count 40 the range ends at 72 and wordEnd is 96 if that much is
            // stored, so bits 32 to 95 come along; words added by rounding have to be zero.
            for (int i = 0; i < 32 * e.wordCount(); ++i)
                ASSERT_EQ(std::as_const(e)[i], start + i < wordEnd && m.get(start + i)) << i;
        }
        break;
    }
    }
}

TEST(BitVec, MatchesAVectorOfBoolModel) {
    // The fixed seed lets a failing sequence be repeated with the same standard library.
    std::mt19937 rng(1234);
    for (int round = 0; round < 40; ++round) {
        qo::BitVec a, b;
        Model ma, mb;
        for (int step = 0; step < 30; ++step) {
            bool onA = rng() % 2;
            randomOp(onA ? a : b, onA ? ma : mb, rng);
            ASSERT_NO_FATAL_FAILURE(checkAgainst(onA ? a : b, onA ? ma : mb, rng));

            Model mu, mi, md;
            bool eq = true, sub = true;
            for (int i = 0; i < Model::kSize; ++i) {
                bool x = ma.bits[size_t(i)], y = mb.bits[size_t(i)];
                mu.bits[size_t(i)] = x || y;
                mi.bits[size_t(i)] = x && y;
                md.bits[size_t(i)] = x && !y;
                eq = eq && x == y;
                // Being a subset means that no position has x set and y clear.
                sub = sub && (!x || y);
            }
            ASSERT_NO_FATAL_FAILURE(checkAgainst(a | b, mu, rng));
            ASSERT_NO_FATAL_FAILURE(checkAgainst(a & b, mi, rng));
            ASSERT_NO_FATAL_FAILURE(checkAgainst(a - b, md, rng));
            ASSERT_EQ(a == b, eq);
            ASSERT_EQ(qo::subset(a, b), sub);
            ASSERT_EQ(qo::proper_subset(a, b), sub && !eq);

            // Half the draws try a compound operator or assignment. The compound ones work on a
            // copy, so `a` still matches `ma`; the assignment changes the vector and its model
            // together.
            switch (rng() % 8) {
            case 0: { qo::BitVec t = a; t |= b; ASSERT_NO_FATAL_FAILURE(checkAgainst(t, mu, rng)); break; }
            case 1: { qo::BitVec t = a; t &= b; ASSERT_NO_FATAL_FAILURE(checkAgainst(t, mi, rng)); break; }
            case 2: { qo::BitVec t = a; t -= b; ASSERT_NO_FATAL_FAILURE(checkAgainst(t, md, rng)); break; }
            case 3: a = b; ma = mb; break;
            default: break;
            }
        }
    }
}

} // namespace
