/*
 * Takes paths apart, joins them, and looks up programs and the current directory. The splitting
 * functions work on the text alone and return ranges into the caller's characters, so a result
 * must not outlive the path it came from. They share two backward scans, one for the last
 * delimiter and one for the extension's dot. Functions that build a new path return a string and
 * go through join, which settles the delimiter between the parts.
 */
#include "qo/pathutil.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "qo/die.h"

namespace qo {
namespace path {

namespace {

[[noreturn]] void strangeStyle() { die("strange value for style"); }

void checkStyle(Style style) {
    if (style != STYLE_Posix && style != STYLE_Windows) strangeStyle();
}

bool isSlash(char c, Style style) { return c == '/' || (style == STYLE_Windows && c == '\\'); }

// Delimiters that end a component when taking a path apart (Windows adds the drive colon).
bool isSplitter(char c, Style style) { return isSlash(c, style) || (style == STYLE_Windows && c == ':'); }

// The last delimiter in the path, or null.
const char* lastSplitter(StringRange path, Style style) {
    for (const char* p = path.end; p != path.begin;) {
        --p;
        if (isSplitter(*p, style)) return p;
    }
    return nullptr;
}

// The last dot of the last component after its leading dots, or null.
const char* extDot(StringRange path, Style style) {
    // Checked here on behalf of ext and sansExt, which do no check of their own.
    checkStyle(style);
    const char* sep = lastSplitter(path, style);
    // Skipping the leading dots keeps ".profile" and ".." free of an extension, while "a.tar.gz"
    // yields the dot of ".gz". Starting after the last delimiter keeps a dot in a folder name out
    // of it.
    const char* p = sep ? sep + 1 : path.begin;
    while (p != path.end && *p == '.') ++p;
    for (const char* q = path.end; q != p;) {
        --q;
        if (*q == '.') return q;
    }
    return nullptr;
}

} // namespace

std::string nativePathDelimiter(Style style) {
    switch (style) {
    case STYLE_Posix: return "/";
    case STYLE_Windows: return "\\";
    }
    strangeStyle();
}

std::string validPathDelimiters(Style style) {
    switch (style) {
    case STYLE_Posix: return "/";
    case STYLE_Windows: return "\\/";
    }
    strangeStyle();
}

StringRange parent(StringRange path, Style style) {
    checkStyle(style);
    const char* sep = lastSplitter(path, style);
    if (!sep) return StringRange();
    // The colon stays, so "C:foo" gives "C:". The next two cases likewise keep a root's slash:
    // "/usr" gives "/" and "C:\foo" gives "C:\", whereas "a/b" gives just "a".
    if (*sep == ':') return StringRange(path.begin, sep + 1);
    if (sep == path.begin) return StringRange(path.begin, sep + 1);
    // Reading sep[-1] is valid only because the line before has handled a delimiter at the start.
    if (style == STYLE_Windows && sep[-1] == ':') return StringRange(path.begin, sep + 1);
    return StringRange(path.begin, sep);
}

StringRange basename(StringRange path, Style style) {
    checkStyle(style);
    const char* sep = lastSplitter(path, style);
    return sep ? StringRange(sep + 1, path.end) : path;
}

StringRange ext(StringRange path, Style style) {
    const char* dot = extDot(path, style);
    // Without an extension the result is the empty range at the path's end, so sansExt followed by
    // ext still spells the whole path.
    return dot ? StringRange(dot, path.end) : StringRange(path.end, path.end);
}

StringRange sansExt(StringRange path, Style style) {
    const char* dot = extDot(path, style);
    return dot ? StringRange(path.begin, dot) : path;
}

bool hasDrive(StringRange path, Style style) {
    return style == STYLE_Windows && path.size() >= 2 && path.begin[1] == ':';
}

StringRange drive(StringRange path, Style style) {
    return hasDrive(path, style) ? StringRange(path.begin, path.begin + 2) : StringRange();
}

StringRange sansDrive(StringRange path, Style style) {
    return hasDrive(path, style) ? StringRange(path.begin + 2, path.end) : path;
}

bool isAbsolute(StringRange path, Style style) {
    checkStyle(style);
    if (style == STYLE_Posix) return !path.empty() && path.begin[0] == '/';
    // A drive alone is not enough: "C:foo" is relative, and so is "\foo", which has no drive.
    return hasDrive(path, style) && path.size() >= 3 && (path.begin[2] == '\\' || path.begin[2] == '/');
}

std::string join(StringRange a, StringRange b, Style style) {
    checkStyle(style);
    // These two returns also guarantee that a.end[-1] and b.begin[0] exist below.
    if (a.empty()) return b.str();
    if (b.empty()) return a.str();
    std::string out = a.str();
    // A delimiter here would change the meaning: "C:" and "foo" must give "C:foo", not the rooted
    // "C:\foo".
    if (style == STYLE_Windows && a.end[-1] == ':') return out.append(b.begin, b.end);
    const bool aEnds = isSlash(a.end[-1], style);
    const bool bBegins = isSlash(b.begin[0], style);
    // Exactly one slash is dropped, so "a/" and "/b" give "a/b". A leading slash in b does not
    // make it replace a.
    if (aEnds && bBegins) {
        out.append(b.begin + 1, b.end);
    } else {
        if (!aEnds && !bBegins) out += nativePathDelimiter(style);
        out.append(b.begin, b.end);
    }
    return out;
}

std::string makeAbsolute(StringRange path) {
    if (!path.empty() && path.begin[0] == '/') return path.str();
    return join(cwd(), path, STYLE_Posix);
}

std::string cwd() {
    std::vector<char> buffer(256);
    for (;;) {
        if (getcwd(buffer.data(), buffer.size())) return buffer.data();
        // ERANGE means only that the buffer is too small, so it is doubled and the call repeated;
        // other errors end the process.
        if (errno != ERANGE) die("Could not get the current directory");
        buffer.resize(buffer.size() * 2);
    }
}

std::string posixToNative(StringRange path) { return path.str(); }
std::string nativeToPosix(StringRange path) { return path.str(); }

std::string searchPath(StringRange name) {
    for (const char* p = name.begin; p != name.end; ++p) {
        // A name with a slash is already a path and is returned as it is, whether or not it
        // exists.
        if (*p == '/') return name.str();
    }
    const char* env = getenv("PATH");
    if (!env) return "";
    StringRange rest(env);
    while (!rest.empty()) {
        const char* colon = rest.begin;
        while (colon != rest.end && *colon != ':') ++colon;
        StringRange entry(rest.begin, colon);
        // Steps over the colon except after the last entry, where rest becomes empty and ends the
        // loop.
        rest = StringRange(colon == rest.end ? colon : colon + 1, rest.end);
        if (entry.empty()) continue;
        std::string candidate = join(entry, name, STYLE_Posix);
        struct stat st;
        if (stat(candidate.c_str(), &st) == 0) return candidate;
    }
    return "";
}

// Judges each component by itself, so "a/../b" is refused although it would end up inside. Empty
// components are refused too, which rules out "/a", "a//b" and "a/".
bool staysInside(StringRange relative) {
    if (relative.empty()) return false;
    const char* segment = relative.begin;
    for (const char* p = relative.begin;; ++p) {
        // The end test comes first because *p must not be read at relative.end; it also lets the
        // last component go through the same checks.
        if (p == relative.end || *p == '/') {
            StringRange s(segment, p);
            if (s.empty() || s == StringRange(".") || s == StringRange("..")) return false;
            if (p == relative.end) return true;
            segment = p + 1;
        } else if (*p == '\\' || *p == '\0') {
            return false;
        }
    }
}

std::string joinInside(StringRange folder, StringRange relative) {
    // Throws rather than ending the process, so a caller can refuse one bad path and carry on.
    if (!staysInside(relative)) throw std::runtime_error("Path leaves its folder: \"" + relative.str() + "\"");
    return join(folder, relative, STYLE_Posix);
}

} // namespace path
} // namespace qo
