// The seam between the UI library and the page it shows. A Page is what runs the HTML (the
// in-process test page of test_page.h, or a page in a headless browser process, browser_page.h);
// the PageHost is what the library offers it. Every PageHost call and every Page call but
// scriptEvent runs on the library's thread, inside UISystem::Update, so a page implementation
// that lives elsewhere (another process) queues its work and carries it out in advance().
// scriptEvent may come from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "coherentui.h"

namespace Coherent::UI::backend {

// A script value as it crosses the seam.
using Value = std::variant<std::monostate, bool, double, std::string>;

// What InitializeUISystem was given; the texts as UTF-8 (the record's pointers are cleared).
struct SystemInfo {
    FactorySettings settings;
    std::string hostDirectory, localStoragePath, minidumpsFolder;
    Logging::Severity severity = Logging::Warning;
};

struct CallResult {
    bool bound = false;     // a handler is bound under the name
    bool returned = false;  // the handler completed with a result
    bool failed = false;    // the arguments did not match what the handler reads
    Value value;
};

class PageHost {
public:
    virtual ~PageHost() = default;
    // Calls the bound function with the arguments; its result is the call's return value.
    virtual CallResult call(const std::string& name, const std::vector<Value>& args) = 0;
    // Reads a resource through the application's file handler.
    virtual bool readFile(const std::string& url, std::string& bytes) = 0;
    // The surface frames go into: width x height x 4 bytes, null when there is none yet.
    virtual uint8_t* surface(unsigned& width, unsigned& height) = 0;
    // The frame in the surface is complete: the application's OnDraw follows.
    virtual void frameComplete() = 0;
    // Reloads the page: bindings are asked for again.
    virtual void reload() = 0;
    // The page's main frame is ready for bindings (pages that announce it themselves).
    virtual void readyForBindings() = 0;
    // A fault of the page's engine, for the application's OnError.
    virtual void error(const std::string& message) = 0;
    virtual void log(Logging::Severity severity, const std::string& message) = 0;
    // How the application described the view and started the system.
    virtual const ViewInfo& viewInfo() const = 0;
    virtual const SystemInfo& systemInfo() const = 0;
};

class Page {
public:
    virtual ~Page() = default;
    // The page is (re)loaded: its URL (UTF-8) and the script run before its own scripts.
    virtual void load(PageHost& host, const std::string& url, const std::string& script) = 0;
    virtual void scriptEvent(const std::string& name, const std::vector<Value>& args) = 0;
    virtual void keyEvent(const KeyEventData& event) = 0;
    virtual void mouseEvent(const MouseEventData& event) = 0;
    virtual void resized(unsigned width, unsigned height) = 0;
    // Once per Update: the page does its work (calls, file reads, frames).
    virtual void advance(PageHost& host) = 0;
    virtual void unload() = 0;
    // True when the page calls PageHost::readyForBindings itself; otherwise the library does so
    // right after load().
    virtual bool announcesReadiness() const { return false; }
};

using PageFactory = std::function<std::shared_ptr<Page>()>;
// Which page implementation new views get; by default the browser page (browser_page.h). A null
// factory leaves none, and InitializeUISystem fails.
void setPageFactory(PageFactory factory);
// Back to the default: pages in a headless browser.
void useBrowserPages();

} // namespace Coherent::UI::backend
