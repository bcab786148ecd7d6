// The UI library core: system start-up, views, surfaces, file requests and the binding glue.
// Everything runs on the caller's thread; the page runs behind the seam of page.h.
#include "coherentui.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <vector>

#include "browser_page.h"
#include "page.h"

namespace Coherent::UI {

using backend::CallResult;
using backend::Page;
using backend::PageFactory;
using backend::PageHost;
using backend::Value;

namespace {

// The factory and the flag change together: browser is true exactly while the factory is the one
// from browserPageFactory(), and InitializeUISystem goes by it to decide whether a browser must be
// installed.
struct FactorySlot {
    PageFactory factory = backend::browserPageFactory();
    bool browser = true;
};

FactorySlot& factorySlot() {
    // Built on the first call, so a factory set from another file's static initializer still finds
    // a constructed slot.
    static FactorySlot slot;
    return slot;
}

PageFactory& pageFactory() { return factorySlot().factory; }

// Encodes each wchar_t as one whole code point, in one to four bytes by size. U+20AC takes the
// three-byte branch: 0x20AC >> 12 is 2, giving E2; the middle six bits are 2, giving 82; the low
// six are 2C, giving AC. Null gives an empty string, which the optional paths and the script rely
// on.
std::string toUtf8(const wchar_t* w) {
    std::string out;
    if (!w) return out;
    for (; *w; ++w) {
        uint32_t c = uint32_t(*w);
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | ((c >> 18) & 0x07));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// The way back from toUtf8: the lead byte tells how many bytes follow and keeps its low bits, and
// each further byte adds six. E2 82 AC starts with 2, becomes 0x82, then 0x20AC. Input is not
// validated: a stray continuation byte becomes a character of its own value.
std::wstring toWide(const std::string& s) {
    std::wstring out;
    for (size_t i = 0; i < s.size();) {
        unsigned char b = s[i];
        uint32_t c = b;
        int extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
        c = extra == 3 ? (b & 0x07) : extra == 2 ? (b & 0x0F) : extra == 1 ? (b & 0x1F) : b;
        ++i;
        // The size check ends a sequence cut off by the end of the string; the bits gathered until
        // then become the character.
        for (int k = 0; k < extra && i < s.size(); ++k, ++i) c = (c << 6) | (uint8_t(s[i]) & 0x3F);
        out += wchar_t(c);
    }
    return out;
}

// [SECTION] Binders

// The arguments and result of one bound call.
class CallBinder : public Binder {
public:
    // Keeps a reference, not a copy: the argument vector must outlive the binder, as it does in
    // ViewImpl::call.
    explicit CallBinder(const std::vector<Value>& args) : mArgs(args) {}

    // Hands out a pointer into the argument itself, valid as long as the argument vector is. A
    // missing argument or one of another type gives an empty string and marks the call as failed.
    void ReadString(const char*& data, size_t& size) override {
        const std::string* s = mIndex < mArgs.size() ? std::get_if<std::string>(&mArgs[mIndex]) : nullptr;
        // Moves on even when the read fails, so later reads keep their positions: with the
        // arguments (true, "a"), a failed string read at 0 is followed by one that finds "a" at 1.
        ++mIndex;
        if (!s) {
            mFailed = true;
            data = "";
            size = 0;
            return;
        }
        data = s->data();
        size = s->size();
    }
    void ReadBool(bool& value) override {
        const bool* b = mIndex < mArgs.size() ? std::get_if<bool>(&mArgs[mIndex]) : nullptr;
        ++mIndex;
        if (!b) { mFailed = true; value = false; return; }
        value = *b;
    }
    void ReadNumber(double& value) override {
        const double* d = mIndex < mArgs.size() ? std::get_if<double>(&mArgs[mIndex]) : nullptr;
        ++mIndex;
        if (!d) { mFailed = true; value = 0; return; }
        value = *d;
    }
    // Once set, the failure stays for the whole call; a later read that succeeds does not clear
    // it.
    bool HasReadFailed() const override { return mFailed; }
    // Arguments and result share this one object: reads walk mArgs while writes replace mResult,
    // so the last value written is the result.
    Binder* GetResultWriter() override { return this; }
    void WriteString(const char* text) override { mResult = std::string(text ? text : ""); }
    void WriteBool(bool value) override { mResult = value; }
    void WriteNumber(double value) override { mResult = value; }
    void WriteNull() override { mResult = std::monostate{}; }
    // Tells a handler that finished a result from one that wrote none; call() passes the
    // difference on as returned.
    void ResultComplete() override { mReturned = true; }
    void CallComplete() override {}
    void BeginEvent(const char*, int) override {}
    void EndEvent() override {}

    bool returned() const { return mReturned; }
    const Value& result() const { return mResult; }

private:
    const std::vector<Value>& mArgs;
    size_t mIndex = 0;
    bool mFailed = false;
    bool mReturned = false;
    Value mResult;
};

class ViewImpl;

// Collects one script event's arguments and delivers the event to the view's page.
class EventWriter : public Binder {
public:
    // Each view has one writer, used again for every event. The order is BeginEvent, the writes,
    // then EndEvent; two events of one view cannot be written interleaved, since they would share
    // mName and mArgs.
    explicit EventWriter(ViewImpl* view) : mView(view) {}
    void ReadString(const char*& data, size_t& size) override { data = ""; size = 0; }
    void ReadBool(bool& value) override { value = false; }
    void ReadNumber(double& value) override { value = 0; }
    // An event has no arguments to read back and no result, so reads give empty values and report
    // failure, and there is no result writer.
    bool HasReadFailed() const override { return true; }
    Binder* GetResultWriter() override { return nullptr; }
    void WriteString(const char* text) override { mArgs.emplace_back(std::string(text ? text : "")); }
    void WriteBool(bool value) override { mArgs.emplace_back(value); }
    void WriteNumber(double value) override { mArgs.emplace_back(value); }
    void WriteNull() override { mArgs.emplace_back(std::monostate{}); }
    void ResultComplete() override {}
    void CallComplete() override {}
    void BeginEvent(const char* name, int argumentCount) override {
        mName = name ? name : "";
        mArgs.clear();
        // The count only sizes the reservation; the writes decide how many arguments are sent. A
        // negative count becomes 0, because converted to size_t it would ask for an enormous
        // block.
        mArgs.reserve(size_t(argumentCount > 0 ? argumentCount : 0));
    }
    void EndEvent() override;

private:
    ViewImpl* mView;
    std::string mName;
    std::vector<Value> mArgs;
};

// Views by id, for GetScriptEventWriter. The pointers own nothing: a ViewImpl enters itself in its
// constructor and leaves in its destructor.
std::map<int, ViewImpl*>& liveViews() {
    static std::map<int, ViewImpl*> views;
    return views;
}

// [SECTION] Resource requests

class ReadResponse : public ResourceResponse {
public:
    // The handler fills this buffer before it signals. A second call replaces the contents, and
    // the earlier pointer must not be used after it.
    void* GetBuffer(size_t size) override {
        mBytes.assign(size, '\0');
        return mBytes.data();
    }
    void SignalSuccess() override { mDone = true; mOk = true; }
    void SignalFailure() override { mDone = true; mOk = false; }
    std::string mBytes;
    // mDone separates a handler that reported failure from one that gave no answer;
    // SystemImpl::readFile logs the second case.
    bool mDone = false, mOk = false;
};

// [SECTION] Surfaces

struct Surface {
    CoherentHandle handle;
    unsigned width = 0, height = 0;
    // Null whenever there is no mapping; the rest of the code tests this rather than the
    // descriptor.
    uint8_t* pixels = nullptr;
    size_t size = 0;

    // Needs width, height and handle set first, and no mapping in place, since it overwrites the
    // size that unmap() passes to munmap. A 1920 x 1080 surface needs 1920 * 1080 * 4 = 8294400
    // bytes. On failure pixels stays null and the caller reports it.
    void map() {
        size = size_t(width) * size_t(height) * 4;
        struct stat st {};
        // The application sized the file; one too short for the frame is never mapped.
        if (handle.Descriptor < 0 || fstat(handle.Descriptor, &st) != 0 || size_t(st.st_size) < size || size == 0) return;
        // MAP_SHARED makes the pixels written here visible to whoever else maps the same file; a
        // private mapping would keep them in this process.
        void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, handle.Descriptor, 0);
        if (p != MAP_FAILED) pixels = static_cast<uint8_t*>(p);
    }
    void unmap() {
        if (pixels) munmap(pixels, size);
        pixels = nullptr;
    }
    // The mapping, kept for the surface's life, while the file still covers it: another process
    // may cut the file, and writing past its end would raise SIGBUS.
    uint8_t* writable() const {
        struct stat st {};
        if (!pixels || fstat(handle.Descriptor, &st) != 0 || st.st_size < 0 || size_t(st.st_size) < size) return nullptr;
        return pixels;
    }
};

class SurfaceAnswer : public SurfaceResponse {
public:
    // Takes the handle over by value and keeps it, so replaceSurface can read it after
    // CreateSurface has returned.
    void Signal(CoherentHandle handle) override {
        mHandle = std::move(handle);
        mSignalled = true;
    }
    CoherentHandle mHandle;
    bool mSignalled = false;
};

class SystemImpl;

// [SECTION] Views

class ViewImpl : public View, public PageHost {
public:
    ViewImpl(SystemImpl* system, int id, const ViewInfo& info, std::string url, std::string script, ViewListener* listener,
             std::shared_ptr<Page> page)
        : mSystem(system), mId(id), mInfo(info), mUrl(std::move(url)), mScript(std::move(script)), mListener(listener),
          mPage(std::move(page)), mEvents(this) {
        // The view can be found by id from here on, before start() has run.
        liveViews()[mId] = this;
    }
    // Leaves the map first, so that no lookup by id finds a view being taken apart. The handlers
    // are deleted here because BindCall took ownership of them.
    ~ViewImpl() override {
        liveViews().erase(mId);
        mSurface.unmap();
        for (auto& [name, handler] : mHandlers) delete handler;
        if (mPage) mPage->unload();
    }

