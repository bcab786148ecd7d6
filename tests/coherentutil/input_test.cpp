/*
 * Checks how native host events become the key and mouse records of Coherent UI. The first tests
 * pin the two lookup tables, from key codes and from characters to Windows codes, and the sorting
 * of events into mouse, key or neither. The rest pass whole events through translateKeyEvent and
 * translateMouseEvent and compare the record fields. Nearly all of it is table driven, with a
 * fresh record for each case, so a field can't carry over from the case before.
 */
#include "coherentutil/coherent_input.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace coherentutil;
using Coherent::UI::KeyEventData;
using Coherent::UI::MouseEventData;
using tesk::host::Event;
using tesk::host::EventType;

namespace {

// Both texts are UTF-8: characters is what the modifiers made of the key, ignoringModifiers what
// the key gives without them. Shift-1 is thus "!" and "1", Control-A "\x01" and "a".
Event keyEvent(EventType type, uint16_t keyCode, std::string characters, std::string ignoringModifiers,
               uint32_t flags = 0, bool repeat = false) {
    Event e;
    e.type = type;
    e.keyCode = keyCode;
    e.characters = std::move(characters);
    e.charactersIgnoringModifiers = std::move(ignoringModifiers);
    e.modifierFlags = flags;
    e.isARepeat = repeat;
    return e;
}

} // namespace

