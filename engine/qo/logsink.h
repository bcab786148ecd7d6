// Destinations of log lines. A sink is registered from its construction to its destruction;
// lines go to the sinks in registration order, one whole line to all sinks under one mutex, so
// lines of different threads never interleave and every sink sees the same order.
//
// A sink's write must not log, nor create or destroy a sink: the registry mutex is not
// recursive, and doing so stops the process with a message instead of deadlocking.
#pragma once

#include <cstddef>
#include <list>
#include <ostream>
#include <string>

namespace qo {

class LogSink {
public:
    LogSink();
    virtual ~LogSink();
    LogSink(const LogSink&) = delete;
    LogSink& operator=(const LogSink&) = delete;

    // Receives one complete line, newline included.
    virtual void write(const std::string& line) = 0;

    // Calls write(line) on every registered sink in registration order. An exception thrown by
    // a sink goes on to the caller (the registry is unlocked first); later sinks miss the line.
    static void broadcast(const std::string& line);
};

// Writes each line to a stream (not owned) and flushes it.
class LogSinkStream : public LogSink {
public:
    explicit LogSinkStream(std::ostream& out) : mOut(out) {}
    void write(const std::string& line) override;

private:
    std::ostream& mOut;
};

// Keeps the newest lines in memory, oldest first. maxLines 0 keeps every line.
// Read messages() only while no other thread logs.
class LogSinkMemory : public LogSink {
public:
    explicit LogSinkMemory(size_t maxLines) : mMaxLines(maxLines) {}
    void write(const std::string& line) override;

    const std::list<std::string>& messages() const { return mLines; }
    size_t size() const { return mCount; }
    void clear();

private:
    std::list<std::string> mLines;
    size_t mCount = 0;
    size_t mMaxLines;
};

} // namespace qo
