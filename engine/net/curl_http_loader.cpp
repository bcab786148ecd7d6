// The libcurl loader: every libcurl call of a transfer runs on the push() thread, as tasks that
// the request operations post to the loader's queue; each post wakes the pump's wait.
// Lock order: loader mutex, then request mutex. The pump step holds the loader mutex while
// libcurl calls back (the stall watch, a data callback that aborts its request), and the
// destructor while it orphans; nothing takes the loader mutex while it holds a request's.
#include <curl/curl.h>
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <chrono>
#include <cstring>
#include <exception>
#include <list>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "net/http.h"
#include "net/http_log.h"
#include "qo/die.h"
#include "qo/log.h"
#include "qo/taskqueue.h"

namespace net {
namespace {

// The size of libcurl's reads, as the curl command line uses. Over a link (20-50 ms, 100 Mbit/s to
// 1 Gbit/s) 16 KiB to 512 KiB read alike: the link sets the pace. On loopback the sending side
// sets it, and it works harder for a reader that takes 128 KiB or more per read.
constexpr long kReceiveBufferSize = 100 * 1024;
// TLS 1.3 suites in the order offered: OpenSSL's own three, with AES-128-GCM first instead of
// AES-256-GCM: ten AES rounds per block instead of fourteen, less work per byte of a large body
// wherever the rounds rather than the GCM hash bound the speed (at a server that takes the
// client's order, for its encryption too). Both are standard and strong; a server that offers
// only one of the others still agrees on that one.
constexpr const char* kTls13Suites = "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kActiveMessage = "Cannot change request parameters while a request is active";
// A gap of more than this between libcurl's progress calls of a transfer is time in which the
// pump did not run, not the peer's silence.
constexpr auto kPumpGap = std::chrono::milliseconds(200);
// The longest rest between pump steps while nothing happens: well below kPumpGap, so that an idle
// wait never looks like a pump that was not scheduled.
constexpr int kMaxWaitMs = 50;
static_assert(std::chrono::milliseconds(kMaxWaitMs) * 4 <= kPumpGap);

// A request's life. Idle and Finished are complete: the caller may set the request up and
// execute it again. Every other state but Released is active.
enum class RequestState {
    Idle,              // no transfer
    Starting,          // executed: the start task is queued
    Running,           // attached to the multi handle
    Resent,            // attached again, on a fresh connection, after a kept-alive one closed under it
    Stalled,           // the stall watch stopped it; libcurl reports the failure in this step
    AbortBeforeStart,  // aborted while the start task was queued: that task attaches nothing
    Aborting,          // aborted: the abort task detaches it and reports the abort
    Finished,          // ended before its abort task ran, which still drops the response and reports
    Released,          // the last reference is gone: the release task deletes it
};

const char* stateName(RequestState state) {
    switch (state) {
    case RequestState::Idle: return "Idle";
    case RequestState::Starting: return "Starting";
    case RequestState::Running: return "Running";
    case RequestState::Resent: return "Resent";
    case RequestState::Stalled: return "Stalled";
    case RequestState::AbortBeforeStart: return "AbortBeforeStart";
    case RequestState::Aborting: return "Aborting";
    case RequestState::Finished: return "Finished";
    case RequestState::Released: return "Released";
    }
    return "?";
}

// Every change of state a request may make. Idle is reachable from every live state, since a
// destroyed loader ends whatever its requests were doing.
bool isTransition(RequestState from, RequestState to) {
    using S = RequestState;
    if (to == S::Idle) return from != S::Released && from != S::Idle;
    switch (from) {
    case S::Idle: return to == S::Starting || to == S::Released;
    case S::Starting: return to == S::Running || to == S::AbortBeforeStart;
    case S::Running: return to == S::Resent || to == S::Stalled || to == S::Aborting;
    case S::Resent: return to == S::Stalled || to == S::Aborting;
    case S::Stalled: return to == S::Aborting;
    case S::AbortBeforeStart: return to == S::Aborting;
    case S::Aborting: return to == S::Finished;
    case S::Finished: return to == S::Starting;
    case S::Released: return false;
    }
    return false;
}

// Every socket of a transfer is close-on-exec: a program this process starts never holds a
// connection of ours.
int closeOnExec(void*, curl_socket_t fd, curlsocktype) noexcept {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    return CURL_SOCKOPT_OK;
}

// A failure that a server closing a kept-alive connection causes: nothing came back, and the
// transfer made no connection of its own.
bool failedOnAClosedReusedConnection(CURL* easy, CURLcode result) {
    if (result != CURLE_SEND_ERROR && result != CURLE_RECV_ERROR && result != CURLE_GOT_NOTHING) return false;
    long connects = -1, headerBytes = -1;
    curl_off_t received = -1;
    if (curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects) != CURLE_OK ||
        curl_easy_getinfo(easy, CURLINFO_HEADER_SIZE, &headerBytes) != CURLE_OK ||
        curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &received) != CURLE_OK)
        return false;
    return connects == 0 && headerBytes == 0 && received == 0;
}

