/*
 * Reads JSON text into a tree of JsonValue objects and writes such a tree back as compact text.
 * JsonValue::read hands the text to a JsonReader, a recursive descent parser: value() calls itself
 * for nested elements and members, and all levels share one cursor into the text. Malformed input
 * ends in a std::runtime_error, so a caller gets a whole value or none. The accessors then convert
 * the finished tree without changing it.
 */
#include "update/json_lite.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace update::detail {
namespace {
// member() returns a reference to this for an absent key, so it has to outlive the call. A member
// that is found lives only as long as its object.
const JsonValue kNull;
// Each nested array or object costs a level of recursion in value(), so this bounds the stack. The
// outermost value has depth 0: depth 128 is still read, 129 throws.
constexpr int kMaxDepth = 128;  // the input comes from the network
}

const JsonValue& JsonValue::member(const std::string& key) const {
    if (mType != Object) throw std::runtime_error("Json value isn't an object");
    for (const auto& [k, v] : mMembers)
        if (k == key) return v;
    return kNull;
}

const std::vector<JsonValue>& JsonValue::elements() const {
    if (mType != Array) throw std::runtime_error("Json value isn't an array");
    return mElements;
}

// A string comes back raw here, while toText() quotes and escapes it: a"b stays a"b here and
// becomes "a\"b" there. `def` must point to text whenever the value can be null.
std::string JsonValue::asString(const char* def) const {
    switch (mType) {
    case Null: return def;
    case String: return mString;
    default: return toText();
    }
}

bool JsonValue::asBoolean(bool def) const {
    switch (mType) {
    case Null: return def;
    case Boolean: return mBool;
    case Number: return mNumber != 0 || mNumber != mNumber;
    // The content is not looked at: "false" and "0" are both true.
    case String: return !mString.empty();
    case Array: return !mElements.empty();
    case Object: return !mMembers.empty();
    }
    return def;
}

static void quote(std::string& out, const std::string& s) {
    out += '"';
    // Unsigned, so that bytes from 0x80 up do not compare as negative and fall under the control
    // characters; UTF-8 passes through unchanged.
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char esc[8];
                snprintf(esc, sizeof esc, "\\u%04x", c);
                out += esc;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
}

std::string JsonValue::toText() const {
    std::string out;
    switch (mType) {
    case Null: return "null";
    case Boolean: return mBool ? "true" : "false";
    case Number: {
        char buf[32];
        // Six significant digits lose precision: 1234567 is written as 1.23457e+06, which does not
        // read back as the same number.
        snprintf(buf, sizeof buf, "%g", mNumber);
        return buf;
    }
    case String: quote(out, mString); return out;
    case Array:
        out = "[";
        for (size_t i = 0; i < mElements.size(); ++i) out += (i ? "," : "") + mElements[i].toText();
        return out + "]";
    case Object:
        out = "{";
        for (size_t i = 0; i < mMembers.size(); ++i) {
            if (i) out += ",";
            quote(out, mMembers[i].first);
            out += ":" + mMembers[i].second.toText();
        }
        return out + "}";
    }
    return out;
}

// Borrows the text: `p` and `end` point into the caller's buffer, which must stay valid while the
// reader works. `p` is the next unread character and may equal `end`, so it is dereferenced only
// after skip() or a check against `end`.
class JsonReader {
public:
    explicit JsonReader(qo::StringRange t) : p(t.begin), end(t.end) {}

