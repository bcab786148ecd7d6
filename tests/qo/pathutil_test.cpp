/*
 * Checks the path functions against tables of inputs for both styles, then the ones that depend on
 * the process: current directory and PATH. The splitting functions return views into their
 * argument rather than copies, so the tests keep the string alive and check that the view lies
 * inside it. Guards put the environment and the current directory back when a scope ends. Unknown
 * styles and a vanished current directory end the process, so those cases run as death tests.
 */
#include "qo/pathutil.h"
#include "qo/posixpath.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "tests/support/temp_dir.h"

namespace {

using qo::StringRange;
using namespace qo::path;

// The style is passed explicitly, so the Windows rules can be tested on a POSIX host too.
constexpr Style P = STYLE_Posix;
constexpr Style W = STYLE_Windows;

// A view is "null" when both pointers are null; otherwise check it lies inside the argument.
std::string show(StringRange r, const std::string& of) {
    // Null and empty are different answers: "a" has no parent at all, while the basename of "a/"
    // is an empty view at the end of the path.
    if (!r.begin && !r.end) return "<null>";
    EXPECT_GE(r.begin, of.data());
    EXPECT_LE(r.end, of.data() + of.size());
    return r.str();
}

TEST(Path, TakingApart) {
    struct Case { const char* path; Style style; const char* parent; const char* base; const char* ext; const char* sans; };
    // In each row sans followed by ext spells the path again. Roots keep their separator ("/a"
    // gives "/"), leading dots do not start an extension, and a dot in a folder name is ignored. A
    // backslash separates only in the Windows style.
    const Case cases[] = {
        {"/a/b", P, "/a", "b", "", "/a/b"},
        {"/a", P, "/", "a", "", "/a"},
        {"a", P, "<null>", "a", "", "a"},
        {"a/", P, "a", "", "", "a/"},
        {"dir/a.tar.gz", P, "dir", "a.tar.gz", ".gz", "dir/a.tar"},
        {"x/.bashrc", P, "x", ".bashrc", "", "x/.bashrc"},
        {"..x", P, "<null>", "..x", "", "..x"},
        {"dir.d/file", P, "dir.d", "file", "", "dir.d/file"},
        {"name.", P, "<null>", "name.", ".", "name"},
        {"a\\b.c", P, "<null>", "a\\b.c", ".c", "a\\b"},
        {"C:\\a", W, "C:\\", "a", "", "C:\\a"},
        {"C:foo", W, "C:", "foo", "", "C:foo"},
        {"C:\\d\\e.txt", W, "C:\\d", "e.txt", ".txt", "C:\\d\\e"},
        {"d/e\\f.x", W, "d/e", "f.x", ".x", "d/e\\f"},
        {"C:x.y", W, "C:", "x.y", ".y", "C:x"},
        {"\\x", W, "\\", "x", "", "\\x"},
        {"a.b\\c", W, "a.b", "c", "", "a.b\\c"},
    };
    for (const Case& c : cases) {
        // The views point into this string, so it needs a name; a temporary built from c.path
        // would be gone before show reads them.
        const std::string path = c.path;
        SCOPED_TRACE(path);
        EXPECT_EQ(show(parent(path, c.style), path), c.parent);
        EXPECT_EQ(show(basename(path, c.style), path), c.base);
        EXPECT_EQ(show(ext(path, c.style), path), c.ext);
        EXPECT_EQ(show(sansExt(path, c.style), path), c.sans);
    }
    const std::string plain = "file";
    EXPECT_EQ(ext(plain).begin, plain.data() + plain.size());  // empty at the end of the path
    EXPECT_EQ(show(parent(StringRange()), ""), "<null>");
}

TEST(Path, DrivesAndAbsolute) {
    struct Case { const char* path; Style style; bool drive; bool absolute; const char* sansDrive; };
    // A Windows path is absolute only with both a drive and a separator after it: "C:x" lacks the
    // separator and "\\x" lacks the drive. In the POSIX style "C:" is ordinary text.
    const Case cases[] = {
        {"C:\\x", W, true, true, "\\x"}, {"C:/x", W, true, true, "/x"}, {"C:x", W, true, false, "x"},
        {"\\x", W, false, false, "\\x"}, {"C:", W, true, false, ""},    {"C", W, false, false, "C"},
        {"/x", P, false, true, "/x"},    {"C:\\x", P, false, false, "C:\\x"}, {"", P, false, false, ""},
    };
    for (const Case& c : cases) {
        const std::string path = c.path;
        SCOPED_TRACE(path + (c.style == W ? " windows" : " posix"));
        EXPECT_EQ(hasDrive(path, c.style), c.drive);
        EXPECT_EQ(isAbsolute(path, c.style), c.absolute);
        EXPECT_EQ(sansDrive(path, c.style).str(), c.sansDrive);
        EXPECT_EQ(drive(path, c.style).str(), c.drive ? path.substr(0, 2) : "");
    }
}

TEST(Path, Join) {
    struct Case { const char* a; const char* b; Style style; const char* joined; };
    // One separator is dropped when both sides have one at the seam, so "a//" and "/b" give
    // "a//b". If one side has it, that character is kept, even "/" under Windows. If neither has,
    // the native one is inserted, except after a bare drive: "C:\\x" would name a different place
    // than "C:x".
    const Case cases[] = {
        {"a/", "/b", P, "a/b"}, {"a", "b", P, "a/b"}, {"", "b", P, "b"}, {"a", "", P, "a"},
        {"a//", "/b", P, "a//b"}, {"a", "/b", P, "a/b"}, {"a/", "b", P, "a/b"}, {"a", "//b", P, "a//b"},
        {"a\\", "b", P, "a\\/b"},
        {"C:", "x", W, "C:x"}, {"C:", "\\x", W, "C:\\x"}, {"C:\\d", "x", W, "C:\\d\\x"},
        {"d/", "\\x", W, "d/x"}, {"d\\", "x", W, "d\\x"}, {"d", "/x", W, "d/x"},
    };
    for (const Case& c : cases) EXPECT_EQ(join(c.a, c.b, c.style), c.joined) << c.a << " + " << c.b;
    EXPECT_EQ(nativePathDelimiter(P), "/");
    EXPECT_EQ(nativePathDelimiter(W), "\\");
    EXPECT_EQ(validPathDelimiters(P), "/");
    EXPECT_EQ(validPathDelimiters(W), "\\/");
    // These two calls take no style and leave the text unchanged, which holds for a POSIX host.
    EXPECT_EQ(posixToNative("a/b"), "a/b");
    EXPECT_EQ(nativeToPosix("a\\b"), "a\\b");
}

TEST(PathDeathTest, StrangeStyle) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const Style bad = static_cast<Style>(7);
    // The pattern is anchored at both ends, so the message has to be the whole error output; the
    // checks below accept it anywhere.
    EXPECT_DEATH(join("a", "b", bad), "^strange value for style\n$");
    EXPECT_DEATH(parent("a/b", bad), "strange value for style");
    EXPECT_DEATH(basename("a/b", bad), "strange value for style");
    EXPECT_DEATH(isAbsolute("/a", bad), "strange value for style");
    EXPECT_DEATH(nativePathDelimiter(bad), "strange value for style");
    EXPECT_DEATH(validPathDelimiters(bad), "strange value for style");
}

