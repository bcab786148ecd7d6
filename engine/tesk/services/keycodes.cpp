/*
 * Turns key and button codes into printable names and writes them to streams. Contiguous runs of
 * codes are answered from tables indexed by the distance from the run's first code, digits and
 * letters from a table filled by its constructor, and the scattered rest by a switch. The stream
 * operator uses the same lookup and falls back to the number when it finds no name.
 */
#include "tesk/keycodes.h"

namespace tesk {

namespace {

// Entries follow the enum from KC_PrintScreen to KC_RightArrow without a gap, because the index is
// the code minus 512: KC_LeftShift, 517, picks entry 5. A key inserted in the enum needs its name
// at the same place here, or the later names shift.
const char* const kSpecialNames[] = {
    "PrintScreen", "Pause", "ScrollLock", "CapsLock", "NumLock", "LeftShift", "RightShift",
    "LeftCtrl", "RightCtrl", "LeftAlt", "RightAlt", "Insert", "Home", "PageUp", "Delete",
    "End", "PageDown", "UpArrow", "LeftArrow", "DownArrow", "RightArrow",
};

const char* const kGamepadNames[] = {
    "XboxAButton", "XboxBButton", "XboxXButton", "XboxYButton", "XboxStartButton",
    "XboxBackButton", "XboxLeftBumper", "XboxRightBumper", "XboxLeftStick", "XboxRightStick",
    "XboxDpadUp", "XboxDpadDown", "XboxDpadLeft", "XboxDpadRight", "XboxLeftTrigger",
    "XboxRightTrigger",
};

const char* const kMouseNames[] = {"LeftMouse", "RightMouse", "MiddleMouse", "ExtraMouse1", "ExtraMouse2"};

const char* const kFunctionNames[] = {"F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10", "F11", "F12"};

const char* const kPadDigitNames[] = {"Numpad0", "Numpad1", "Numpad2", "Numpad3", "Numpad4",
                                      "Numpad5", "Numpad6", "Numpad7", "Numpad8", "Numpad9"};

// One-character names of the digit and letter keys, indexed by code.
struct CharNames {
    // Zero-filled, so the second char of each row ends the string.
    char text[128][2] = {};
    CharNames() {
        for (int c = '0'; c <= '9'; ++c) text[c][0] = static_cast<char>(c);
        for (int c = 'A'; c <= 'Z'; ++c) text[c][0] = static_cast<char>(c);
    }
};
const CharNames kCharNames;

} // namespace

// The text has static storage: callers must not free it.
const char* keyCodeName(KeyCode code) {
    int c = static_cast<int>(code);
    if (c >= '0' && c <= '9') return kCharNames.text[c];
    if (c >= 'A' && c <= 'Z') return kCharNames.text[c];
    if (c >= KC_LeftMouse && c <= KC_ExtraMouse2) return kMouseNames[c - KC_LeftMouse];
    // KC_Numpad5 is 128 + 53 = 181, and 181 - 176 picks entry 5.
    if (c >= KC_Numpad0 && c <= KC_Numpad9) return kPadDigitNames[c - KC_Numpad0];
    if (c >= KC_F1 && c <= KC_F12) return kFunctionNames[c - KC_F1];
    if (c >= KC_PrintScreen && c <= KC_RightArrow) return kSpecialNames[c - KC_PrintScreen];
    if (c >= KC_XboxAButton && c <= KC_XboxRightTrigger) return kGamepadNames[c - KC_XboxAButton];
    switch (code) {
    case KC_None: return "None";
    case KC_Backspace: return "Backspace";
    case KC_Tab: return "Tab";
    case KC_Enter: return "Enter";
    case KC_Esc: return "Esc";
    case KC_Space: return "Space";
    case KC_QuoteDoubleQuote: return "QuoteDoubleQuote";
    case KC_CommaLess: return "CommaLess";
    case KC_MinusUnderscore: return "MinusUnderscore";
    case KC_PeriodGreater: return "PeriodGreater";
    case KC_SlashQuestion: return "SlashQuestion";
    case KC_SemiColonColon: return "SemiColonColon";
    case KC_EqualPlus: return "EqualPlus";
    case KC_LeftBracketBrace: return "LeftBracketBrace";
    case KC_BackslashPipe: return "BackslashPipe";
    case KC_RightBracketBrace: return "RightBracketBrace";
    case KC_BackquoteTilde: return "BackquoteTilde";
    case KC_NumpadEnter: return "NumpadEnter";
    case KC_NumpadAsterisk: return "NumpadAsterisk";
    case KC_NumpadPlus: return "NumpadPlus";
    case KC_NumpadMinus: return "NumpadMinus";
    case KC_NumpadPeriod: return "NumpadPeriod";
    case KC_NumpadSlash: return "NumpadSlash";
    // Codes in the gaps end here, such as 172 between KC_NumpadPlus and KC_NumpadMinus.
    default: return nullptr;
    }
}

std::ostream& operator<<(std::ostream& out, KeyCode code) {
    if (const char* name = keyCodeName(code)) return out << name;
    // A stream set to hex still gets a decimal number, then has its flags put back. The cast below
    // keeps the insertion from calling this operator again.
    std::ios_base::fmtflags flags = out.flags();
    out << std::dec << static_cast<int32_t>(code);
    out.flags(flags);
    return out;
}

} // namespace tesk
