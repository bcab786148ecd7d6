// The log's reporting level set for the life of the object, then put back as it was.
#pragma once

#include "qo/log.h"

namespace testsupport {

class ReportingLevel {
public:
    explicit ReportingLevel(qo::LogLevel level) : mOld(qo::gReportingLevel.load()) { qo::gReportingLevel = level; }
    ~ReportingLevel() { qo::gReportingLevel = mOld; }
    ReportingLevel(const ReportingLevel&) = delete;
    ReportingLevel& operator=(const ReportingLevel&) = delete;

private:
    qo::LogLevel mOld;
};

} // namespace testsupport
