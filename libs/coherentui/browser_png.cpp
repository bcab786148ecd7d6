// Screencast frames: PNG (lossless) to BGRA.
#include "browser_process.h"

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

#include <climits>

namespace Coherent::UI::backend {

bool decodePng(const std::string& png, Frame& out) {
    if (png.size() < 8 || png.size() > size_t(INT_MAX)) return false;
    int w = 0, h = 0, channels = 0;
    stbi_uc* rgba = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(png.data()), int(png.size()), &w, &h,
                                          &channels, 4);
    if (!rgba) return false;
    out.width = unsigned(w);
    out.height = unsigned(h);
    size_t n = size_t(w) * size_t(h);
    out.bgra.resize(n * 4);
    uint8_t* d = out.bgra.data();
    for (size_t i = 0; i < n; ++i) {
        d[i * 4 + 0] = rgba[i * 4 + 2];
        d[i * 4 + 1] = rgba[i * 4 + 1];
        d[i * 4 + 2] = rgba[i * 4 + 0];
        d[i * 4 + 3] = rgba[i * 4 + 3];
    }
    stbi_image_free(rgba);
    return true;
}

} // namespace Coherent::UI::backend
