/*
 * Runs an httplib server on a loopback port, with a listening thread and a pool of workers, and
 * serves canned, echoed and generated replies. Each request first goes through a hook that stores
 * a copy in a list guarded by mMutex, then on to the routes. Generated bodies come from one
 * repeating byte table, so the byte at a given offset is the same whichever route sends it. The
 * constructor must register routes and socket options before it binds, and bind before it starts
 * the thread. An atomic stop flag, set first on destruction, lets long replies end early. A
 * separate class holds a port that refuses connections.
 */
#include "tools/loopback/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "qo/json.h"
#include "tools/loopback/throwaway_ca.h"

namespace loopback {
namespace {

// Besides the write size of the large bodies, this is the upper limit for the size and after
// parameters, and it sizes stack buffers.
constexpr size_t kPiece = 16 * 1024;
constexpr uint64_t kPatternPeriod = 65521;  // prime, so the pattern never lines up with pieces

// Built on first use; C++ makes initialisation of a local static thread-safe, which matters
// because workers may get here together. The xorshift generator starts from a fixed value, so the
// bytes are the same in each run. That value must not be zero, or the state would stay zero.
const std::array<char, kPatternPeriod>& patternTable() {
    static const auto table = [] {
        std::array<char, kPatternPeriod> t{};
        uint32_t x = 2463534242u;
        for (auto& c : t) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            c = static_cast<char>(x & 0xff);
        }
        return t;
    }();
    return table;
}

// A missing or unreadable number gives the fallback, and a larger one is cut to the cap:
// chunks=9999 with a cap of 500 gives 500. A number too big for stoull throws and so gives the
// fallback, not the cap. Trailing text is ignored, so "12abc" counts as 12.
size_t paramNumber(const httplib::Request& req, const char* name, size_t fallback, size_t cap) {
    if (!req.has_param(name)) return fallback;
    try {
        return std::min<size_t>(std::stoull(req.get_param_value(name)), cap);
    } catch (const std::exception&) {
        return fallback;
    }
}

// The sizes are compared first because strncasecmp gets a single length for both views, and a view
// need not end in a NUL.
bool sameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace

// An absent header and one sent with an empty value both give ""; headerCount tells them apart.
std::string RecordedRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (sameName(n, name)) return v;
    return {};
}

size_t RecordedRequest::headerCount(std::string_view name) const {
    return std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return sameName(h.first, name); });
}

// The table repeats, so offset 65521 gives the same byte as offset 0.
char patternByte(uint64_t offset) { return patternTable()[offset % kPatternPeriod]; }

// Copies runs that stop at the end of the table. For offset 65520 and n = 3 it takes one byte from
// the last slot, then two from the start. The result matches patternByte for each offset, so a
// body is the same however it is cut into pieces.
void fillPattern(uint64_t offset, char* out, size_t n) {
    const auto& table = patternTable();
    while (n > 0) {
        size_t at = offset % kPatternPeriod;
        size_t len = std::min<size_t>(n, kPatternPeriod - at);
        std::memcpy(out, table.data() + at, len);
        out += len;
        offset += len;
        n -= len;
    }
}

// Equal to the complete body of /big/<n> or /chunked/<n>, for comparing with what a client
// received.
std::string patternBody(size_t n) {
    std::string s(n, '\0');
    fillPattern(0, s.data(), n);
    return s;
}

