#include "qo/json.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstddef>
#include <cstring>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "qo/die.h"
#include "qo/json_storage.h"
#include "qo/strutil.h"

namespace qo {

namespace {

[[noreturn]] void malformedUtf8() { throw std::runtime_error("malformed UTF-8 sequence"); }

// One character of a JSON string. Stricter than decodeUtf8Char: an overlong form is refused as
// well, since it would be written back as the shortest form of its value, a different string.
uint32_t decodeJsonChar(const char*& p, const char* end) {
    const char* start = p;
    uint32_t c = decodeUtf8Char(p, end);
    const ptrdiff_t n = p - start;
    if ((n == 3 && c < 0x800) || (n == 4 && c < 0x10000)) malformedUtf8();
    return c;
}

// Throws "malformed UTF-8 sequence" unless the whole text is JSON string text.
void checkJsonText(const char* p, const char* end) {
    while (p != end) {
        if (end - p >= 8) {  // most text is ASCII: eight bytes at a time
            uint64_t w;
            memcpy(&w, p, 8);
            if ((w & 0x8080808080808080ull) == 0) {
                p += 8;
                continue;
            }
        }
        if (static_cast<unsigned char>(*p) < 0x80) ++p;
        else decodeJsonChar(p, end);
    }
}

[[noreturn]] void notArray() { throw std::runtime_error("Json value isn't an array"); }
[[noreturn]] void notObject() { throw std::runtime_error("Json value isn't an object"); }
[[noreturn]] void badType() { die("unexpected type for Json value"); }

JsonArrayData* arr(JsonData* d) { return static_cast<JsonArrayData*>(d); }
JsonObjectData* obj(JsonData* d) { return static_cast<JsonObjectData*>(d); }

} // namespace

// [SECTION] Value

StringRange Json::stringRange() const {
    static_assert(offsetof(Json, mShort) == 4 && offsetof(Json, mHead) == 5 && offsetof(Json, mBits) == 8,
                  "a short string's bytes run from mHead into the payload");
    if (mShort) {
        const char* p = reinterpret_cast<const char*>(this) + offsetof(Json, mHead);
        return {p, p + (mShort - 1)};
    }
    const auto* s = static_cast<const JsonStringData*>(mData);
    return {s->bytes(), s->bytes() + s->size};
}

void Json::retain() const { mData->refs.fetch_add(1, std::memory_order_relaxed); }

void Json::release() noexcept {
    JsonReclaim reclaim;
    JsonStorage::drop(mType, mData, reclaim);
}

Json& Json::operator=(const Json& other) {
    if (this == &other) return *this;
    Json copy(other);
    return *this = std::move(copy);
}

Json Json::makeBoolean(bool b) {
    Json j;
    j.mType = TYPE_Boolean;
    j.mBool = b;
    return j;
}

Json Json::makeNumber(double d) {
    Json j;
    j.mType = TYPE_Number;
    j.mNumber = d;
    return j;
}

Json Json::makeString(StringRange text) {
    checkJsonText(text.begin, text.end);
    return JsonStorage::makeString(text, nullptr);
}

Json Json::makeArray(size_t count) {
    if (count > (SIZE_MAX - sizeof(JsonArrayData)) / sizeof(Json)) throw std::bad_alloc();
    auto* a = new (jsonHeapAlloc(sizeof(JsonArrayData) + count * sizeof(Json))) JsonArrayData;
    a->items = a->inlineItems();
    for (size_t i = 0; i < count; ++i) new (a->items + i) Json();
    a->size = a->capacity = count;
    return JsonStorage::adopt(TYPE_Array, a);
}

Json Json::makeObject() {
    auto* o = new (jsonHeapAlloc(sizeof(JsonObjectData))) JsonObjectData;
    o->members = o->inlineMembers();
    return JsonStorage::adopt(TYPE_Object, o);
}

bool Json::asBoolean(bool def) const {
    switch (mType) {
    case TYPE_Null: return def;
    case TYPE_Boolean: return mBool;
    case TYPE_Number: return mNumber != 0 || std::isnan(mNumber);
    case TYPE_String: return !stringRange().empty();
    case TYPE_Array: return arr(mData)->size != 0;
    case TYPE_Object: return obj(mData)->size != 0;
    }
    badType();
}

double Json::asNumber(double def) const {
    switch (mType) {
    case TYPE_Null: return def;
    case TYPE_Boolean: return mBool ? 1 : 0;
    case TYPE_Number: return mNumber;
    case TYPE_String: {
        std::istringstream in(stringRange().str());
        double d = 0;
        in >> d;
        if (in.fail()) throw std::runtime_error("Can't convert Json string to a number");
        in >> std::ws;
        if (!in.eof()) throw std::runtime_error("Can't convert Json string to a number");
        return d;
    }
    case TYPE_Array: throw std::runtime_error("Can't convert Json array to number");
    case TYPE_Object: throw std::runtime_error("Can't convert Json object to number");
    }
    badType();
}

std::string Json::asString(const char* def) const {
    switch (mType) {
    case TYPE_Null: return def;
    case TYPE_Boolean: return mBool ? "true" : "false";
    case TYPE_String: {
        const StringRange t = stringRange();
        return std::string(t.begin, t.size());
    }
    case TYPE_Number:
    case TYPE_Array:
    case TYPE_Object: {
        std::ostringstream out;
        writeTo(out, -1, 0);
        return out.str();
    }
    }
    badType();
}

size_t Json::arrayLength() const {
    if (mType != TYPE_Array) notArray();
    return arr(mData)->size;
}

Json Json::get(size_t index, const Json& def) const {
    if (mType != TYPE_Array) notArray();
    const JsonArrayData* a = arr(mData);
    return index < a->size ? a->items[index] : def;
}

void Json::push_back(const Json& v) {
    if (mType != TYPE_Array) notArray();
    JsonArrayData* a = arr(mData);
    Json copy(v);  // before any growth: v may be held in this array
    if (a->size == a->capacity) JsonStorage::reserve(a, std::max<size_t>(4, a->capacity * 2));
    JsonStorage::relocate(a->items + a->size, &copy, 1);
    JsonStorage::forget(copy);
    ++a->size;
}

void Json::set(size_t index, const Json& v) {
    if (mType != TYPE_Array) notArray();
    JsonArrayData* a = arr(mData);
    Json copy(v);
    if (index >= SIZE_MAX / sizeof(Json)) throw std::bad_alloc();  // no memory holds that many
    if (index >= a->size) {
        if (index >= a->capacity) JsonStorage::reserve(a, std::max(index + 1, a->capacity * 2));
        for (size_t i = a->size; i <= index; ++i) new (a->items + i) Json();
        a->size = index + 1;
    }
    a->items[index] = std::move(copy);
}

size_t Json::numKeys() const {
    if (mType != TYPE_Object) notObject();
    return obj(mData)->size;
}

bool Json::hasKey(StringRange key) const {
    if (mType != TYPE_Object) notObject();
    return JsonStorage::find(obj(mData), key) >= 0;
}

Json Json::get(StringRange key, const Json& def) const {
    if (mType != TYPE_Object) notObject();
    const JsonObjectData* o = obj(mData);
    const ptrdiff_t at = JsonStorage::find(o, key);
    return at >= 0 ? o->members[at].value : def;
}

void Json::set(StringRange key, const Json& v) {
    if (mType != TYPE_Object) notObject();
    JsonObjectData* o = obj(mData);
    const ptrdiff_t at = JsonStorage::find(o, key);
    if (v.isNull()) {
        if (at >= 0) JsonStorage::remove(o, size_t(at));
    } else if (at >= 0) {
        o->members[at].value = v;
    } else {
        // Keys set here are checked as UTF-8 when they are written.
        JsonStorage::append(o, JsonStorage::makeString(key, nullptr), Json(v));
    }
}

Json::ObjectMap::const_iterator Json::object_begin() const {
    if (mType != TYPE_Object) notObject();
    return JsonMemberIterator(mData, 0);
}

Json::ObjectMap::const_iterator Json::object_end() const {
    if (mType != TYPE_Object) notObject();
    return JsonMemberIterator(mData, obj(mData)->size);
}

const JsonMemberIterator::value_type& JsonMemberIterator::operator*() const {
    const auto* o = static_cast<const JsonObjectData*>(mObject);
    if (!o || mIndex >= o->size) die("Json member iterator used past the object's end");
    if (!mFilled) {
        const JsonMember& m = o->members[mIndex];
        const StringRange key = m.key.stringRange();
        mMember.first.assign(key.begin, key.size());
        mMember.second = m.value;
        mFilled = true;
    }
    return mMember;
}

bool operator==(const Json& a, const Json& b) {
    if (a.mType != b.mType) return false;
    switch (a.mType) {
    case Json::TYPE_Null: return true;
    case Json::TYPE_Boolean: return a.mBool == b.mBool;
    case Json::TYPE_Number: return a.mNumber == b.mNumber;
    case Json::TYPE_String: return a.stringRange() == b.stringRange();
    case Json::TYPE_Array:
    case Json::TYPE_Object: return a.mData == b.mData;
    }
    badType();
}

std::ostream& operator<<(std::ostream& out, Json::Type type) {
    static const char* names[] = {"TYPE_Null", "TYPE_Boolean", "TYPE_Number", "TYPE_String", "TYPE_Array", "TYPE_Object"};
    if (type >= 0 && type <= 5) return out << names[type];
    return out << "Json::Type(" << int(type) << ")";
}

// [SECTION] Writer

namespace {

// Appends the quoted text; on malformed UTF-8 what came before the bad byte stays in buf.
void appendQuoted(std::string& buf, StringRange text) {
    static const char hex[] = "0123456789abcdef";
    auto u4 = [&](uint32_t u) {
        const char e[6] = {'\\', 'u', hex[(u >> 12) & 15], hex[(u >> 8) & 15], hex[(u >> 4) & 15], hex[u & 15]};
        buf.append(e, 6);
    };
    buf += '"';
    const char* p = text.begin;
    while (p != text.end) {
        // Runs of printable ASCII without quote or backslash go in one piece.
        const char* run = p;
        while (p != text.end && *p >= 32 && *p <= 126 && *p != '"' && *p != '\\') ++p;
        buf.append(run, size_t(p - run));
        if (p == text.end) break;
        uint32_t c = decodeJsonChar(p, text.end);
        if (c == '"' || c == '\\') {
            buf += '\\';
            buf += char(c);
        } else if (c == 8) buf += "\\b";
        else if (c == 9) buf += "\\t";
        else if (c == 10) buf += "\\n";
        else if (c == 12) buf += "\\f";
        else if (c == 13) buf += "\\r";
        else if (c < 0x10000) u4(c);  // vertical tab too: standard readers know no \v
        else {
            u4(0xD800 + ((c - 0x10000) >> 10));
            u4(0xDC00 | (c & 0x3FF));
        }
    }
    buf += '"';
}

void appendNumber(std::string& buf, double d) {
    if (!std::isfinite(d)) {
        buf += "null";
        return;
    }
    char text[40];
    std::to_chars_result r;
    if (d == std::floor(d) && std::fabs(d) <= 9007199254740992.0) {
        if (d == 0 && std::signbit(d)) {
            buf += "-0";
            return;
        }
        r = std::to_chars(text, text + sizeof text, static_cast<int64_t>(d));
    } else {
        r = std::to_chars(text, text + sizeof text, d);  // the shortest text that reads back the same
    }
    buf.append(text, r.ptr);
}

void flushTo(std::ostream& out, std::string& buf) {
    out.write(buf.data(), std::streamsize(buf.size()));
    buf.clear();
}

} // namespace

std::ostream& operator<<(std::ostream& out, const JsonQuote& q) {
    std::string buf;
    buf.reserve(q.text.size() + 2);
    try {
        appendQuoted(buf, q.text);
    } catch (...) {
        out << buf;
        throw;
    }
    return out << buf;
}

std::string formatJsonNumber(double d) {
    std::string s;
    appendNumber(s, d);
    return s;
}

void Json::appendTo(std::string& buf, std::ostream& out, int indentStep, int indent) const {
    if (buf.size() >= 16384) flushTo(out, buf);
    switch (mType) {
    case TYPE_Null: buf += "null"; return;
    case TYPE_Boolean: buf += mBool ? "true" : "false"; return;
    case TYPE_Number: appendNumber(buf, mNumber); return;
    case TYPE_String: appendQuoted(buf, stringRange()); return;
    case TYPE_Array: {
        const JsonArrayData* a = arr(mData);
        if (a->size == 0) {
            buf += "[]";
            return;
        }
        buf += '[';
        bool first = true;
        for (size_t i = 0; i < a->size; ++i) {
            const Json& v = a->items[i];
            if (!first) buf += ',';
            first = false;
            if (indentStep == -1) {
                v.appendTo(buf, out, -1, indent + indentStep);
            } else {
                buf += '\n';
                buf.append(size_t(indent + indentStep), ' ');
                v.appendTo(buf, out, indentStep, indent + indentStep);
            }
        }
        if (indentStep != -1) {
            buf += '\n';
            buf.append(size_t(indent), ' ');
        }
        buf += ']';
        return;
    }
    case TYPE_Object: {
        const JsonObjectData* o = obj(mData);
        if (o->size == 0) {
            buf += "{}";
            return;
        }
        buf += '{';
        bool first = true;
        for (size_t i = 0; i < o->size; ++i) {
            const StringRange key = o->members[i].key.stringRange();
            const Json& v = o->members[i].value;
            if (!first) buf += ',';
            first = false;
            if (indentStep == -1) {
                appendQuoted(buf, key);
                buf += ':';
                v.appendTo(buf, out, -1, 0);
            } else {
                buf += '\n';
                buf.append(size_t(indent + indentStep), ' ');
                size_t keyStart = buf.size();
                appendQuoted(buf, key);
                int keyWidth = int(buf.size() - keyStart);
                buf += ": ";
                v.appendTo(buf, out, indentStep, indent + indentStep + keyWidth + 2);
            }
        }
        if (indentStep != -1) {
            buf += '\n';
            buf.append(size_t(indent), ' ');
        }
        buf += '}';
        return;
    }
    }
    badType();
}

void Json::writeTo(std::ostream& out, int indentStep, int indent) const {
    // Built in a local buffer handed over in pieces: a stream call per token is the slow part
    // of writing. On an error what was built so far still reaches the stream.
    std::string buf;
    buf.reserve(4096);
    try {
        appendTo(buf, out, indentStep, indent);
    } catch (...) {
        flushTo(out, buf);
        throw;
    }
    flushTo(out, buf);
}

// [SECTION] Reader

namespace {

// std::streambuf keeps its get area protected; a pointer to member formed through a derived
// class reaches it on any stream buffer. The reader takes the characters a buffer already holds
// straight from there, as sbumpc would one at a time, and moves the buffer's position on before
// it calls the buffer again.
struct GetArea : std::streambuf {
    static const char* cur(std::streambuf& b) { return (b.*&GetArea::gptr)(); }
    static const char* end(std::streambuf& b) { return (b.*&GetArea::egptr)(); }
    static void bump(std::streambuf& b, ptrdiff_t n) {
        for (; n > INT_MAX; n -= INT_MAX) (b.*&GetArea::gbump)(INT_MAX);
        (b.*&GetArea::gbump)(int(n));
    }
};

// The first quote or backslash in [p, end), or end: eight bytes at a time, a byte of the word
// being zero after the xor exactly where it matches. The high bits of the bytes looked at are
// or-ed into high: zero means the run is ASCII.
const char* stringRunEnd(const char* p, const char* end, uint64_t& high) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    for (; end - p >= 8; p += 8) {
        uint64_t w;
        memcpy(&w, p, 8);
        high |= w & highs;
        const uint64_t q = w ^ (ones * '"'), b = w ^ (ones * '\\');
        const uint64_t found = (((q - ones) & ~q) | ((b - ones) & ~b)) & highs;
        if (found) return p + (__builtin_ctzll(found) >> 3);
    }
#endif
    for (; p != end && *p != '"' && *p != '\\'; ++p) high |= static_cast<unsigned char>(*p) & 0x80u;
    return p;
}

const char* stringRunEnd(const char* p, const char* end) {
    uint64_t high = 0;
    return stringRunEnd(p, end, high);
}

bool isWordChar(int c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '$' || c == '_';
}

} // namespace