TEST(KeyTablesTest, AppleKeyCodesToWindowsCodes) {
    // An expected 0 means the key has no Windows code, as for 52, 63 and values past the table
    // such as 0xFFFF. Left and right modifiers stay apart (56 gives 160, 60 gives 161), while
    // Return (36) and the pad's Enter (76) share 13.
    struct Case {
        unsigned short mac;
        int windows;
    } cases[] = {
        {0, 65},    {1, 83},    {10, 192},  {18, 49},   {24, 187},  {29, 48},   {36, 13},  {48, 9},
        {49, 32},   {51, 8},    {52, 0},    {53, 27},   {54, 93},   {55, 91},   {56, 160}, {57, 20},
        {58, 164},  {59, 162},  {60, 161},  {61, 165},  {62, 163},  {63, 0},    {64, 128}, {65, 110},
        {67, 106},  {69, 107},  {71, 12},   {75, 111},  {76, 13},   {78, 109},  {79, 129}, {80, 130},
        {81, 187},  {82, 96},   {87, 101},  {92, 105},  {96, 116},  {103, 122}, {111, 123}, {114, 45},
        {115, 36},  {116, 33},  {117, 46},  {119, 35},  {121, 34},  {122, 112}, {123, 37}, {124, 39},
        {125, 40},  {126, 38},  {127, 0},   {128, 0},   {0xFFFF, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(windowsKeyCodeForKeyCode(c.mac), c.windows) << c.mac;
}

TEST(KeyTablesTest, CharactersToWindowsCodes) {
    // Characters that share a key share a code, whatever the shift state: '+' and '=' both give
    // 187, 'A' and 'a' both 65. Digits and the space give 0 here although the key code table
    // covers them (18 gives 49, 49 gives 32), so neither table can replace the other.
    struct Case {
        unsigned short unit;
        int windows;
    } cases[] = {
        {'"', 222},  {'\'', 222}, {'+', 187},    {'=', 187},    {',', 188},    {'<', 188},    {'-', 189},
        {'_', 189},  {'.', 190},  {'>', 190},    {'/', 191},    {'?', 191},    {':', 186},    {';', 186},
        {'A', 65},   {'Z', 90},   {'a', 65},     {'z', 90},     {'[', 219},    {'{', 219},    {'\\', 220},
        {'|', 220},  {']', 221},  {'}', 221},    {'`', 192},    {'~', 192},    {0xF718, 132}, {0xF71B, 135},
        {0xF727, 45}, {0xF72E, 44}, {0xF72F, 145}, {0xF730, 19}, {0xF738, 42}, {0xF741, 41}, {0xF742, 43},
        {'0', 0},    {'9', 0},    {' ', 0},      {'@', 0},      {0xF704, 0},   {0xF71C, 0},   {0xE9, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(windowsKeyCodeForCharCode(c.unit), c.windows) << c.unit;
}

TEST(EventCategoryTest, ByNativeType) {
    // Runs past the highest mouse type, 27, so the gaps between the known types and the values
    // after them are checked to be in no category.
    for (int type = 0; type <= 30; ++type) {
        Event e;
        e.type = EventType(type);
        bool mouse = (type >= 1 && type <= 7) || type == 22 || (type >= 25 && type <= 27);
        bool key = type == 10 || type == 11;
        EXPECT_EQ(eventCategory(&e), mouse ? EC_Mouse : key ? EC_Key : EC_None) << type;
    }
    // A null event is valid input and belongs to no category.
    EXPECT_EQ(eventCategory(nullptr), EC_None);
}

TEST(KeyTranslationTest, KeyAndCharacterRecords) {
    const uint32_t shift = tesk::host::ModShift, control = tesk::host::ModControl, pad = tesk::host::ModNumericPad;
    struct Case {
        const char* what;
        Event event;
        // One native key down can be translated twice: false asks for the record of the key, true
        // for the record of the character it types.
        bool isChar;
        // A Windows key code in key records but a character code in character records, so the same
        // press of A gives 65 and then 97. Character records with nothing to type, such as F5 or
        // Control-A, hold 0 and the kind Unknown.
        int keyCode;
        KeyEventData::EventType kind;
    } cases[] = {
        {"A down", keyEvent(EventType::KeyDown, 0, "a", "a"), false, 65, KeyEventData::KeyDown},
        {"A typed", keyEvent(EventType::KeyDown, 0, "a", "a"), true, 97, KeyEventData::Char},
        {"A up", keyEvent(EventType::KeyUp, 0, "a", "a"), false, 65, KeyEventData::KeyUp},
        {"Control-A down", keyEvent(EventType::KeyDown, 0, "\x01", "a", control), false, 65, KeyEventData::KeyDown},
        {"Control-A typed", keyEvent(EventType::KeyDown, 0, "\x01", "a", control), true, 0, KeyEventData::Unknown},
        {"Shift-1 down", keyEvent(EventType::KeyDown, 18, "!", "1", shift), false, 49, KeyEventData::KeyDown},
        {"Shift-1 typed", keyEvent(EventType::KeyDown, 18, "!", "1", shift), true, 33, KeyEventData::Char},
        {"Shift-; down", keyEvent(EventType::KeyDown, 41, ":", ";", shift), false, 186, KeyEventData::KeyDown},
        {"F5 down", keyEvent(EventType::KeyDown, 96, "\xef\x9c\x88", "\xef\x9c\x88"), false, 116, KeyEventData::KeyDown},
        {"F5 typed", keyEvent(EventType::KeyDown, 96, "\xef\x9c\x88", "\xef\x9c\x88"), true, 0, KeyEventData::Unknown},
        {"F21 down", keyEvent(EventType::KeyDown, 0xFFFF, "\xef\x9c\x98", "\xef\x9c\x98"), false, 132, KeyEventData::KeyDown},
        {"pad 5 down", keyEvent(EventType::KeyDown, 87, "5", "5", pad), false, 101, KeyEventData::KeyDown},
        {"pad 5 typed", keyEvent(EventType::KeyDown, 87, "5", "5", pad), true, 0, KeyEventData::Unknown},
        {"pad - down", keyEvent(EventType::KeyDown, 78, "-", "-", pad), false, 109, KeyEventData::KeyDown},
        {"pad Enter typed", keyEvent(EventType::KeyDown, 76, "\x03", "\x03", pad), true, 13, KeyEventData::Char},
        {"Return down", keyEvent(EventType::KeyDown, 36, "\r", "\r"), false, 13, KeyEventData::KeyDown},
        {"Return typed", keyEvent(EventType::KeyDown, 36, "\r", "\r"), true, 13, KeyEventData::Char},
        {"Delete typed", keyEvent(EventType::KeyDown, 51, "\x7f", "\x7f"), true, 0, KeyEventData::Unknown},
        {"Delete down", keyEvent(EventType::KeyDown, 51, "\x7f", "\x7f"), false, 8, KeyEventData::KeyDown},
        {"e acute typed", keyEvent(EventType::KeyDown, 14, "\xc3\xa9", "e"), true, 0xE9, KeyEventData::Char},
        {"no characters", keyEvent(EventType::KeyDown, 123, "", ""), false, 37, KeyEventData::KeyDown},
    };
    for (const auto& c : cases) {
        KeyEventData record;
        // The rows show which input decides. Pad minus must give 109 from key code 78, not the 189
        // its character '-' has in the character table. F21 comes with the unmapped key code
        // 0xFFFF, so its 132 can only come from the character 0xF718. Typed characters use the
        // text with modifiers: e acute gives 0xE9, not the code of "e".
        translateKeyEvent(c.event, c.isChar, record);
        EXPECT_EQ(record.KeyCode, c.keyCode) << c.what;
        EXPECT_EQ(record.Type, c.kind) << c.what;
    }
}

TEST(KeyTranslationTest, ModifiersRepeatAndPadFlag) {
    struct Case {
        // Bits 16 to 21 are caps, shift, control, option, command and pad in that order. Each is
        // set alone in one row, so two swapped flags would show; 0x3F0000 sets all six at once.
        uint32_t flags;
        bool shift, control, option, command, caps, pad;
    } cases[] = {
        {0, false, false, false, false, false, false},
        {1u << 17, true, false, false, false, false, false},
        {1u << 18, false, true, false, false, false, false},
        {1u << 19, false, false, true, false, false, false},
        {1u << 20, false, false, false, true, false, false},
        {1u << 16, false, false, false, false, true, false},
        {1u << 21, false, false, false, false, false, true},
        {0x3F0000, true, true, true, true, true, true},
    };
    for (const auto& c : cases) {
        KeyEventData record;
        // The last argument of keyEvent marks a repeat, which must reach IsAutoRepeat whatever the
        // modifiers are.
        translateKeyEvent(keyEvent(EventType::KeyDown, 0, "a", "a", c.flags, true), false, record);
        EXPECT_EQ(record.Modifiers.IsShiftDown, c.shift) << c.flags;
        EXPECT_EQ(record.Modifiers.IsCtrlDown, c.control) << c.flags;
        EXPECT_EQ(record.Modifiers.IsAltDown, c.option) << c.flags;
        EXPECT_EQ(record.Modifiers.IsMetaDown, c.command) << c.flags;
        EXPECT_EQ(record.Modifiers.IsCapsOn, c.caps) << c.flags;
        // Even with all six flags set, nothing turns this one on.
        EXPECT_FALSE(record.Modifiers.IsOemDown);
        EXPECT_EQ(record.IsNumPad, c.pad) << c.flags;
        EXPECT_TRUE(record.IsAutoRepeat);
    }
}

TEST(MouseTranslationTest, KindAndButtonByNativeType) {
    using M = MouseEventData;
    struct Case {
        int type;
        M::EventType kind;
        M::MouseButton button;
    } cases[] = {
        {1, M::MouseDown, M::ButtonLeft},   {2, M::MouseUp, M::ButtonLeft},    {3, M::MouseDown, M::ButtonRight},
        {4, M::MouseUp, M::ButtonRight},    {5, M::MouseMove, M::ButtonNone},  {6, M::MouseMove, M::ButtonLeft},
        {7, M::MouseMove, M::ButtonRight},  {25, M::MouseDown, M::ButtonMiddle}, {26, M::MouseUp, M::ButtonMiddle},
        {27, M::MouseMove, M::ButtonMiddle}, {22, M::MouseWheel, M::ButtonNone},
    };
    for (const auto& c : cases) {
        Event e;
        e.type = EventType(c.type);
        // Fractions show that coordinates are cut, not rounded: 10.7 becomes 10, and 600 - 100.2 =
        // 499.8 becomes 499.
        e.locationInWindow = {10.7, 100.2};
        MouseEventData record;
        // The mask of pressed buttons is 0 here, so Button must come from the event type alone.
        translateMouseEvent(e, 600.0f, 0, record);
        EXPECT_EQ(record.Type, c.kind) << c.type;
        EXPECT_EQ(record.Button, c.button) << c.type;
        EXPECT_EQ(record.X, 10) << c.type;
        EXPECT_EQ(record.Y, 499) << c.type;  // 600 - 100.2, origin moved to the top
    }
}

TEST(MouseTranslationTest, WheelPressedButtonsAndModifiers) {
    Event e;
    e.type = EventType::ScrollWheel;
    // The expected wheel values are ten times the deltas, cut toward zero: 1.25 gives 12.5 and
    // then 12, -0.35 gives -3.5 and then -3. Rounding down would give -4.
    e.deltaX = -0.35;
    e.deltaY = 1.25;
    e.modifierFlags = tesk::host::ModShift;
    MouseEventData record;
    translateMouseEvent(e, 100.0f, 0, record);
    EXPECT_EQ(record.WheelY, 12.0f);
    EXPECT_EQ(record.WheelX, -3.0f);
    EXPECT_TRUE(record.Modifiers.IsShiftDown);

    // Values no int holds stay defined (and UBSan quiet).
    e.deltaY = 1e300;
    // Converting NaN or an out-of-range double to int is undefined in C++, so the translation has
    // to deal with both first: NaN counts as 0 and a huge value stops at the int limit. The record
    // is reused, so the old -3 must be overwritten.
    e.deltaX = std::nan("");
    translateMouseEvent(e, 100.0f, 0, record);
    // A float cannot hold INT32_MAX exactly; the cast rounds the expected value to 2147483648 in
    // the same way.
    EXPECT_EQ(record.WheelY, float(INT32_MAX));
    EXPECT_EQ(record.WheelX, 0.0f);

    struct Case {
        // Bit 0 is left, bit 1 right and bit 2 middle, while the columns run left, middle, right.
        // That is why 2 sets the last column and 4 the one between.
        uint32_t pressed;
        bool left, middle, right;
    } cases[] = {{0, false, false, false}, {1, true, false, false}, {2, false, false, true},
                 {4, false, true, false}, {7, true, true, true}};
    for (const auto& c : cases) {
        // The event keeps its defaults; only the mask differs from case to case, so the button
        // flags must follow from it.
        Event moved;
        MouseEventData r;
        translateMouseEvent(moved, 100.0f, c.pressed, r);
        EXPECT_EQ(r.MouseModifiers.IsLeftButtonDown, c.left) << c.pressed;
        EXPECT_EQ(r.MouseModifiers.IsMiddleButtonDown, c.middle) << c.pressed;
        EXPECT_EQ(r.MouseModifiers.IsRightButtonDown, c.right) << c.pressed;
    }
}
