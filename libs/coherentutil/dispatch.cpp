// Input from the portable events to the view, preferring the records our translator made from
// the native events.
#include "coherentutil/coherent_input.h"
#include "coherentutil/coherent_ui.h"
#include "qo/die.h"

namespace {

using Coherent::UI::KeyEventData;
using Coherent::UI::MouseEventData;

// Only the position is written; for a plain move, the type and button stay as the fresh record in
// dispatchToView had them.
void fromMouse(const tesk::MouseEvent& e, MouseEventData& out) {
    out.X = e.x();
    out.Y = e.y();
}

void fromButton(const tesk::MouseButtonEvent& e, MouseEventData& out) {
    switch (e.button()) {
    case tesk::KC_LeftMouse: out.Button = MouseEventData::ButtonLeft; break;
    case tesk::KC_RightMouse: out.Button = MouseEventData::ButtonRight; break;
    case tesk::KC_MiddleMouse: out.Button = MouseEventData::ButtonMiddle; break;
    // Other buttons keep the record's initial Button, yet their press or release is still sent.
    default: break;
    }
    fromMouse(e, out);
    // A double click has no kind of its own in the library's record: it goes as a move.
    if (e.action() == tesk::BA_Down) out.Type = MouseEventData::MouseDown;
    else if (e.action() == tesk::BA_Up) out.Type = MouseEventData::MouseUp;
}

// The portable event offers one delta, taken as vertical: 240 gives a WheelY of 2 and -120 gives
// -1.
void fromWheel(const tesk::MouseWheelEvent& e, MouseEventData& out) {
    fromMouse(e, out);
    out.Type = MouseEventData::MouseWheel;
    out.WheelX = 0;
    out.WheelY = float(e.delta() / 120);
}

// Key values pass through as numbers except the arrows, which become the Windows codes 37 to 40:
// KC_UpArrow goes out as 38. An action that is neither down nor up is still sent, with type
// Unknown.
void fromKey(const tesk::KeyEvent& e, KeyEventData& out) {
    int code = int(e.key());
    switch (e.key()) {
    case tesk::KC_UpArrow: code = 38; break;
    case tesk::KC_LeftArrow: code = 37; break;
    case tesk::KC_DownArrow: code = 40; break;
    case tesk::KC_RightArrow: code = 39; break;
    default: break;
    }
    out.KeyCode = code;
    out.Type = e.action() == tesk::BA_Down ? KeyEventData::KeyDown
             : e.action() == tesk::BA_Up   ? KeyEventData::KeyUp
                                           : KeyEventData::Unknown;
}

// In a Char record KeyCode carries the character itself, not a virtual-key code: "a" goes out as
// 97.
void fromChar(const tesk::CharEvent& e, KeyEventData& out) {
    out.KeyCode = int(e.codePoint());
    out.Type = KeyEventData::Char;
}

} // namespace

// Looks up the translation stored under our translator and accepts it only if it wraps the wanted
// record type, so a key record is not taken for a mouse record. On false, out is untouched and the
// caller's fallback can fill it; on true, it is overwritten whole.
template <class Record>
bool CoherentUI::attached(tesk::UIEvent const& event, Record& out) const {
    if (!mTranslator) return false;
    auto* translation = dynamic_cast<CoherentUIEventTranslator::EventWrapper<Record>*>(event.getTranslation(mTranslator.get()).get());
    if (!translation) return false;
    out = translation->record;
    return true;
}

void CoherentUI::translate(tesk::MouseButtonEvent const* event, MouseEventData& out) {
    if (!attached(*event, out)) fromButton(*event, out);
}

// The pointer's static type picks the overload: a button event passed as a MouseEvent would,
// without an attached record, lose its button and its press or release.
void CoherentUI::translate(tesk::MouseEvent const* event, MouseEventData& out) {
    if (!attached(*event, out)) fromMouse(*event, out);
}

void CoherentUI::translate(tesk::MouseWheelEvent const* event, MouseEventData& out) {
    if (!attached(*event, out)) fromWheel(*event, out);
}

void CoherentUI::translate(tesk::CharEvent const* event, KeyEventData& out) {
    if (!attached(*event, out)) fromChar(*event, out);
}

void CoherentUI::translate(tesk::KeyEvent const* event, KeyEventData& out) {
    if (!attached(*event, out)) fromKey(*event, out);
}

// event.type must agree with the object's real class, since the static casts below do not check
// it. The view is tested first, so a null one is fatal even for event types that would be dropped.
void CoherentUI::dispatchToView(tesk::UIEvent const& event, Coherent::UI::View* view) {
    if (!view) qo::die("!!! view is null. !!!");
    switch (event.type) {
    case tesk::ET_MouseButton: {
        MouseEventData record;
        translate(static_cast<const tesk::MouseButtonEvent*>(&event), record);
        // Called before the record is sent, for releases as well as presses; moves and wheel
        // events go without it.
        view->PreClick();
        view->MouseEvent(record);
        break;
    }
    case tesk::ET_MouseMove: {
        MouseEventData record;
        translate(static_cast<const tesk::MouseEvent*>(&event), record);
        view->MouseEvent(record);
        break;
    }
    case tesk::ET_MouseWheel: {
        MouseEventData record;
        translate(static_cast<const tesk::MouseWheelEvent*>(&event), record);
        view->MouseEvent(record);
        break;
    }
    case tesk::ET_Key: {
        KeyEventData record;
        translate(static_cast<const tesk::KeyEvent*>(&event), record);
        view->KeyEvent(record);
        break;
    }
    case tesk::ET_Char: {
        KeyEventData record;
        translate(static_cast<const tesk::CharEvent*>(&event), record);
        // Characters share the view's KeyEvent entry with keys; the record's Type tells them
        // apart.
        view->KeyEvent(record);
        break;
    }
    case tesk::ET_Resize: {
        const auto& resize = static_cast<const tesk::ResizeEvent&>(event);
        view->Resize(resize.width(), resize.height());
        // Follows Resize, so the view already has its new size when this runs.
        view->PostResize();
        break;
    }
    default:
        break;
    }
}
