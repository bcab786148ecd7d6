// The launcher's single point of contact with the HTML user-interface library: starts the UI
// system with our settings, log handler and file handler, creates page views, advances the
// library once per frame, hands input to the view and moves frames from the library's
// shared-memory surfaces into textures.
//
// Everything here runs on the thread that holds the context lock; the adapter has no lock of
// its own. Does not: keep views (they arrive at the caller's ViewListener), or own the platform.
#pragma once

#include <memory>
#include <string>

#include "coherentui.h"
#include "qo/cmd_line.h"
#include "qo/counted.h"
#include "qo/log.h"
#include "qo/stringrange.h"
#include "tesk/texture_format.h"
#include "tesk/uievent.h"

namespace tesk {
class Platform;
}

class CoherentUIEventTranslator;

// The log level of a library severity: a warning stays a warning and an error (or a failed
// assertion) an error, so that they stand out among the library's information lines.
qo::LogLevel coherentLogLevel(Coherent::Logging::Severity severity);

// The library's log lines go to our log at the level of their severity, as "[COUI] " and the
// message. The library drops what is below the severity it was started with; our reporting level
// applies as to every line.
class CoherentLogHandler : public Coherent::Logging::ILogHandler {
public:
    ~CoherentLogHandler() override = default;
    // The message's last byte (the library's line end) is dropped.
    void WriteLog(Coherent::Logging::Severity severity, const char* message, size_t length) override;
    void Assert(const char* message) override;
};

// "TRACE" 0 ... "ERROR" 5, compared without regard to case; anything else throws
// std::runtime_error "Unknown coherent log severity level".
Coherent::Logging::Severity parseCoherentLogSeverity(qo::StringRange text);

// The adapter's command-line options.
extern qo::CmdLineArgument cmdline_disable_ui_boot_cache;
extern qo::CmdLineArgument cmdline_coherent_log_level;
extern qo::CmdLineArgument cmdline_coherent_allow_minidumps;

class CoherentUI {
public:
    // hostDir and localStore may be relative (made absolute here). Throws std::runtime_error
    // when the library does not start or "--coherent-log-level" holds an unknown name.
    CoherentUI(qo::StringRange hostDir, qo::StringRange localStore, Coherent::UI::EventListener* listener,
               std::shared_ptr<Coherent::UI::FileHandler> fileHandler, tesk::Platform* platform,
               bool softwareRendering);
    // The same serving the page through the platform's file system (SynchronousFileHandler).
    CoherentUI(qo::StringRange hostDir, qo::StringRange localStore, Coherent::UI::EventListener* listener,
               tesk::Platform* platform, bool softwareRendering);
    // Shuts the library down before anything it may still call goes.
    virtual ~CoherentUI();
    CoherentUI(const CoherentUI&) = delete;
    CoherentUI& operator=(const CoherentUI&) = delete;

    // A view of the page at relativePath below the content root ("index.html" gives
    // coui://ui/index.html); a non-empty script runs in the page before the page's own scripts.
    // The view arrives later at listener->OnViewCreated.
    void loadLocalView(std::string relativePath, unsigned long width, unsigned long height,
                       Coherent::UI::ViewListener* listener, bool flag, qo::StringRange script);
    void loadUrl(const wchar_t* url, unsigned long width, unsigned long height, Coherent::UI::ViewListener* listener,
                 bool flag, qo::StringRange script);
    // The library's two per-frame calls; listener callbacks, bound functions and file reads run
    // inside them.
    void update(float dt);

    // [SECTION] Input
    // Sends one event to the view: the record our translator attached, or one made from the
    // portable fields. Resizes reach the view's resize operation; event types the view has no
    // use for are dropped. A null view is fatal.
    void dispatchToView(tesk::UIEvent const& event, Coherent::UI::View* view);
    // The record attached by our translator when there is one, else the portable conversion of
    // dispatchToView (the MouseEvent form sets only x and y).
    void translate(tesk::MouseButtonEvent const* event, Coherent::UI::MouseEventData& out);
    void translate(tesk::MouseEvent const* event, Coherent::UI::MouseEventData& out);
    void translate(tesk::MouseWheelEvent const* event, Coherent::UI::MouseEventData& out);
    void translate(tesk::CharEvent const* event, Coherent::UI::KeyEventData& out);
    void translate(tesk::KeyEvent const* event, Coherent::UI::KeyEventData& out);

    // [SECTION] Shared-memory surfaces
    // A new surface file of size bytes, created exclusively with mode 0600 and locked for as long
    // as this process holds it, handed to the library through response; the texture is cleared
    // first. A file that cannot be created
    // gives a handle with descriptor -1 (and a line on standard error).
    static Coherent::UI::CoherentHandle initSharedMemory(unsigned long size, qo::RefNoCount<tesk::Texture> texture,
                                                         Coherent::UI::SurfaceResponse* response);
    // Copies one frame into the texture; skipped when the frame does not fit the texture or the
    // file is shorter than the frame.
    static void readFromSharedMemory(Coherent::UI::CoherentHandle handle, unsigned long size,
                                     qo::Ref<tesk::Texture>& texture);
    static void readFromSharedMemoryIntoBuffer(Coherent::UI::CoherentHandle handle, char* buffer, unsigned long size);
    static void readFromSharedMemoryIntoCursor(Coherent::UI::CoherentHandle handle, unsigned long, unsigned long,
                                               unsigned long);
    static void readFromSharedMemory(Coherent::UI::CoherentHandle handle, unsigned long size, void* destination);
    // Closes and removes the file; a second call for the same handle changes nothing.
    static void destroySharedMemory(Coherent::UI::CoherentHandle handle);
    // Removes the surface files that an earlier run of this user left behind (after a crash or
    // a kill); files of processes still running are kept. Call before the first surface.
    static size_t removeLeftoverSurfaces();

private:
    void init(qo::StringRange hostDir, qo::StringRange localStore, Coherent::UI::EventListener* listener,
              std::shared_ptr<Coherent::UI::FileHandler> fileHandler, tesk::Platform* platform);
    template <class Record>
    bool attached(tesk::UIEvent const& event, Record& out) const;
    void createView(const wchar_t* url, unsigned long width, unsigned long height, Coherent::UI::ViewListener* listener,
                    bool flag, qo::StringRange script);

    // Released in reverse order after the UI system is shut down.
    std::string mContentRoot;
    Coherent::UI::UISystem* mSystem = nullptr;
    std::unique_ptr<CoherentLogHandler> mLogHandler;
    std::wstring mHostDir;
    tesk::Platform* mPlatform = nullptr;
    // Registered with the platform for the adapter's life; its records travel on the events.
    std::unique_ptr<CoherentUIEventTranslator> mTranslator;
    std::shared_ptr<Coherent::UI::FileHandler> mFileHandler;
    bool mSoftwareRendering = false;
};
