/*
 * Compares the exact text produced by Formatter and by the stream printers, mostly through tables
 * of cases. A Formatter row pairs a pattern with a function that feeds arguments through %, and
 * each row gets a new Formatter. Printer rows are rendered by show() into a stream of their own,
 * so no row can inherit another's flags. The remaining tests cover who owns text arguments and
 * what a printer leaves behind on a shared stream.
 */
#include "qo/format.h"
#include "qo/printutil.h"
#include "qo/timer.h"

#include <gtest/gtest.h>

#include <functional>
#include <iomanip>
#include <sstream>
#include <string>

namespace {

TEST(Formatter, Patterns) {
    // The arguments come as a function because their number and types differ from row to row.
    struct Case { const char* pattern; std::function<void(qo::Formatter&)> args; const char* want; };
    // A number picks an argument counting from 0, and %s% takes the one after the last used: in
    // "%1% then %s%" it gives argument 2, "c". A plural placeholder prints the part before ";"
    // when the number equals 1 and the rest otherwise, so 0.0 is plural. A placeholder that is
    // malformed or has no matching argument is printed as written.
    const Case cases[] = {
        {"Content-Type: %0%", [](auto& f) { f % "text/plain"; }, "Content-Type: text/plain"},
        {"100%%", [](auto&) {}, "100%"},
        {"ends in %", [](auto& f) { f % 1; }, "ends in %"},
        {"open %0 text", [](auto& f) { f % 1; }, "open %0 text"},
        {"open %0p;s", [](auto& f) { f % 1; }, "open %0p;s"},
        {"%0% %1pitem;items%", [](auto& f) { f % 3 % 1; }, "3 item"},
        {"%0% %1pitem;items%", [](auto& f) { f % 3 % 2; }, "3 items"},
        {"%0p;s%", [](auto& f) { f % 1; }, ""},
        {"%0p;s%", [](auto& f) { f % 2; }, "s"},
        {"%0p;s%", [](auto& f) { f % 0.0; }, "s"},
        {"%0p;s%", [](auto& f) { f % 1.0f; }, ""},
        {"%0pplural%", [](auto& f) { f % 1u; }, ""},    // no ";": empty singular
        {"%0pplural%", [](auto& f) { f % 5ull; }, "plural"},
        {"%0pa;b;c%", [](auto& f) { f % 2; }, "b;c"},  // split at the first ";"
        {"%0pone;many%", [](auto& f) { f % "text"; }, "text"},  // text ignores the plural
        {"%s% and %s%", [](auto& f) { f % "a" % "b"; }, "a and b"},
        {"%1% then %s%", [](auto& f) { f % "a" % "b" % "c"; }, "b then c"},
        {"%7%", [](auto& f) { f % 1 % 2; }, "%7%"},
        {"%2x text%", [](auto& f) { f % 1; }, "%2x text%"},
        {"%99999999999999999999%", [](auto& f) { f % 1; }, "%99999999999999999999%"},
        {"%1%%0%", [](auto& f) { f % "x" % "y"; }, "yx"},
        {"%10%", [](auto& f) { for (int i = 0; i < 11; ++i) f % i; }, "10"},
        {"%0%", [](auto& f) { f % static_cast<signed char>(65); }, "A"},
        {"%0%", [](auto& f) { f % static_cast<unsigned char>(66); }, "B"},
        {"%0%", [](auto& f) { f % 'c'; }, "c"},
        {"%0%/%1%/%2%/%3%", [](auto& f) { f % short(-2) % static_cast<unsigned short>(7) % -3L % 4UL; }, "-2/7/-3/4"},
        {"%0% %1%", [](auto& f) { f % 2.5 % -1LL; }, "2.5 -1"},
        {"%0%", [](auto& f) { f % std::string("owned"); }, "owned"},
        {"no placeholders", [](auto& f) { f % 1; }, "no placeholders"},
        {"", [](auto&) {}, ""},
    };
    for (const Case& c : cases) {
        qo::Formatter f(c.pattern);
        c.args(f);
        EXPECT_EQ(f.str(), c.want) << c.pattern;
        std::ostringstream out;
        // Runs after str() on the same object, so it also shows that str() does not use up the
        // arguments.
        out << f;
        EXPECT_EQ(out.str(), c.want) << c.pattern;
    }
}

TEST(Formatter, KeepsItsOwnCopyOfTextArguments) {
    qo::Formatter f("[%0%]");
    {
        std::string temporary = "gone soon";
        f % temporary;
        // Overwritten and then destroyed before str() runs, so a Formatter that kept only a
        // pointer could not print the old text.
        temporary.assign(64, 'x');
    }
    EXPECT_EQ(f.str(), "[gone soon]");
}

std::string show(const std::function<void(std::ostream&)>& write, const std::function<void(std::ostream&)>& setup = {}) {
    std::ostringstream out;
    // The default is an empty function, and calling one throws std::bad_function_call.
    if (setup) setup(out);
    write(out);
    return out.str();
}

TEST(Printers, FixedForms) {
    // Taken from the timer's own conversion so that the row below does not depend on the length of
    // a cycle: half of it is 500 usec.
    const long long ms = qo::millisecondsToCycles(1);
    struct Case { std::string got; const char* want; };
    // Bytes steps by 1024 and Count by 1000. The unit is chosen before rounding: 2^20 - 1 bytes is
    // still below 1 MB, and 1023.999 KB at three significant digits reads 1.02e+03. The second
    // argument of Count and CyclesAsSeconds is a factor, so 5 at 0.5 gives 2.5. The row with 5
    // cycles printing 0.00500 usec holds only if a cycle is one nanosecond.
    const Case cases[] = {
        {show([](auto& o) { o << qo::Bytes(0); }), "0 B"},
        {show([](auto& o) { o << qo::Bytes(1023); }), "1023 B"},
        {show([](auto& o) { o << qo::Bytes(1024); }), "1 KB"},
        {show([](auto& o) { o << qo::Bytes(1536); }), "1.5 KB"},
        {show([](auto& o) { o << qo::Bytes((1 << 20) - 1); }), "1.02e+03 KB"},
        {show([](auto& o) { o << qo::Bytes(3ull << 20); }), "3 MB"},
        {show([](auto& o) { o << qo::Bytes((1ull << 30) - 1); }), "1.02e+03 MB"},
        {show([](auto& o) { o << qo::Bytes(5ull << 30); }), "5 GB"},
        {show([](auto& o) { o << qo::Bytes(2000ull << 30); }), "2e+03 GB"},
        {show([](auto& o) { o << qo::Bytes(1536); }, [](auto& o) { o << std::fixed; }), "1.500 KB"},
        {show([](auto& o) { o << qo::Count(42); }), "42"},
        {show([](auto& o) { o << qo::Count(999); }), "999"},
        {show([](auto& o) { o << qo::Count(1500); }), "1.50 K"},
        {show([](auto& o) { o << qo::Count(1000); }), "1.00 K"},
        {show([](auto& o) { o << qo::Count(2500000); }), "2.50 M"},
        {show([](auto& o) { o << qo::Count(3, 1000.0f); }), "3.00 K"},
        {show([](auto& o) { o << qo::Count(5, 0.5f); }), "2.5"},
        {show([ms](auto& o) { o << qo::CyclesAsSeconds(ms / 2); }), "500. usec"},
        {show([](auto& o) { o << qo::CyclesAsSeconds(qo::secondsToCycles(2)); }), "2.00 sec"},
        {show([](auto& o) { o << qo::CyclesAsSeconds(qo::secondsToCycles(0.0123)); }), "12.3 msec"},
        {show([](auto& o) { o << qo::CyclesAsSeconds(qo::secondsToCycles(1), 0.25); }), "250. msec"},
        {show([](auto& o) { o << qo::CyclesAsSeconds(5); }), "0.00500 usec"},
        {show([](auto& o) { o << qo::Indent(3) << '|' << qo::Indent(2, '-') << qo::Indent(0, 'x') << qo::Indent(-4); }), "   |--"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Printers, RestoreStreamPrecisionAndFlags) {
    std::ostringstream out;
    // Settings unlike the printers' own, so a printer that failed to restore them would show.
    out << std::fixed << std::setprecision(1);
    const auto flags = out.flags();
    out << qo::Count(1500) << ' ' << qo::Bytes(4096) << ' ' << qo::CyclesAsSeconds(3) << ' ' << 2.25;
    EXPECT_EQ(out.flags(), flags);
    EXPECT_EQ(out.precision(), 1);
    // Bytes follows the caller's std::fixed and prints 4.000, while Count and CyclesAsSeconds keep
    // three significant digits. The plain 2.25 comes last to show that precision 1 is still in
    // force: it is an exact tie and rounds to the even digit, 2.2.
    EXPECT_EQ(out.str(), "1.50 K 4.000 KB 0.00300 usec 2.2");
}

} // namespace
