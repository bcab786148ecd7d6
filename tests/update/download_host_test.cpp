// The download host's own behaviour, fetched through the real loader: the update tests depend
// on each fault doing exactly what it says.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/loader_pump.h"
#include "tests/update/download_host.h"
#include "tools/loopback/throwaway_ca.h"
#include "update/download.h"

namespace {

// Puts one file on a loopback host and fetches it under different addresses and faults, comparing
// what arrives with what was stored. Each fetch is a single download with its own progress, so
// every failure stays visible to the test. Faults belong to a path and last until their counts run
// out or setFault replaces them.
struct Fetched {
    bool ok;
    std::string body;
};

Fetched fetch(const std::shared_ptr<net::HttpLoader>& loader, const std::string& url) {
    update::CancelFlag cancel;
    update::DownloadProgress progress(&cancel);
    std::vector<char> out;
    update::download(loader, url, progress, out);
    // Both conditions are needed for success: the transfer finished and no error was recorded.
    return {progress.complete && progress.error.empty(), std::string(out.begin(), out.end())};
}

TEST(DownloadHost, ServesOnlyWithTheSuffixAndMisbehavesOnRequest) {
    updatetest::DownloadHost host;
    auto loader = std::shared_ptr<net::HttpLoader>(net::createCurlHttpLoader(loopback::ThrowawayCa::get().caFile()));
    testsupport::LoaderPump pump(loader);
    const std::string data(100000, 'd');
    host.put("hashed/abc", data);

    EXPECT_FALSE(fetch(loader, host.downloadUrl() + "title/hashed/abc").ok);
    EXPECT_FALSE(fetch(loader, host.downloadUrl() + "title/hashed/abc?sig=wrong").ok);
    EXPECT_EQ(host.refused(), 2u);
    EXPECT_EQ(fetch(loader, host.url("hashed/abc")).body, data);
    EXPECT_FALSE(fetch(loader, host.url("hashed/other")).ok);

    // The counts are used up in this order, one request each, so the fourth fetch is whole again.
    host.setFault("hashed/abc", {.failFirst = 1, .truncateFirst = 1, .corruptFirst = 1});
    EXPECT_FALSE(fetch(loader, host.url("hashed/abc")).ok);  // 500
    EXPECT_FALSE(fetch(loader, host.url("hashed/abc")).ok);  // truncated
    Fetched corrupt = fetch(loader, host.url("hashed/abc"));
    // A corrupt body counts as a successful transfer of the right length, so only comparing the
    // content reveals it.
    ASSERT_TRUE(corrupt.ok);
    EXPECT_EQ(corrupt.body.size(), data.size());
    EXPECT_NE(corrupt.body, data);
    EXPECT_EQ(fetch(loader, host.url("hashed/abc")).body, data);
    EXPECT_EQ(host.hits("hashed/abc"), 4u);

    host.setFault("hashed/abc", {.missing = true});
    EXPECT_FALSE(fetch(loader, host.url("hashed/abc")).ok);
    host.setFault("hashed/abc", {.slowMs = 1});
    EXPECT_EQ(fetch(loader, host.url("hashed/abc")).body, data);
}

} // namespace
