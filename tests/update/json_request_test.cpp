// JSON requests against the loopback servers, over HTTP and HTTPS.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <sstream>
#include <string>

#include "tests/support/loader_pump.h"
#include "tools/loopback/http_server.h"
#include "tools/loopback/throwaway_ca.h"
#include "update/json_request.h"

using loopback::ThrowawayCa;
using loopback::HttpServer;

namespace {

// Checks the four ways a JSON request can end: a parsed value, an error object holding ErrorCode
// and Message, an exception when a successful reply is not JSON, and null after a cancel. The
// options built here add a route with a non-text error body, and the fixture's server is started
// from them with the scheme under test. The get() helper makes a new progress object for each call
// but shares the fixture's cancel flag, so a test raises the flag before a call and lowers it to
// go on. What was really sent is read back from the server's recorded requests.
HttpServer::Options withBinaryError(bool tls) {
    HttpServer::Options options;
    options.tls = tls;
    options.extraRoutes = [](httplib::Server& s, HttpServer&) {
        s.Get("/binary-error", [](const httplib::Request&, httplib::Response& res) {
            res.status = 403;
            // Neither 0xff nor 0xfe can occur in UTF-8; the test expects each to come back as "?".
            // The space after \xfe is needed, since the "b" of "bytes" would otherwise be read as
            // another hex digit.
            res.set_content(std::string("bad \xff\xfe bytes"), "application/octet-stream");
        });
    };
    return options;
}

class JsonRequestTest : public ::testing::TestWithParam<bool> {
protected:
    std::string url(const std::string& path) const { return server.url(path); }
    qo::Json get(const std::string& path, const std::string& auth = "") {
        update::DownloadProgress progress(&cancel);
        return update::jsonRequest(loader, url(path), progress, auth);
    }

    HttpServer server{withBinaryError(GetParam())};
    std::shared_ptr<net::HttpLoader> loader{net::createCurlHttpLoader(ThrowawayCa::get().caFile())};
    testsupport::LoaderPump pump{loader};
    update::CancelFlag cancel;
};

TEST_P(JsonRequestTest, RepliesBecomeValuesOrErrorObjects) {
    loopback::RefusedPort refused;
    enum Kind { Value, Error, Throws };
    struct Case {
        std::string url;
        Kind kind;
        std::string text;  // Value: compact JSON; Error: the message ("*": any non-empty one)
    };
    // Only successful replies are parsed. The 401 body is itself JSON, yet it arrives unparsed as
    // the message string, while an empty successful body counts as an empty object.
    const Case cases[] = {
        {url("/json/empty"), Value, "{}"},
        {url("/json/trailing"), Value, "[1,2]"},
        {url("/status/404"), Error, "not found"},
        {url("/status/500"), Error, "error"},
        {url("/status/401"), Error, R"({"ErrorCode":401,"Message":"unauthorised"})"},  // raw text
        {url("/status/300"), Throws, ""},  // a success, but "multiple choices" is not JSON
        {url("/json/bad"), Throws, ""},
        {refused.url("/json/empty", GetParam()), Error, "*"},
        {url("/binary-error"), Error, "bad ?? bytes"},
    };
    for (const Case& c : cases) {
        update::DownloadProgress progress(&cancel);
        // The exception leaves no value to inspect, so this case ends here.
        if (c.kind == Throws) {
            EXPECT_THROW(update::jsonRequest(loader, c.url, progress, ""), std::runtime_error) << c.url;
            continue;
        }
        const qo::Json result = update::jsonRequest(loader, c.url, progress, "");
        EXPECT_TRUE(progress.complete) << c.url;
        if (c.kind == Value) {
            EXPECT_EQ(result.asString(""), c.text) << c.url;
            continue;
        }
        EXPECT_EQ(result.numKeys(), 2u) << c.url;
        // The code is -1 whatever the HTTP status was: 404, 500 and a refused connection look
        // alike here and differ only in the message.
        EXPECT_EQ(result.get("ErrorCode").asNumber(0), -1) << c.url;
        const std::string message = result.get("Message").asString("");
        if (c.text == "*") {
            EXPECT_NE(message, "") << c.url;
        } else {
            EXPECT_EQ(message, c.text) << c.url;
        }
    }

    const qo::Json object = get("/json/object");
    EXPECT_EQ(object.get("a", qo::Json()).asNumber(0), 1);
    EXPECT_EQ(object.get("b", qo::Json()).asString(""), "two");
}

TEST_P(JsonRequestTest, GetHasNoContentTypeAndPostHasTheGivenOne) {
    update::DownloadProgress progress(&cancel);
    // The overload that takes a body and a content type sends a POST; the one used by get() sends
    // a GET.
    const qo::Json posted =
        update::jsonRequest(loader, url("/echo"), R"({"TitleId":7})", "application/json", progress, "tkt");
    EXPECT_EQ(posted.get("method", qo::Json()).asString(""), "POST");
    EXPECT_EQ(posted.get("body", qo::Json()).asString(""), R"({"TitleId":7})");
    EXPECT_TRUE(progress.complete);

    const qo::Json got = get("/echo");
    EXPECT_EQ(got.get("method", qo::Json()).asString(""), "GET");

    // Each call blocks until its reply is in, so the POST is recorded first and the GET second.
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].header("X-Authorization"), "tkt");
    // Counting proves that the header is absent, where reading its value might not tell absent
    // from empty.
    EXPECT_EQ(seen[1].headerCount("Content-Type"), 0u);
    EXPECT_EQ(seen[1].headerCount("X-Authorization"), 0u);
}

TEST_P(JsonRequestTest, CancelledGivesNullAndUnsafeAuthIsNotSent) {
    cancel = true;
    // The fallback text comes back only because the result is null; without the cancel, this
    // status would give an error object.
    EXPECT_EQ(get("/status/404").asString("<null>"), "<null>");
    EXPECT_EQ(get("/slow").asString("<null>"), "<null>");
    // The flag belongs to the fixture and stays up until lowered; left set, the next call would
    // give null and not the refusal under test.
    cancel = false;
    const qo::Json refused = get("/echo", "t\r\nX-Evil: 1");
    EXPECT_EQ(refused.get("ErrorCode", qo::Json()).asNumber(0), -1);
    // The refusal looks like any other failed request to the caller, but nothing reached the
    // server.
    EXPECT_EQ(server.hitCount("/echo"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Scheme, JsonRequestTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "https" : "http"; });

} // namespace
