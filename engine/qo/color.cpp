/*
 * Turns float colours into bytes and back, prints both kinds, and holds the storage of the named
 * colours. A float colour reaches bytes one component at a time through toByte; the named colours
 * take the opposite way, from byte literals through the header's constexpr conversion, wrapped by
 * opaque. No function here keeps or changes shared state, and the constants are fixed at compile
 * time, so there is no call order to respect.
 */
#include "qo/color.h"

#include <cmath>
#include <cstring>

namespace qo {

namespace {

// Rounded to nearest and clamped in floating point, so that NaN, infinities and huge values never
// reach an out-of-range integer conversion: NaN and anything below 0 give 0, above 255 give 255.
uint8_t toByte(float c) {
    // Adding a half before floor rounds halves upwards: 0.5 gives 127.5, then 128.0, so 128; 0.2
    // gives about 51.5, so 51.
    const float n = std::floor(c * 255.0f + 0.5f);
    // The test is negated because every ordered comparison with NaN is false. Written as n < 0, it
    // would let NaN pass both tests and reach the cast, which is undefined for it.
    if (!(n >= 0.0f)) return 0;
    // Testing after floor keeps 1.0 out of this branch: 255.5 has already become 255. An input of
    // 1.01 gives 258 and is cut here, as is positive infinity.
    if (n > 255.0f) return 255;
    // Only whole numbers from 0 to 255 arrive here, so the cast loses nothing.
    return static_cast<uint8_t>(n);
}

// Has to stay constexpr, since the constinit definitions below depend on it. Going through Color4b
// gives a constant the same floats as converting its bytes at run time. Alpha 255 times the
// single-precision 1/255 rounds to exactly 1.0f, so the stream operator leaves alpha out for these
// colours.
constexpr Color4f opaque(uint8_t r, uint8_t g, uint8_t b) { return Color4f(Color4b(r, g, b, 255)); }

} // namespace

// Components are converted independently, and colour is not multiplied by alpha: (2, 0.5, -1, 1)
// becomes (255, 128, 0, 255). Values outside 0..1 are lost, so converting back does not restore
// them.
Color4b::Color4b(const Color4f& c) : r(toByte(c.r)), g(toByte(c.g)), b(toByte(c.b)), a(toByte(c.a)) {}

// The result depends on byte order: bytes 0x11, 0x22, 0x33, 0x44 read as 0x44332211 on a
// little-endian machine and 0x11223344 on a big-endian one.
uint32_t Color4b::word() const {
    uint32_t w;
    // The copy below fills w completely and stays inside this object only while both sizes agree;
    // an added member stops the build here.
    static_assert(sizeof w == sizeof(Color4b));
    // Copying the bytes avoids reading a Color4b through a uint32_t pointer, which would break the
    // aliasing rules and might be misaligned, as the struct only needs byte alignment.
    std::memcpy(&w, this, sizeof w);
    return w;
}

// The int casts matter because uint8_t is normally a character type: without them 65 would print
// as the letter A.
std::ostream& operator<<(std::ostream& os, Color4b c) {
    os << "Color4b(" << int(c.r) << "," << int(c.g) << "," << int(c.b);
    // 255 is the constructor's default alpha, so the short form still reads as a valid constructor
    // call. A default-constructed colour has alpha 0 and prints as Color4b(0,0,0,0).
    if (c.a < 255) os << "," << int(c.a);
    return os << ")";
}

std::ostream& operator<<(std::ostream& os, const Color4f& c) {
    os << "Color4f(" << c.r << "," << c.g << "," << c.b;
    // The comparison is exact, so an alpha just off 1 is printed even if the stream's precision
    // shows it as 1. Alphas above 1 and NaN are printed too.
    if (c.a != 1.0f) os << "," << c.a;
    return os << ")";
}

// The definitions stand outside the class because Color4f is still incomplete where they are
// declared. constinit makes the build fail if an initialiser ever needs run-time code. A new
// colour needs both a declaration in the header and a definition here; their order is free, as no
// entry reads another. AliceBlue becomes about (0.941, 0.973, 1, 1).
constinit const Color4f Color4f::AliceBlue = opaque(240, 248, 255);
constinit const Color4f Color4f::AntiqueWhite = opaque(250, 235, 215);
constinit const Color4f Color4f::Aqua = opaque(0, 255, 255);
constinit const Color4f Color4f::Aquamarine = opaque(127, 255, 212);
constinit const Color4f Color4f::Azure = opaque(240, 255, 255);
constinit const Color4f Color4f::Beige = opaque(245, 245, 220);
constinit const Color4f Color4f::Bisque = opaque(255, 228, 196);
// Differs from a default-constructed Color4f, which is also zero in r, g and b but has alpha 0.
constinit const Color4f Color4f::Black = opaque(0, 0, 0);
constinit const Color4f Color4f::BlanchedAlmond = opaque(255, 235, 205);
constinit const Color4f Color4f::Blue = opaque(0, 0, 255);
constinit const Color4f Color4f::BlueViolet = opaque(138, 43, 226);
constinit const Color4f Color4f::Brown = opaque(165, 42, 42);
constinit const Color4f Color4f::BurlyWood = opaque(222, 184, 135);
constinit const Color4f Color4f::CadetBlue = opaque(95, 158, 160);
constinit const Color4f Color4f::Chartreuse = opaque(127, 255, 0);
constinit const Color4f Color4f::Chocolate = opaque(210, 105, 30);
constinit const Color4f Color4f::Coral = opaque(255, 127, 80);
constinit const Color4f Color4f::CornflowerBlue = opaque(100, 149, 237);
constinit const Color4f Color4f::Cornsilk = opaque(255, 248, 220);
constinit const Color4f Color4f::Crimson = opaque(220, 20, 60);
// Equal to Aqua under operator==, yet a separate object, so compare values and not addresses.
// Fuchsia and Magenta are another such pair.
constinit const Color4f Color4f::Cyan = opaque(0, 255, 255);
constinit const Color4f Color4f::DarkBlue = opaque(0, 0, 139);
constinit const Color4f Color4f::DarkCyan = opaque(0, 139, 139);
constinit const Color4f Color4f::DarkGoldenrod = opaque(184, 134, 11);
// Lighter than Gray despite its name: 169 against 128.
constinit const Color4f Color4f::DarkGray = opaque(169, 169, 169);
constinit const Color4f Color4f::DarkGreen = opaque(0, 100, 0);
constinit const Color4f Color4f::DarkKhaki = opaque(189, 183, 107);
constinit const Color4f Color4f::DarkMagenta = opaque(139, 0, 139);
constinit const Color4f Color4f::DarkOliveGreen = opaque(85, 107, 47);
constinit const Color4f Color4f::DarkOrange = opaque(255, 140, 0);
constinit const Color4f Color4f::DarkOrchid = opaque(153, 50, 204);
constinit const Color4f Color4f::DarkRed = opaque(139, 0, 0);
constinit const Color4f Color4f::DarkSalmon = opaque(233, 150, 122);
constinit const Color4f Color4f::DarkSeaGreen = opaque(143, 188, 143);
constinit const Color4f Color4f::DarkSlateBlue = opaque(72, 61, 139);
constinit const Color4f Color4f::DarkSlateGray = opaque(47, 79, 79);
constinit const Color4f Color4f::DarkTurquoise = opaque(0, 206, 209);
constinit const Color4f Color4f::DarkViolet = opaque(148, 0, 211);
constinit const Color4f Color4f::DeepPink = opaque(255, 20, 147);
constinit const Color4f Color4f::DeepSkyBlue = opaque(0, 191, 255);
constinit const Color4f Color4f::DimGray = opaque(105, 105, 105);
constinit const Color4f Color4f::DodgerBlue = opaque(30, 144, 255);
constinit const Color4f Color4f::Firebrick = opaque(178, 34, 34);
constinit const Color4f Color4f::FloralWhite = opaque(255, 250, 240);
constinit const Color4f Color4f::ForestGreen = opaque(34, 139, 34);
constinit const Color4f Color4f::Fuchsia = opaque(255, 0, 255);
constinit const Color4f Color4f::Gainsboro = opaque(220, 220, 220);
constinit const Color4f Color4f::GhostWhite = opaque(248, 248, 255);
constinit const Color4f Color4f::Gold = opaque(255, 215, 0);
constinit const Color4f Color4f::Goldenrod = opaque(218, 165, 32);
constinit const Color4f Color4f::Gray = opaque(128, 128, 128);
// Half-strength green, as in CSS; the full 255 green is Lime.
constinit const Color4f Color4f::Green = opaque(0, 128, 0);
constinit const Color4f Color4f::GreenYellow = opaque(173, 255, 47);
constinit const Color4f Color4f::Honeydew = opaque(240, 255, 240);
constinit const Color4f Color4f::HotPink = opaque(255, 105, 180);
constinit const Color4f Color4f::IndianRed = opaque(205, 92, 92);
constinit const Color4f Color4f::Indigo = opaque(75, 0, 130);
constinit const Color4f Color4f::Ivory = opaque(255, 255, 240);
constinit const Color4f Color4f::Khaki = opaque(240, 230, 140);
constinit const Color4f Color4f::Lavender = opaque(230, 230, 250);
constinit const Color4f Color4f::LavenderBlush = opaque(255, 240, 245);
constinit const Color4f Color4f::LawnGreen = opaque(124, 252, 0);
constinit const Color4f Color4f::LemonChiffon = opaque(255, 250, 205);
constinit const Color4f Color4f::LightBlue = opaque(173, 216, 230);
constinit const Color4f Color4f::LightCoral = opaque(240, 128, 128);
constinit const Color4f Color4f::LightCyan = opaque(224, 255, 255);
constinit const Color4f Color4f::LightGoldenrodYellow = opaque(250, 250, 210);
constinit const Color4f Color4f::LightGreen = opaque(144, 238, 144);
constinit const Color4f Color4f::LightGray = opaque(211, 211, 211);
constinit const Color4f Color4f::LightPink = opaque(255, 182, 193);
constinit const Color4f Color4f::LightSalmon = opaque(255, 160, 122);
constinit const Color4f Color4f::LightSeaGreen = opaque(32, 178, 170);
constinit const Color4f Color4f::LightSkyBlue = opaque(135, 206, 250);
constinit const Color4f Color4f::LightSlateGray = opaque(119, 136, 153);
constinit const Color4f Color4f::LightSteelBlue = opaque(176, 196, 222);
constinit const Color4f Color4f::LightYellow = opaque(255, 255, 224);
constinit const Color4f Color4f::Lime = opaque(0, 255, 0);
constinit const Color4f Color4f::LimeGreen = opaque(50, 205, 50);
constinit const Color4f Color4f::Linen = opaque(250, 240, 230);
constinit const Color4f Color4f::Magenta = opaque(255, 0, 255);
constinit const Color4f Color4f::Maroon = opaque(128, 0, 0);
constinit const Color4f Color4f::MediumAquamarine = opaque(102, 205, 170);
constinit const Color4f Color4f::MediumBlue = opaque(0, 0, 205);
constinit const Color4f Color4f::MediumOrchid = opaque(186, 85, 211);
constinit const Color4f Color4f::MediumPurple = opaque(147, 112, 219);
constinit const Color4f Color4f::MediumSeaGreen = opaque(60, 179, 113);
constinit const Color4f Color4f::MediumSlateBlue = opaque(123, 104, 238);
constinit const Color4f Color4f::MediumSpringGreen = opaque(0, 250, 154);
constinit const Color4f Color4f::MediumTurquoise = opaque(72, 209, 204);
constinit const Color4f Color4f::MediumVioletRed = opaque(199, 21, 133);
constinit const Color4f Color4f::MidnightBlue = opaque(25, 25, 112);
constinit const Color4f Color4f::MintCream = opaque(245, 255, 250);
constinit const Color4f Color4f::MistyRose = opaque(255, 228, 225);
constinit const Color4f Color4f::Moccasin = opaque(255, 228, 181);
constinit const Color4f Color4f::NavajoWhite = opaque(255, 222, 173);
// Darker than DarkBlue, 128 against 139 in blue.
constinit const Color4f Color4f::Navy = opaque(0, 0, 128);
constinit const Color4f Color4f::OldLace = opaque(253, 245, 230);
constinit const Color4f Color4f::Olive = opaque(128, 128, 0);
constinit const Color4f Color4f::OliveDrab = opaque(107, 142, 35);
constinit const Color4f Color4f::Orange = opaque(255, 165, 0);
constinit const Color4f Color4f::OrangeRed = opaque(255, 69, 0);
constinit const Color4f Color4f::Orchid = opaque(218, 112, 214);
constinit const Color4f Color4f::PaleGoldenrod = opaque(238, 232, 170);
constinit const Color4f Color4f::PaleGreen = opaque(152, 251, 152);
constinit const Color4f Color4f::PaleTurquoise = opaque(175, 238, 238);
constinit const Color4f Color4f::PaleVioletRed = opaque(219, 112, 147);
constinit const Color4f Color4f::PapayaWhip = opaque(255, 239, 213);
constinit const Color4f Color4f::PeachPuff = opaque(255, 218, 185);
constinit const Color4f Color4f::Peru = opaque(205, 133, 63);
constinit const Color4f Color4f::Pink = opaque(255, 192, 203);
constinit const Color4f Color4f::Plum = opaque(221, 160, 221);
constinit const Color4f Color4f::PowderBlue = opaque(176, 224, 230);
constinit const Color4f Color4f::Purple = opaque(128, 0, 128);
constinit const Color4f Color4f::Red = opaque(255, 0, 0);
constinit const Color4f Color4f::RosyBrown = opaque(188, 143, 143);
constinit const Color4f Color4f::RoyalBlue = opaque(65, 105, 225);
constinit const Color4f Color4f::SaddleBrown = opaque(139, 69, 19);
constinit const Color4f Color4f::Salmon = opaque(250, 128, 114);
constinit const Color4f Color4f::SandyBrown = opaque(244, 164, 96);
constinit const Color4f Color4f::SeaGreen = opaque(46, 139, 87);
constinit const Color4f Color4f::SeaShell = opaque(255, 245, 238);
constinit const Color4f Color4f::Sienna = opaque(160, 82, 45);
constinit const Color4f Color4f::Silver = opaque(192, 192, 192);
constinit const Color4f Color4f::SkyBlue = opaque(135, 206, 235);
constinit const Color4f Color4f::SlateBlue = opaque(106, 90, 205);
constinit const Color4f Color4f::SlateGray = opaque(112, 128, 144);
constinit const Color4f Color4f::Snow = opaque(255, 250, 250);
constinit const Color4f Color4f::SpringGreen = opaque(0, 255, 127);
constinit const Color4f Color4f::SteelBlue = opaque(70, 130, 180);
constinit const Color4f Color4f::Tan = opaque(210, 180, 140);
constinit const Color4f Color4f::Teal = opaque(0, 128, 128);
constinit const Color4f Color4f::Thistle = opaque(216, 191, 216);
constinit const Color4f Color4f::Tomato = opaque(255, 99, 71);
constinit const Color4f Color4f::Turquoise = opaque(64, 224, 208);
constinit const Color4f Color4f::Violet = opaque(238, 130, 238);
constinit const Color4f Color4f::Wheat = opaque(245, 222, 179);
// Each component is exactly 1.0f, so multiplying another colour by it component by component
// changes nothing.
constinit const Color4f Color4f::White = opaque(255, 255, 255);
constinit const Color4f Color4f::WhiteSmoke = opaque(245, 245, 245);
constinit const Color4f Color4f::Yellow = opaque(255, 255, 0);
// Bytes survive the round trip through floats: 154 is stored as about 0.603922, which toByte
// scales to about 154.5 after adding the half and floors to 154.
constinit const Color4f Color4f::YellowGreen = opaque(154, 205, 50);

} // namespace qo
