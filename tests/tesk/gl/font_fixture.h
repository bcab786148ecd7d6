// Fonts for renderer tests: the TrueType engine over the system's DejaVu files (the same files
// the bundle carries) mounted at "/fonts", and a font of fixed square glyphs.
#pragma once

#include <memory>

#include "tesk/font.h"
#include "tesk/stdio_filesystem.h"

namespace gltest {

inline constexpr const char* kDejaVuFolder = "/usr/share/fonts/truetype/dejavu";

inline std::unique_ptr<tesk::FontEngine> makeDejaVuEngine() {
    qo::Ref<tesk::Filesystem> fs = tesk::createStdioFilesystem();
    fs->mount(kDejaVuFolder, "/fonts", false);
    return std::unique_ptr<tesk::FontEngine>(tesk::createStbttFontEngine(fs.get()));
}

// Every character has a w x h box whose top-left corner is (1, -h) from the pen, full coverage
// and an advance of w + 1; codes listed in `empty` have no ink.
class BoxFont : public tesk::Font {
public:
    BoxFont(int w, int h, std::vector<int> empty = {})
        : Font({"box", float(h)}, {float(h), float(h), 0}), mW(w), mH(h), mEmpty(std::move(empty)) {}
    float getAdvance(int) const override { return float(mW + 1); }
    tesk::BitmapBox getBitmapBox(int cp) const override {
        for (int e : mEmpty)
            if (e == cp) return {};
        return {mW, mH, 1, -mH};
    }
    void rasterizeBitmap(int, unsigned char* out, int w, int h, int stride) const override {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) out[y * stride + x] = 255;
    }
    using Font::getAdvance;

private:
    int mW, mH;
    std::vector<int> mEmpty;
};

} // namespace gltest
