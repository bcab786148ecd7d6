// Options of this file register before those of cmd_line_b_test.cpp (link order); together
// they check that self-registering options of several sources all reach the one list.
#include "qo/cmd_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <sstream>
#include <string>
#include <vector>

using Type = qo::CmdLineArgument::ArgumentType;

// These options are namespace-scope objects, so each registers itself before main runs. Their
// order here is the order of the registered list, which cmd_line_b_test.cpp compares name by name
// and in its usage text, so moving one means changing both expectations.
qo::CmdLineArgument cmdline_d("-d", nullptr, Type::String, "base game directory");
// The help is given as a callable here instead of text; the string it returns must show up both in
// the missing-value error and in the usage list.
qo::CmdLineArgument cmdline_service_url(nullptr, "--service-url", Type::String,
                                        [] { return std::string("service address"); });
qo::CmdLineArgument cmdline_beta(nullptr, "--beta", Type::Flag, "use the beta setup host");
// The check accepts one or more decimal digits and nothing else, so "12" passes while "", "x1" and
// "-7" fail. The cast is needed because isdigit has undefined behaviour for a negative char.
qo::CmdLineArgument cmdline_count("-n", "--count", Type::Int, "how many times", [](qo::StringRange v) {
    return !v.empty() && std::all_of(v.begin, v.end, [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
});
// The trailing true keeps the option out of the usage text although it has help; it is still
// registered and still takes up its name.
qo::CmdLineArgument cmdline_secret(nullptr, "--secret", Type::Flag, "never listed", {}, true);

// Defined in cmd_line_b_test.cpp, so both sources have to be linked into the same test program.
extern qo::CmdLineArgument cmdline_devmode;
extern qo::CmdLineArgument cmdline_scale;
extern qo::CmdLineArgument cmdline_help;

namespace {

// What one parse gave: the return value of process and everything it wrote to the error stream.
struct Outcome {
    bool ok;
    std::string err;
};

// Parses one command line from a clean state. The options are globals shared by all tests, so
// without the reset a value set by an earlier run would still be seen. "prog" stands in as
// argv[0], so callers pass only the real arguments. They pass string literals, whose characters
// outlive this function, because the options are inspected after the local vector is gone.
Outcome run(std::vector<const char*> argv) {
    qo::cmd_line::reset();
    argv.insert(argv.begin(), "prog");
    std::ostringstream err;
    bool ok = qo::cmd_line::process(static_cast<int>(argv.size()), argv.data(), err);
    return {ok, err.str()};
}

// "missing": the option lacked the value it needs (and is not set); "set and missing": an earlier
// occurrence had set it.
std::string valueOf(const qo::CmdLineArgument& a) {
    // The missing state is looked at first, since an option can be set and lack a value at once.
    // The "=" prefix tells an option set to an empty value ("=") from one that was not given
    // ("unset").
    if (a.valueMissing) return a.isSet ? "set and missing" : "missing";
    return a.isSet ? "=" + a.value.str() : "unset";
}

TEST(CmdLine, ProcessTable) {
    // One row: the arguments, the expected result and exact error text, then the expected valueOf
    // text for four of the options.
    struct Case {
        std::vector<const char*> argv;
        bool ok;
        const char* err;
        const char* d;
        const char* service;
        const char* beta;
        const char* count;
        // Compared only when the parse succeeds, so failing rows leave it empty.
        std::vector<std::string> positionals;
    };
    // A failing parse keeps what it had already stored. In the row "--beta -n x1 -d z", --beta is
    // set, x1 is stored in the count option and then refused by its check, and the parse stops
    // there, so -d stays unset. A refused value therefore reads "=x1", whereas a missing one reads
    // "missing".
    const Case cases[] = {
        {{"-d", "/games"}, true, "", "=/games", "unset", "unset", "unset", {}},
        {{"-d/games"}, true, "", "=/games", "unset", "unset", "unset", {}},
        // A registered option that follows is not taken as the value; anything else is.
        {{"-d", "--beta"}, false, "Missing value for -d option\nbase game directory\n", "missing", "unset", "unset",
         "unset", {}},
        {{"--service-url", "--beta=1"}, false, "Missing value for --service-url option\nservice address\n", "unset",
         "missing", "unset", "unset", {}},
        {{"-d", "-n5"}, false, "Missing value for -d option\nbase game directory\n", "missing", "unset", "unset",
         "unset", {}},
        // The parse ends at the missing value: what follows is not looked at.
        {{"--count", "--devmode", "-d", "x"}, false, "Missing value for --count option\nhow many times\n", "unset",
         "unset", "unset", "missing", {}},
        {{"-d", "--beta", "--service-url", "x"}, false, "Missing value for -d option\nbase game directory\n",
         "missing", "unset", "unset", "unset", {}},
        {{"-d", "-d"}, false, "Missing value for -d option\nbase game directory\n", "missing", "unset", "unset",
         "unset", {}},
        {{"--service-url", "x", "--service-url"}, false, "Missing value for --service-url option\nservice address\n",
         "unset", "set and missing", "unset", "unset", {}},
        {{"-d", "-", "--beta"}, true, "", "=-", "unset", "=", "unset", {}},
        {{"-d", "--betas"}, true, "", "=--betas", "unset", "unset", "unset", {}},
        {{"--service-url", "--service-urlx"}, true, "", "unset", "=--service-urlx", "unset", "unset", {}},
        {{"-n", "-7"}, false, "-7 is not valid for option -n\nhow many times\n", "unset", "unset", "unset", "=-7", {}},
        {{"-d"}, false, "Missing value for -d option\nbase game directory\n", "missing", "unset", "unset", "unset", {}},
        {{"--service-url=x"}, true, "", "unset", "=x", "unset", "unset", {}},
        {{"--service-url", "x"}, true, "", "unset", "=x", "unset", "unset", {}},
        {{"--service-url="}, true, "", "unset", "=", "unset", "unset", {}},
        {{"--service-urlx"}, false, "Unknown command line option --service-urlx\n", "unset", "unset", "unset", "unset", {}},
        {{"--beta"}, true, "", "unset", "unset", "=", "unset", {}},
        {{"--beta=1"}, true, "", "unset", "unset", "=1", "unset", {}},
        {{"-"}, false, "Unknown command line option -\n", "unset", "unset", "unset", "unset", {}},
        {{"", "file", "--beta", "x"}, true, "", "unset", "unset", "=", "unset", {"", "file", "x"}},
        {{"-n", "12"}, true, "", "unset", "unset", "unset", "=12", {}},
        {{"--count=7", "-n3"}, true, "", "unset", "unset", "unset", "=3", {}},
        {{"--beta", "-n", "x1", "-d", "z"}, false, "x1 is not valid for option -n\nhow many times\n", "unset", "unset",
         "=", "=x1", {}},
        {{"--count="}, false, "Invalid flag set: --count=\nhow many times\n", "unset", "unset", "unset", "=", {}},
        {{"--count"}, false, "Missing value for --count option\nhow many times\n", "unset", "unset", "unset", "missing", {}},
        {{"--beta", "-n"}, false, "Missing value for -n option\nhow many times\n", "unset", "unset", "=", "missing", {}},
        {{"--nothing", "-d", "x"}, false, "Unknown command line option --nothing\n", "unset", "unset", "unset", "unset", {}},
    };
    for (const Case& c : cases) {
        std::string line;
        // The brackets keep an empty argument visible in the failure message, as in " [] [file]".
        for (const char* a : c.argv) line += std::string(" [") + a + "]";
        SCOPED_TRACE(line);
        Outcome o = run(c.argv);
        EXPECT_EQ(o.ok, c.ok);
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(valueOf(cmdline_d), c.d);
        EXPECT_EQ(valueOf(cmdline_service_url), c.service);
        EXPECT_EQ(valueOf(cmdline_beta), c.beta);
        EXPECT_EQ(valueOf(cmdline_count), c.count);
        if (c.ok) {
            // The ranges are turned into strings so that the comparison is by text.
            std::vector<std::string> pos;
            for (qo::StringRange p : qo::cmd_line::positionals()) pos.push_back(p.str());
            EXPECT_EQ(pos, c.positionals);
        }
    }
}

// Mixes attached and separate values: "-hx" and "-s0.5" carry theirs in the same word, while
// "--scale" takes the next one.
TEST(CmdLine, OptionsOfTheOtherSourceAndShortPrefixes) {
    Outcome o = run({"-hx", "--devmode", "--scale", "2.5", "-s0.5"});
    EXPECT_TRUE(o.ok) << o.err;
    EXPECT_TRUE(cmdline_help.isSet);
    EXPECT_EQ(cmdline_help.value.str(), "x");  // a short flag keeps what follows it
    EXPECT_TRUE(cmdline_devmode.isSet);
    EXPECT_TRUE(cmdline_devmode.value.empty());
    EXPECT_EQ(cmdline_scale.value.str(), "0.5");  // the last one wins
    // Six words: the program name and the five arguments, with "2.5" counted separately although
    // --scale consumed it. ASSERT stops the test before the indexing below could run past the end.
    ASSERT_EQ(qo::cmd_line::args().size(), 6u);
    EXPECT_EQ(qo::cmd_line::args()[0].str(), "prog");
    EXPECT_EQ(qo::cmd_line::args()[4].str(), "2.5");
}

TEST(CmdLine, Lookups) {
    ASSERT_TRUE(run({"-n", "42", "--scale=1.25", "-d", "dir", "--beta"}).ok);
    // Start values that do not occur on the command line, so a lookup that reports success without
    // writing would be noticed.
    int n = -1;
    float f = -1;
    qo::StringRange s;
    EXPECT_TRUE(qo::cmd_line::getArgVal("-n", n));
    EXPECT_EQ(n, 42);
    // The option was given as -n; its long name must reach the same value.
    EXPECT_TRUE(qo::cmd_line::getArgVal("--count", n));
    EXPECT_TRUE(qo::cmd_line::getArgVal("--scale", f));
    EXPECT_FLOAT_EQ(f, 1.25f);
    EXPECT_TRUE(qo::cmd_line::getArgVal("-d", s));
    EXPECT_EQ(s.str(), "dir");
    EXPECT_TRUE(qo::cmd_line::hasFlag("--beta"));
    EXPECT_FALSE(qo::cmd_line::hasFlag("--devmode"));  // registered, not given

    // The wrong type, an unknown name, an empty name or an unset option leave out alone.
    n = -1;
    // Emptied again because it still holds "dir" from above; otherwise the final check could not
    // tell whether a failed lookup had written to it.
    s = qo::StringRange();
    EXPECT_FALSE(qo::cmd_line::getArgVal("-d", n));
    EXPECT_FALSE(qo::cmd_line::getArgVal("-n", s));
    EXPECT_FALSE(qo::cmd_line::getArgVal("--service-url", s));
    EXPECT_FALSE(qo::cmd_line::getArgVal("", n));
    // -n was given, but it is an Int option, so it does not count as a flag.
    EXPECT_FALSE(qo::cmd_line::hasFlag("-n"));
    // Several options lack a short or a long name. An empty query must not match such a gap, or it
    // would find --beta, which is set here.
    EXPECT_FALSE(qo::cmd_line::hasFlag(""));
    EXPECT_EQ(n, -1);
    EXPECT_TRUE(s.empty());
}

TEST(CmdLine, AllowUnknownDropsUnmatchedArguments) {
    {
        // An option without any name acts as a switch for the parser as long as the object lives.
        // The inner block ends that life before the last check.
        qo::CmdLineArgument allow(nullptr, nullptr, Type::AllowUnknown, "");
        // "--unheard-of" and "-zz" vanish without an error, "-d x" is still parsed as usual, and
        // "pos" remains the one positional.
        Outcome o = run({"--unheard-of", "-d", "x", "pos", "-zz"});
        EXPECT_TRUE(o.ok) << o.err;
        EXPECT_EQ(cmdline_d.value.str(), "x");
        ASSERT_EQ(qo::cmd_line::positionals().size(), 1u);
        EXPECT_EQ(qo::cmd_line::positionals()[0].str(), "pos");
    }
    // Gone with its object: unknown options are errors again.
    EXPECT_FALSE(run({"--unheard-of"}).ok);
}

// The owner's sentence is for the program's entry: the parser writes its own lines all the same,
// and a second command line keeps the sentence.
TEST(CmdLine, OwnersSentenceLeavesTheParsersLinesAlone) {
    // Local options join the registered list here and leave it at the end of the test, which is
    // why another test can register "-o" again.
    qo::CmdLineArgument output("-o", nullptr, Type::String, "an output file", {}, false,
                               "the option -o was given without a value");
    qo::CmdLineArgument input(nullptr, "--input", Type::String, "an input file", {}, false,
                              "the option --input was given without a value");
    // An empty value is none to such an owner; without a sentence it stays a value (the table).
    const std::vector<std::vector<const char*>> lacking = {{"-o"}, {"-o", "--beta"}, {"-o", ""}, {"-o", "", "--beta"}};
    // Two of these lines have --beta after the gap; it must stay unset because the parse ends at
    // the missing value.
    for (const std::vector<const char*>& argv : lacking) {
        Outcome o = run(argv);
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(o.err, "Missing value for -o option\nan output file\n");
        EXPECT_TRUE(output.valueMissing);
        EXPECT_FALSE(output.isSet);
        EXPECT_FALSE(cmdline_beta.isSet);
    }
    // The error repeats the argument as typed, so the first line yields "Missing value for
    // --input= option", with the equals sign, and the second "Missing value for --input option".
    for (const std::vector<const char*>& argv : {std::vector<const char*>{"--input="}, {"--input", ""}}) {
        Outcome o = run(argv);
        EXPECT_FALSE(o.ok);
        EXPECT_EQ(o.err, std::string("Missing value for ") + argv[0] + " option\nan input file\n");
        EXPECT_TRUE(input.valueMissing);
        EXPECT_FALSE(input.isSet);
    }
    // A reset clears the outcome of a parse but leaves the sentence, which belongs to the option's
    // definition.
    qo::cmd_line::reset();
    EXPECT_FALSE(output.valueMissing);
    EXPECT_EQ(output.missingValueSentence, "the option -o was given without a value");
    EXPECT_TRUE(cmdline_d.missingValueSentence.empty());
}

// Calls setValue directly, without a parse. "abc" is refused yet leaves the option set, just as a
// refused value does on the command line; a flag without a check accepts even an empty value.
TEST(CmdLine, SetValueRunsTheCheck) {
    qo::cmd_line::reset();
    EXPECT_FALSE(cmdline_count.setValue("abc"));
    EXPECT_TRUE(cmdline_count.isSet);
    EXPECT_TRUE(cmdline_count.setValue("5"));
    EXPECT_TRUE(cmdline_beta.setValue(""));
    qo::cmd_line::reset();
    EXPECT_FALSE(cmdline_count.isSet);
}

} // namespace