// libcurl's result of a failed transfer as the kind a person is told about.
TransferFailure classify(CURLcode result) {
    switch (result) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
        return TransferFailure::Untrusted;
    case CURLE_OPERATION_TIMEDOUT:
        return TransferFailure::TimedOut;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_WRITE_ERROR:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_FILESIZE_EXCEEDED:
    case CURLE_RANGE_ERROR:
        return TransferFailure::BadReply;
    default:
        // Resolving, connecting, a connection that broke, an address that cannot be fetched.
        return TransferFailure::Unreachable;
    }
}

void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

class CurlHttpLoaderImpl;

// The text of an exception caught in a callback, copied without allocating (it may be an
// allocation that failed).
void describe(char (&to)[CURL_ERROR_SIZE], const char* fallback) noexcept {
    const char* text = fallback;
    try {
        throw;
    } catch (const std::bad_alloc&) {
        text = "Out of memory while receiving the reply";
    } catch (const std::exception& e) {
        if (e.what() && e.what()[0]) text = e.what();
    } catch (...) {
    }
    std::strncpy(to, text, sizeof to - 1);
    to[sizeof to - 1] = '\0';
}

class CurlHttpResponse final : public HttpResponse {
public:
    CurlHttpResponse(HttpPausingDataCallback callback, HttpBodyStartCallback onStart)
        : mDataCallback(std::move(callback)), mStartCallback(std::move(onStart)) {
        mWriteError[0] = '\0';
    }

    int responseCode() const override { return mStatus.load(std::memory_order_acquire); }
    qo::StringRange header(qo::StringRange) const override { return {}; }
    qo::StringRange results() const override {
        if (mBody.empty()) return {};
        return {mBody.data(), mBody.data() + mBody.size()};
    }
    std::vector<char>& resultsVector() override { return mBody; }

    // libcurl's write function; `userdata` is the response. Counts only what was taken: paused
    // bytes come again.
    static size_t write(char* data, size_t size, size_t count, void* userdata) noexcept {
        auto* self = static_cast<CurlHttpResponse*>(userdata);
        const size_t n = size * count;
        // An exception must not unwind through libcurl: refuse the data, which fails the
        // transfer with a write error, and keep the reason for error().
        try {
            if (self->mStartCallback && !self->mStarted) {
                self->mStarted = true;
                long status = 0;
                curl_easy_getinfo(self->mEasy, CURLINFO_RESPONSE_CODE, &status);
                self->mStart.status = static_cast<int>(status);
                curl_off_t length = -1;
                curl_easy_getinfo(self->mEasy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
                self->mStart.length = length > 0 ? static_cast<uint64_t>(length) : 0;
                self->mStartCallback(self->mStart);
            }
            if (!self->mDataCallback) {
                self->mBody.insert(self->mBody.end(), data, data + n);
            } else if (self->mDataCallback(data, n) == DataAction::Pause) {
                self->mPaused = true;
                return CURL_WRITEFUNC_PAUSE;
            }
        } catch (...) {
            describe(self->mWriteError, "The received data was refused");
            return 0;
        }
        self->mReceived.fetch_add(n, std::memory_order_relaxed);
        return count;
    }

    // libcurl's header function: keeps the Content-Range of the last reply (an interim reply
    // such as 100 Continue comes first, with its own status line).
    static size_t headerLine(char* data, size_t size, size_t count, void* userdata) noexcept {
        auto* self = static_cast<CurlHttpResponse*>(userdata);
        const std::string_view line(data, size * count);
        if (line.size() >= 5 && line.compare(0, 5, "HTTP/") == 0) self->mStart = BodyStart{};
        constexpr std::string_view kName = "content-range:";
        if (line.size() > kName.size()) {
            bool match = true;
            for (size_t i = 0; i < kName.size() && match; ++i)
                match = static_cast<char>(std::tolower(static_cast<unsigned char>(line[i]))) == kName[i];
            if (match) parseContentRange(line.substr(kName.size()), self->mStart);
        }
        return size * count;
    }

    // " bytes <first>-<last>/<total or *>"; anything else leaves `start` unranged.
    static void parseContentRange(std::string_view v, BodyStart& start) {
        auto skipBlanks = [&] {
            while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        };
        auto number = [&](uint64_t& out) {
            if (v.empty() || v.front() < '0' || v.front() > '9') return false;
            out = 0;
            while (!v.empty() && v.front() >= '0' && v.front() <= '9') {
                if (out > (UINT64_MAX - 9) / 10) return false;
                out = out * 10 + static_cast<uint64_t>(v.front() - '0');
                v.remove_prefix(1);
            }
            return true;
        };
        skipBlanks();
        if (v.compare(0, 6, "bytes ") != 0) return;
        v.remove_prefix(6);
        skipBlanks();
        uint64_t first = 0, last = 0, total = 0;
        if (!number(first) || v.empty() || v.front() != '-') return;
        v.remove_prefix(1);
        if (!number(last) || last < first || v.empty() || v.front() != '/') return;
        v.remove_prefix(1);
        if (!v.empty() && v.front() == '*') {
            v.remove_prefix(1);
        } else if (!number(total) || total <= last) {
            return;
        }
        skipBlanks();
        if (!v.empty() && v.front() != '\r' && v.front() != '\n') return;
        start.ranged = true;
        start.first = first;
        start.total = total;
    }

    std::atomic<int> mStatus{0};
    std::vector<char> mBody;
    HttpPausingDataCallback mDataCallback;
    // Pump thread only.
    HttpBodyStartCallback mStartCallback;
    BodyStart mStart;
    bool mStarted = false;
    CURL* mEasy = nullptr;
    std::atomic<uint64_t> mReceived{0};
    // Pump thread only.
    char mWriteError[CURL_ERROR_SIZE];
    bool mPaused = false;  // the data callback held the transfer back; libcurl keeps the chunk
};

class CurlHttpRequest final : public HttpRequest {
public:
    explicit CurlHttpRequest(CurlHttpLoaderImpl* loader) : mLoader(loader) {
        mErrorBuffer[0] = '\0';
        mCallbackError[0] = '\0';
    }
    ~CurlHttpRequest() override {
        if (mEasy) curl_easy_cleanup(mEasy);
        if (mHeaders) curl_slist_free_all(mHeaders);
    }

