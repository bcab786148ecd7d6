// The stream news frame's transfers: through a real HTTP loader against a loopback HTTPS server
// with a throw-away CA, alone and under a real headless browser showing a page with the
// launcher's news frame.
#include "launcher/launcher_news.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "net/http.h"
#include "tests/coherentui/browser/browser_fixture.h"
#include "tests/launcher/support.h"
#include "tests/support/loader_pump.h"
#include "tools/loopback/http_server.h"
#include "tools/loopback/throwaway_ca.h"

namespace {

using Coherent::UI::backend::ServiceReply;
using Coherent::UI::backend::ServiceTransfer;
using loopback::ThrowawayCa;
using loopback::HttpServer;

const char* const kTicket = "SECRET-TICKET";

// The service's news page reports its own text to the page that frames it (when scripts may run
// in it) and is blue.
const char* const kNewsHtml = R"(<!doctype html><html><body style="margin:0;background:#0000ff">
<h1 id="t">Patch notes for stable</h1>
<script>parent.postMessage("news:" + document.getElementById("t").textContent, "*");</script>
</body></html>)";

HttpServer::Options newsService() {
    HttpServer::Options options;
    options.tls = true;
    options.extraRoutes = [](httplib::Server& server, HttpServer&) {
        server.Get("/Launcher/StreamNews", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(kNewsHtml, "text/html");
        });
    };
    return options;
}

std::shared_ptr<net::HttpLoader> loaderTrusting(const std::string& caFile) {
    return std::shared_ptr<net::HttpLoader>(net::createCurlHttpLoader(caFile));
}

bool finish(ServiceTransfer& transfer, ServiceReply& reply) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
        if (transfer.poll(reply)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// [SECTION] The transfers alone

struct TransferCase {
    const char* name;
    std::string url;  // "" for the refused port
    bool trusted;
    int status;           // 0: a transport error
    const char* outcome;  // the body, or a part of the error
};

TEST(LauncherNewsTransfer, TrustsOnlyTheLoadersCaFollowsNoRedirectAndBoundsTheReply) {
    HttpServer service(newsService());
    loopback::RefusedPort refused;
    testsupport::LoaderPump trusting(loaderTrusting(ThrowawayCa::get().caFile()));
    testsupport::LoaderPump untrusting(loaderTrusting(ThrowawayCa::get().otherCaFile()));
    launcher::NewsLimits limits;
    limits.maxBytes = 1000;
    const std::string news = "/Launcher/StreamNews?StreamName=stable&ticket=" + std::string(kTicket);
    const TransferCase cases[] = {
        {"served", service.url(news), true, 200, kNewsHtml},
        {"untrusted CA", service.url(news), false, 0, "certificate"},
        {"not found", service.url("/status/404"), true, 404, "not found"},
        {"redirect", service.url("/status/301"), true, 301, ""},
        {"refused", refused.url("/Launcher/StreamNews", true), true, 0, "connect"},
        {"at the limit", service.url("/big/1000"), true, 200, nullptr},
        {"too large", service.url("/big/1001"), true, 0, "the reply is larger than 1000 bytes"},
        {"too large, chunked", service.url("/chunked/5000"), true, 0, "the reply is larger than 1000 bytes"},
    };
    for (const TransferCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto& loader = c.trusted ? *trusting.loader() : *untrusting.loader();
        std::unique_ptr<ServiceTransfer> t = launcher::startNewsTransfer(loader, c.url, limits);
        ServiceReply reply;
        ASSERT_TRUE(finish(*t, reply));
        EXPECT_EQ(reply.status, c.status);
        if (c.status == 0) {
            EXPECT_NE(reply.error.find(c.outcome), std::string::npos) << reply.error;
            EXPECT_TRUE(reply.body.empty());
        } else {
            EXPECT_EQ(reply.error, "");
            EXPECT_EQ(reply.body, c.outcome ? std::string(c.outcome) : loopback::patternBody(1000));
        }
    }
    // The redirect's target was never asked for; the ticket reached the service.
    EXPECT_EQ(service.hitCount("/echo"), 0u);
    bool sawTicket = false;
    for (const auto& r : service.requests()) {
        auto ticket = r.params.find("ticket");
        if (r.path == "/Launcher/StreamNews" && ticket != r.params.end() && ticket->second == kTicket) sawTicket = true;
    }
    EXPECT_TRUE(sawTicket);
}

TEST(LauncherNewsTransfer, ProxyCoversTheServicesOriginAndFailsOnceTheLoaderIsGone) {
    auto loader = loaderTrusting(ThrowawayCa::get().caFile());
    auto proxy = launcher::makeNewsProxy("HTTPS://127.0.0.1:4431/base/path", loader);
    EXPECT_EQ(proxy.origins, std::vector<std::string>{"https://127.0.0.1:4431"});
    EXPECT_EQ(proxy.unavailablePage, launcher::kNewsUnavailablePage);
    EXPECT_NE(proxy.unavailablePage.find("News is not available right now."), std::string::npos);
    loader.reset();
    try {
        proxy.fetch({"https://127.0.0.1:4431/Launcher/StreamNews", true});
        ADD_FAILURE() << "a transfer started without a loader";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "the launcher's HTTP client is gone");
    }
    // A service address that is no http(s) address proxies nothing.
    EXPECT_TRUE(launcher::makeNewsProxy("file:///news", loader).origins.empty());
}

