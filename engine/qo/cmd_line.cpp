/*
 * Collects command line options into one linked list and parses arguments against it. Each
 * CmdLineArgument appends itself in its constructor and unlinks itself in its destructor, so the
 * list holds only living objects. process() matches each dashed argument in registration order,
 * stores its value through setValue() and keeps the other words as positionals. The lookups
 * hasFlag() and getArgVal() then read what the options hold. The list and the stored words are
 * shared by the whole process and have no locking.
 */
#include "qo/cmd_line.h"

#include <cstdlib>
#include <iomanip>
#include <stdexcept>
#include <utility>

#include "qo/strutil.h"

namespace qo {

namespace {

// Zero before any dynamic initialisation runs, so options in any source may register from
// their static initialisers in whatever order those run.
CmdLineArgument* gFirst = nullptr;

// Built on first use, so it does not depend on the order of static initialisers.
std::vector<StringRange>& argList() {
    static std::vector<StringRange> list;
    return list;
}

std::vector<StringRange>& positionalList() {
    static std::vector<StringRange> list;
    return list;
}

bool startsWith(StringRange text, StringRange prefix) {
    return prefix.size() <= text.size() && std::equal(prefix.begin, prefix.end, text.begin);
}

// An option may lack one of its names, so two empty names do not count as a clash.
bool sameName(StringRange a, StringRange b) { return !a.empty() && !b.empty() && a == b; }

void registerArgument(CmdLineArgument* arg) {
    // `link` ends at the last next pointer, or at gFirst in an empty list, so the new option goes
    // to the end and registration order is kept. A duplicate throws before anything is linked,
    // leaving no pointer to the object whose construction fails.
    CmdLineArgument** link = &gFirst;
    for (CmdLineArgument* a = gFirst; a; a = a->next) {
        if (sameName(a->shortName, arg->shortName) || sameName(a->longName, arg->longName)) {
            throw std::runtime_error(stringprintf("Duplicate command line argument registered. Short=%s, Long=%s",
                                                  arg->shortName.str().c_str(), arg->longName.str().c_str()));
        }
        link = &a->next;
    }
    *link = arg;
}

CmdLineArgument* findNamed(StringRange name, CmdLineArgument::ArgumentType type) {
    if (name.empty()) return nullptr;
    for (CmdLineArgument* a = gFirst; a; a = a->next) {
        if (a->type == type && (a->shortName == name || a->longName == name)) return a;
    }
    return nullptr;
}

// The option that takes `arg`, in registration order, short name before long name; its value
// (what follows the name) and whether arg is the bare name. allowUnknown tells whether an
// AllowUnknown option was passed on the way.
CmdLineArgument* match(StringRange arg, StringRange& value, bool& exact, bool& allowUnknown) {
    // A short name takes its value directly attached: "-tfoo" with "-t" gives "foo". A long name
    // needs '=' or the end after it, so "--uiurl=x" gives "x" while "--uiurlx" does not match
    // "--uiurl". The first match wins, so an earlier short name takes every argument that begins
    // with it.
    for (CmdLineArgument* a = gFirst; a; a = a->next) {
        if (!a->shortName.empty() && startsWith(arg, a->shortName)) {
            exact = arg.size() == a->shortName.size();
            if (!exact) value = StringRange(arg.begin + a->shortName.size(), arg.end);
            return a;
        }
        if (!a->longName.empty() && startsWith(arg, a->longName) &&
            (arg.size() == a->longName.size() || arg.begin[a->longName.size()] == '=')) {
            exact = arg.size() == a->longName.size();
            if (!exact) value = StringRange(arg.begin + a->longName.size() + 1, arg.end);
            return a;
        }
        if (a->type == CmdLineArgument::ArgumentType::AllowUnknown) allowUnknown = true;
    }
    return nullptr;
}

// Whether `arg` would be taken as one of the registered options.
bool isOption(StringRange arg) {
    // A dash alone does not make an option: "-5" can still be a value when no registered option
    // takes it.
    if (arg.empty() || arg.begin[0] != '-') return false;
    StringRange value;
    bool exact = false, allowUnknown = false;
    return match(arg, value, exact, allowUnknown) != nullptr;
}

} // namespace

CmdLineArgument::CmdLineArgument(const char* shortName_, const char* longName_, ArgumentType type_,
                                 const std::function<std::string()>& help_,
                                 const std::function<bool(StringRange)>& onValue_, bool hidden_,
                                 std::string missingValueSentence_)
    : hidden(hidden_), shortName(shortName_), longName(longName_), type(type_), help(help_), onValue(onValue_),
      missingValueSentence(std::move(missingValueSentence_)) {
    registerArgument(this);
}

// The help text is copied into the lambda, so the caller's string need not outlive the option; a
// null text becomes an empty one.
CmdLineArgument::CmdLineArgument(const char* shortName_, const char* longName_, ArgumentType type_,
                                 const char* helpText_, const std::function<bool(StringRange)>& onValue_,
                                 bool hidden_, std::string missingValueSentence_)
    : CmdLineArgument(shortName_, longName_, type_,
                      [text = std::string(helpText_ ? helpText_ : "")] { return text; }, onValue_, hidden_,
                      std::move(missingValueSentence_)) {}

CmdLineArgument::~CmdLineArgument() {
    // Walking the links rather than the objects lets the first option be removed like any other.
    for (CmdLineArgument** link = &gFirst; *link; link = &(*link)->next) {
        if (*link == this) {
            *link = next;
            break;
        }
    }
}

bool CmdLineArgument::setValue(StringRange v) {
    // Set before the callback runs, so an option whose value is refused still counts as set. A
    // repeated option replaces the earlier value and calls the callback again.
    isSet = true;
    value = v;
    return onValue ? onValue(v) : true;
}

namespace cmd_line {

bool process(int argc, const char** argv, std::ostream& err) {
    std::vector<StringRange>& all = argList();
    std::vector<StringRange>& positional = positionalList();
    // Only the word lists are emptied. Options set by an earlier parse stay set until reset().
    all.clear();
    positional.clear();
    for (int i = 0; i < argc; ++i) all.push_back(argv[i] ? StringRange(argv[i]) : StringRange());

    // Word 0 is the program name, which usage() prints.
    for (size_t i = 1; i < all.size(); ++i) {
        const StringRange arg = all[i];
        // Null entries of argv were stored as empty ranges and end up here as positionals.
        if (arg.empty() || arg.begin[0] != '-') {
            positional.push_back(arg);
            continue;
        }
        StringRange value;
        bool exact = false;
        bool allowUnknown = false;
        CmdLineArgument* matched = match(arg, value, exact, allowUnknown);
        if (!matched) {
            // Only the option word is skipped; a following word without a dash becomes a
            // positional.
            if (allowUnknown) continue;
            err << "Unknown command line option " << arg.view() << "\n";
            return false;
        }
        // Only the bare name looks to the next word: "-tfoo" already carries its value, and a flag
        // needs none.
        if (exact && matched->type != CmdLineArgument::ArgumentType::Flag) {
            // An option that follows is not taken as the value: "--uiurl --beta" lacks the folder,
            // rather than naming one called "--beta". As at any error, the parse ends here.
            if (i + 1 >= all.size() || isOption(all[i + 1])) {
                matched->valueMissing = true;
                err << "Missing value for " << arg.view() << " option\n" << matched->helpText() << "\n";
                return false;
            }
            // Advancing i consumes the word, so the loop does not read it again as a positional.
            value = all[++i];
        }
        // An owner that does not go on without the value cannot go on with an empty one either
        // ("-t \"\"" would make the working folder the cache).
        if (matched->type != CmdLineArgument::ArgumentType::Flag && value.empty() &&
            !matched->missingValueSentence.empty()) {
            matched->valueMissing = true;
            err << "Missing value for " << arg.view() << " option\n" << matched->helpText() << "\n";
            return false;
        }
        // Parsing stops at the first refused value, and the options handled before it keep theirs.
        if (!matched->setValue(value)) {
            if (value.empty()) {
                err << "Invalid flag set: " << arg.view() << "\n";
            } else {
                err << value.view() << " is not valid for option " << arg.view() << "\n";
            }
            err << matched->helpText() << "\n";
            return false;
        }
    }
    return true;
}

void usage(std::ostream& out) {
    const std::vector<StringRange>& all = argList();
    out << "usage: " << (all.empty() ? std::string_view() : all[0].view()) << " [options]\n";
    // Left alignment stays in force on the stream after the return; setw() covers just the next
    // item.
    out << std::left;
    for (CmdLineArgument* a = gFirst; a; a = a->next) {
        if (a->hidden) continue;
        const std::string help = a->helpText();
        if (help.empty()) continue;
        out << std::setw(4) << a->shortName.str() << " | " << std::setw(24) << a->longName.str() << " : " << help
            << "\n";
    }
}

// An unregistered name, or one registered with another type, reads as not set.
bool hasFlag(StringRange name) {
    CmdLineArgument* a = findNamed(name, CmdLineArgument::ArgumentType::Flag);
    return a && a->isSet;
}

// `out` is written only on success, so callers can put their default in it first. The type must
// match: an option registered as Float is not found here.
bool getArgVal(StringRange name, int& out) {
    CmdLineArgument* a = findNamed(name, CmdLineArgument::ArgumentType::Int);
    if (!a || !a->isSet) return false;
    // Copied into a string because atoi() needs a terminating zero; text that does not start with
    // a number gives 0.
    out = atoi(a->value.str().c_str());
    return true;
}

bool getArgVal(StringRange name, float& out) {
    CmdLineArgument* a = findNamed(name, CmdLineArgument::ArgumentType::Float);
    if (!a || !a->isSet) return false;
    out = static_cast<float>(atof(a->value.str().c_str()));
    return true;
}

bool getArgVal(StringRange name, StringRange& out) {
    CmdLineArgument* a = findNamed(name, CmdLineArgument::ArgumentType::String);
    if (!a || !a->isSet) return false;
    out = a->value;
    return true;
}

const std::vector<StringRange>& args() { return argList(); }
const std::vector<StringRange>& positionals() { return positionalList(); }

CmdLineArgument* firstArgument() { return gFirst; }

// Options stay registered with their callbacks; only the parse results go, so process() can start
// afresh.
void reset() {
    for (CmdLineArgument* a = gFirst; a; a = a->next) {
        a->isSet = false;
        a->valueMissing = false;
        a->value = StringRange();
    }
    argList().clear();
    positionalList().clear();
}

std::vector<std::string> parseCmdLine(const StringRange& line) {
    std::vector<std::string> words;
    std::string word;
    bool quoted = false;
    for (const char* p = line.begin; p != line.end;) {
        const char c = *p;
        if (c == '\\') {
            // Backslashes are special only right before a quote. There each pair gives one
            // backslash, and an odd one left over makes the quote literal: three and a quote give
            // one backslash and a quote character. Elsewhere, as in c:\dir, they are copied
            // unchanged.
            const char* run = p;
            while (p != line.end && *p == '\\') ++p;
            const size_t n = static_cast<size_t>(p - run);
            if (p != line.end && *p == '"') {
                word.append(n / 2, '\\');
                if (n % 2 == 0) {
                    quoted = !quoted;
                } else {
                    word += '"';
                }
                ++p;
            } else {
                word.append(n, '\\');
            }
            continue;
        }
        if (c == '"') {
            // A quote only switches the mode and does not end the word, so a"b c"d is the single
            // word ab cd.
            quoted = !quoted;
        } else if ((c == ' ' || c == '\t') && !quoted) {
            // Runs of blanks add no empty words, and neither does an empty pair of quotes.
            if (!word.empty()) words.push_back(word);
            word.clear();
        } else {
            word += c;
        }
        ++p;
    }
    // The last word has no blank after it to end it; an unclosed quote simply runs to the end of
    // the line.
    if (!word.empty()) words.push_back(word);
    return words;
}

} // namespace cmd_line
} // namespace qo
