// Path text in POSIX or Windows style: taking paths apart (views into the argument, no
// allocation) and putting them together (new strings). The native style is POSIX.
//
// join() does not contain its second part: join("a", "/b") is "a/b" and join("a", "../b") is
// "a/../b". Names that come from outside (the network, a manifest, a page) must pass
// staysInside() before they are joined to a folder; joinInside() does both.
#pragma once

#include <cstdint>
#include <string>

#include "qo/stringrange.h"

namespace qo {
namespace path {

enum Style : int32_t {
    STYLE_Posix = 0,    // delimiter "/"
    STYLE_Windows = 1,  // delimiters "\" and "/", native "\"; "C:" is a drive
};

// Another style value stops the process with "strange value for style".
std::string nativePathDelimiter(Style style);
std::string validPathDelimiters(Style style);

// "Empty" results below have both pointers null unless said otherwise.
// The text before the last delimiter; "/" for a top-level path; empty without a delimiter.
// Windows: "C:foo" gives "C:", "C:\foo" gives "C:\".
StringRange parent(StringRange path, Style style = STYLE_Posix);
// The text after the last delimiter, or the whole path.
StringRange basename(StringRange path, Style style = STYLE_Posix);
// From the last "." of the last component (its leading dots skipped) to the end: "a.tar.gz"
// gives ".gz", ".bashrc" nothing, "name." gives ".". Nothing is an empty range at the end.
StringRange ext(StringRange path, Style style = STYLE_Posix);
// The path without what ext() returns.
StringRange sansExt(StringRange path, Style style = STYLE_Posix);
bool hasDrive(StringRange path, Style style = STYLE_Posix);
StringRange drive(StringRange path, Style style = STYLE_Posix);
StringRange sansDrive(StringRange path, Style style = STYLE_Posix);
// POSIX: begins with "/". Windows: a drive followed by "\" or "/".
bool isAbsolute(StringRange path, Style style = STYLE_Posix);

// a and b with exactly one delimiter at the seam (an empty side gives the other side).
// Windows: after a drive ("C:") b is appended unchanged.
std::string join(StringRange a, StringRange b, Style style = STYLE_Posix);

// The path when absolute, else joined to the current directory.
std::string makeAbsolute(StringRange path);
// The current directory; a failure other than a short buffer stops the process.
std::string cwd();

std::string posixToNative(StringRange path);
std::string nativeToPosix(StringRange path);

// The first PATH entry holding name, joined with it; a name with a "/" comes back unchanged;
// "" when PATH is unset or nothing is found.
std::string searchPath(StringRange name);

// Whether a relative POSIX path names something inside the folder it is joined to: not empty,
// no leading "/", and every "/"-separated segment non-empty and neither "." nor "..", with no
// backslash and no NUL byte anywhere. "a/b.txt" passes; "", "/a", "a/../b", "a//b", "a/",
// "./a", "a\b" do not.
bool staysInside(StringRange relative);
// join(folder, relative) after checking staysInside(relative); throws std::runtime_error
// naming the path when it does not.
std::string joinInside(StringRange folder, StringRange relative);

} // namespace path
} // namespace qo
