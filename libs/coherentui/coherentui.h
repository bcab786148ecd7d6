// Our own HTML user-interface library: the interface the launcher and its adapter program
// against, under the names they use. Pages run behind a backend seam (page.h): by default in a
// headless browser process (browser_page.h), in tests the in-process page of test_page.h.
//
// What callers rely on:
// - Every listener callback, file-handler request, surface callback and bound function runs on
//   the thread that calls into the library (start-up or UISystem::Update/FetchSurfaces).
// - A bound function's result reaches the page as the call's return value; an event reaches the
//   page's handlers of that name with its arguments in order.
// - OnDraw is called only when the frame lies complete in the surface's shared-memory file, four
//   bytes per pixel in rows of the view's width.
// - A file request is complete once the handler has signalled success or failure.
//
// Does not: run HTML itself, own the caller's listeners or file handler, or take locks around
// the caller's callbacks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Coherent {

namespace Logging {
enum Severity { Trace = 0, Debug = 1, Info = 2, Warning = 3, AssertFailure = 4, Error = 5 };

class ILogHandler {
public:
    virtual ~ILogHandler() = default;
    // message: length bytes, the last of them a newline.
    virtual void WriteLog(Severity severity, const char* message, size_t length) = 0;
    virtual void Assert(const char* message) = 0;
};
} // namespace Logging

