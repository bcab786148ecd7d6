// Byte-level URI references: an in-place parser for the five components, the authority and the
// query parameters, percent-encoding, query parameter editing, a scheme stack (schemes joined
// by "+" before one ":"), resolution against a base and normalisation.
//
// Nothing is validated or rejected: every byte sequence parses into some set of components.
// Parsed views point into the caller's text, which must outlive them. Does not decode escapes
// anywhere except in uriNormalize.
#pragma once

#include <string>

#include "qo/stringrange.h"

namespace qo {

// A parsed URI reference. No delimiter belongs to a component. An absent component is an empty
// view placed so that the has*() tests can tell it from an empty present one.
struct Uri {
    StringRange text;
    StringRange scheme;
    StringRange authority;
    StringRange path;
    StringRange query;
    StringRange fragment;

    Uri() = default;
    explicit Uri(StringRange t) : text(t) { parse(); }

    // Fills the five views from `text`.
    void parse();

    bool hasScheme() const;
    bool hasAuthority() const;
    bool hasQuery() const;
    bool hasFragment() const;

    // The outermost scheme of the stack ("a" of "a+b:x"); empty without a scheme.
    StringRange topScheme() const;
    // The text after the outermost scheme: "b:x" of "a+b:x", "x" of "a:x"; without a scheme
    // the whole text.
    StringRange popScheme() const;

    // Appends `reference` resolved against this base to `out` (not cleared first). The flags
    // let a reference with its own scheme or authority still take parts of the base; see the
    // implementation for them and for where flags 0 differ from RFC 3986.
    void resolve(const Uri& reference, std::string& out, int flags) const;
};

// The authority split into user, password, host and port (the first ":" splits, bracketed
// hosts included).
struct UriAuthority {
    StringRange text;
    StringRange user;
    StringRange password;
    StringRange host;
    StringRange port;

    UriAuthority() = default;
    explicit UriAuthority(StringRange t) : text(t) { parse(); }
    void parse();
};

// Iterates the "&"-separated parameters of a query (without its "?"). A parameter without "="
// has an empty value; runs of "&" are skipped.
struct UriQuery {
    StringRange text;
    StringRange name;
    StringRange value;

    UriQuery() = default;
    explicit UriQuery(StringRange t) : text(t) {}

    void parseFirst();
    void parseNext();
    // True once the iteration has passed the last parameter.
    bool atEnd() const { return name.begin == text.end; }
    // Positions on the first parameter named `name` (bytes compared, escapes not decoded).
    bool find(StringRange wanted);
};

// Percent-encodes every byte outside the unreserved set of RFC 3986 and `extra` (never null),
// with lower-case hexadecimal digits; a space becomes "+" when plusForSpace is set and the
// space is not in `extra`.
std::string uriEncode(StringRange text, bool plusForSpace, const char* extra);
// The same, appended to `out`.
void uriEncodeAppend(std::string& out, StringRange text, bool plusForSpace, const char* extra);

// The raw (not decoded) value of the first parameter named `name`; empty when there is none.
std::string uriGetParameter(StringRange uri, StringRange name);
// The URI with the first parameter named `name` set to `value` (written as given: encode it
// first) and later ones of that name dropped; appended when absent. An empty value writes the
// name alone.
std::string uriSetParameter(StringRange uri, StringRange name, StringRange value);
// The URI without any parameter named `name`.
std::string uriEraseParameter(StringRange uri, StringRange name);

std::string uriTopScheme(StringRange uri);
std::string uriPopScheme(StringRange uri);
// `scheme` in front of the URI: "zip" onto "s://h/x" gives "zip+s://h/x", onto "/a" "zip:/a".
std::string uriPushScheme(StringRange uri, StringRange scheme);

// Parses both texts and returns the resolved reference.
std::string uriResolve(StringRange base, StringRange reference, int flags);
// Lower-case scheme and host, default ports dropped, components decoded and re-encoded,
// dot segments removed. Normalising the result again changes nothing, and a reference without
// a scheme gets none: "./" goes before a first segment that would read as one ("./b:c").
std::string uriNormalize(StringRange uri);

} // namespace qo
