// A loopback download host on the test HTTP(S) server: it serves a
// publication's manifest at /<title>/<manifest name> and each bundle at /<title>/hashed/<sha1>,
// each only when the request's target ends in the authorization suffix (403 otherwise), and it
// can misbehave per file.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "tools/loopback/http_server.h"
#include "tools/publish/publisher.h"

namespace devservice {

// How one file misbehaves. Attempts are counted per file from 1; the faults apply in the order
// listed, the first that matches deciding.
struct Fault {
    bool missing = false;   // 404
    int failFirst = 0;      // the first k attempts answer 500
    int truncateFirst = 0;  // the next k attempts announce the whole length and send half
    int corruptFirst = 0;   // the next k attempts flip one byte (-1: every attempt)
    int slowMs = 0;         // every attempt pauses this long before each 16 KiB piece
    int bytesPerSecond = 0; // every attempt is sent at this rate at most, in pieces of 1/20 s
    bool stall = false;     // every attempt sends half the file, then nothing until the host stops
    int dropForMs = 0;      // attempts within this many ms of the file's first one send half and drop
                            // the connection: a host that is away for a while
};

class DownloadHost {
public:
    struct Options {
        bool tls = false;
        std::string titleFolder = "title";
        std::string manifestName = "manifest.gz";
        std::string authSuffix = "?sig=t0k";
    };

    DownloadHost() : DownloadHost(Options{}) {}
    explicit DownloadHost(Options options);
    ~DownloadHost();

    // Serves the publication's manifest and bundles (replacing an earlier manifest; bundles of
    // earlier publications stay, as on a real host).
    void publish(const publish::Publication& publication);
    // A file below the title folder ("hashed/<sum>" or the manifest name).
    void put(const std::string& name, std::string bytes);
    void setFault(const std::string& name, Fault fault);

    // The stream's "DownloadUrl" (ends in "/"), "TitleFolder", "ManifestName" and "AuthSuffix".
    std::string downloadUrl() const { return mServer->baseUrl() + "/"; }
    const std::string& titleFolder() const { return mOptions.titleFolder; }
    const std::string& manifestName() const { return mOptions.manifestName; }
    const std::string& authSuffix() const { return mOptions.authSuffix; }
    std::string url(const std::string& name) const;  // with the suffix

    // Requests for the file with the right suffix; requests refused for a missing suffix.
    size_t hits(const std::string& name) const;
    size_t refused() const;
    loopback::HttpServer& server() { return *mServer; }

private:
    struct File {
        std::shared_ptr<const std::string> bytes = std::make_shared<const std::string>();
        Fault fault;
        size_t attempts = 0;
        std::chrono::steady_clock::time_point firstAttempt;
    };
    void serve(const httplib::Request& req, httplib::Response& res);

    Options mOptions;
    mutable std::mutex mMutex;
    std::map<std::string, File> mFiles;  // by name below the title folder
    size_t mRefused = 0;
    std::unique_ptr<loopback::HttpServer> mServer;  // last: stops before the files go
};

} // namespace devservice
