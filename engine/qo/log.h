// One log line per statement: a LogPrinter collects what the statement streams into it and hands
// the finished line to every registered LogSink (qo/logsink.h) when it is destroyed.
//
// Filter at the call site so that suppressed statements cost one comparison and evaluate nothing:
//     QO_LOG_INFO << "Exiting with " << code;
// expands to a test of qo::gReportingLevel followed by a temporary printer.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <ostream>
#include <sstream>
#include <string>

namespace qo {

// Lower is more severe. Only the values 0 to 4 are valid.
enum LogLevel : int32_t {
    LOG_Error = 0,
    LOG_Warn = 1,
    LOG_Info = 2,
    LOG_Debug = 3,
    LOG_Trace = 4,
};

// Writes the level word with a blank on each side (" ERROR ", " WARN ", ...).
// A value outside 0 to 4 is written as " LEVEL<n> ".
std::ostream& operator<<(std::ostream& out, LogLevel level);

// The most verbose level that is logged (default LOG_Info). Atomic so that changing it while
// other threads log is well defined; every read is a plain load on the targets we build for.
extern std::atomic<LogLevel> gReportingLevel;

inline bool logLevelEnabled(LogLevel level) { return gReportingLevel.load(std::memory_order_relaxed) >= level; }

class LogPrinter {
public:
    // Printers up to this level write the time and level prefix (every valid level does).
    static const LogLevel sFilterThreshold = LOG_Trace;

    explicit LogPrinter(LogLevel level);
    // Appends "\n" and broadcasts the line. A sink that throws here ends the process.
    virtual ~LogPrinter();

    LogPrinter(const LogPrinter&) = delete;
    LogPrinter& operator=(const LogPrinter&) = delete;

    std::ostream& stream() { return mStream; }
    template <class T> std::ostream& operator<<(const T& value) { return mStream << value; }

    // "[" + local time of day as "%X" + "." + three-digit milliseconds + "]".
    static std::string timeNow();
    // The same stamp from a broken-down local time and the microseconds within its second.
    static std::string formatTimeStamp(const std::tm& localTime, long microseconds);

private:
    std::ostringstream mStream;
};

} // namespace qo

// Sets qo::gReportingLevel.
void setLogReportingLevel(qo::LogLevel level);

// Statement form: QO_LOG(level) << a << b;  Nothing after the macro is evaluated when the level
// is filtered out. A one-pass loop rather than if/else, so it is safe (and warning-free) as the
// body of an unbraced if, with or without an else.
#define QO_LOG(level) \
    for (bool qoLogOnce_ = ::qo::logLevelEnabled(level); qoLogOnce_; qoLogOnce_ = false) \
        ::qo::LogPrinter(level).stream()

#define QO_LOG_ERROR QO_LOG(::qo::LOG_Error)
#define QO_LOG_WARN QO_LOG(::qo::LOG_Warn)
#define QO_LOG_INFO QO_LOG(::qo::LOG_Info)
#define QO_LOG_DEBUG QO_LOG(::qo::LOG_Debug)
#define QO_LOG_TRACE QO_LOG(::qo::LOG_Trace)
