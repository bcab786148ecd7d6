// The input event record that every keyboard, mouse and window event reaches the game as: a
// type, a source, an index and two 32-bit data words read through typed views, plus the
// translations that event translators attached to it.
//
// A record belongs to the thread that built it and is never shared.
#pragma once

#include <cstdint>
#include <ostream>
#include <unordered_map>

#include "qo/counted.h"
#include "tesk/keycodes.h"

namespace tesk {

class PlatformEvent;

// Base of whatever a translator attaches to an event.
class EventTranslation : public qo::Counted {
public:
    ~EventTranslation() override = default;
};

// A component's own reading of native events, offered every event before the game sees it.
class PlatformEventTranslator {
public:
    virtual ~PlatformEventTranslator() = default;
    // Null when the translator has nothing to attach.
    virtual qo::Ref<EventTranslation> translateEvent(const PlatformEvent& event) = 0;
};

enum EventType : uint16_t {
    ET_None = 0,
    ET_MouseButton = 1,   // position; modifiers, button, action
    ET_MouseMove = 2,     // position; modifiers
    ET_MouseWheel = 3,    // position; modifiers and wheel delta
    ET_Key = 4,           // key code; action
    ET_Char = 5,          // Unicode code point; 0
    ET_ControllerStickMove = 6,
    ET_ControllerTriggerMove = 7,
    ET_Activation = 8,
    ET_Resize = 9,        // width; height
    ET_TouchBegan = 10,   // two signed words
    ET_TouchMoved = 11,
    ET_TouchEnded = 12,
    ET_TouchCancelled = 13,
};

enum InputSource : uint8_t {
    IS_None = 0,
    IS_Keyboard = 1,
    IS_Mouse = 2,
    IS_Controller = 3,
    IS_Touchpad = 4,
};

enum ButtonAction : int32_t {
    BA_Down = 0,
    BA_Up = 1,
    BA_DoubleClick = 2,
};

// Bits 0 to 6 of data1 of the mouse types.
enum MouseModifier : uint32_t {
    MM_Left = 1,
    MM_Right = 2,
    MM_Middle = 4,
    MM_Extra1 = 8,
    MM_Extra2 = 16,
    MM_Shift = 32,
    MM_Control = 64,
};

// Packing of the data words (positions in pixels, origin at the top left):
//   mouse types: data0 = x in bits 0-15 and y in bits 16-31, each signed 16-bit;
//                data1 = modifiers in bits 0-6, and for buttons the button's KeyCode in bits
//                8-15 and the ButtonAction in bits 16-23, for the wheel a signed delta in bits
//                8-31 (120 units per wheel line);
//   ET_Key: data0 the KeyCode, data1 the ButtonAction;  ET_Char: data0 the code point;
//   ET_Resize: width and height, unsigned;  touch types: two signed words.
class UIEvent {
public:
    UIEvent() = default;
    // The index is truncated to 8 bits; both data words are 0.
    UIEvent(EventType type, InputSource source, int index)
        : type(type), source(source), index(static_cast<uint8_t>(index)) {}

    // Stores the translation under the translator (the event takes a reference of its own),
    // replacing what was there; null clears the entry.
    void addTranslation(PlatformEventTranslator* translator, qo::RefNoCount<EventTranslation> translation);
    // Borrowed: lives as long as the event holds it. Null when none.
    qo::RefNoCount<EventTranslation> getTranslation(PlatformEventTranslator* translator) const;

private:
    std::unordered_map<PlatformEventTranslator*, qo::Ref<EventTranslation>> mTranslations;

public:
    EventType type = ET_None;
    InputSource source = IS_None;
    uint8_t index = 0;
    uint32_t data0 = 0;
    uint32_t data1 = 0;
};

// Typed views: the same record read through accessors of its kind. A UIEvent of the matching
// type is read as the view:  static_cast<const MouseButtonEvent&>(event).button()
class MouseEvent : public UIEvent {
public:
    int32_t x() const { return static_cast<int16_t>(data0 & 0xFFFF); }
    int32_t y() const { return static_cast<int32_t>(data0) >> 16; }
    uint32_t modifiers() const { return data1 & 127; }
};

class MouseMoveEvent : public MouseEvent {};

class MouseButtonEvent : public MouseEvent {
public:
    KeyCode button() const { return static_cast<KeyCode>((data1 >> 8) & 0xFF); }
    ButtonAction action() const { return static_cast<ButtonAction>((data1 >> 16) & 0xFF); }
};

class MouseWheelEvent : public MouseEvent {
public:
    int32_t delta() const { return static_cast<int32_t>(data1) >> 8; }
};

class KeyEvent : public UIEvent {
public:
    KeyCode key() const { return static_cast<KeyCode>(data0); }
    ButtonAction action() const { return static_cast<ButtonAction>(data1); }
};

class CharEvent : public UIEvent {
public:
    uint32_t codePoint() const { return data0; }
};

class ResizeEvent : public UIEvent {
public:
    uint32_t width() const { return data0; }
    uint32_t height() const { return data1; }
};

class TouchEvent : public UIEvent {
public:
    int32_t first() const { return static_cast<int32_t>(data0); }
    int32_t second() const { return static_cast<int32_t>(data1); }
};

// Printers for diagnostics. Enumerations print their enumerator's name, or the decimal number
// for a value outside them. Modifiers print their set bits joined by "|" ("0" for none).
std::ostream& operator<<(std::ostream& out, EventType type);
std::ostream& operator<<(std::ostream& out, InputSource source);
std::ostream& operator<<(std::ostream& out, ButtonAction action);
std::ostream& operator<<(std::ostream& out, MouseModifier modifiers);
std::ostream& operator<<(std::ostream& out, const MouseButtonEvent& e);
std::ostream& operator<<(std::ostream& out, const MouseMoveEvent& e);
std::ostream& operator<<(std::ostream& out, const MouseWheelEvent& e);
std::ostream& operator<<(std::ostream& out, const KeyEvent& e);
std::ostream& operator<<(std::ostream& out, const CharEvent& e);
std::ostream& operator<<(std::ostream& out, const ResizeEvent& e);
std::ostream& operator<<(std::ostream& out, const TouchEvent& e);
std::ostream& operator<<(std::ostream& out, const UIEvent& e);

} // namespace tesk
