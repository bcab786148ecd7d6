// Blocking downloads against the loopback servers, over HTTP and HTTPS, with the loader pumped on
// its own thread as the launcher does.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loader_pump.h"
#include "tools/loopback/http_server.h"
#include "tools/loopback/throwaway_ca.h"
#include "update/download.h"

using loopback::ThrowawayCa;
using loopback::HttpServer;

namespace {

// Checks what a caller of the blocking downloads sees when a reply succeeds, fails, stalls or is
// cancelled. A download blocks its caller, so the pump has to drive the loader meanwhile; the
// members are therefore built in the order server, loader, pump, and torn down in reverse.
// Outcomes are told apart by two fields of the progress object: a finished transfer sets complete,
// with an empty error only on success, while a cancelled one leaves complete false and error
// empty. The parameter picks the scheme, and the untrusted-server test builds its own server and
// loaders to vary the CA.
class DownloadTest : public ::testing::TestWithParam<bool> {
protected:
    bool tls() const { return GetParam(); }
    std::string url(const std::string& path) const { return server.url(path); }

    HttpServer server{GetParam()};
    std::shared_ptr<net::HttpLoader> loader{net::createCurlHttpLoader(ThrowawayCa::get().caFile())};
    testsupport::LoaderPump pump{loader};
    update::CancelFlag cancel;
};

// An empty body is also a valid success, so callers have to look at the error text, not at the
// body, to tell failure.
TEST_P(DownloadTest, OutcomeOfEveryReply) {
    loopback::RefusedPort refused;
    struct Case {
        std::string url;
        bool ok;
        std::string text;  // the body on success, the error otherwise ("*": any non-empty text)
    };
    // The line between success and failure runs between 300 and 301: the first hands over its
    // body, the second fails. For a failing status the reply's body becomes the error text. The
    // truncated, refused and file: cases only promise some text.
    const Case cases[] = {
        {url("/status/200"), true, "ok"},
        {url("/status/300"), true, "multiple choices"},
        {url("/json/empty"), true, ""},
        {url("/status/301"), false, "error"},
        {url("/status/404"), false, "not found"},
        {url("/status/401"), false, R"({"ErrorCode":401,"Message":"unauthorised"})"},
        {url("/status/500"), false, "error"},
        {url("/truncate"), false, "*"},
        {refused.url("/status/200", tls()), false, "*"},
        {"file:///etc/hostname", false, "*"},
    };
    for (const Case& c : cases) {
        // Complete and error stay in the progress object, so each case starts with a new one.
        update::DownloadProgress progress(&cancel);
        const std::string body = update::downloadString(loader, c.url, progress, "");
        EXPECT_TRUE(progress.complete) << c.url;
        if (c.ok) {
            EXPECT_EQ(body, c.text) << c.url;
            EXPECT_EQ(progress.error, "") << c.url;
        } else {
            EXPECT_EQ(body, "") << c.url;
            if (c.text == "*") {
                EXPECT_NE(progress.error, "") << c.url;
            } else {
                EXPECT_EQ(progress.error, c.text) << c.url;
            }
        }
    }
}

TEST_P(DownloadTest, AuthorizationHeaderIsSentAndControlCharactersAreRefused) {
    update::DownloadProgress progress(&cancel);
    EXPECT_NE(update::downloadString(loader, url("/echo"), progress, "ticket-123"), "");
    // Fatal, because the next line indexes the first request.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].header("X-Authorization"), "ticket-123");

    // The explicit length of 11 keeps the NUL and what follows it; built from the bare literal,
    // the string would end after "t".
    const std::string unsafe[] = {"t\r\nX-Evil: 1", "t\nX-Evil: 1", std::string("t\0X-Evil: 1", 11)};
    for (const std::string& auth : unsafe) {
        update::DownloadProgress refused(&cancel);
        EXPECT_EQ(update::downloadString(loader, url("/echo"), refused, auth), "");
        EXPECT_TRUE(refused.complete);
        EXPECT_NE(refused.error, "");
        EXPECT_EQ(refused.error.find("Evil"), std::string::npos) << "the value leaked into the error";
    }
    // Still the one request from the start of the test: the three refusals happen before anything
    // reaches the server.
    EXPECT_EQ(server.requests().size(), 1u) << "a refused header was sent";
}

TEST_P(DownloadTest, IntoAVectorAndToACallback) {
    // 4194307 bytes, an odd number, so a transfer in chunks of any even size ends with a partial
    // one.
    const size_t size = 4 * 1024 * 1024 + 3;
    const std::string expected = loopback::patternBody(size);
    {
        update::DownloadProgress progress(&cancel);
        // With an expected size set, bytesReceived ends at the full size; the next block leaves it
        // unset and ends at 0.
        progress.expectedBytes = size;
        // The stale byte shows that a download replaces what the vector held instead of appending
        // to it.
        std::vector<char> out{'x'};
        update::download(loader, url("/big/" + std::to_string(size)), progress, out);
        EXPECT_TRUE(progress.complete);
        EXPECT_EQ(progress.error, "");
        EXPECT_EQ(progress.bytesReceived, size);
        // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of data.
        EXPECT_TRUE(std::string(out.begin(), out.end()) == expected);
    }
    {
        // With nothing expected, success reports nothing received.
        update::DownloadProgress progress(&cancel);
        std::string streamed;
        update::download(loader, url("/chunked/" + std::to_string(size)), progress,
                         [&](const char* data, size_t n) { streamed.append(data, n); });
        EXPECT_TRUE(progress.complete);
        EXPECT_EQ(progress.bytesReceived, 0u);
        EXPECT_TRUE(streamed == expected);
    }
    {
        update::DownloadProgress progress(&cancel);
        std::vector<char> out{'x'};
        update::download(loader, url("/status/404"), progress, out);
        EXPECT_TRUE(progress.complete);
        EXPECT_EQ(progress.error, "not found");
        // The text of a failed reply goes to the error only, and the vector is emptied even so.
        EXPECT_TRUE(out.empty());
    }
}

TEST_P(DownloadTest, CancelBeforeTheFirstByte) {
    // Set before the call, so the download has to notice a flag that is already up, not just a
    // change during the transfer.
    cancel = true;
    update::DownloadProgress progress(&cancel);
    std::vector<char> out{'x'};
    update::download(loader, url("/slow"), progress, out);
    EXPECT_FALSE(progress.complete);
    EXPECT_EQ(progress.error, "");
    EXPECT_TRUE(out.empty());
    // The flag is still up, so even a reply that would give "ok" yields nothing, and the reused
    // progress stays incomplete.
    EXPECT_EQ(update::downloadString(loader, url("/status/200"), progress, ""), "");
    EXPECT_FALSE(progress.complete);
}

// The sink is freed the moment download() returns: a chunk delivered after that is a
// use-after-free that the sanitizer runs report.
TEST_P(DownloadTest, CancelMidStreamNeverCallsATornDownSink) {
    for (int run = 0; run < 50; ++run) {
        update::CancelFlag stop;
        update::DownloadProgress progress(&stop);
        auto sink = std::make_unique<std::vector<char>>();
        std::vector<char>* raw = sink.get();
        std::atomic<size_t> got{0};
        // Cycles through 1, 2, 3, 4: run 0 cancels at the first chunk, run 3 at the fourth, run 4
        // at the first again.
        const size_t cancelAfter = 1 + run % 4;
        update::download(loader, url("/slow?size=512"), progress, [raw, &got, &stop, cancelAfter](const char* d, size_t n) {
            raw->insert(raw->end(), d, d + n);
            // Counts chunks, not bytes, and raises the flag from inside the delivery itself.
            if (++got >= cancelAfter) stop = true;
        });
        sink.reset();
        EXPECT_FALSE(progress.complete) << run;
        EXPECT_EQ(progress.error, "") << run;
        // At least, not exactly: more chunks may be delivered before the cancel is noticed.
        EXPECT_GE(got.load(), cancelAfter) << run;
    }
}

// The reply holds after its first bytes; only the cancel, set from another thread, can end the
// wait (the stall limit is far off). A wait that is not woken by the cancel hangs: the bounded
// wait below then fails instead.
TEST_P(DownloadTest, CancelFromAnotherThreadEndsAWaitOnAHeldReply) {
    struct Case {
        const char* name;
        bool toCallback;  // a callback download counts its bytes as they arrive
    };
    const Case cases[] = {{"into a vector", false}, {"to a callback", true}};
    for (const Case& c : cases) {
        update::CancelFlag stop;
        update::DownloadProgress progress(&stop);
        std::vector<char> out{'x'};
        std::atomic<size_t> got{0};
        // Counted before the download starts: its request may reach the server at once.
        const size_t hitsBefore = server.hitCount("/stall");
        // The task uses the locals above by reference. The future is declared after them, so it is
        // destroyed first, and its destructor waits for the task.
        auto running = std::async(std::launch::async, [&] {
            if (c.toCallback) {
                update::download(loader, url("/stall?after=1000"), progress, [&](const char*, size_t n) { got += n; });
            } else {
                update::download(loader, url("/stall?after=1000"), progress, out);
            }
        });
        // Waits at most about ten seconds (5000 times 2 ms) for the request to arrive. A callback
        // download also waits for its 1000 bytes, so the cancel meets a reply already under way;
        // the vector case has no such count to watch.
        for (int i = 0; i < 5000 && (server.hitCount("/stall") == hitsBefore || (c.toCallback && got < 1000)); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_EQ(server.hitCount("/stall"), hitsBefore + 1) << c.name;
        if (c.toCallback) {
            EXPECT_EQ(progress.bytesReceived, 1000u) << c.name;
        }
        // Joined at once, so the flag is certainly set before the bounded wait starts.
        std::thread([&stop] { stop = true; }).join();
        const bool ended = running.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        ASSERT_TRUE(ended) << c.name << ": the cancel did not end the wait";
        EXPECT_EQ(progress.state(), update::DownloadState::Cancelled) << c.name;
        EXPECT_EQ(progress.error, "") << c.name;
        // A cancelled download empties its vector; the callback case never passes the vector,
        // which keeps its "x".
        EXPECT_EQ(out.empty(), !c.toCallback) << c.name;
    }
}

TEST(DownloadTls, AnUntrustedServerFailsWithATextAndNoBody) {
    HttpServer server(true);
    struct Case {
        const char* name;
        std::string caFile;
        bool ok;
    };
    const Case cases[] = {
        {"right CA", ThrowawayCa::get().caFile(), true},
        {"unrelated CA", ThrowawayCa::get().otherCaFile(), false},
        {"no CA file", "", false},
    };
    for (const Case& c : cases) {
        // The CA file is fixed when a loader is created, so each case needs its own loader and
        // pump.
        std::shared_ptr<net::HttpLoader> loader(net::createCurlHttpLoader(c.caFile));
        testsupport::LoaderPump pump(loader);
        update::CancelFlag cancel;
        update::DownloadProgress progress(&cancel);
        std::vector<char> out;
        update::download(loader, server.url("/big/1000"), progress, out);
        EXPECT_TRUE(progress.complete) << c.name;
        EXPECT_EQ(progress.error.empty(), c.ok) << c.name << ": " << progress.error;
        EXPECT_EQ(out.size(), c.ok ? 1000u : 0u) << c.name;
    }
    // Only the trusted case got as far as a request; the other two failed before sending one.
    EXPECT_EQ(server.hitCount("/big/1000"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Scheme, DownloadTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "https" : "http"; });

} // namespace
