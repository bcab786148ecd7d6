// The page in a headless browser: the default page backend. The view's page is served at
// https://coui.invalid/ from the application's file handler (no request for that origin reaches
// a network), the page's script API (`engine`, see README.md) is put in place before any of the
// page's scripts, and frames come from the browser's screencast into the view's surface.
//
// All of it happens inside UISystem::Update on the library's thread: the browser's messages wait
// in a queue until then, and nothing here waits for the browser. A browser that exits or stops
// answering is reported through the view listener's OnError, replaced, and the page reloaded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "browser_process.h"
#include "page.h"

namespace Coherent::UI::backend {

// The factory InitializeUISystem uses unless the application installed another.
PageFactory browserPageFactory();

// Waits for browsers of unloaded pages to finish closing (each at most 1.5 s, then killed).
// UISystem::Uninitialize does.
void waitForClosingBrowsers();

// Where a link that would take the page away goes (a new window, or the main frame leaving the
// page's origin): the user's own browser. Only http and https addresses are passed on. Without
// an opener the address is logged and dropped.
void setLinkOpener(std::function<void(const std::string& url)> opener);

// [SECTION] Answering the page's requests for the application's own hosts

// A GET of the page (a frame's document or anything a frame loads) for one of the proxy's
// origins. The URL is complete, query included: it may carry secrets, so it is never logged.
struct ServiceRequest {
    std::string url;
    bool document = false;  // a frame's document rather than something it loads
};

// How a transfer ended: an HTTP status and body, or a transport error text (no status).
struct ServiceReply {
    int status = 0;
    std::string body;
    std::string error;
};

// One transfer under way. Destroying it before it ended stops it.
class ServiceTransfer {
public:
    virtual ~ServiceTransfer() = default;
    // True once the transfer ended, with the reply filled in. Called once per Update on the
    // library's thread: it must not wait.
    virtual bool poll(ServiceReply& reply) = 0;
};

// Starts a transfer without waiting for it (on the library's thread); null or an exception
// means it could not be started, the exception's text saying why.
using ServiceFetch = std::function<std::unique_ptr<ServiceTransfer>(const ServiceRequest&)>;

struct ServiceProxy {
    // "scheme://host[:port]" of each host whose requests the application answers.
    std::vector<std::string> origins;
    ServiceFetch fetch;
    // HTML shown in a frame whose document could not be had (transport error, a status outside
    // 200-299); other requests that fail fail in the page.
    std::string unavailablePage;
};

// The page's requests for these origins, from any of its frames, are answered by `fetch`
// instead of the browser's own network stack (which may not trust the hosts' certificates);
// every failure is logged with its reason and the address without its query. Frames keep their
// isolation: a frame of these hosts still cannot call bound functions. Takes effect for browsers
// started afterwards; an empty proxy (no origins) turns it off.
void setServiceProxy(ServiceProxy proxy);

// "scheme://host[:port]" of an http or https URL, lower case, without the scheme's default
// port; empty for anything else.
std::string urlOrigin(const std::string& url);

class BrowserPage : public Page {
public:
    using Clock = std::chrono::steady_clock;
    struct Limits {
        // The browser is asked for a sign of life this often...
        std::chrono::milliseconds pingInterval{2000};
        // ...and replaced when the answer takes longer than this,
        std::chrono::milliseconds answerLimit{10000};
        // or, until it has shown the page once, this (a busy machine starts browsers slowly).
        std::chrono::milliseconds startLimit{30000};
        // Browsers that fail one after another before the page is ready again; then none is
        // started any more.
        int maxFailures = 4;
    };

    BrowserPage() = default;
    explicit BrowserPage(Limits limits) : mLimits(limits) {}
    ~BrowserPage() override;

    // The browser's process id; -1 when none runs. Any thread.
    pid_t browserPid() const;
    // The page was seen at rest: the full-size frame stream is off, and a stream of tiny frames
    // only tells when the page changes again (the library's thread).
    bool watchingAtRest() const { return mCast == Cast::Watch && mWatchLive; }
    // ...and the full picture asked for then has come, with the tiny frame of its redraw: from
    // now on only a tiny frame tells of a change.
    bool checkedAtRest() const {
        return watchingAtRest() && !mCheckPending && !mCheckInFlight && !mRedrawExpected;
    }
    // Browsers started so far, the first one included. Any thread.
    int browserStarts() const;

    // Page
    void load(PageHost& host, const std::string& url, const std::string& script) override;
    void scriptEvent(const std::string& name, const std::vector<Value>& args) override;
    void keyEvent(const KeyEventData& event) override;
    void mouseEvent(const MouseEventData& event) override;
    void resized(unsigned width, unsigned height) override;
    void advance(PageHost& host) override;
    void unload() override;
    bool announcesReadiness() const override { return true; }

private:
    struct Call {
        std::string requestId, name, frameId, body;
    };
    using ReplyHandler = std::function<void(PageHost&, const BrowserMessage&)>;
    struct Proxied;

