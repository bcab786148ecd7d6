// Why transfers failed, as the download records carry it: the kind of each failure against the
// loopback servers, over HTTP and HTTPS.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "tests/support/loader_pump.h"
#include "tools/loopback/http_server.h"
#include "tools/loopback/throwaway_ca.h"
#include "update/download.h"
#include "update/json_request.h"
#include "update/progress.h"

using loopback::ThrowawayCa;
using loopback::HttpServer;
using update::FailureKind;

namespace {

HttpServer::Options withErrorReplies(bool tls) {
    HttpServer::Options options;
    options.tls = tls;
    // The lambda captures nothing, so it can be kept and run after this function has returned.
    options.extraRoutes = [](httplib::Server& s, HttpServer&) {
        // A server fault with the service's own error object is still the service failing.
        s.Get("/service-fault", [](const httplib::Request&, httplib::Response& res) {
            res.status = 503;
            res.set_content(R"({"ErrorCode":503,"Message":"Down for maintenance"})", "application/json");
        });
        // A client error from something that is not the service (a proxy's page).
        s.Get("/proxy-refusal", [](const httplib::Request&, httplib::Response& res) {
            res.status = 403;
            res.set_content("<html>Forbidden</html>", "text/html");
        });
    };
    return options;
}

// Runs each test against a server and loader of its own, with the parameter choosing HTTPS (true)
// or HTTP (false). The order of the members matters: the pump takes the loader, so it is declared
// after it and goes before it. The cancel flag lives in the fixture because the records, locals of
// the test bodies, point at it.
class RequestErrorsTest : public ::testing::TestWithParam<bool> {
protected:
    bool tls() const { return GetParam(); }

    HttpServer server{withErrorReplies(GetParam())};
    // The loader is given the certificate file of the throwaway authority, so that HTTPS to the
    // loopback server can be verified.
    std::shared_ptr<net::CurlHttpLoader> loader{net::createCurlHttpLoader(ThrowawayCa::get().caFile())};
    testsupport::LoaderPump pump{loader};
    update::CancelFlag cancel;
};

TEST_P(RequestErrorsTest, EachFailureHasItsKindAndReason) {
    loopback::RefusedPort refused;
    struct Case {
        std::string url;
        FailureKind kind;
        int status;
        const char* reason;  // the failure's reason; nullptr: no failure
    };
    // The right port addressed with the wrong scheme.
    const std::string otherScheme = std::string(tls() ? "http" : "https") + "://127.0.0.1:" + std::to_string(server.port());
    // The two /echo rows swap roles with the parameter. On a TLS server, plain HTTP fails as
    // Unreachable and the matching https URL succeeds; on a plain server, the matching URL
    // succeeds and https fails as Untrusted, because no TLS handshake comes about. The status is 0
    // where no HTTP reply came, but also after a success, so it cannot tell the two apart.
    const Case cases[] = {
        {server.url("/json/object"), FailureKind::None, 0, nullptr},
        {refused.url("/GC/Authenticate", tls()), FailureKind::Unreachable, 0, "unreachable"},
        {tls() ? otherScheme + "/echo" : server.url("/echo"), tls() ? FailureKind::Unreachable : FailureKind::None, 0,
         tls() ? "unreachable" : nullptr},
        {tls() ? server.url("/echo") : otherScheme + "/echo", tls() ? FailureKind::None : FailureKind::Untrusted, 0,
         tls() ? nullptr : "untrusted"},
        {server.url("/status/500"), FailureKind::Service, 500, "service"},
        {server.url("/service-fault"), FailureKind::Service, 503, "service"},
        {server.url("/status/404"), FailureKind::Service, 404, "service"},
        {server.url("/proxy-refusal"), FailureKind::Service, 403, "service"},
        // The service's own refusal (a wrong password, an unknown ticket) speaks for itself.
        {server.url("/status/401"), FailureKind::Refused, 401, ""},
    };
    for (const Case& c : cases) {
        // A fresh record for each case, so that no failure carries over into the next.
        update::DownloadProgress progress(&cancel);
        const qo::Json reply = update::jsonRequest(loader, c.url, progress, "");
        EXPECT_EQ(int(progress.failure), int(c.kind)) << c.url << ": " << progress.error;
        EXPECT_EQ(progress.status, c.status) << c.url;
        // Null means that no failure is expected. The 401 row has an empty reason instead, so it
        // still goes through the checks of the error object below.
        if (!c.reason) {
            EXPECT_TRUE(progress.error.empty()) << c.url << ": " << progress.error;
            continue;
        }
        // The error object keeps the detail; the kind is the record's.
        EXPECT_EQ(reply.get("ErrorCode").asNumber(0), -1) << c.url;
        // The reply is the request's own error object, even for /service-fault: its body says 503,
        // yet the ErrorCode checked above is -1.
        EXPECT_EQ(reply.get("Message").asString(""), progress.error) << c.url;
        EXPECT_STREQ(update::failureReason(progress.failure), c.reason) << c.url;
    }
}

TEST_P(RequestErrorsTest, AStallIsATimeOutAndAnUnsafeTicketARefusal) {
    loader->setStallTimeout(1);
    update::DownloadProgress stalled(&cancel);
    // The returned string is empty on failure, so the kind of failure can be read only from the
    // record.
    EXPECT_EQ(update::downloadString(loader, server.url("/stall"), stalled, ""), "");
    EXPECT_EQ(int(stalled.failure), int(FailureKind::TimedOut)) << stalled.error;
    EXPECT_STREQ(update::failureReason(stalled.failure), "timeout");

    update::DownloadProgress unsafe(&cancel);
    // The line break in the ticket would end its header line and begin another one. The request is
    // refused before anything is sent, which the hit count of 0 confirms.
    update::jsonRequest(loader, server.url("/echo"), unsafe, "ticket\r\nX-Other: 1");
    EXPECT_EQ(int(unsafe.failure), int(FailureKind::Refused));
    EXPECT_EQ(server.hitCount("/echo"), 0u);

    // A record used again, as the bundle download's attempts do, forgets the earlier failure.
    stalled.restart();
    // The restart has to come first: a record that has failed may not go straight to succeeded.
    EXPECT_NE(update::downloadString(loader, server.url("/json/object"), stalled, ""), "");
    EXPECT_EQ(int(stalled.failure), int(FailureKind::None));
}

TEST_P(RequestErrorsTest, ACancelledTransferHasNoFailure) {
    update::DownloadProgress progress(&cancel);
    // Set before the request begins, so the transfer is cancelled from the outset. The null reply
    // sets this apart from a failure, which returns an error object.
    cancel = true;
    EXPECT_TRUE(update::jsonRequest(loader, server.url("/slow"), progress, "").isNull());
    EXPECT_EQ(int(progress.failure), int(FailureKind::None));
    EXPECT_TRUE(progress.error.empty());
}

// Names the runs by scheme, as in Scheme/RequestErrorsTest.ACancelledTransferHasNoFailure/https.
INSTANTIATE_TEST_SUITE_P(Scheme, RequestErrorsTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "https" : "http"; });