    void release() override;

    void setURL(qo::StringRange url) override {
        std::lock_guard lock(mMutex);
        requireIdle();
        mURL = url.str();
    }
    void setPostData(qo::StringRange data, qo::StringRange contentType) override;
    void setConnectionTimeout(float seconds) override {
        std::lock_guard lock(mMutex);
        requireIdle();
        const float ms = seconds * 1000.0f;
        // Below a millisecond (negative and NaN too) means libcurl's own time-out.
        mConnectTimeoutMs = ms >= 1.0f ? static_cast<int64_t>(std::min(ms, 2147483647.0f)) : 0;
    }
    void addHeader(qo::StringRange line) override;
    void setHandler(HttpResultHandler* handler, qo::TaskQueue* queue) override {
        std::lock_guard lock(mMutex);
        requireIdle();
        mHandler = handler;
        mHandlerQueue = queue;
    }
    void setDataHandler(HttpDataCallback callback) override {
        HttpPausingDataCallback taking;
        if (callback)
            taking = [callback = std::move(callback)](const char* data, size_t n) {
                callback(data, n);
                return DataAction::Take;
            };
        setPausingDataHandler(std::move(taking));
    }
    void setPausingDataHandler(HttpPausingDataCallback callback) override {
        std::lock_guard lock(mMutex);
        requireIdle();
        mDataCallback = std::move(callback);
    }
    void setBodyStartHandler(HttpBodyStartCallback callback) override {
        std::lock_guard lock(mMutex);
        requireIdle();
        mStartCallback = std::move(callback);
    }
    void resume() override;
    void execute() override;
    void abort() override;
    bool isComplete() override {
        std::lock_guard lock(mMutex);
        return complete();
    }
    qo::StringRange error() override {
        std::lock_guard lock(mMutex);
        return qo::StringRange(mErrorBuffer);
    }
    qo::Ref<HttpResponse> response() override {
        std::lock_guard lock(mMutex);
        if (!complete()) return nullptr;
        return qo::Ref<HttpResponse>(mResponse);
    }
    uint64_t bytesRead() override {
        std::lock_guard lock(mMutex);
        return mResponse ? mResponse->mReceived.load(std::memory_order_relaxed) : 0;
    }
    TransferFailure failure() override {
        std::lock_guard lock(mMutex);
        return mErrorBuffer[0] ? mFailure : TransferFailure::None;
    }

    // Pump-thread side.
    static int progress(void* self, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) noexcept;
    void startTask();
    void resumeTask();
    // Inside resumeTask, under the loader mutex: lets a paused transfer read again; libcurl
    // hands it what it held back before this returns. Not CURLE_OK: the held bytes were lost.
    CURLcode unpause();
    void abortTask();
    void releaseTask();
    void completed();
    // `result` is libcurl's code for the transfer (CURLE_OK when it never started).
    void failed(CURLcode result = CURLE_OK);
    // Inside push(): true the first time for this execution, when it may be sent once more.
    bool takeResend();
    // Loader destruction: the loader mutex is held. True when the request was already released
    // (its release task will never run, so the caller deletes it).
    bool orphan();

