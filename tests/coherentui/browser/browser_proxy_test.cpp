// The page's requests for the application's own hosts, answered through the application's
// fetch function instead of the browser's network: the hosts here do not even exist, so what
// the frames show can only have come through the proxy.
#include "browser_fixture.h"

#include <atomic>
#include <mutex>

namespace browsertest {
namespace {

const char* const kHost = "https://news.invalid";

// The application's side: answers from a table once the transfer was polled a few times (so the
// answer arrives in a later Update than the request), and records what it was asked.
struct Answers {
    struct Answer {
        int status = 200;
        std::string body, error;
        bool refuse = false;  // the fetch function throws
    };
    std::map<std::string, Answer> byPath;  // path without the query
    std::vector<ServiceRequest> asked;
    std::thread::id uiThread = std::this_thread::get_id();
    bool wrongThread = false;
    std::shared_ptr<std::atomic<int>> live = std::make_shared<std::atomic<int>>(0);

    struct Transfer : ServiceTransfer {
        Transfer(Answer a, std::shared_ptr<std::atomic<int>> l) : answer(std::move(a)), live(std::move(l)) { ++*live; }
        ~Transfer() override { --*live; }
        bool poll(ServiceReply& reply) override {
            if (++polls < 3) return false;
            reply.status = answer.error.empty() ? answer.status : 0;
            reply.body = answer.body;
            reply.error = answer.error;
            return true;
        }
        Answer answer;
        std::shared_ptr<std::atomic<int>> live;
        int polls = 0;
    };

    ServiceProxy proxy(const std::string& unavailable) {
        ServiceProxy p;
        // Spelled unlike the browser's form: the origin is normalised.
        p.origins = {"HTTPS://News.Invalid:443/ignored/path"};
        p.unavailablePage = unavailable;
        p.fetch = [this](const ServiceRequest& r) -> std::unique_ptr<ServiceTransfer> {
            if (std::this_thread::get_id() != uiThread) wrongThread = true;
            asked.push_back(r);
            std::string path = r.url.substr(std::string(kHost).size());
            path = path.substr(0, path.find_first_of("?#"));
            auto it = byPath.find(path);
            Answer a = it == byPath.end() ? Answer{404, "missing", "", false} : it->second;
            if (a.refuse) throw std::runtime_error("no loader for the transfer");
            return std::make_unique<Transfer>(a, live);
        };
        return p;
    }
};

// The frame reports its own text and whether its stylesheet (from the same host) applied.
const char* const kNews = R"(<!doctype html><html><head><link rel="stylesheet" href="/news.css"></head>
<body style="margin:0"><p id="t">Patch notes for stable</p><script>
var colour = getComputedStyle(document.body).backgroundColor;
var x = new XMLHttpRequest();
x.open("POST", "https://coui.invalid/__call/launch");
x.onloadend = function () {
  parent.postMessage("news:" + document.getElementById("t").textContent + ";" + colour + ";call " + x.status, "*");
};
x.send("[]");
</script></body></html>)";

const char* const kUnavailable = R"(<!doctype html><html><body style="margin:0;background:#0f0">
<p>News is not available right now.</p>
<script>parent.postMessage("unavailable", "*");</script></body></html>)";

// One frame that scripts may run in (it reports), one sandboxed like the launcher's news frame
// (no scripts: it is looked at through the pixels). The page listens before its frames start
// loading: the parser may yield between a frame and a later script, and a frame that posts its
// message meanwhile would find no listener.
const char* const kPage = R"HTML(<!doctype html><html><head><script>
window.addEventListener("message", function (e) { engine.call("report", String(e.data)); });
</script></head><body style="margin:0">
<iframe id="open" src="%OPEN%" style="border:0;width:40px;height:20px;display:block"></iframe>
<iframe id="sandboxed" src="%SANDBOXED%" sandbox="allow-popups allow-popups-to-escape-sandbox"
  style="border:0;width:40px;height:20px;display:block"></iframe>
<img id="img" src="%IMAGE%" onload="engine.call('report', 'image loaded')" onerror="engine.call('report', 'image failed')">
</body></html>)HTML";

std::string replace(std::string s, const std::string& what, const std::string& with) {
    for (size_t at; (at = s.find(what)) != std::string::npos;) s.replace(at, what.size(), with);
    return s;
}

std::string framedPage(const std::string& open, const std::string& sandboxed, const std::string& image) {
    return replace(replace(replace(kPage, "%OPEN%", open), "%SANDBOXED%", sandboxed), "%IMAGE%", image);
}

class BrowserProxyTest : public BrowserTest {
protected:
    void startWith(const std::string& html) {
        files.files["coui://ui/index.html"] = html;
        setServiceProxy(answers.proxy(kUnavailable));
        app.info.Width = 64;
        app.info.Height = 48;
        start();
    }
    bool logged(const std::string& text) const { return log.contains(text); }
    // No log line holds the secret of the addresses' queries.
    void expectNoSecretLogged() const {
        for (const std::string& line : log.lines) EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
    }
    Answers answers;
};

