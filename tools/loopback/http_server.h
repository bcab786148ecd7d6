// In-process HTTP and HTTPS servers for the tests and the development service, over cpp-httplib,
// bound to 127.0.0.1 on a port the system picks. A server runs from construction to destruction
// on threads of its own; every handler is bounded, so destruction never waits long.
//
// Standard routes (registered before any extra routes, so an extra catch-all cannot hide them):
//   /echo                any method: JSON {"method","path","target","query":{..},"headers":{..},"body"};
//                        a header sent more than once has its values joined with ", "; text
//                        that is not UTF-8 gets status 500
//   /status/<n>          status n, always with the header "X-Test: 1":
//                        200 "ok", 300 "multiple choices", 301 to /echo (Location), 404 "not found",
//                        401 {"ErrorCode":401,"Message":"unauthorised"} as application/json,
//                        any other n (500 among them) with an empty body
//   /json/empty          200 with an empty body
//   /json/trailing       "[1,2]xyz"
//   /json/bad            "this is not json"
//   /json/object         {"a":1,"b":"two"}
//   /big/<n>             n bytes of patternByte() with a Content-Length, written in 16 KiB pieces
//   /chunked/<n>         the same n bytes with chunked transfer encoding, 16 KiB chunks
//   /slow                chunked: one chunk at once, then one every 20 ms, until the client goes,
//                        the server stops or ?chunks=<n> chunks are out (default and cap 500);
//                        ?size=<n> bytes per chunk (default 64)
//   /stall               chunked: ?after=<n> bytes at once (default 0, at most 16 KiB), then nothing
//                        until the server stops
//   /truncate            announces Content-Length 1000, sends 100 bytes, closes the connection
#pragma once

#include <httplib.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace loopback {

// What the server saw of one request before routing it (the body is not part of it: /echo
// reflects bodies).
struct RecordedRequest {
    std::string method;
    std::string path;
    std::string target;  // path with the raw query
    std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
    std::multimap<std::string, std::string> params;

    // First value of a header by case-insensitive name, "" when absent; count of such headers.
    std::string header(std::string_view name) const;
    size_t headerCount(std::string_view name) const;
};

// Byte `offset` of the deterministic body of /big and /chunked.
char patternByte(uint64_t offset);
void fillPattern(uint64_t offset, char* out, size_t n);
std::string patternBody(size_t n);

class HttpServer {
public:
    using Routes = std::function<void(httplib::Server&, HttpServer&)>;
    struct Options {
        bool tls = false;        // HTTPS with the certificate of ThrowawayCa::get()
        int threads = 32;        // worker threads: keep-alive connections each hold one
        Routes extraRoutes;      // registered after the standard routes
    };

    HttpServer() : HttpServer(Options{}) {}
    explicit HttpServer(bool tls) : HttpServer(Options{tls, 32, {}}) {}
    explicit HttpServer(Options options);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    bool tls() const { return mTls; }
    int port() const { return mPort; }
    // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>"
    std::string baseUrl() const;
    // baseUrl() + pathAndQuery (which starts with "/")
    std::string url(std::string_view pathAndQuery) const;

    // Requests seen so far, oldest first; how many had this exact path (query not included).
    std::vector<RecordedRequest> requests() const;
    size_t hitCount(std::string_view path) const;
    void clearRequests();

    // Set while the server shuts down: long-running handlers of extra routes must poll it.
    bool stopping() const { return mStopping.load(); }

private:
    void addStandardRoutes();
    void record(const httplib::Request& req);

    bool mTls = false;
    int mPort = 0;
    std::unique_ptr<httplib::Server> mServer;
    std::thread mThread;
    std::atomic<bool> mStopping{false};
    mutable std::mutex mMutex;
    std::vector<RecordedRequest> mRequests;
};

// A loopback port on which nothing listens: a socket bound to it, never listening, is held for
// the object's life, so no other process can take the port meanwhile and connects are refused.
class RefusedPort {
public:
    RefusedPort();
    ~RefusedPort();
    RefusedPort(const RefusedPort&) = delete;
    RefusedPort& operator=(const RefusedPort&) = delete;
    int port() const { return mPort; }
    std::string url(std::string_view pathAndQuery, bool tls = false) const;

private:
    int mFd = -1;
    int mPort = 0;
};

} // namespace loopback