// The news a frame showed comes back while the service cannot give it: after a transport
// failure or a server error, for any ticket; not for another stream, not for what the service
// itself refused, not for what a frame loads beside its document.
TEST(LauncherNewsTransfer, ShowsTheNewsFromBeforeWhileTheServiceCannotGiveIt) {
    std::atomic<int> status{200};
    HttpServer::Options options;
    options.tls = true;
    options.extraRoutes = [&status](httplib::Server& server, HttpServer&) {
        server.Get("/Launcher/StreamNews", [&status](const httplib::Request& req, httplib::Response& res) {
            // 0: a reply the transfer gives up on, as on a connection that breaks.
            res.status = status.load() ? status.load() : 200;
            res.set_content(status.load() ? "news of " + req.get_param_value("StreamName") + " " + std::to_string(res.status)
                                          : std::string(5000, 'x'),
                            "text/html");
        });
    };
    HttpServer service(options);
    const std::string base = service.baseUrl();
    testsupport::LoaderPump pump(loaderTrusting(ThrowawayCa::get().caFile()));
    launcher::NewsLimits limits;
    limits.maxBytes = 1000;
    auto proxy = launcher::makeNewsProxy(base, pump.loader(), limits);
    auto fetch = [&](const std::string& stream, const std::string& ticket, bool document, ServiceReply& reply) {
        const std::string url = base + "/Launcher/StreamNews?StreamName=" + stream + "&ticket=" + ticket;
        std::unique_ptr<ServiceTransfer> t = proxy.fetch({url, document});
        return t && finish(*t, reply);
    };
    ServiceReply reply;
    ASSERT_TRUE(fetch("stable", "T1", true, reply));
    EXPECT_EQ(reply.body, "news of stable 200");

    struct Case {
        const char* name;
        int status;  // the service's answer; 0: no answer
        const char* stream;
        bool document;
        int shownStatus;
        const char* shown;  // the body, or null for a failure left as it was
    };
    const Case cases[] = {
        {"a server error, another ticket", 500, "stable", true, 200, "news of stable 200"},
        {"refused by the service", 404, "stable", true, 404, "news of stable 404"},
        {"another stream", 500, "beta", true, 500, "news of beta 500"},
        {"not a document", 500, "stable", false, 500, "news of stable 500"},
        {"no answer", 0, "stable", true, 200, "news of stable 200"},
        {"no answer, another stream", 0, "beta", true, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        status = c.status;
        reply = ServiceReply();
        ASSERT_TRUE(fetch(c.stream, "T2", c.document, reply));
        EXPECT_EQ(reply.status, c.shownStatus);
        if (c.shown) {
            EXPECT_EQ(reply.error, "");
            EXPECT_EQ(reply.body, c.shown);
        } else {
            EXPECT_NE(reply.error, "");
        }
    }
}

// [SECTION] The news frame in a real browser

// The launcher's news frame (sandboxed: no scripts, looked at through its pixels) and one that
// scripts may run in, so that the news page can say what it holds.
const char* const kFramingPage = R"(<!doctype html><html><body style="margin:0;background:#fff">
<iframe id="news" src="%NEWS%" sandbox="allow-popups allow-popups-to-escape-sandbox" referrerpolicy="no-referrer"
  style="border:0;width:200px;height:50px;display:block"></iframe>
<iframe id="open" src="%NEWS%" style="border:0;width:200px;height:50px;display:block"></iframe>
<script>window.addEventListener("message", function (e) { engine.call("report", String(e.data)); });</script>
</body></html>)";

