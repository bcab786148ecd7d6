// Fonts from the real DejaVu files through the virtual file system, the null engine, the font
// cache, and the engine built on a real thread pool.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <thread>

#include "qo/logsink.h"
#include "qo/taskqueue.h"
#include "tesk/font.h"
#include "tesk/stdio_filesystem.h"
#include "tesk/threadpool.h"
#include "tests/support/temp_dir.h"

namespace tesk {
namespace {

// Checks glyph numbers against real faces, text measuring against a font of fixed width, and the
// way engines are built, cached and handed over. Tests that load faces go through fontsAt, which
// mounts a host folder at /fonts before an engine factory reads it; createFont then turns a family
// and a size into a font. The text and cache tests need no font files, because TenPixelFont and
// CountingEngine give answers that can be counted by hand. Where an engine is built
// asynchronously, the pool is drained first and the callback queue run afterwards, as the callback
// waits there until this thread runs it.
constexpr const char* kDejaVu = "/usr/share/fonts/truetype/dejavu";
constexpr const char* kFiles[] = {"DejaVuSerif.ttf", "DejaVuSans.ttf", "DejaVuSansMono.ttf"};

// The mount point is fixed, so the engine finds the same virtual paths whether the host folder is
// the installed fonts or a temporary copy.
qo::Ref<Filesystem> fontsAt(const std::string& folder) {
    qo::Ref<Filesystem> fs = createStdioFilesystem();
    fs->mount(folder, "/fonts", false);
    return fs;
}

// Binary mode keeps the font bytes as they are on disk. A file that cannot be opened gives an
// empty string, not an error.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A folder with the three faces, one of them cut to `keep` bytes (or left out when keep < 0).
std::unique_ptr<testsupport::TempDir> fontsWithDamaged(const char* damaged, long keep) {
    auto dir = std::make_unique<testsupport::TempDir>();
    for (const char* f : kFiles) {
        std::string bytes = readAll(std::string(kDejaVu) + "/" + f);
        // Only the named face is changed; the other two are copied whole, so a failure can be put
        // down to that one file. With keep at 0 the file still exists but is empty, which is a
        // different case from leaving it out.
        if (std::string(f) == damaged) {
            if (keep < 0) continue;
            // Cuts the end off only while keep is below the file's size; a larger value would pad
            // the copy with zero bytes instead.
            bytes.resize(size_t(keep));
        }
        dir->write(std::string("fonts/") + f, bytes);
    }
    return dir;
}

TEST(FontSpecTest, OrdersByFamilyThenSize) {
    const FontSpec order[] = {{"mono", 12}, {"mono", 14}, {"sansserif", 8}, {"serif", 8}};
    // Neighbours are compared both ways, so a comparison that answers true for both orders fails
    // too. The step from mono 14 to sansserif 8 shows that the family decides before the size.
    for (size_t i = 0; i + 1 < std::size(order); ++i) {
        EXPECT_TRUE(order[i] < order[i + 1]) << i;
        EXPECT_FALSE(order[i + 1] < order[i]) << i;
    }
    // Equal specs must be less in neither direction; an ordered container relies on that to treat
    // them as one key.
    const FontSpec a{"mono", 12}, b{"mono", 12};
    EXPECT_FALSE(a < b);
    EXPECT_FALSE(b < a);
}

class StbttFontTest : public ::testing::Test {
protected:
    // The temporary file system reference lives until the end of this statement, so it is still
    // held while the factory runs.
    void SetUp() override { engine.reset(createStbttFontEngine(fontsAt(kDejaVu).get())); }
    std::unique_ptr<FontEngine> engine;
};

// All three faces have ascent 1901, descent -483 and no line gap in design units, so a font's
// scale is its size over 2384.
TEST_F(StbttFontTest, MetricsOfTheThreeFaces) {
    for (const char* family : {"serif", "sansserif", "mono"}) {
        for (float size : {16.0f, 32.0f}) {
            SCOPED_TRACE(std::string(family) + " " + std::to_string(size));
            qo::Ref<const Font> font = engine->createFont({family, size});
            ASSERT_TRUE(font);
            EXPECT_EQ(family, font->spec().family);
            // Ascent and descent add up to the whole size because 1901 + 483 = 2384. At size 16
            // they are about 12.758 and 3.242, which sum to 16. The descent is reported as a
            // positive distance although the design value is negative.
            EXPECT_FLOAT_EQ(size, font->metrics().lineHeight);
            EXPECT_FLOAT_EQ(1901.0f * size / 2384.0f, font->metrics().ascent);
            EXPECT_FLOAT_EQ(483.0f * size / 2384.0f, font->metrics().descent);
        }
    }
}

TEST_F(StbttFontTest, GlyphAdvancesAndBoxes) {
    struct Case {
        // The box is width, height, then the offset of its top left corner from the pen, with y
        // growing downwards. For sansserif 'g' at 16 the top is at -8 and the height 11, so the
        // glyph reaches 3 pixels below the baseline, while 'A' ends on it (-11 + 11 = 0). A space
        // has an empty box but still advances.
        const char* family;
        float size;
        int cp;
        float advance;
        BitmapBox box;
    };
    const Case cases[] = {
        {"sansserif", 16, 'A', 9.4027f, {10, 11, 0, -11}}, {"sansserif", 16, 'i', 3.8188f, {2, 11, 1, -11}},
        {"sansserif", 16, 'g', 8.7248f, {8, 11, 0, -8}},   {"sansserif", 16, ' ', 4.3691f, {0, 0, 0, 0}},
        {"sansserif", 32, 'H', 20.6711f, {16, 21, 2, -21}}, {"serif", 16, 'A', 9.9262f, {12, 11, -1, -11}},
        {"serif", 32, 0xE9, 16.2685f, {14, 23, 1, -22}},   {"mono", 16, 'i', 8.2752f, {7, 11, 1, -11}},
        {"mono", 32, 0xFFFD, 16.5503f, {15, 28, 1, -25}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.family) + " " + std::to_string(c.size) + " U+" + std::to_string(c.cp));
        qo::Ref<const Font> font = engine->createFont({c.family, c.size});
        // Advances are not rounded to whole pixels; the tolerance covers the four decimals written
        // in the table.
        EXPECT_NEAR(c.advance, font->getAdvance(c.cp), 1e-3);
        const BitmapBox b = font->getBitmapBox(c.cp);
        EXPECT_EQ(c.box.w, b.w);
        EXPECT_EQ(c.box.h, b.h);
        EXPECT_EQ(c.box.x0, b.x0);
        EXPECT_EQ(c.box.y0, b.y0);
    }
}

TEST_F(StbttFontTest, RasterizesCoverageIntoTheGivenRows) {
    qo::Ref<const Font> font = engine->createFont({"sansserif", 32});
    const BitmapBox b = font->getBitmapBox('H');
    // For 'H' at 32 the box is 16 by 21, so the stride is 21 and the buffer 441 bytes. The five
    // spare bytes per row and the fill value 7 make a write past the row's width visible.
    const int stride = b.w + 5;
    std::vector<unsigned char> out(size_t(stride) * size_t(b.h), 7);
    font->rasterizeBitmap('H', out.data(), b.w, b.h, stride);
    // The left stem (columns 1 and 2) is full ink below the anti-aliased top row; the gap between
    // the stems above the bar is empty.
    for (int y = 1; y + 1 < b.h; ++y) {
        EXPECT_EQ(255, out[size_t(y * stride + 1)]) << y;
        EXPECT_EQ(255, out[size_t(y * stride + 2)]) << y;
    }
    // Row 2, column 8 of the 'H', byte 50. The expected 0 differs from the fill value 7, so the
    // rasterizer has to write empty pixels too and may not leave them as they were.
    EXPECT_EQ(0, out[size_t(2 * stride + b.w / 2)]);
    // Bytes beyond the width of each row are not touched.
    for (int y = 0; y < b.h; ++y)
        for (int x = b.w; x < stride; ++x) EXPECT_EQ(7, out[size_t(y * stride + x)]);
}

TEST_F(StbttFontTest, UnknownFamiliesGiveNoFont) {
    // Family names match exactly: another case, a short form, an empty name and a trailing space
    // all miss. A miss is a null reference, not an exception or a substitute face.
    for (const char* family : {"Serif", "sans", "", "serif "}) EXPECT_FALSE(engine->createFont({family, 16})) << family;
}

TEST(NullFontTest, FixedMetricsAndEmptyGlyphs) {
    std::unique_ptr<FontEngine> engine(createNullFontEngine());
    qo::Ref<const Font> font = engine->createFont({"anything at all", 16});
    ASSERT_TRUE(font);
    EXPECT_FLOAT_EQ(16, font->metrics().lineHeight);
    EXPECT_FLOAT_EQ(12, font->metrics().ascent);
    EXPECT_FLOAT_EQ(4, font->metrics().descent);
    // Each character advances by 1, so five characters give 5 and an empty range gives 0.
    EXPECT_FLOAT_EQ(5, font->getAdvance(qo::StringRange("hello")));
    EXPECT_FLOAT_EQ(0, font->getAdvance(qo::StringRange("")));
    const BitmapBox b = font->getBitmapBox('x');
    EXPECT_EQ(1, b.w);
    EXPECT_EQ(1, b.h);
    EXPECT_EQ(0, b.x0);
    EXPECT_EQ(0, b.y0);
    // The 9s mark bytes that were not written: a one by one bitmap may clear the first byte and
    // must leave the second alone.
    unsigned char out[3] = {9, 9, 9};
    font->rasterizeBitmap('x', out, 1, 1, 1);
    EXPECT_EQ(0, out[0]);
    EXPECT_EQ(9, out[1]);
}

// Ten pixels per character, whatever the character.
class TenPixelFont : public Font {
public:
    TenPixelFont() : Font({"ten", 10}, {10, 8, 2}) {}
    // Font's text measuring adds up this per-character advance, so a string's width is ten times
    // its number of decoded characters. Declaring this overload hides the text overloads of the
    // base, which is why the using declaration below is needed.
    float getAdvance(int) const override { return 10; }
    BitmapBox getBitmapBox(int) const override { return {}; }
    void rasterizeBitmap(int, unsigned char*, int, int, int) const override {}
    using Font::getAdvance;
};

TEST(FontTextTest, SubOfAdvanceIncludesTheCharacterUnderTheLimit) {
    TenPixelFont font;
    const std::string text = "abc";
    struct Case {
        float limit;
        size_t length;
    };
    // Characters are taken until the running advance exceeds the limit, and the one that crosses
    // it is included. For 15 the sums are 10 and 20, so two are taken; for 20 the sum 20 does not
    // exceed it and the third is taken as well. A negative limit still yields one character, and
    // NAN compares false each time, so the whole text is returned.
    for (const Case& c : {Case{15, 2}, Case{20, 3}, Case{25, 3}, Case{5, 1}, Case{-1, 1}, Case{NAN, 3}}) {
        const qo::StringRange r = font.getSubOfAdvance(text, c.limit);
        // The result points into the caller's text, so that text has to outlive it.
        EXPECT_EQ(text.data(), r.begin) << c.limit;
        EXPECT_EQ(c.length, r.size()) << c.limit;
    }
    EXPECT_TRUE(font.getSubOfAdvance(qo::StringRange(""), 15).empty());
}

// A malformed byte is one U+FFFD: measuring never throws, and a multi-byte character is one.
TEST(FontTextTest, MalformedBytesMeasureAsOneReplacementEach) {
    TenPixelFont font;
    struct Case {
        std::string text;
        float advance;
    };
    // The literal is split after \xFF because the following b would otherwise be read as part of
    // the hex escape. A cut three-byte sequence (\xE2\x82) counts as two characters, and an
    // encoded surrogate (\xED\xA0\x80) as three, one for each byte.
    const Case cases[] = {{"a\xFF" "b", 30}, {"\xC3\xA9", 10}, {"\xC3", 10}, {"\xE2\x82", 20}, {"\xED\xA0\x80", 30}};
    for (const Case& c : cases) EXPECT_FLOAT_EQ(c.advance, font.getAdvance(qo::StringRange(c.text))) << c.text;
    const std::string bad = "\xFF\xFFok";
    EXPECT_EQ(2u, font.getSubOfAdvance(bad, 15).size());
}

TEST(FontTextTest, DecodeTextCharReplacesAndSkipsOneByte) {
    // A valid three-byte character, then a four-byte lead followed by a byte that cannot continue
    // it. Only the lead is replaced, so the '(' after it survives as a character of its own.
    const std::string text = "\xE2\x82\xAC" "\xF0\x28" "z";
    const char* p = text.data();
    const char* end = p + text.size();
    EXPECT_EQ(0x20ACu, decodeTextChar(p, end));
    EXPECT_EQ(kReplacementChar, decodeTextChar(p, end));
    EXPECT_EQ(uint32_t('('), decodeTextChar(p, end));
    EXPECT_EQ(uint32_t('z'), decodeTextChar(p, end));
    // The decoder moves p forward itself: 3 + 1 + 1 + 1 bytes bring it exactly to the end.
    EXPECT_EQ(end, p);
}

// Counts what reaches the real null engine behind it.
class CountingEngine : public FontEngine {
public:
    qo::Ref<const Font> createFont(const FontSpec& spec) override {
        // Counted before the lookup is decided, so requests that end in null show up as well.
        ++calls;
        if (spec.family == "missing") return nullptr;
        return mNull->createFont(spec);
    }
    int calls = 0;

private:
    std::unique_ptr<FontEngine> mNull{createNullFontEngine()};
};

TEST(FontCacheTest, AsksTheEngineOncePerSpecMissesIncluded) {
    CountingEngine engine;
    FontCache cache(&engine);
    qo::RefNoCount<const Font> a = cache.get({"sansserif", 16});
    EXPECT_EQ(a.get(), cache.get({"sansserif", 16}).get());
    EXPECT_EQ(1, engine.calls);
    EXPECT_NE(a.get(), cache.get({"sansserif", 17}).get());
    EXPECT_EQ(2, engine.calls);
    // The null answer is remembered like a font: the second request for the missing spec leaves
    // the count at 3.
    EXPECT_FALSE(cache.get({"missing", 16}));
    EXPECT_FALSE(cache.get({"missing", 16}));
    EXPECT_EQ(3, engine.calls);
}

TEST(FontFileTest, DamagedOrMissingFilesAreErrorsNamingTheFile) {
    struct Case {
        const char* file;
        long keep;  // bytes kept; -1: file left out
    };
    const Case cases[] = {{"DejaVuSans.ttf", -1},  {"DejaVuSans.ttf", 0},    {"DejaVuSerif.ttf", 5},
                          {"DejaVuSans.ttf", 15},  {"DejaVuSansMono.ttf", 100}, {"DejaVuSans.ttf", 2000},
                          {"DejaVuSerif.ttf", 190000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.keep));
        auto dir = fontsWithDamaged(c.file, c.keep);
        qo::Ref<Filesystem> fs = fontsAt(*dir / "fonts");
        // The engine is deleted at once if one is returned after all, and the failure is then
        // recorded. ADD_FAILURE throws nothing, so the handler below sees only errors from the
        // factory.
        try {
            delete createStbttFontEngine(fs.get());
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            const std::string what = e.what();
            // From 16 kept bytes on the message has to contain the file's name, and for a file
            // left out it has to show the virtual path. For 0 to 15 bytes a std::runtime_error is
            // enough, whatever its text.
            if (c.keep >= 16) {
                EXPECT_NE(std::string::npos, what.find(c.file)) << what;
            } else if (c.keep < 0) {
                EXPECT_NE(std::string::npos, what.find("cannot open font file /fonts/")) << what;
            }
        }
    }
}

