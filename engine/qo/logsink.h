// Destinations of log lines. A sink is registered from its construction to its destruction;
// lines go to the sinks in registration order, one whole line to all sinks under one mutex, so
// lines of different threads never interleave and every sink sees the same order.
//
// A sink's write must not log, nor create or destroy a sink: the registry mutex is not
// recursive, and doing so stops the process with a message instead of deadlocking.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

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

// Writes each line to a descriptor (standard output, a terminal) without ever making the logging
// thread wait for it: a thread of the sink's own writes the lines, from a queue bounded in bytes.
// What a terminal that takes no output (paused, hung, a full pipe nobody reads) would make the
// queue overflow is dropped and counted; once the writer has caught up it logs how many lines
// were dropped, so every other sink (the log file) says so. The descriptor's file flags are left
// alone: its open file is shared with the shell. A descriptor that fails (a closed pipe) is not
// written to again.
class LogSinkConsole : public LogSink {
public:
    explicit LogSinkConsole(int fd, size_t maxQueuedBytes = 256 * 1024);
    // Writes what is queued while the descriptor keeps taking it (no longer than `stall` without
    // progress), then lets a writer that still waits go; it ends with the process.
    ~LogSinkConsole() override;
    void write(const std::string& line) override;

    // Waits until every queued line is written, or until no write has completed for `stall`;
    // then logs (as a warning, through every sink) how many lines have not reached the descriptor
    // and will not: dropped ones, those still queued (given up here) and those of a failed
    // descriptor, and counts them afresh. The number logged; nothing is logged for 0.
    size_t reportMissed(std::chrono::milliseconds stall = std::chrono::milliseconds(1000));
    // Waits until every queued line is written, or until no write has completed for `stall`: for
    // output the program writes to the descriptor itself, which must come after the lines before.
    void flush(std::chrono::milliseconds stall = std::chrono::milliseconds(1000));

    struct State;

private:
    std::shared_ptr<State> mState;
    std::thread mWriter;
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
