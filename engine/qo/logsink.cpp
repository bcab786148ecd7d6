#include "qo/logsink.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "qo/counted.h"
#include "qo/die.h"

namespace qo {

namespace {

struct Registry {
    Mutex mutex;
    std::vector<LogSink*> sinks;
};

// Never destroyed, so that a line logged by another object's static destructor still finds it.
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

// Set while this thread delivers a line; a sink that logs would otherwise deadlock.
thread_local bool tDelivering = false;

void checkNotDelivering() {
    if (tDelivering) die("A log sink's write must not log or create or destroy a log sink");
}

} // namespace

LogSink::LogSink() {
    checkNotDelivering();
    Registry& r = registry();
    std::lock_guard<Mutex> lock(r.mutex);
    r.sinks.push_back(this);
}

LogSink::~LogSink() {
    checkNotDelivering();
    Registry& r = registry();
    std::lock_guard<Mutex> lock(r.mutex);
    r.sinks.erase(std::remove(r.sinks.begin(), r.sinks.end(), this), r.sinks.end());
}

void LogSink::broadcast(const std::string& line) {
    checkNotDelivering();
    Registry& r = registry();
    std::lock_guard<Mutex> lock(r.mutex);
    struct Guard {
        Guard() { tDelivering = true; }
        ~Guard() { tDelivering = false; }
    } guard;
    for (LogSink* sink : r.sinks) sink->write(line);
}

void LogSinkStream::write(const std::string& line) {
    mOut << line;
    mOut.flush();
}

void LogSinkMemory::write(const std::string& line) {
    // Make room first so that no more than mMaxLines are ever held.
    if (mMaxLines != 0) {
        while (mCount >= mMaxLines) {
            mLines.pop_front();
            --mCount;
        }
    }
    mLines.push_back(line);
    ++mCount;
}

void LogSinkMemory::clear() {
    mLines.clear();
    mCount = 0;
}

} // namespace qo