// The reader's stacks of elements and members waiting for their container's end. Values move in
// and out bitwise (JsonStorage::relocate), so that a finished container takes its values in one
// copy and leaves nothing behind to destroy.
template <class T>
class JsonStack {
public:
    JsonStack() = default;
    JsonStack(const JsonStack&) = delete;
    JsonStack& operator=(const JsonStack&) = delete;
    ~JsonStack() {
        popTo(0);
        free(mItems);
    }

    size_t size() const { return mSize; }
    T* at(size_t i) { return mItems + i; }
    // Room on top for one more value, which the caller relocates there at once.
    T* pushSlot() {
        if (mSize == mCapacity) grow();
        return mItems + mSize++;
    }
    // Destroys the values above n.
    void popTo(size_t n) {
        while (mSize > n) mItems[--mSize].~T();
    }
    // Forgets the values above n, which were relocated elsewhere.
    void dropTo(size_t n) { mSize = n; }

private:
    void grow() {
        const size_t capacity = mCapacity ? mCapacity * 2 : 64;
        T* items = static_cast<T*>(jsonHeapAlloc(capacity * sizeof(T)));
        JsonStorage::relocate(items, mItems, mSize);
        free(mItems);
        mItems = items;
        mCapacity = capacity;
    }

    T* mItems = nullptr;
    size_t mSize = 0;
    size_t mCapacity = 0;
};

