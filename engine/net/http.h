// The HTTP client interface: a loader that makes requests and advances every transfer in its
// push() step, the request, its response and the optional result callbacks.
//
// Threads: any thread may create, set up, execute, poll, abort and release requests; exactly one
// thread calls push() and waitForActivity() in turn, and all network work (and every data
// callback) runs there.
// A transfer that receives nothing for the loader's stall limit (60 s unless changed) fails with
// a text that says so; connections carry TCP keep-alive probes.
// Does not: follow redirects, collect response headers or retry. Only "http" and "https" URLs
// are fetched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "qo/counted.h"
#include "qo/stringrange.h"

namespace qo {
class TaskQueue;
}

namespace net {

class HttpRequest;

// What kind of transport failure ended a transfer, for callers that tell a person what went
// wrong (the libcurl text says it to a developer). HTTP statuses are not failures here.
enum class TransferFailure {
    None,         // no failure: a reply came, whatever its status, or the request was aborted
    Unreachable,  // no connection could be made or kept, or the address cannot be fetched
    Untrusted,    // the secure connection failed: the host's certificate was not accepted
    TimedOut,     // connecting took too long, or nothing arrived for the stall limit
    BadReply,     // what came back was not a usable HTTP reply, or the data callback refused it
};

// Receives a streamed body, one chunk per call, in arrival order, on the push() thread.
using HttpDataCallback = std::function<void(const char* data, size_t length)>;

// What a receiver that can fall behind answers for a chunk.
enum class DataAction {
    Take,   // the chunk was used
    Pause,  // nothing of it was used: the transfer reads nothing until resume(), then the same
            // bytes come again (possibly with more after them)
};
using HttpPausingDataCallback = std::function<DataAction(const char* data, size_t length)>;

// What a reply says of its body before the first byte of it: the status and, for a 206
// (Partial Content), the part of the whole it carries, from its Content-Range.
struct BodyStart {
    int status = 0;
    bool ranged = false;  // a Content-Range "bytes <first>-<last>/<total>" came and was read
    uint64_t first = 0;
    uint64_t total = 0;   // 0 when the reply gave "*" for it
    uint64_t length = 0;  // the body's announced length (Content-Length); 0 when none was
};
using HttpBodyStartCallback = std::function<void(const BodyStart& start)>;

class HttpResponse : public qo::Counted {
public:
    ~HttpResponse() override = default;
    // The HTTP status; 0 before the transfer completed.
    virtual int responseCode() const = 0;
    // Response headers are not collected: always the empty range.
    virtual qo::StringRange header(qo::StringRange name) const = 0;
    // The body (empty when it was streamed to a data callback).
    virtual qo::StringRange results() const = 0;
    // The body itself; callers may swap it out.
    virtual std::vector<char>& resultsVector() = 0;
};

// Implemented by callers. Each call arrives as a work item on the queue given with the handler,
// never on the push() thread's stack; arguments are borrowed for the call.
class HttpResultHandler {
public:
    // The transfer ended without a transport error, whatever its HTTP status.
    virtual void onCompleted(qo::RefNoCount<HttpRequest> request, qo::RefNoCount<HttpResponse> response) = 0;
    // Transport failure; `error` is libcurl's text.
    virtual void onFailed(qo::RefNoCount<HttpRequest> request, qo::StringRange error) = 0;
    // Aborted, or active when its loader was destroyed.
    virtual void onAborted(qo::RefNoCount<HttpRequest> request) = 0;

protected:
    ~HttpResultHandler() = default;
};

// One request, reusable: idle (complete) or active. The setters and execute() throw
// std::runtime_error "Cannot change request parameters while a request is active" when active.
class HttpRequest : public qo::Counted {
public:
    ~HttpRequest() override = default;

