// The native side of input translation: the platform's event record read a second time.
#include "coherentutil/coherent_input.h"
#include "game/platform.h"

namespace coherentutil {

EventCategory GetEventCategory(const tesk::PlatformEvent& event) { return eventCategory(event.nativeEvent.get()); }

void TranslatePlatformEvent(const tesk::PlatformEvent& event, Coherent::UI::KeyEventData& out) {
    if (event.nativeEvent) translateKeyEvent(*event.nativeEvent, event.isCharEvent, out);
}

void TranslatePlatformEvent(const tesk::PlatformEvent& event, Coherent::UI::MouseEventData& out) {
    // The buttons held now, not those the event reports.
    if (event.nativeEvent)
        translateMouseEvent(*event.nativeEvent, event.windowHeight, tesk::host::pressedMouseButtons(), out);
}

} // namespace coherentutil

CoherentUIEventTranslator::~CoherentUIEventTranslator() = default;

qo::Ref<tesk::EventTranslation> CoherentUIEventTranslator::translateEvent(const tesk::PlatformEvent& event) {
    switch (coherentutil::GetEventCategory(event)) {
    case coherentutil::EC_Key: return EventWrapper<Coherent::UI::KeyEventData>::create(event);
    case coherentutil::EC_Mouse: return EventWrapper<Coherent::UI::MouseEventData>::create(event);
    default: return nullptr;
    }
}
