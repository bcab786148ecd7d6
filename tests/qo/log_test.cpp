/*
 * Checks how a log statement becomes one stamped line ending in a newline, and how that line
 * reaches the registered sinks. A sink registers when constructed and leaves when destroyed, so
 * the tests steer delivery through scopes. The reporting level and the sink registry are shared by
 * the whole process, so a test that changes the level restores it through a guard. Many tests log
 * through the macros and read a memory sink; others hand raw text to broadcast, which adds no
 * stamp.
 */
#include "qo/log.h"
#include "qo/logsink.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// Restores the reporting level a test changes.
struct LevelGuard {
    qo::LogLevel saved = qo::gReportingLevel;
    ~LevelGuard() { qo::gReportingLevel = saved; }
};

// Strips the "[hh:mm:ss.mmm]" stamp so the rest can be compared exactly.
std::string sansStamp(const std::string& line) {
    static const std::regex stamp(R"(^\[\d\d:\d\d:\d\d\.\d{3}\])");
    // Without this check a missing stamp could go unnoticed: the replacement would leave the line
    // as it is, and the caller's comparison could still pass.
    EXPECT_TRUE(std::regex_search(line, stamp)) << line;
    return std::regex_replace(line, stamp, "", std::regex_constants::format_first_only);
}

TEST(Log, LevelWords) {
    struct Case { qo::LogLevel level; const char* word; };
    const Case cases[] = {
        {qo::LOG_Error, " ERROR "}, {qo::LOG_Warn, " WARN "}, {qo::LOG_Info, " INFO "},
        {qo::LOG_Debug, " DEBUG "}, {qo::LOG_Trace, " TRACE "},
    };
    for (const Case& c : cases) {
        std::ostringstream out;
        out << c.level;
        EXPECT_EQ(out.str(), c.word);
    }
}

TEST(Log, DefaultLevelFiltersDebugAndTraceWithoutEvaluating) {
    // Holds only while no earlier test leaves another level behind, hence the guard in tests that
    // change it.
    EXPECT_EQ(qo::gReportingLevel, qo::LOG_Info);
    qo::LogSinkMemory sink(0);
    int evaluated = 0;
    // The returned count lands in the text, so e1, w2 and i3 prove that the operands ran once and
    // in order. An evaluated debug operand would push the total past 3.
    auto touch = [&] { return ++evaluated; };
    QO_LOG_ERROR << "e" << touch();
    QO_LOG_WARN << "w" << touch();
    QO_LOG_INFO << "i" << touch();
    QO_LOG_DEBUG << "d" << touch();
    QO_LOG_TRACE << "t" << touch();
    EXPECT_EQ(evaluated, 3);
    std::vector<std::string> lines;
    for (const std::string& l : sink.messages()) lines.push_back(sansStamp(l));
    EXPECT_EQ(lines, (std::vector<std::string>{" ERROR e1\n", " WARN w2\n", " INFO i3\n"}));
}

TEST(Log, ReportingLevelIsReadAtEachStatement) {
    LevelGuard guard;
    qo::LogSinkMemory sink(0);
    setLogReportingLevel(qo::LOG_Trace);
    QO_LOG_TRACE << "now";
    qo::gReportingLevel = qo::LOG_Error;
    QO_LOG_WARN << "not now";
    QO_LOG_ERROR << "bad";
    ASSERT_EQ(sink.size(), 2u);
    EXPECT_EQ(sansStamp(sink.messages().front()), " TRACE now\n");
    EXPECT_EQ(sansStamp(sink.messages().back()), " ERROR bad\n");
}

// If the macro expanded to a plain if with no else of its own, the else below would bind to that
// hidden if and elseTaken would stay false.
TEST(Log, MacroBindsInsideUnbracedIfElse) {
    qo::LogSinkMemory sink(0);
    bool elseTaken = false;
    for (bool cond : {true, false}) {
        if (cond)
            QO_LOG_INFO << "taken";
        else
            elseTaken = true;
        if (!cond) QO_LOG_WARN << "no else";
    }
    EXPECT_TRUE(elseTaken);
    EXPECT_EQ(sink.size(), 2u);
}