    virtual void setURL(qo::StringRange url) = 0;
    // Makes every later execution a POST with this body and "Content-Type: <contentType>".
    // Throws std::runtime_error when the content type holds control characters.
    virtual void setPostData(qo::StringRange data, qo::StringRange contentType) = 0;
    // Connect time-out; below a millisecond means libcurl's own.
    virtual void setConnectionTimeout(float seconds) = 0;
    // Appends a whole header line ("Name: value"); lines accumulate over the request's life.
    // Throws std::runtime_error (naming the header, not its value) when the line holds CR, LF
    // or another control character: such a line is never sent.
    virtual void addHeader(qo::StringRange line) = 0;
    // A null handler means no notifications.
    virtual void setHandler(HttpResultHandler* handler, qo::TaskQueue* queue) = 0;
    // When set, later executions pass their body to the callback instead of storing it. A
    // callback that throws stops the transfer: it fails with the exception's text as error().
    virtual void setDataHandler(HttpDataCallback callback) = 0;
    // As setDataHandler, for a receiver that may hold the transfer back: while paused it reads
    // nothing, keeps its connection and is never taken for stalled. A paused transfer can still
    // be aborted.
    virtual void setPausingDataHandler(HttpPausingDataCallback callback) = 0;
    // When set, later executions call it once per reply with a body, on the push() thread, right
    // before the first data callback of that reply. A callback that throws stops the transfer as
    // a data callback does. (A resumed download asks with addHeader("Range: bytes=<n>-").)
    virtual void setBodyStartHandler(HttpBodyStartCallback callback) = 0;
    // A transfer that its data callback paused reads again from the next push() step on;
    // otherwise nothing. Any thread, as often as wanted.
    virtual void resume() = 0;
    virtual void execute() = 0;
    // Active: the transfer is stopped on the next push() step, and the request turns complete
    // only once libcurl can no longer call the data callback. Idle: drops the response.
    virtual void abort() = 0;
    virtual bool isComplete() = 0;
    // libcurl's failure text, borrowed from the request; empty when there was no failure.
    virtual qo::StringRange error() = 0;
    // The response while idle (null after a failure or an abort); null while active.
    virtual qo::Ref<HttpResponse> response() = 0;
    // Bytes received by the current response so far.
    virtual uint64_t bytesRead() = 0;
    // The kind of the failure error() describes; None when error() is empty.
    virtual TransferFailure failure() = 0;
};

class HttpLoader {
public:
    virtual ~HttpLoader() = default;
    // A new idle request bound to this loader. Any thread.
    virtual qo::Ref<HttpRequest> createRequest() = 0;
    // One pump step: runs queued work, advances every transfer, reports completions. One
    // thread only; never blocks on the network.
    virtual void push() = 0;
    // The pump's rest between steps, on the push() thread: returns when a transfer's socket is
    // ready, when work was posted (a request executed, aborted or released), when wakeup() was
    // called, when libcurl has a timer due, or after at most a few tens of milliseconds.
    virtual void waitForActivity() = 0;
    // Ends the current waitForActivity() at once, or the next one when none runs. Any thread;
    // for a pump that has been told to stop.
    virtual void wakeup() = 0;
};

constexpr int kDefaultStallSeconds = 60;

// The libcurl loader, as the launcher holds it.
class CurlHttpLoader : public HttpLoader {
public:
    // Transfers started from now on fail once they receive nothing for this many seconds (at
    // least 1): a reply that does not come, or a body that stops coming. Any thread.
    virtual void setStallTimeout(int seconds) = 0;
};

// The failure text of a transfer given up after `seconds` without data.
std::string stallMessage(int seconds);

// A new loader trusting the CA bundle at caFile (empty: libcurl's own trust store). Owned by the
// caller. Initialises libcurl for the process on first use.
CurlHttpLoader* createCurlHttpLoader(qo::StringRange caFile);

// The URL as it may appear in a log: every query value replaced by "***" (queries carry
// download authorisation), the fragment dropped.
std::string redactUrl(qo::StringRange url);

// Whether a header line may be sent: no control characters other than horizontal tab.
bool isSafeHeaderLine(qo::StringRange line);

} // namespace net
