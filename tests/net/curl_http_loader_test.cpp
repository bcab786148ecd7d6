// The libcurl loader against the loopback servers, over HTTP and HTTPS, pumped on its own thread
// as the launcher does (or by the test itself where the order of pump steps matters).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "net/http.h"
#include "qo/log.h"
#include "qo/logsink.h"
#include "qo/taskqueue.h"
#include "tests/support/loader_pump.h"
#include "tests/support/reporting_level.h"
#include "tools/loopback/http_server.h"
#include "tools/loopback/throwaway_ca.h"

using testsupport::LoaderPump;
using loopback::ThrowawayCa;
using loopback::HttpServer;

namespace {

// Polls until the request is complete; false after about 30 s (a hang, not a slow run).
bool waitComplete(net::HttpRequest& request) {
    // The request moves on only while some thread pumps the loader, so calling this from the
    // pumping thread would sit out the whole bound. Each round sleeps at least a millisecond, so a
    // loaded machine gets more than 30 s, not less.
    for (int i = 0; i < 30000; ++i) {
        if (request.isComplete()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // One more look after the last sleep, so a request that completed during it is not taken for a
    // hang.
    return request.isComplete();
}

// The placeholder keeps a missing response apart from an empty body: comparing against "" fails
// when there was no response at all.
std::string bodyOf(net::HttpRequest& request) {
    qo::Ref<net::HttpResponse> response = request.response();
    return response ? response->results().str() : std::string("<no response>");
}

// Records handler calls in order; calls arrive through `queue`, drained by the test.
struct RecordingHandler : net::HttpResultHandler {
    // A null response is recorded as "completed -1" and shows up as a mismatch in the expected
    // list instead of crashing the test.
    void onCompleted(qo::RefNoCount<net::HttpRequest>, qo::RefNoCount<net::HttpResponse> response) override {
        calls.push_back("completed " + std::to_string(response ? response->responseCode() : -1));
    }
    // Records whether a text came, not which one, so the expected lists do not depend on the
    // wording of the error.
    void onFailed(qo::RefNoCount<net::HttpRequest>, qo::StringRange error) override {
        calls.push_back(error.empty() ? "failed" : "failed with text");
    }
    // The response is looked up when the queued call runs. A response that outlived the abort
    // turns the entry into "aborted with response" and fails the comparison.
    void onAborted(qo::RefNoCount<net::HttpRequest> request) override {
        calls.push_back(request->response() ? "aborted with response" : "aborted");
    }
    // Runs queued calls until `count` have arrived (bounded).
    bool drainUntil(size_t count) {
        // The queued calls run inside queue.run() on the test's thread, which is why `calls` needs
        // no lock although the reports come from the pumping thread.
        for (int i = 0; i < 30000 && calls.size() < count; ++i) {
            queue.run();
            if (calls.size() < count) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // A last run after the count is reached picks up a surplus report that is already queued.
        // The list then has more entries than expected and the test's comparison fails.
        queue.run();
        return calls.size() >= count;
    }
    // Requests are given plain pointers to the handler and to this queue, so tests declare the
    // handler before their requests and it outlives them.
    qo::ThreadSafeTaskQueue queue;
    std::vector<std::string> calls;
};

// Each test of this suite runs twice, with the parameter false for HTTP and true for HTTPS. The
// loader is pumped on a thread of its own, so data handlers run there and what they write is read
// by the test after completion, or through atomics or a lock.
class LoaderTest : public ::testing::TestWithParam<bool> {
protected:
    bool tls() const { return GetParam(); }
    std::string url(const std::string& path) const { return server.url(path); }
    // Returns with the transfer over. A time-out is recorded as a failure but does not end the
    // calling test, so callers check the response before they use it.
    qo::Ref<net::HttpRequest> get(const std::string& path) {
        qo::Ref<net::HttpRequest> request = loader->createRequest();
        request->setURL(url(path));
        request->execute();
        EXPECT_TRUE(waitComplete(*request)) << path;
        return request;
    }

    // Declared first: destroyed after the loader, which closes its connections first.
    HttpServer server{GetParam()};
    std::shared_ptr<net::CurlHttpLoader> loader{net::createCurlHttpLoader(ThrowawayCa::get().caFile())};
    // Declared last and so destroyed first, before the loader it drives.
    std::unique_ptr<LoaderPump> pump = std::make_unique<LoaderPump>(loader);
};

// An HTTP error status is a reply like any other: the error text stays empty and the status and
// body are in the response. A redirect is reported as it came, with status 301.
TEST_P(LoaderTest, EveryStatusCompletesWithItsBody) {
    struct Case {
        std::string path;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {"/status/200", 200, "ok"},
        {"/status/300", 300, "multiple choices"},
        {"/status/301", 301, ""},  // not followed
        {"/status/401", 401, R"({"ErrorCode":401,"Message":"unauthorised"})"},
        {"/status/404", 404, "not found"},
        {"/status/500", 500, ""},
        {"/json/trailing", 200, "[1,2]xyz"},
    };
    for (const Case& c : cases) {
        auto request = get(c.path);
        EXPECT_EQ(request->error().str(), "") << c.path;
        qo::Ref<net::HttpResponse> response = request->response();
        // Ends the test here, because the lines below dereference the response.
        ASSERT_TRUE(response) << c.path;
        EXPECT_EQ(response->responseCode(), c.status) << c.path;
        EXPECT_EQ(response->results().str(), c.body) << c.path;
        // Counts body bytes and not the headers: "ok" gives 2, the empty bodies of 301 and 500
        // give 0.
        EXPECT_EQ(request->bytesRead(), c.body.size()) << c.path;
        EXPECT_TRUE(response->header("X-Test").empty()) << c.path;
    }
    EXPECT_EQ(server.hitCount("/echo"), 0u) << "a redirect was followed";
}

TEST_P(LoaderTest, GetSendsNoContentTypeAndTheAgent) {
    auto request = get("/echo?x=1");
    ASSERT_EQ(server.requests().size(), 1u);
    const auto seen = server.requests()[0];
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.header("User-Agent"), "libcurl-agent/1.0");
    // Counting tells a header that was not sent from one sent with an empty value.
    EXPECT_EQ(seen.headerCount("Content-Type"), 0u);
    EXPECT_EQ(seen.target, "/echo?x=1");
}

// Headers and post data belong to the request and outlast an execution, so a second one sends the
// old settings plus whatever was added in between. Only the URL is replaced by setURL().
TEST_P(LoaderTest, ReexecutedRequestAccumulatesHeadersAndStaysPost) {
    qo::Ref<net::HttpRequest> request = loader->createRequest();
    request->setURL(url("/echo"));
    request->setPostData(R"({"k":"v"})", "application/json");
    request->addHeader("X-One: 1");
    request->execute();
    ASSERT_TRUE(waitComplete(*request));
    // The echo reply is JSON with the received body as a string in it, so the quotes of {"k":"v"}
    // are looked for in their escaped form.
    EXPECT_NE(bodyOf(*request).find(R"("body":"{\"k\":\"v\"}")"), std::string::npos) << bodyOf(*request);

    request->addHeader("X-Two: 2");
    request->setURL(url("/echo?again"));
    request->execute();
    ASSERT_TRUE(waitComplete(*request));

    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    // X-Two was added after the first execution had completed, so the first recorded request must
    // not have it.
    EXPECT_EQ(seen[0].headerCount("X-Two"), 0u);
    EXPECT_EQ(seen[1].method, "POST");
    EXPECT_EQ(seen[1].header("X-One"), "1");
    EXPECT_EQ(seen[1].header("X-Two"), "2");
    // The content type must go out once, not once more per execution.
    EXPECT_EQ(seen[1].headerCount("Content-Type"), 1u);
}

TEST_P(LoaderTest, HeaderLinesWithControlCharactersAreRefused) {
    // Each line carries a control character that could end the header early or split it into two:
    // CR LF, LF, CR, NUL, 0x01 and 0x7f. The NUL case gives its length of 19 (9 characters, the
    // NUL, 9 characters), since a plain literal would be cut at the NUL.
    const std::string bad[] = {
        "X-Auth: t\r\nX-Evil: 1", "X-Auth: t\nX-Evil: 1", "X-Auth: t\rX-Evil: 1",
        std::string("X-Auth: t\0X-Evil: 1", 19), "X-Auth: t\x01", "X-Auth: t\x7f",
    };
    qo::Ref<net::HttpRequest> request = loader->createRequest();
    request->setURL(url("/echo"));
    for (const std::string& line : bad) {
        try {
            request->addHeader(line);
            ADD_FAILURE() << "accepted a header with a control character";
        } catch (const std::runtime_error& e) {
            // The message may name the header but not quote the rest of the line, which can hold a
            // credential.
            EXPECT_NE(std::string(e.what()).find("X-Auth"), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).find("Evil"), std::string::npos) << "the value leaked: " << e.what();
        }
    }
    // The content type ends up in a header too, so it is held to the same rule. The refused call
    // must leave the request a GET, which the method check below shows.
    EXPECT_THROW(request->setPostData("x", "text/plain\r\nX-Evil: 1"), std::runtime_error);
    // A tab is allowed inside a header value, so the check cannot simply refuse everything below a
    // space.
    request->addHeader("X-Tab: a\tb");
    // The same request is sent after all the refusals, to show that none of the refused lines was
    // kept.
    request->execute();
    ASSERT_TRUE(waitComplete(*request));
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].headerCount("X-Evil"), 0u);
    EXPECT_EQ(seen[0].headerCount("X-Auth"), 0u);
    EXPECT_EQ(seen[0].header("X-Tab"), "a\tb");
}

TEST_P(LoaderTest, LargeBodiesArriveWhole) {
    // 3145745 bytes: large enough to arrive in many pieces, and the odd 17 bytes keep the end off
    // a round buffer boundary.
    const size_t size = 3 * 1024 * 1024 + 17;
    for (const char* route : {"/big/", "/chunked/"}) {
        auto request = get(route + std::to_string(size));
        EXPECT_EQ(request->error().str(), "");
        ASSERT_TRUE(request->response());
        // Compared inside EXPECT_TRUE so that a failure does not print two bodies of 3 MB.
        EXPECT_TRUE(bodyOf(*request) == loopback::patternBody(size)) << route;
        EXPECT_EQ(request->bytesRead(), size);
    }
}

// With a data handler set, the body goes to the handler and the response keeps only its status and
// headers, while bytesRead() still counts it all.
TEST_P(LoaderTest, DataCallbackStreamsInOrderAndStoresNothing) {
    const size_t size = 2 * 1024 * 1024 + 5;
    std::string streamed;
    size_t calls = 0;
    qo::Ref<net::HttpRequest> request = loader->createRequest();
    request->setURL(url("/chunked/" + std::to_string(size)));
    // Runs on the pump's thread. The two locals are read without a lock only because the test
    // waits for completion first.
    request->setDataHandler([&](const char* data, size_t n) {
        streamed.append(data, n);
        ++calls;
    });
    request->execute();
    ASSERT_TRUE(waitComplete(*request));
    ASSERT_TRUE(request->response());
    EXPECT_TRUE(request->response()->results().empty());
    EXPECT_EQ(request->bytesRead(), size);
    // More than one call shows the body was passed on as it arrived, not collected and handed over
    // at the end.
    EXPECT_GT(calls, 1u);
    EXPECT_TRUE(streamed == loopback::patternBody(size));
}

// A transfer that ends without an HTTP reply leaves no response, a text to show and a kind to
// decide on.
TEST_P(LoaderTest, TransportFailuresLeaveNoResponseAndATextAndAKindEach) {
    using net::TransferFailure;
    loopback::RefusedPort refused;
    // The server's own port under the scheme it does not speak: "http" when it serves TLS, "https"
    // when it serves plain HTTP.
    const std::string otherScheme = std::string(tls() ? "http" : "https") + "://127.0.0.1:" + std::to_string(server.port());
    // The file, ftp and gopher URLs name schemes libcurl itself can support, so they must fail
    // because the loader does not let them through. The file one names a path that usually exists
    // on Linux, so a permitted read would show as a response.
    const std::pair<std::string, TransferFailure> cases[] = {
        {refused.url("/status/200", tls()), TransferFailure::Unreachable},
        {url("/truncate"), TransferFailure::Unreachable},
        {"file:///etc/hostname", TransferFailure::Unreachable},
        {"ftp://127.0.0.1:" + std::to_string(server.port()) + "/", TransferFailure::Unreachable},
        {"gopher://127.0.0.1/", TransferFailure::Unreachable},
        // A TLS client meets a plain server: the secure connection is not made. A plain client
        // meets a TLS server: it gets no HTTP reply.
        {otherScheme + "/status/200", tls() ? TransferFailure::Unreachable : TransferFailure::Untrusted},
    };
    for (const auto& [u, kind] : cases) {
        qo::Ref<net::HttpRequest> request = loader->createRequest();
        request->setURL(u);
        request->execute();
        ASSERT_TRUE(waitComplete(*request)) << u;
        EXPECT_FALSE(request->response()) << u;
        EXPECT_NE(request->error().str(), "") << u;
        // Cast to int so that a mismatch prints as readable numbers.
        EXPECT_EQ(int(request->failure()), int(kind)) << u << ": " << request->error().str();
    }
    // The ftp URL points at this server's port and at "/", so a hit here would mean that an HTTP
    // request was made for it.
    EXPECT_EQ(server.hitCount("/"), 0u);
    // Replies of any status are no failure, and the kind goes with the next execution.
    qo::Ref<net::HttpRequest> request = loader->createRequest();
    // One request fails first and then gets a 500, which shows that execute() clears the kind left
    // by the execution before.
    request->setURL(refused.url("/status/200", tls()));
    request->execute();
    ASSERT_TRUE(waitComplete(*request));
    EXPECT_EQ(int(request->failure()), int(TransferFailure::Unreachable));
    request->setURL(url("/status/500"));
    request->execute();
    ASSERT_TRUE(waitComplete(*request));
    EXPECT_EQ(int(request->failure()), int(TransferFailure::None));
    EXPECT_EQ(request->response()->responseCode(), 500);
}

TEST_P(LoaderTest, AStalledTransferFailsAfterTheStallLimitAndASlowOneDoesNot) {
    // Set before the first request starts. One second keeps the stalled cases short, and the
    // default of a minute would outlast the wait of about 30 s in get().
    loader->setStallTimeout(1);
    struct Case {
        std::string path;
        bool fails;
    };
    // What counts is the gap between two arrivals, not the length of the transfer. A hundred
    // chunks in 2 s are about 20 ms apart, far below the limit of 1 s, though the whole takes
    // twice the limit.
    const Case cases[] = {
        {"/stall", true},            // the reply's headers, then nothing
        {"/stall?after=100", true},  // part of the body, then nothing
        {"/slow?chunks=100", false}, // 2 s in all, but never a second without data
    };
    for (const Case& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        auto request = get(c.path);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (c.fails) {
            EXPECT_FALSE(request->response()) << c.path;
            EXPECT_EQ(request->error().str(), net::stallMessage(1)) << c.path;
            // Compared with the literal text as well, since the line above would pass with any
            // wording stallMessage() has. It also pins the singular "1 second".
            EXPECT_EQ(request->error().str(), "Nothing received for 1 second; the transfer was stopped");
            EXPECT_EQ(int(request->failure()), int(net::TransferFailure::TimedOut)) << c.path;
            // A little under the limit, to allow for coarse timers.
            EXPECT_GE(seconds, 0.9) << c.path;
            // Well before the default minute: the limit set here is the one that acted.
            EXPECT_LT(seconds, 5.0) << c.path;
        } else {
            EXPECT_EQ(request->error().str(), "") << c.path;
            EXPECT_EQ(int(request->failure()), int(net::TransferFailure::None)) << c.path;
            ASSERT_TRUE(request->response()) << c.path;
            EXPECT_EQ(request->response()->results().size(), 100u * 64u) << c.path;
        }
    }
}

TEST_P(LoaderTest, AStalledTransferCanStillBeAborted) {
    // The default limit is a minute: only the abort can end this one in time.
    qo::Ref<net::HttpRequest> request = loader->createRequest();
    request->setURL(url("/stall?after=10"));
    request->execute();
    while (request->bytesRead() < 10) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The 10 bytes have arrived and nothing more follows, so the abort meets a transfer that is
    // waiting on a silent connection and has to be ended without the help of new data.
    request->abort();
    ASSERT_TRUE(waitComplete(*request));
    EXPECT_FALSE(request->response());
    // An abort is asked for by the caller and is no failure, so the kind stays None.
    EXPECT_EQ(int(request->failure()), int(net::TransferFailure::None));
}

TEST_P(LoaderTest, AThrowingDataCallbackFailsTheTransferWithItsText) {
    size_t taken = 0;
    qo::Ref<net::HttpRequest> request = loader->createRequest();
    request->setURL(url("/chunked/" + std::to_string(4 * 1024 * 1024)));
    request->setDataHandler([&](const char*, size_t n) {
        // Checks before adding, so `taken` stays within the limit. With chunks of 16384 bytes, six
        // make 98304; the seventh would make 114688, so it throws and `taken` stays at 98304.
        if (taken + n > 100000) throw std::length_error("The reply is longer than 100000 bytes");
        taken += n;
    });
    request->execute();
    ASSERT_TRUE(waitComplete(*request));
    EXPECT_FALSE(request->response());
    EXPECT_EQ(request->error().str(), "The reply is longer than 100000 bytes");
    // An exception from the receiver means the reply was not acceptable, which is told apart from
    // a transfer that failed on the network.
    EXPECT_EQ(int(request->failure()), int(net::TransferFailure::BadReply));
    EXPECT_LE(taken, 100000u);
    // Fewer than the full 4194304 bytes were read, so the transfer was cut short and not just
    // ignored up to its end.
    EXPECT_LT(request->bytesRead(), 4u * 1024 * 1024);
}

// A receiver that falls behind pauses the transfer: nothing arrives while paused, a pause longer
// than the stall limit is no stall, the held-back chunk comes again after resume(), and every byte
// arrives once, in order. Paused transfers can still be aborted.
TEST_P(LoaderTest, APausedTransferWaitsUnstalledAndResumesWhole) {
    loader->setStallTimeout(1);
    const size_t size = 3 * 1024 * 1024 + 11;
    std::string streamed;
    // Guards `streamed`, `calls`, `pauses` and `paused`, which the handler changes on the pump's
    // thread while the test and the resumer thread read them.
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0, pauses = 0;
    bool paused = false;
    qo::Ref<net::HttpRequest> request = loader->createRequest();
    request->setURL(url("/chunked/" + std::to_string(size)));
    request->setPausingDataHandler([&](const char* data, size_t n) {
        std::lock_guard lock(mutex);
        // Every third chunk is refused the first time it comes.
        if (++calls % 3 == 0 && !paused) {
            paused = true;
            ++pauses;
            // Wakes the test waiting for the first pause and, later, the resumer.
            changed.notify_all();
            return net::DataAction::Pause;
        }
        // The refused chunk comes again as the next call. So calls 1 and 2 are taken, 3 is
        // refused, 4 brings the refused chunk and is taken, 5 is taken and 6 is refused.
        paused = false;
        streamed.append(data, n);
        return net::DataAction::Take;
    });
    request->execute();
    {
        // The first pause lasts beyond the stall limit.
        std::unique_lock lock(mutex);
        // The predicate covers a pause that came before this wait began, whose notification nobody
        // heard.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return paused; }));
        const uint64_t before = request->bytesRead();
        EXPECT_EQ(before, streamed.size()) << "a refused chunk is not counted";
        // Released for the sleep, so that a chunk wrongly delivered during the pause gets through
        // to the handler and is noticed. With the lock held it would just block there.
        lock.unlock();
        // Half a second beyond the stall limit of 1 s, so a stall clock that kept running during
        // the pause would have ended the transfer by now.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        EXPECT_FALSE(request->isComplete()) << request->error().str();
        EXPECT_EQ(request->bytesRead(), before) << "nothing arrives while paused";
    }
    // Resumes from a third thread, neither the pump's nor the one that executed the request.
    std::thread resumer([&] {
        std::unique_lock lock(mutex);
        while (!request->isComplete()) {
            if (paused) {
                // The lock is let go around resume(), because the handler takes the same mutex and
                // has to be able to run meanwhile.
                lock.unlock();
                request->resume();
                lock.lock();
            }
            // The handler does not notify when it takes a chunk, nor does completion, so the short
            // time-out brings the loop round to look again. If the chunk has not come back by
            // then, resume() is called a second time for the same pause and must do no harm.
            changed.wait_for(lock, std::chrono::milliseconds(5));
        }
    });
    ASSERT_TRUE(waitComplete(*request));
    // After the join, no other thread touches the counters and the text, so they are read without
    // the lock.
    resumer.join();
    EXPECT_EQ(request->error().str(), "");
    ASSERT_TRUE(request->response());
    EXPECT_EQ(request->response()->responseCode(), 200);
    // A second pause can only follow a resumed first one, so this shows that pausing works
    // repeatedly within one transfer.
    EXPECT_GT(pauses, 1);
    EXPECT_EQ(request->bytesRead(), size);
    EXPECT_TRUE(streamed == loopback::patternBody(size));

    // Paused for good, then aborted.
    std::atomic<bool> refused{false};
    // The request is idle again, so its handler may be replaced; the URL stays. This handler takes
    // nothing, and the flag is atomic because it is set on the pump's thread.
    request->setPausingDataHandler([&refused](const char*, size_t) {
        refused = true;
        return net::DataAction::Pause;
    });
    request->execute();
    for (int i = 0; i < 30000 && !refused; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(refused);
    request->abort();
    ASSERT_TRUE(waitComplete(*request));
    EXPECT_FALSE(request->response());
    // The count starts anew with each execution, and a refused chunk does not add to it.
    EXPECT_EQ(request->bytesRead(), 0u);
    EXPECT_EQ(int(request->failure()), int(net::TransferFailure::None));
}

TEST_P(LoaderTest, ExecuteWhileActiveThrowsAndTheTransferGoesOn) {
    qo::Ref<net::HttpRequest> request = loader->createRequest();
    // Five chunks keep the transfer running long enough for the four refused calls below.
    request->setURL(url("/slow?chunks=5"));
    request->execute();
    const std::string message = "Cannot change request parameters while a request is active";
    auto expectRefused = [&](auto&& call) {
        try {
            call();
            ADD_FAILURE() << "accepted while active";
        } catch (const std::runtime_error& e) {
            // The whole text is compared, so all four calls must refuse with the same message.
            EXPECT_EQ(e.what(), message);
        }
    };
    expectRefused([&] { request->execute(); });
    // Had this URL been taken over, the reply would have been a 404 and not the 200 checked below.
    expectRefused([&] { request->setURL(url("/status/404")); });
    expectRefused([&] { request->addHeader("X-A: 1"); });
    expectRefused([&] { request->setDataHandler({}); });
    EXPECT_FALSE(request->response());
    ASSERT_TRUE(waitComplete(*request));
    ASSERT_TRUE(request->response());
    EXPECT_EQ(request->response()->responseCode(), 200);
    EXPECT_EQ(request->bytesRead(), 5u * 64);
    // One hit shows that the refused execute() did not send a second request either.
    EXPECT_EQ(server.hitCount("/slow"), 1u);
}

// The three requests run one after another, each drained before the next starts, so the order of
// the recorded calls is fixed. A 404 counts as completed; the refused connection is the one that
// fails.
TEST_P(LoaderTest, HandlerHearsCompletionFailureAndAbort) {
    RecordingHandler handler;
    loopback::RefusedPort refused;
    qo::Ref<net::HttpRequest> ok = loader->createRequest();
    ok->setHandler(&handler, &handler.queue);
    ok->setURL(url("/status/404"));
    ok->execute();
    ASSERT_TRUE(handler.drainUntil(1));

    qo::Ref<net::HttpRequest> bad = loader->createRequest();
    bad->setHandler(&handler, &handler.queue);
    bad->setURL(refused.url("/", tls()));
    bad->execute();
    ASSERT_TRUE(handler.drainUntil(2));

    qo::Ref<net::HttpRequest> slow = loader->createRequest();
    slow->setHandler(&handler, &handler.queue);
    slow->setURL(url("/slow"));
    slow->execute();
    // The abort may meet the request before or after the pump has started it. Both must end in a
    // single "aborted" report.
    slow->abort();
    ASSERT_TRUE(handler.drainUntil(3));
    EXPECT_TRUE(slow->isComplete());
    EXPECT_FALSE(slow->response());

    // Idle: drops the response, reports nothing.
    ASSERT_TRUE(ok->response());
    ok->abort();
    EXPECT_FALSE(ok->response());
    EXPECT_EQ(handler.calls, (std::vector<std::string>{"completed 404", "failed with text", "aborted"}));
}

TEST_P(LoaderTest, AbortMidStreamStopsTheCallbackBeforeCompleting) {
    // The owner tears its sink down as soon as the request is complete; no chunk may follow.
    for (int run = 0; run < 20; ++run) {
        // Shared and captured by value, so a chunk that came after the request was dropped would
        // still write to live memory and be counted instead of crashing.
        auto sinkAlive = std::make_shared<std::atomic<bool>>(true);
        auto lateChunks = std::make_shared<std::atomic<int>>(0);
        auto chunks = std::make_shared<std::atomic<int>>(0);
        qo::Ref<net::HttpRequest> request = loader->createRequest();
        request->setURL(url("/slow?size=1000"));
        request->setDataHandler([sinkAlive, lateChunks, chunks](const char*, size_t) {
            if (!sinkAlive->load()) ++*lateChunks;
            ++*chunks;
        });
        request->execute();
        // Waits for 1, 2 or 3 chunks depending on the run, so that the abort falls at different
        // points of the stream.
        for (int i = 0; i < 30000 && chunks->load() < 1 + run % 3; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        request->abort();
        ASSERT_TRUE(waitComplete(*request));
        // From here on the sink counts as gone: a handler call after isComplete() turned true is
        // recorded as late.
        sinkAlive->store(false);
        EXPECT_FALSE(request->response());
        // Dropping the request right away adds its release to what the loader has to do while a
        // chunk might still be under way. Every fourth run then waits 25 ms, the others go
        // straight on to the next request.
        request = nullptr;
        // Give a late chunk every chance to show.
        std::this_thread::sleep_for(std::chrono::milliseconds(run % 4 == 0 ? 25 : 0));
        EXPECT_EQ(lateChunks->load(), 0) << "run " << run;
    }
}

// The loader goes while one request is in transfer, one is idle with a response and one has been
// released without its release being carried out. Requests can outlive their loader, so it has to
// leave them in a usable state.
TEST_P(LoaderTest, DestroyingTheLoaderAbortsActiveRequests) {
    RecordingHandler handler;
    qo::Ref<net::HttpRequest> slow = loader->createRequest();
    slow->setHandler(&handler, &handler.queue);
    slow->setURL(url("/slow"));
    slow->execute();
    qo::Ref<net::HttpRequest> idle = get("/status/200");
    qo::Ref<net::HttpRequest> released = loader->createRequest();
    released->setURL(url("/status/200"));
    // Waits for the first bytes, so that the loader meets a transfer that is really running and
    // not one still to be started.
    for (int i = 0; i < 30000 && slow->bytesRead() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    pump->stop();
    released = nullptr;  // its release task never runs now
    // The pump was made with the shared loader, so it goes first and the reset below can drop the
    // last reference.
    pump.reset();
    loader.reset();

    ASSERT_TRUE(handler.drainUntil(1));
    // Only the slow request has a handler, so a single report is due. It was queued while the
    // loader was destroyed and runs here.
    EXPECT_EQ(handler.calls, std::vector<std::string>{"aborted"});
    EXPECT_TRUE(slow->isComplete());
    EXPECT_FALSE(slow->response());
    // The idle request loses its response as well, though nothing was aborted for it.
    EXPECT_FALSE(idle->response());
    // An orphaned request fails at once when executed again, and deletes itself when dropped.
    slow->execute();
    // Checked without waiting: nothing pumps any more, so the failure has to be complete when
    // execute() returns.
    EXPECT_TRUE(slow->isComplete());
    EXPECT_NE(slow->error().str(), "");
}

// Requests made, run, checked and released on several threads at once, as the update pools do.
TEST_P(LoaderTest, ManyThreadsCreateRunAndReleaseRequests) {
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 4; ++i) {
                // Gives the 32 requests the sizes 100000 to 100031, each different, so a body
                // handed to the wrong request has the wrong length. Thread 3 with i = 2, for
                // example, asks for 100014 bytes.
                const size_t size = 100000 + t * 4 + i;
                qo::Ref<net::HttpRequest> request = loader->createRequest();
                request->setURL(url("/big/" + std::to_string(size)));
                // Half of the requests carry a header of their own, so the threads differ in how
                // they set requests up too.
                if (i % 2) request->addHeader("X-Worker: " + std::to_string(t));
                request->execute();
                if (waitComplete(*request) && bodyOf(*request) == loopback::patternBody(size))
                    ++good;
                else
                    ADD_FAILURE() << "request " << size << ": " << request->error().str();
            }
        });
    for (auto& t : threads) t.join();
    // Eight threads with four requests each.
    EXPECT_EQ(good.load(), 32);
    EXPECT_EQ(server.requests().size(), 32u);
}

// The parameter becomes part of the test name, so a failing run tells its scheme.
INSTANTIATE_TEST_SUITE_P(Scheme, LoaderTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "https" : "http"; });

// Steps pumped by the test itself, so the order of tasks and transfer completion is exact.
class ManualPumpTest : public ::testing::Test {
protected:
    // The loader does its work inside push(), on this thread, so nothing moves between two calls.
    // It returns straight after the push that completed the request, and tasks queued during that
    // push are still waiting then.
    bool pumpUntilComplete(net::HttpRequest& request) {
        for (int i = 0; i < 30000; ++i) {
            loader->push();
            if (request.isComplete()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    HttpServer server;
    // The server speaks plain HTTP here, so no CA file is needed.
    std::unique_ptr<net::HttpLoader> loader{net::createCurlHttpLoader("")};
};

TEST_F(ManualPumpTest, AbortAfterTheLastChunkReportsCompletedThenAborted) {
    RecordingHandler handler;
    qo::Ref<net::HttpRequest> request = loader->createRequest();
    // A plain pointer, because a counted reference held by the request's own handler would keep
    // the request alive for good.
    net::HttpRequest* raw = request.get();
    request->setHandler(&handler, &handler.queue);
    request->setURL(server.url("/status/200"));
    // Called from within push(). The abort is only queued at this point, and the transfer, whose
    // body is this one chunk, completes in the same step before the abort is looked at.
    request->setDataHandler([raw](const char*, size_t) { raw->abort(); });
    request->execute();
    ASSERT_TRUE(pumpUntilComplete(*request));
    // Drained before the next push, so the completion is recorded while the response is still
    // there; the abort then drops it.
    ASSERT_TRUE(handler.drainUntil(1));
    loader->push();  // runs the abort task
    ASSERT_TRUE(handler.drainUntil(2));
    EXPECT_EQ(handler.calls, (std::vector<std::string>{"completed 200", "aborted"}));
    EXPECT_TRUE(request->isComplete());
    EXPECT_FALSE(request->response());
}

// An abort belongs to the execution it was called in. If its task is still queued when the request
// is executed again, it must not stop the new transfer.
TEST_F(ManualPumpTest, StaleAbortDoesNotStopTheNextExecution) {
    qo::Ref<net::HttpRequest> request = loader->createRequest();
    net::HttpRequest* raw = request.get();
    auto calls = std::make_shared<int>(0);
    request->setURL(server.url("/status/200"));
    // The first chunk aborts; the one-chunk transfer still completes in the same step.
    request->setDataHandler([raw, calls](const char*, size_t) {
        // Aborts on the first call and not on the second, which belongs to the second execution.
        if ((*calls)++ == 0) raw->abort();
    });
    request->execute();
    ASSERT_TRUE(pumpUntilComplete(*request));
    // Executed again before the abort task of the first execution has run.
    request->execute();
    // The first push in here finds both the old abort task and the new start.
    ASSERT_TRUE(pumpUntilComplete(*request));
    ASSERT_TRUE(request->response());
    EXPECT_EQ(request->response()->responseCode(), 200);
    EXPECT_EQ(request->bytesRead(), 2u);
    // One call per execution: both transfers delivered "ok" as a single chunk of 2 bytes.
    EXPECT_EQ(*calls, 2);
}

TEST_F(ManualPumpTest, AbortBeforeTheStartSendsNothingAndReportsOneAbort) {
    RecordingHandler handler;
    qo::Ref<net::HttpRequest> request = loader->createRequest();
    request->setHandler(&handler, &handler.queue);
    request->setURL(server.url("/status/200"));
    // No push has run yet, so the start is still queued when the aborts arrive.
    request->execute();
    request->abort();
    request->abort();  // already on its way: nothing more
    ASSERT_TRUE(pumpUntilComplete(*request));
    // An extra step, so that a second report caused by the repeated abort would be queued and
    // recorded below.
    loader->push();
    ASSERT_TRUE(handler.drainUntil(1));
    EXPECT_EQ(handler.calls, std::vector<std::string>{"aborted"});
    EXPECT_FALSE(request->response());
    EXPECT_EQ(server.requests().size(), 0u);
    // The request is as good as new.
    request->execute();
    ASSERT_TRUE(pumpUntilComplete(*request));
    ASSERT_TRUE(request->response());
    EXPECT_EQ(request->response()->responseCode(), 200);
    EXPECT_EQ(server.requests().size(), 1u);
}

// A handler queue that refuses every report: push() passes the refusal on, and still every
// transfer of the step ends, the refused ones included.
TEST_F(ManualPumpTest, AHandlerQueueThatRefusesReportsLeavesNoRequestActive) {
    // Stands for a receiver that has shut down. Its exception is thrown in the middle of the
    // loader's step, where the report is handed over.
    struct RefusingQueue : qo::TaskQueue {
        void enqueue(const std::function<void()>&) override { throw std::runtime_error("closed"); }
    } queue;
    RecordingHandler handler;
    loopback::RefusedPort refused;
    std::vector<qo::Ref<net::HttpRequest>> requests;
    // A success, an error status and a refused connection, so that both ways of reporting,
    // completed and failed, meet the exception.
    for (const std::string& u : {server.url("/status/200"), server.url("/status/404"), refused.url("/")}) {
        requests.push_back(loader->createRequest());
        requests.back()->setHandler(&handler, &queue);
        requests.back()->setURL(u);
        requests.back()->execute();
    }
    int refusals = 0;
    auto allComplete = [&] {
        for (auto& r : requests)
            if (!r->isComplete()) return false;
        return true;
    };
    for (int i = 0; i < 30000 && !allComplete(); ++i) {
        try {
            // Pushing goes on after an exception: transfers not yet finished need further steps,
            // and the loader has to be fit for them.
            loader->push();
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "closed");
            ++refusals;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(allComplete());
    // Not exactly three, since transfers that end in the same push() can raise only one exception
    // between them.
    EXPECT_GE(refusals, 1);
    // The refused report does not cost a request its result, which can still be read from it
    // directly.
    EXPECT_EQ(requests[0]->response()->responseCode(), 200);
    EXPECT_EQ(requests[1]->response()->responseCode(), 404);
    EXPECT_FALSE(requests[2]->response());
    EXPECT_NE(requests[2]->error().str(), "");
}

// Each state change of a request is one Debug line, "<old> -> <new>", the URL's query hidden.
TEST_F(ManualPumpTest, StateChangesAreLoggedAtDebug) {
    qo::LogSinkMemory log(0);
    {
        // The level is raised only for this block, which includes the push that carries out the
        // release, as that logs a line too.
        testsupport::ReportingLevel debug(qo::LOG_Debug);
        {
            qo::Ref<net::HttpRequest> request = loader->createRequest();
            request->setURL(server.url("/status/200?sig=secret"));
            request->execute();
            EXPECT_TRUE(pumpUntilComplete(*request));
            // Aborted before any push, so the second execution takes the path through
            // AbortBeforeStart and does not reach Running.
            request->execute();
            request->abort();
            EXPECT_TRUE(pumpUntilComplete(*request));
        }
        loader->push();  // the release task
    }
    std::vector<std::string> changes;
    for (const std::string& line : log.messages()) {
        // Checked on all logged lines, not only on those about state changes.
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
        // The ": " inside the call to url() is the separator that follows the URL in the log line,
        // so a match also proves that the URL ends right after the hidden value.
        const size_t at = line.find(" DEBUG HTTP request " + server.url("/status/200?sig=***: "));
        if (at == std::string::npos) continue;
        const size_t colon = line.find(": ", at);
        // Keeps what follows the separator, without the line's last character. For a line of 60
        // characters with the colon at 42, it takes 15 characters from 44 on, so 44 to 58, and
        // leaves out 59.
        changes.push_back(line.substr(colon + 2, line.size() - colon - 3));
    }
    EXPECT_EQ(changes, (std::vector<std::string>{"Idle -> Starting", "Starting -> Running", "Running -> Idle",
                                                 "Idle -> Starting", "Starting -> AbortBeforeStart",
                                                 "AbortBeforeStart -> Aborting", "Aborting -> Idle",
                                                 "Idle -> Released"}));
}

TEST_F(ManualPumpTest, RequestReleasedWithoutExecuteMakesNoTransfer) {
    {
        qo::Ref<net::HttpRequest> request = loader->createRequest();
        request->setURL(server.url("/status/200"));
        request->addHeader("X-A: 1");
    }
    // The first step carries out the release, and the second would show a transfer that had been
    // started by mistake.
    loader->push();
    loader->push();
    EXPECT_EQ(server.requests().size(), 0u);
}

TEST_F(ManualPumpTest, UrlRefusedByLibcurlIsLoggedAndTheTransferFails) {
    qo::LogSinkMemory log(0);
    qo::Ref<net::HttpRequest> request = loader->createRequest();
    // libcurl refuses strings over 8 MB.
    request->setURL(server.url("/status/200?sig=") + std::string(9 * 1000 * 1000, 'a'));
    // setURL() and execute() accept the URL, and the refusal appears only when the transfer is set
    // up. It must then end as a failed request, not go out with no URL or an older one.
    request->execute();
    ASSERT_TRUE(pumpUntilComplete(*request));
    EXPECT_FALSE(request->response());
    EXPECT_NE(request->error().str(), "");
    ASSERT_EQ(log.size(), 1u);
    const std::string& line = log.messages().front();
    EXPECT_NE(line.find(" ERROR CURL Error ["), std::string::npos) << line;
    // A run of four is enough to find the URL even if it was logged shortened.
    EXPECT_EQ(line.find("aaaa"), std::string::npos) << "the URL reached the log";
    EXPECT_EQ(server.requests().size(), 0u);
}

// TLS verification: the servers' certificate chains to ThrowawayCa's CA and to nothing else.
TEST(LoaderTls, OnlyTheRightCaIsTrusted) {
    HttpServer server(true);
    struct Case {
        const char* name;
        std::string caFile;
        bool ok;
    };
    const Case cases[] = {
        {"right CA", ThrowawayCa::get().caFile(), true},
        {"unrelated CA", ThrowawayCa::get().otherCaFile(), false},
        {"no CA file (libcurl's store)", "", false},
        {"missing CA file", ThrowawayCa::get().dir() + "/missing.pem", false},
    };
    // The CA file is fixed when a loader is created, so each case has a loader and a pump of its
    // own.
    for (const Case& c : cases) {
        std::shared_ptr<net::HttpLoader> loader(net::createCurlHttpLoader(c.caFile));
        LoaderPump pump(loader);
        qo::Ref<net::HttpRequest> request = loader->createRequest();
        request->setURL(server.url("/status/200"));
        request->execute();
        ASSERT_TRUE(waitComplete(*request)) << c.name;
        EXPECT_EQ(request->error().empty(), c.ok) << c.name << ": " << request->error().str();
        // A missing CA file counts as Untrusted like a wrong one: verification fails and is not
        // skipped.
        EXPECT_EQ(int(request->failure()), int(c.ok ? net::TransferFailure::None : net::TransferFailure::Untrusted))
            << c.name << ": " << request->error().str();
        EXPECT_EQ(static_cast<bool>(request->response()), c.ok) << c.name;
    }
    // One hit for four attempts: in the three refused cases the connection ended before any HTTP
    // request was sent.
    EXPECT_EQ(server.hitCount("/status/200"), 1u);
}

// Names before "=" stay and values become "***", empty ones included. A part without "=" is hidden
// whole, as it may itself be the secret, and an empty part between two "&" stays empty. Everything
// from "#" on is dropped, so a "?" behind it starts no query.
TEST(RedactUrl, QueryValuesAreHidden) {
    const std::pair<std::string, std::string> cases[] = {
        {"https://h/a/b", "https://h/a/b"},
        {"https://h/m.gz?sig=t0k&se=2030", "https://h/m.gz?sig=***&se=***"},
        {"https://h/m?secret", "https://h/m?***"},
        {"https://h/m?a=1&&b=", "https://h/m?a=***&&b=***"},
        {"https://h/m?a=1#frag=x", "https://h/m?a=***"},
        {"https://h/m#x?y=1", "https://h/m"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(net::redactUrl(in), out) << in;
}

} // namespace
