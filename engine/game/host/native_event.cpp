/*
 * Translates GLFW input into the host's native event vocabulary and keeps the record of held mouse
 * buttons. NativeWindow::translate drives it: for each raw key it asks for the virtual key, then
 * whether the key is a modifier, and for the rest also the keypad flag and the characters to
 * supply. The key functions keep no state, so they can be called in any order. The button mask is
 * the one shared piece, written during translation and read through a getter.
 */
#include "game/host/native_event.h"

#include <GLFW/glfw3.h>

#include <atomic>

namespace tesk::host {

namespace detail {
// NativeWindow::translate sets a bit on press and clears it on release, through its own extern
// declaration in window.cpp, so the type and namespace here must stay in step with that one.
// Buttons numbered 32 and up get no bit.
std::atomic<uint32_t> gPressedMouseButtons{0};
}

uint32_t pressedMouseButtons() { return detail::gPressedMouseButtons.load(); }

// The lead byte carries the top bits and each following byte six more: 0xF700 becomes EF 9C 80.
// Zero gives a string of one NUL byte, not an empty one.
std::string utf8(uint32_t c) {
    std::string s;
    if (c < 0x80) {
        s += char(c);
    } else if (c < 0x800) {
        s += char(0xC0 | (c >> 6));
        s += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        s += char(0xE0 | (c >> 12));
        s += char(0x80 | ((c >> 6) & 0x3F));
        s += char(0x80 | (c & 0x3F));
    } else {
        s += char(0xF0 | (c >> 18));
        s += char(0x80 | ((c >> 12) & 0x3F));
        s += char(0x80 | ((c >> 6) & 0x3F));
        s += char(0x80 | (c & 0x3F));
    }
    return s;
}

namespace keymap {

namespace {
struct KeyRow {
    int glfw;
    uint16_t vk;
};

// Searched from the top, so the first row for a key wins. Two GLFW keys share VK_Grave, so the
// table cannot be inverted.
const KeyRow kKeys[] = {
    {GLFW_KEY_A, VK_A}, {GLFW_KEY_B, VK_B}, {GLFW_KEY_C, VK_C}, {GLFW_KEY_D, VK_D},
    {GLFW_KEY_E, VK_E}, {GLFW_KEY_F, VK_F}, {GLFW_KEY_G, VK_G}, {GLFW_KEY_H, VK_H},
    {GLFW_KEY_I, VK_I}, {GLFW_KEY_J, VK_J}, {GLFW_KEY_K, VK_K}, {GLFW_KEY_L, VK_L},
    {GLFW_KEY_M, VK_M}, {GLFW_KEY_N, VK_N}, {GLFW_KEY_O, VK_O}, {GLFW_KEY_P, VK_P},
    {GLFW_KEY_Q, VK_Q}, {GLFW_KEY_R, VK_R}, {GLFW_KEY_S, VK_S}, {GLFW_KEY_T, VK_T},
    {GLFW_KEY_U, VK_U}, {GLFW_KEY_V, VK_V}, {GLFW_KEY_W, VK_W}, {GLFW_KEY_X, VK_X},
    {GLFW_KEY_Y, VK_Y}, {GLFW_KEY_Z, VK_Z},
    {GLFW_KEY_0, VK_0}, {GLFW_KEY_1, VK_1}, {GLFW_KEY_2, VK_2}, {GLFW_KEY_3, VK_3},
    {GLFW_KEY_4, VK_4}, {GLFW_KEY_5, VK_5}, {GLFW_KEY_6, VK_6}, {GLFW_KEY_7, VK_7},
    {GLFW_KEY_8, VK_8}, {GLFW_KEY_9, VK_9},
    {GLFW_KEY_EQUAL, VK_Equal}, {GLFW_KEY_MINUS, VK_Minus},
    {GLFW_KEY_RIGHT_BRACKET, VK_RightBracket}, {GLFW_KEY_LEFT_BRACKET, VK_LeftBracket},
    {GLFW_KEY_APOSTROPHE, VK_Quote}, {GLFW_KEY_SEMICOLON, VK_Semicolon},
    {GLFW_KEY_BACKSLASH, VK_Backslash}, {GLFW_KEY_COMMA, VK_Comma}, {GLFW_KEY_SLASH, VK_Slash},
    {GLFW_KEY_PERIOD, VK_Period}, {GLFW_KEY_GRAVE_ACCENT, VK_Grave},
    {GLFW_KEY_WORLD_1, VK_Grave},
    {GLFW_KEY_ENTER, VK_Return}, {GLFW_KEY_TAB, VK_Tab}, {GLFW_KEY_SPACE, VK_Space},
    {GLFW_KEY_BACKSPACE, VK_Delete}, {GLFW_KEY_ESCAPE, VK_Escape},
    {GLFW_KEY_LEFT_SUPER, VK_Command}, {GLFW_KEY_RIGHT_SUPER, VK_RightCommand},
    {GLFW_KEY_LEFT_SHIFT, VK_Shift}, {GLFW_KEY_RIGHT_SHIFT, VK_RightShift},
    {GLFW_KEY_CAPS_LOCK, VK_CapsLock},
    {GLFW_KEY_LEFT_ALT, VK_Option}, {GLFW_KEY_RIGHT_ALT, VK_RightOption},
    {GLFW_KEY_LEFT_CONTROL, VK_Control}, {GLFW_KEY_RIGHT_CONTROL, VK_RightControl},
    {GLFW_KEY_KP_DECIMAL, VK_KeypadDecimal}, {GLFW_KEY_KP_MULTIPLY, VK_KeypadMultiply},
    {GLFW_KEY_KP_ADD, VK_KeypadPlus}, {GLFW_KEY_NUM_LOCK, VK_KeypadClear},
    {GLFW_KEY_KP_DIVIDE, VK_KeypadDivide}, {GLFW_KEY_KP_ENTER, VK_KeypadEnter},
    {GLFW_KEY_KP_SUBTRACT, VK_KeypadMinus}, {GLFW_KEY_KP_EQUAL, VK_KeypadEquals},
    {GLFW_KEY_KP_0, VK_Keypad0}, {GLFW_KEY_KP_1, VK_Keypad1}, {GLFW_KEY_KP_2, VK_Keypad2},
    {GLFW_KEY_KP_3, VK_Keypad3}, {GLFW_KEY_KP_4, VK_Keypad4}, {GLFW_KEY_KP_5, VK_Keypad5},
    {GLFW_KEY_KP_6, VK_Keypad6}, {GLFW_KEY_KP_7, VK_Keypad7}, {GLFW_KEY_KP_8, VK_Keypad8},
    {GLFW_KEY_KP_9, VK_Keypad9},
    {GLFW_KEY_F1, VK_F1}, {GLFW_KEY_F2, VK_F2}, {GLFW_KEY_F3, VK_F3}, {GLFW_KEY_F4, VK_F4},
    {GLFW_KEY_F5, VK_F5}, {GLFW_KEY_F6, VK_F6}, {GLFW_KEY_F7, VK_F7}, {GLFW_KEY_F8, VK_F8},
    {GLFW_KEY_F9, VK_F9}, {GLFW_KEY_F10, VK_F10}, {GLFW_KEY_F11, VK_F11},
    {GLFW_KEY_F12, VK_F12}, {GLFW_KEY_F13, VK_F13}, {GLFW_KEY_F14, VK_F14},
    {GLFW_KEY_F15, VK_F15}, {GLFW_KEY_F16, VK_F16}, {GLFW_KEY_F17, VK_F17},
    {GLFW_KEY_F18, VK_F18}, {GLFW_KEY_F19, VK_F19}, {GLFW_KEY_F20, VK_F20},
    {GLFW_KEY_INSERT, VK_Help}, {GLFW_KEY_DELETE, VK_ForwardDelete},
    {GLFW_KEY_HOME, VK_Home}, {GLFW_KEY_END, VK_End},
    {GLFW_KEY_PAGE_UP, VK_PageUp}, {GLFW_KEY_PAGE_DOWN, VK_PageDown},
    {GLFW_KEY_LEFT, VK_LeftArrow}, {GLFW_KEY_RIGHT, VK_RightArrow},
    {GLFW_KEY_DOWN, VK_DownArrow}, {GLFW_KEY_UP, VK_UpArrow},
};

// Private-use code points of the desktop's function keys.
enum : uint32_t {
    // Only the F keys are reached by offset from FK_F1; the arrows run in another order than
    // GLFW's and are mapped one by one.
    FK_Up = 0xF700, FK_Down = 0xF701, FK_Left = 0xF702, FK_Right = 0xF703, FK_F1 = 0xF704,
    FK_Insert = 0xF727, FK_Delete = 0xF728, FK_Home = 0xF729, FK_End = 0xF72B,
    FK_PageUp = 0xF72C, FK_PageDown = 0xF72D,
};
} // namespace

// A key without a row gives VK_None rather than 0, because 0 is VK_A.
uint16_t virtualKey(int glfwKey) {
    for (const KeyRow& r : kKeys)
        if (r.glfw == glfwKey) return r.vk;
    return VK_None;
}

// Keys accepted here become FlagsChanged events and never KeyDown or KeyUp. The inner switch in
// translate tracks the same keys, so change both together.
bool isModifierKey(int k) {
    switch (k) {
    case GLFW_KEY_LEFT_SHIFT: case GLFW_KEY_RIGHT_SHIFT:
    case GLFW_KEY_LEFT_CONTROL: case GLFW_KEY_RIGHT_CONTROL:
    case GLFW_KEY_LEFT_ALT: case GLFW_KEY_RIGHT_ALT:
    case GLFW_KEY_LEFT_SUPER: case GLFW_KEY_RIGHT_SUPER:
    case GLFW_KEY_CAPS_LOCK:
        return true;
    default:
        return false;
    }
}

// The ranges rest on GLFW's numbering, where the keypad keys are consecutive and the arrows run
// right, left, down, up.
bool isKeypadKey(int k) {
    return (k >= GLFW_KEY_KP_0 && k <= GLFW_KEY_KP_EQUAL) || k == GLFW_KEY_NUM_LOCK ||
           (k >= GLFW_KEY_RIGHT && k <= GLFW_KEY_UP);  // arrows carry the keypad flag too
}

// A non-empty result replaces whatever GLFW's character callback reported for the key; an empty
// one lets those characters through.
std::string synthesizedCharacters(int k, bool control, bool shift) {
    switch (k) {
    case GLFW_KEY_ENTER: return "\r";
    // Differs from Return's "\r", so the characters alone tell the two Enter keys apart.
    case GLFW_KEY_KP_ENTER: return utf8(0x03);
    case GLFW_KEY_TAB: return "\t";
    case GLFW_KEY_BACKSPACE: return utf8(0x7F);
    case GLFW_KEY_ESCAPE: return utf8(0x1B);
    case GLFW_KEY_UP: return utf8(FK_Up);
    case GLFW_KEY_DOWN: return utf8(FK_Down);
    case GLFW_KEY_LEFT: return utf8(FK_Left);
    case GLFW_KEY_RIGHT: return utf8(FK_Right);
    case GLFW_KEY_INSERT: return utf8(FK_Insert);
    case GLFW_KEY_DELETE: return utf8(FK_Delete);
    case GLFW_KEY_HOME: return utf8(FK_Home);
    case GLFW_KEY_END: return utf8(FK_End);
    case GLFW_KEY_PAGE_UP: return utf8(FK_PageUp);
    case GLFW_KEY_PAGE_DOWN: return utf8(FK_PageDown);
    default: break;
    }
    // F5 gives 0xF704 + 4 = 0xF708.
    if (k >= GLFW_KEY_F1 && k <= GLFW_KEY_F12) return utf8(FK_F1 + uint32_t(k - GLFW_KEY_F1));
    if (k >= GLFW_KEY_KP_0 && k <= GLFW_KEY_KP_9) return std::string(1, char('0' + (k - GLFW_KEY_KP_0)));
    // Control+C gives 3, the same character as keypad Enter; the key code still separates them.
    if (control && k >= GLFW_KEY_A && k <= GLFW_KEY_Z) return utf8(uint32_t(k - GLFW_KEY_A + 1));
    (void)shift;
    return {};
}

} // namespace keymap
} // namespace tesk::host