// Recursive reader over a window [mCur, mEnd) of the stream buffer's get area; the stream is
// left right after the value. Strings, arrays and objects go into one store for the document,
// whose count the reader holds up until it ends; the data it makes are counted as they are made.
class Json::TextReader {
public:
    explicit TextReader(std::istream& in) : mIn(in), mBuf(in.rdbuf()) { window(); }
    ~TextReader() {
        if (mArena) mArena->release(kHold - mCreated);
    }

    Json read() { return value(skipWhite(), 0); }

    void finish() {
        sync();
        if (mEof) mIn.setstate(std::ios::eofbit);
    }

private:
    // The reader's own share of the store's count while it reads: data may die before the
    // reading ends (a replaced member, an error) and must not take the count to zero.
    static constexpr size_t kHold = SIZE_MAX / 2;

    static constexpr int kEof = std::char_traits<char>::eof();

    void window() {
        mCur = mBuf ? GetArea::cur(*mBuf) : nullptr;
        mEnd = mBuf ? GetArea::end(*mBuf) : nullptr;
    }
    void sync() {
        if (mCur) GetArea::bump(*mBuf, mCur - GetArea::cur(*mBuf));
        mCur = mEnd = nullptr;
    }

    // At the end of the window: asks the buffer for more. A buffer that hands out characters
    // without a get area is read one character at a time.
    int slowNext() {
        if (!mBuf) return mEof = true, kEof;
        sync();
        if (mBuf->sgetc() == kEof) return mEof = true, kEof;
        window();
        if (mCur != mEnd) return static_cast<unsigned char>(*mCur++);
        int c = mBuf->sbumpc();
        mCur = mEnd = nullptr;
        return c;
    }
    int slowPeek() {
        if (!mBuf) return kEof;
        sync();
        int c = mBuf->sgetc();
        window();
        return c;
    }
    int next() { return mCur != mEnd ? static_cast<unsigned char>(*mCur++) : slowNext(); }
    int peek() { return mCur != mEnd ? static_cast<unsigned char>(*mCur) : slowPeek(); }

