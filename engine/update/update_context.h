// The state of one stream's update, shared by every step: the HTTP loader, the download host's
// URLs, the game and cache folders, the manifest in force and where it is stored.
//
// The URL and path builders only concatenate; they neither encode nor contain. Names that come
// from the network must pass isValidChecksum()/isValidFilename() (update/manifest.h) before they
// reach a builder. No setter may run while a step of the same context runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "qo/stringrange.h"

namespace net {
class HttpLoader;
}

namespace update {

struct Manifest;

// The most bytes a manifest may inflate to. The largest real manifests (100k files) inflate to
// about 25 MB; anything far beyond is hostile or broken and must not cost the memory.
inline constexpr size_t kDefaultManifestLimit = size_t(64) << 20;

// Whether the download host at `url` may be used: HTTPS always, plain HTTP only when allowed
// (the manifest vouches for every file, so it must not arrive unauthenticated).
bool isAllowedTransport(qo::StringRange url, bool allowPlainHttp);

// The pauses before the next attempt of a transfer when the host could not be reached or the
// connection broke off: after an attempt that brought bytes, and after the first and the second
// of the attempts in a row that brought nothing and found the host away (the third attempt in a
// row that brings nothing ends the transfer). Together they outlast a network that is away for
// half a minute; a longer outage ends the download within about a minute.
struct RetryPauses {
    std::chrono::milliseconds afterProgress{1000};
    std::chrono::milliseconds afterFirstFailure{4000};
    std::chrono::milliseconds afterSecondFailure{28000};
};

class UpdateContext {
public:
    virtual std::shared_ptr<Manifest> manifest() = 0;
    virtual std::string manifestOnDisk() const = 0;
    virtual std::shared_ptr<net::HttpLoader> http() = 0;
    virtual qo::StringRange updateUrl() const = 0;           // always ends in "/"
    virtual qo::StringRange downloadAuthSuffix() const = 0;  // valid until the next set
    virtual qo::StringRange gameDir() const = 0;
    virtual qo::StringRange tempDir() const = 0;
    virtual void setDownloadPath(qo::StringRange path) = 0;  // "/" appended when missing
    virtual void setManifest(std::shared_ptr<Manifest> manifest) = 0;
    virtual void setManifestOnDisk(const std::string& path) = 0;
    virtual void setDownloadAuthSuffix(qo::StringRange suffix) = 0;
    // updateUrl + name + suffix
    virtual std::string makeManifestUrl(qo::StringRange name) const = 0;
    // updateUrl + download path + encoded name + suffix
    virtual std::string makeDownloadUrl(qo::StringRange encodedName) const = 0;
    // The folder joined with the POSIX path, exactly one "/" at the seam.
    virtual std::string getSystemGamePath(qo::StringRange path) const = 0;
    virtual std::string getSystemTempPath(qo::StringRange path) const = 0;
    // Plain HTTP to the download host (developer mode only); off at creation.
    virtual bool allowPlainHttp() const = 0;
    virtual void setAllowPlainHttp(bool allow) = 0;
    // The inflated size a manifest may reach; kDefaultManifestLimit at creation.
    virtual size_t manifestLimit() const = 0;
    virtual void setManifestLimit(size_t bytes) = 0;
    // How the player's sentences name the game and the cache folder ("the game folder /x", "the
    // data folder /y": the cache is known by the data folder it lives in); "" (the folder itself)
    // at creation.
    virtual void setShownFolders(std::string game, std::string cache) = 0;
    virtual const std::string& shownGameFolder() const = 0;
    virtual const std::string& shownCacheFolder() const = 0;
    // The pauses between a transfer's attempts; RetryPauses{} at creation.
    virtual RetryPauses retryPauses() const = 0;
    virtual void setRetryPauses(const RetryPauses& pauses) = 0;
    // The stored manifest files of the other streams that share the cache folder: part files
    // of bundles one of them names are left for that stream to go on from. None at creation.
    virtual const std::vector<std::string>& otherStreamManifests() const = 0;
    virtual void setOtherStreamManifests(std::vector<std::string> paths) = 0;
    // Deletes the files on threads of the context's own while the caller goes on; a failed
    // deletion is not reported. Waits for the removals handed over before.
    virtual void removeLater(std::vector<std::string> paths) = 0;
    // Adds one file to the removals under way without waiting for any; any thread may call it,
    // also while a step runs.
    virtual void removeSoon(std::string path) = 0;
    // Returns once every removal handed over so far is done: called before the cache is used
    // again, and by the destructor.
    virtual void waitForRemovals() = 0;

protected:
    // Destroyed only through the shared pointer createUpdateContext returns.
    ~UpdateContext() = default;
};

std::shared_ptr<UpdateContext> createUpdateContext(std::shared_ptr<net::HttpLoader> http, qo::StringRange gameDir,
                                                   qo::StringRange tempDir, qo::StringRange updateUrl);

} // namespace update
