#include "qo/log.h"

#include <sys/time.h>

#include <cstdio>

#include "qo/logsink.h"

namespace qo {

std::atomic<LogLevel> gReportingLevel{LOG_Info};

namespace {
const char* const kLevelWords[] = {" ERROR ", " WARN ", " INFO ", " DEBUG ", " TRACE "};
}

std::ostream& operator<<(std::ostream& out, LogLevel level) {
    if (level >= LOG_Error && level <= LOG_Trace) return out << kLevelWords[level];
    return out << " LEVEL" << static_cast<int32_t>(level) << ' ';
}

LogPrinter::LogPrinter(LogLevel level) {
    if (level <= sFilterThreshold) mStream << timeNow() << level;
}

LogPrinter::~LogPrinter() {
    mStream << '\n';
    LogSink::broadcast(mStream.str());
}

std::string LogPrinter::formatTimeStamp(const std::tm& localTime, long microseconds) {
    char clock[64];
    size_t n = strftime(clock, sizeof clock, "%X", &localTime);
    clock[n] = '\0';
    char text[96];
    snprintf(text, sizeof text, "[%s.%03ld]", clock, (microseconds / 1000) % 1000);
    return text;
}

std::string LogPrinter::timeNow() {
    // One clock reading for both parts: separate readings of the seconds and the microseconds
    // could stamp a line a whole second early at a second boundary.
    timeval now;
    gettimeofday(&now, nullptr);
    time_t seconds = now.tv_sec;
    std::tm local;
    localtime_r(&seconds, &local);
    return formatTimeStamp(local, static_cast<long>(now.tv_usec));
}

} // namespace qo

void setLogReportingLevel(qo::LogLevel level) { qo::gReportingLevel = level; }