    int skipWhite() {
        while (true) {
            while (mCur != mEnd) {
                const unsigned char c = static_cast<unsigned char>(*mCur++);
                if (c >= 33) return c;
            }
            int c = slowNext();
            if (c == kEof) throw std::runtime_error("EOF encountered while skipping whitespace");
            if (c >= 33) return c;
        }
    }

    // c is the value's first character, already taken.
    Json value(int c, int depth) {
        switch (c) {
        case '{': return object(depth + 1);
        case '[': return array(depth + 1);
        case '"': return stored(stringText());
        default: break;
        }
        if ((c >= '0' && c <= '9') || c == '-') return number(c);
        if (isWordChar(c)) return word(c);
        throw std::runtime_error("invalid character encountered while reading Json value");
    }

    void checkDepth(int depth) {
        if (depth > Json::kMaxDepth) throw std::runtime_error("Json value nested deeper than 512 levels");
    }

    // Room for one datum in the store, made when the document needs its first one: a block of
    // about what the text in view will take, so that a small document takes one small block.
    void* alloc(size_t bytes) {
        if (!mArena) {
            mArena = JsonArena::create(2 * size_t(mEnd - mCur) + bytes);
            mArena->addLive(kHold);
        }
        void* p = mArena->alloc(bytes);
        ++mCreated;
        return p;
    }

