// The connect time-out against a loopback listener that never accepts: its one-connection
// backlog is full, so the kernel drops every further SYN and a connect hangs until someone
// gives up on it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/http.h"
#include "qo/taskqueue.h"
#include "tests/support/loader_pump.h"

namespace {

// A listener on 127.0.0.1 with a backlog of 0 (room for one connection on Linux), filled by a
// connection of the test's own that nobody accepts.
class HangingListener {
public:
    HangingListener() {
        mListener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (mListener < 0 || bind(mListener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            listen(mListener, 0) != 0 || getsockname(mListener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        mPort = ntohs(a.sin_port);
        mFiller = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (mFiller < 0) return;
        connect(mFiller, reinterpret_cast<sockaddr*>(&a), sizeof a);
        // The filler's handshake completes at once on loopback; the bound is for a broken host.
        pollfd p{mFiller, POLLOUT, 0};
        int error = -1;
        socklen_t errorLen = sizeof error;
        mReady = poll(&p, 1, 10000) == 1 &&
                 getsockopt(mFiller, SOL_SOCKET, SO_ERROR, &error, &errorLen) == 0 && error == 0;
    }
    ~HangingListener() {
        if (mFiller >= 0) close(mFiller);
        if (mListener >= 0) close(mListener);
    }
    bool ready() const { return mReady; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(mPort) + "/"; }

private:
    int mListener = -1;
    int mFiller = -1;
    int mPort = 0;
    bool mReady = false;
};

// The milliseconds in libcurl's connect time-out text ("... after 2501 ms: ..." or "... after
// 2501 milliseconds"); -1 when the text is another one.
long timeoutMilliseconds(const std::string& error) {
    if (error.find("imeout") == std::string::npos && error.find("timed out") == std::string::npos) return -1;
    const size_t after = error.find("after ");
    if (after == std::string::npos) return -1;
    return std::strtol(error.c_str() + after + 6, nullptr, 10);
}

// A request that gave up on its connect. libcurl words it by where it found the time up: with
// the milliseconds while connecting, as "Connection time-out" alone when the limit had passed
// before the connect began (1 ms does, when the pump thread waits for a core).
void expectGaveUp(net::HttpRequest& request) {
    const std::string error = request.error().str();
    EXPECT_EQ(int(request.failure()), int(net::TransferFailure::TimedOut)) << error;
    EXPECT_TRUE(error == "Connection time-out" || timeoutMilliseconds(error) >= 1) << error;
    EXPECT_FALSE(request.response());
}

// Polls until the request is complete; false after 20 s, well below the loader's stall limit
// (which would end every hanging connect).
bool waitComplete(net::HttpRequest& request) {
    for (int i = 0; i < 20000 && !request.isComplete(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return request.isComplete();
}

TEST(ConnectionTimeoutTest, TheConnectGivesUpAfterTheGivenSecondsAndBelowAMillisecondNever) {
    HangingListener listener;
    ASSERT_TRUE(listener.ready());
    std::shared_ptr<net::CurlHttpLoader> loader(net::createCurlHttpLoader(""));
    testsupport::LoaderPump pump(loader);
    struct Case {
        const char* name;
        float seconds;
        bool givesUp;  // by the time the 2.5 s request has
    };
    const Case cases[] = {
        {"0.0009 s: libcurl's own time-out, minutes", 0.0009f, false},
        {"0.0015 s: 1 ms", 0.0015f, true},
        {"2.5 s", 2.5f, true},
        {"5 s", 5.0f, false},
        {"-1 s on the request that gave up after 1 ms", -1.0f, false},
    };
    std::vector<qo::Ref<net::HttpRequest>> requests;
    // A request whose first execution gave up after 1 ms, to be executed again.
    qo::Ref<net::HttpRequest> reused = loader->createRequest();
    reused->setURL(listener.url());
    reused->setConnectionTimeout(0.0015f);
    reused->execute();
    ASSERT_TRUE(waitComplete(*reused));
    expectGaveUp(*reused);
    for (const Case& c : cases) {
        requests.push_back(c.seconds < 0 ? reused : loader->createRequest());
        requests.back()->setURL(listener.url());
        requests.back()->setConnectionTimeout(c.seconds);
        requests.back()->execute();
    }
    net::HttpRequest& measured = *requests[2];
    ASSERT_TRUE(waitComplete(measured)) << "no time-out within 20 s";
    const std::string error = measured.error().str();
    const long ms = timeoutMilliseconds(error);
    EXPECT_GE(ms, 2500) << error;
    EXPECT_LT(ms, 5000) << error;
    EXPECT_FALSE(measured.response());
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(cases[i].givesUp, requests[i]->isComplete());
        if (cases[i].givesUp) expectGaveUp(*requests[i]);
    }
    for (auto& r : requests) r->abort();
    for (auto& r : requests) EXPECT_TRUE(waitComplete(*r));
}

} // namespace
