// A small JSON value and reader private to the update engine, for manifests: the kinds, the
// conversions and the error texts that the manifest reading relies on. Objects keep their
// members in input order; a later duplicate key replaces the earlier value and a null member is
// not stored.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qo/stringrange.h"

namespace update::detail {

class JsonValue {
public:
    enum Type { Null, Boolean, Number, String, Array, Object };

    Type type() const { return mType; }
    // A member or null when absent; throws "Json value isn't an object" on another kind.
    const JsonValue& member(const std::string& key) const;
    // Throws "Json value isn't an array" on another kind.
    const std::vector<JsonValue>& elements() const;
    // null gives `def`; true/false; numbers in compact form (six significant digits);
    // arrays and objects as compact JSON text.
    std::string asString(const char* def) const;
    // null gives `def`; numbers true when not 0; strings, arrays and objects when not empty.
    bool asBoolean(bool def) const;
    std::string toText() const;

    // Reads one value from the start of `text` and ignores what follows it. Throws
    // std::runtime_error ("EOF encountered while skipping whitespace" when there is none).
    static JsonValue read(qo::StringRange text);

private:
    friend class JsonReader;
    Type mType = Null;
    bool mBool = false;
    double mNumber = 0;
    std::string mString;
    std::vector<JsonValue> mElements;
    std::vector<std::pair<std::string, JsonValue>> mMembers;
};

} // namespace update::detail