class LauncherNewsFrame : public browsertest::BrowserTest {
protected:
    // Shows the framing page with the news address of `base`, through a loader trusting caFile.
    void show(const std::string& base, const std::string& caFile, launcher::NewsLimits limits = {}) {
        pump = std::make_unique<testsupport::LoaderPump>(loaderTrusting(caFile));
        Coherent::UI::backend::setServiceProxy(launcher::makeNewsProxy(base, pump->loader(), limits));
        newsUrl = base + "/Launcher/StreamNews?StreamName=stable&ticket=" + kTicket;
        std::string html = kFramingPage;
        for (size_t at; (at = html.find("%NEWS%")) != std::string::npos;) html.replace(at, 6, newsUrl);
        files.files["coui://ui/index.html"] = html;
        app.info.Width = 200;
        app.info.Height = 120;
        start();
    }
    // The loader goes before the service: the service's end would wait for the connections the
    // loader keeps open.
    void TearDown() override {
        BrowserTest::TearDown();
        pump.reset();
        service.reset();
    }
    // Neither the library's log nor the launcher's holds the ticket.
    void expectNoTicketLogged() {
        for (const std::string& line : log.lines) EXPECT_EQ(line.find(kTicket), std::string::npos) << line;
        for (const std::string& line : captured.lines()) EXPECT_EQ(line.find(kTicket), std::string::npos) << line;
    }

    launchertest::CapturedLog captured;
    std::unique_ptr<HttpServer> service;
    std::unique_ptr<testsupport::LoaderPump> pump;
    std::string newsUrl;
};

TEST_F(LauncherNewsFrame, ShowsTheServicesNewsOverTheLaunchersCa) {
    service = std::make_unique<HttpServer>(newsService());
    show(service->baseUrl(), ThrowawayCa::get().caFile());
    ASSERT_TRUE(reported("news:Patch notes for stable")) << ::testing::PrintToString(log.lines);
    ASSERT_TRUE(until([&] {
        return app.draws && app.pixel(100, 25) == browsertest::bgra(0, 0, 255) &&
               app.pixel(100, 75) == browsertest::bgra(0, 0, 255);
    })) << std::hex << app.pixel(100, 25);
    EXPECT_EQ(service->hitCount("/Launcher/StreamNews"), 2u);
    expectNoTicketLogged();
}

struct FrameFailure {
    const char* name;
    const char* path;  // on the news service; null: the refused port
    bool trusted;
    const char* reason;
};

class LauncherNewsFrameFailure : public LauncherNewsFrame, public ::testing::WithParamInterface<FrameFailure> {};

TEST_P(LauncherNewsFrameFailure, ShowsTheUnavailablePageAndLogsWhy) {
    const FrameFailure& f = GetParam();
    HttpServer::Options options = newsService();
    options.extraRoutes = [inner = options.extraRoutes](httplib::Server& server, HttpServer& self) {
        inner(server, self);
        server.Get("/missing/Launcher/StreamNews", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content("<html><body>No such stream</body></html>", "text/html");
        });
        server.Get("/moved/Launcher/StreamNews", [&self](const httplib::Request&, httplib::Response& res) {
            res.set_redirect(self.url("/Launcher/StreamNews"));
        });
        server.Get("/large/Launcher/StreamNews", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(5000, 'x'), "text/html");
        });
    };
    service = std::make_unique<HttpServer>(options);
    loopback::RefusedPort refused;
    launcher::NewsLimits limits;
    limits.maxBytes = 4000;
    const std::string base = f.path ? service->baseUrl() + f.path : refused.url("", true);
    show(base, f.trusted ? ThrowawayCa::get().caFile() : ThrowawayCa::get().otherCaFile(), limits);
    const uint32_t panel = browsertest::bgra(0x1f, 0x22, 0x29);
    ASSERT_TRUE(until([&] { return app.draws && app.pixel(3, 3) == panel && app.pixel(3, 53) == panel; }))
        << std::hex << app.pixel(3, 3) << " " << ::testing::PrintToString(log.lines);
    const std::string shown = base + "/Launcher/StreamNews";
    EXPECT_TRUE(log.contains("Could not load " + shown + " for the page: " + f.reason))
        << ::testing::PrintToString(log.lines);
    EXPECT_EQ(service->hitCount("/Launcher/StreamNews"), 0u);  // not even after the redirect
    expectNoTicketLogged();
}

INSTANTIATE_TEST_SUITE_P(
    Launcher, LauncherNewsFrameFailure,
    ::testing::Values(FrameFailure{"UntrustedCa", "", false, "SSL certificate problem"},
                      FrameFailure{"NotFound", "/missing", true, "the host answered with status 404"},
                      FrameFailure{"Redirect", "/moved", true, "the host answered with status 302 (a redirect, not followed)"},
                      FrameFailure{"TooLarge", "/large", true, "the reply is larger than 4000 bytes"},
                      FrameFailure{"Refused", nullptr, true, "Failed to connect"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
