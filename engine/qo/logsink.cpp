#include "qo/logsink.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "qo/counted.h"
#include "qo/die.h"
#include "qo/log.h"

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

struct LogSinkConsole::State {
    int fd;
    size_t maxBytes;
    std::mutex mutex;
    std::condition_variable changed;     // a line was queued, or the writer is to stop
    std::condition_variable progressed;  // a line was written, or the descriptor failed
    std::deque<std::string> queue;
    size_t queuedBytes = 0;
    bool writing = false;  // the writer has a line out of the queue
    uint64_t written = 0;
    size_t missed = 0;     // lines that will not reach the descriptor, since the last report
    bool failed = false;
    bool stalled = false;  // a wait for the writer gave up, and it has not written since
    bool stop = false;

    // Under the lock: waits until the writer has written everything queued, or has written
    // nothing for `stall`; true when everything was written.
    bool drain(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds stall) {
        while (!failed && (writing || !queue.empty())) {
            const uint64_t seen = written;
            if (!progressed.wait_for(lock, stall, [&] { return failed || written != seen; })) {
                stalled = true;
                return false;
            }
        }
        return !failed;
    }
};

namespace {

void logMissed(size_t lines) {
    QO_LOG_WARN << "The terminal missed " << lines << (lines == 1 ? " log line" : " log lines");
}

// Every byte, waiting as long as it takes; false when the descriptor fails.
bool writeWhole(int fd, const std::string& line) {
    size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n > 0) {
            done += size_t(n);
        } else if (n < 0 && errno == EINTR) {
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Someone else made the shared file non-blocking; this thread may wait.
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, -1) < 0 && errno != EINTR) return false;
        } else {
            return false;
        }
    }
    return true;
}

void writeLines(const std::shared_ptr<LogSinkConsole::State>& state) {
    // A closed pipe fails the write instead of ending the process.
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
    LogSinkConsole::State& s = *state;
    for (;;) {
        std::string line;
        {
            std::unique_lock<std::mutex> lock(s.mutex);
            s.changed.wait(lock, [&] { return s.stop || !s.queue.empty(); });
            if (s.stop) return;
            line = std::move(s.queue.front());
            s.queue.pop_front();
            s.queuedBytes -= line.size();
            s.writing = true;
        }
        const bool ok = writeWhole(s.fd, line);
        size_t caughtUp = 0;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            s.writing = false;
            if (ok) {
                ++s.written;
                s.stalled = false;
                // Said once the descriptor takes lines again, so that the report reaches it too.
                if (s.queue.empty() && s.missed > 0 && !s.stop) caughtUp = std::exchange(s.missed, 0);
            } else {
                s.failed = true;
                s.missed += 1 + s.queue.size();
                s.queue.clear();
                s.queuedBytes = 0;
            }
            s.progressed.notify_all();
        }
        if (caughtUp) logMissed(caughtUp);
    }
}

} // namespace

LogSinkConsole::LogSinkConsole(int fd, size_t maxQueuedBytes) : mState(std::make_shared<State>()) {
    mState->fd = fd;
    mState->maxBytes = maxQueuedBytes;
    mWriter = std::thread(writeLines, mState);
}

LogSinkConsole::~LogSinkConsole() {
    bool inWrite;
    {
        std::unique_lock<std::mutex> lock(mState->mutex);
        if (!mState->stalled) mState->drain(lock, std::chrono::milliseconds(1000));
        mState->stop = true;
        inWrite = mState->writing;
    }
    mState->changed.notify_all();
    // A writer inside a write may never come back from it; it holds the state it uses.
    if (inWrite) mWriter.detach();
    else mWriter.join();
}

void LogSinkConsole::write(const std::string& line) {
    {
        std::lock_guard<std::mutex> lock(mState->mutex);
        if (mState->failed || mState->queuedBytes + line.size() > mState->maxBytes) {
            ++mState->missed;
            return;
        }
        mState->queue.push_back(line);
        mState->queuedBytes += line.size();
    }
    mState->changed.notify_one();
}

size_t LogSinkConsole::reportMissed(std::chrono::milliseconds stall) {
    size_t missed;
    {
        std::unique_lock<std::mutex> lock(mState->mutex);
        if (!mState->drain(lock, stall) && !mState->failed) {
            // Given up: what is queued (and the line being written) counts as missed now.
            mState->missed += mState->queue.size() + (mState->writing ? 1 : 0);
            mState->queue.clear();
            mState->queuedBytes = 0;
        }
        missed = std::exchange(mState->missed, 0);
    }
    if (missed) logMissed(missed);
    return missed;
}

void LogSinkConsole::flush(std::chrono::milliseconds stall) {
    std::unique_lock<std::mutex> lock(mState->mutex);
    if (!mState->stalled) mState->drain(lock, stall);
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
