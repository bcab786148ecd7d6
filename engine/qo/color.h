// Colours: four bytes as packed into vertices (Color4b) and four floats as handed to materials,
// lights and text (Color4f), their conversions and the named colour constants.
#pragma once

#include <cstdint>
#include <ostream>

namespace qo {

struct Color4f;

// r, g, b, a in this memory order: read as one little-endian word, red is the low byte.
struct Color4b {
    uint8_t r = 0, g = 0, b = 0, a = 0;

    constexpr Color4b() = default;
    constexpr Color4b(uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) : r(r), g(g), b(b), a(a) {}
    // Each component rounded to the nearest of 0..255 and clamped; NaN gives 0.
    explicit Color4b(const Color4f& c);

    // The four bytes as one 32-bit word of this machine's byte order.
    uint32_t word() const;
};

static_assert(sizeof(Color4b) == 4, "Color4b packs into vertices as four bytes");

constexpr bool operator==(Color4b x, Color4b y) { return x.r == y.r && x.g == y.g && x.b == y.b && x.a == y.a; }

// Nominally 0..1; opaque is a = 1.
struct Color4f {
    float r = 0, g = 0, b = 0, a = 0;

    constexpr Color4f() = default;
    constexpr Color4f(float r, float g, float b, float a = 1.0f) : r(r), g(g), b(b), a(a) {}
    // Each byte times the single-precision 1/255.
    constexpr explicit Color4f(Color4b c)
        : r(c.r * (1.0f / 255.0f)), g(c.g * (1.0f / 255.0f)), b(c.b * (1.0f / 255.0f)), a(c.a * (1.0f / 255.0f)) {}

    Color4b toColor4b() const { return Color4b(*this); }

    // Opaque named colours; constant-initialised, so usable during static initialisation too.
    static const Color4f AliceBlue, AntiqueWhite, Aqua, Aquamarine, Azure, Beige, Bisque, Black, BlanchedAlmond,
        Blue, BlueViolet, Brown, BurlyWood, CadetBlue, Chartreuse, Chocolate, Coral, CornflowerBlue, Cornsilk,
        Crimson, Cyan, DarkBlue, DarkCyan, DarkGoldenrod, DarkGray, DarkGreen, DarkKhaki, DarkMagenta,
        DarkOliveGreen, DarkOrange, DarkOrchid, DarkRed, DarkSalmon, DarkSeaGreen, DarkSlateBlue, DarkSlateGray,
        DarkTurquoise, DarkViolet, DeepPink, DeepSkyBlue, DimGray, DodgerBlue, Firebrick, FloralWhite,
        ForestGreen, Fuchsia, Gainsboro, GhostWhite, Gold, Goldenrod, Gray, Green, GreenYellow, Honeydew, HotPink,
        IndianRed, Indigo, Ivory, Khaki, Lavender, LavenderBlush, LawnGreen, LemonChiffon, LightBlue, LightCoral,
        LightCyan, LightGoldenrodYellow, LightGreen, LightGray, LightPink, LightSalmon, LightSeaGreen,
        LightSkyBlue, LightSlateGray, LightSteelBlue, LightYellow, Lime, LimeGreen, Linen, Magenta, Maroon,
        MediumAquamarine, MediumBlue, MediumOrchid, MediumPurple, MediumSeaGreen, MediumSlateBlue,
        MediumSpringGreen, MediumTurquoise, MediumVioletRed, MidnightBlue, MintCream, MistyRose, Moccasin,
        NavajoWhite, Navy, OldLace, Olive, OliveDrab, Orange, OrangeRed, Orchid, PaleGoldenrod, PaleGreen,
        PaleTurquoise, PaleVioletRed, PapayaWhip, PeachPuff, Peru, Pink, Plum, PowderBlue, Purple, Red, RosyBrown,
        RoyalBlue, SaddleBrown, Salmon, SandyBrown, SeaGreen, SeaShell, Sienna, Silver, SkyBlue, SlateBlue,
        SlateGray, Snow, SpringGreen, SteelBlue, Tan, Teal, Thistle, Tomato, Turquoise, Violet, Wheat, White,
        WhiteSmoke, Yellow, YellowGreen;
};

constexpr bool operator==(const Color4f& x, const Color4f& y) {
    return x.r == y.r && x.g == y.g && x.b == y.b && x.a == y.a;
}

inline Color4b toColor4b(const Color4f& c) { return Color4b(c); }
constexpr Color4f toColor4f(Color4b c) { return Color4f(c); }

// "Color4b(r,g,b)" with ",a" before the ")" only when a < 255.
std::ostream& operator<<(std::ostream& os, Color4b c);
// "Color4f(r,g,b)" in the stream's number format, with ",a" only when a is not exactly 1.
std::ostream& operator<<(std::ostream& os, const Color4f& c);

} // namespace qo