    // A datum in the store with room for n T after it.
    template <class D, class T>
    D* make(size_t n) {
        auto* d = new (alloc(sizeof(D) + n * sizeof(T))) D;
        d->arena = mArena;
        return d;
    }

    // After a member or element: a "," goes on with the next one (c is then its first byte),
    // the closing byte ends the list, anything else is an error.
    bool more(int& c, int close, const char* error) {
        c = skipWhite();
        if (c == ',') {
            c = skipWhite();
            return true;
        }
        if (c == close) return false;
        throw std::runtime_error(error);
    }

    // Members and elements wait on stacks shared by every level, so that each container is
    // made once, exactly the size of its contents.
    Json object(int depth) {
        checkDepth(depth);
        int c = skipWhite();
        const size_t base = mMembers.size();
        if (c != '}') {
            while (true) {
                if (c != '"') throw std::runtime_error("Invalid key in Json object, must be a quoted string");
                // Keys are written back as JSON strings as well, so they must be UTF-8 like values.
                Json key = stored(stringText());
                c = skipWhite();
                if (c != ':') throw std::runtime_error("Invalid character following key in Json object, expected ':'");
                Json v = value(skipWhite(), depth);
                JsonMember* m = mMembers.pushSlot();
                JsonStorage::relocate(&m->key, &key, 1);
                JsonStorage::relocate(&m->value, &v, 1);
                key.forget();
                v.forget();
                if (!more(c, '}', "Invalid character following member in Json object, expected ',' or '}'")) break;
            }
        }
        const size_t n = mMembers.size() - base;
        auto* o = make<JsonObjectData, JsonMember>(n);
        o->members = o->inlineMembers();
        o->capacity = n;
        Json result = JsonStorage::adopt(TYPE_Object, o);
        JsonMember* from = mMembers.at(base);
        if (n <= kLinearMembers && plainMembers(from, n)) {
            JsonStorage::relocate(o->members, from, n);
            o->size = n;
            mMembers.dropTo(base);
            return result;
        }
        // As set() does, in order: a later duplicate replaces the value, a null removes it.
        JsonReclaim reclaim;
        for (size_t i = 0; i < n; ++i) JsonStorage::put(o, from[i].key, from[i].value, reclaim);
        mMembers.popTo(base);
        return result;
    }