HttpServer::HttpServer(Options options) : mTls(options.tls) {
    // A client that hangs up mid-body must not kill the test process.
    signal(SIGPIPE, SIG_IGN);
    if (mTls) {
        const ThrowawayCa& ca = ThrowawayCa::get();
        mServer = std::make_unique<httplib::SSLServer>(ca.serverCert(), ca.serverKey());
    } else {
        mServer = std::make_unique<httplib::Server>();
    }
    if (!mServer->is_valid()) throw std::runtime_error("test server: could not set up the server");
    // Zero or a negative count would leave no worker to answer requests, so at least one is used.
    const int threads = std::max(1, options.threads);
    // httplib calls this when the listen loop starts and takes ownership of the pool it returns.
    mServer->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    // Idle keep-alive connections hold a worker until this runs out, also at shutdown.
    mServer->set_keep_alive_timeout(2);
    // Headers and body go out in separate writes: without this, Nagle holds the body back until
    // the client's delayed ACK, tens of milliseconds per small reply.
    mServer->set_tcp_nodelay(true);
    // Returning Unhandled lets normal routing go on. Since this runs before routing, requests that
    // match no route are recorded too.
    mServer->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
        record(req);
        return httplib::Server::HandlerResponse::Unhandled;
    });
    addStandardRoutes();
    // The port is not bound yet, so url() and port() give no usable value during this call;
    // handlers that run later can use them.
    if (options.extraRoutes) options.extraRoutes(*mServer, *this);

    // httplib listens with a backlog of 5: a burst of parallel connects overflows it and the
    // dropped SYNs come back only after a second. Remember the socket to listen again, deeper.
    auto listenFd = std::make_shared<int>(-1);
    // Replaces httplib's own socket options, which is why address reuse is set here. The
    // descriptor sits behind a shared pointer because the server keeps this callback after the
    // constructor's locals are gone.
    mServer->set_socket_options([listenFd](int fd) {
        int yes = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        *listenFd = fd;
    });
    // Runs the callback above while creating the socket, so the options must be in place by now.
    mPort = mServer->bind_to_any_port("127.0.0.1");
    if (mPort <= 0) throw std::runtime_error("test server: could not bind 127.0.0.1");
    // On Linux a second listen on a socket that already listens just changes its backlog.
    if (*listenFd >= 0) ::listen(*listenFd, 256);
    mThread = std::thread([this] { mServer->listen_after_bind(); });
    // stop() before the listen loop has started would be lost; wait for it (bounded).
    for (int i = 0; i < 10000 && !mServer->is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Reached after up to 10000 waits of at least 1 ms, so ten seconds or more. Throwing destroys
    // mThread, and destroying a thread that is still joinable calls std::terminate, hence the
    // detach first.
    if (!mServer->is_running()) {
        mThread.detach();
        throw std::runtime_error("test server: listen loop did not start");
    }
}

// The flag goes first so that body providers already running see it and give up. Without it,
// /stall could keep the join waiting for two minutes. The join must finish before the members that
// the handlers use are destroyed.
HttpServer::~HttpServer() {
    mStopping = true;
    mServer->stop();
    if (mThread.joinable()) mThread.join();
}

std::string HttpServer::baseUrl() const {
    return std::string(mTls ? "https" : "http") + "://127.0.0.1:" + std::to_string(mPort);
}

std::string HttpServer::url(std::string_view pathAndQuery) const {
    return baseUrl() + std::string(pathAndQuery);
}

// Returns a copy made under the lock, so the caller can walk it while workers go on recording.
std::vector<RecordedRequest> HttpServer::requests() const {
    std::lock_guard lock(mMutex);
    return mRequests;
}

size_t HttpServer::hitCount(std::string_view path) const {
    std::lock_guard lock(mMutex);
    return std::count_if(mRequests.begin(), mRequests.end(), [&](const auto& r) { return r.path == path; });
}

void HttpServer::clearRequests() {
    std::lock_guard lock(mMutex);
    mRequests.clear();
}

// Called on worker threads. The record is built before the lock is taken, so the mutex is held
// just for the append.
void HttpServer::record(const httplib::Request& req) {
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    r.target = req.target;
    r.params = std::multimap<std::string, std::string>(req.params.begin(), req.params.end());
    for (const auto& [name, value] : req.headers) {
        // httplib adds these itself; they were not sent by the client.
        if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT")
            continue;
        r.headers.emplace_back(name, value);
    }
    std::lock_guard lock(mMutex);
    mRequests.push_back(std::move(r));
}

