#include "qo/json.h"

#include <charconv>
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
    for (const char* p = text.begin; p != text.end;) {
        if (static_cast<unsigned char>(*p) < 0x80) ++p;  // most text is ASCII
        else decodeUtf8Char(p, text.end);
    }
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
        uint32_t c = decodeUtf8Char(p, text.end);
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

// Reads through the stream's buffer directly; the stream is left right after the value.
class Reader {
public:
    explicit Reader(std::istream& in) : mIn(in), mBuf(in.rdbuf()) {}

    Json value(int depth) {
        int c = skipWhite();
        switch (c) {
        case '{': return object(depth + 1);
        case '[': return array(depth + 1);
        case '"': {
            std::string s = stringBody();
            return Json::makeString(s);
        }
        default: break;
        }
        if ((c >= '0' && c <= '9') || c == '-') {
            unget();
            return number();
        }
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '$' || c == '_') return word(char(c));
        throw std::runtime_error("invalid character encountered while reading Json value");
    }

    void finish() {
        if (mEof) mIn.setstate(std::ios::eofbit);
    }

private:
    static constexpr int kEof = std::char_traits<char>::eof();

    int next() {
        int c = mBuf ? mBuf->sbumpc() : kEof;
        if (c == kEof) mEof = true;
        return c;
    }
    void unget() { mBuf->sungetc(); }
    int peek() { return mBuf ? mBuf->sgetc() : kEof; }

    int skipWhite() {
        while (true) {
            int c = next();
            if (c == kEof) throw std::runtime_error("EOF encountered while skipping whitespace");
            if (static_cast<unsigned char>(c) >= 33) return c;
        }
    }

    void checkDepth(int depth) {
        if (depth > Json::kMaxDepth) throw std::runtime_error("Json value nested deeper than 512 levels");
    }

    Json object(int depth) {
        checkDepth(depth);
        Json o = Json::makeObject();
        int c = skipWhite();
        if (c == '}') return o;
        unget();
        while (true) {
            c = skipWhite();
            if (c != '"') throw std::runtime_error("Invalid key in Json object, must be a quoted string");
            std::string key = stringBody();
            // Keys are written back as JSON strings as well, so they must be UTF-8 like values.
            for (const char *p = key.data(), *e = p + key.size(); p != e;) decodeUtf8Char(p, e);
            c = skipWhite();
            if (c != ':') throw std::runtime_error("Invalid character following key in Json object, expected ':'");
            Json v = value(depth);
            o.set(StringRange(key), v);
            c = skipWhite();
            if (c == ',') continue;
            if (c == '}') return o;
            throw std::runtime_error("Invalid character following member in Json object, expected ',' or '}'");
        }
    }

    Json array(int depth) {
        checkDepth(depth);
        Json a = Json::makeArray();
        int c = skipWhite();
        if (c == ']') return a;
        unget();
        while (true) {
            a.push_back(value(depth));
            c = skipWhite();
            if (c == ',') continue;
            if (c == ']') return a;
            throw std::runtime_error("Invalid character following value in Json array, expected ',' or ']'");
        }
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

    std::string stringBody() {
        std::string s;
        while (true) {
            int c = next();
            if (c == kEof) throw std::runtime_error("EOF encountered while reading Json string");
            if (c == '"') return s;
            if (c != '\\') {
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

    // What a double's stream extraction would take: sign, digits, point, digits, exponent.
    Json number() {
        std::string text;
        auto digits = [&] {
            size_t n = 0;
            for (int c = peek(); c >= '0' && c <= '9'; c = peek()) {
                text += char(next());
                ++n;
            }
            return n;
        };
        if (peek() == '-') text += char(next());
        size_t mantissa = digits();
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

    Json word(char first) {
        std::string w(1, first);
        for (int c = peek(); (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '$' || c == '_'; c = peek())
            w += char(next());
        if (w == "null") return Json();
        if (w == "true") return Json::makeBoolean(true);
        if (w == "false") return Json::makeBoolean(false);
        throw std::runtime_error("invalid token encountered while reading Json value: " + w);
    }

    std::istream& mIn;
    std::streambuf* mBuf;
    bool mEof = false;
};

} // namespace

Json Json::readFrom(std::istream& in) {
    Reader reader(in);
    try {
        Json v = reader.value(0);
        reader.finish();
        return v;
    } catch (...) {
        reader.finish();
        throw;
    }
}

} // namespace qo
