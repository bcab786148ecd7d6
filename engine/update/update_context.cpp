/*
 * Holds one update's settings and runs its background file deletions. The setters store plain
 * values that the URL and path builders later join, so the download path and suffix must be set
 * before URLs that need them are built. Deletions go through a worker pool that is created on
 * demand, filled by removeSoon() and taken down by waitForRemovals(). Only that pool is guarded by
 * a mutex; the other fields rely on setters not running beside a step.
 */
#include "update/update_context.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include "net/http.h"
#include "qo/pathutil.h"
#include "tesk/osutil.h"
#include "update/support.h"

namespace update {
namespace {

// An empty text becomes "/", and "a" becomes "a/"; a text that already ends in a slash is
// unchanged.
std::string withTrailingSlash(qo::StringRange text) {
    std::string s = text.str();
    if (s.empty() || s.back() != '/') s += '/';
    return s;
}

class UpdateContextImpl final : public UpdateContext {
public:
    UpdateContextImpl(std::shared_ptr<net::HttpLoader> http, qo::StringRange gameDir, qo::StringRange tempDir,
                      qo::StringRange updateUrl)
        : mHttp(std::move(http)), mUpdateUrl(withTrailingSlash(updateUrl)), mGameDir(gameDir.str()),
          mTempDir(tempDir.str()) {}
    // Joins the deletion threads before the members are destroyed, so files still queued are dealt
    // with first.
    ~UpdateContextImpl() { waitForRemovals(); }

    std::shared_ptr<Manifest> manifest() override { return mManifest; }
    std::string manifestOnDisk() const override { return mManifestOnDisk; }
    std::shared_ptr<net::HttpLoader> http() override { return mHttp; }
    qo::StringRange updateUrl() const override { return mUpdateUrl; }
    qo::StringRange downloadAuthSuffix() const override { return mDownloadAuthSuffix; }
    qo::StringRange gameDir() const override { return mGameDir; }
    qo::StringRange tempDir() const override { return mTempDir; }
    void setDownloadPath(qo::StringRange path) override { mDownloadPath = withTrailingSlash(path); }
    // Replaces only the context's reference: a step that took manifest() earlier keeps the old
    // manifest alive through its own shared pointer.
    void setManifest(std::shared_ptr<Manifest> manifest) override { mManifest = std::move(manifest); }
    void setManifestOnDisk(const std::string& path) override { mManifestOnDisk = path; }
    void setDownloadAuthSuffix(qo::StringRange suffix) override { mDownloadAuthSuffix = suffix.str(); }
    std::string makeManifestUrl(qo::StringRange name) const override {
        return mUpdateUrl + name.str() + mDownloadAuthSuffix;
    }
    std::string makeDownloadUrl(qo::StringRange encodedName) const override {
        // No separator is added here, because both leading parts carry their own slash: "u/", path
        // "p" stored as "p/", name "n" and suffix "?s" give "u/p/n?s".
        return mUpdateUrl + mDownloadPath + encodedName.str() + mDownloadAuthSuffix;
    }
    std::string getSystemGamePath(qo::StringRange path) const override {
        return qo::path::join(mGameDir, qo::path::posixToNative(path), qo::path::STYLE_Posix);
    }
    std::string getSystemTempPath(qo::StringRange path) const override {
        return qo::path::join(mTempDir, qo::path::posixToNative(path), qo::path::STYLE_Posix);
    }
    bool allowPlainHttp() const override { return mAllowPlainHttp; }
    void setAllowPlainHttp(bool allow) override { mAllowPlainHttp = allow; }
    void setShownFolders(std::string game, std::string cache) override {
        mShownGame = std::move(game);
        mShownCache = std::move(cache);
    }
    const std::string& shownGameFolder() const override { return mShownGame; }
    const std::string& shownCacheFolder() const override { return mShownCache; }
    size_t manifestLimit() const override { return mManifestLimit; }
    void setManifestLimit(size_t bytes) override { mManifestLimit = bytes; }

    RetryPauses retryPauses() const override { return mRetryPauses; }
    void setRetryPauses(const RetryPauses& pauses) override { mRetryPauses = pauses; }
    const std::vector<std::string>& otherStreamManifests() const override { return mOtherManifests; }
    void setOtherStreamManifests(std::vector<std::string> paths) override { mOtherManifests = std::move(paths); }

    void removeLater(std::vector<std::string> paths) override {
        // Earlier removals finish first, then the loop below starts a fresh pool. This runs
        // without mRemovalMutex held, as both calls lock it themselves and it is not recursive.
        waitForRemovals();
        for (std::string& path : paths) removeSoon(std::move(path));
    }
    void removeSoon(std::string path) override {
        // Held across creation and enqueue, so waitForRemovals() cannot take the pool away in
        // between; a path lands either in the pool being waited for or in a new one.
        std::lock_guard lock(mRemovalMutex);
        // True on the first removal and again after each wait. With 8 hardware threads min(4, 7)
        // gives 4 workers, with 2 it gives 1.
        if (!mRemovals) {
            // Unlinking large files is the file system's work; a few at a time goes about twice
            // as fast as one by one, more gains nothing.
            mRemovals = std::make_unique<detail::WorkerPool>(
                static_cast<int>(std::min(4u, detail::stepPoolSize(std::thread::hardware_concurrency()))));
        }
        mRemovals->enqueue([path = std::move(path)] { tesk::osutil::deleteFile(path); });
    }
    void waitForRemovals() override {
        std::unique_ptr<detail::WorkerPool> pool;
        {
            std::lock_guard lock(mRemovalMutex);
            // Only the handover happens under the lock. Joining outside it lets other threads call
            // removeSoon() meanwhile; their files go to a new pool, which this call does not wait
            // for.
            pool = std::move(mRemovals);
        }
        if (pool) pool->shutdown();
    }

private:
    std::shared_ptr<Manifest> mManifest;
    std::shared_ptr<net::HttpLoader> mHttp;
    // Ends in "/" from construction on; no setter changes it.
    std::string mUpdateUrl;
    std::string mDownloadAuthSuffix;
    // Empty until setDownloadPath(), when download names follow mUpdateUrl directly; afterwards it
    // ends in "/".
    std::string mDownloadPath;
    std::string mGameDir;
    std::string mTempDir;
    std::string mManifestOnDisk;
    bool mAllowPlainHttp = false;
    std::string mShownGame, mShownCache;
    size_t mManifestLimit = kDefaultManifestLimit;
    RetryPauses mRetryPauses;
    std::vector<std::string> mOtherManifests;
    std::mutex mRemovalMutex;
    std::unique_ptr<detail::WorkerPool> mRemovals;  // the removals under way
};

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

} // namespace

// The "://" is part of each prefix, so a bare host name or another scheme is refused whatever the
// flag says.
bool isAllowedTransport(qo::StringRange url, bool allowPlainHttp) {
    return startsWithNoCase(url.view(), "https://") || (allowPlainHttp && startsWithNoCase(url.view(), "http://"));
}

std::shared_ptr<UpdateContext> createUpdateContext(std::shared_ptr<net::HttpLoader> http, qo::StringRange gameDir,
                                                   qo::StringRange tempDir, qo::StringRange updateUrl) {
    // make_shared remembers the concrete type, so the last reference runs ~UpdateContextImpl()
    // although the interface's destructor is protected and not virtual.
    return std::make_shared<UpdateContextImpl>(std::move(http), gameDir, tempDir, updateUrl);
}

} // namespace update
