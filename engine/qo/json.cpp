#include "qo/json.h"

#include <charconv>
#include <climits>
#include <cstring>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "qo/counted.h"
#include "qo/die.h"
#include "qo/strutil.h"

namespace qo {

class JsonData : public Counted {};

} // namespace qo

namespace {

struct JsonStringData : qo::JsonData {
    std::string value;
};
struct JsonArrayData : qo::JsonData {
    std::vector<qo::Json> values;
};
struct JsonObjectData : qo::JsonData {
    JsonObjectData() { members.max_load_factor(1.0f); }
    qo::Json::ObjectMap members;
};

} // namespace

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

} // namespace

// [SECTION] Value

Json::Json(const Json& other) : mType(other.mType), mBits(other.mBits) {
    if (mType >= TYPE_String) mData->addRef();
}

Json::Json(Json&& other) noexcept : mType(other.mType), mBits(other.mBits) {
    other.mType = TYPE_Null;
    other.mBits = 0;
}

Json& Json::operator=(const Json& other) {
    if (this == &other) return *this;
    if (other.mType >= TYPE_String) other.mData->addRef();
    Json old(std::move(*this));
    mType = other.mType;
    mBits = other.mBits;
    return *this;
}

Json& Json::operator=(Json&& other) noexcept {
    if (this == &other) return *this;
    Json old(std::move(*this));
    mType = other.mType;
    mBits = other.mBits;
    other.mType = TYPE_Null;
    other.mBits = 0;
    return *this;
}

Json::~Json() {
    if (mType >= TYPE_String) mData->dropRef();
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
    auto* data = new JsonStringData;
    data->value = text.str();
    Json j;
    j.mType = TYPE_String;
    j.mData = data;
    data->addRef();
    return j;
}

Json Json::makeArray(size_t count) {
    auto* data = new JsonArrayData;
    data->values.resize(count);
    Json j;
    j.mType = TYPE_Array;
    j.mData = data;
    data->addRef();
    return j;
}

Json Json::makeObject() {
    auto* data = new JsonObjectData;
    Json j;
    j.mType = TYPE_Object;
    j.mData = data;
    data->addRef();
    return j;
}

namespace {
const std::string& str(const Json& j, JsonData* d) { (void)j; return static_cast<JsonStringData*>(d)->value; }
std::vector<Json>& arr(JsonData* d) { return static_cast<JsonArrayData*>(d)->values; }
Json::ObjectMap& obj(JsonData* d) { return static_cast<JsonObjectData*>(d)->members; }
[[noreturn]] void badType() { die("unexpected type for Json value"); }
} // namespace

bool Json::asBoolean(bool def) const {
    switch (mType) {
    case TYPE_Null: return def;
    case TYPE_Boolean: return mBool;
    case TYPE_Number: return mNumber != 0 || std::isnan(mNumber);
    case TYPE_String: return !str(*this, mData).empty();
    case TYPE_Array: return !arr(mData).empty();
    case TYPE_Object: return !obj(mData).empty();
    }
    badType();
}

