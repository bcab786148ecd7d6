// What a reply says of its body before the first byte: the status, the announced length and a
// 206's Content-Range, read by the loader and handed over once per reply, over HTTP and HTTPS.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "net/http.h"
#include "tests/support/loader_pump.h"
#include "tools/loopback/http_server.h"
#include "tools/loopback/throwaway_ca.h"

namespace {

bool waitComplete(net::HttpRequest& request) {
    for (int i = 0; i < 30000 && !request.isComplete(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return request.isComplete();
}

class BodyStartTest : public ::testing::TestWithParam<bool> {
protected:
    // The request's starts (on the pump thread, read once it is complete) and its streamed body.
    struct Result {
        std::vector<net::BodyStart> starts;
        std::string body;
        std::string error;
    };
    Result fetch(const std::string& path, const std::string& header = {},
                 std::function<void(const net::BodyStart&)> also = {}) {
        Result r;
        qo::Ref<net::HttpRequest> request = loader->createRequest();
        request->setURL(server.url(path));
        if (!header.empty()) request->addHeader(header);
        request->setBodyStartHandler([&r, also](const net::BodyStart& s) {
            r.starts.push_back(s);
            if (also) also(s);
        });
        request->setDataHandler([&r](const char* data, size_t n) { r.body.append(data, n); });
        request->execute();
        EXPECT_TRUE(waitComplete(*request)) << path;
        r.error = request->error().str();
        return r;
    }

    static loopback::HttpServer::Options options(bool tls) {
        loopback::HttpServer::Options o;
        o.tls = tls;
        // A 206 whose Content-Range is the query's "v", with a body of three bytes.
        o.extraRoutes = [](httplib::Server& s, loopback::HttpServer&) {
            s.Get("/range", [](const httplib::Request& req, httplib::Response& res) {
                res.status = 206;
                res.set_header("Content-Range", req.get_param_value("v"));
                res.set_content("abc", "application/octet-stream");
            });
        };
        return o;
    }

    loopback::HttpServer server{options(GetParam())};
    std::shared_ptr<net::CurlHttpLoader> loader{net::createCurlHttpLoader(loopback::ThrowawayCa::get().caFile())};
    std::unique_ptr<testsupport::LoaderPump> pump = std::make_unique<testsupport::LoaderPump>(loader);
};

// A whole body and the rest of one from a byte on, as the host serves ranges.
TEST_P(BodyStartTest, AWholeBodyAndARangeOfIt) {
    const size_t size = 300000;
    Result whole = fetch("/big/" + std::to_string(size));
    ASSERT_EQ(whole.starts.size(), 1u);
    EXPECT_EQ(whole.starts[0].status, 200);
    EXPECT_FALSE(whole.starts[0].ranged);
    EXPECT_EQ(whole.starts[0].length, size);
    EXPECT_EQ(whole.body, loopback::patternBody(size));

    Result rest = fetch("/big/" + std::to_string(size), "Range: bytes=1000-");
    ASSERT_EQ(rest.starts.size(), 1u);
    EXPECT_EQ(rest.starts[0].status, 206);
    EXPECT_TRUE(rest.starts[0].ranged);
    EXPECT_EQ(rest.starts[0].first, 1000u);
    EXPECT_EQ(rest.starts[0].total, size);
    EXPECT_EQ(rest.starts[0].length, size - 1000);
    EXPECT_EQ(rest.body, loopback::patternBody(size).substr(1000));
}

// Content-Range texts: only "bytes <first>-<last>/<total or *>" with first <= last < total reads
// as a range.
TEST_P(BodyStartTest, ContentRangeTexts) {
    const struct {
        const char* value;  // URL-encoded
        bool ranged;
        uint64_t first, total;
    } cases[] = {
        {"bytes%205-9%2F10", true, 5, 10},       {"bytes%205-9%2F*", true, 5, 0},
        {"bytes%20*%2F10", false, 0, 0},         {"items%201-2%2F3", false, 0, 0},
        {"bytes%209-5%2F10", false, 0, 0},       {"bytes%205-9%2F9", false, 0, 0},
        {"bytes%205-9%2F10x", false, 0, 0},      {"bytes%2099999999999999999999-1%2F2", false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        Result r = fetch(std::string("/range?v=") + c.value);
        ASSERT_EQ(r.starts.size(), 1u);
        EXPECT_EQ(r.starts[0].status, 206);
        EXPECT_EQ(r.starts[0].ranged, c.ranged);
        EXPECT_EQ(r.starts[0].first, c.first);
        EXPECT_EQ(r.starts[0].total, c.total);
        EXPECT_EQ(r.body, "abc");
    }
}

// A receiver that refuses the body at its start stops the transfer before any byte reaches the
// data callback; the transfer fails with the exception's text.
TEST_P(BodyStartTest, ARefusalAtTheStartStopsTheTransfer) {
    Result r = fetch("/big/300000", {}, [](const net::BodyStart&) { throw std::runtime_error("not this one"); });
    EXPECT_EQ(r.starts.size(), 1u);
    EXPECT_EQ(r.body, "");
    EXPECT_NE(r.error, "");
}

INSTANTIATE_TEST_SUITE_P(Scheme, BodyStartTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Https" : "Http"; });

} // namespace
