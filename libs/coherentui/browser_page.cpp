#include "browser_page.h"

#include "qo/special_dir.h"
#include "qo/strutil.h"

#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

namespace Coherent::UI::backend {

namespace {

const std::string kOrigin = "https://coui.invalid";
const std::string kCallPrefix = kOrigin + "/__call/";
// How long after the last frame (or one that did not fit) the current picture is asked for again,
// and how long a page shows nothing new before it counts as at rest.
constexpr auto kSettleDelay = std::chrono::milliseconds(300);
// The largest side of the frames that watch a page at rest: enough for the browser to send one on
// every change, too small to cost anything.
constexpr int kWatchSide = 16;

// [SECTION] The page's script API

// Runs in the page's main frame before any of its scripts. engine.call travels as a request to
// kCallPrefix + name that the browser pauses and the library answers; events arrive through
// engine.__vorn.dispatch as values.
const char* const kEngineScript = R"JS((function () {
  if (window.top !== window || window.engine) return;
  var listeners = new Map();
  var resolveReady, isReady = false;
  var ready = new Promise(function (resolve) { resolveReady = resolve; });
  function dispatch(name, args) {
    var list = listeners.get(name);
    if (!list) return;
    Array.from(list).forEach(function (fn) {
      try { fn.apply(null, args); } catch (e) { console.error(e && e.stack ? e.stack : String(e)); }
    });
  }
  var engine = {
    call: function (name) {
      var args = Array.prototype.slice.call(arguments, 1);
      return new Promise(function (resolve, reject) {
        var body;
        try { body = JSON.stringify(args); } catch (e) {
          reject(new Error("engine.call(" + name + "): the arguments cannot be sent: " + e.message));
          return;
        }
        var xhr = new XMLHttpRequest();
        xhr.open("POST", "https://coui.invalid/__call/" + encodeURIComponent(String(name)));
        xhr.setRequestHeader("Content-Type", "text/plain;charset=UTF-8");
        xhr.onload = function () {
          var answer;
          try { answer = JSON.parse(xhr.responseText); } catch (e) { answer = null; }
          if (!Array.isArray(answer)) reject(new Error("engine.call(" + name + "): no answer"));
          else if (answer[0] === true) resolve(answer.length > 1 ? answer[1] : undefined);
          else reject(new Error(String(answer[1])));
        };
        xhr.onerror = function () { reject(new Error("engine.call(" + name + "): the call did not reach the application")); };
        xhr.send(body);
      });
    },
    on: function (name, fn) {
      if (typeof fn !== "function") return;
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(fn);
      // Late listeners of "Ready" still hear of it.
      if (name === "Ready" && isReady) Promise.resolve().then(function () {
        var list = listeners.get("Ready");
        if (list && list.has(fn)) fn();
      });
    },
    off: function (name, fn) {
      var list = listeners.get(name);
      if (list) list.delete(fn);
    },
    ready: ready
  };
  Object.defineProperty(engine, "__vorn", { value: Object.freeze({
    dispatch: dispatch,
    ready: function () {
      // After the document's own scripts, so that their listeners are in place.
      function signal() { isReady = true; resolveReady(); dispatch("Ready", []); }
      if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", signal, { once: true });
      else signal();
    }
  }) });
  Object.defineProperty(window, "engine", { value: Object.freeze(engine), enumerable: true });
})();
)JS";

const char* const kDispatchFunction = "function (name, args) { window.engine.__vorn.dispatch(name, JSON.parse(args)); }";
const char* const kReadyFunction = "function () { window.engine.__vorn.ready(); }";

std::mutex gOpenerMutex;
std::function<void(const std::string&)> gOpener;

std::mutex gProxyMutex;
std::shared_ptr<const ServiceProxy> gProxy;

std::mutex gClosingMutex;
// Never destroyed: a closing browser's thread may still run when the program ends.
std::vector<std::thread>& closingBrowsers() {
    static auto* threads = new std::vector<std::thread>;
    return *threads;
}

std::mutex gProfileMutex;
std::set<std::string> gProfilesInUse;

qo::Json str(const std::string& s) {
    try {
        return qo::Json::makeString(s);
    } catch (const std::exception&) {
        // Not UTF-8: the bytes outside ASCII become U+FFFD.
        std::string clean;
        for (unsigned char c : s) clean += c < 0x80 ? std::string(1, char(c)) : std::string("\xEF\xBF\xBD");
        return qo::Json::makeString(clean);
    }
}

qo::Json num(double d) { return qo::Json::makeNumber(d); }

qo::Json obj(std::initializer_list<std::pair<const char*, qo::Json>> members) {
    qo::Json o = qo::Json::makeObject();
    for (auto& [k, v] : members) o.set(k, v);
    return o;
}

std::string text(const qo::Json& j) {
    std::ostringstream out;
    j.writeTo(out);
    return out.str();
}

qo::Json toJson(const Value& v) {
    if (const bool* b = std::get_if<bool>(&v)) return qo::Json::makeBoolean(*b);
    if (const double* d = std::get_if<double>(&v)) return num(*d);
    if (const std::string* s = std::get_if<std::string>(&v)) return str(*s);
    return qo::Json();
}

bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

