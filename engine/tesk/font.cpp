/*
 * Measures text and makes fonts, either over stb_truetype or with fixed null metrics. The TrueType
 * engine's constructor loads its files through a loader, checks their table directories and keeps
 * one face per family. After that createFont only computes a scale and wraps the shared face, so
 * many sizes use one copy of the bytes. References run from font to face to file, which keeps the
 * bytes alive as long as a font needs them. The asynchronous factory runs the same construction on
 * a work queue and hands the result to a callback queue.
 */
#include "tesk/font.h"

#include <stb/stb_truetype.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "qo/log.h"
#include "qo/strutil.h"
#include "qo/taskqueue.h"
#include "tesk/filesystem.h"

namespace tesk {

uint32_t decodeTextChar(const char*& p, const char* end) {
    const char* start = p;
    try {
        return qo::decodeUtf8Char(p, end);
    } catch (const std::runtime_error&) {
        // Counted from the saved start, whatever the decoder did to p before it threw. The step of
        // one byte guarantees progress, so the measuring loops end: the bytes 41 FF 42 give A,
        // U+FFFD, B.
        p = start + 1;
        return kReplacementChar;
    }
}

bool operator<(const FontSpec& a, const FontSpec& b) {
    if (a.family != b.family) return a.family < b.family;
    // Sizes compare exactly, so 12 and 12.5 of one family are separate entries in FontCache.
    return a.size < b.size;
}

// [SECTION] Font

namespace {
// Atomic, so fonts constructed on different threads at once get different serials. Counting starts
// at 1, which leaves 0 free of any font.
std::atomic<uint64_t> gNextFontSerial{1};
}

Font::Font(FontSpec spec, Metrics metrics)
    : mSpec(std::move(spec)), mMetrics(metrics), mSerial(gNextFontSerial.fetch_add(1)) {}

float Font::getAdvance(qo::StringRange text) const {
    float sum = 0;
    for (const char* p = text.begin; p < text.end;) sum += getAdvance(int(decodeTextChar(p, text.end)));
    return sum;
}

// With an advance of 1 per character and limit 2, "abcd" sums to 1, 2, 3 and yields "abc": a sum
// equal to the limit does not stop the loop, and the character that crosses it is included.
qo::StringRange Font::getSubOfAdvance(qo::StringRange text, float limit) const {
    float sum = 0;
    for (const char* p = text.begin; p < text.end;) {
        sum += getAdvance(int(decodeTextChar(p, text.end)));
        if (sum > limit) return {text.begin, p};
    }
    return text;
}

qo::RefNoCount<const Font> FontCache::get(const FontSpec& spec) {
    auto it = mFonts.find(spec);
    // The engine runs before emplace, so a createFont that throws leaves no entry behind. A null
    // answer is stored like a font, and an unknown family reaches the engine only once.
    if (it == mFonts.end()) it = mFonts.emplace(spec, mEngine->createFont(spec)).first;
    return it->second.get();
}

// [SECTION] The TrueType engine

namespace {

// Counted because stb_truetype keeps a plain pointer into these bytes; each face holds a reference
// to its file.
class StbttFontFile : public qo::Counted {
public:
    explicit StbttFontFile(std::vector<unsigned char> bytes) : data(std::move(bytes)) {}
    std::vector<unsigned char> data;
};

class StbttFontFileLoader {
public:
    virtual qo::Ref<const StbttFontFile> loadFont(qo::StringRange path) = 0;

protected:
    ~StbttFontFileLoader() = default;
};

class StbttFilesystemFontLoader final : public StbttFontFileLoader {
public:
    explicit StbttFilesystemFontLoader(qo::RefNoCount<Filesystem> fs) : mFs(fs) {}

