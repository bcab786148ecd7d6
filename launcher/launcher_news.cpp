#include "launcher/launcher_news.h"

#include <stdexcept>

#include "net/http.h"

namespace launcher {

using Coherent::UI::backend::ServiceReply;
using Coherent::UI::backend::ServiceTransfer;

const char* const kNewsUnavailablePage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>News</title></head>"
    "<body style=\"margin:0;height:100vh;display:flex;align-items:center;justify-content:center;"
    "background:#1f2229;color:#9aa0ad;font:14px/1.4 'DejaVu Sans',sans-serif\">"
    "<p>News is not available right now.</p></body></html>";

namespace {

class NewsTransfer : public ServiceTransfer {
public:
    NewsTransfer(net::HttpLoader& loader, const std::string& url, const NewsLimits& limits)
        : mRequest(loader.createRequest()), mBody(std::make_shared<std::string>()) {
        mRequest->setURL(url);
        mRequest->setConnectionTimeout(limits.connectSeconds);
        // Written on the pump thread; read only once the request is complete, which its mutex
        // orders after the last write.
        mRequest->setDataHandler([body = mBody, max = limits.maxBytes](const char* data, size_t length) {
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
            if (reply.error.empty()) reply.error = "the transfer failed";
            return true;
        }
        reply.status = response->responseCode();
        reply.body.swap(*mBody);
        return true;
    }

private:
    qo::Ref<net::HttpRequest> mRequest;
    std::shared_ptr<std::string> mBody;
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
    proxy.fetch = [loader = std::move(loader), limits](const Coherent::UI::backend::ServiceRequest& request) {
        std::shared_ptr<net::HttpLoader> http = loader.lock();
        if (!http) throw std::runtime_error("the launcher's HTTP client is gone");
        return startNewsTransfer(*http, request.url, limits);
    };
    return proxy;
}

} // namespace launcher
