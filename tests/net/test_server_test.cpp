// The loopback servers and the throw-away CA that the HTTP tests stand on.
#include <gtest/gtest.h>

#include "tools/loopback/http_server.h"
#include "tools/loopback/throwaway_ca.h"

using loopback::ThrowawayCa;
using loopback::HttpServer;

namespace {

// Picks the client type to match the server, so one test body covers both schemes; `caFile`
// matters only for TLS. The Result is empty when the exchange itself failed, while a 404 or 500
// still counts as a response.
httplib::Result get(const HttpServer& server, const std::string& path, const std::string& caFile) {
    if (server.tls()) {
        httplib::SSLClient client("127.0.0.1", server.port());
        client.set_ca_cert_path(caFile.c_str());
        // Verification makes the choice of CA file count: without it the client would accept a
        // certificate from an unrelated CA and UnrelatedCaIsRejected would get its 200.
        client.enable_server_certificate_verification(true);
        return client.Get(path.c_str());
    }
    httplib::Client client("127.0.0.1", server.port());
    return client.Get(path.c_str());
}

class TestServer : public ::testing::TestWithParam<bool> {};

TEST_P(TestServer, ServesRoutesAndRecordsRequests) {
    HttpServer server(GetParam());
    struct Case {
        std::string path;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {"/status/200", 200, "ok"},
        {"/status/404", 404, "not found"},
        {"/status/500", 500, ""},
        {"/json/trailing", 200, "[1,2]xyz"},
        {"/big/100000", 200, loopback::patternBody(100000)},
        {"/chunked/40000", 200, loopback::patternBody(40000)},
        {"/slow?chunks=3&size=10", 200, loopback::patternBody(30)},
    };
    for (const Case& c : cases) {
        auto res = get(server, c.path, ThrowawayCa::get().caFile());
        // A transport error has to stop the test here, because the lines below dereference the
        // response.
        ASSERT_TRUE(res) << c.path << ": " << httplib::to_string(res.error());
        EXPECT_EQ(res->status, c.status) << c.path;
        EXPECT_EQ(res->body, c.body) << c.path;
    }
    EXPECT_EQ(server.hitCount("/status/404"), 1u);
    EXPECT_EQ(server.requests().size(), std::size(cases));
    // Index 6 is the /slow row, the seventh request sent, so it has to follow that row if the
    // table is reordered.
    EXPECT_EQ(server.requests()[6].params.find("chunks")->second, "3");
}

TEST_P(TestServer, TruncatedBodyIsAnError) {
    HttpServer server(GetParam());
    auto res = get(server, "/truncate", ThrowawayCa::get().caFile());
    EXPECT_FALSE(res);
}

INSTANTIATE_TEST_SUITE_P(Scheme, TestServer, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "https" : "http"; });

TEST(TestServerTls, UnrelatedCaIsRejected) {
    HttpServer server(true);
    auto res = get(server, "/status/200", ThrowawayCa::get().otherCaFile());
    ASSERT_FALSE(res);
    // Naming the error tells a failed certificate check from, say, a refused connection, which
    // would leave the result empty too.
    EXPECT_EQ(res.error(), httplib::Error::SSLServerVerification);
}

TEST(TestServerTls, RefusedPortRefuses) {
    loopback::RefusedPort refused;
    httplib::Client client("127.0.0.1", refused.port());
    auto res = client.Get("/");
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error(), httplib::Error::Connection);
}

} // namespace
