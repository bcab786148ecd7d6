/*
 * Keeps the translations attached to an event and turns events and their enumerations into text.
 * The printer for UIEvent writes the common header, picks a typed view by the event's type and
 * passes the record to that view's printer, which decodes the data words and prints enumerations
 * through their own printers. Numbers go through helpers that choose the base themselves and put
 * the stream's flags back, so the text does not depend on the base the caller left set.
 */
#include "tesk/uievent.h"

#include <iomanip>

namespace tesk {

// [SECTION] Translations

void UIEvent::addTranslation(PlatformEventTranslator* translator, qo::RefNoCount<EventTranslation> translation) {
    // Null removes the entry instead of storing an empty reference, so an entry stored here holds
    // an object. Erasing an absent translator does nothing.
    if (!translation) {
        mTranslations.erase(translator);
        return;
    }
    // Ref::reset takes the new reference before dropping the old, so storing the same object
    // again changes nothing.
    mTranslations[translator].reset(translation.get());
}

qo::RefNoCount<EventTranslation> UIEvent::getTranslation(PlatformEventTranslator* translator) const {
    // A lookup with find leaves the map unchanged, where operator[] would insert an empty entry
    // and could not be used in a const method.
    auto it = mTranslations.find(translator);
    return it == mTranslations.end() ? nullptr : qo::RefNoCount<EventTranslation>(it->second.get());
}

// [SECTION] Printers

namespace {

// Writes a number in decimal whatever the stream's base, and leaves the base as it was.
template <class T>
std::ostream& decimal(std::ostream& out, T value) {
    std::ios_base::fmtflags flags = out.flags();
    out << std::dec << value;
    out.flags(flags);
    return out;
}

// Zero prints as a bare 0 and other values get a prefix: 255 gives 0xff, in lower case even on a
// stream set to upper case.
std::ostream& hexWord(std::ostream& out, uint32_t value) {
    std::ios_base::fmtflags flags = out.flags();
    if (value == 0)
        out << '0';
    else
        out << "0x" << std::hex << std::nouppercase << value;
    out.flags(flags);
    return out;
}

// modifiers() returns a plain integer, which would print as a number; the cast selects the printer
// that names the bits.
MouseModifier mods(const MouseEvent& e) { return static_cast<MouseModifier>(e.modifiers()); }

} // namespace

std::ostream& operator<<(std::ostream& out, EventType type) {
    static const char* const names[] = {
        "ET_None", "ET_MouseButton", "ET_MouseMove", "ET_MouseWheel", "ET_Key", "ET_Char",
        "ET_ControllerStickMove", "ET_ControllerTriggerMove", "ET_Activation", "ET_Resize",
        "ET_TouchBegan", "ET_TouchMoved", "ET_TouchEnded", "ET_TouchCancelled",
    };
    // The table is indexed by the enumerator's value, so its order must follow the enum. The
    // underlying type is unsigned, so the upper bound is the only check needed.
    if (type < sizeof names / sizeof names[0]) return out << names[type];
    // The cast to an integer matters: decimal given the enum itself would call this printer again
    // without end.
    return decimal(out, static_cast<unsigned>(type));
}

std::ostream& operator<<(std::ostream& out, InputSource source) {
    static const char* const names[] = {"IS_None", "IS_Keyboard", "IS_Mouse", "IS_Controller", "IS_Touchpad"};
    if (source < sizeof names / sizeof names[0]) return out << names[source];
    return decimal(out, static_cast<unsigned>(source));
}

std::ostream& operator<<(std::ostream& out, ButtonAction action) {
    static const char* const names[] = {"BA_Down", "BA_Up", "BA_DoubleClick"};
    // The type is signed, so both ends are checked. KeyEvent::action() casts the whole of data1,
    // so 0xFFFFFFFF arrives here as -1 and prints as -1.
    if (action >= 0 && action < 3) return out << names[action];
    return decimal(out, static_cast<int32_t>(action));
}

std::ostream& operator<<(std::ostream& out, MouseModifier modifiers) {
    static const char* const names[] = {"MM_Left", "MM_Right", "MM_Middle", "MM_Extra1",
                                        "MM_Extra2", "MM_Shift", "MM_Control"};
    uint32_t bits = modifiers;
    if (bits == 0) return out << '0';
    bool first = true;
    // Goes from the lowest bit up, so 33 prints as MM_Left|MM_Shift. Bits from 7 up have no name
    // and print in hex, 128 as 0x80.
    for (int b = 0; b < 32; ++b) {
        uint32_t bit = uint32_t(1) << b;
        if (!(bits & bit)) continue;
        if (!first) out << '|';
        first = false;
        if (b < 7)
            out << names[b];
        else
            hexWord(out, bit);
    }
    return out;
}

std::ostream& operator<<(std::ostream& out, const MouseButtonEvent& e) {
    out << "x=";
    decimal(out, e.x()) << " y=";
    decimal(out, e.y()) << " action=" << e.action() << " button=" << e.button() << " mod=" << mods(e);
    return out;
}

std::ostream& operator<<(std::ostream& out, const MouseMoveEvent& e) {
    out << "x=";
    decimal(out, e.x()) << " y=";
    decimal(out, e.y()) << " mod=" << mods(e);
    return out;
}

std::ostream& operator<<(std::ostream& out, const MouseWheelEvent& e) {
    out << "x=";
    decimal(out, e.x()) << " y=";
    decimal(out, e.y()) << " delta=";
    // The delta sits above the low 8 bits of data1: 0x7801 prints as delta=120 mod=MM_Left.
    decimal(out, e.delta()) << " mod=" << mods(e);
    return out;
}

std::ostream& operator<<(std::ostream& out, const KeyEvent& e) {
    return out << "key=" << e.key() << " action=" << e.action();
}

std::ostream& operator<<(std::ostream& out, const CharEvent& e) {
    std::ios_base::fmtflags flags = out.flags();
    char fill = out.fill();
    // The width applies to the next output only, but fill and base stay set, so both are restored
    // below. Code point 65 prints as U+0041, and longer values are not cut.
    out << "codepoint=U+" << std::hex << std::nouppercase << std::setfill('0') << std::setw(4) << e.codePoint();
    out.fill(fill);
    out.flags(flags);
    // Codes 33 to 126 are the visible ASCII characters; the space, control codes and 127 show only
    // as a number.
    if (e.codePoint() >= 33 && e.codePoint() <= 126) out << " ascii='" << static_cast<char>(e.codePoint()) << "'";
    return out;
}

std::ostream& operator<<(std::ostream& out, const ResizeEvent& e) {
    out << "width=";
    decimal(out, e.width()) << " height=";
    return decimal(out, e.height());
}

std::ostream& operator<<(std::ostream& out, const TouchEvent& e) {
    out << "width=";
    decimal(out, e.first()) << " height=";
    return decimal(out, e.second());
}

std::ostream& operator<<(std::ostream& out, const UIEvent& e) {
    out << "UIEvent type=" << e.type << " source=" << e.source << " index=";
    // index is an 8-bit integer, which a stream would print as a character: 65 would come out as A
    // without the cast.
    decimal(out, static_cast<unsigned>(e.index));
    switch (e.type) {
    case ET_MouseButton: return out << ' ' << static_cast<const MouseButtonEvent&>(e);
    case ET_MouseMove: return out << ' ' << static_cast<const MouseMoveEvent&>(e);
    case ET_MouseWheel: return out << ' ' << static_cast<const MouseWheelEvent&>(e);
    case ET_Key: return out << ' ' << static_cast<const KeyEvent&>(e);
    case ET_Char: return out << ' ' << static_cast<const CharEvent&>(e);
    case ET_Resize: return out << ' ' << static_cast<const ResizeEvent&>(e);
    case ET_TouchBegan:
    case ET_TouchMoved:
    case ET_TouchEnded:
    case ET_TouchCancelled: return out << ' ' << static_cast<const TouchEvent&>(e);
    // Types without a typed view, such as ET_Activation, and values outside the enum show their
    // raw data words in hex.
    default:
        out << " data0=";
        hexWord(out, e.data0) << " data1=";
        return hexWord(out, e.data1);
    }
}

} // namespace tesk