// httplib takes the first registered pattern that matches. Providers run after their handler has
// returned, so they capture numbers by value; `this` stays valid because the destructor joins the
// thread first.
void HttpServer::addStandardRoutes() {
    httplib::Server& s = *mServer;

    auto echo = [](const httplib::Request& req, httplib::Response& res) {
        std::vector<std::pair<std::string, std::string>> headers;
        for (const auto& [name, value] : req.headers) {
            if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT")
                continue;
            // Names are matched without regard to case, and the spelling met first is kept: "X-A:
            // 1" followed by "x-a: 2" becomes "X-A":"1, 2".
            auto it = std::find_if(headers.begin(), headers.end(), [&, &name = name](const auto& h) { return sameName(h.first, name); });
            if (it == headers.end()) headers.emplace_back(name, value);
            else it->second += ", " + value;
        }
        std::ostringstream out;
        out << "{\"method\":" << qo::JsonQuote(req.method) << ",\"path\":" << qo::JsonQuote(req.path)
            << ",\"target\":" << qo::JsonQuote(req.target) << ",\"query\":{";
        // Empty before the first member and a comma afterwards, so an empty map gives {} and
        // a=1&b=2 gives "a":"1","b":"2". Unlike headers, a query name sent twice is not joined and
        // appears twice.
        const char* separator = "";
        for (const auto& [k, v] : req.params) {
            out << separator << qo::JsonQuote(k) << ":" << qo::JsonQuote(v);
            separator = ",";
        }
        out << "},\"headers\":{";
        separator = "";
        for (const auto& [k, v] : headers) {
            out << separator << qo::JsonQuote(k) << ":" << qo::JsonQuote(v);
            separator = ",";
        }
        out << "},\"body\":" << qo::JsonQuote(req.body) << "}";
        res.set_content(out.str(), "application/json");
    };
    s.Get("/echo", echo);
    s.Post("/echo", echo);
    s.Put("/echo", echo);
    s.Delete("/echo", echo);
    s.Patch("/echo", echo);

    s.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        const int code = std::stoi(req.matches[1].str());
        res.status = code;
        // Set before the switch so that codes without a case of their own carry it too.
        res.set_header("X-Test", "1");
        switch (code) {
        case 200: res.set_content("ok", "text/plain"); break;
        case 300: res.set_content("multiple choices", "text/plain"); break;
        case 301: res.set_header("Location", "/echo"); break;
        case 401: res.set_content(R"({"ErrorCode":401,"Message":"unauthorised"})", "application/json"); break;
        case 404: res.set_content("not found", "text/plain"); break;
        default: break;
        }
    });

    s.Get("/json/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    // A complete array followed by extra text: a parser that stops after the first value would
    // take it, one that checks for the end of input would not.
    s.Get("/json/trailing", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("[1,2]xyz", "application/json");
    });
    s.Get("/json/bad", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("this is not json", "application/json");
    });
    s.Get("/json/object", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"a":1,"b":"two"})", "application/json");
    });

    // httplib calls the provider again with a growing offset until `total` bytes are out.
    // /big/40000 goes out as 16384, 16384 and 7232 bytes.
    s.Get(R"(/big/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
        const size_t total = std::stoull(req.matches[1].str());
        res.set_content_provider(total, "application/octet-stream",
                                 [this, total](size_t offset, size_t, httplib::DataSink& sink) {
                                     char buf[kPiece];
                                     const size_t n = std::min(kPiece, total - offset);
                                     fillPattern(offset, buf, n);
                                     // Returning false makes httplib abandon the reply, so a
                                     // server that is stopping cuts the body short of its
                                     // announced length.
                                     return !mStopping && sink.write(buf, n);
                                 });
    });

    s.Get(R"(/chunked/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
        const size_t total = std::stoull(req.matches[1].str());
        res.set_chunked_content_provider("application/octet-stream",
                                         [this, total](size_t offset, httplib::DataSink& sink) {
                                             // No length is announced here, so the provider has to
                                             // end the body itself. For /chunked/40000 the fourth
                                             // call comes with offset 40000 and sends the closing
                                             // chunk through done().
                                             if (offset >= total) {
                                                 sink.done();
                                                 return true;
                                             }
                                             char buf[kPiece];
                                             const size_t n = std::min(kPiece, total - offset);
                                             fillPattern(offset, buf, n);
                                             return !mStopping && sink.write(buf, n);
                                         });
    });

    s.Get("/slow", [this](const httplib::Request& req, httplib::Response& res) {
        // 500 chunks mean 499 pauses of 20 ms, so a full run pauses for about ten seconds.
        const size_t chunks = paramNumber(req, "chunks", 500, 500);
        const size_t size = paramNumber(req, "size", 64, kPiece);
        // The count has to last from one provider call to the next, and the lambda's captures are
        // const, so it lives behind a shared pointer.
        auto sent = std::make_shared<size_t>(0);
        res.set_chunked_content_provider("application/octet-stream",
                                         [this, chunks, size, sent](size_t offset, httplib::DataSink& sink) {
                                             if (*sent >= chunks) {
                                                 sink.done();
                                                 return true;
                                             }
                                             if (*sent > 0)
                                                 std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                             // Tested after the pause, so a stop or a client that
                                             // left during the sleep is noticed before the next
                                             // write.
                                             if (mStopping || !sink.is_writable()) return false;
                                             std::string chunk(size, '\0');
                                             // Filled from the running offset, so the joined
                                             // chunks follow the same pattern as /chunked: size=10
                                             // starts them at 0, 10, 20 and so on.
                                             fillPattern(offset, chunk.data(), size);
                                             ++*sent;
                                             return sink.write(chunk.data(), chunk.size());
                                         });
    });

    s.Get("/stall", [this](const httplib::Request& req, httplib::Response& res) {
        const size_t first = paramNumber(req, "after", 0, kPiece);
        res.set_chunked_content_provider("application/octet-stream", [this, first](size_t offset, httplib::DataSink& sink) {
            // Once these bytes are out the offset is no longer 0, so the next call falls through
            // to the wait. With after=0 the first call waits straight away.
            if (offset == 0 && first > 0) {
                std::string chunk(first, '\0');
                fillPattern(0, chunk.data(), first);
                return sink.write(chunk.data(), chunk.size());
            }
            // Bounded: the server's stop ends it, and so does a client that went away.
            for (int waited = 0; waited < 120000 && !mStopping; waited += 10)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            // Returning false without done() leaves out the closing chunk, so the client sees a
            // broken body, not a finished one.
            return false;
        });
    });

    s.Get("/truncate", [](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(1000, "application/octet-stream",
                                 [](size_t offset, size_t, httplib::DataSink& sink) {
                                     // The second call comes with offset 100 and fails, leaving
                                     // 900 of the announced bytes unsent.
                                     if (offset > 0) return false;  // drops the connection
                                     char buf[100];
                                     fillPattern(0, buf, sizeof buf);
                                     return sink.write(buf, sizeof buf);
                                 });
    });
}