    qo::Ref<const StbttFontFile> loadFont(qo::StringRange path) override {
        std::unique_ptr<File> file(mFs->open(path, nullptr));
        if (!file) throw std::runtime_error("cannot open font file " + path.str());
        const int64_t size = file->size();
        if (size < 0) throw std::runtime_error("cannot read the size of font file " + path.str());
        std::vector<unsigned char> bytes(static_cast<size_t>(size));
        int64_t done = 0;
        // A read may return less than was asked for: 1000 bytes can arrive as 600 and then 400. An
        // empty file skips the loop and is turned down later by the face's 16-byte minimum.
        while (done < size) {
            const int64_t n = file->read(bytes.data() + done, size - done);
            // A read that makes no progress would make no progress next time either.
            if (n <= 0)
                throw std::runtime_error("font file " + path.str() + " ended after " + std::to_string(done) + " of " +
                                         std::to_string(size) + " bytes");
            done += n;
        }
        return qo::Ref<const StbttFontFile>(new StbttFontFile(std::move(bytes)));
    }

private:
    qo::Ref<Filesystem> mFs;
};

// Big-endian, as font files store numbers: 00 01 00 00 gives 65536. The caller must have checked
// that at + 3 lies inside d.
uint32_t readU32(const std::vector<unsigned char>& d, size_t at) {
    return uint32_t(d[at]) << 24 | uint32_t(d[at + 1]) << 16 | uint32_t(d[at + 2]) << 8 | uint32_t(d[at + 3]);
}

// stb_truetype trusts the offsets in the file: a truncated file would make it read past the
// bytes. Every table the directory names must lie inside the file.
bool tablesInside(const std::vector<unsigned char>& d, size_t offset) {
    // The directory header takes 12 bytes, with the table count in bytes 4 and 5. Each entry takes
    // 16 more, so 10 tables at offset 0 need 172 bytes before any entry may be read.
    if (offset + 12 > d.size()) return false;
    const size_t tables = size_t(d[offset + 4]) << 8 | d[offset + 5];
    if (offset + 12 + 16 * tables > d.size()) return false;
    for (size_t i = 0; i < tables; ++i) {
        const size_t entry = offset + 12 + 16 * i;
        // Sums in 64 bits cannot wrap; in 32 bits, start 0xFFFFFFFF plus length 2 would come out
        // as 1 and pass. Starts count from the beginning of the file, not from offset, also inside
        // a collection.
        const uint64_t start = readU32(d, entry + 8), length = readU32(d, entry + 12);
        if (start + length > d.size()) return false;
    }
    return true;
}

class StbttFontFace : public qo::Counted {
public:
    StbttFontFace(qo::RefNoCount<const StbttFontFile> file, int index, const std::string& path) : mFile(file) {
        const unsigned char* bytes = mFile->data.data();
        // stb_truetype reads up to 16 header bytes (a collection's first offset) unchecked.
        const int offset = mFile->data.size() < 16 ? -1 : stbtt_GetFontOffsetForIndex(bytes, index);
        if (offset < 0) throw std::runtime_error("invalid index in font file");
        // The order matters: stbtt_InitFont follows the directory's offsets, so it runs only once
        // tablesInside has accepted them.
        if (!tablesInside(mFile->data, size_t(offset)) || !stbtt_InitFont(&info, bytes, offset))
            throw std::runtime_error("font file " + path + " is damaged or truncated");
    }

    stbtt_fontinfo info{};

private:
    qo::Ref<const StbttFontFile> mFile;
};

class StbttFont final : public Font {
public:
    StbttFont(qo::RefNoCount<const StbttFontFace> face, FontSpec spec, Metrics metrics, float scale)
        : Font(std::move(spec), metrics), mFace(face), mScale(scale) {}

    float getAdvance(int cp) const override {
        int advance = 0;
        stbtt_GetCodepointHMetrics(&mFace->info, cp, &advance, nullptr);
        // stb_truetype reports the advance in the font's own units; mScale turns it into pixels.
        return float(advance) * mScale;
    }
    BitmapBox getBitmapBox(int cp) const override {
        int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
        stbtt_GetCodepointBitmapBox(&mFace->info, cp, mScale, mScale, &x0, &y0, &x1, &y1);
        // Corners become size and offset: x0 = 1, y0 = -12, x1 = 9, y1 = 0 gives an 8 x 12 bitmap
        // at (1, -12).
        return {x1 - x0, y1 - y0, x0, y0};
    }
    void rasterizeBitmap(int cp, unsigned char* out, int w, int h, int stride) const override {
        // Uses the same scale as getBitmapBox, so a w and h taken from that box fit the glyph
        // exactly.
        stbtt_MakeCodepointBitmap(&mFace->info, out, w, h, stride, mScale, mScale, cp);
    }

private:
    qo::Ref<const StbttFontFace> mFace;
    float mScale;
};

class StbttFontEngine final : public FontEngine {
public:
    // The loader is used only during construction and not kept, so it may be a local of the
    // caller. All files are read before the first face is made, and an exception from either loop
    // leaves no engine.
    explicit StbttFontEngine(StbttFontFileLoader& loader) {
        static const char* const kFiles[] = {"/fonts/DejaVuSerif.ttf", "/fonts/DejaVuSans.ttf",
                                             "/fonts/DejaVuSansMono.ttf"};
        static const char* const kFaces[] = {"serif", "sansserif", "mono"};
        qo::Ref<const StbttFontFile> files[3];
        for (int i = 0; i < 3; ++i) files[i] = loader.loadFont(kFiles[i]);
        for (int i = 0; i < 3; ++i) mFaces[kFaces[i]] = new StbttFontFace(files[i].get(), 0, kFiles[i]);
    }