    // Accepts whitespace before the value and leaves `p` just behind its last character;
    // whitespace and separators after it are left to the caller.
    JsonValue value(int depth) {
        if (depth > kMaxDepth) throw std::runtime_error("Json value nested too deeply");
        skip();
        JsonValue v;
        char c = *p;
        if (c == '{') {
            ++p;
            v.mType = JsonValue::Object;
            skip();
            if (*p == '}') {
                ++p;
                return v;
            }
            // Each round demands a key, so a trailing comma as in {"a":1,} fails with the key
            // error.
            for (;;) {
                skip();
                if (*p != '"') throw std::runtime_error("Invalid key in Json object, must be a quoted string");
                ++p;
                std::string key = string();
                skip();
                if (*p != ':') throw std::runtime_error("Invalid character following key in Json object, expected ':'");
                ++p;
                JsonValue m = value(depth + 1);
                bool replaced = false;
                // A later duplicate takes the place of the first: {"a":1,"b":2,"a":3} gives a=3,
                // then b=2. A later null removes the member, so {"a":1,"a":null} ends empty.
                // Erasing invalidates the iterator, so the loop must stop there.
                for (auto it = v.mMembers.begin(); it != v.mMembers.end(); ++it) {
                    if (it->first == key) {
                        if (m.mType == JsonValue::Null) v.mMembers.erase(it);
                        else it->second = std::move(m);
                        replaced = true;
                        break;
                    }
                }
                if (!replaced && m.mType != JsonValue::Null) v.mMembers.emplace_back(std::move(key), std::move(m));
                skip();
                if (*p == ',') {
                    ++p;
                    continue;
                }
                if (*p == '}') {
                    ++p;
                    return v;
                }
                throw std::runtime_error("Invalid character following member in Json object, expected ',' or '}'");
            }
        }
        if (c == '[') {
            ++p;
            v.mType = JsonValue::Array;
            skip();
            if (*p == ']') {
                ++p;
                return v;
            }
            // An element must follow each comma: in [1,] the nested value() meets the bracket and
            // throws.
            for (;;) {
                v.mElements.push_back(value(depth + 1));
                skip();
                if (*p == ',') {
                    ++p;
                    continue;
                }
                if (*p == ']') {
                    ++p;
                    return v;
                }
                throw std::runtime_error("Invalid character following value in Json array, expected ',' or ']'");
            }
        }
        if (c == '"') {
            ++p;
            v.mType = JsonValue::String;
            v.mString = string();
            return v;
        }
        if ((c >= '0' && c <= '9') || c == '-') {
            // strtod needs a terminated string, which a range does not promise, so the characters
            // that can belong to a number are copied out first.
            std::string digits;
            while (p != end && (std::isdigit(static_cast<unsigned char>(*p)) || *p == '-' || *p == '+' || *p == '.' ||
                                *p == 'e' || *p == 'E'))
                digits += *p++;
            char* stop = nullptr;
            v.mNumber = std::strtod(digits.c_str(), &stop);
            if (stop == digits.c_str()) throw std::runtime_error("Parse of number failed while reading Json string");
            // Gives back what strtod did not use: for 1-2 three characters are collected and one
            // is used, so `p` moves back two, to the minus sign.
            p -= digits.size() - static_cast<size_t>(stop - digits.c_str());
            v.mType = JsonValue::Number;
            return v;
        }
        if (std::isalpha(static_cast<unsigned char>(c)) || c == '$' || c == '_') {
            // The whole word is collected before it is compared, so that nullable is an invalid
            // token and not null with something behind it.
            std::string word;
            while (p != end && (std::isalnum(static_cast<unsigned char>(*p)) || *p == '$' || *p == '_')) word += *p++;
            if (word == "null") return v;
            if (word == "true" || word == "false") {
                v.mType = JsonValue::Boolean;
                v.mBool = word == "true";
                return v;
            }
            throw std::runtime_error("invalid token encountered while reading Json value: " + word);
        }
        throw std::runtime_error("invalid character encountered while reading Json value");
    }

private:
    // Every byte up to and including the space counts as whitespace. Throwing at the end of the
    // text is what lets value() read *p straight after a call.
    void skip() {
        while (p != end && static_cast<unsigned char>(*p) < 33) ++p;
        if (p == end) throw std::runtime_error("EOF encountered while skipping whitespace");
    }

    // Encodes one code point in one to four bytes, with six bits in each continuation byte: 0x20ac
    // becomes e2 82 ac.
    static void utf8(std::string& out, unsigned cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xc0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xe0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (cp & 0x3f));
        }
    }

    // Takes exactly four hex digits of either case, most significant first, and leaves `p` behind
    // them.
    unsigned hex4() {
        unsigned v = 0;
        for (int i = 0; i < 4; ++i) {
            if (p == end) throw std::runtime_error("EOF encountered while reading Json string");
            char c = *p++;
            v <<= 4;
            if (c >= '0' && c <= '9') v |= c - '0';
            else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
            else throw std::runtime_error("invalid hex digit following \\u escape in Json string");
        }
        return v;
    }

    // Entered with `p` behind the opening quote, left with it behind the closing one. Bytes other
    // than the quote and the backslash are copied as they stand, so raw line breaks are accepted
    // and UTF-8 is not checked.
    std::string string() {
        std::string out;
        for (;;) {
            if (p == end) throw std::runtime_error("EOF encountered while reading Json string");
            char c = *p++;
            if (c == '"') return out;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (p == end) throw std::runtime_error("EOF encountered while reading Json string");
            c = *p++;
            switch (c) {
            case '"': case '\\': case '/': out += c; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'v': out += '\v'; break;
            case 'u': {
                unsigned u = hex4();
                // The branch below consumes a low surrogate together with its high one, so one
                // that turns up here has no partner.
                if (u >= 0xdc00 && u <= 0xdfff) throw std::runtime_error("malformed UTF-16 sequence");
                if (u >= 0xd800 && u <= 0xdbff) {
                    // The length is tested first, so that p[0] and p[1] stay inside the text.
                    if (end - p < 2 || p[0] != '\\' || p[1] != 'u') throw std::runtime_error("malformed UTF-16 sequence");
                    p += 2;
                    unsigned lo = hex4();
                    if (lo < 0xdc00 || lo > 0xdfff) throw std::runtime_error("malformed UTF-16 sequence");
                    u = 0x10000 + ((u - 0xd800) << 10) + (lo - 0xdc00);
                }
                utf8(out, u);
                break;
            }
            default: throw std::runtime_error("invalid \\ escape in Json string");
            }
        }
    }

    const char* p;
    const char* end;
};

JsonValue JsonValue::read(qo::StringRange text) {
    JsonReader reader(text);
    return reader.value(0);
}

} // namespace update::detail