    // View
    int GetId() const override { return mId; }
    // Takes ownership of the handler: it is deleted when the same name is bound again or when the
    // view goes. Binding null removes the old handler and leaves the name unbound, as call()
    // treats a null entry like a missing one.
    void BindCall(const char* name, EventHandler* handler) override {
        auto& slot = mHandlers[name ? name : ""];
        delete slot;  // a page reloaded binds every name again
        slot = handler;
    }
    void TriggerEvent(const char* name) override { mPage->scriptEvent(name ? name : "", {}); }
    // The in-process page takes clicks and sizes as they come: nothing to prepare or finish.
    void PreClick() override {}
    void MouseEvent(const MouseEventData& event) override { mPage->mouseEvent(event); }
    void KeyEvent(const KeyEventData& event) override { mPage->keyEvent(event); }
    // The page hears of the new size at once, but the surface is replaced in the next update().
    // Several calls before then cost one replacement, with the last size.
    void Resize(unsigned width, unsigned height) override {
        if (width == unsigned(mInfo.Width) && height == unsigned(mInfo.Height)) return;
        mInfo.Width = int(width);
        mInfo.Height = int(height);
        mResizePending = true;
        mPage->resized(width, height);
    }
    void PostResize() override {}
    // Only noted here; update() does the load, so a reload asked for from inside a callback does
    // not load the page in the middle of it.
    void Reload() override { mReloadPending = true; }
    void Destroy() override;