TEST(PosixPath, SplitAndExtension) {
    struct Case { const char* path; const char* dir; const char* file; const char* extension; };
    // The rule for leading dots differs from the one in qo::path: "..x" has the extension ".x"
    // here and none there.
    const Case cases[] = {
        {"/x", "/", "x", ""},           {"x", "<null>", "x", ""},           {"", "<null>", "", ""},
        {"a/b/c.txt", "a/b", "c.txt", ".txt"}, {"a/.bashrc", "a", ".bashrc", ""}, {"..x", "<null>", "..x", ".x"},
        {"a.d/", "a.d", "", ""},        {"a/b.", "a", "b.", "."},           {"/", "/", "", ""},
    };
    for (const Case& c : cases) {
        const std::string path = c.path;
        SCOPED_TRACE(path);
        auto [dir, file] = qo::posix_path::split(path);
        EXPECT_EQ(show(dir, path), c.dir);
        EXPECT_EQ(show(file, path), c.file);
        EXPECT_EQ(show(qo::posix_path::extension(path), path), c.extension);
    }
    // Scanning stays inside the range: the characters around it are never looked at.
    const std::string wider = "/pre.fix/name/post";
    // Offset 9 is just past "/pre.fix/" and 13 just before "/post", so a scan leaving the range
    // would meet a slash or a dot.
    StringRange inner(wider.data() + 9, wider.data() + 13);  // "name"
    EXPECT_EQ(qo::posix_path::split(inner).second.str(), "name");
    EXPECT_TRUE(qo::posix_path::split(inner).first.empty());
    EXPECT_TRUE(qo::posix_path::extension(inner).empty());
}

