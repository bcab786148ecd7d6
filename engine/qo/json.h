// qo::Json: the one in-memory JSON value (configuration, manifests, HTTP bodies, page messages),
// and its text reader and writer.
//
// A value is a type tag and one payload. Strings of up to kShortString bytes are held in the value
// itself; longer strings, arrays and objects live in reference-counted data shared by every copy,
// with no copy-on-write: changing an array or object through one copy changes it for all. Objects
// keep no member order and never hold a null member (storing null removes the key). Wrong-kind
// access throws std::runtime_error.
//
// A value read from text keeps its data in one block store for the whole text, so that reading
// and freeing a large document cost a few allocations instead of one per string and container.
// Any value taken from the document stays valid after the document is gone; the store's memory
// is returned when the last of them goes.
//
// Does not: validate schemas, keep member order, or compare arrays/objects member-wise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <iterator>
#include <ostream>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qo/stringrange.h"

namespace qo {

struct JsonData;
class JsonMemberIterator;

// What object_begin and object_end walk: each member as the pair of its key and its value.
struct JsonObjectMembers {
    using const_iterator = JsonMemberIterator;
};

class Json {
public:
    enum Type : int32_t {
        TYPE_Null = 0,
        TYPE_Boolean = 1,
        TYPE_Number = 2,
        TYPE_String = 3,
        TYPE_Array = 4,
        TYPE_Object = 5,
    };
    using ObjectMap = JsonObjectMembers;

    // Strings up to this many bytes are held in the value itself.
    static constexpr size_t kShortString = 11;

    // Deeper nesting than this is refused by the reader: input from the network must not be
    // able to exhaust the stack.
    static constexpr int kMaxDepth = 512;

    Json() noexcept : mType(TYPE_Null), mShort(0), mHead{0, 0, 0}, mBits(0) {}
    Json(const Json& other) : mType(other.mType), mShort(other.mShort), mHead{other.mHead[0], other.mHead[1], other.mHead[2]}, mBits(other.mBits) {
        if (hasData()) retain();
    }
    Json(Json&& other) noexcept : mType(other.mType), mShort(other.mShort), mHead{other.mHead[0], other.mHead[1], other.mHead[2]}, mBits(other.mBits) {
        other.forget();
    }
    Json& operator=(const Json& other);
    Json& operator=(Json&& other) noexcept {
        if (this != &other) {
            Json old(std::move(*this));
            mType = other.mType;
            mShort = other.mShort;
            mHead[0] = other.mHead[0];
            mHead[1] = other.mHead[1];
            mHead[2] = other.mHead[2];
            mBits = other.mBits;
            other.forget();
        }
        return *this;
    }
    ~Json() {
        if (hasData()) release();
    }

    // [SECTION] Construction
    static Json makeBoolean(bool b);
    static Json makeNumber(double d);
    static Json makeNumber(int n) { return makeNumber(double(n)); }
    template <class I, class = std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, int>>>
    static Json makeNumber(I n) { return makeNumber(double(n)); }
    // Throws "malformed UTF-8 sequence" for text that is not well-formed UTF-8 (overlong forms
    // included: they would be written back as a different string).
    static Json makeString(StringRange text);
    static Json makeArray(size_t count = 0);
    static Json makeObject();

    Type type() const { return mType; }
    bool isNull() const { return mType == TYPE_Null; }
    bool isBoolean() const { return mType == TYPE_Boolean; }
    bool isNumber() const { return mType == TYPE_Number; }
    bool isString() const { return mType == TYPE_String; }
    bool isArray() const { return mType == TYPE_Array; }
    bool isObject() const { return mType == TYPE_Object; }

    // [SECTION] Conversion (null gives the default)
    bool asBoolean(bool def = false) const;
    double asNumber(double def = 0) const;
    // A number, array or object gives its compact JSON text.
    std::string asString(const char* def = "") const;

    // [SECTION] Arrays ("Json value isn't an array" otherwise)
    size_t arrayLength() const;
    Json get(size_t index, const Json& def = Json()) const;
    Json get(int index, const Json& def = Json()) const { return get(size_t(index), def); }
    void push_back(const Json& v);
    void set(size_t index, const Json& v);
    void set(int index, const Json& v) { set(size_t(index), v); }