TEST(FontAsyncTest, BuildsOnTheWorkQueueAndHandsOverOnTheCallbackQueue) {
    ThreadPool pool(2);
    qo::ThreadSafeTaskQueue callbacks;
    // Starts as the id of no thread, so it can match this thread only if the callback has stored
    // it.
    std::atomic<std::thread::id> calledOn{};
    FontEngine* got = nullptr;
    int calls = 0;
    {
        // The engine's task keeps the file system alive after the caller lets go.
        qo::Ref<Filesystem> fs = fontsAt(kDejaVu);
        createStbttFontEngineAsync(
            fs.get(), &pool,
            [&](FontEngine* e) {
                got = e;
                ++calls;
                calledOn = std::this_thread::get_id();
            },
            &callbacks);
    }
    pool.drain();
    // The engine is finished by now, but its callback is only queued; it must not have run on a
    // pool thread.
    EXPECT_EQ(0, calls);
    callbacks.run();
    ASSERT_EQ(1, calls);
    EXPECT_EQ(std::this_thread::get_id(), calledOn.load());
    // The callback receives a raw pointer that its receiver owns, so the test has to take charge
    // of deleting it.
    std::unique_ptr<FontEngine> engine(got);
    ASSERT_TRUE(engine);
    qo::Ref<const Font> font = engine->createFont({"sansserif", 16});
    ASSERT_TRUE(font);
    EXPECT_NEAR(9.4027, font->getAdvance('A'), 1e-3);
}

