// The stream news frame. The page loads the service's news page itself (makeStreamNewsUrl), but
// the browser's own network stack does not trust the launcher's CA file (a development
// service's CA, say): so the page's requests for the service's host are answered through the
// launcher's HTTP loader, which trusts that file, follows no redirect and whose replies are
// bounded here in size.
//
// The last news shown per address (its ticket aside) is kept in memory and shown again while
// the service cannot give it (no answer, or a server error).
//
// Does not: log addresses (the news address carries the session ticket; the UI library logs
// failures without the query), send cookies or headers of the page's, or answer other hosts.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "browser_page.h"

namespace net {
class HttpLoader;
}

namespace launcher {

// The page the news frame shows when the news cannot be had.
extern const char* const kNewsUnavailablePage;

struct NewsLimits {
    // A reply with a larger body fails.
    size_t maxBytes = size_t(4) << 20;
    float connectSeconds = 15.0f;
};

// A GET of url through the loader, under way: its reply once it ended. Destroying it first stops
// the transfer. The loader's pump must run for it to end.
std::unique_ptr<Coherent::UI::backend::ServiceTransfer> startNewsTransfer(net::HttpLoader& loader,
                                                                          const std::string& url,
                                                                          const NewsLimits& limits = NewsLimits());

// The UI library's proxy for the service at serviceUrl (its origin only). The loader is held
// weakly: the launcher's pump thread must hold its last reference; once it is gone, transfers
// cannot start and the frame shows the unavailable page.
Coherent::UI::backend::ServiceProxy makeNewsProxy(const std::string& serviceUrl, std::weak_ptr<net::HttpLoader> loader,
                                                  const NewsLimits& limits = NewsLimits());

} // namespace launcher