    // PageHost
    CallResult call(const std::string& name, const std::vector<Value>& args) override {
        CallResult r;
        auto it = mHandlers.find(name);
        if (it == mHandlers.end() || !it->second) return r;
        r.bound = true;
        CallBinder binder(args);
        it->second->Invoke(&binder);
        r.returned = binder.returned();
        r.failed = binder.HasReadFailed();
        r.value = binder.result();
        return r;
    }
    bool readFile(const std::string& url, std::string& bytes) override;
    // The sizes are filled in even when the result is null, so the caller must test the pointer
    // before drawing. The pointer should be asked for anew for each frame, since update() may
    // replace the surface.
    uint8_t* surface(unsigned& width, unsigned& height) override {
        width = mSurface.width;
        height = mSurface.height;
        return mSurface.writable();
    }
    // Without a mapping nothing can have been drawn, so there is nothing to announce.
    void frameComplete() override {
        if (mSurface.pixels) mFramePending = true;
    }
    void reload() override { mReloadPending = true; }
    void readyForBindings() override {
        std::wstring wide = toWide(mUrl);
        if (mListener) mListener->OnReadyForBindings(0, wide.c_str(), true);
    }
    void error(const std::string& message) override {
        log(Logging::Error, message);
        if (!mListener) return;
        ViewError e;
        // Points into message, so the listener may use the text only during OnError.
        e.Error = message.c_str();
        mListener->OnError(e);
    }
    void log(Logging::Severity severity, const std::string& message) override;
    const ViewInfo& viewInfo() const override { return mInfo; }
    const backend::SystemInfo& systemInfo() const override;