    // No null value and no key twice: the members go in as they stand.
    static bool plainMembers(const JsonMember* m, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            if (m[i].value.isNull()) return false;
            for (size_t j = 0; j < i; ++j)
                if (JsonStorage::sameKey(m[i].key, m[j].key)) return false;
        }
        return true;
    }

    Json array(int depth) {
        checkDepth(depth);
        int c = skipWhite();
        const size_t base = mElements.size();
        if (c != ']') {
            while (true) {
                Json v = value(c, depth);
                JsonStorage::relocate(mElements.pushSlot(), &v, 1);
                v.forget();
                if (!more(c, ']', "Invalid character following value in Json array, expected ',' or ']'")) break;
            }
        }
        const size_t n = mElements.size() - base;
        auto* a = make<JsonArrayData, Json>(n);
        a->items = a->inlineItems();
        JsonStorage::relocate(a->items, mElements.at(base), n);
        a->size = a->capacity = n;
        mElements.dropTo(base);
        return JsonStorage::adopt(TYPE_Array, a);
    }

    // The text as a string value, in the store when it is longer than a value holds.
    Json stored(StringRange text) {
        const size_t n = text.size();
        if (n <= kShortString) {
            Json j;
            // Text in the window may be read past its end up to the window's end.
            if (mTextInWindow && size_t(mEnd - text.begin) >= kShortString) JsonStorage::setShortStringFrom(j, text.begin, n);
            else JsonStorage::setShortString(j, text.begin, n);
            return j;
        }
        auto* s = make<JsonStringData, char>(n);
        s->size = n;
        memcpy(s->bytes(), text.begin, n);
        return JsonStorage::adopt(TYPE_String, s);
    }

    // From after the opening quote to after the closing one: the string's bytes, checked as
    // UTF-8. Most strings lie whole in the window without escapes and are taken from there;
    // the others are decoded into mScratch, valid until the next string.
    StringRange stringText() {
        const char* start = mCur;
        uint64_t high = 0;
        const char* p = stringRunEnd(mCur, mEnd, high);
        if (p != mEnd && *p == '"') {
            mCur = p + 1;
            if (high) checkJsonText(start, p);
            mTextInWindow = true;
            return {start, p};
        }
        mTextInWindow = false;
        mScratch.assign(start, p);
        mCur = p;
        stringBody(mScratch);
        checkJsonText(mScratch.data(), mScratch.data() + mScratch.size());
        return mScratch;
    }

    int hexDigit() {
        int c = next();
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        if (c == kEof) throw std::runtime_error("EOF encountered while reading Json string");
        throw std::runtime_error("invalid hex digit following \\u escape in Json string");
    }

    uint32_t unit() {
        uint32_t u = 0;
        for (int i = 0; i < 4; ++i) u = (u << 4) | uint32_t(hexDigit());
        return u;
    }

    // From after the opening quote to after the closing one; bytes other than escapes are copied
    // unchanged, a run at a time.
    void stringBody(std::string& s) {
        while (true) {
            const char* run = mCur;
            mCur = stringRunEnd(mCur, mEnd);
            s.append(run, size_t(mCur - run));
            int c = next();
            if (c == kEof) throw std::runtime_error("EOF encountered while reading Json string");
            if (c == '"') return;
            if (c != '\\') {  // from a buffer without a get area
                s += char(c);
                continue;
            }
            c = next();
            switch (c) {
            case kEof: throw std::runtime_error("EOF encountered while reading Json string");
            case '"': case '\\': case '/': s += char(c); break;
            case 'b': s += '\b'; break;
            case 'f': s += '\f'; break;
            case 'n': s += '\n'; break;
            case 'r': s += '\r'; break;
            case 't': s += '\t'; break;
            case 'v': s += '\v'; break;
            case 'u': {
                uint32_t u = unit();
                if (u >= 0xD800 && u <= 0xDBFF) {
                    if (next() != '\\' || next() != 'u') throw std::runtime_error("malformed UTF-16 sequence");
                    uint32_t low = unit();
                    if (low < 0xDC00 || low > 0xDFFF) throw std::runtime_error("malformed UTF-16 sequence");
                    appendUtf8(s, 0x10000 + ((u & 0x3FF) << 10) + (low & 0x3FF));
                } else if (u >= 0xDC00 && u <= 0xDFFF) {
                    throw std::runtime_error("malformed UTF-16 sequence");
                } else {
                    appendUtf8(s, u);
                }
                break;
            }
            default: throw std::runtime_error("invalid \\ escape in Json string");
            }
        }
    }

    // What a double's stream extraction would take: sign, digits, point, digits, exponent. An
    // integer of up to 19 digits is converted directly (the conversion rounds as strtod does).
    Json number(int first) {
        // An integer that ends inside the window: straight from there.
        if (first != '-') {
            uint64_t integer = uint64_t(first - '0');
            const char* q = mCur;
            while (q != mEnd && *q >= '0' && *q <= '9' && q - mCur < 18) integer = integer * 10 + uint64_t(*q++ - '0');
            if (q != mEnd && !(*q >= '0' && *q <= '9') && *q != '.' && *q != 'e' && *q != 'E') {
                mCur = q;
                return Json::makeNumber(double(integer));
            }
        }
        std::string& text = mText;
        text.assign(1, char(first));
        uint64_t integer = 0;
        size_t integerDigits = 0;
        if (first != '-') {
            integer = uint64_t(first - '0');
            integerDigits = 1;
        }
        for (int c = peek(); c >= '0' && c <= '9'; c = peek()) {
            text += char(next());
            integer = integer * 10 + uint64_t(c - '0');
            ++integerDigits;
        }
        int c = peek();
        if (integerDigits > 0 && integerDigits <= 19 && c != '.' && c != 'e' && c != 'E')
            return Json::makeNumber(first == '-' ? -double(integer) : double(integer));
        auto digits = [&] {
            size_t n = 0;
            for (int d = peek(); d >= '0' && d <= '9'; d = peek()) {
                text += char(next());
                ++n;
            }
            return n;
        };
        size_t mantissa = integerDigits;
        if (peek() == '.') {
            text += char(next());
            mantissa += digits();
        }
        bool ok = mantissa > 0;
        if (ok && (peek() == 'e' || peek() == 'E')) {
            text += char(next());
            if (peek() == '+' || peek() == '-') text += char(next());
            ok = digits() > 0;
        }
        if (!ok) throw std::runtime_error("Parse of number failed while reading Json string");
        char* end = nullptr;
        double d = strtod(text.c_str(), &end);
        if (end != text.c_str() + text.size()) throw std::runtime_error("Parse of number failed while reading Json string");
        // Overflow fails as in the stream extraction; an infinity could only be written back as null.
        if (std::isinf(d)) throw std::runtime_error("Parse of number failed while reading Json string");
        return Json::makeNumber(d);
    }

    Json word(int first) {
        // The three words straight from the window when it holds the byte after them.
        auto rest = [&](const char* tail, size_t n) {
            return size_t(mEnd - mCur) > n && memcmp(mCur, tail, n) == 0 && !isWordChar(static_cast<unsigned char>(mCur[n]));
        };
        if (first == 't' && rest("rue", 3)) return mCur += 3, Json::makeBoolean(true);
        if (first == 'f' && rest("alse", 4)) return mCur += 4, Json::makeBoolean(false);
        if (first == 'n' && rest("ull", 3)) return mCur += 3, Json();
        std::string& w = mText;
        w.assign(1, char(first));
        for (int c = peek(); isWordChar(c); c = peek()) w += char(next());
        if (w == "null") return Json();
        if (w == "true") return Json::makeBoolean(true);
        if (w == "false") return Json::makeBoolean(false);
        throw std::runtime_error("invalid token encountered while reading Json value: " + w);
    }

    std::istream& mIn;
    std::streambuf* mBuf;
    const char* mCur = nullptr;
    const char* mEnd = nullptr;
    bool mEof = false;
    std::string mText;     // number and word text; neither recurses
    std::string mScratch;  // a string with escapes, or cut by the window's end
    bool mTextInWindow = false;  // the last string's text lies in the window, not in mScratch
    JsonArena* mArena = nullptr;
    size_t mCreated = 0;   // data made in the store
    JsonStack<JsonMember> mMembers;
    JsonStack<Json> mElements;
};

Json Json::readFrom(std::istream& in) {
    TextReader reader(in);
    try {
        Json v = reader.read();
        reader.finish();
        return v;
    } catch (...) {
        reader.finish();
        throw;
    }
}

} // namespace qo