    CURL* easy() const { return mEasy; }
    const std::string& url() const { return mURL; }

    std::list<CurlHttpRequest*>::iterator mListPos;  // in the loader's request list

private:
    bool complete() const { return mState == RequestState::Idle || mState == RequestState::Finished; }
    void requireIdle() const {
        if (!complete()) throw std::runtime_error(kActiveMessage);
    }
    // Under the request mutex: every change of mState goes through here.
    void setState(RequestState to);
    // Under the request mutex: queues `call` for the handler, with a reference to the request.
    void postToHandler(std::function<void(HttpResultHandler*, CurlHttpRequest*)> call);

    CurlHttpLoaderImpl* mLoader;
    std::mutex mMutex;
    CURL* mEasy = nullptr;
    std::string mURL;
    bool mHasPost = false;
    std::string mPostData;
    int64_t mConnectTimeoutMs = 0;
    // The running transfer's stall watch; pump thread only.
    long mStallSeconds = kDefaultStallSeconds;
    curl_off_t mLastCount = 0;
    std::chrono::steady_clock::time_point mLastActivity;
    // When libcurl last asked; a long gap means the pump itself did not run.
    std::chrono::steady_clock::time_point mLastProgressCall;
    curl_slist* mHeaders = nullptr;
    HttpResultHandler* mHandler = nullptr;
    qo::TaskQueue* mHandlerQueue = nullptr;
    qo::Ref<CurlHttpResponse> mResponse;
    HttpPausingDataCallback mDataCallback;
    HttpBodyStartCallback mStartCallback;
    RequestState mState = RequestState::Idle;
    char mErrorBuffer[CURL_ERROR_SIZE];
    // What made the progress callback stop the transfer, when it was not the stall watch.
    char mCallbackError[CURL_ERROR_SIZE];
    TransferFailure mFailure = TransferFailure::None;  // the kind of what mErrorBuffer says
};

class CurlHttpLoaderImpl final : public CurlHttpLoader {
public:
    explicit CurlHttpLoaderImpl(qo::StringRange caFile) : mCaFile(caFile.str()) {
        initCurlOnce();
        mMulti = curl_multi_init();
    }
    ~CurlHttpLoaderImpl() override;

    qo::Ref<HttpRequest> createRequest() override {
        auto* request = new CurlHttpRequest(this);
        qo::Ref<HttpRequest> ref(request);
        std::lock_guard lock(mMutex);
        mRequests.push_front(request);
        request->mListPos = mRequests.begin();
        return ref;
    }

    void push() override;
    void waitForActivity() override {
        // Only the push() thread uses the multi handle, so the loader mutex is not needed here;
        // holding it would keep createRequest() waiting through the rest.
        curl_multi_poll(mMulti, nullptr, 0, kMaxWaitMs, nullptr);
    }
    void wakeup() override { curl_multi_wakeup(mMulti); }
    void setStallTimeout(int seconds) override { mStallSeconds = std::max(1, seconds); }
    long stallSeconds() const { return mStallSeconds.load(); }