    void startBrowser(PageHost& host);
    void replaceBrowser(PageHost& host, const std::string& why);
    void stopBrowser(std::chrono::milliseconds grace);
    int send(const std::string& method, const qo::Json& params, ReplyHandler onReply = nullptr);
    int sendToPage(const std::string& method, const qo::Json& params, ReplyHandler onReply = nullptr);
    void attach(PageHost& host, const std::string& targetId);
    void setUpPage();
    void navigate();
    void showSize();
    enum class Cast { Full, Watch };
    void startScreencast(Cast cast = Cast::Full);
    void wake();
    void checkAtRest();

    void onMessage(PageHost& host, const BrowserMessage& m);
    void onRequest(PageHost& host, const qo::Json& params);
    void onTarget(PageHost& host, const qo::Json& info);
    void serve(PageHost& host, const std::string& requestId, const std::string& url);
    void answer(PageHost& host, const Call& call);
    void reply(const std::string& requestId, const qo::Json& body, const std::string& session = std::string());
    void attachChild(const std::string& session, const std::string& type);
    void onChildRequest(PageHost& host, const std::string& session, const qo::Json& params);
    qo::Json fetchPatterns(bool pageDocuments) const;
    bool proxied(const std::string& url) const;
    void proxy(PageHost& host, const std::string& session, const qo::Json& params);
    void pollProxied(PageHost& host);
    void finish(PageHost& host, const Proxied& p, const ServiceReply& reply);
    void fulfil(const std::string& session, const std::string& requestId, int status, const std::string& contentType,
                const char* cacheControl, const std::string& body);
    void openLink(PageHost& host, const std::string& url);
    void flushEvents();
    void copyFrame(PageHost& host);

    Limits mLimits;
    std::string mUrl, mScript, mPageUrl;
    unsigned mWidth = 0, mHeight = 0;
    bool mTransparent = false, mSoftwareOnly = false;
    std::string mProfile, mStorePath;
    bool mTempProfile = false;

    mutable std::mutex mBrowserMutex;  // guards mBrowser's pointer for browserPid()
    std::unique_ptr<BrowserProcess> mBrowser;
    int mStarts = 0, mFailures = 0;
    bool mGaveUp = false, mShown = false;
    int mGeneration = 0;

    std::string mTargetId, mSession, mMainFrame, mScriptId;
    std::set<std::string> mOtherTargets, mPopups, mChildSessions;
    std::map<int, ReplyHandler> mReplies;
    int mContext = 0;
    std::string mContextUnique;
    bool mReadyPending = false, mReady = false;
    std::deque<Call> mCalls;

    int mPing = 0;
    Clock::time_point mPingSent;
    // The screencast drops a change made while a frame waits for its acknowledgement, so a while
    // after the last frame (or after one that did not fit the surface) the current picture is
    // asked for once more; a picture equal to the one shown ends it, so an idle page gets no
    // frames.
    bool mSettlePending = false;
    Clock::time_point mSettleAt;
    // At rest the full-size stream goes: its buffers in the browser (a frame in its shared
    // memory and one in its heap) would stay for a picture that does not change. A stream of
    // tiny frames, which the browser sends on any change whatever made it (the news frame, an
    // image, an animation), takes its place until the page changes. Its first frame only says
    // the watch is live; a while later the full picture is asked for once, to cover a change
    // made while the streams were swapped (full frames again if it differs). The browser draws
    // the page anew for that, which the watch sends as one tiny frame of its own.
    Cast mCast = Cast::Full;
    bool mWatchLive = false, mRestPending = false, mCheckPending = false, mRedrawExpected = false;
    bool mCheckInFlight = false, mSkipCheck = false;
    Clock::time_point mRestAt, mCheckAt, mRedrawDeadline;

    // Requests for the application's hosts: the proxy this browser was started with, and the
    // transfers under way, each answered in the session it was paused in.
    struct Proxied {
        std::string session, requestId, shownUrl;
        bool document = false;
        std::unique_ptr<ServiceTransfer> transfer;
    };
    std::shared_ptr<const ServiceProxy> mProxy;
    std::vector<Proxied> mProxied;

    std::mutex mEventMutex;
    std::deque<std::pair<std::string, std::vector<Value>>> mEvents;

    // Double clicks: the library's records carry no click count.
    Clock::time_point mLastPress;
    int mPressX = 0, mPressY = 0, mPressButton = -2, mClickCount = 0;
};

} // namespace Coherent::UI::backend
