// Command-line options: global objects that register themselves during static initialisation,
// named after their option:
//     qo::CmdLineArgument cmdline_devmode(nullptr, "--devmode", qo::CmdLineArgument::ArgumentType::Flag,
//                                         [] { return std::string("use the development endpoints"); });
// main hands its arguments to qo::cmd_line::process; the owner then reads `isSet` and `value`.
//
// Matching is by prefix in registration order, short name before long name: "-dfoo" gives "-d"
// the value "foo", "--name=x" and "--name x" give "--name" the value "x"; "--name --other", where
// "--other" is a registered option, lacks the value. Values are views into the argument vector,
// which must live as long as they are read.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "qo/stringrange.h"

namespace qo {

class CmdLineArgument {
public:
    enum class ArgumentType : int32_t {
        Flag = 0,          // no value when written alone
        Int = 1,           // takes a value (read with atoi by getArgVal)
        Float = 2,         // takes a value (read with atof by getArgVal)
        String = 3,        // takes a value
        AllowUnknown = 4,  // while registered, arguments that match no option are dropped silently
    };

    // Names are views of the given texts (null for none), which must outlive the option.
    // Throws std::runtime_error "Duplicate command line argument registered. Short=.., Long=.."
    // when a registered option has the same short or the same long name; the option is then not
    // registered. (Thrown from a static initialiser, that ends the process.)
    CmdLineArgument(const char* shortName, const char* longName, ArgumentType type,
                    const std::function<std::string()>& help,
                    const std::function<bool(StringRange)>& onValue = {}, bool hidden = false,
                    std::string missingValueSentence = {});
    // The same with a fixed help sentence.
    CmdLineArgument(const char* shortName, const char* longName, ArgumentType type, const char* helpText,
                    const std::function<bool(StringRange)>& onValue = {}, bool hidden = false,
                    std::string missingValueSentence = {});
    // Leaves the list, so an option with a shorter life than the program does not dangle in it.
    ~CmdLineArgument();
    CmdLineArgument(const CmdLineArgument&) = delete;
    CmdLineArgument& operator=(const CmdLineArgument&) = delete;

    // Marks the option set with value v; returns onValue(v), or true without a check.
    bool setValue(StringRange v);
    // The help sentence ("" without a help function).
    std::string helpText() const { return help ? help() : std::string(); }

    bool hidden;
    StringRange shortName;
    StringRange longName;
    ArgumentType type;
    std::function<std::string()> help;
    std::function<bool(StringRange)> onValue;
    StringRange value;  // empty for a flag written alone
    CmdLineArgument* next = nullptr;
    bool isSet = false;
    // The option needed a value and none followed: it came last, or another option came next;
    // or, for an option with a missingValueSentence, its value was empty ("-d \"\"", "--name=").
    // The parse stopped there; isSet tells only whether an earlier occurrence gave it a value.
    bool valueMissing = false;
    // Given when the option is made, by an owner that does not go on without the value: the
    // sentence the program's entry stops with (status 1) when the value is missing, in place of
    // the parser's own lines. Empty: the parser's lines are shown and start-up goes on.
    std::string missingValueSentence;
};

namespace cmd_line {

// Matches argv[1..] against the options, storing values. Arguments that are empty or do not
// begin with "-" are positional. An option that takes a value takes the next argument unless that
// is itself a registered option, which makes its value missing. Returns false at the first error,
// written to err with the option's help sentence; the arguments after it are not looked at, and
// options set before it keep their values.
bool process(int argc, const char** argv, std::ostream& err);
// "usage: <program> [options]", then one line per option that is not hidden and has help:
// short name in 4 columns, " | ", long name in 24 columns, " : ", help.
void usage(std::ostream& out);

// The first Flag option named exactly `name` (short or long): whether it is set.
bool hasFlag(StringRange name);
// The first Int / Float / String option named `name`: when set, its value into out and true;
// otherwise out is left alone and the result is false.
bool getArgVal(StringRange name, int& out);
bool getArgVal(StringRange name, float& out);
bool getArgVal(StringRange name, StringRange& out);

// Every argument of the last process() (the program name first), and the positional ones.
const std::vector<StringRange>& args();
const std::vector<StringRange>& positionals();

// The first registered option, then follow `next`.
CmdLineArgument* firstArgument();
// Clears every option's value, isSet and valueMissing and both lists, for a program (or test) that
// processes a second command line. What was fixed when the options were made stays.
void reset();

// Splits one command-line text into words, the way the Windows C runtime does: blanks and tabs
// separate words outside double quotes; 2n backslashes before a quote give n and toggle
// quoting, 2n+1 give n and a literal quote; other backslashes are literal. No empty words.
std::vector<std::string> parseCmdLine(const StringRange& line);

} // namespace cmd_line
} // namespace qo