    Binder* eventWriter() { return &mEvents; }
    Page* page() { return mPage.get(); }

    // Steps of the library's per-frame calls.
    void start();
    void update();
    void fetchSurfaces();

private:
    void load();
    void replaceSurface();

    SystemImpl* mSystem;
    int mId;
    ViewInfo mInfo;
    std::string mUrl, mScript;
    ViewListener* mListener;
    std::shared_ptr<Page> mPage;
    EventWriter mEvents;
    std::map<std::string, EventHandler*> mHandlers;
    Surface mSurface;
    // Requests noted by callbacks and carried out by the per-frame calls: update() clears the
    // resize and reload flags, fetchSurfaces() clears the frame flag.
    bool mStarted = false, mResizePending = false, mReloadPending = false, mFramePending = false;
    bool mDestroyed = false;
    friend class SystemImpl;
};

void EventWriter::EndEvent() {
    std::vector<Value> args;
    // Empties mArgs before the page gets the event, so the arguments are freed on return instead
    // of staying in the writer until the next event.
    args.swap(mArgs);
    mView->page()->scriptEvent(mName, args);
}

// [SECTION] UI system

class SystemImpl : public UISystem {
public:
    SystemImpl(const FactorySettings& settings, EventListener* listener, Logging::Severity severity,
               Logging::ILogHandler* logHandler, FileHandler* fileHandler)
        : mListener(listener), mSeverity(severity), mLogHandler(logHandler), mFileHandler(fileHandler) {
        mInfo.settings = settings;
        // The copied settings still point at the caller's strings. The pointers are cleared and
        // the text kept as UTF-8 copies, so nothing here depends on how long the caller keeps
        // them.
        mInfo.settings.HostDirectory = nullptr;
        mInfo.settings.LocalStoragePath = nullptr;
        mInfo.settings.MinidumpsFolder = nullptr;
        mInfo.hostDirectory = toUtf8(settings.HostDirectory);
        mInfo.localStoragePath = toUtf8(settings.LocalStoragePath);
        mInfo.minidumpsFolder = toUtf8(settings.MinidumpsFolder);
        mInfo.severity = severity;
    }

    // Destroying the views unloads their pages, so the wait comes after it. The object deletes
    // itself last; neither it nor any of its views may be used afterwards.
    void Uninitialize() override {
        mViews.clear();
        backend::waitForClosingBrowsers();
        delete this;
    }

    void Update() override {
        // Views created during this pass start in the next one.
        std::vector<ViewImpl*> views;
        // Works from a copy of the pointers because a listener may create views during the pass,
        // and growing mViews would invalidate its iterators. The pointers stay valid, since
        // destroyed views are erased only after the loop.
        for (auto& v : mViews) views.push_back(v.get());
        if (!mReadySent) {
            // Set before the callback, so an Update() called from inside SystemReady does not
            // announce it again.
            mReadySent = true;
            log(Logging::Info, "UI system ready");
            if (mListener) mListener->SystemReady();
        }
        for (ViewImpl* v : views) {
            // A callback for an earlier view may have destroyed this one.
            if (v->mDestroyed) continue;
            if (!v->mStarted) v->start();
            else v->update();
        }
        mViews.erase(std::remove_if(mViews.begin(), mViews.end(), [](auto& v) { return v->mDestroyed; }), mViews.end());
    }

    void FetchSurfaces() override {
        for (auto& v : mViews)
            if (!v->mDestroyed) v->fetchSurfaces();
    }