double Json::asNumber(double def) const {
    switch (mType) {
    case TYPE_Null: return def;
    case TYPE_Boolean: return mBool ? 1 : 0;
    case TYPE_Number: return mNumber;
    case TYPE_String: {
        std::istringstream in(str(*this, mData));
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
    case TYPE_String: return str(*this, mData);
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
    if (mType != TYPE_Array) throw std::runtime_error("Json value isn't an array");
    return arr(mData).size();
}

Json Json::get(size_t index, const Json& def) const {
    if (mType != TYPE_Array) throw std::runtime_error("Json value isn't an array");
    const auto& v = arr(mData);
    return index < v.size() ? v[index] : def;
}

void Json::push_back(const Json& v) {
    if (mType != TYPE_Array) throw std::runtime_error("Json value isn't an array");
    arr(mData).push_back(v);
}

void Json::set(size_t index, const Json& v) {
    if (mType != TYPE_Array) throw std::runtime_error("Json value isn't an array");
    auto& a = arr(mData);
    if (index >= a.size()) a.resize(index + 1);
    a[index] = v;
}

size_t Json::numKeys() const {
    if (mType != TYPE_Object) throw std::runtime_error("Json value isn't an object");
    return obj(mData).size();
}

bool Json::hasKey(StringRange key) const {
    if (mType != TYPE_Object) throw std::runtime_error("Json value isn't an object");
    return obj(mData).count(key.str()) != 0;
}

Json Json::get(StringRange key, const Json& def) const {
    if (mType != TYPE_Object) throw std::runtime_error("Json value isn't an object");
    const auto& m = obj(mData);
    auto it = m.find(key.str());
    return it == m.end() ? def : it->second;
}

void Json::set(StringRange key, const Json& v) {
    if (mType != TYPE_Object) throw std::runtime_error("Json value isn't an object");
    auto& m = obj(mData);
    if (v.isNull()) m.erase(key.str());
    else m[key.str()] = v;
}

Json::ObjectMap::const_iterator Json::object_begin() const {
    if (mType != TYPE_Object) throw std::runtime_error("Json value isn't an object");
    return obj(mData).begin();
}

Json::ObjectMap::const_iterator Json::object_end() const {
    if (mType != TYPE_Object) throw std::runtime_error("Json value isn't an object");
    return obj(mData).end();
}

bool operator==(const Json& a, const Json& b) {
    if (a.mType != b.mType) return false;
    switch (a.mType) {
    case Json::TYPE_Null: return true;
    case Json::TYPE_Boolean: return a.mBool == b.mBool;
    case Json::TYPE_Number: return a.mNumber == b.mNumber;
    case Json::TYPE_String: return str(a, a.mData) == str(b, b.mData);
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
    case TYPE_String: appendQuoted(buf, str(*this, mData)); return;
    case TYPE_Array: {
        const auto& a = arr(mData);
        if (a.empty()) {
            buf += "[]";
            return;
        }
        buf += '[';
        bool first = true;
        for (const Json& v : a) {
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
        const auto& m = obj(mData);
        if (m.empty()) {
            buf += "{}";
            return;
        }
        buf += '{';
        bool first = true;
        for (const auto& [key, v] : m) {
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
// being zero after the xor exactly where it matches.
const char* stringRunEnd(const char* p, const char* end) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    for (; end - p >= 8; p += 8) {
        uint64_t w;
        memcpy(&w, p, 8);
        const uint64_t q = w ^ (ones * '"'), b = w ^ (ones * '\\');
        const uint64_t found = (((q - ones) & ~q) | ((b - ones) & ~b)) & highs;
        if (found) return p + (__builtin_ctzll(found) >> 3);
    }
#endif
    while (p != end && *p != '"' && *p != '\\') ++p;
    return p;
}

bool isWordChar(int c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '$' || c == '_';
}

} // namespace

// Recursive reader over a window [mCur, mEnd) of the stream buffer's get area; the stream is
// left right after the value.
class Json::TextReader {
public:
    explicit TextReader(std::istream& in) : mIn(in), mBuf(in.rdbuf()) { window(); }

    Json read() { return value(skipWhite(), 0); }

    void finish() {
        sync();
        if (mEof) mIn.setstate(std::ios::eofbit);
    }

private:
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
        case '"': return string();
        default: break;
        }
        if ((c >= '0' && c <= '9') || c == '-') return number(c);
        if (isWordChar(c)) return word(c);
        throw std::runtime_error("invalid character encountered while reading Json value");
    }

    void checkDepth(int depth) {
        if (depth > Json::kMaxDepth) throw std::runtime_error("Json value nested deeper than 512 levels");
    }

    // Members and elements wait on a stack shared by every level, so that each object's map is
    // sized once for its members and each array's vector holds exactly its elements.
    Json object(int depth) {
        checkDepth(depth);
        Json o = Json::makeObject();
        int c = skipWhite();
        if (c == '}') return o;
        const size_t base = mMembers.size();
        while (true) {
            if (c != '"') throw std::runtime_error("Invalid key in Json object, must be a quoted string");
            mMembers.emplace_back();
            std::string& key = mMembers.back().first;
            stringBody(key);
            // Keys are written back as JSON strings as well, so they must be UTF-8 like values.
            checkJsonText(key.data(), key.data() + key.size());
            c = skipWhite();
            if (c != ':') throw std::runtime_error("Invalid character following key in Json object, expected ':'");
            Json v = value(skipWhite(), depth);
            mMembers[mMembers.size() - 1].second = std::move(v);
            c = skipWhite();
            if (c == ',') {
                c = skipWhite();
                continue;
            }
            if (c == '}') break;
            throw std::runtime_error("Invalid character following member in Json object, expected ',' or '}'");
        }
        ObjectMap& members = static_cast<JsonObjectData*>(o.mData)->members;
        members.reserve(mMembers.size() - base);
        // As set() does, in order: a later duplicate replaces the value, a null removes it.
        for (size_t i = base; i < mMembers.size(); ++i) {
            auto& [key, v] = mMembers[i];
            if (v.isNull()) members.erase(key);
            else members.insert_or_assign(std::move(key), std::move(v));
        }
        mMembers.resize(base);
        return o;
    }

    Json array(int depth) {
        checkDepth(depth);
        Json a = Json::makeArray();
        int c = skipWhite();
        if (c == ']') return a;
        const size_t base = mElements.size();
        while (true) {
            Json v = value(c, depth);
            mElements.push_back(std::move(v));
            c = skipWhite();
            if (c == ',') {
                c = skipWhite();
                continue;
            }
            if (c == ']') break;
            throw std::runtime_error("Invalid character following value in Json array, expected ',' or ']'");
        }
        std::vector<Json>& values = static_cast<JsonArrayData*>(a.mData)->values;
        values.assign(std::make_move_iterator(mElements.begin() + ptrdiff_t(base)), std::make_move_iterator(mElements.end()));
        mElements.resize(base);
        return a;
    }

    Json string() {
        auto* data = new JsonStringData;
        Json j;
        j.mType = TYPE_String;
        j.mData = data;
        data->addRef();
        stringBody(data->value);
        checkJsonText(data->value.data(), data->value.data() + data->value.size());
        return j;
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
    std::string mText;  // number and word text; neither recurses
    std::vector<std::pair<std::string, Json>> mMembers;
    std::vector<Json> mElements;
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