    // Any thread, while the multi handle exists: the destructor orphans every request, after
    // which none can post, before it cleans the handle up.
    void post(std::function<void()> task) {
        mQueue.enqueue(task);
        curl_multi_wakeup(mMulti);
    }
    void requestStarted(CurlHttpRequest* request);
    void requestAborted(CurlHttpRequest* request);
    void resumeTransfer(CurlHttpRequest* request);
    void forget(CurlHttpRequest* request) {
        std::lock_guard lock(mMutex);
        mRequests.erase(request->mListPos);
    }
    const std::string& caFile() const { return mCaFile; }

private:
    std::string mCaFile;
    std::atomic<long> mStallSeconds{kDefaultStallSeconds};
    qo::ThreadSafeTaskQueue mQueue;
    std::mutex mMutex;
    CURLM* mMulti = nullptr;
    // Every request made here and not yet released (no reference held).
    std::list<CurlHttpRequest*> mRequests;
    // Requests whose easy handle is attached to the multi handle, by handle.
    std::unordered_map<CURL*, qo::Ref<CurlHttpRequest>> mActive;
};

// ---- CurlHttpRequest, state

void CurlHttpRequest::setState(RequestState to) {
    const RequestState from = mState;
    if (!isTransition(from, to))
        qo::dief("HTTP request %s: %s -> %s is not a change a request makes", redactUrl(mURL).c_str(), stateName(from),
                 stateName(to));
    mState = to;
    QO_LOG_DEBUG << "HTTP request " << redactUrl(mURL) << ": " << stateName(from) << " -> " << stateName(to);
}

// ---- CurlHttpRequest, caller side

void CurlHttpRequest::release() {
    std::unique_lock lock(mMutex);
    if (mLoader) {
        // Every active state keeps a reference (a queued task or the active list), so only an
        // idle request loses its last one.
        setState(RequestState::Released);
        CurlHttpLoaderImpl* loader = mLoader;
        loader->post([this] { releaseTask(); });
        return;
    }
    lock.unlock();
    delete this;
}

void CurlHttpRequest::setPostData(qo::StringRange data, qo::StringRange contentType) {
    std::lock_guard lock(mMutex);
    requireIdle();
    std::string line = "Content-Type: " + contentType.str();
    if (!isSafeHeaderLine(line)) throw std::runtime_error("Refusing a Content-Type with control characters");
    mHasPost = true;
    mPostData = data.str();
    if (!mLoader) return;
    qo::Ref<CurlHttpRequest> self(this);
    mLoader->post([self, line] { self->mHeaders = curl_slist_append(self->mHeaders, line.c_str()); });
}

void CurlHttpRequest::addHeader(qo::StringRange line) {
    std::lock_guard lock(mMutex);
    requireIdle();
    if (!isSafeHeaderLine(line)) {
        const char* colon = static_cast<const char*>(std::memchr(line.begin, ':', line.size()));
        std::string name(line.begin, colon ? colon : line.begin);
        if (!isSafeHeaderLine(name)) name = "?";
        throw std::runtime_error("Refusing header \"" + name + "\": control characters in the line");
    }
    if (!mLoader) return;
    qo::Ref<CurlHttpRequest> self(this);
    std::string copy = line.str();
    mLoader->post([self, copy] { self->mHeaders = curl_slist_append(self->mHeaders, copy.c_str()); });
}

void CurlHttpRequest::execute() {
    std::lock_guard lock(mMutex);
    requireIdle();
    mResponse = new CurlHttpResponse(mDataCallback, mStartCallback);
    mErrorBuffer[0] = '\0';
    mCallbackError[0] = '\0';
    mFailure = TransferFailure::None;
    if (!mLoader) {
        // The loader is gone: nothing can run this transfer.
        mResponse = nullptr;
        std::strcpy(mErrorBuffer, "The HTTP loader has been destroyed");
        mFailure = TransferFailure::Unreachable;
        return;
    }
    // From Finished, the abort task still queued belongs to the transfer that ended: it finds
    // this execution Starting, or AbortBeforeStart, and leaves it alone.
    setState(RequestState::Starting);
    qo::Ref<CurlHttpRequest> self(this);
    mLoader->post([self] { self->startTask(); });
}

void CurlHttpRequest::abort() {
    std::lock_guard lock(mMutex);
    switch (mState) {
    case RequestState::Idle:
    case RequestState::Finished:
        mResponse = nullptr;
        return;
    case RequestState::Starting:
        setState(RequestState::AbortBeforeStart);
        break;
    case RequestState::Running:
    case RequestState::Resent:
    case RequestState::Stalled:
        setState(RequestState::Aborting);
        break;
    default:
        // Already being aborted: its abort task is queued.
        return;
    }
    qo::Ref<CurlHttpRequest> self(this);
    mLoader->post([self] { self->abortTask(); });
}

void CurlHttpRequest::resume() {
    std::lock_guard lock(mMutex);
    if (complete() || !mLoader) return;
    qo::Ref<CurlHttpRequest> self(this);
    mLoader->post([self] { self->resumeTask(); });
}

void CurlHttpRequest::postToHandler(std::function<void(HttpResultHandler*, CurlHttpRequest*)> call) {
    if (!mHandler || !mHandlerQueue) return;
    qo::Ref<CurlHttpRequest> self(this);
    HttpResultHandler* handler = mHandler;
    mHandlerQueue->enqueue([self, handler, call] { call(handler, self.get()); });
}

// ---- CurlHttpRequest, pump side

void CurlHttpRequest::startTask() {
    // No setter runs while the request is active, so the parameters are read without the mutex.
    CurlHttpLoaderImpl* loader = mLoader;
    if (!loader) return;
    {
        std::lock_guard lock(mMutex);
        if (mState == RequestState::AbortBeforeStart) {
            // Nothing to send: the abort task that follows reports the abort.
            setState(RequestState::Aborting);
            return;
        }
        setState(RequestState::Running);
    }
    if (!mEasy) {
        mEasy = curl_easy_init();
        curl_easy_setopt(mEasy, CURLOPT_USERAGENT, "libcurl-agent/1.0");
        curl_easy_setopt(mEasy, CURLOPT_ERRORBUFFER, mErrorBuffer);
        curl_easy_setopt(mEasy, CURLOPT_WRITEFUNCTION, &CurlHttpResponse::write);
        // A URL from the service must not reach files or other schemes, also through redirects.
        curl_easy_setopt(mEasy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(mEasy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        // Fewer, larger reads and data callbacks than with libcurl's 16 KiB (see kReceiveBufferSize).
        curl_easy_setopt(mEasy, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
        curl_easy_setopt(mEasy, CURLOPT_SOCKOPTFUNCTION, &closeOnExec);
        // A TLS back end without a suite list of its own refuses this and keeps its order.
        curl_easy_setopt(mEasy, CURLOPT_TLS13_CIPHERS, kTls13Suites);
        if (!loader->caFile().empty()) {
            curl_easy_setopt(mEasy, CURLOPT_CAINFO, loader->caFile().c_str());
            // Exactly the CA file's set: not also the system's certificate folder built into libcurl.
            curl_easy_setopt(mEasy, CURLOPT_CAPATH, nullptr);
        }
    }
    if (curl_easy_setopt(mEasy, CURLOPT_URL, mURL.c_str()) != CURLE_OK)
        logError(std::string("CURL Error [") + mErrorBuffer + "]");
    if (mHasPost) {
        curl_easy_setopt(mEasy, CURLOPT_POSTFIELDS, mPostData.c_str());
        curl_easy_setopt(mEasy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(mPostData.size()));
    }
    curl_easy_setopt(mEasy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(mConnectTimeoutMs));
    // Nothing else ends a transfer whose peer stopped answering: below one byte a second for
    // the whole stall limit fails it, and keep-alive probes notice a peer that is gone.
    mStallSeconds = loader->stallSeconds();
    mLastCount = 0;
    mLastActivity = std::chrono::steady_clock::now();
    mLastProgressCall = mLastActivity;
    curl_easy_setopt(mEasy, CURLOPT_FRESH_CONNECT, 0L);
    // libcurl's speed is an average over several seconds, so its limit alone gives up to about
    // five seconds late after a last burst; the progress callback watches the limit exactly.
    curl_easy_setopt(mEasy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(mEasy, CURLOPT_XFERINFOFUNCTION, &CurlHttpRequest::progress);
    curl_easy_setopt(mEasy, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(mEasy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(mEasy, CURLOPT_LOW_SPEED_TIME, mStallSeconds);
    curl_easy_setopt(mEasy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(mEasy, CURLOPT_TCP_KEEPIDLE, std::max(1L, mStallSeconds / 2));
    curl_easy_setopt(mEasy, CURLOPT_TCP_KEEPINTVL, std::max(1L, mStallSeconds / 6));
    curl_easy_setopt(mEasy, CURLOPT_WRITEDATA, mResponse.get());
    mResponse->mEasy = mEasy;
    curl_easy_setopt(mEasy, CURLOPT_HEADERFUNCTION, &CurlHttpResponse::headerLine);
    curl_easy_setopt(mEasy, CURLOPT_HEADERDATA, mResponse.get());
    curl_easy_setopt(mEasy, CURLOPT_HTTPHEADER, mHeaders);
    loader->requestStarted(this);
}

int CurlHttpRequest::progress(void* data, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) noexcept {
    auto* self = static_cast<CurlHttpRequest*>(data);
    // An exception must not unwind through libcurl: it stops the transfer, which fails with its text.
    try {
        const auto now = std::chrono::steady_clock::now();
        // A receiver that holds the transfer back is not a silent peer.
        if (self->mResponse && self->mResponse->mPaused) {
            self->mLastActivity = now;
            self->mLastProgressCall = now;
            return 0;
        }
        // Time in which the pump thread was not scheduled is not the peer's silence: data may be
        // waiting unread in the socket. Only silence that libcurl could have seen counts.
        const auto gap = now - self->mLastProgressCall;
        self->mLastProgressCall = now;
        if (gap > kPumpGap) self->mLastActivity += gap;
        if (dlnow + ulnow != self->mLastCount) {
            self->mLastCount = dlnow + ulnow;
            self->mLastActivity = now;
            return 0;
        }
        if (now - self->mLastActivity < std::chrono::seconds(self->mStallSeconds)) return 0;
        std::lock_guard lock(self->mMutex);
        // An abort already on its way ends the transfer as an abort, not as a stall.
        if (self->mState != RequestState::Running && self->mState != RequestState::Resent) return 0;
        self->setState(RequestState::Stalled);
        return 1;
    } catch (...) {
        describe(self->mCallbackError, "The transfer's progress could not be followed");
        return 1;
    }
}

void CurlHttpRequest::resumeTask() {
    if (mLoader) mLoader->resumeTransfer(this);
}

CURLcode CurlHttpRequest::unpause() {
    if (!mResponse || !mResponse->mPaused) return CURLE_OK;
    mResponse->mPaused = false;
    // The pause was the receiver's, not the peer's silence.
    mLastActivity = mLastProgressCall = std::chrono::steady_clock::now();
    return curl_easy_pause(mEasy, CURLPAUSE_CONT);
}

bool CurlHttpRequest::takeResend() {
    std::lock_guard lock(mMutex);
    // Resent already, or being aborted: it fails (or is aborted) as it stands.
    if (mState != RequestState::Running) return false;
    setState(RequestState::Resent);
    return true;
}

void CurlHttpRequest::completed() {
    long status = 0;
    curl_easy_getinfo(mEasy, CURLINFO_RESPONSE_CODE, &status);
    std::lock_guard lock(mMutex);
    if (mResponse) mResponse->mStatus.store(static_cast<int>(status), std::memory_order_release);
    // libcurl may leave text from a failed attempt (another address) in the buffer of a
    // transfer that then succeeded; no failure means no failure text.
    mErrorBuffer[0] = '\0';
    // The state first: a handler queue that throws must not leave the request active.
    setState(mState == RequestState::Aborting ? RequestState::Finished : RequestState::Idle);
    postToHandler([](HttpResultHandler* handler, CurlHttpRequest* self) {
        qo::Ref<HttpResponse> response = self->response();
        handler->onCompleted(self, response.get());
    });
}

void CurlHttpRequest::failed(CURLcode result) {
    std::lock_guard lock(mMutex);
    // libcurl's own texts say less than we know here.
    std::string text;
    // CURLE_OK: the transfer never started.
    mFailure = result == CURLE_OK ? TransferFailure::Unreachable : classify(result);
    if (result == CURLE_OK && !mErrorBuffer[0]) text = "The transfer could not be started";
    if (result == CURLE_WRITE_ERROR && mResponse && mResponse->mWriteError[0]) text = mResponse->mWriteError;
    // Only the stall watch ends a transfer from a callback (a refusing data callback is a write
    // error), also when an abort came after it, unless the callback itself failed.
    if (result == CURLE_ABORTED_BY_CALLBACK && mCallbackError[0]) {
        text = mCallbackError;
        mCallbackError[0] = '\0';
        mFailure = TransferFailure::BadReply;
    } else if (result == CURLE_ABORTED_BY_CALLBACK ||
        (result == CURLE_OPERATION_TIMEDOUT && std::strncmp(mErrorBuffer, "Operation too slow", 18) == 0)) {
        text = stallMessage(static_cast<int>(mStallSeconds));
        mFailure = TransferFailure::TimedOut;
    }
    if (!text.empty()) {
        std::strncpy(mErrorBuffer, text.c_str(), sizeof mErrorBuffer - 1);
        mErrorBuffer[sizeof mErrorBuffer - 1] = '\0';
    }
    mResponse = nullptr;
    setState(mState == RequestState::Aborting ? RequestState::Finished : RequestState::Idle);
    postToHandler([](HttpResultHandler* handler, CurlHttpRequest* self) { handler->onFailed(self, self->error()); });
}

void CurlHttpRequest::abortTask() {
    std::unique_lock lock(mMutex);
    if (mState == RequestState::Aborting) {
        // Nothing else changes an Aborting request meanwhile: the caller's setters and execute()
        // refuse, and every other change runs on this thread.
        lock.unlock();
        if (mLoader) mLoader->requestAborted(this);
        lock.lock();
    } else if (mState != RequestState::Finished) {
        // This abort belongs to an execution that ended and was followed by another.
        return;
    }
    // A Finished transfer was detached when it ended. The mutex stays held from the check on,
    // so that a caller cannot execute the request again while its old transfer is cleaned up.
    if (mEasy) {
        curl_easy_cleanup(mEasy);
        mEasy = nullptr;
    }
    // Only now: libcurl can no longer write into the response.
    mResponse = nullptr;
    setState(RequestState::Idle);
    postToHandler([](HttpResultHandler* handler, CurlHttpRequest* self) { handler->onAborted(self); });
}

void CurlHttpRequest::releaseTask() {
    CurlHttpLoaderImpl* loader = nullptr;
    {
        std::lock_guard lock(mMutex);
        if (mEasy) {
            curl_easy_cleanup(mEasy);
            mEasy = nullptr;
        }
        if (mHeaders) {
            curl_slist_free_all(mHeaders);
            mHeaders = nullptr;
        }
        std::swap(loader, mLoader);
    }
    // Without the request mutex (lock order). Nothing can reach the request any more but the
    // loader's list, whose destructor does not run while a push() step does.
    if (loader) loader->forget(this);
    delete this;
}

bool CurlHttpRequest::orphan() {
    std::lock_guard lock(mMutex);
    mLoader = nullptr;
    mResponse = nullptr;
    if (mEasy) {
        curl_easy_cleanup(mEasy);
        mEasy = nullptr;
    }
    if (mState == RequestState::Released) return true;
    const bool wasActive = !complete();
    if (mState != RequestState::Idle) setState(RequestState::Idle);
    if (wasActive) postToHandler([](HttpResultHandler* handler, CurlHttpRequest* self) { handler->onAborted(self); });
    return false;
}

// ---- CurlHttpLoaderImpl

void CurlHttpLoaderImpl::push() {
    mQueue.run();

    std::vector<qo::Ref<CurlHttpRequest>> completedSet;
    std::vector<std::pair<qo::Ref<CurlHttpRequest>, CURLcode>> failedSet;
    {
        std::lock_guard lock(mMutex);
        int running = 0;
        while (curl_multi_perform(mMulti, &running) == CURLM_CALL_MULTI_PERFORM) {
        }
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(mMulti, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            CURL* easy = msg->easy_handle;
            const CURLcode result = msg->data.result;
            curl_multi_remove_handle(mMulti, easy);
            auto it = mActive.find(easy);
            if (it == mActive.end()) continue;
            // A kept-alive connection that the server closed just as the request went out fails
            // before a byte came back; such a request is sent once more on a new connection, as
            // browsers do, instead of failing.
            if (result != CURLE_OK && failedOnAClosedReusedConnection(easy, result) && it->second->takeResend()) {
                curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
                if (curl_multi_add_handle(mMulti, easy) == CURLM_OK) continue;
            }
            if (result == CURLE_OK)
                completedSet.push_back(std::move(it->second));
            else
                failedSet.emplace_back(std::move(it->second), result);
            mActive.erase(it);
        }
    }
    // Every request of the step ends, even when a handler queue refuses one of the reports.
    std::exception_ptr refused;
    auto report = [&refused](const std::function<void()>& call) {
        try {
            call();
        } catch (...) {
            if (!refused) refused = std::current_exception();
        }
    };
    for (auto& r : completedSet) report([&r] { r->completed(); });
    for (auto& entry : failedSet) report([&entry] { entry.first->failed(entry.second); });
    if (refused) std::rethrow_exception(refused);
}

void CurlHttpLoaderImpl::requestStarted(CurlHttpRequest* request) {
    std::unique_lock lock(mMutex);
    const CURLMcode code = curl_multi_add_handle(mMulti, request->easy());
    if (code == CURLM_OK) {
        mActive.emplace(request->easy(), qo::Ref<CurlHttpRequest>(request));
        return;
    }
    lock.unlock();
    logError("Error [" + std::to_string(static_cast<int>(code)) + "] requesting " + redactUrl(request->url()));
    request->failed();
}

void CurlHttpLoaderImpl::requestAborted(CurlHttpRequest* request) {
    qo::Ref<CurlHttpRequest> keep;  // dropped after the mutex is released
    std::lock_guard lock(mMutex);
    CURL* easy = request->easy();
    if (!easy) return;
    auto it = mActive.find(easy);
    if (it != mActive.end()) {
        keep = std::move(it->second);
        mActive.erase(it);
    }
    curl_multi_remove_handle(mMulti, easy);
}

void CurlHttpLoaderImpl::resumeTransfer(CurlHttpRequest* request) {
    qo::Ref<CurlHttpRequest> lost;
    CURLcode result = CURLE_OK;
    {
        std::lock_guard lock(mMutex);
        CURL* easy = request->easy();
        auto it = easy ? mActive.find(easy) : mActive.end();
        // Ended or aborted meanwhile: nothing to resume.
        if (it == mActive.end()) return;
        result = request->unpause();
        if (result == CURLE_OK) return;
        // The bytes libcurl held were dropped while the transfer went on; it must not end as if
        // whole.
        curl_multi_remove_handle(mMulti, easy);
        lost = std::move(it->second);
        mActive.erase(it);
    }
    lost->failed(result);
}

CurlHttpLoaderImpl::~CurlHttpLoaderImpl() {
    std::vector<CurlHttpRequest*> released;
    std::unordered_map<CURL*, qo::Ref<CurlHttpRequest>> active;
    {
        std::lock_guard lock(mMutex);
        // Detach every easy handle, orphan every request (from then on no request posts, and
        // with it wakes the multi handle), then clean up the multi handle.
        for (auto& [easy, request] : mActive) curl_multi_remove_handle(mMulti, easy);
        for (CurlHttpRequest* request : mRequests) {
            // A released request's release task will never run: delete it here, not leak it.
            if (request->orphan()) released.push_back(request);
        }
        mRequests.clear();
        curl_multi_cleanup(mMulti);
        mMulti = nullptr;
        active.swap(mActive);
    }
    // Orphaned requests delete themselves when their last reference goes.
    active.clear();
    for (CurlHttpRequest* request : released) delete request;
}

} // namespace

CurlHttpLoader* createCurlHttpLoader(qo::StringRange caFile) { return new CurlHttpLoaderImpl(caFile); }

} // namespace net