TEST(Log, LineShapeAndMultiLineMessage) {
    qo::LogSinkMemory sink(0);
    QO_LOG_INFO << "Exiting with " << 0;
    // Building the printer directly bypasses the macro. The temporary ends with the statement, and
    // the text arrives as one message despite its inner newline.
    qo::LogPrinter(qo::LOG_Warn) << "two\nlines " << 2.5;
    ASSERT_EQ(sink.size(), 2u);
    EXPECT_TRUE(std::regex_match(sink.messages().front(),
                                 std::regex(R"(\[\d\d:\d\d:\d\d\.\d{3}\] INFO Exiting with 0\n)")))
        << sink.messages().front();
    EXPECT_EQ(sansStamp(sink.messages().back()), " WARN two\nlines 2.5\n");
}

TEST(Log, TimeStampDigits) {
    std::tm t{};
    t.tm_hour = 14;
    t.tm_min = 3;
    t.tm_sec = 27;
    struct Case { long usec; const char* text; };
    // Microseconds are cut to milliseconds, not rounded: 7999 gives 007, and 999999 gives 999
    // instead of carrying into the next second.
    const Case cases[] = {
        {45000, "[14:03:27.045]"}, {7999, "[14:03:27.007]"}, {0, "[14:03:27.000]"},
        {999999, "[14:03:27.999]"}, {123456, "[14:03:27.123]"},
    };
    for (const Case& c : cases) EXPECT_EQ(qo::LogPrinter::formatTimeStamp(t, c.usec), c.text);
    t.tm_hour = 7;
    t.tm_min = 0;
    t.tm_sec = 5;
    EXPECT_EQ(qo::LogPrinter::formatTimeStamp(t, 0), "[07:00:05.000]");
    EXPECT_TRUE(std::regex_match(qo::LogPrinter::timeNow(), std::regex(R"(\[\d\d:\d\d:\d\d\.\d{3}\])")));
}

// Records which sink saw a line, to check the delivery order.
struct OrderSink : qo::LogSink {
    OrderSink(std::vector<char>& seen, char name) : mSeen(seen), mName(name) {}
    void write(const std::string&) override { mSeen.push_back(mName); }
    std::vector<char>& mSeen;
    char mName;
};

TEST(LogSink, StreamSinksInRegistrationOrderAndRemovalOnDestruction) {
    testsupport::TempDir dir;
    const std::string file = dir / "log.txt";
    std::vector<char> seen;
    {
        // Locals are destroyed in reverse order, so declaring the stream first keeps it alive for
        // as long as its sink.
        std::ofstream out(file);
        qo::LogSinkStream fileSink(out);
        OrderSink a(seen, 'A');
        std::ostringstream text;
        {
            OrderSink b(seen, 'B');
            qo::LogSinkStream textSink(text);
            QO_LOG_INFO << "first";
        }
        // The inner block has ended, so B and textSink are unregistered. This line reaches the
        // file and A, which makes the recorded order A, B, A.
        QO_LOG_ERROR << "second";
        EXPECT_EQ(sansStamp(text.str()), " INFO first\n");
        // The stream sink flushes each line: it is in the file before the stream closes.
        std::ifstream in(file);
        std::string l1, l2;
        std::getline(in, l1);
        std::getline(in, l2);
        EXPECT_EQ(sansStamp(l1), " INFO first");
        EXPECT_EQ(sansStamp(l2), " ERROR second");
    }
    EXPECT_EQ(seen, (std::vector<char>{'A', 'B', 'A'}));
    QO_LOG_INFO << "nobody listens";  // lost, and harmless
}