std::string percentDecode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && isxdigit(uint8_t(s[i + 1])) && isxdigit(uint8_t(s[i + 2]))) {
            out += char(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The address the browser loads for a view's URL: coui://X/... is served as kOrigin/X/....
std::string pageAddress(const std::string& url) {
    if (startsWith(url, "coui://")) return kOrigin + "/" + url.substr(7);
    return url;
}

const char* mimeType(const std::string& path) {
    static const std::map<std::string, const char*> kTypes = {
        {"html", "text/html; charset=utf-8"}, {"htm", "text/html; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"}, {"mjs", "text/javascript; charset=utf-8"},
        {"css", "text/css; charset=utf-8"}, {"json", "application/json"},
        {"txt", "text/plain; charset=utf-8"}, {"xml", "application/xml"},
        {"svg", "image/svg+xml"}, {"png", "image/png"}, {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"},
        {"gif", "image/gif"}, {"webp", "image/webp"}, {"ico", "image/x-icon"}, {"bmp", "image/bmp"},
        {"woff", "font/woff"}, {"woff2", "font/woff2"}, {"ttf", "font/ttf"}, {"otf", "font/otf"},
        {"wasm", "application/wasm"}, {"mp3", "audio/mpeg"}, {"ogg", "audio/ogg"}, {"wav", "audio/wav"},
        {"mp4", "video/mp4"}, {"webm", "video/webm"},
    };
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "application/octet-stream";
    std::string ext = path.substr(dot + 1);
    for (char& c : ext) c = char(tolower(uint8_t(c)));
    auto it = kTypes.find(ext);
    return it == kTypes.end() ? "application/octet-stream" : it->second;
}

int modifiers(const EventModifiersState& m) {
    return (m.IsAltDown ? 1 : 0) | (m.IsCtrlDown ? 2 : 0) | (m.IsMetaDown ? 4 : 0) | (m.IsShiftDown ? 8 : 0);
}

// DOM key and code names of the keys a page reacts to on key-down; letters and digits as typed
// on a US layout.
void keyNames(int vk, bool shift, std::string& key, std::string& code) {
    static const std::map<int, std::pair<const char*, const char*>> kKeys = {
        {8, {"Backspace", "Backspace"}}, {9, {"Tab", "Tab"}}, {13, {"Enter", "Enter"}},
        {16, {"Shift", "ShiftLeft"}}, {17, {"Control", "ControlLeft"}}, {18, {"Alt", "AltLeft"}},
        {20, {"CapsLock", "CapsLock"}}, {27, {"Escape", "Escape"}}, {32, {" ", "Space"}},
        {33, {"PageUp", "PageUp"}}, {34, {"PageDown", "PageDown"}}, {35, {"End", "End"}},
        {36, {"Home", "Home"}}, {37, {"ArrowLeft", "ArrowLeft"}}, {38, {"ArrowUp", "ArrowUp"}},
        {39, {"ArrowRight", "ArrowRight"}}, {40, {"ArrowDown", "ArrowDown"}}, {45, {"Insert", "Insert"}},
        {46, {"Delete", "Delete"}}, {91, {"Meta", "MetaLeft"}}, {93, {"ContextMenu", "ContextMenu"}},
    };
    auto it = kKeys.find(vk);
    if (it != kKeys.end()) {
        key = it->second.first;
        code = it->second.second;
    } else if (vk >= 'A' && vk <= 'Z') {
        key = std::string(1, char(shift ? vk : vk - 'A' + 'a'));
        code = std::string("Key") + char(vk);
    } else if (vk >= '0' && vk <= '9') {
        key = std::string(1, char(vk));
        code = std::string("Digit") + char(vk);
    } else if (vk >= 112 && vk <= 123) {
        key = code = "F" + std::to_string(vk - 111);
    }
}

const char* buttonName(MouseEventData::MouseButton b) {
    switch (b) {
    case MouseEventData::ButtonLeft: return "left";
    case MouseEventData::ButtonMiddle: return "middle";
    case MouseEventData::ButtonRight: return "right";
    default: return "none";
    }
}

int pressedButtons(const EventMouseModifiersState& m) {
    return (m.IsLeftButtonDown ? 1 : 0) | (m.IsRightButtonDown ? 2 : 0) | (m.IsMiddleButtonDown ? 4 : 0);
}

} // namespace

PageFactory browserPageFactory() {
    return [] { return std::make_shared<BrowserPage>(); };
}

void waitForClosingBrowsers() {
    std::vector<std::thread> closing;
    {
        std::lock_guard<std::mutex> lock(gClosingMutex);
        closing.swap(closingBrowsers());
    }
    for (std::thread& t : closing) t.join();
}

void setLinkOpener(std::function<void(const std::string&)> opener) {
    std::lock_guard<std::mutex> lock(gOpenerMutex);
    gOpener = std::move(opener);
}

void setServiceProxy(ServiceProxy proxy) {
    std::vector<std::string> origins;
    for (const std::string& o : proxy.origins) {
        std::string origin = urlOrigin(o);
        if (!origin.empty()) origins.push_back(origin);
    }
    proxy.origins = std::move(origins);
    std::shared_ptr<const ServiceProxy> shared;
    if (!proxy.origins.empty() && proxy.fetch) shared = std::make_shared<const ServiceProxy>(std::move(proxy));
    std::lock_guard<std::mutex> lock(gProxyMutex);
    gProxy = std::move(shared);
}

std::string urlOrigin(const std::string& url) {
    size_t colon = url.find("://");
    if (colon == std::string::npos) return std::string();
    std::string scheme = url.substr(0, colon);
    for (char& c : scheme) c = char(tolower(uint8_t(c)));
    if (scheme != "http" && scheme != "https") return std::string();
    std::string authority = url.substr(colon + 3);
    authority = authority.substr(0, authority.find_first_of("/?#\\"));
    if (size_t at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
    for (char& c : authority) c = char(tolower(uint8_t(c)));
    // The port follows the last colon, unless that colon is inside an IPv6 address.
    size_t portAt = authority.rfind(':');
    if (portAt != std::string::npos && authority.find(']', portAt) == std::string::npos) {
        std::string port = authority.substr(portAt + 1);
        if ((scheme == "https" && port == "443") || (scheme == "http" && port == "80") || port.empty())
            authority.resize(portAt);
    }
    if (authority.empty()) return std::string();
    return scheme + "://" + authority;
}

BrowserPage::~BrowserPage() { unload(); }

pid_t BrowserPage::browserPid() const {
    std::lock_guard<std::mutex> lock(mBrowserMutex);
    return mBrowser ? mBrowser->pid() : -1;
}

int BrowserPage::browserStarts() const {
    std::lock_guard<std::mutex> lock(mBrowserMutex);
    return mStarts;
}

// [SECTION] The browser's life

void BrowserPage::load(PageHost& host, const std::string& url, const std::string& script) {
    bool scriptChanged = script != mScript;
    mUrl = url;
    mScript = script;
    mPageUrl = pageAddress(url);
    const ViewInfo& info = host.viewInfo();
    mWidth = unsigned(info.Width > 0 ? info.Width : 1);
    mHeight = unsigned(info.Height > 0 ? info.Height : 1);
    mTransparent = info.IsTransparent;
    mSoftwareOnly = info.SoftwareRenderingRequested || info.ForceSoftwareRendering;
    mStorePath = host.systemInfo().localStoragePath;
    if (!mBrowser) {
        startBrowser(host);
        return;
    }
    if (mSession.empty()) return;  // still setting up: it navigates when ready
    if (!scriptChanged) return navigate();
    if (!mScriptId.empty()) sendToPage("Page.removeScriptToEvaluateOnNewDocument", obj({{"identifier", str(mScriptId)}}));
    mScriptId.clear();
    setUpPage();  // navigates once the new script is in place
}

void BrowserPage::startBrowser(PageHost& host) {
    if (mGaveUp) return;
    std::string executable = findBrowser();
    if (executable.empty()) {
        mGaveUp = true;
        host.error("No browser found to show the page in (chromium)");
        return;
    }
    if (mProfile.empty()) {
        std::lock_guard<std::mutex> lock(gProfileMutex);
        if (mStorePath.empty()) {
            std::string dir = qo::getTempDir() + "vorn-browser-XXXXXX";
            if (mkdtemp(dir.data())) mProfile = dir;
            mTempProfile = true;
        } else {
            // A browser holds its profile for itself: a second view in this process gets another.
            std::string base = mStorePath + "/browser";
            mProfile = base;
            for (int n = 2; gProfilesInUse.count(mProfile); ++n) mProfile = base + "-" + std::to_string(n);
        }
        gProfilesInUse.insert(mProfile);
        std::error_code ec;
        std::filesystem::create_directories(mProfile, ec);
    }
    auto browser = std::make_unique<BrowserProcess>();
    std::string error;
    BrowserProcess::Options options{executable, mProfile, mSoftwareOnly};
    if (!browser->start(options, error)) {
        mGaveUp = true;
        host.error("The page's browser could not be started: " + error);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mBrowserMutex);
        mBrowser = std::move(browser);
        ++mStarts;
    }
    mPing = 0;
    mPingSent = Clock::time_point();
    mShown = false;
    {
        std::lock_guard<std::mutex> lock(gProxyMutex);
        mProxy = gProxy;
    }
    // Every page target but ours is a window the page tried to open.
    send("Target.setDiscoverTargets", obj({{"discover", qo::Json::makeBoolean(true)}}));
    // The page itself may load frames from this machine and the local network (a development
    // service on loopback). The permission's name differs between versions.
    for (const char* permission : {"localNetworkAccess", "localNetwork", "loopbackNetwork"}) {
        qo::Json list = qo::Json::makeArray();
        list.push_back(str(permission));
        send("Browser.grantPermissions", obj({{"origin", str(kOrigin)}, {"permissions", list}}));
    }
    send("Target.getTargets", qo::Json(), [this](PageHost& h, const BrowserMessage& m) {
        qo::Json infos = m.result.get("targetInfos");
        std::string first;
        for (size_t i = 0; infos.isArray() && i < infos.arrayLength(); ++i) {
            qo::Json info = infos.get(i);
            if (info.get("type").asString() == "page" && first.empty()) first = info.get("targetId").asString();
        }
        if (!first.empty()) return attach(h, first);
        // Its first window is not there yet: a window of our own then.
        send("Target.createTarget", obj({{"url", str("about:blank")}}), [this](PageHost& h2, const BrowserMessage& r) {
            std::string id = r.result.get("targetId").asString();
            if (id.empty()) return replaceBrowser(h2, "The page's browser opened no page");
            attach(h2, id);
        });
    });
}

void BrowserPage::attach(PageHost&, const std::string& targetId) {
    mTargetId = targetId;
    mMainFrame = targetId;  // a page target's main frame has the target's id
    mOtherTargets.erase(targetId);
    send("Target.attachToTarget", obj({{"targetId", str(targetId)}, {"flatten", qo::Json::makeBoolean(true)}}),
         [this](PageHost& h, const BrowserMessage& m) {
             mSession = m.result.get("sessionId").asString();
             if (mSession.empty()) {
                 replaceBrowser(h, "The page's browser refused the page");
                 return;
             }
             setUpPage();
         });
}

// Ends by navigating to the page.
void BrowserPage::setUpPage() {
    // Frames of other sites run apart (and workers): each is attached before it runs, so that its
    // requests for the page's origin are held too, and refused.
    sendToPage("Target.setAutoAttach", obj({{"autoAttach", qo::Json::makeBoolean(true)},
                                            {"waitForDebuggerOnStart", qo::Json::makeBoolean(true)},
                                            {"flatten", qo::Json::makeBoolean(true)}}));
    sendToPage("Page.enable", qo::Json());
    sendToPage("Runtime.enable", qo::Json());
    sendToPage("Fetch.enable", obj({{"patterns", fetchPatterns(true)}}));
    if (mTransparent) {
        qo::Json clear = obj({{"r", num(0)}, {"g", num(0)}, {"b", num(0)}, {"a", num(0)}});
        sendToPage("Emulation.setDefaultBackgroundColorOverride", obj({{"color", clear}}));
    }
    // The view's script runs at global scope, after the engine and before the page's scripts.
    std::ostringstream source;
    source << kEngineScript;
    if (!mScript.empty()) source << "if (window.top === window) (0, eval)(" << qo::JsonQuote(mScript) << ");\n";
    showSize();
    // Navigating only once the script is in place: before that a new document may miss it.
    sendToPage("Page.addScriptToEvaluateOnNewDocument", obj({{"source", str(source.str())}}),
               [this](PageHost&, const BrowserMessage& m) {
                   mScriptId = m.result.get("identifier").asString();
                   navigate();
               });
}

void BrowserPage::showSize() {
    sendToPage("Emulation.setDeviceMetricsOverride", obj({{"width", num(mWidth)}, {"height", num(mHeight)},
                                                          {"deviceScaleFactor", num(1)},
                                                          {"mobile", qo::Json::makeBoolean(false)}}));
    startScreencast();
}

void BrowserPage::startScreencast(Cast cast) {
    mCast = cast;
    mWatchLive = mRestPending = mCheckPending = mCheckInFlight = mRedrawExpected = false;
    mRedrawDeadline = Clock::time_point();
    const bool watch = cast == Cast::Watch;
    sendToPage("Page.stopScreencast", qo::Json());
    sendToPage("Page.startScreencast",
               obj({{"format", str("png")}, {"maxWidth", num(watch ? kWatchSide : int(mWidth))},
                    {"maxHeight", num(watch ? kWatchSide : int(mHeight))}, {"everyNthFrame", num(1)}}));
}

// Something may change the page (input, events, answers): full-size frames again, without waiting
// for a tiny one to say so.
void BrowserPage::wake() {
    mSkipCheck = false;
    if (mCast == Cast::Watch) startScreencast();
}

// The full picture once, now that the watch is live: a change made after the last full frame and
// before the watch began is in it, and would otherwise never be shown: full frames again then.
void BrowserPage::checkAtRest() {
    // The browser draws the page anew for it, which the watch sees as one change.
    mRedrawExpected = mCheckInFlight = true;
    const int generation = mGeneration;
    sendToPage("Page.captureScreenshot", obj({{"format", str("png")}}), [this, generation](PageHost& h,
                                                                                          const BrowserMessage& m) {
        if (generation != mGeneration || mCast != Cast::Watch) return;  // full frames again already
        mCheckInFlight = false;
        // A redraw that never came must not hide the next change.
        mRedrawDeadline = Clock::now() + kSettleDelay;
        Frame frame;
        if (!decodePng(base64Decode(m.result.get("data").asString()), frame)) return;
        unsigned w = 0, h2 = 0;
        uint8_t* pixels = h.surface(w, h2);
        if (!pixels || frame.width != w || frame.height != h2) return;
        if (memcmp(pixels, frame.bgra.data(), frame.bgra.size()) == 0) return;
        // The frames show the picture. Should a screenshot never match them, the next rest
        // goes without this check rather than round again.
        wake();
        mSkipCheck = true;
    });
}

void BrowserPage::navigate() {
    mContext = 0;
    mReady = mReadyPending = false;
    sendToPage("Page.navigate", obj({{"url", str(mPageUrl)}}), [this](PageHost& h, const BrowserMessage& m) {
        std::string failed = m.result.get("errorText").asString();
        if (!failed.empty()) h.error("Failed to load " + mUrl + ": " + failed);
    });
}

void BrowserPage::stopBrowser(std::chrono::milliseconds grace) {
    std::unique_ptr<BrowserProcess> browser;
    {
        std::lock_guard<std::mutex> lock(mBrowserMutex);
        browser = std::move(mBrowser);
    }
    if (browser) browser->stop(grace);
    ++mGeneration;
    mTargetId.clear();
    mSession.clear();
    mMainFrame.clear();
    mScriptId.clear();
    mOtherTargets.clear();
    mPopups.clear();
    mChildSessions.clear();
    mProxied.clear();  // their transfers stop
    mReplies.clear();
    mCalls.clear();
    mContext = 0;
    mReady = mReadyPending = false;
    mPing = 0;
    mCast = Cast::Full;
    mSettlePending = mWatchLive = mRestPending = mCheckPending = mCheckInFlight = mRedrawExpected = false;
    mSkipCheck = false;
}

void BrowserPage::replaceBrowser(PageHost& host, const std::string& why) {
    host.error(why);
    stopBrowser(std::chrono::milliseconds(0));
    if (++mFailures >= mLimits.maxFailures) {
        mGaveUp = true;
        host.error("The page's browser failed " + std::to_string(mFailures) + " times in a row; no new one is started");
        return;
    }
    startBrowser(host);
}

void BrowserPage::unload() {
    // The browser is asked to close (so that it saves the page's storage) on a thread of its
    // own: a view destroyed during Update must not hold the frame for it.
    std::unique_ptr<BrowserProcess> closing;
    {
        std::lock_guard<std::mutex> lock(mBrowserMutex);
        closing = std::move(mBrowser);
    }
    stopBrowser(std::chrono::milliseconds(0));
    if (mProfile.empty()) return;
    // The profile stays taken until its browser is gone.
    auto release = [profile = mProfile, temporary = mTempProfile] {
        std::lock_guard<std::mutex> lock(gProfileMutex);
        gProfilesInUse.erase(profile);
        if (temporary) {
            std::error_code ec;
            std::filesystem::remove_all(profile, ec);
        }
    };
    mProfile.clear();
    if (!closing) return release();
    std::lock_guard<std::mutex> lock(gClosingMutex);
    closingBrowsers().emplace_back([browser = std::move(closing), release] {
        browser->stop(std::chrono::milliseconds(1500));
        release();
    });
}

int BrowserPage::send(const std::string& method, const qo::Json& params, ReplyHandler onReply) {
    if (!mBrowser) return 0;
    int id = mBrowser->send(method, params);
    if (onReply) mReplies[id] = std::move(onReply);
    return id;
}

int BrowserPage::sendToPage(const std::string& method, const qo::Json& params, ReplyHandler onReply) {
    if (!mBrowser || mSession.empty()) return 0;
    int id = mBrowser->send(method, params, mSession);
    if (onReply) mReplies[id] = std::move(onReply);
    return id;
}

// [SECTION] Each Update

void BrowserPage::advance(PageHost& host) {
    if (!mBrowser) return;
    if (mBrowser->gone()) {
        replaceBrowser(host, "The page's browser exited");
        if (!mBrowser) return;
    }
    std::deque<BrowserMessage> messages = mBrowser->take();
    int generation = mGeneration;
    for (const BrowserMessage& m : messages) {
        if (generation != mGeneration) break;  // the browser was replaced: the rest is stale
        onMessage(host, m);
    }
    if (!mBrowser) return;
    pollProxied(host);

    Clock::time_point now = Clock::now();
    if (mPing && now - mPingSent > (mShown ? mLimits.answerLimit : mLimits.startLimit)) {
        replaceBrowser(host, "The page's browser stopped answering");
        return;
    }
    if (!mPing && now - mPingSent > mLimits.pingInterval) {
        mPingSent = now;
        mPing = send("Browser.getVersion", qo::Json(), [this](PageHost&, const BrowserMessage&) { mPing = 0; });
    }

    if (mReadyPending) {
        mReadyPending = false;
        mReady = mShown = true;
        mFailures = 0;
        host.readyForBindings();
        sendToPage("Runtime.callFunctionOn",
                   obj({{"functionDeclaration", str(kReadyFunction)}, {"executionContextId", num(mContext)}}));
    }
    if (mReady) {
        flushEvents();
        std::deque<Call> calls;
        calls.swap(mCalls);
        for (const Call& c : calls) answer(host, c);
    }
    copyFrame(host);
    if (mSettlePending && Clock::now() >= mSettleAt) {
        mSettlePending = false;
        startScreencast();  // a new start sends the current picture at once
    } else if (mRestPending && Clock::now() >= mRestAt) {
        startScreencast(Cast::Watch);
    } else if (mCheckPending && Clock::now() >= mCheckAt) {
        mCheckPending = false;
        checkAtRest();
    } else if (mRedrawExpected && mRedrawDeadline != Clock::time_point() && Clock::now() >= mRedrawDeadline) {
        mRedrawExpected = false;
    }
}

void BrowserPage::onMessage(PageHost& host, const BrowserMessage& m) {
    if (m.id) {
        auto it = mReplies.find(m.id);
        if (it == mReplies.end()) return;
        ReplyHandler handler = std::move(it->second);
        mReplies.erase(it);
        handler(host, m);
        return;
    }
    const std::string& method = m.method;
    if (method == "Target.targetCreated" || method == "Target.targetInfoChanged") {
        onTarget(host, m.params.get("targetInfo"));
        return;
    }
    if (method == "Target.detachedFromTarget") {
        std::string session = m.params.get("sessionId").asString();
        if (!mSession.empty() && session == mSession) return replaceBrowser(host, "The page's browser closed the page");
        mChildSessions.erase(session);
        std::erase_if(mProxied, [&](const Proxied& p) { return p.session == session; });
        return;
    }
    if (mSession.empty()) return;
    if (method == "Target.attachedToTarget") {
        attachChild(m.params.get("sessionId").asString(), m.params.get("targetInfo").get("type").asString());
        return;
    }
    if (m.session != mSession) {
        if (mChildSessions.count(m.session) && method == "Fetch.requestPaused") onChildRequest(host, m.session, m.params);
        return;
    }
    if (method == "Fetch.requestPaused") {
        onRequest(host, m.params);
    } else if (method == "Runtime.executionContextCreated") {
        qo::Json context = m.params.get("context");
        qo::Json aux = context.get("auxData");
        std::string origin = context.get("origin").asString();
        // The default world of the main frame once the page's own document is in it.
        if (aux.get("frameId").asString() == mMainFrame && aux.get("isDefault").asBoolean() && origin != "" &&
            origin != "null" && origin != "://") {
            mContext = int(context.get("id").asNumber());
            mContextUnique = context.get("uniqueId").asString();
            mReadyPending = true;
            mReady = false;
        }
    } else if (method == "Runtime.executionContextDestroyed") {
        // Matched by unique id: a navigation to another process may report the old document's
        // end after the new one's context, with the same small number.
        if (m.params.get("executionContextUniqueId").asString() == mContextUnique) {
            mContext = 0;
            mReady = mReadyPending = false;
        }
    } else if (method == "Page.frameNavigated") {
        qo::Json frame = m.params.get("frame");
        if (frame.get("parentId").asString().empty()) mMainFrame = frame.get("id").asString(mMainFrame.c_str());
    } else if (method == "Runtime.consoleAPICalled") {
        std::string type = m.params.get("type").asString();
        std::string line;
        qo::Json args = m.params.get("args");
        for (size_t i = 0; args.isArray() && i < args.arrayLength(); ++i) {
            qo::Json a = args.get(i);
            if (i) line += ' ';
            qo::Json v = a.get("value");
            if (v.isString()) line += v.asString();
            else if (a.hasKey("value")) line += text(v);
            else line += a.get("description").asString(a.get("type").asString().c_str());
        }
        Logging::Severity severity = type == "error" || type == "assert" ? Logging::Error
                                     : type == "warning"                  ? Logging::Warning
                                                                          : Logging::Info;
        host.log(severity, line);
    } else if (method == "Runtime.exceptionThrown") {
        qo::Json d = m.params.get("exceptionDetails");
        std::string what = d.get("exception").get("description").asString(d.get("text").asString().c_str());
        host.log(Logging::Error, "Uncaught " + what + " (" + d.get("url").asString() + ":" +
                                     std::to_string(int(d.get("lineNumber").asNumber()) + 1) + ")");
    } else if (method == "Page.loadEventFired") {
        // The screencast may have lost track of the page while its process changed: a new
        // start sends the loaded page at once.
        startScreencast();
    } else if (method == "Inspector.targetCrashed") {
        host.error("The page crashed; it is loaded again");
        navigate();
    }
}

void BrowserPage::onTarget(PageHost& host, const qo::Json& info) {
    std::string id = info.get("targetId").asString();
    if (id.empty() || id == mTargetId || info.get("type").asString() != "page") return;
    if (mTargetId.empty()) {
        mOtherTargets.insert(id);  // there before ours was chosen
        return;
    }
    if (mOtherTargets.count(id)) return;
    // A window the page opened: its address goes to the user's browser, the window goes.
    std::string url = info.get("url").asString();
    if (url.empty() || url == "about:blank") {
        mPopups.insert(id);
        return;
    }
    mPopups.erase(id);
    mOtherTargets.insert(id);
    send("Target.closeTarget", obj({{"targetId", str(id)}}));
    openLink(host, url);
}

void BrowserPage::openLink(PageHost& host, const std::string& url) {
    if (!startsWith(url, "http://") && !startsWith(url, "https://")) {
        host.log(Logging::Warning, "Not opened (not a web address): " + url);
        return;
    }
    std::function<void(const std::string&)> opener;
    {
        std::lock_guard<std::mutex> lock(gOpenerMutex);
        opener = gOpener;
    }
    if (!opener) {
        host.log(Logging::Warning, "No opener for the link " + url);
        return;
    }
    host.log(Logging::Info, "Opening the link " + url + " outside the page");
    opener(url);
}

// [SECTION] Requests: the page's files and its calls

void BrowserPage::onRequest(PageHost& host, const qo::Json& params) {
    std::string id = params.get("requestId").asString();
    qo::Json request = params.get("request");
    std::string url = request.get("url").asString();
    std::string frame = params.get("frameId").asString();
    if (startsWith(url, kCallPrefix)) {
        Call call;
        call.requestId = id;
        std::string name = url.substr(kCallPrefix.size());
        name = name.substr(0, name.find_first_of("?#"));
        call.name = percentDecode(name);
        call.frameId = frame;
        if (request.hasKey("postData")) {
            call.body = request.get("postData").asString();
        } else {
            qo::Json entries = request.get("postDataEntries");
            for (size_t i = 0; entries.isArray() && i < entries.arrayLength(); ++i)
                call.body += base64Decode(entries.get(i).get("bytes").asString());
        }
        // Calls wait for the bindings; the page learns of those through engine.ready.
        mCalls.push_back(std::move(call));
        if (mReady) {
            std::deque<Call> calls;
            calls.swap(mCalls);
            for (const Call& c : calls) answer(host, c);
        }
        return;
    }
    if (url == kOrigin + "/favicon.ico") {
        // Asked for by the browser itself, not by the page: no file of the page's.
        sendToPage("Fetch.fulfillRequest", obj({{"requestId", str(id)}, {"responseCode", num(404)}, {"body", str("")}}));
        return;
    }
    if (startsWith(url, kOrigin + "/")) {
        serve(host, id, url);
        return;
    }
    if (params.get("resourceType").asString() == "Document" && frame == mMainFrame &&
        url.substr(0, url.find('#')) != mPageUrl.substr(0, mPageUrl.find('#'))) {
        // The page would be replaced: the address opens outside instead. An aborted navigation
        // leaves the page as it is (another failure would show an error page in its place).
        sendToPage("Fetch.failRequest", obj({{"requestId", str(id)}, {"errorReason", str("Aborted")}}));
        openLink(host, url);
        return;
    }
    if (proxied(url)) return proxy(host, mSession, params);
    sendToPage("Fetch.continueRequest", obj({{"requestId", str(id)}}));
}

// Every frame's requests for the page's origin; with pageDocuments every document the page's
// own frames load; and every request for the proxy's origins.
qo::Json BrowserPage::fetchPatterns(bool pageDocuments) const {
    qo::Json patterns = qo::Json::makeArray();
    patterns.push_back(obj({{"urlPattern", str(kOrigin + "/*")}, {"requestStage", str("Request")}}));
    if (pageDocuments)
        patterns.push_back(obj({{"urlPattern", str("*")}, {"resourceType", str("Document")}, {"requestStage", str("Request")}}));
    if (mProxy)
        for (const std::string& origin : mProxy->origins)
            patterns.push_back(obj({{"urlPattern", str(origin + "/*")}, {"requestStage", str("Request")}}));
    return patterns;
}

void BrowserPage::attachChild(const std::string& session, const std::string& type) {
    if (session.empty() || !mBrowser) return;
    mChildSessions.insert(session);
    if (type == "iframe") {
        mBrowser->send("Fetch.enable", obj({{"patterns", fetchPatterns(false)}}), session);
        mBrowser->send("Target.setAutoAttach", obj({{"autoAttach", qo::Json::makeBoolean(true)},
                                                    {"waitForDebuggerOnStart", qo::Json::makeBoolean(true)},
                                                    {"flatten", qo::Json::makeBoolean(true)}}),
                       session);
    }
    mBrowser->send("Runtime.enable", qo::Json(), session);
    mBrowser->send("Runtime.runIfWaitingForDebugger", qo::Json(), session);
}

void BrowserPage::onChildRequest(PageHost& host, const std::string& session, const qo::Json& params) {
    std::string id = params.get("requestId").asString();
    std::string url = params.get("request").get("url").asString();
    if (startsWith(url, kCallPrefix)) {
        qo::Json a = qo::Json::makeArray();
        a.push_back(qo::Json::makeBoolean(false));
        a.push_back(str("engine.call: only the page's main frame may call bound functions"));
        reply(id, a, session);
        return;
    }
    if (proxied(url)) return proxy(host, session, params);
    if (!startsWith(url, kOrigin + "/")) {
        mBrowser->send("Fetch.continueRequest", obj({{"requestId", str(id)}}), session);
        return;
    }
    // The page's files are the page's: other sites' frames get none.
    mBrowser->send("Fetch.fulfillRequest", obj({{"requestId", str(id)}, {"responseCode", num(404)}, {"body", str("")}}),
                   session);
}

bool BrowserPage::proxied(const std::string& url) const {
    if (!mProxy) return false;
    std::string origin = urlOrigin(url);
    for (const std::string& o : mProxy->origins)
        if (o == origin) return true;
    return false;
}

void BrowserPage::proxy(PageHost& host, const std::string& session, const qo::Json& params) {
    Proxied p;
    p.session = session;
    p.requestId = params.get("requestId").asString();
    qo::Json request = params.get("request");
    std::string url = request.get("url").asString();
    // The query may hold a session ticket: what is logged ends before it.
    p.shownUrl = url.substr(0, url.find_first_of("?#"));
    p.document = params.get("resourceType").asString() == "Document";
    ServiceReply failed;
    if (request.get("method").asString() != "GET") {
        failed.error = "only GET requests are answered, not " + request.get("method").asString();
    } else {
        try {
            p.transfer = mProxy->fetch(ServiceRequest{url, p.document});
            if (!p.transfer) failed.error = "the transfer could not be started";
        } catch (const std::exception& e) {
            failed.error = e.what();
        }
    }
    if (p.transfer) mProxied.push_back(std::move(p));
    else finish(host, p, failed);
}

void BrowserPage::pollProxied(PageHost& host) {
    for (auto it = mProxied.begin(); it != mProxied.end();) {
        ServiceReply r;
        if (!it->transfer->poll(r)) {
            ++it;
            continue;
        }
        Proxied p = std::move(*it);
        it = mProxied.erase(it);
        finish(host, p, r);
    }
}

void BrowserPage::finish(PageHost& host, const Proxied& p, const ServiceReply& r) {
    if (r.error.empty() && r.status >= 200 && r.status < 300) {
        std::string path = p.shownUrl.substr(urlOrigin(p.shownUrl).size());
        std::string type = p.document ? "text/html; charset=utf-8" : mimeType(path);
        if (type == "application/octet-stream") type.clear();  // the browser's sniffing knows better
        fulfil(p.session, p.requestId, r.status, type, "no-store", r.body);
        return;
    }
    std::string reason = !r.error.empty() ? r.error
                         : r.status >= 300 && r.status < 400
                             ? "the host answered with status " + std::to_string(r.status) + " (a redirect, not followed)"
                             : "the host answered with status " + std::to_string(r.status);
    host.log(Logging::Warning, "Could not load " + p.shownUrl + " for the page: " + reason);
    if (p.document) {
        fulfil(p.session, p.requestId, 200, "text/html; charset=utf-8", "no-store", mProxy->unavailablePage);
    } else if (mBrowser) {
        mBrowser->send("Fetch.failRequest", obj({{"requestId", str(p.requestId)}, {"errorReason", str("Failed")}}),
                       p.session);
    }
}

void BrowserPage::fulfil(const std::string& session, const std::string& requestId, int status,
                         const std::string& contentType, const char* cacheControl, const std::string& body) {
    if (!mBrowser) return;
    qo::Json headers = qo::Json::makeArray();
    if (!contentType.empty()) headers.push_back(obj({{"name", str("Content-Type")}, {"value", str(contentType)}}));
    headers.push_back(obj({{"name", str("Cache-Control")}, {"value", str(cacheControl)}}));
    mBrowser->send("Fetch.fulfillRequest", obj({{"requestId", str(requestId)}, {"responseCode", num(status)},
                                                {"responseHeaders", headers}, {"body", str(base64Encode(body))}}),
                   session);
}

void BrowserPage::serve(PageHost& host, const std::string& requestId, const std::string& url) {
    std::string path = url.substr(kOrigin.size() + 1);
    path = percentDecode(path.substr(0, path.find_first_of("?#")));
    std::string bytes;
    bool found = host.readFile("coui://" + path, bytes);
    if (!found) bytes.clear();
    fulfil(mSession, requestId, found ? 200 : 404, found ? mimeType(path) : "text/plain", "no-cache", bytes);
}

void BrowserPage::reply(const std::string& requestId, const qo::Json& body, const std::string& session) {
    fulfil(session.empty() ? mSession : session, requestId, 200, "application/json", "no-store", text(body));
}

void BrowserPage::answer(PageHost& host, const Call& call) {
    auto refuse = [&](const std::string& why) {
        qo::Json a = qo::Json::makeArray();
        a.push_back(qo::Json::makeBoolean(false));
        a.push_back(str(why));
        reply(call.requestId, a);
    };
    if (call.frameId != mMainFrame) {
        host.log(Logging::Warning, "Refused a call of " + call.name + " from a frame other than the page's");
        return refuse("engine.call(" + call.name + "): only the page's main frame may call bound functions");
    }
    std::vector<Value> args;
    try {
        std::istringstream in(call.body);
        qo::Json list = qo::Json::readFrom(in);
        if (!list.isArray()) throw std::runtime_error("not a list");
        for (size_t i = 0; i < list.arrayLength(); ++i) {
            qo::Json a = list.get(i);
            switch (a.type()) {
            case qo::Json::TYPE_Null: args.emplace_back(std::monostate{}); break;
            case qo::Json::TYPE_Boolean: args.emplace_back(a.asBoolean()); break;
            case qo::Json::TYPE_Number: args.emplace_back(a.asNumber()); break;
            case qo::Json::TYPE_String: args.emplace_back(a.asString()); break;
            default:
                return refuse("engine.call(" + call.name + "): argument " + std::to_string(i + 1) +
                              " is not a string, number, boolean or null");
            }
        }
    } catch (const std::exception&) {
        return refuse("engine.call(" + call.name + "): the arguments could not be read");
    }
    CallResult r = host.call(call.name, args);
    wake();
    if (!r.bound) return refuse("engine.call(" + call.name + "): no function is bound under that name");
    if (r.failed) return refuse("engine.call(" + call.name + "): the arguments do not match the function's");
    qo::Json a = qo::Json::makeArray();
    a.push_back(qo::Json::makeBoolean(true));
    if (r.returned) a.push_back(toJson(r.value));
    reply(call.requestId, a);
}

// [SECTION] Events

void BrowserPage::scriptEvent(const std::string& name, const std::vector<Value>& args) {
    std::lock_guard<std::mutex> lock(mEventMutex);
    // A page that never gets ready (no browser) must not gather events without end.
    if (mEvents.size() >= 10000) mEvents.pop_front();
    mEvents.emplace_back(name, args);
}

void BrowserPage::flushEvents() {
    std::deque<std::pair<std::string, std::vector<Value>>> events;
    {
        std::lock_guard<std::mutex> lock(mEventMutex);
        events.swap(mEvents);
    }
    if (!events.empty()) wake();
    for (auto& [name, args] : events) {
        qo::Json values = qo::Json::makeArray();
        for (const Value& v : args) values.push_back(toJson(v));
        // Name and arguments travel as values; the page parses the list with JSON.parse.
        qo::Json callArgs = qo::Json::makeArray();
        callArgs.push_back(obj({{"value", str(name)}}));
        callArgs.push_back(obj({{"value", str(text(values))}}));
        sendToPage("Runtime.callFunctionOn", obj({{"functionDeclaration", str(kDispatchFunction)},
                                                  {"executionContextId", num(mContext)},
                                                  {"arguments", callArgs}}));
    }
}

// [SECTION] Frames, size and input

void BrowserPage::copyFrame(PageHost& host) {
    std::shared_ptr<Frame> frame = mBrowser->takeFrame();
    if (!frame) return;
    unsigned w = 0, h = 0;
    uint8_t* pixels = host.surface(w, h);
    if (mCast == Cast::Watch && (frame->width != w || frame->height != h)) {
        // A tiny frame: the first says the watch is live, any other that the page changed.
        frame.reset();
        mBrowser->releaseSpares();
        if (!mWatchLive) {
            mWatchLive = true;
            mCheckPending = !mSkipCheck;
            mSkipCheck = false;
            mCheckAt = Clock::now() + kSettleDelay;
            return;
        }
        if (mRedrawExpected) {
            mRedrawExpected = false;  // the check's own
            return;
        }
        return wake();
    }
    if (!pixels || frame->width != w || frame->height != h) {
        // From before a resize, or scaled into the screencast's new limits while the page still
        // had its old size. The browser sends nothing more while the page stays as it is, so the
        // picture is asked for again a while later, until one fits.
        mBrowser->recycle(std::move(frame));
        if (!mSettlePending) {
            mSettlePending = true;
            mSettleAt = Clock::now() + kSettleDelay;
        }
        return;
    }
    if (memcmp(pixels, frame->bgra.data(), frame->bgra.size()) == 0) {
        // Nothing new: the page has settled (a new start sends the picture shown, at times more
        // than once). Nothing is drawn until it changes, so the frames' memory goes back; with
        // nothing new for a while more, the page is at rest.
        frame.reset();
        mBrowser->releaseSpares();
        if (mCast == Cast::Full && !mSettlePending && !mRestPending) {
            mRestPending = true;
            mRestAt = Clock::now() + kSettleDelay;
        }
        return;
    }
    memcpy(pixels, frame->bgra.data(), frame->bgra.size());
    host.frameComplete();
    // No frame is kept for the next decode: while the page keeps changing (a progress bar) a
    // kept one would stay beside the surface, a frame's size, for as long as it changes.
    frame.reset();
    mBrowser->releaseSpares();
    mSettlePending = true;
    mSettleAt = Clock::now() + kSettleDelay;
    mRestPending = false;
    wake();
}

void BrowserPage::resized(unsigned width, unsigned height) {
    mWidth = width ? width : 1;
    mHeight = height ? height : 1;
    if (!mSession.empty()) showSize();
}

void BrowserPage::keyEvent(const KeyEventData& event) {
    if (mSession.empty()) return;
    qo::Json p = qo::Json::makeObject();
    p.set("modifiers", num(modifiers(event.Modifiers)));
    if (event.Type == KeyEventData::Char) {
        std::string t;
        if (event.KeyCode == 13)
            t = "\r";
        else
            qo::appendUtf8(t, uint32_t(event.KeyCode) & 0xFFFF);
        p.set("type", str("char"));
        p.set("text", str(t));
        p.set("unmodifiedText", str(t));
        p.set("key", str(event.KeyCode == 13 ? std::string("Enter") : t));
        p.set("windowsVirtualKeyCode", num(event.KeyCode));
    } else if (event.Type == KeyEventData::KeyDown || event.Type == KeyEventData::KeyUp) {
        std::string key, code;
        keyNames(event.KeyCode, event.Modifiers.IsShiftDown, key, code);
        p.set("type", str(event.Type == KeyEventData::KeyDown ? "rawKeyDown" : "keyUp"));
        p.set("windowsVirtualKeyCode", num(event.KeyCode));
        p.set("nativeVirtualKeyCode", num(event.KeyCode));
        if (!key.empty()) p.set("key", str(key));
        if (!code.empty()) p.set("code", str(code));
        p.set("autoRepeat", qo::Json::makeBoolean(event.IsAutoRepeat));
        p.set("isKeypad", qo::Json::makeBoolean(event.IsNumPad));
    } else {
        return;
    }
    sendToPage("Input.dispatchKeyEvent", p);
    wake();
}

void BrowserPage::mouseEvent(const MouseEventData& event) {
    if (mSession.empty()) return;
    qo::Json p = qo::Json::makeObject();
    p.set("x", num(event.X));
    p.set("y", num(event.Y));
    p.set("modifiers", num(modifiers(event.Modifiers)));
    p.set("buttons", num(pressedButtons(event.MouseModifiers)));
    switch (event.Type) {
    case MouseEventData::MouseDown: {
        Clock::time_point now = Clock::now();
        bool again = event.Button == mPressButton && now - mLastPress < std::chrono::milliseconds(500) &&
                     std::abs(event.X - mPressX) <= 4 && std::abs(event.Y - mPressY) <= 4;
        mClickCount = again ? std::min(mClickCount + 1, 3) : 1;
        mLastPress = now;
        mPressX = event.X;
        mPressY = event.Y;
        mPressButton = event.Button;
        p.set("type", str("mousePressed"));
        p.set("button", str(buttonName(event.Button)));
        p.set("clickCount", num(mClickCount));
        break;
    }
    case MouseEventData::MouseUp:
        p.set("type", str("mouseReleased"));
        p.set("button", str(buttonName(event.Button)));
        p.set("clickCount", num(event.Button == mPressButton ? mClickCount : 1));
        break;
    case MouseEventData::MouseWheel:
        // The records' wheel points up and left; the browser's, down and right, in pixels.
        p.set("type", str("mouseWheel"));
        p.set("deltaX", num(-double(event.WheelX) * 4));
        p.set("deltaY", num(-double(event.WheelY) * 4));
        break;
    default:
        p.set("type", str("mouseMoved"));
        p.set("button", str(event.MouseModifiers.IsLeftButtonDown     ? "left"
                            : event.MouseModifiers.IsRightButtonDown  ? "right"
                            : event.MouseModifiers.IsMiddleButtonDown ? "middle"
                                                                      : "none"));
        break;
    }
    sendToPage("Input.dispatchMouseEvent", p);
    wake();
}

} // namespace Coherent::UI::backend
