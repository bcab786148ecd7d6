// The TLS 1.3 suites the loader offers: its preferred one where the server lets the client
// choose, and whatever single standard suite a stricter server insists on.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "net/http.h"
#include "tests/support/loader_pump.h"
#include "tools/loopback/http_server.h"
#include "tools/loopback/throwaway_ca.h"

using loopback::ThrowawayCa;

namespace {

// "/suite": the protocol version and suite of the connection the request came on.
void addSuiteRoute(httplib::Server& server) {
    server.Get("/suite", [](const httplib::Request& req, httplib::Response& res) {
        const SSL* ssl = req.ssl;
        res.set_content(ssl ? std::string(SSL_get_version(ssl)) + " " + SSL_CIPHER_get_name(SSL_get_current_cipher(ssl))
                            : std::string("not TLS"),
                        "text/plain");
    });
}

// An HTTPS server with the throw-away CA's certificate whose SSL_CTX `restrict` narrows down.
class RestrictedTlsServer {
public:
    explicit RestrictedTlsServer(const std::function<bool(SSL_CTX&)>& restrict)
        : mServer([&restrict](SSL_CTX& ctx) {
              const ThrowawayCa& ca = ThrowawayCa::get();
              return SSL_CTX_use_certificate(&ctx, ca.serverCert()) == 1 &&
                     SSL_CTX_use_PrivateKey(&ctx, ca.serverKey()) == 1 && restrict(ctx);
          }) {
        if (!mServer.is_valid()) throw std::runtime_error("restricted TLS server: bad set-up");
        mServer.set_keep_alive_timeout(1);
        addSuiteRoute(mServer);
        mPort = mServer.bind_to_any_port("127.0.0.1");
        if (mPort <= 0) throw std::runtime_error("restricted TLS server: could not bind");
        mThread = std::thread([this] { mServer.listen_after_bind(); });
        for (int i = 0; i < 10000 && !mServer.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~RestrictedTlsServer() {
        mServer.stop();
        mThread.join();
    }
    std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(mPort) + path; }

private:
    httplib::SSLServer mServer;
    int mPort = 0;
    std::thread mThread;
};

// The body of GET `url` through a loader of its own, or the failure's text.
std::string fetch(const std::string& url) {
    std::shared_ptr<net::HttpLoader> loader(net::createCurlHttpLoader(ThrowawayCa::get().caFile()));
    testsupport::LoaderPump pump(loader);
    qo::Ref<net::HttpRequest> request = loader->createRequest();
    request->setURL(url);
    request->execute();
    for (int i = 0; i < 30000 && !request->isComplete(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!request->isComplete()) return "no end";
    if (!request->error().empty()) return "failed: " + request->error().str();
    qo::Ref<net::HttpResponse> response = request->response();
    return response ? response->results().str() : std::string("no response");
}

TEST(HttpTlsSuites, AServerThatLetsTheClientChooseGetsAes128Gcm) {
    loopback::HttpServer server(loopback::HttpServer::Options{
        true, 4, [](httplib::Server& s, loopback::HttpServer&) { addSuiteRoute(s); }});
    EXPECT_EQ(fetch(server.url("/suite")), "TLSv1.3 TLS_AES_128_GCM_SHA256");
}

TEST(HttpTlsSuites, AServerOfferingOnlyOtherSuitesStillAgrees) {
    struct Case {
        const char* name;
        std::function<bool(SSL_CTX&)> restrict;
        const char* expected;
    };
    const auto only13 = [](const char* suite) {
        return [suite](SSL_CTX& ctx) {
            return SSL_CTX_set_min_proto_version(&ctx, TLS1_3_VERSION) == 1 && SSL_CTX_set_ciphersuites(&ctx, suite) == 1;
        };
    };
    const Case cases[] = {
        {"TLS 1.3, AES-256-GCM only", only13("TLS_AES_256_GCM_SHA384"), "TLSv1.3 TLS_AES_256_GCM_SHA384"},
        {"TLS 1.3, ChaCha20-Poly1305 only", only13("TLS_CHACHA20_POLY1305_SHA256"), "TLSv1.3 TLS_CHACHA20_POLY1305_SHA256"},
        // The TLS 1.2 list is libcurl's default: untouched, so a server without TLS 1.3 is reached
        // as before.
        {"TLS 1.2 only, AES-128-GCM",
         [](SSL_CTX& ctx) {
             return SSL_CTX_set_max_proto_version(&ctx, TLS1_2_VERSION) == 1 &&
                    SSL_CTX_set_cipher_list(&ctx, "ECDHE-ECDSA-AES128-GCM-SHA256") == 1;
         },
         "TLSv1.2 ECDHE-ECDSA-AES128-GCM-SHA256"},
    };
    for (const Case& c : cases) {
        RestrictedTlsServer server(c.restrict);
        EXPECT_EQ(fetch(server.url("/suite")), c.expected) << c.name;
    }
}

} // namespace