TEST(Path, StaysInside) {
    struct Case { std::string rel; bool inside; };
    // The test is on the text, component by component: empty, "." and ".." components are refused
    // even where the path would resolve inside, as in "a/..". "..." and "a..b" pass because whole
    // components are compared. The explicit length 3 keeps the NUL byte, which would otherwise end
    // the string after "a".
    const Case cases[] = {
        {"a", true}, {"a/b.txt", true}, {"a/b/c", true}, {".hidden", true}, {"a..b", true}, {"...", true},
        {"C:x", true}, {"a b/c", true},
        {"", false}, {"/a", false}, {"..", false}, {".", false}, {"../a", false}, {"a/..", false},
        {"a/../b", false}, {"a//b", false}, {"a/", false}, {"./a", false}, {"a/./b", false},
        {"a\\b", false}, {"..\\a", false}, {std::string("a\0b", 3), false}, {"//a", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(staysInside(c.rel), c.inside) << '"' << c.rel << '"';
        if (c.inside) {
            EXPECT_EQ(joinInside("/base", c.rel), "/base/" + c.rel);
        } else {
            EXPECT_THROW(joinInside("/base", c.rel), std::runtime_error) << c.rel;
        }
    }
    // The exception is caught by hand because its message is examined: it has to name the refused
    // path.
    try {
        joinInside("/base", "../etc/passwd");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("../etc/passwd"), std::string::npos) << e.what();
    }
}

// A fresh folder under the system's temporary folder, removed afterwards.
struct TempDir {
    testsupport::TempDir dir;
    // Resolving symbolic links matters because cwd is compared with this path as text. It reads
    // dir, so dir must stay declared first.
    std::filesystem::path path = std::filesystem::canonical(dir.path());
};

// Sets or unsets an environment variable for one scope.
struct EnvGuard {
    std::string name;
    std::optional<std::string> saved;
    EnvGuard(const char* n, const char* value) : name(n) {
        // The value is copied before the variable is changed, since the pointer from getenv may
        // not survive setenv. An empty optional records that the variable was unset, which differs
        // from set but empty.
        if (const char* v = getenv(n)) saved = v;
        if (value) setenv(n, value, 1); else unsetenv(n);
    }
    ~EnvGuard() {
        if (saved) setenv(name.c_str(), saved->c_str(), 1); else unsetenv(name.c_str());
    }
};

// Restores the current directory.
struct CwdGuard {
    std::filesystem::path saved = std::filesystem::current_path();
    ~CwdGuard() { std::filesystem::current_path(saved); }
};

TEST(Path, CwdAndMakeAbsoluteInALongPath) {
    TempDir tmp;
    std::filesystem::path deep = tmp.path;
    // Fourteen names of 40 characters plus their separators add 574 characters to the temporary
    // folder's path.
    for (int i = 0; i < 14; ++i) deep /= std::string(40, char('a' + i));  // well over 256 bytes
    std::filesystem::create_directories(deep);
    // Declared after tmp, so it is destroyed first and the process leaves the folder before the
    // folder is removed.
    CwdGuard guard;
    std::filesystem::current_path(deep);
    ASSERT_GT(deep.string().size(), 512u);
    EXPECT_EQ(cwd(), deep.string());
    EXPECT_EQ(makeAbsolute("x/y"), deep.string() + "/x/y");
    EXPECT_EQ(makeAbsolute("/abs"), "/abs");
}

TEST(PathDeathTest, CwdOfARemovedFolderStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir tmp;
    const std::string gone = (tmp.path / "gone").string();
    // The directory change happens in the child process, so the parent needs no guard. If a setup
    // step fails, cwd is not called, the child does not die and the test fails.
    EXPECT_DEATH(
        {
            mkdir(gone.c_str(), 0700);
            if (chdir(gone.c_str()) == 0 && rmdir(gone.c_str()) == 0) cwd();
        },
        "^Could not get the current directory\n$");
}

TEST(Path, SearchPath) {
    TempDir tmp;
    std::filesystem::create_directories(tmp.path / "one");
    std::filesystem::create_directories(tmp.path / "two");
    std::filesystem::create_directories(tmp.path / "three");
    std::ofstream(tmp.path / "two" / "tool") << "x";
    std::ofstream(tmp.path / "three" / "tool") << "x";
    // The list mixes empty entries, a missing folder and a folder without the file, none of which
    // may stop the search. Both "two" and "three" hold the file, and the earlier one wins.
    const std::string path = "::" + (tmp.path / "missing").string() + ":" + (tmp.path / "one").string() + ":" +
                             (tmp.path / "two").string() + "::" + (tmp.path / "three").string();
    {
        EnvGuard env("PATH", path.c_str());
        EXPECT_EQ(searchPath("tool"), (tmp.path / "two" / "tool").string());
        EXPECT_EQ(searchPath("absent"), "");
        // A name containing a slash is returned as given, without a lookup in PATH.
        EXPECT_EQ(searchPath("sub/tool"), "sub/tool");
    }
    {
        EnvGuard env("PATH", nullptr);
        EXPECT_EQ(searchPath("tool"), "");
    }
}

} // namespace
