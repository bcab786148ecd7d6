/*
 * Pins down the numbers and printed text of input events: key codes, enumerations, modifier flags
 * and whole events. An event carries its payload in two 32-bit words, data0 and data1, whose
 * meaning depends on its type; tables of raw words are compared with the printed fields, and the
 * typed event classes must decode the same words to the same values. The last test follows
 * reference counts to show when an event takes and drops the translations stored in it for each
 * translator.
 */
#include "tesk/uievent.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

namespace {

using namespace tesk;

// Uses a fresh stream for each value, so no number base or other format flag carries over from an
// earlier one.
template <class T>
std::string str(const T& v) {
    std::ostringstream s;
    s << v;
    return s.str();
}

// The number is written out beside the enumerator so that renumbering the enumeration fails the
// test instead of passing unnoticed.
struct Named {
    KeyCode code;
    int number;
    const char* name;
};

// Every named code: its enumerator, its number and its printed name.
const Named kNamedCodes[] = {
    {KC_None, 0, "None"},
    {KC_LeftMouse, 1, "LeftMouse"}, {KC_RightMouse, 2, "RightMouse"}, {KC_MiddleMouse, 3, "MiddleMouse"},
    {KC_ExtraMouse1, 4, "ExtraMouse1"}, {KC_ExtraMouse2, 5, "ExtraMouse2"},
    {KC_Backspace, 8, "Backspace"}, {KC_Tab, 9, "Tab"}, {KC_Enter, 13, "Enter"}, {KC_Esc, 27, "Esc"},
    {KC_Space, 32, "Space"},
    {KC_QuoteDoubleQuote, 39, "QuoteDoubleQuote"}, {KC_CommaLess, 44, "CommaLess"},
    {KC_MinusUnderscore, 45, "MinusUnderscore"}, {KC_PeriodGreater, 46, "PeriodGreater"},
    {KC_SlashQuestion, 47, "SlashQuestion"},
    {KC_0, 48, "0"}, {KC_1, 49, "1"}, {KC_2, 50, "2"}, {KC_3, 51, "3"}, {KC_4, 52, "4"},
    {KC_5, 53, "5"}, {KC_6, 54, "6"}, {KC_7, 55, "7"}, {KC_8, 56, "8"}, {KC_9, 57, "9"},
    {KC_SemiColonColon, 59, "SemiColonColon"}, {KC_EqualPlus, 61, "EqualPlus"},
    {KC_A, 65, "A"}, {KC_B, 66, "B"}, {KC_C, 67, "C"}, {KC_D, 68, "D"}, {KC_E, 69, "E"},
    {KC_F, 70, "F"}, {KC_G, 71, "G"}, {KC_H, 72, "H"}, {KC_I, 73, "I"}, {KC_J, 74, "J"},
    {KC_K, 75, "K"}, {KC_L, 76, "L"}, {KC_M, 77, "M"}, {KC_N, 78, "N"}, {KC_O, 79, "O"},
    {KC_P, 80, "P"}, {KC_Q, 81, "Q"}, {KC_R, 82, "R"}, {KC_S, 83, "S"}, {KC_T, 84, "T"},
    {KC_U, 85, "U"}, {KC_V, 86, "V"}, {KC_W, 87, "W"}, {KC_X, 88, "X"}, {KC_Y, 89, "Y"},
    {KC_Z, 90, "Z"},
    {KC_LeftBracketBrace, 91, "LeftBracketBrace"}, {KC_BackslashPipe, 92, "BackslashPipe"},
    {KC_RightBracketBrace, 93, "RightBracketBrace"}, {KC_BackquoteTilde, 96, "BackquoteTilde"},
    {KC_NumpadEnter, 141, "NumpadEnter"},
    {KC_NumpadAsterisk, 170, "NumpadAsterisk"}, {KC_NumpadPlus, 171, "NumpadPlus"},
    {KC_NumpadMinus, 173, "NumpadMinus"}, {KC_NumpadPeriod, 174, "NumpadPeriod"},
    {KC_NumpadSlash, 175, "NumpadSlash"},
    {KC_Numpad0, 176, "Numpad0"}, {KC_Numpad1, 177, "Numpad1"}, {KC_Numpad2, 178, "Numpad2"},
    {KC_Numpad3, 179, "Numpad3"}, {KC_Numpad4, 180, "Numpad4"}, {KC_Numpad5, 181, "Numpad5"},
    {KC_Numpad6, 182, "Numpad6"}, {KC_Numpad7, 183, "Numpad7"}, {KC_Numpad8, 184, "Numpad8"},
    {KC_Numpad9, 185, "Numpad9"},
    {KC_F1, 256, "F1"}, {KC_F2, 257, "F2"}, {KC_F3, 258, "F3"}, {KC_F4, 259, "F4"},
    {KC_F5, 260, "F5"}, {KC_F6, 261, "F6"}, {KC_F7, 262, "F7"}, {KC_F8, 263, "F8"},
    {KC_F9, 264, "F9"}, {KC_F10, 265, "F10"}, {KC_F11, 266, "F11"}, {KC_F12, 267, "F12"},
    {KC_PrintScreen, 512, "PrintScreen"}, {KC_Pause, 513, "Pause"}, {KC_ScrollLock, 514, "ScrollLock"},
    {KC_CapsLock, 515, "CapsLock"}, {KC_NumLock, 516, "NumLock"}, {KC_LeftShift, 517, "LeftShift"},
    {KC_RightShift, 518, "RightShift"}, {KC_LeftCtrl, 519, "LeftCtrl"}, {KC_RightCtrl, 520, "RightCtrl"},
    {KC_LeftAlt, 521, "LeftAlt"}, {KC_RightAlt, 522, "RightAlt"}, {KC_Insert, 523, "Insert"},
    {KC_Home, 524, "Home"}, {KC_PageUp, 525, "PageUp"}, {KC_Delete, 526, "Delete"},
    {KC_End, 527, "End"}, {KC_PageDown, 528, "PageDown"}, {KC_UpArrow, 529, "UpArrow"},
    {KC_LeftArrow, 530, "LeftArrow"}, {KC_DownArrow, 531, "DownArrow"}, {KC_RightArrow, 532, "RightArrow"},
    {KC_XboxAButton, 4096, "XboxAButton"}, {KC_XboxBButton, 4097, "XboxBButton"},
    {KC_XboxXButton, 4098, "XboxXButton"}, {KC_XboxYButton, 4099, "XboxYButton"},
    {KC_XboxStartButton, 4100, "XboxStartButton"}, {KC_XboxBackButton, 4101, "XboxBackButton"},
    {KC_XboxLeftBumper, 4102, "XboxLeftBumper"}, {KC_XboxRightBumper, 4103, "XboxRightBumper"},
    {KC_XboxLeftStick, 4104, "XboxLeftStick"}, {KC_XboxRightStick, 4105, "XboxRightStick"},
    {KC_XboxDpadUp, 4106, "XboxDpadUp"}, {KC_XboxDpadDown, 4107, "XboxDpadDown"},
    {KC_XboxDpadLeft, 4108, "XboxDpadLeft"}, {KC_XboxDpadRight, 4109, "XboxDpadRight"},
    {KC_XboxLeftTrigger, 4110, "XboxLeftTrigger"}, {KC_XboxRightTrigger, 4111, "XboxRightTrigger"},
};

TEST(KeyCode, NumberingAndNames) {
    std::map<int, std::string> named;
    for (const Named& n : kNamedCodes) {
        SCOPED_TRACE(n.name);
        EXPECT_EQ(static_cast<int>(n.code), n.number);
        EXPECT_EQ(str(n.code), n.name);
        // emplace reports false when the number is already in the map, which catches two rows
        // sharing one code. The map also tells the loop below which codes to skip.
        EXPECT_TRUE(named.emplace(n.number, n.name).second) << "two names for " << n.number;
    }
    // A new named code needs a row in the table and a higher count here; without the row, the loop
    // below would also fail, because the code no longer prints as a number.
    EXPECT_EQ(named.size(), 123u);
    // Every other code prints as its decimal number, also from a stream left in hex.
    for (int c = -2; c < 5000; ++c) {
        if (named.count(c)) continue;
        std::ostringstream s;
        // With hex set beforehand, the unnamed code 172 would print as "ac" if the operator relied
        // on the stream's base; it must print "172".
        s << std::hex << static_cast<KeyCode>(c);
        // An assertion that stops at the first wrong code, as the loop covers about five thousand
        // of them.
        ASSERT_EQ(s.str(), std::to_string(c));
        ASSERT_EQ(keyCodeName(static_cast<KeyCode>(c)), nullptr);
    }
}

TEST(UIEvent, EnumerationNames) {
    struct Case {
        std::string printed;
        const char* expected;
    };
    // Values outside an enumeration print as plain numbers. Modifiers are flags, printed from the
    // lowest bit up and joined by "|": 33 is 32 + 1, so MM_Left|MM_Shift. Bits without a name
    // follow in hex: 0x104 is 4 + 0x100, so MM_Middle|0x100. No bits at all print as "0".
    const Case cases[] = {
        {str(ET_None), "ET_None"}, {str(ET_MouseButton), "ET_MouseButton"},
        {str(ET_ControllerTriggerMove), "ET_ControllerTriggerMove"}, {str(ET_Activation), "ET_Activation"},
        {str(ET_TouchCancelled), "ET_TouchCancelled"}, {str(static_cast<EventType>(14)), "14"},
        {str(IS_None), "IS_None"}, {str(IS_Touchpad), "IS_Touchpad"}, {str(static_cast<InputSource>(5)), "5"},
        {str(BA_Down), "BA_Down"}, {str(BA_DoubleClick), "BA_DoubleClick"},
        {str(static_cast<ButtonAction>(3)), "3"},
        {str(static_cast<MouseModifier>(0)), "0"}, {str(static_cast<MouseModifier>(128)), "0x80"},
        {str(static_cast<MouseModifier>(33)), "MM_Left|MM_Shift"},
        {str(static_cast<MouseModifier>(96)), "MM_Shift|MM_Control"},
        {str(static_cast<MouseModifier>(127)), "MM_Left|MM_Right|MM_Middle|MM_Extra1|MM_Extra2|MM_Shift|MM_Control"},
        {str(static_cast<MouseModifier>(0x104)), "MM_Middle|0x100"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.printed, c.expected);
}

// Sets the two words raw, so a row can hold any bit pattern, including ones for types that have no
// fields of their own. The index is passed as an int but the event keeps less of it: 0x105 reads
// back as 5.
UIEvent make(EventType type, InputSource source, uint32_t d0, uint32_t d1, int index = 0) {
    UIEvent e(type, source, index);
    e.data0 = d0;
    e.data1 = d1;
    return e;
}

TEST(UIEvent, PackedWordsAndPrinting) {
    struct Case {
        const char* name;
        UIEvent event;
        const char* printed;
    };
    // The delta sits above the low 8 bits, which hold the modifiers. As 32 bits, -120 is
    // 0xFFFFFF88; shifted it is 0xFFFF8800, and with MM_Shift (32) the word is 0xFFFF8820. The
    // cast comes first so that the shift works on an unsigned value.
    const uint32_t shiftWheel = (static_cast<uint32_t>(-120) << 8) | MM_Shift;
    // Mouse positions hold x in the low and y in the high 16 bits, both signed: 0xFFFF0005 is x=5,
    // y=-1. For a button, data1 holds the action from bit 16, the key code from bit 8 and the
    // modifiers below. Characters show at least four hex digits, and the ascii part appears for 33
    // to 126 only, so neither space nor DEL has it. Sizes print unsigned but touch values signed.
    // Types without a layout of their own print both words in hex, with a zero left as plain 0.
    const Case cases[] = {
        {"default", UIEvent(), "UIEvent type=ET_None source=IS_None index=0 data0=0 data1=0"},
        {"index truncated", make(ET_Activation, IS_None, 0xAB, 0, 0x105),
         "UIEvent type=ET_Activation source=IS_None index=5 data0=0xab data1=0"},
        {"button", make(ET_MouseButton, IS_Mouse, (20u << 16) | 10u, (BA_Up << 16) | (KC_RightMouse << 8) | MM_Control),
         "UIEvent type=ET_MouseButton source=IS_Mouse index=0 x=10 y=20 action=BA_Up button=RightMouse mod=MM_Control"},
        {"move, negative y", make(ET_MouseMove, IS_Mouse, 0xFFFF0005u, 0),
         "UIEvent type=ET_MouseMove source=IS_Mouse index=0 x=5 y=-1 mod=0"},
        {"move, negative x", make(ET_MouseMove, IS_Mouse, 0x0005FFFFu, MM_Shift | MM_Left),
         "UIEvent type=ET_MouseMove source=IS_Mouse index=0 x=-1 y=5 mod=MM_Left|MM_Shift"},
        {"wheel", make(ET_MouseWheel, IS_Mouse, 0, shiftWheel),
         "UIEvent type=ET_MouseWheel source=IS_Mouse index=0 x=0 y=0 delta=-120 mod=MM_Shift"},
        {"key", make(ET_Key, IS_Keyboard, KC_NumpadEnter, BA_Down),
         "UIEvent type=ET_Key source=IS_Keyboard index=0 key=NumpadEnter action=BA_Down"},
        {"unnamed key", make(ET_Key, IS_Keyboard, 172, BA_Up),
         "UIEvent type=ET_Key source=IS_Keyboard index=0 key=172 action=BA_Up"},
        {"char A", make(ET_Char, IS_Keyboard, 0x41, 0),
         "UIEvent type=ET_Char source=IS_Keyboard index=0 codepoint=U+0041 ascii='A'"},
        {"char space", make(ET_Char, IS_Keyboard, 0x20, 0),
         "UIEvent type=ET_Char source=IS_Keyboard index=0 codepoint=U+0020"},
        {"char tilde", make(ET_Char, IS_Keyboard, 126, 0),
         "UIEvent type=ET_Char source=IS_Keyboard index=0 codepoint=U+007e ascii='~'"},
        {"char DEL", make(ET_Char, IS_Keyboard, 127, 0),
         "UIEvent type=ET_Char source=IS_Keyboard index=0 codepoint=U+007f"},
        {"char emoji", make(ET_Char, IS_Keyboard, 0x1F600, 0),
         "UIEvent type=ET_Char source=IS_Keyboard index=0 codepoint=U+1f600"},
        {"resize", make(ET_Resize, IS_None, 960, 580),
         "UIEvent type=ET_Resize source=IS_None index=0 width=960 height=580"},
        {"big resize stays unsigned", make(ET_Resize, IS_None, 0xFFFFFFFFu, 1),
         "UIEvent type=ET_Resize source=IS_None index=0 width=4294967295 height=1"},
        {"touch", make(ET_TouchMoved, IS_Touchpad, static_cast<uint32_t>(-3), 7),
         "UIEvent type=ET_TouchMoved source=IS_Touchpad index=0 width=-3 height=7"},
        {"stick", make(ET_ControllerStickMove, IS_Controller, 0, 0xDEADBEEF),
         "UIEvent type=ET_ControllerStickMove source=IS_Controller index=0 data0=0 data1=0xdeadbeef"},
        {"unknown type", make(static_cast<EventType>(14), IS_None, 16, 0),
         "UIEvent type=14 source=IS_None index=0 data0=0x10 data1=0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ostringstream s;
        // The number after the event goes through the same stream: it would come out as "ff" if
        // printing the hex fields left the base changed.
        s << c.event << ' ' << 255;
        EXPECT_EQ(s.str(), std::string(c.printed) + " 255");  // decimal again afterwards
    }

    UIEvent wheel = make(ET_MouseWheel, IS_Mouse, 0, shiftWheel);
    const auto& w = static_cast<const MouseWheelEvent&>(wheel);
    // Decoding must keep the sign: the upper 24 bits of 0xFFFF8820 are 0xFFFF88, which is -120
    // only when extended as a signed value. The low byte 0x20 gives the modifiers, 32.
    EXPECT_EQ(w.delta(), -120);
    EXPECT_EQ(w.modifiers(), 32u);
    // Takes both coordinates to their limits: the low half 0x7FFF is x = 32767 and the high half
    // 0x8000 is y = -32768.
    UIEvent button = make(ET_MouseButton, IS_Mouse, 0x8000'7FFFu, (BA_DoubleClick << 16) | (KC_ExtraMouse2 << 8) | 0xFF);
    const auto& b = static_cast<const MouseButtonEvent&>(button);
    EXPECT_EQ(b.x(), 32767);
    EXPECT_EQ(b.y(), -32768);
    // The low byte is 0xFF, but only the seven named flags are returned, so bit 7 is dropped: 0xFF
    // becomes 127.
    EXPECT_EQ(b.modifiers(), 127u);
    EXPECT_EQ(b.button(), KC_ExtraMouse2);
    EXPECT_EQ(b.action(), BA_DoubleClick);
}

// Counts its live objects, so the test sees every reference the event takes and drops.
class CountedTranslation : public EventTranslation {
public:
    explicit CountedTranslation(int& live) : mLive(live) { ++mLive; }
    ~CountedTranslation() override { --mLive; }

private:
    // Refers to the test's own counter, which must therefore outlive every translation, including
    // those held by an event.
    int& mLive;
};

// Serves only as a key: the test passes the addresses of two of these to tell the event's entries
// apart, and never calls translateEvent itself.
class NullTranslator : public PlatformEventTranslator {
public:
    qo::Ref<EventTranslation> translateEvent(const PlatformEvent&) override { return nullptr; }
};

TEST(UIEvent, Translations) {
    // Declared before the references below so that it is destroyed after them; their destructors
    // still write to it.
    int live = 0;
    NullTranslator t1, t2;
    qo::Ref<EventTranslation> a(new CountedTranslation(live));
    qo::Ref<EventTranslation> b(new CountedTranslation(live));
    {
        UIEvent e(ET_Key, IS_Keyboard, 0);
        EXPECT_EQ(e.getTranslation(&t1), nullptr);

        e.addTranslation(&t1, a);
        // One reference is the test's own and the other is the event's.
        EXPECT_EQ(a->refCount(), 2);
        e.addTranslation(&t1, a);  // the same object again changes nothing
        EXPECT_EQ(a->refCount(), 2);
        e.addTranslation(&t1, b);  // replaces and drops the first
        EXPECT_EQ(a->refCount(), 1);
        EXPECT_EQ(b->refCount(), 2);
        EXPECT_EQ(e.getTranslation(&t1).get(), b.get());
        EXPECT_EQ(e.getTranslation(&t2), nullptr);

        // Stored under the second translator so that clearing the first one's entry can be seen to
        // leave it alone: a stays at 2 while b falls back to 1.
        e.addTranslation(&t2, a);
        e.addTranslation(&t1, nullptr);  // clears the entry
        EXPECT_EQ(e.getTranslation(&t1), nullptr);
        EXPECT_EQ(b->refCount(), 1);
        EXPECT_EQ(a->refCount(), 2);

        // A translation nobody else holds dies with the event.
        e.addTranslation(&t1, new CountedTranslation(live));
        // a, b and the new object, which only the event holds.
        EXPECT_EQ(live, 3);
    }
    // The event's end destroys the object only it held, taking live from 3 to 2, and releases a
    // from the second translator's entry. b was already released when its entry was cleared, so
    // both counts are back to the test's single reference.
    EXPECT_EQ(live, 2);
    EXPECT_EQ(a->refCount(), 1);
    EXPECT_EQ(b->refCount(), 1);
}

} // namespace