TEST(LogSink, MemorySinkKeepsNewestLines) {
    struct Case { size_t max; int writes; std::vector<std::string> kept; };
    // A max of 0 means no limit. Otherwise the oldest lines make room: max 3 with 5 writes drops 1
    // and 2.
    const Case cases[] = {
        {3, 1, {"1"}},
        {3, 3, {"1", "2", "3"}},
        {3, 4, {"2", "3", "4"}},
        {3, 5, {"3", "4", "5"}},
        {1, 4, {"4"}},
        {0, 5, {"1", "2", "3", "4", "5"}},
    };
    for (const Case& c : cases) {
        qo::LogSinkMemory sink(c.max);
        for (int i = 1; i <= c.writes; ++i) qo::LogSink::broadcast(std::to_string(i));
        std::vector<std::string> kept(sink.messages().begin(), sink.messages().end());
        EXPECT_EQ(kept, c.kept) << "max " << c.max << ", writes " << c.writes;
        EXPECT_EQ(sink.size(), c.kept.size());
        sink.clear();
        EXPECT_TRUE(sink.messages().empty());
        EXPECT_EQ(sink.size(), 0u);
    }
}

struct ThrowingSink : qo::LogSink {
    void write(const std::string&) override { throw std::runtime_error("sink broke"); }
};

TEST(LogSink, ThrowingSinkReachesCallerAndUnlocksRegistry) {
    // Delivery follows registration order and stops at the throw, so this sink gets the line and
    // the one registered after the throwing sink does not.
    qo::LogSinkMemory before(0);
    {
        ThrowingSink bad;
        qo::LogSinkMemory after(0);
        EXPECT_THROW(qo::LogSink::broadcast("x\n"), std::runtime_error);
        EXPECT_EQ(before.size(), 1u);
        EXPECT_EQ(after.size(), 0u);
    }
    // Still usable: the registry mutex was released.
    qo::LogSink::broadcast("y\n");
    EXPECT_EQ(before.messages().back(), "y\n");
}

struct LoggingSink : qo::LogSink {
    void write(const std::string&) override { QO_LOG_ERROR << "again"; }
};

TEST(LogSinkDeathTest, SinkThatLogsStopsInsteadOfDeadlocking) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            LoggingSink s;
            QO_LOG_INFO << "hello";
        },
        "must not log");
}

TEST(LogSinkDeathTest, SinkThrowingFromAFinishedLineEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A direct broadcast lets the exception reach its caller. Here the line goes out as the
    // printer is destroyed, and an exception leaving a destructor that is noexcept by default ends
    // in std::terminate.
    EXPECT_DEATH(
        {
            ThrowingSink bad;
            QO_LOG_ERROR << "boom";
        },
        "");
}

TEST(LogSink, ConcurrentLinesArriveWholeAndInOneOrder) {
    const int kThreads = 8, kLines = 300;
    // Two sinks make the global order visible: if deliveries from different threads could overlap,
    // a and b might hold the lines in different orders.
    qo::LogSinkMemory a(0), b(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) QO_LOG_INFO << "thread " << t << " line " << i << " end";
        });
    }
    for (auto& th : threads) th.join();
    ASSERT_EQ(a.size(), size_t(kThreads * kLines));
    EXPECT_TRUE(std::equal(a.messages().begin(), a.messages().end(), b.messages().begin()));
    // next[t] is the line number expected next from thread t, so a line lost, repeated or swapped
    // within a thread breaks its count. One digit in the pattern covers threads 0 to 7.
    std::vector<int> next(kThreads, 0);
    const std::regex shape(R"(\[\d\d:\d\d:\d\d\.\d{3}\] INFO thread (\d) line (\d+) end\n)");
    for (const std::string& line : a.messages()) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
        int t = std::stoi(m[1]), i = std::stoi(m[2]);
        EXPECT_EQ(i, next[t]++);  // each thread's lines in its own order
    }
}

} // namespace
