/*
 * Answers the page's requests for the news service through the launcher's own HTTP loader. The
 * proxy's fetch callback starts one NewsTransfer per request, which is polled until it yields a
 * status and body or an error text. A document request is wrapped in a KeptNewsTransfer, which
 * stores good replies in a NewsKept and puts the stored one in place of a failure. The callback
 * and its transfers share that store, so it lives as long as the last of them.
 */
#include "launcher/launcher_news.h"

#include <map>
#include <mutex>
#include <stdexcept>

#include "net/http.h"
#include "qo/log.h"

namespace launcher {

using Coherent::UI::backend::ServiceReply;
using Coherent::UI::backend::ServiceTransfer;

const char* const kNewsUnavailablePage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>News</title></head>"
    "<body style=\"margin:0;height:100vh;display:flex;align-items:center;justify-content:center;"
    "background:#1f2229;color:#9aa0ad;font:14px/1.4 'DejaVu Sans',sans-serif\">"
    "<p>News is not available right now.</p></body></html>";

namespace {

// The news last shown per address, the ticket left out: a browser started again while the
// service cannot be reached shows it again, as the page keeps the streams it listed.
class NewsKept {
public:
    // Bounds the memory used: with the default NewsLimits of 4 MiB a body, eight pages hold at
    // most 32 MiB.
    static constexpr size_t kMaxPages = 8;

    // The address without its "ticket" parameter (each session has another).
    static std::string keyOf(const std::string& url) {
        const size_t query = url.find('?');
        if (query == std::string::npos) return url.substr(0, url.find('#'));
        std::string key = url.substr(0, query + 1);
        // Without a fragment find() gives npos, and the count still reaches past the end, so
        // substr() takes the whole query.
        const std::string rest = url.substr(query + 1, url.find('#', query) - query - 1);
        size_t at = 0;
        bool first = true;
        // The <= gives an empty query one turn. For "StreamName=a&ticket=T" the first part is 0 to
        // 12 and stays, the second starts at 13 and is dropped; at becomes 22, past the size of
        // 21, and the key ends in "?StreamName=a".
        while (at <= rest.size()) {
            size_t end = rest.find('&', at);
            if (end == std::string::npos) end = rest.size();
            const std::string part = rest.substr(at, end - at);
            // rfind() from position 0 matches only at the start, so a parameter such as
            // "myticket=1" stays in the key.
            if (part.rfind("ticket=", 0) != 0 && part != "ticket") {
                if (!first) key += '&';
                key += part;
                first = false;
            }
            at = end + 1;
        }
        return key;
    }
    void keep(const std::string& key, const std::string& body) {
        std::lock_guard<std::mutex> lock(mMutex);
        // Only a new address needs room; refreshing a stored one evicts nothing. The map is sorted
        // by key, so begin() is the lowest address, whatever its age.
        if (!mPages.count(key) && mPages.size() >= kMaxPages) mPages.erase(mPages.begin());
        mPages[key] = body;
    }
    bool find(const std::string& key, std::string& body) const {
        std::lock_guard<std::mutex> lock(mMutex);
        auto it = mPages.find(key);
        if (it == mPages.end()) return false;
        body = it->second;
        return true;
    }

private:
    mutable std::mutex mMutex;
    std::map<std::string, std::string> mPages;
};

class NewsTransfer : public ServiceTransfer {
public:
    NewsTransfer(net::HttpLoader& loader, const std::string& url, const NewsLimits& limits)
        : mRequest(loader.createRequest()), mBody(std::make_shared<std::string>()) {
        mRequest->setURL(url);
        mRequest->setConnectionTimeout(limits.connectSeconds);
        // Written on the pump thread; read only once the request is complete, which its mutex
        // orders after the last write.
        mRequest->setDataHandler([body = mBody, max = limits.maxBytes](const char* data, size_t length) {
            // The stored size never passes max, so the subtraction cannot wrap. With max 100 and
            // 90 bytes stored, 10 more are appended and 11 throw before any of them is.
            if (length > max - body->size())
                throw std::runtime_error("the reply is larger than " + std::to_string(max) + " bytes");
            body->append(data, length);
        });
        mRequest->execute();
    }
    ~NewsTransfer() override {
        if (!mRequest->isComplete()) mRequest->abort();
    }

