/*
 * Splits URIs into parts, percent-encodes text, and edits query parameters and stacked schemes
 * such as a+b:. Parsing copies nothing: each part is a range into the caller's text, which must
 * outlive it. A part that is absent becomes an empty range at the place where it would stand, and
 * the has... tests and the editing functions depend on those positions. The editing functions
 * build a new string from the untouched stretches of the old one. Nothing here decodes percent
 * escapes, so names and values are compared and returned as written.
 */
#include "qo/uri.h"

#include <array>
#include <cstring>

namespace qo {

namespace {

// Two bits, because a scheme must begin with a letter but may go on with digits, '+', '-' and '.'
// as well: "a2:" has a scheme, "2a:" has none.
constexpr unsigned char kSchemeBegin = 1;
constexpr unsigned char kSchemeContinue = 2;

// Constant tables: ready before any static constructor of another file could parse a URI.
constexpr std::array<unsigned char, 256> makeSchemeTable() {
    std::array<unsigned char, 256> t{};
    for (int c = 'a'; c <= 'z'; ++c) t[size_t(c)] = t[size_t(c - 'a' + 'A')] = kSchemeBegin | kSchemeContinue;
    for (int c = '0'; c <= '9'; ++c) t[size_t(c)] = kSchemeContinue;
    t['+'] = t['-'] = t['.'] = kSchemeContinue;
    return t;
}
constexpr std::array<unsigned char, 256> kSchemeChars = makeSchemeTable();

constexpr std::array<bool, 256> makeUnreserved() {
    std::array<bool, 256> t{};
    for (const char* p = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._~-"; *p; ++p)
        t[static_cast<unsigned char>(*p)] = true;
    return t;
}
constexpr std::array<bool, 256> UNRESERVED_SET = makeUnreserved();
constexpr char HEX[] = "0123456789abcdef";

unsigned char byteAt(const char* p) { return static_cast<unsigned char>(*p); }

void append(std::string& out, StringRange r) {
    // Skipping an empty range also keeps null pointers away from append.
    if (!r.empty()) out.append(r.begin, r.size());
}

} // namespace

// [SECTION] Components

void Uri::parse() {
    const char* b = text.begin;
    const char* e = text.end;
    const char* rest = b;
    scheme = StringRange(b, b);
    // The scheme is set only once a ':' is reached through scheme characters. In "a/b:c" the '/'
    // ends the search, so the whole text becomes the path.
    if (b != e && (kSchemeChars[byteAt(b)] & kSchemeBegin)) {
        for (const char* p = b + 1; p != e; ++p) {
            if (*p == ':') {
                scheme = StringRange(b, p);
                rest = p + 1;
                break;
            }
            if (!(kSchemeChars[byteAt(p)] & kSchemeContinue)) break;
        }
    }
    const char* p = rest;
    authority = StringRange(rest, rest);
    // The length test guards the two reads. "//h/p" without a scheme has an authority too.
    if (e - rest >= 2 && rest[0] == '/' && rest[1] == '/') {
        p = rest + 2;
        while (p != e && *p != '/' && *p != '?' && *p != '#') ++p;
        authority = StringRange(rest + 2, p);
    }
    const char* pathStart = p;
    while (p != e && *p != '?' && *p != '#') ++p;
    path = StringRange(pathStart, p);
    query = StringRange(p, p);
    if (p != e && *p == '?') {
        const char* q = ++p;
        while (p != e && *p != '#') ++p;
        query = StringRange(q, p);
    }
    fragment = StringRange(p, p);
    // The fragment runs to the end of the text, so further '#' characters belong to it.
    if (p != e && *p == '#') fragment = StringRange(p + 1, e);
}

// With a scheme, its ':' lies at scheme.end, ahead of the authority. The order of the tests
// matters: without the first, scheme.end could be the end of the text and must not be read.
bool Uri::hasScheme() const { return scheme.end < authority.begin && *scheme.end == ':'; }

bool Uri::hasAuthority() const {
    return authority.begin - scheme.end >= 2 && authority.begin[-2] == '/' && authority.begin[-1] == '/';
}

// A lone '?' moves query.begin one past path.end, so a present but empty query counts, while an
// absent one starts at path.end itself.
bool Uri::hasQuery() const { return query.begin > path.end && query.begin[-1] == '?'; }

bool Uri::hasFragment() const { return fragment.begin > query.end && fragment.begin[-1] == '#'; }

// For "a+b:x" this is "a"; a scheme without '+' is returned whole.
StringRange Uri::topScheme() const {
    const char* plus = static_cast<const char*>(
        scheme.empty() ? nullptr : std::memchr(scheme.begin, '+', scheme.size()));
    return plus ? StringRange(scheme.begin, plus) : scheme;
}

// Removes the outermost scheme: "a+b:x" becomes "b:x", and "b:x" becomes "x". The result is a
// range into the same text.
StringRange Uri::popScheme() const {
    if (!hasScheme()) return text;
    const char* plus = static_cast<const char*>(std::memchr(scheme.begin, '+', scheme.size()));
    return StringRange(plus ? plus + 1 : scheme.end + 1, text.end);
}

void UriAuthority::parse() {
    const char* b = text.begin;
    const char* e = text.end;
    // Splits at the first ':' after h. "h" and "h:" both give an empty port.
    auto hostAndPort = [&](const char* h) {
        const char* c = h;
        while (c != e && *c != ':') ++c;
        host = StringRange(h, c);
        port = c == e ? StringRange(e, e) : StringRange(c + 1, e);
    };
    // The first ':' or '@' decides the form. An '@' means a user without a password; a ':' may end
    // either a user or a host, which only a later '@' can settle.
    const char* p = b;
    while (p != e && *p != ':' && *p != '@') ++p;
    if (p == e) {
        user = password = StringRange(b, b);
        host = StringRange(b, e);
        port = StringRange(e, e);
    } else if (*p == '@') {
        user = StringRange(b, p);
        password = StringRange(p, p);
        hostAndPort(p + 1);
    } else {
        const char* at = p + 1;
        while (at != e && *at != '@') ++at;
        // With an '@' further on, "u:p@h:80" gives u, p, h and 80. Without one, "h:80" is a host
        // and a port, and user and password are empty.
        if (at != e) {
            user = StringRange(b, p);
            password = StringRange(p + 1, at);
            hostAndPort(at + 1);
        } else {
            user = password = StringRange(b, b);
            host = StringRange(b, p);
            port = StringRange(p + 1, e);
        }
    }
}

namespace {

// Reads one parameter from p on. Leading '&' characters are skipped, so "a&&b" has two parameters,
// not three. At the end both ranges are empty and lie at the end of the text. "a" and "a=" both
// have an empty value.
void scanParameter(UriQuery& q, const char* p) {
    const char* e = q.text.end;
    while (p != e && *p == '&') ++p;
    if (p == e) {
        q.name = q.value = StringRange(e, e);
        return;
    }
    const char* n = p;
    while (p != e && *p != '&' && *p != '=') ++p;
    q.name = StringRange(n, p);
    if (p != e && *p == '=') {
        // Only the first '=' separates, so "a=b=c" has the value "b=c".
        const char* v = ++p;
        while (p != e && *p != '&') ++p;
        q.value = StringRange(v, p);
    } else {
        q.value = StringRange(p, p);
    }
}

} // namespace

void UriQuery::parseFirst() { scanParameter(*this, text.begin); }

// value.end is the '&' after the current parameter or the end of the text, so parseFirst must have
// run before.
void UriQuery::parseNext() { scanParameter(*this, value.end); }

// On success name and value stay on the first match for the caller to read.
bool UriQuery::find(StringRange wanted) {
    for (parseFirst(); !atEnd(); parseNext())
        if (name == wanted) return true;
    return false;
}

// [SECTION] Encoding

void uriEncodeAppend(std::string& out, StringRange text, bool plusForSpace, const char* extra) {
    // A local copy, so that the shared table is never written.
    std::array<bool, 256> pass = UNRESERVED_SET;
    // The characters of extra pass unencoded for this call only; extra must be a NUL-terminated
    // string, possibly empty.
    for (const char* x = extra; *x; ++x) pass[byteAt(x)] = true;
    out.reserve(out.size() + text.size());
    for (const char* p = text.begin; p != text.end; ++p) {
        unsigned char c = byteAt(p);
        // With plusForSpace, "a b+c" becomes "a+b%2bc": a real '+' is encoded, unless extra lists
        // it, and so stays distinct from a space.
        if (pass[c]) {
            out += char(c);
        } else if (plusForSpace && c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
}

std::string uriEncode(StringRange text, bool plusForSpace, const char* extra) {
    std::string out;
    uriEncodeAppend(out, text, plusForSpace, extra);
    return out;
}

// [SECTION] Query parameters

std::string uriGetParameter(StringRange uri, StringRange name) {
    Uri u(uri);
    UriQuery q(u.query);
    // A missing parameter and one with an empty value both give an empty string.
    return q.find(name) ? q.value.str() : std::string();
}

namespace {

// Rewrites the query: parameters named `name` are dropped, except that with `value` set the
// first of them is replaced (or the pair is appended when there is none).
std::string editParameters(StringRange uri, StringRange name, const StringRange* value) {
    // Setting a to 9 in "p?a=1&b=2&a=3#f" gives "p?a=9&b=2#f"; erasing a gives "p?b=2#f".
    Uri u(uri);
    std::string out;
    append(out, StringRange(u.text.begin, u.path.end));
    bool first = true;
    auto separator = [&] {
        // The '?' is written with the first parameter kept, so a query that loses its last
        // parameter loses the '?' too.
        out += first ? '?' : '&';
        first = false;
    };
    auto writeNew = [&] {
        separator();
        append(out, name);
        // An empty value writes the bare name without '='.
        if (!value->empty()) {
            out += '=';
            append(out, *value);
        }
    };
    bool written = false;
    UriQuery q(u.query);
    for (q.parseFirst(); !q.atEnd(); q.parseNext()) {
        if (!(q.name == name)) {
            separator();
            // Copying from name to value in one piece keeps the '=' and any escapes just as they
            // were.
            append(out, StringRange(q.name.begin, q.value.end));
        } else if (value && !written) {
            writeNew();
            written = true;
        }
    }
    if (value && !written) writeNew();
    // query.end is where the '#' stands, if there is one, so the fragment is copied with its mark.
    append(out, StringRange(u.query.end, u.text.end));
    return out;
}

} // namespace

// name and value go in as given; characters such as '&' or '#' in them must be encoded beforehand.
std::string uriSetParameter(StringRange uri, StringRange name, StringRange value) {
    return editParameters(uri, name, &value);
}

std::string uriEraseParameter(StringRange uri, StringRange name) { return editParameters(uri, name, nullptr); }

// [SECTION] Scheme stack

std::string uriTopScheme(StringRange uri) { return Uri(uri).topScheme().str(); }

std::string uriPopScheme(StringRange uri) { return Uri(uri).popScheme().str(); }

// Pushing a onto "b:x" gives "a+b:x", and onto "x" gives "a:x". An empty scheme leaves the URI as
// it is.
std::string uriPushScheme(StringRange uri, StringRange scheme) {
    if (scheme.empty()) return uri.str();
    std::string out = scheme.str();
    out += Uri(uri).hasScheme() ? '+' : ':';
    append(out, uri);
    return out;
}

} // namespace qo
