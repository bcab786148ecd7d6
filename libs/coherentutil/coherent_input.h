// Native input events (the host's event records: Apple key codes, modifier flags, window
// coordinates with the origin at the bottom left) as the UI library's key and mouse records
// (Windows virtual-key codes, origin at the top left).
#pragma once

#include <cstdint>

#include "coherentui.h"
#include "game/host/native_event.h"
#include "qo/counted.h"
#include "tesk/uievent.h"

namespace coherentutil {

enum EventCategory : int { EC_Key = 0, EC_Mouse = 1, EC_None = 3 };

// The Windows virtual-key code of an Apple key code; 0 when it has none (and from 128 on).
int windowsKeyCodeForKeyCode(unsigned short keyCode);
// The Windows virtual-key code of a UTF-16 unit that a key types; 0 for most, digits included.
int windowsKeyCodeForCharCode(unsigned short charCode);

// What kind of record a native event becomes; no event is EC_None.
EventCategory eventCategory(const tesk::host::Event* event);

// Fills a key record from a key-down or key-up event. isCharEvent: the record is one of the
// character events of the key press rather than the key event itself.
void translateKeyEvent(const tesk::host::Event& event, bool isCharEvent, Coherent::UI::KeyEventData& out);
// Fills a mouse record; pressedButtons as tesk::host::pressedMouseButtons() gives them.
void translateMouseEvent(const tesk::host::Event& event, float windowHeight, uint32_t pressedButtons,
                         Coherent::UI::MouseEventData& out);

} // namespace coherentutil

namespace coherentutil {

// The same for the native event beside a portable event (none for the platform's own events).
EventCategory GetEventCategory(const tesk::PlatformEvent& event);
void TranslatePlatformEvent(const tesk::PlatformEvent& event, Coherent::UI::KeyEventData& out);
void TranslatePlatformEvent(const tesk::PlatformEvent& event, Coherent::UI::MouseEventData& out);

} // namespace coherentutil

// Offered every native event before the game sees it; attaches the library's key or mouse
// record to the portable event, for CoherentUI::dispatchToView to send.
class CoherentUIEventTranslator : public tesk::PlatformEventTranslator {
public:
    // A library record as an event translation.
    template <class T>
    class EventWrapper : public tesk::EventTranslation {
    public:
        static qo::Ref<EventWrapper> create(const tesk::PlatformEvent& event) {
            qo::Ref<EventWrapper> wrapper = new EventWrapper;
            coherentutil::TranslatePlatformEvent(event, wrapper->record);
            return wrapper;
        }
        T record{};
    };

    ~CoherentUIEventTranslator() override;
    // Null for events that are neither key nor mouse events.
    qo::Ref<tesk::EventTranslation> translateEvent(const tesk::PlatformEvent& event) override;
};