// A step's record keeps the first failure noted; the aggregator names the earliest download that
// failed.
TEST(StepFailure, TheFirstFailureIsKept) {
    update::UpdateProgress step;
    update::CancelFlag cancel;
    update::DownloadProgress fine(&cancel), unreachable(&cancel), untrusted(&cancel);
    unreachable.fail("no route", FailureKind::Unreachable);
    untrusted.fail("bad certificate", FailureKind::Untrusted);
    // A record without a failure must not take the place of the first one, or the real failure
    // noted next would be lost.
    update::noteFailure(step, fine);
    EXPECT_EQ(int(step.failure.load()), int(FailureKind::None));
    update::noteFailure(step, unreachable);
    update::noteFailure(step, untrusted);
    EXPECT_EQ(int(step.failure.load()), int(FailureKind::Unreachable));

    update::DownloadProgressAggregator aggregator;
    EXPECT_EQ(int(aggregator.failure()), int(FailureKind::None));
    auto first = aggregator.addDownload(cancel);
    auto second = aggregator.addDownload(cancel);
    auto third = aggregator.addDownload(cancel);
    // The download added last fails first, so the order of adding and the order of failing
    // disagree. TimedOut is reported until the second download fails as well; then Service
    // replaces it, because that download was added earlier. The answer can therefore change while
    // downloads are still ending, unlike the one noteFailure keeps.
    third->fail("too slow", FailureKind::TimedOut);
    EXPECT_EQ(int(aggregator.failure()), int(FailureKind::TimedOut));
    second->fail("server error", FailureKind::Service, 500);
    EXPECT_EQ(int(aggregator.failure()), int(FailureKind::Service));
    EXPECT_EQ(int(first->failure), int(FailureKind::None));

    const std::pair<FailureKind, const char*> reasons[] = {
        {FailureKind::None, ""},          {FailureKind::Unreachable, "unreachable"}, {FailureKind::Untrusted, "untrusted"},
        {FailureKind::TimedOut, "timeout"}, {FailureKind::Service, "service"},     {FailureKind::Refused, ""},
    };
    // None and Refused both give an empty text, so a caller that must tell them apart has to look
    // at the kind.
    for (const auto& [kind, reason] : reasons) EXPECT_STREQ(update::failureReason(kind), reason) << int(kind);
}

} // namespace