TEST(FontAsyncTest, AFailureReachesTheCallbackAsNullAndIsLogged) {
    // Declared first and so destroyed last: the sink is there before the pool starts and outlives
    // its threads.
    qo::LogSinkMemory log{0};
    auto dir = fontsWithDamaged("DejaVuSansMono.ttf", 300);
    ThreadPool pool(1);
    qo::ThreadSafeTaskQueue callbacks;
    int calls = 0;
    // A marker that is never dereferenced. Starting from a non-null value proves that the null
    // below came from the callback.
    FontEngine* got = reinterpret_cast<FontEngine*>(1);
    createStbttFontEngineAsync(fontsAt(*dir / "fonts").get(), &pool,
                               [&](FontEngine* e) {
                                   got = e;
                                   ++calls;
                               },
                               &callbacks);
    pool.drain();
    callbacks.run();
    EXPECT_EQ(1, calls);
    EXPECT_EQ(nullptr, got);
    bool logged = false;
    for (const std::string& m : log.messages()) logged |= m.find("DejaVuSansMono.ttf") != std::string::npos;
    EXPECT_TRUE(logged);
}

TEST(FontAsyncTest, AnEmptyCallbackPostsNothing) {
    qo::ThreadSafeTaskQueue work, callbacks;
    // Neither queue is run here, so a task posted to either would still be found there. With
    // nobody to receive the engine, not even the loading is started.
    createStbttFontEngineAsync(fontsAt(kDejaVu).get(), &work, std::function<void(FontEngine*)>(), &callbacks);
    EXPECT_TRUE(work.empty());
    EXPECT_TRUE(callbacks.empty());
}

} // namespace
} // namespace tesk
