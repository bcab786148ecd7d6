/*
 * Checks two colour types, one with float channels and one with byte channels, and the conversions
 * between them. A table of CSS keywords drives the test of the named constants: each packed value
 * is split into bytes, scaled to floats for an exact comparison and converted back. The other
 * tests pin down what such a round trip relies on, namely the single-precision scaling, the
 * rounding and clamping, and the order of the bytes in memory. The last one fixes the printed
 * form, on which readable failure messages depend.
 */
#include "qo/color.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <sstream>
#include <string>

namespace {

using qo::Color4b;
using qo::Color4f;

// The CSS colour keywords (CSS Color Module Level 3, extended keywords) as 0xRRGGBB. Not the X11
// rgb.txt set: that one has other values for Gray, Green, Maroon and Purple.
struct Named {
    // Serves as the trace text on failure and as the key for finding repeated rows.
    const char* name;
    // A pointer rather than a copy: the address is valid during static initialization whatever the
    // order of the sources, and the colour itself is read only when the test runs.
    const Color4f* color;
    // Red sits in bits 16 to 23, green in 8 to 15 and blue in 0 to 7. There is no alpha, because
    // every named colour is expected to be opaque.
    unsigned rgb;
};
// Aqua and Cyan share one value, as do Fuchsia and Magenta, so rows are told apart by name and not
// by colour. Only the "Gray" spellings are listed.
const Named kCssColors[] = {
    {"AliceBlue", &qo::Color4f::AliceBlue, 0xF0F8FF},
    {"AntiqueWhite", &qo::Color4f::AntiqueWhite, 0xFAEBD7},
    {"Aqua", &qo::Color4f::Aqua, 0x00FFFF},
    {"Aquamarine", &qo::Color4f::Aquamarine, 0x7FFFD4},
    {"Azure", &qo::Color4f::Azure, 0xF0FFFF},
    {"Beige", &qo::Color4f::Beige, 0xF5F5DC},
    {"Bisque", &qo::Color4f::Bisque, 0xFFE4C4},
    {"Black", &qo::Color4f::Black, 0x000000},
    {"BlanchedAlmond", &qo::Color4f::BlanchedAlmond, 0xFFEBCD},
    {"Blue", &qo::Color4f::Blue, 0x0000FF},
    {"BlueViolet", &qo::Color4f::BlueViolet, 0x8A2BE2},
    {"Brown", &qo::Color4f::Brown, 0xA52A2A},
    {"BurlyWood", &qo::Color4f::BurlyWood, 0xDEB887},
    {"CadetBlue", &qo::Color4f::CadetBlue, 0x5F9EA0},
    {"Chartreuse", &qo::Color4f::Chartreuse, 0x7FFF00},
    {"Chocolate", &qo::Color4f::Chocolate, 0xD2691E},
    {"Coral", &qo::Color4f::Coral, 0xFF7F50},
    {"CornflowerBlue", &qo::Color4f::CornflowerBlue, 0x6495ED},
    {"Cornsilk", &qo::Color4f::Cornsilk, 0xFFF8DC},
    {"Crimson", &qo::Color4f::Crimson, 0xDC143C},
    {"Cyan", &qo::Color4f::Cyan, 0x00FFFF},
    {"DarkBlue", &qo::Color4f::DarkBlue, 0x00008B},
    {"DarkCyan", &qo::Color4f::DarkCyan, 0x008B8B},
    {"DarkGoldenrod", &qo::Color4f::DarkGoldenrod, 0xB8860B},
    {"DarkGray", &qo::Color4f::DarkGray, 0xA9A9A9},
    {"DarkGreen", &qo::Color4f::DarkGreen, 0x006400},
    {"DarkKhaki", &qo::Color4f::DarkKhaki, 0xBDB76B},
    {"DarkMagenta", &qo::Color4f::DarkMagenta, 0x8B008B},
    {"DarkOliveGreen", &qo::Color4f::DarkOliveGreen, 0x556B2F},
    {"DarkOrange", &qo::Color4f::DarkOrange, 0xFF8C00},
    {"DarkOrchid", &qo::Color4f::DarkOrchid, 0x9932CC},
    {"DarkRed", &qo::Color4f::DarkRed, 0x8B0000},
    {"DarkSalmon", &qo::Color4f::DarkSalmon, 0xE9967A},
    {"DarkSeaGreen", &qo::Color4f::DarkSeaGreen, 0x8FBC8F},
    {"DarkSlateBlue", &qo::Color4f::DarkSlateBlue, 0x483D8B},
    {"DarkSlateGray", &qo::Color4f::DarkSlateGray, 0x2F4F4F},
    {"DarkTurquoise", &qo::Color4f::DarkTurquoise, 0x00CED1},
    {"DarkViolet", &qo::Color4f::DarkViolet, 0x9400D3},
    {"DeepPink", &qo::Color4f::DeepPink, 0xFF1493},
    {"DeepSkyBlue", &qo::Color4f::DeepSkyBlue, 0x00BFFF},
    {"DimGray", &qo::Color4f::DimGray, 0x696969},
    {"DodgerBlue", &qo::Color4f::DodgerBlue, 0x1E90FF},
    {"Firebrick", &qo::Color4f::Firebrick, 0xB22222},
    {"FloralWhite", &qo::Color4f::FloralWhite, 0xFFFAF0},
    {"ForestGreen", &qo::Color4f::ForestGreen, 0x228B22},
    {"Fuchsia", &qo::Color4f::Fuchsia, 0xFF00FF},
    {"Gainsboro", &qo::Color4f::Gainsboro, 0xDCDCDC},
    {"GhostWhite", &qo::Color4f::GhostWhite, 0xF8F8FF},
    {"Gold", &qo::Color4f::Gold, 0xFFD700},
    {"Goldenrod", &qo::Color4f::Goldenrod, 0xDAA520},
    {"Gray", &qo::Color4f::Gray, 0x808080},
    {"Green", &qo::Color4f::Green, 0x008000},
    {"GreenYellow", &qo::Color4f::GreenYellow, 0xADFF2F},
    {"Honeydew", &qo::Color4f::Honeydew, 0xF0FFF0},
    {"HotPink", &qo::Color4f::HotPink, 0xFF69B4},
    {"IndianRed", &qo::Color4f::IndianRed, 0xCD5C5C},
    {"Indigo", &qo::Color4f::Indigo, 0x4B0082},
    {"Ivory", &qo::Color4f::Ivory, 0xFFFFF0},
    {"Khaki", &qo::Color4f::Khaki, 0xF0E68C},
    {"Lavender", &qo::Color4f::Lavender, 0xE6E6FA},
    {"LavenderBlush", &qo::Color4f::LavenderBlush, 0xFFF0F5},
    {"LawnGreen", &qo::Color4f::LawnGreen, 0x7CFC00},
    {"LemonChiffon", &qo::Color4f::LemonChiffon, 0xFFFACD},
    {"LightBlue", &qo::Color4f::LightBlue, 0xADD8E6},
    {"LightCoral", &qo::Color4f::LightCoral, 0xF08080},
    {"LightCyan", &qo::Color4f::LightCyan, 0xE0FFFF},
    {"LightGoldenrodYellow", &qo::Color4f::LightGoldenrodYellow, 0xFAFAD2},
    {"LightGreen", &qo::Color4f::LightGreen, 0x90EE90},
    {"LightGray", &qo::Color4f::LightGray, 0xD3D3D3},
    {"LightPink", &qo::Color4f::LightPink, 0xFFB6C1},
    {"LightSalmon", &qo::Color4f::LightSalmon, 0xFFA07A},
    {"LightSeaGreen", &qo::Color4f::LightSeaGreen, 0x20B2AA},
    {"LightSkyBlue", &qo::Color4f::LightSkyBlue, 0x87CEFA},
    {"LightSlateGray", &qo::Color4f::LightSlateGray, 0x778899},
    {"LightSteelBlue", &qo::Color4f::LightSteelBlue, 0xB0C4DE},
    {"LightYellow", &qo::Color4f::LightYellow, 0xFFFFE0},
    {"Lime", &qo::Color4f::Lime, 0x00FF00},
    {"LimeGreen", &qo::Color4f::LimeGreen, 0x32CD32},
    {"Linen", &qo::Color4f::Linen, 0xFAF0E6},
    {"Magenta", &qo::Color4f::Magenta, 0xFF00FF},
    {"Maroon", &qo::Color4f::Maroon, 0x800000},
    {"MediumAquamarine", &qo::Color4f::MediumAquamarine, 0x66CDAA},
    {"MediumBlue", &qo::Color4f::MediumBlue, 0x0000CD},
    {"MediumOrchid", &qo::Color4f::MediumOrchid, 0xBA55D3},
    {"MediumPurple", &qo::Color4f::MediumPurple, 0x9370DB},
    {"MediumSeaGreen", &qo::Color4f::MediumSeaGreen, 0x3CB371},
    {"MediumSlateBlue", &qo::Color4f::MediumSlateBlue, 0x7B68EE},
    {"MediumSpringGreen", &qo::Color4f::MediumSpringGreen, 0x00FA9A},
    {"MediumTurquoise", &qo::Color4f::MediumTurquoise, 0x48D1CC},
    {"MediumVioletRed", &qo::Color4f::MediumVioletRed, 0xC71585},
    {"MidnightBlue", &qo::Color4f::MidnightBlue, 0x191970},
    {"MintCream", &qo::Color4f::MintCream, 0xF5FFFA},
    {"MistyRose", &qo::Color4f::MistyRose, 0xFFE4E1},
    {"Moccasin", &qo::Color4f::Moccasin, 0xFFE4B5},
    {"NavajoWhite", &qo::Color4f::NavajoWhite, 0xFFDEAD},
    {"Navy", &qo::Color4f::Navy, 0x000080},
    {"OldLace", &qo::Color4f::OldLace, 0xFDF5E6},
    {"Olive", &qo::Color4f::Olive, 0x808000},
    {"OliveDrab", &qo::Color4f::OliveDrab, 0x6B8E23},
    {"Orange", &qo::Color4f::Orange, 0xFFA500},
    {"OrangeRed", &qo::Color4f::OrangeRed, 0xFF4500},
    {"Orchid", &qo::Color4f::Orchid, 0xDA70D6},
    {"PaleGoldenrod", &qo::Color4f::PaleGoldenrod, 0xEEE8AA},
    {"PaleGreen", &qo::Color4f::PaleGreen, 0x98FB98},
    {"PaleTurquoise", &qo::Color4f::PaleTurquoise, 0xAFEEEE},
    {"PaleVioletRed", &qo::Color4f::PaleVioletRed, 0xDB7093},
    {"PapayaWhip", &qo::Color4f::PapayaWhip, 0xFFEFD5},
    {"PeachPuff", &qo::Color4f::PeachPuff, 0xFFDAB9},
    {"Peru", &qo::Color4f::Peru, 0xCD853F},
    {"Pink", &qo::Color4f::Pink, 0xFFC0CB},
    {"Plum", &qo::Color4f::Plum, 0xDDA0DD},
    {"PowderBlue", &qo::Color4f::PowderBlue, 0xB0E0E6},
    {"Purple", &qo::Color4f::Purple, 0x800080},
    {"Red", &qo::Color4f::Red, 0xFF0000},
    {"RosyBrown", &qo::Color4f::RosyBrown, 0xBC8F8F},
    {"RoyalBlue", &qo::Color4f::RoyalBlue, 0x4169E1},
    {"SaddleBrown", &qo::Color4f::SaddleBrown, 0x8B4513},
    {"Salmon", &qo::Color4f::Salmon, 0xFA8072},
    {"SandyBrown", &qo::Color4f::SandyBrown, 0xF4A460},
    {"SeaGreen", &qo::Color4f::SeaGreen, 0x2E8B57},
    {"SeaShell", &qo::Color4f::SeaShell, 0xFFF5EE},
    {"Sienna", &qo::Color4f::Sienna, 0xA0522D},
    {"Silver", &qo::Color4f::Silver, 0xC0C0C0},
    {"SkyBlue", &qo::Color4f::SkyBlue, 0x87CEEB},
    {"SlateBlue", &qo::Color4f::SlateBlue, 0x6A5ACD},
    {"SlateGray", &qo::Color4f::SlateGray, 0x708090},
    {"Snow", &qo::Color4f::Snow, 0xFFFAFA},
    {"SpringGreen", &qo::Color4f::SpringGreen, 0x00FF7F},
    {"SteelBlue", &qo::Color4f::SteelBlue, 0x4682B4},
    {"Tan", &qo::Color4f::Tan, 0xD2B48C},
    {"Teal", &qo::Color4f::Teal, 0x008080},
    {"Thistle", &qo::Color4f::Thistle, 0xD8BFD8},
    {"Tomato", &qo::Color4f::Tomato, 0xFF6347},
    {"Turquoise", &qo::Color4f::Turquoise, 0x40E0D0},
    {"Violet", &qo::Color4f::Violet, 0xEE82EE},
    {"Wheat", &qo::Color4f::Wheat, 0xF5DEB3},
    {"White", &qo::Color4f::White, 0xFFFFFF},
    {"WhiteSmoke", &qo::Color4f::WhiteSmoke, 0xF5F5F5},
    {"Yellow", &qo::Color4f::Yellow, 0xFFFF00},
    {"YellowGreen", &qo::Color4f::YellowGreen, 0x9ACD32},
};

// Gives the text that operator<< writes to a fresh stream, and so with the default precision of
// six digits. It takes any streamable type; the printer test also passes it a plain float.
std::string print(const auto& v) {
    std::ostringstream os;
    os << v;
    return os.str();
}

TEST(Color, NamedConstantsMatchTheCssTable) {
    // Together with the uniqueness check in the loop this means 140 different names, so a row that
    // was dropped or pasted twice is caught.
    ASSERT_EQ(std::size(kCssColors), 140u);
    std::set<std::string> names;
    for (const Named& n : kCssColors) {
        SCOPED_TRACE(n.name);
        // insert reports false in second when the name is already in the set.
        EXPECT_TRUE(names.insert(n.name).second);
        // Splits the packed value by shifting and masking: 0xFFA500 for Orange gives 255, 165 and
        // 0. The alpha of 255 is added here.
        const Color4b expected((n.rgb >> 16) & 0xff, (n.rgb >> 8) & 0xff, n.rgb & 0xff, 255);
        // Each constant is exactly the byte value times the single-precision 1/255 ...
        EXPECT_EQ(n.color->r, float(expected.r) * (1.0f / 255.0f));
        // Exact equality is intended, not a tolerance: the expected side repeats the same float
        // multiplication, so a constant computed by division could differ in its last bit and
        // fail.
        EXPECT_EQ(n.color->g, float(expected.g) * (1.0f / 255.0f));
        EXPECT_EQ(n.color->b, float(expected.b) * (1.0f / 255.0f));
        EXPECT_EQ(n.color->a, 1.0f);
        // ... and converts back to its bytes exactly.
        EXPECT_EQ(n.color->toColor4b(), expected) << print(n.color->toColor4b());
    }
    // The four keywords where CSS and X11 differ.
    EXPECT_EQ(Color4f::Gray.toColor4b(), Color4b(128, 128, 128));
    // In X11 this name means 0,255,0, the value that CSS calls Lime.
    EXPECT_EQ(Color4f::Green.toColor4b(), Color4b(0, 128, 0));
    EXPECT_EQ(Color4f::Maroon.toColor4b(), Color4b(128, 0, 0));
    EXPECT_EQ(Color4f::Purple.toColor4b(), Color4b(128, 0, 128));
}

// Scaling multiplies by a rounded 1/255 instead of dividing by 255. For some bytes the two results
// differ in the last bit, and this test pins the product.
TEST(Color, ByteToFloatIsSinglePrecisionProduct) {
    EXPECT_EQ(Color4f::AliceBlue.r, 0.94117653369903564f);
    // Compared again as double, so that the stored value is held to all the digits written here
    // and the literal is not first rounded to float.
    EXPECT_EQ(double(Color4f::AliceBlue.r), 0.94117653369903564);
    EXPECT_NE(Color4f::AliceBlue.r, 240.0f / 255.0f);  // one unit in the last place above the quotient
    // 51/255 would be 0.2, but the expectation is written as the product, since that is how the
    // conversion gets its value.
    EXPECT_EQ(Color4f(Color4b(0, 255, 51, 255)), Color4f(0, 1, 51 * (1.0f / 255.0f), 1));
    EXPECT_EQ(Color4f::Black, Color4f(0, 0, 0, 1));
    // 255 times the rounded factor must still come out as exactly 1, otherwise full channels would
    // no longer equal 1.
    EXPECT_EQ(Color4f::White, Color4f(1, 1, 1, 1));
}

// Covers the way from float to byte: scale by 255, round to the nearest whole number and keep the
// result within 0 to 255.
TEST(Color, FloatToByteRoundsAndClamps) {
    const float inf = std::numeric_limits<float>::infinity();
    // Comparisons with NaN are false, so a clamp built from plain comparisons can let it through;
    // the table requires 0 for it, with either sign.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float in;
        int out;
    };
    // 0.5 scales to 127.5 and rounds up to 128; 0.998 gives 254.49 and so 254, while 0.999 gives
    // 254.745 and so 255. The two inputs around 0.5/255 lie about 0.00026 of a step below and
    // above the point where 0 turns into 1.
    const Case cases[] = {
        {0, 0}, {1, 255}, {0.5f, 128}, {1.5f, 255}, {-0.2f, 0}, {0.998f, 254}, {0.999f, 255},
        {1.0f / 255, 1}, {0.5f / 255 - 1e-6f, 0}, {0.5f / 255 + 1e-6f, 1},
        // Out of range values clamp in floating point; no undefined integer conversion.
        {nan, 0}, {-nan, 0}, {inf, 255}, {-inf, 0}, {1e30f, 255}, {-1e30f, 0},
        {std::numeric_limits<float>::max(), 255}, {3e9f, 255}, {-3e9f, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        // The same input goes into all four channels, so alpha is held to the same rounding and
        // clamping as the colours.
        const Color4b b = Color4f(c.in, c.in, c.in, c.in).toColor4b();
        EXPECT_EQ(b, Color4b(c.out, c.out, c.out, c.out));
    }
    EXPECT_EQ(Color4f::Orange.toColor4b(), Color4b(255, 165, 0, 255));
    // The free function must agree with the member; the channels differ here, so a swapped pair
    // would show.
    EXPECT_EQ(qo::toColor4b(Color4f(0.5f, 1.5f, -0.2f, 1)), Color4b(128, 255, 0, 255));
    // Every byte survives the round trip.
    for (int v = 0; v < 256; ++v) {
        // The channels run in different directions and at different speeds, so mixed-up ones are
        // noticed: for v = 200 the colour is 200, 55, 100, 200.
        const Color4b b(v, 255 - v, v / 2, v);
        EXPECT_EQ(qo::toColor4f(b).toColor4b(), b) << v;
    }
}

// Fixes the layout as red, green, blue, alpha in ascending addresses, which matters to code that
// hands colours over as raw bytes.
TEST(Color, ByteOrderInMemory) {
    const Color4b c(0x11, 0x22, 0x33, 0x44);
    unsigned char bytes[4];
    // Copying into an unsigned char array reads the object's bytes as they lie in memory,
    // independent of the accessors.
    std::memcpy(bytes, &c, 4);
    EXPECT_EQ(bytes[0], 0x11);
    EXPECT_EQ(bytes[1], 0x22);
    EXPECT_EQ(bytes[2], 0x33);
    EXPECT_EQ(bytes[3], 0x44);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // On a little-endian machine the byte at the lowest address is the least significant one, so
    // red (0x11) ends up lowest in the word. The number depends on the byte order, hence the
    // guard.
    EXPECT_EQ(c.word(), 0x44332211u);
#endif
    // Four floats of four bytes with no padding, checked at compile time.
    static_assert(sizeof(Color4f) == 16);
}

// Alpha is printed only when the colour is not fully opaque: 255 in bytes or 1 in floats is left
// out, while 254 appears.
TEST(Color, Printers) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(print(Color4b(255, 0, 0, 255)), "Color4b(255,0,0)");
    EXPECT_EQ(print(Color4b(1, 2, 3, 4)), "Color4b(1,2,3,4)");
    EXPECT_EQ(print(Color4b(0, 0, 0, 254)), "Color4b(0,0,0,254)");
    EXPECT_EQ(print(Color4f::White), "Color4f(1,1,1)");
    EXPECT_EQ(print(Color4f(0.25f, 0, 1, 0.5f)), "Color4f(0.25,0,1,0.5)");
    // NaN does not equal 1, so it has to be printed. Its expected text comes from the stream as
    // well, because libraries may spell NaN differently.
    EXPECT_EQ(print(Color4f(0, 0, 0, nan)), "Color4f(0,0,0," + print(nan) + ")");
    std::ostringstream os;
    // The printer follows the precision of the caller's stream. With three digits 0.941177 becomes
    // 0.941 and 0.972549 becomes 0.973; blue is exactly 1 and stays "1".
    os.precision(3);
    os << Color4f::AliceBlue;
    EXPECT_EQ(os.str(), "Color4f(0.941,0.973,1)");
}

} // namespace
