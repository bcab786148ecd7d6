// Options of this file register after those of cmd_line_a_test.cpp.
#include "qo/cmd_line.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using Type = qo::CmdLineArgument::ArgumentType;

qo::CmdLineArgument cmdline_devmode(nullptr, "--devmode", Type::Flag, "use the development endpoints");
qo::CmdLineArgument cmdline_scale("-s", "--scale", Type::Float, "a scale factor");
qo::CmdLineArgument cmdline_quiet(nullptr, "--quiet", Type::Flag, "");  // no help: not listed
// The name has 27 characters and the column 24, so the usage text must push the colon to the right
// rather than cut the name.
qo::CmdLineArgument cmdline_long_name(nullptr, "--a-really-long-option-name", Type::String, "names longer than the column");
qo::CmdLineArgument cmdline_help("-h", "--help", Type::Flag, "print this list");

namespace {

// Walks the linked list of options from its head and writes each as "short|long"; a name that was
// not given leaves its side empty, as in "-d|".
std::vector<std::string> registeredNames() {
    std::vector<std::string> names;
    for (qo::CmdLineArgument* a = qo::cmd_line::firstArgument(); a; a = a->next)
        names.push_back(a->shortName.str() + "|" + a->longName.str());
    return names;
}

// The first five come from cmd_line_a_test.cpp, the rest from this file. A new global option in
// either source needs an entry here at its place.
const std::vector<std::string> kRegistered = {
    "-d|", "|--service-url", "|--beta", "-n|--count", "|--secret",
    "|--devmode", "-s|--scale", "|--quiet", "|--a-really-long-option-name", "-h|--help",
};

// C++ itself does not fix the initialization order between sources, so this expectation rests on
// how the test program is linked.
TEST(CmdLineRegistration, OrderAcrossSources) { EXPECT_EQ(registeredNames(), kRegistered); }

TEST(CmdLineRegistration, ExactUsageText) {
    qo::cmd_line::reset();
    const char* argv[] = {"/opt/vorn/launcher", "--devmode"};
    std::ostringstream err;
    ASSERT_TRUE(qo::cmd_line::process(2, argv, err));
    std::ostringstream out;
    qo::cmd_line::usage(out);
    // Eight of the ten registered options appear: --secret is hidden and --quiet has no help text.
    // The first line shows argv[0] as it was given.
    EXPECT_EQ(out.str(),
              "usage: /opt/vorn/launcher [options]\n"
              "-d   |                          : base game directory\n"
              "     | --service-url            : service address\n"
              "     | --beta                   : use the beta setup host\n"
              "-n   | --count                  : how many times\n"
              "     | --devmode                : use the development endpoints\n"
              "-s   | --scale                  : a scale factor\n"
              "     | --a-really-long-option-name : names longer than the column\n"
              "-h   | --help                   : print this list\n");
    // The caller's stream is left with left alignment switched on.
    EXPECT_TRUE(out.flags() & std::ios_base::left);
}

// A clash on either name is enough to refuse an option, as "-x" with "--help" shows.
TEST(CmdLineRegistration, DuplicateNamesAreRefused) {
    struct Case { const char* shortName; const char* longName; const char* message; };
    const Case cases[] = {
        {nullptr, "--beta", "Duplicate command line argument registered. Short=, Long=--beta"},
        {"-x", "--help", "Duplicate command line argument registered. Short=-x, Long=--help"},  // the newest option
        {"-d", "--other", "Duplicate command line argument registered. Short=-d, Long=--other"},
        {"-h", nullptr, "Duplicate command line argument registered. Short=-h, Long="},
    };
    for (const Case& c : cases) {
        try {
            qo::CmdLineArgument dup(c.shortName, c.longName, Type::Flag, "dup");
            // Reached only if the constructor did not throw.
            ADD_FAILURE() << "registered " << c.message;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        // A constructor that throws gets no destructor call, so an option linked in before the
        // throw would stay in the list as a dangling pointer.
        EXPECT_EQ(registeredNames(), kRegistered);
    }
    // Options without a short or without a long name never clash on the missing one.
    {
        qo::CmdLineArgument a(nullptr, "--only-long", Type::Flag, "a");
        qo::CmdLineArgument b("-o", nullptr, Type::Flag, "b");
        EXPECT_EQ(registeredNames().size(), kRegistered.size() + 2);
        // New options are appended at the end.
        EXPECT_EQ(registeredNames().back(), "-o|");
    }
    // Both local options have removed themselves on leaving the block.
    EXPECT_EQ(registeredNames(), kRegistered);
}

TEST(CmdLine, ParseCmdLine) {
    struct Case { const char* line; std::vector<std::string> words; };
    // Backslashes are special only in front of a quote: each pair becomes one, and an odd one left
    // over makes the quote literal. Three and a quote give one backslash and a quote character;
    // four give two, and the quote opens a quoted part. A word that ends up empty, such as a bare
    // pair of quotes, is dropped.
    const Case cases[] = {
        {"a \"b c\" d", {"a", "b c", "d"}},
        {"\\\"x", {"\"x"}},
        {"\\\\\"a b\"", {"\\a b"}},
        {"   \t ", {}},
        {"", {}},
        {"x\"\"", {"x"}},
        {"\"\"", {}},
        {"a\\b c\\\\", {"a\\b", "c\\\\"}},
        {"\\\\\\\"q", {"\\\"q"}},                      // three backslashes and a quote
        {"\\\\\\\\\"a\"", {"\\\\a"}},                  // four backslashes and quoted a
        {"pre\"mid dle\"post  next", {"premid dlepost", "next"}},
        {"\"unterminated text", {"unterminated text"}},
        {"tab\tsep\t\t", {"tab", "sep"}},
        {"--ticket=abc \"--extra arg\"", {"--ticket=abc", "--extra arg"}},
    };
    for (const Case& c : cases) EXPECT_EQ(qo::cmd_line::parseCmdLine(c.line), c.words) << c.line;
    // Only the range is read.
    const std::string wider = "one two three";
    // Offsets 4 to 7, end excluded, cover just "two"; the text goes on after it without a
    // terminator.
    EXPECT_EQ(qo::cmd_line::parseCmdLine(qo::StringRange(wider.data() + 4, wider.data() + 7)),
              std::vector<std::string>{"two"});
}

} // namespace
