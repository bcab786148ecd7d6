// Resolution of URI references against a base, and normalisation.
#include <string_view>

#include "qo/uri.h"

namespace qo {

namespace {

void append(std::string& out, StringRange r) {
    if (!r.empty()) out.append(r.begin, r.size());
}

// Removes dot segments, in place, from the path that starts at out[start] and runs to the end
// of `out`. D counts the dots of the current segment; any other byte makes it an ordinary
// segment (D = 3, further dots raise it and change nothing). Empty segments collapse, so the
// result never holds "//" or a "." segment, and ".." segments only as a leading run of a path
// that does not start with "/". Each byte read writes at most one, so writing never overtakes
// reading.
void removeDotSegments(std::string& out, size_t start) {
    size_t w = start;
    int dots = 0;
    // Handles a ".." segment written at out[dd] (already followed by its "/", if any).
    auto dotDot = [&](size_t dd) {
        if (dd == start) return;  // nothing before it to take back
        if (dd - 1 == start) {    // "/.." climbs no further than the root
            w = start + 1;
            return;
        }
        size_t segEnd = dd - 1;  // the "/" before the ".."
        size_t segBegin = segEnd;
        while (segBegin > start && out[segBegin - 1] != '/') --segBegin;
        if (segEnd - segBegin == 2 && out[segBegin] == '.' && out[segBegin + 1] == '.') return;
        w = segBegin;
    };
    for (size_t r = start, n = out.size(); r < n; ++r) {
        char c = out[r];
        if (c == '.') {
            ++dots;
            out[w++] = '.';
        } else if (c != '/') {
            out[w++] = c;
            dots = 3;
        } else if (dots >= 3) {
            out[w++] = '/';
            dots = 0;
        } else if (dots == 1) {
            --w;  // the "." segment goes, and its "/" is never written
            dots = 0;
        } else if (dots == 0) {
            if (w == start) out[w++] = '/';  // only a leading "/" survives an empty segment
        } else {
            out[w++] = '/';
            dots = 0;
            dotDot(w - 3);
        }
    }
    if (dots == 1) --w;
    else if (dots == 2) dotDot(w - 2);
    out.resize(w);
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes a component into `scratch` and encodes it again onto `out`. An escape that is not
// two hexadecimal digits is dropped with its two bytes; a "%" with fewer than two bytes after
// it ends the component.
void recode(std::string& out, std::string& scratch, StringRange component, bool plusForSpace, const char* extra) {
    if (component.empty()) return;
    scratch.clear();
    for (const char* p = component.begin; p != component.end;) {
        if (*p == '%') {
            if (component.end - p < 3) break;
            int hi = hexValue(p[1]), lo = hexValue(p[2]);
            if (hi >= 0 && lo >= 0) scratch += char(hi * 16 + lo);
            p += 3;
        } else {
            scratch += plusForSpace && *p == '+' ? ' ' : *p;
            ++p;
        }
    }
    uriEncodeAppend(out, scratch, plusForSpace, extra);
}

// A path written without a scheme and an authority in front of it whose first segment reads as
// a scheme ("b:c") would make the reference absolute: "./" in front keeps it a path.
void keepRelative(std::string& out, size_t pathStart) {
    const StringRange path(out.data() + pathStart, out.data() + out.size());
    if (Uri(path).hasScheme()) out.insert(pathStart, "./");
}

void lowerAscii(std::string& out, size_t from) {
    for (size_t i = from; i < out.size(); ++i)
        if (out[i] >= 'A' && out[i] <= 'Z') out[i] = char(out[i] - 'A' + 'a');
}

struct DefaultPort {
    const char* scheme;
    const char* port;
};
constexpr DefaultPort DEFAULT_PORT[] = {{"http", "80"}, {"https", "443"}, {"ftp", "21"}, {"gopher", "70"}};

} // namespace

// Follows RFC 3986 section 5.2.2 when flags is 0, with these differences:
// - Dot segments are removed from every resolved path, also from the base's path taken whole
//   for a reference with an empty path ("" against "s://h/a/./b" gives "s://h/a/b").
// - Empty segments collapse: "g//h" against "s://h/b/c" gives "s://h/b/g/h", not ".../g//h".
// - A ".." that follows an ordinary first segment of a relative path takes it back with its
//   slash: "a/.." gives the empty path and "a/../b" gives "b" (RFC: "/" and "/b").
// - Leading ".." segments of a path that does not start with "/" are kept ("../../x" stays),
//   where the RFC drops them.
// Two rules hold whatever the flags: a path written after an authority starts with "/"
// ("t:x" against "s://h/a" with 0x2 gives "t://h/x"), and a result with neither scheme nor
// authority gets "./" before a first segment that would read as a scheme ("a/../b:c" gives
// "./b:c").
// Only the flags change which parts of the base a reference with its own scheme or authority
// still takes:
//   0x1 / 0x2      take the base's authority when the reference has none (same scheme / any)
//   0x4 / 0x8      merge the path with the base's (same scheme / any scheme)
//   0x10 / 0x20    keep that path merge despite an authority (same authority / any)
//   0x40 / 0x80    may take the base's query (same scheme / any scheme)
//   0x100 / 0x200  keep that despite an authority (same authority / any)
//   0x400 / 0x800  a reference with a path takes the base's query (resolved path equal to
//                  the base's / always)
//   0x1000         when both have a query and the base's may be taken: base "&" reference
void Uri::resolve(const Uri& reference, std::string& out, int flags) const {
    const Uri& r = reference;
    const size_t begin = out.size();
    bool takeAuthority = true, takePath = true, takeQuery = true;
    if (r.hasScheme()) {
        append(out, r.scheme);
        out += ':';
        bool sameScheme = r.scheme == scheme;
        takeAuthority = (flags & 0x2) || ((flags & 0x1) && sameScheme);
        takePath = (flags & 0x8) || ((flags & 0x4) && sameScheme);
        takeQuery = (flags & 0x80) || ((flags & 0x40) && sameScheme);
    } else if (hasScheme()) {
        append(out, scheme);
        out += ':';
    }

    bool wroteAuthority = false;
    if (r.hasAuthority()) {
        out += "//";
        append(out, r.authority);
        bool sameAuthority = r.authority == authority;
        takePath = takePath && ((flags & 0x20) || ((flags & 0x10) && sameAuthority));
        takeQuery = takeQuery && ((flags & 0x200) || ((flags & 0x100) && sameAuthority));
        wroteAuthority = true;
    } else if (takeAuthority && hasAuthority()) {
        out += "//";
        append(out, authority);
        wroteAuthority = true;
    }

    size_t pathStart = out.size();
    if (!takePath) {
        append(out, r.path);
    } else if (r.path.empty()) {
        append(out, path);
    } else if (*r.path.begin == '/') {
        append(out, r.path);
    } else {
        std::string_view basePath = path.view();
        size_t slash = basePath.rfind('/');
        if (slash != std::string_view::npos) out.append(basePath.substr(0, slash + 1));
        else if (wroteAuthority) out += '/';
        append(out, r.path);
    }
    // After an authority a path starts with "/", or the two would run together.
    if (wroteAuthority && out.size() > pathStart && out[pathStart] != '/') out.insert(pathStart, 1, '/');
    removeDotSegments(out, pathStart);

    if (takeQuery && !r.path.empty()) {
        std::string_view resolved(out.data() + pathStart, out.size() - pathStart);
        takeQuery = (flags & 0x800) || ((flags & 0x400) && resolved == path.view());
    }
    if (pathStart == begin) keepRelative(out, pathStart);
    if (r.hasQuery()) {
        out += '?';
        if (takeQuery && (flags & 0x1000) && hasQuery()) {
            append(out, query);
            if (!r.query.empty()) out += '&';
        }
        append(out, r.query);
    } else if (takeQuery && hasQuery()) {
        out += '?';
        append(out, query);
    }
    // The base's fragment is never used.
    if (r.hasFragment()) {
        out += '#';
        append(out, r.fragment);
    }
}

std::string uriResolve(StringRange base, StringRange reference, int flags) {
    std::string out;
    Uri(base).resolve(Uri(reference), out, flags);
    return out;
}

std::string uriNormalize(StringRange uri) {
    Uri u(uri);
    std::string out;
    std::string scratch;
    scratch.reserve(uri.size());

    const char* defaultPort = nullptr;
    if (u.hasScheme()) {
        size_t s = out.size();
        append(out, u.scheme);
        lowerAscii(out, s);
        std::string_view lowered(out.data() + s, out.size() - s);
        for (const DefaultPort& d : DEFAULT_PORT)
            if (lowered == d.scheme) defaultPort = d.port;
        out += ':';
    }

    if (u.hasAuthority()) {
        out += "//";
        UriAuthority a(u.authority);
        // An empty user drops the password with it; so does one whose escapes all go. A ":"
        // decoded in the user stays escaped, since the first ":" ends the user.
        const size_t u = out.size();
        recode(out, scratch, a.user, false, "!$&'()*+,;=");
        if (out.size() > u) {
            recode(out, scratch, StringRange(a.user.end, a.password.end), false, "!$&'()*+,;=:");
            out += '@';
        }
        size_t h = out.size();
        recode(out, scratch, a.host, false, "!$&'()*+,;=");
        lowerAscii(out, h);
        // The port is recoded too: an "@" in it, written back as it was, would read as the end
        // of a user once the user information is dropped.
        const size_t colon = out.size();
        out += ':';
        recode(out, scratch, a.port, false, ":");
        const std::string_view port(out.data() + colon + 1, out.size() - colon - 1);
        if (port.empty() || (defaultPort && port == defaultPort)) out.resize(colon);
    }

    size_t p = out.size();
    recode(out, scratch, u.path, false, "!$&'()*+,;=:@/");
    removeDotSegments(out, p);
    if (p == 0) keepRelative(out, p);

    if (!u.query.empty()) {
        out += '?';
        size_t q = out.size();
        // "+" stands for a space in query names and values, so an escaped "+" stays escaped.
        const char* queryExtra = "!$'()*,;:@/?";
        UriQuery params(u.query);
        for (params.parseFirst(); !params.atEnd(); params.parseNext()) {
            // Names and values are judged after recoding: one whose escapes all go is empty.
            const size_t mark = out.size();
            if (out.size() > q) out += '&';
            const size_t name = out.size();
            recode(out, scratch, params.name, true, queryExtra);
            if (out.size() == name) {
                out.resize(mark);
                continue;
            }
            const size_t equals = out.size();
            out += '=';
            recode(out, scratch, params.value, true, queryExtra);
            if (out.size() == equals + 1) out.resize(equals);
        }
        if (out.size() == q) out.pop_back();
    }

    if (!u.fragment.empty()) {
        out += '#';
        recode(out, scratch, u.fragment, false, "!$&'()*+,;=:@/?");
        if (out.back() == '#') out.pop_back();
    }
    return out;
}

} // namespace qo