namespace UI {

constexpr unsigned COHERENT_UI_VERSION = 0x1891;

class View;
class UISystem;

// Start-up settings; members not set by the caller keep these defaults.
struct FactorySettings {
    const wchar_t* HostDirectory = nullptr;
    bool EnableProxy = false;
    bool DisableWebSecurity = false;
    const wchar_t* LocalStoragePath = nullptr;
    bool EnableLocalStorage = true;
    bool PersistentCookies = false;
    int DebuggerPort = -1;
    bool AllowMinidumps = false;
    const wchar_t* MinidumpsFolder = nullptr;
};

struct ViewInfo {
    int Width = 0;
    int Height = 0;
    bool IsTransparent = false;
    bool SupportClickThrough = false;
    int ClickThroughAlphaThreshold = 0;
    bool UsesSharedMemory = true;
    int TargetFrameRate = 60;
    bool IsOnDemand = false;
    bool ForceSoftwareRendering = false;
    bool SoftwareRenderingRequested = false;
};

struct SystemError {
    const char* Error = "";
    int ErrorCode = 0;
};

struct ViewError {
    const char* Error = "";
    int ErrorCode = 0;
};

// A shared-memory surface: the file descriptor and the file's name.
struct CoherentHandle {
    CoherentHandle() = default;
    CoherentHandle(int fd, const char* name) : Descriptor(fd), Name(name ? name : "") {}
    int Descriptor = -1;
    std::string Name;
};

class SurfaceResponse {
public:
    virtual ~SurfaceResponse() = default;
    virtual void Signal(CoherentHandle handle) = 0;
};

class ResourceResponse {
public:
    virtual ~ResourceResponse() = default;
    // A writable buffer of size bytes, or null when none can be had.
    virtual void* GetBuffer(size_t size) = 0;
    virtual void SignalSuccess() = 0;
    virtual void SignalFailure() = 0;
};

class ResourceData {
public:
    virtual ~ResourceData() = default;
    virtual const void* GetBuffer() const = 0;
    virtual size_t GetSize() const = 0;
    virtual void SignalSuccess() = 0;
    virtual void SignalFailure() = 0;
};

class FileHandler {
public:
    virtual ~FileHandler() = default;
    virtual void ReadFile(const wchar_t* url, ResourceResponse* response) = 0;
    virtual void WriteFile(const wchar_t* url, ResourceData* data) = 0;
};

class EventListener {
public:
    virtual ~EventListener() = default;
    virtual void SystemReady() {}
    virtual void OnError(const SystemError&) {}
};

class ViewListener {
public:
    virtual ~ViewListener() = default;
    virtual void OnViewCreated(View*) {}
    virtual void OnReadyForBindings(int /*frameId*/, const wchar_t* /*url*/, bool /*isMainFrame*/) {}
    virtual void CreateSurface(bool /*sharedTexture*/, unsigned /*width*/, unsigned /*height*/, SurfaceResponse*) {}
    virtual void OnDraw(CoherentHandle /*handle*/, bool /*usesSharedMemory*/, int /*width*/, int /*height*/) {}
    virtual void DestroySurface(CoherentHandle /*handle*/, bool /*usesSharedMemory*/) {}
    virtual void OnError(const ViewError&) {}
};

// Input records.
struct EventModifiersState {
    bool IsShiftDown = false;
    bool IsCtrlDown = false;
    bool IsAltDown = false;
    bool IsMetaDown = false;
    bool IsOemDown = false;  // never set by the adapter
    bool IsCapsOn = false;
};

struct KeyEventData {
    enum EventType { Unknown = 0, KeyDown = 1, KeyUp = 2, Char = 3 };
    int KeyCode = 0;  // Windows virtual key, or a character in a Char record
    EventType Type = Unknown;
    EventModifiersState Modifiers;
    bool IsAutoRepeat = false;
    bool IsNumPad = false;
};

struct EventMouseModifiersState {
    bool IsLeftButtonDown = false;
    bool IsMiddleButtonDown = false;
    bool IsRightButtonDown = false;
};

struct MouseEventData {
    enum EventType { MouseMove = 0, MouseDown = 1, MouseUp = 2, MouseWheel = 3 };
    enum MouseButton { ButtonNone = -1, ButtonLeft = 0, ButtonMiddle = 1, ButtonRight = 2 };
    EventType Type = MouseMove;
    MouseButton Button = ButtonNone;
    int X = 0;  // from the left edge
    int Y = 0;  // from the top edge
    float WheelX = 0;
    float WheelY = 0;
    EventModifiersState Modifiers;
    EventMouseModifiersState MouseModifiers;
};

// [SECTION] Binding glue

// Reads a bound call's arguments and takes its result; writes a script event's arguments.
class Binder {
public:
    virtual ~Binder() = default;
    // Arguments, in order. A missing or wrongly typed argument sets the read failure.
    virtual void ReadString(const char*& data, size_t& size) = 0;
    virtual void ReadBool(bool& value) = 0;
    virtual void ReadNumber(double& value) = 0;
    virtual bool HasReadFailed() const = 0;
    // The writer for the call's result; null when the caller takes none.
    virtual Binder* GetResultWriter() = 0;
    virtual void WriteString(const char* text) = 0;
    virtual void WriteBool(bool value) = 0;
    virtual void WriteNumber(double value) = 0;
    virtual void WriteNull() = 0;
    // Ends a call: with the result written, or without one.
    virtual void ResultComplete() = 0;
    virtual void CallComplete() = 0;
    // Script events.
    virtual void BeginEvent(const char* name, int argumentCount) = 0;
    virtual void EndEvent() = 0;
};

void CoherentReadInternal(Binder* binder, bool& value);
void CoherentReadInternal(Binder* binder, std::string& value);
void CoherentBindInternal(Binder* binder, bool value);
void CoherentBindInternal(Binder* binder, const char* value);

// Base of every handler the caller binds. Allocated with the library's allocator and owned by
// the library once bound.
class IEventHandler {
public:
    virtual ~IEventHandler() = default;
    virtual void Invoke(Binder* arguments) = 0;
    static void* operator new(size_t size);
    static void operator delete(void* p);
};

class EventHandler : public IEventHandler {};

// The writer of script events for the view with this identifier; null for an unknown view.
Binder* GetScriptEventWriter(int viewId);

// [SECTION] Views and the UI system

class View {
public:
    virtual ~View() = default;
    virtual int GetId() const = 0;
    // Binds a page function to a handler; the view owns the handler from now on.
    virtual void BindCall(const char* name, EventHandler* handler) = 0;
    virtual void TriggerEvent(const char* name) = 0;
    // Called before each mouse-button record.
    virtual void PreClick() = 0;
    virtual void MouseEvent(const MouseEventData& event) = 0;
    virtual void KeyEvent(const KeyEventData& event) = 0;
    virtual void Resize(unsigned width, unsigned height) = 0;
    // Called after each resize.
    virtual void PostResize() = 0;
    virtual void Reload() = 0;
    virtual void Destroy() = 0;
};

class UISystem {
public:
    virtual ~UISystem() = default;
    virtual void Uninitialize() = 0;
    // The two per-frame calls, in this order.
    virtual void Update() = 0;
    virtual void FetchSurfaces() = 0;
    // The view arrives later, at the listener's OnViewCreated.
    virtual void CreateView(const ViewInfo& info, const wchar_t* url, ViewListener* listener) = 0;
    virtual void CreateView(const ViewInfo& info, const wchar_t* url, ViewListener* listener, const wchar_t* script) = 0;
};

// Null on failure (a version other than COHERENT_UI_VERSION, no listener, or no page backend).
UISystem* InitializeUISystem(unsigned version, const FactorySettings& settings, EventListener* listener,
                             Logging::Severity severity, Logging::ILogHandler* logHandler,
                             FileHandler* fileHandler, void* reserved);

} // namespace UI
} // namespace Coherent