    // [SECTION] Objects ("Json value isn't an object" otherwise)
    size_t numKeys() const;
    bool hasKey(StringRange key) const;
    Json get(StringRange key, const Json& def = Json()) const;
    Json get(const char* key, const Json& def = Json()) const { return get(StringRange(key), def); }
    Json get(const std::string& key, const Json& def = Json()) const { return get(StringRange(key), def); }
    // A null value removes the member.
    void set(StringRange key, const Json& v);
    void set(const char* key, const Json& v) { set(StringRange(key), v); }
    void set(const std::string& key, const Json& v) { set(StringRange(key), v); }
    ObjectMap::const_iterator object_begin() const;
    ObjectMap::const_iterator object_end() const;

    // [SECTION] Text
    // Reads one value and leaves the stream right after it; trailing text is not examined. Takes
    // the text straight from the stream buffer's get area where it has one (the whole text for a
    // StringRangeStream or a string stream).
    static Json readFrom(std::istream& in);
    // indentStep -1: compact; otherwise indented by indentStep blanks per level, starting at
    // column indent. Numbers are written so that they read back to the same double (integers as
    // integers); non-finite numbers are written as null.
    void writeTo(std::ostream& out, int indentStep = -1, int indent = 0) const;

    friend bool operator==(const Json& a, const Json& b);

private:
    class TextReader;
    friend class JsonMemberIterator;
    friend struct JsonStorage;

    // The writer's work: appends the text to buf, which writeTo hands to the stream in pieces.
    void appendTo(std::string& buf, std::ostream& out, int indentStep, int indent) const;

    // A string held in the value: its bytes run from mHead on into the payload, the unused ones
    // zero, so that two short strings are equal exactly when their values' bytes are.
    bool isShortString() const { return mShort != 0; }
    bool hasData() const { return mType >= TYPE_String && mShort == 0; }
    void retain() const;
    void release() noexcept;
    // Null, without dropping what the value held (it went elsewhere).
    void forget() {
        mType = TYPE_Null;
        mShort = 0;
        mBits = 0;
    }
    StringRange stringRange() const;

    Type mType;
    uint8_t mShort;  // a short string's length + 1; 0 for every other value
    char mHead[3];
    union {
        bool mBool;
        double mNumber;
        JsonData* mData;
        uint64_t mBits;
    };
};

static_assert(sizeof(Json) == 16, "a value is a tag and one 8-byte payload");

// Walks an object's members in their storage order (no order is promised). Each step makes the
// pair of the key as a std::string and a copy of the value, held by the iterator.
class JsonMemberIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = std::pair<std::string, Json>;
    using difference_type = std::ptrdiff_t;
    using pointer = const value_type*;
    using reference = const value_type&;

    JsonMemberIterator() = default;

    reference operator*() const;
    pointer operator->() const { return &**this; }
    JsonMemberIterator& operator++() {
        ++mIndex;
        mFilled = false;
        return *this;
    }
    JsonMemberIterator operator++(int) {
        JsonMemberIterator old = *this;
        ++*this;
        return old;
    }
    friend bool operator==(const JsonMemberIterator& a, const JsonMemberIterator& b) {
        return a.mObject == b.mObject && a.mIndex == b.mIndex;
    }
    friend bool operator!=(const JsonMemberIterator& a, const JsonMemberIterator& b) { return !(a == b); }

private:
    friend class Json;
    JsonMemberIterator(const JsonData* object, size_t index) : mObject(object), mIndex(index) {}

    const JsonData* mObject = nullptr;
    size_t mIndex = 0;
    mutable bool mFilled = false;
    mutable value_type mMember;
};

std::ostream& operator<<(std::ostream& out, Json::Type type);

// Writes the text as a quoted JSON string (pure ASCII).
struct JsonQuote {
    explicit JsonQuote(StringRange t) : text(t) {}
    StringRange text;
};
std::ostream& operator<<(std::ostream& out, const JsonQuote& q);

// The shortest decimal text that reads back as the same double; integers up to 2^53 exactly.
std::string formatJsonNumber(double d);

} // namespace qo