RefusedPort::RefusedPort() {
    // Close-on-exec keeps a program started meanwhile from inheriting the socket and holding the
    // port beyond this object's life.
    mFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (mFd < 0) throw std::runtime_error("refused port: socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks the system for a free port; getsockname below reads back which one it chose.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (bind(mFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(mFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        // A constructor that throws gets no destructor call, so the descriptor is closed here.
        close(mFd);
        throw std::runtime_error("refused port: bind failed");
    }
    mPort = ntohs(addr.sin_port);
}

RefusedPort::~RefusedPort() {
    if (mFd >= 0) close(mFd);
}

// tls changes just the scheme in the text: the connection is refused before any handshake could
// start.
std::string RefusedPort::url(std::string_view pathAndQuery, bool tls) const {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(mPort) + std::string(pathAndQuery);
}

} // namespace loopback

#if defined(__SANITIZE_THREAD__)
// The distribution's cpp-httplib is not built with ThreadSanitizer: reports about its worker
// threads' own data cannot be judged and do not concern our code.
extern "C" const char* __tsan_default_suppressions() {
    // ThreadSanitizer calls this function by name for its suppression list, one entry per line.
    // The first entry covers intercepted calls made from the library, the second race reports with
    // the library in their stack.
    return "called_from_lib:libcpp-httplib.so\n"
           "race:libcpp-httplib.so\n";
}
#endif
