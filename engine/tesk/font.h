// Fonts: what the 2D code asks about a character (pen advance, where its bitmap lies, its
// coverage bitmap), the engines that make fonts by family and size, and a memo in front of an
// engine.
//
// Two engines: the TrueType engine reads the faces "serif", "sansserif" and "mono" from
// "/fonts/DejaVuSerif.ttf", "/fonts/DejaVuSans.ttf" and "/fonts/DejaVuSansMono.ttf" of the
// virtual file system; the null engine makes fonts of fixed metrics and empty glyphs.
//
// Threads: fonts are immutable and engines only read by createFont, so both may be shared; a
// FontCache is not locked (one thread at a time).
//
// Does not: shape text, kern, or read any face but those three (the font data is trusted: only
// the bundle's files are read).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "qo/counted.h"
#include "qo/stringrange.h"

namespace qo {
class TaskQueue;
}

namespace tesk {

class Filesystem;

// The code point drawn for bytes that are not UTF-8.
constexpr uint32_t kReplacementChar = 0xFFFD;

// The character at p (p < end), advancing p past it. A malformed sequence gives U+FFFD and
// skips one byte, so that text from anywhere can be measured and drawn without throwing.
uint32_t decodeTextChar(const char*& p, const char* end);

struct FontSpec {
    std::string family;  // the face name, case-sensitive
    float size = 0;      // line height in pixels
};
// By family (bytes as unsigned, the shorter first), then by size.
bool operator<(const FontSpec& a, const FontSpec& b);

struct Metrics {
    float lineHeight = 0;
    float ascent = 0;
    float descent = 0;  // positive below the baseline
};

// Where a glyph's bitmap lies: its size and the offset of its top-left corner from the pen on
// the baseline, y downwards (y0 is negative for ink above the baseline).
struct BitmapBox {
    int32_t w = 0, h = 0, x0 = 0, y0 = 0;
};

class Font : public qo::Counted {
public:
    Font(FontSpec spec, Metrics metrics);

    // Pixels the pen moves after the character.
    virtual float getAdvance(int codePoint) const = 0;
    virtual BitmapBox getBitmapBox(int codePoint) const = 0;
    // Writes w x h coverage bytes (0 empty, 255 full) row after row, rows stride bytes apart.
    virtual void rasterizeBitmap(int codePoint, unsigned char* out, int w, int h, int stride) const = 0;

    // The sum of the characters' advances (malformed bytes count as U+FFFD).
    float getAdvance(qo::StringRange text) const;
    // The text from its start up to and including the character whose advance first takes the
    // running sum strictly beyond limit; the whole text when the sum never does.
    qo::StringRange getSubOfAdvance(qo::StringRange text, float limit) const;

    const FontSpec& spec() const { return mSpec; }
    const Metrics& metrics() const { return mMetrics; }
    // Unique for the process's lifetime: no later font gets it, even at the same address.
    uint64_t serial() const { return mSerial; }

private:
    FontSpec mSpec;
    Metrics mMetrics;
    uint64_t mSerial;
};

// Deleted by its owner.
class FontEngine {
public:
    virtual ~FontEngine() = default;
    // Null when the engine has no such family.
    virtual qo::Ref<const Font> createFont(const FontSpec& spec) = 0;
};

// Owned by the caller. Blocks while the three files are read; a missing, short or unreadable
// file throws std::runtime_error naming it.
FontEngine* createStbttFontEngine(qo::RefNoCount<Filesystem> fs);
// Builds the engine on workQueue and calls onReady(engine) on callbackQueue; the engine passes
// to onReady, which gets null (and the reason is logged) when the engine could not be made. The
// task holds its own reference to fs. With an empty onReady nothing is posted.
void createStbttFontEngineAsync(qo::RefNoCount<Filesystem> fs, qo::TaskQueue* workQueue,
                                const std::function<void(FontEngine*)>& onReady, qo::TaskQueue* callbackQueue);
// Fonts for any family: advance 1, a 1 x 1 empty bitmap at the pen.
FontEngine* createNullFontEngine();

// Asks the engine once per font description and keeps the answer, null included.
class FontCache {
public:
    explicit FontCache(FontEngine* engine) : mEngine(engine) {}
    // Borrowed: the cache keeps the font.
    qo::RefNoCount<const Font> get(const FontSpec& spec);

private:
    FontEngine* mEngine;
    std::map<FontSpec, qo::Ref<const Font>> mFonts;
};

} // namespace tesk