    void CreateView(const ViewInfo& info, const wchar_t* url, ViewListener* listener) override {
        createView(info, url, listener, std::string());
    }
    void CreateView(const ViewInfo& info, const wchar_t* url, ViewListener* listener, const wchar_t* script) override {
        createView(info, url, listener, toUtf8(script));
    }

    void log(Logging::Severity severity, const std::string& message) {
        // Severities below the configured one are dropped; the one equal to it is still written.
        if (!mLogHandler || severity < mSeverity) return;
        std::string line = message + "\n";
        mLogHandler->WriteLog(severity, line.data(), line.size());
    }

    // The answer must come before ReadFile returns, because the response lives on this stack
    // frame. No answer counts as a failure, and on failure bytes is left as it was.
    bool readFile(const std::string& url, std::string& bytes) {
        if (!mFileHandler) return false;
        ReadResponse response;
        std::wstring wide = toWide(url);
        mFileHandler->ReadFile(wide.c_str(), &response);
        if (!response.mDone) {
            log(Logging::Error, "File handler did not answer the request for " + url);
            return false;
        }
        if (response.mOk) bytes = std::move(response.mBytes);
        return response.mOk;
    }

    // Marks the view instead of deleting it, so Destroy() can be called from the view's own
    // callbacks. The mapping goes at once, which makes surface() return null; the object itself
    // goes at the end of Update().
    void destroyView(ViewImpl* v) {
        v->mDestroyed = true;
        v->mSurface.unmap();
    }

    const backend::SystemInfo& info() const { return mInfo; }

private:
    void createView(const ViewInfo& info, const wchar_t* url, ViewListener* listener, std::string script) {
        // The factory is asked for each view, so a changed factory affects views created later
        // while existing ones keep their pages.
        std::shared_ptr<Page> page = pageFactory() ? pageFactory()() : nullptr;
        if (!page) {
            log(Logging::Error, "No page backend");
            if (listener) {
                ViewError e;
                e.Error = "No page backend";
                listener->OnError(e);
            }
            return;
        }
        // Ids start at 1 and are not used again within this system. The view is only queued here:
        // the listener gets OnViewCreated from the next Update() pass that starts it.
        mViews.push_back(std::make_unique<ViewImpl>(this, ++mNextViewId, info, toUtf8(url), std::move(script), listener, page));
    }

