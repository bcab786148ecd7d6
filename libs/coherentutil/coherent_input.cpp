/*
 * Turns host window events into the key and mouse records the UI library takes. eventCategory()
 * tells from the type number which of the two translators an event belongs to, and that translator
 * fills the caller's record. No state is kept between calls. Some fields, such as the wheel
 * amounts of a button event, are left as they were, so out should arrive as a fresh record with
 * its defaults.
 */
#include "coherentutil/coherent_input.h"

#include <array>
#include <cstdint>
#include <string>

namespace coherentutil {

namespace {

using tesk::host::EventType;
using Key = Coherent::UI::KeyEventData;
using Mouse = Coherent::UI::MouseEventData;

// Indexed by the Apple key code.
constexpr std::array<uint8_t, 128> kKeyCodeTable = {
    65,  83,  68,  70,  72,  71,  90,  88,   // 0-7
    67,  86,  192, 66,  81,  87,  69,  82,   // 8-15
    89,  84,  49,  50,  51,  52,  54,  53,   // 16-23
    187, 57,  55,  189, 56,  48,  221, 79,   // 24-31
    85,  219, 73,  80,  13,  76,  74,  222,  // 32-39
    75,  186, 220, 188, 191, 78,  77,  190,  // 40-47
    9,   32,  192, 8,   0,   27,  93,  91,   // 48-55
    160, 20,  164, 162, 161, 165, 163, 0,    // 56-63
    128, 110, 0,   106, 0,   107, 0,   12,   // 64-71
    175, 174, 173, 111, 13,  0,   109, 129,  // 72-79
    130, 187, 96,  97,  98,  99,  100, 101,  // 80-87
    102, 103, 131, 104, 105, 0,   0,   0,    // 88-95
    116, 117, 118, 114, 119, 120, 0,   122,  // 96-103
    0,   124, 127, 125, 0,   121, 0,   123,  // 104-111
    0,   126, 45,  36,  33,  46,  115, 35,   // 112-119
    113, 34,  112, 37,  39,  40,  38,  0,    // 120-127
};

// Pad keys are told apart by key code because their characters would give another key: 69 is 107
// in the table, but a "+" looked up as a character is 187. Codes 79, 80 and 90 lie in the same
// range and are left out; the table maps them to 129, 130 and 131.
bool isNumericPadKey(unsigned short keyCode) {
    switch (keyCode) {
    case 65: case 67: case 69: case 71: case 75: case 76: case 78:
    case 81: case 82: case 83: case 84: case 85: case 86: case 87: case 88: case 89:
    case 91: case 92:
        return true;
    default:
        return false;
    }
}

// The first UTF-16 unit of UTF-8 text; false for empty text.
bool firstUtf16Unit(const std::string& text, uint16_t& unit) {
    if (text.empty()) return false;
    auto b = static_cast<unsigned char>(text[0]);
    // The lead byte gives the number of bytes that follow, each adding six bits: E2 82 AC starts
    // as 0x02, grows to 0x82 and ends as 0x20AC.
    int extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
    uint32_t c = extra == 3 ? (b & 0x07) : extra == 2 ? (b & 0x0F) : extra == 1 ? (b & 0x1F) : b;
    if (text.size() < size_t(extra) + 1) {
        // A sequence cut short still counts as text and yields the replacement character.
        unit = 0xFFFD;
        return true;
    }
    for (int k = 1; k <= extra; ++k) c = (c << 6) | (static_cast<unsigned char>(text[k]) & 0x3F);
    // Above 0xFFFF only the high surrogate is returned: for U+1F600, 0xF600 >> 10 is 0x3D, which
    // gives 0xD83D.
    unit = c > 0xFFFF ? uint16_t(0xD800 + ((c - 0x10000) >> 10)) : uint16_t(c);
    return true;
}

// Truncated toward zero like an int conversion, without its undefined cases.
int truncated(double v) {
    // The negated comparison also catches NaN, which fails every ordered comparison and becomes 0
    // here.
    if (!(v > -2147483648.0)) return v != v ? 0 : INT32_MIN;
    if (!(v < 2147483648.0)) return INT32_MAX;
    return int(v);
}

Coherent::UI::EventModifiersState modifiers(uint32_t flags) {
    Coherent::UI::EventModifiersState m;
    m.IsShiftDown = flags & tesk::host::ModShift;
    m.IsCtrlDown = flags & tesk::host::ModControl;
    m.IsAltDown = flags & tesk::host::ModOption;
    m.IsMetaDown = flags & tesk::host::ModCommand;
    m.IsOemDown = false;
    m.IsCapsOn = flags & tesk::host::ModCapsLock;
    return m;
}

} // namespace

// Codes from 128 up give 0, the same as table entries without a mapping. Different keys can share
// a result: 36 and 76 both give 13.
int windowsKeyCodeForKeyCode(unsigned short keyCode) { return keyCode < kKeyCodeTable.size() ? kKeyCodeTable[keyCode] : 0; }

// The two characters of a US punctuation key share one code, so Shift does not change the result.
// Digits and other unlisted characters give 0, which sends translateKeyEvent() on to its next
// source.
int windowsKeyCodeForCharCode(unsigned short c) {
    switch (c) {
    case '"': case '\'': return 222;
    case '+': case '=': return 187;
    case ',': case '<': return 188;
    case '-': case '_': return 189;
    case '.': case '>': return 190;
    case '/': case '?': return 191;
    case ':': case ';': return 186;
    case '[': case '{': return 219;
    case '\\': case '|': return 220;
    case ']': case '}': return 221;
    case '`': case '~': return 192;
    case 0xF727: return 45;   // Insert
    case 0xF72E: return 44;   // Print Screen
    case 0xF72F: return 145;  // Scroll Lock
    case 0xF730: return 19;   // Pause
    case 0xF738: return 42;   // Print
    case 0xF741: return 41;   // Select
    case 0xF742: return 43;   // Execute
    default: break;
    }
    if (c >= 'A' && c <= 'Z') return c;
    if (c >= 'a' && c <= 'z') return c - 'a' + 'A';
    if (c >= 0xF718 && c <= 0xF71B) return 132 + (c - 0xF718);  // F21 to F24
    return 0;
}

EventCategory eventCategory(const tesk::host::Event* event) {
    if (!event) return EC_None;
    switch (int(event->type)) {
    case 1: case 2: case 3: case 4: case 5: case 6: case 7:
    case 22:
    case 25: case 26: case 27:
        return EC_Mouse;
    case 10: case 11:
        return EC_Key;
    default:
        return EC_None;
    }
}

void translateKeyEvent(const tesk::host::Event& event, bool isCharEvent, Key& out) {
    bool pad = isNumericPadKey(event.keyCode);
    uint16_t unit = 0;
    bool hasCharacters = firstUtf16Unit(event.characters, unit);

    int keyCode = 0;
    if (pad) {
        keyCode = windowsKeyCodeForKeyCode(event.keyCode);
    } else {
        uint16_t plain = 0;
        // What the key types comes before its position, so the keyboard layout decides: key code 0
        // typing "q" gives 81, not the table's 65. If characters holds control character 3 and
        // charactersIgnoringModifiers holds "c", the first lookup gives 0 and the second 67.
        if (hasCharacters) keyCode = windowsKeyCodeForCharCode(unit);
        if (!keyCode && firstUtf16Unit(event.charactersIgnoringModifiers, plain)) keyCode = windowsKeyCodeForCharCode(plain);
        if (!keyCode) keyCode = windowsKeyCodeForKeyCode(event.keyCode);
    }

    // Control characters, Delete and the private-use units of the function keys type nothing.
    int character = 0;
    if (!pad && hasCharacters && unit >= 32 && unit != 127 && !(unit >= 0xE000 && unit <= 0xF8FF)) character = unit;

    if (event.type == EventType::KeyUp) {
        out.KeyCode = keyCode;
        out.Type = Key::KeyUp;
    } else if (!isCharEvent) {
        out.KeyCode = keyCode;
        out.Type = Key::KeyDown;
    } else if (keyCode == 13) {
        // Tested before character because Enter's own unit, 13, is below 32 and leaves character
        // at 0.
        out.KeyCode = 13;
        out.Type = Key::Char;
    } else if (character) {
        out.KeyCode = character;
        out.Type = Key::Char;
    } else {
        // Text was asked for but the key types none, for instance 0xF727, which still gives 45 as
        // a KeyDown.
        out.KeyCode = 0;
        out.Type = Key::Unknown;
    }
    out.IsAutoRepeat = event.isARepeat;
    out.Modifiers = modifiers(event.modifierFlags);
    out.IsNumPad = event.modifierFlags & tesk::host::ModNumericPad;
}

void translateMouseEvent(const tesk::host::Event& event, float windowHeight, uint32_t pressedButtons, Mouse& out) {
    out.X = truncated(event.locationInWindow.x);
    // Window positions count up from the bottom edge and the record counts down from the top:
    // height 600 and y 150.25 give 449.75, cut to 449.
    out.Y = truncated(double(windowHeight) - event.locationInWindow.y);

    Mouse::MouseButton button = Mouse::ButtonNone;
    switch (int(event.type)) {
    case 1: case 2: case 6: button = Mouse::ButtonLeft; break;
    case 3: case 4: case 7: button = Mouse::ButtonRight; break;
    case 25: case 26: case 27: button = Mouse::ButtonMiddle; break;
    default: break;
    }
    switch (int(event.type)) {
    case 1: case 3: case 25:
        out.Type = Mouse::MouseDown;
        out.Button = button;
        break;
    case 2: case 4: case 26:
        out.Type = Mouse::MouseUp;
        out.Button = button;
        break;
    case 6: case 7: case 27:
        out.Type = Mouse::MouseMove;
        out.Button = button;
        break;
    case 22:
        out.Type = Mouse::MouseWheel;
        // Scaled before the fraction is cut: a delta of 0.25 becomes 2, and one below 0.1 in size
        // becomes 0.
        out.WheelX = float(truncated(event.deltaX * 10));
        out.WheelY = float(truncated(event.deltaY * 10));
        break;
    default:
        // Type 5 is mouse input to eventCategory() and ends up here as a move without a button.
        out.Type = Mouse::MouseMove;
        out.Button = Mouse::ButtonNone;
        break;
    }
    // The held buttons come from the mask, not from the event. Bit 1 is the right button and bit 2
    // the middle one, the reverse of the MouseButton values, so a mask of 5 means left and middle.
    out.MouseModifiers.IsLeftButtonDown = pressedButtons & 1u;
    out.MouseModifiers.IsMiddleButtonDown = pressedButtons & 4u;
    out.MouseModifiers.IsRightButtonDown = pressedButtons & 2u;
    out.Modifiers = modifiers(event.modifierFlags);
}

} // namespace coherentutil