    qo::Ref<const Font> createFont(const FontSpec& spec) override {
        auto it = mFaces.find(spec.family);
        if (it == mFaces.end()) return nullptr;
        int ascent = 0, descent = 0, lineGap = 0;
        stbtt_GetFontVMetrics(&it->second->info, &ascent, &descent, &lineGap);
        // Scales the whole line, gap included, to spec.size. With ascent 1800, descent -500 and
        // gap 100, size 24 gives 24 / 2400 = 0.01, hence ascent 18 and descent 5, with 1 pixel
        // left for the gap. The font's descent is negative, so it is negated for Metrics.
        const float scale = spec.size / float(ascent - descent + lineGap);
        const Metrics metrics{spec.size, float(ascent) * scale, float(-descent) * scale};
        return qo::Ref<const Font>(new StbttFont(it->second.get(), spec, metrics, scale));
    }

private:
    std::map<std::string, qo::Ref<StbttFontFace>> mFaces;
};

// [SECTION] The null engine

class NullFont final : public Font {
public:
    // Three quarters of the line lie above the baseline: size 16 gives ascent 12 and descent 4.
    explicit NullFont(const FontSpec& spec) : Font(spec, {spec.size, 3 * spec.size * 0.25f, spec.size - 3 * spec.size * 0.25f}) {}
    float getAdvance(int) const override { return 1; }
    BitmapBox getBitmapBox(int) const override { return {1, 1, 0, 0}; }
    // One byte is enough because getBitmapBox reports 1 x 1 for every character; out must have
    // room for it.
    void rasterizeBitmap(int, unsigned char* out, int, int, int) const override { out[0] = 0; }
};

class NullFontEngine final : public FontEngine {
public:
    qo::Ref<const Font> createFont(const FontSpec& spec) override { return qo::Ref<const Font>(new NullFont(spec)); }
};

} // namespace

FontEngine* createStbttFontEngine(qo::RefNoCount<Filesystem> fs) {
    StbttFilesystemFontLoader loader(fs);
    return new StbttFontEngine(loader);
}

void createStbttFontEngineAsync(qo::RefNoCount<Filesystem> fs, qo::TaskQueue* workQueue,
                                const std::function<void(FontEngine*)>& onReady, qo::TaskQueue* callbackQueue) {
    if (!onReady) return;
    // fs is only borrowed, and the task may run after the caller has let go of it. The lambda
    // copies this counted reference and onReady too; callbackQueue is copied as a bare pointer and
    // must still exist when the task runs.
    qo::Ref<Filesystem> held(fs);
    workQueue->enqueue([held, onReady, callbackQueue] {
        // Owned by the callback task until onReady takes it; a queue dropped unrun deletes it.
        std::shared_ptr<std::unique_ptr<FontEngine>> engine = std::make_shared<std::unique_ptr<FontEngine>>();
        try {
            // If this throws, the holder stays empty, and the callback below still runs, with
            // null.
            engine->reset(createStbttFontEngine(held.get()));
        } catch (const std::exception& e) {
            QO_LOG_ERROR << "Font engine failed: " << e.what();
        }
        // The shared holder keeps this lambda copyable, which a captured unique_ptr would not.
        // release() gives up ownership at the moment of the call, so onReady must delete the
        // engine or pass it on.
        callbackQueue->enqueue([engine, onReady] { onReady(engine->release()); });
    });
}

FontEngine* createNullFontEngine() { return new NullFontEngine(); }

} // namespace tesk