    bool poll(ServiceReply& reply) override {
        if (!mRequest->isComplete()) return false;
        qo::Ref<net::HttpResponse> response = mRequest->response();
        if (!response) {
            reply.error = mRequest->error().str();
            // KeptNewsTransfer tells a failed transfer by its non-empty error, so a failure must
            // always carry some text.
            if (reply.error.empty()) reply.error = "the transfer failed";
            return true;
        }
        reply.status = response->responseCode();
        // Hands the body over without a copy, so it can be taken only once.
        reply.body.swap(*mBody);
        return true;
    }

private:
    qo::Ref<net::HttpRequest> mRequest;
    std::shared_ptr<std::string> mBody;
};

// A frame's document: a good reply is kept; when the service cannot give one (no answer, or a
// server error), the one kept from before is shown instead.
class KeptNewsTransfer : public ServiceTransfer {
public:
    KeptNewsTransfer(std::unique_ptr<ServiceTransfer> inner, std::shared_ptr<NewsKept> kept, std::string url)
        : mInner(std::move(inner)), mKept(std::move(kept)), mKey(NewsKept::keyOf(url)),
          mShown(url.substr(0, url.find_first_of("?#"))) {}

    bool poll(ServiceReply& reply) override {
        if (!mInner->poll(reply)) return false;
        // Statuses 200 to 299 are stored; an error text or a status from 500 is replaced if
        // something is stored. Others, such as 404, reach the frame as they came.
        if (reply.error.empty() && reply.status >= 200 && reply.status < 300) {
            mKept->keep(mKey, reply.body);
        } else if (!reply.error.empty() || reply.status >= 500) {
            std::string body;
            if (mKept->find(mKey, body)) {
                // The address without its query: that holds the ticket.
                QO_LOG_WARN << "Could not load " << mShown << " for the page ("
                            << (reply.error.empty() ? "status " + std::to_string(reply.status) : reply.error)
                            << "): showing the news from before";
                // A fresh reply drops the error text, which would otherwise go along with the 200.
                reply = ServiceReply();
                reply.status = 200;
                reply.body = std::move(body);
            }
        }
        return true;
    }

private:
    std::unique_ptr<ServiceTransfer> mInner;
    std::shared_ptr<NewsKept> mKept;
    std::string mKey, mShown;
};

} // namespace

std::unique_ptr<ServiceTransfer> startNewsTransfer(net::HttpLoader& loader, const std::string& url,
                                                   const NewsLimits& limits) {
    return std::make_unique<NewsTransfer>(loader, url, limits);
}

Coherent::UI::backend::ServiceProxy makeNewsProxy(const std::string& serviceUrl, std::weak_ptr<net::HttpLoader> loader,
                                                  const NewsLimits& limits) {
    Coherent::UI::backend::ServiceProxy proxy;
    const std::string origin = Coherent::UI::backend::urlOrigin(serviceUrl);
    if (!origin.empty()) proxy.origins.push_back(origin);
    proxy.unavailablePage = kNewsUnavailablePage;
    auto kept = std::make_shared<NewsKept>();
    proxy.fetch = [loader = std::move(loader), limits,
                   kept](const Coherent::UI::backend::ServiceRequest& request) -> std::unique_ptr<ServiceTransfer> {
        // Locked per request, so the proxy itself does not keep the loader alive between requests.
        std::shared_ptr<net::HttpLoader> http = loader.lock();
        if (!http) throw std::runtime_error("the launcher's HTTP client is gone");
        std::unique_ptr<ServiceTransfer> transfer = startNewsTransfer(*http, request.url, limits);
        // Anything but a document reports its own failure and never enters the store.
        if (!request.document) return transfer;
        return std::make_unique<KeptNewsTransfer>(std::move(transfer), kept, request.url);
    };
    return proxy;
}

} // namespace launcher