TEST_F(BrowserProxyTest, FramesOfTheHostsShowTheApplicationsAnswersAndStillCannotCall) {
    answers.byPath["/news"] = {200, kNews, "", false};
    answers.byPath["/news.css"] = {200, "body { background: rgb(0, 0, 255); }", "", false};
    answers.byPath["/pic.png"] = {200, base64Decode(
        "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGP4z8AAAAMBAQDJ/pLvAAAAAElFTkSuQmCC"), "", false};
    std::string news = std::string(kHost) + "/news?StreamName=stable&ticket=SECRET";
    startWith(framedPage(news, news, std::string(kHost) + "/pic.png?ticket=SECRET"));
    ASSERT_TRUE(until([&] { return app.reports.size() >= 2; })) << ::testing::PrintToString(log.lines);
    std::sort(app.reports.begin(), app.reports.end());
    EXPECT_EQ(app.reports[0], "image loaded");
    // Its own stylesheet came through the proxy too; the call was refused (not readable to it).
    EXPECT_EQ(app.reports[1], "news:Patch notes for stable;rgb(0, 0, 255);call 0");
    EXPECT_EQ(app.launches, 0);
    // Both frames show the news, blue: the sandboxed one (no scripts) as well.
    ASSERT_TRUE(until([&] { return app.draws && app.pixel(20, 10) == bgra(0, 0, 255) && app.pixel(20, 30) == bgra(0, 0, 255); }))
        << std::hex << app.pixel(20, 10) << " " << app.pixel(20, 30);

    // The whole address reached the application, the query included; every call on the
    // library's thread; nothing logged of the query.
    bool sawDocument = false;
    for (const ServiceRequest& r : answers.asked) {
        if (r.url == news && r.document) sawDocument = true;
        EXPECT_EQ(r.document, r.url == news) << r.url;
    }
    EXPECT_TRUE(sawDocument);
    EXPECT_FALSE(answers.wrongThread);
    expectNoSecretLogged();
}

struct Failure {
    const char* name;
    Answers::Answer answer;
    const char* reason;
};

class BrowserProxyFailure : public BrowserProxyTest, public ::testing::WithParamInterface<Failure> {};

TEST_P(BrowserProxyFailure, ShowsTheUnavailablePageAndLogsTheReasonWithoutTheQuery) {
    const Failure& f = GetParam();
    answers.byPath["/news"] = f.answer;
    answers.byPath["/pic.png"] = f.answer;
    std::string news = std::string(kHost) + "/news?ticket=SECRET";
    startWith(framedPage(news, news, std::string(kHost) + "/pic.png?ticket=SECRET"));
    ASSERT_TRUE(until([&] { return app.reports.size() >= 2; })) << ::testing::PrintToString(log.lines);
    std::sort(app.reports.begin(), app.reports.end());
    // The document gets our page; what the page loads fails as a load does.
    EXPECT_EQ(app.reports, (std::vector<std::string>{"image failed", "unavailable"}));
    ASSERT_TRUE(until([&] { return app.draws && app.pixel(20, 10) == bgra(0, 255, 0) && app.pixel(20, 30) == bgra(0, 255, 0); }))
        << std::hex << app.pixel(20, 10) << " " << app.pixel(20, 30);
    EXPECT_TRUE(logged(std::string("Could not load ") + kHost + "/news for the page: " + f.reason))
        << ::testing::PrintToString(log.lines);
    EXPECT_TRUE(logged(std::string("Could not load ") + kHost + "/pic.png for the page: " + f.reason));
    expectNoSecretLogged();
}

INSTANTIATE_TEST_SUITE_P(
    Browser, BrowserProxyFailure,
    ::testing::Values(
        Failure{"TransportError", {0, "", "SSL certificate problem: unable to get local issuer certificate", false},
                "SSL certificate problem: unable to get local issuer certificate"},
        Failure{"NotFound", {404, "<html><body>gone</body></html>", "", false}, "the host answered with status 404"},
        Failure{"Redirect", {302, "", "", false}, "the host answered with status 302 (a redirect, not followed)"},
        Failure{"ServerError", {500, "", "", false}, "the host answered with status 500"},
        Failure{"NotStarted", {200, "", "", true}, "no loader for the transfer"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BrowserProxyTest, TransfersUnderWayStopWithTheBrowser) {
    // Never answered: the frame waits while the page itself keeps working.
    struct Never : ServiceTransfer {
        explicit Never(std::shared_ptr<std::atomic<int>> l) : live(std::move(l)) { ++*live; }
        ~Never() override { --*live; }
        bool poll(ServiceReply&) override { return false; }
        std::shared_ptr<std::atomic<int>> live;
    };
    files.files["coui://ui/index.html"] = framedPage(std::string(kHost) + "/slow", "about:blank", "data:,");
    ServiceProxy p = answers.proxy(kUnavailable);
    p.fetch = [this](const ServiceRequest&) -> std::unique_ptr<ServiceTransfer> {
        return std::make_unique<Never>(answers.live);
    };
    setServiceProxy(p);
    start();
    ASSERT_TRUE(until([&] { return answers.live->load() == 1; }));
    // Update did not wait for it: the page is drawn.
    ASSERT_TRUE(until([&] { return app.draws > 0; }));
    app.system->Uninitialize();
    app.system = nullptr;
    EXPECT_EQ(answers.live->load(), 0);
}

TEST(ServiceOrigin, IsSchemeHostAndPortInLowerCaseWithoutTheDefaultPort) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://127.0.0.1:44231/Launcher/StreamNews?x=1", "https://127.0.0.1:44231"},
        {"HTTPS://Service.Example:443/", "https://service.example"},
        {"http://a.example:80", "http://a.example"},
        {"http://a.example:8080#f", "http://a.example:8080"},
        {"https://user:pw@a.example/x", "https://a.example"},
        {"https://[::1]:8443/x", "https://[::1]:8443"},
        {"https://[::1]/x", "https://[::1]"},
        {"coui://ui/index.html", ""},
        {"file:///etc/passwd", ""},
        {"https:///nohost", ""},
        {"not a url", ""},
    };
    for (const auto& [url, origin] : cases) EXPECT_EQ(urlOrigin(url), origin) << url;
}

} // namespace
} // namespace browsertest