    EventListener* mListener;
    Logging::Severity mSeverity;
    Logging::ILogHandler* mLogHandler;
    FileHandler* mFileHandler;
    backend::SystemInfo mInfo;
    bool mReadySent = false;
    int mNextViewId = 0;
    std::vector<std::unique_ptr<ViewImpl>> mViews;
};

bool ViewImpl::readFile(const std::string& url, std::string& bytes) { return mSystem->readFile(url, bytes); }

void ViewImpl::log(Logging::Severity severity, const std::string& message) { mSystem->log(severity, message); }

const backend::SystemInfo& ViewImpl::systemInfo() const { return mSystem->info(); }

void ViewImpl::Destroy() { mSystem->destroyView(this); }

void ViewImpl::start() {
    mStarted = true;
    if (mListener) mListener->OnViewCreated(this);
    // The listener may have called Destroy() from OnViewCreated; such a view gets neither a page
    // load nor a surface.
    if (mDestroyed) return;
    load();
    replaceSurface();
}

// A failed read is logged and reported to the listener but does not stop the load: the page still
// gets the URL and script. Used both for the first load and for reloads.
void ViewImpl::load() {
    std::string document;
    if (!readFile(mUrl, document)) {
        log(Logging::Error, "Failed to load " + mUrl);
        if (mListener) {
            std::string text = "Failed to load " + mUrl;
            ViewError e;
            e.Error = text.c_str();
            mListener->OnError(e);
        }
    }
    mPage->load(*this, mUrl, mScript);
    // A page that announces readiness itself calls readyForBindings() through PageHost when it
    // gets there; for the others the listener is told here, right after the load. Doing both would
    // send the notice twice.
    if (!mPage->announcesReadiness()) readyForBindings();
}

// Returns the old surface to the listener before asking for a new one, so the application does not
// hold two for one view.
void ViewImpl::replaceSurface() {
    if (mSurface.handle.Descriptor >= 0 || !mSurface.handle.Name.empty()) {
        // Must come before the assignment below, which would overwrite the address that munmap
        // needs.
        mSurface.unmap();
        if (mListener) mListener->DestroySurface(mSurface.handle, true);
        mSurface = Surface{};
    }
    if (!mListener) return;
    SurfaceAnswer answer;
    // The listener must signal before this returns, as the answer is a local object. Without an
    // answer the view has no pixels and the page cannot draw until a later replacement succeeds.
    mListener->CreateSurface(false, unsigned(mInfo.Width), unsigned(mInfo.Height), &answer);
    if (!answer.mSignalled) {
        log(Logging::Warning, "Surface request was not answered");
        return;
    }
    // Kept even if the mapping then fails, so the next replacement can hand this surface back to
    // the listener.
    mSurface.handle = answer.mHandle;
    mSurface.width = unsigned(mInfo.Width);
    mSurface.height = unsigned(mInfo.Height);
    mSurface.map();
    if (!mSurface.pixels) log(Logging::Warning, "Surface " + mSurface.handle.Name + " cannot be mapped");
}

// The order matters: the pending load and the new surface come first, so that advance() draws at
// the current size into the current mapping.
void ViewImpl::update() {
    if (mReloadPending) {
        mReloadPending = false;
        load();
    }
    if (mResizePending) {
        mResizePending = false;
        mFramePending = false;  // a frame of the old size is never announced
        replaceSurface();
    }
    mPage->advance(*this);
}

void ViewImpl::fetchSurfaces() {
    if (!mFramePending) return;
    // Frames completed since the last call are announced as one OnDraw. The flag is cleared before
    // the callback, so a frame completed during it is kept for the next call.
    mFramePending = false;
    if (mListener) mListener->OnDraw(mSurface.handle, true, int(mSurface.width), int(mSurface.height));
}

} // namespace

// [SECTION] Public functions

void backend::setPageFactory(PageFactory factory) {
    factorySlot().factory = std::move(factory);
    // Another factory needs no browser, so InitializeUISystem skips the search for one.
    factorySlot().browser = false;
}

void backend::useBrowserPages() {
    factorySlot().factory = browserPageFactory();
    factorySlot().browser = true;
}

void CoherentReadInternal(Binder* binder, bool& value) { binder->ReadBool(value); }

void CoherentReadInternal(Binder* binder, std::string& value) {
    const char* data = nullptr;
    size_t size = 0;
    binder->ReadString(data, size);
    // Copies by length, so zero bytes inside the text survive. The binders here give an empty
    // string, not null, when the read fails.
    value.assign(data, size);
}

void CoherentBindInternal(Binder* binder, bool value) { binder->WriteBool(value); }

void CoherentBindInternal(Binder* binder, const char* value) { binder->WriteString(value); }

// Handlers are allocated and released through this pair, so one created by the application and
// deleted by a view goes back to the allocator it came from.
void* IEventHandler::operator new(size_t size) { return ::operator new(size); }

void IEventHandler::operator delete(void* p) { ::operator delete(p); }

// Null for an id with no view. A destroyed view is still found until Update() erases it.
Binder* GetScriptEventWriter(int viewId) {
    auto it = liveViews().find(viewId);
    return it == liveViews().end() ? nullptr : it->second->eventWriter();
}

UISystem* InitializeUISystem(unsigned version, const FactorySettings& settings, EventListener* listener,
                             Logging::Severity severity, Logging::ILogHandler* logHandler, FileHandler* fileHandler,
                             void*) {
    // A version mismatch, a missing listener or an empty factory gives null without a log line.
    if (version != COHERENT_UI_VERSION || !listener || !pageFactory()) return nullptr;
    if (factorySlot().browser && backend::findBrowser().empty()) {
        // No system exists yet, so the line goes straight to the handler, past the severity filter
        // in SystemImpl::log.
        if (logHandler) {
            std::string line = "No browser found for the pages (chromium)\n";
            logHandler->WriteLog(Logging::Error, line.data(), line.size());
        }
        return nullptr;
    }
    // The caller ends this object with Uninitialize(), which deletes it.
    auto* system = new SystemImpl(settings, listener, severity, logHandler, fileHandler);
    system->log(Logging::Info, "UI system initialized");
    return system;
}

} // namespace Coherent::UI
