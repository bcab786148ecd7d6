// The UI library with its browser page against a real headless browser: the test plays the
// application (listeners, file handler, surfaces, bound functions) and writes the page. Pages
// talk back through the bound function "report", whose texts the test waits for.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "browser_page.h"
#include "coherentui.h"
#include "tests/coherentui/ui_test_handlers.h"
#include "tests/support/temp_dir.h"

namespace browsertest {

using namespace Coherent::UI;
using namespace Coherent::UI::backend;
using Clock = std::chrono::steady_clock;

using uitest::Files;
using uitest::Log;
using uitest::narrow;


// A bound function from a lambda over the binder.
struct Handler : EventHandler {
    explicit Handler(std::function<void(Binder*)> f) : fn(std::move(f)) {}
    void Invoke(Binder* b) override { fn(b); }
    std::function<void(Binder*)> fn;
};

// Takes the length from the binder, so text with a zero byte inside is kept whole. A failed read
// isn't visible in the result: callers ask HasReadFailed before they use it.
inline std::string readText(Binder* b) {
    const char* data = nullptr;
    size_t size = 0;
    b->ReadString(data, size);
    return std::string(data ? data : "", size);
}

// The application's side of a test: it answers the library's callbacks and records what they
// brought, for the test to examine between frames. The thread that constructs it counts as the UI
// thread, so a forked process that builds its own sets its own thread.
struct App : EventListener, ViewListener {
    UISystem* system = nullptr;
    View* view = nullptr;
    std::thread::id uiThread = std::this_thread::get_id();
    bool wrongThread = false;
    int bindings = 0, draws = 0, destroyed = 0, launches = 0;
    // The names of destroyed surfaces stay in the list too; unlinking one a second time in
    // TearDown merely fails.
    std::vector<std::string> reports, errors, names, events;
    std::vector<std::pair<unsigned, unsigned>> surfaces;
    // Surfaces created and not yet destroyed.
    std::vector<CoherentHandle> live;
    CoherentHandle drawn;
    int drawnWidth = 0, drawnHeight = 0;
    // Read when the view is created, so a test changes it, the URL or the script before start().
    ViewInfo info;
    std::wstring url = L"coui://ui/index.html";
    std::wstring script;
    // An owner killed on purpose never destroys its surfaces: they go with the folder.
    testsupport::TempDir surfaceDir;

    void check() {
        // Only noted, not asserted, and not reset: one callback on another thread marks the whole
        // test.
        if (std::this_thread::get_id() != uiThread) wrongThread = true;
    }
    void SystemReady() override {
        check();
        if (script.empty()) system->CreateView(info, url.c_str(), this);
        else system->CreateView(info, url.c_str(), this, script.c_str());
    }
    void OnViewCreated(View* v) override {
        check();
        view = v;
    }
    void OnReadyForBindings(int, const wchar_t*, bool) override {
        check();
        // Runs again when a dead browser is replaced, so the count tells how often the page came
        // up, and the functions are bound anew each time.
        ++bindings;
        view->BindCall("report", new Handler([this](Binder* b) {
            std::string t = readText(b);
            if (b->HasReadFailed()) return;
            reports.push_back(t);
            b->CallComplete();
        }));
        view->BindCall("echoText", new Handler([](Binder* b) {
            std::string t = readText(b);
            if (b->HasReadFailed()) return;
            b->GetResultWriter()->WriteString(t.c_str());
            b->GetResultWriter()->ResultComplete();
        }));
        view->BindCall("negate", new Handler([](Binder* b) {
            bool v = false;
            CoherentReadInternal(b, v);
            if (b->HasReadFailed()) return;
            CoherentBindInternal(b->GetResultWriter(), !v);
            b->GetResultWriter()->ResultComplete();
        }));
        view->BindCall("twice", new Handler([](Binder* b) {
            double d = 0;
            b->ReadNumber(d);
            if (b->HasReadFailed()) return;
            b->GetResultWriter()->WriteNumber(d * 2);
            b->GetResultWriter()->ResultComplete();
        }));
        view->BindCall("joinAll", new Handler([](Binder* b) {
            std::string s = readText(b);
            bool flag = false;
            CoherentReadInternal(b, flag);
            double n = 0;
            b->ReadNumber(n);
            if (b->HasReadFailed()) return;
            // The number is cut to an integer: "a", true and 2.9 give "a|true|2".
            std::string out = s + "|" + (flag ? "true" : "false") + "|" + std::to_string(int(n));
            b->GetResultWriter()->WriteString(out.c_str());
            b->GetResultWriter()->ResultComplete();
        }));
        view->BindCall("nothing", new Handler([](Binder* b) { b->CallComplete(); }));
        view->BindCall("launch", new Handler([this](Binder* b) {
            ++launches;
            b->CallComplete();
        }));
    }
    void CreateSurface(bool, unsigned w, unsigned h, SurfaceResponse* response) override {
        check();
        surfaces.emplace_back(w, h);
        events.push_back("create " + std::to_string(w) + "x" + std::to_string(h));
        std::string name = surfaceDir / "surfaceXXXXXX";
        // Writes the real name over the six X characters in place, so name is the file's path from
        // here on.
        int fd = mkstemp(name.data());
        // A failed assertion returns from this callback, so the response is then not signalled.
        ASSERT_GE(fd, 0);
        // Four bytes a pixel: 64 by 48 takes 12288 bytes. The width is converted first so that the
        // product is computed as off_t.
        ASSERT_EQ(ftruncate(fd, off_t(w) * h * 4), 0);
        names.push_back(name);
        CoherentHandle handle(fd, name.c_str());
        live.push_back(handle);
        response->Signal(handle);
    }
    void OnDraw(CoherentHandle handle, bool, int w, int h) override {
        check();
        ++draws;
        drawn = handle;
        drawnWidth = w;
        drawnHeight = h;
    }
    void DestroySurface(CoherentHandle handle, bool) override {
        check();
        ++destroyed;
        events.push_back("destroy");
        close(handle.Descriptor);
        unlink(handle.Name.c_str());
        // Found by name, since the handle passed in need not be the object kept in the list.
        for (auto it = live.begin(); it != live.end(); ++it)
            if (it->Name == handle.Name) {
                live.erase(it);
                // The iterator is invalid after the erase, so the loop must end here.
                break;
            }
    }
    void OnError(const ViewError& e) override { errors.push_back(e.Error); }
    void OnError(const SystemError& e) override { errors.push_back(e.Error); }

    // The BGRA pixel at x, y of the last frame drawn.
    uint32_t pixel(int x, int y) const {
        uint8_t p[4] = {0, 0, 0, 0};
        // Rows follow each other without padding: in a frame 64 wide, x 2 and y 1 is at byte (64 +
        // 2) * 4 = 264. A failed read gives 0, which no opaque colour equals.
        if (pread(drawn.Descriptor, p, 4, off_t((y * drawnWidth + x) * 4)) != 4) return 0;
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    }
    bool reported(const std::string& text) const {
        for (const std::string& r : reports)
            if (r == text) return true;
        return false;
    }
};

// Packs a colour the way pixel() returns it, blue in the lowest byte: bgra(255, 0, 0) is
// 0xFFFF0000.
constexpr uint32_t bgra(uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
    return uint32_t(b) | uint32_t(g) << 8 | uint32_t(r) << 16 | uint32_t(a) << 24;
}

// Runs the library in the test's own thread: nothing moves unless the test calls frame(), directly
// or through until(). A test fills files and app, calls start(), then waits for reports.
class BrowserTest : public ::testing::Test {
protected:
    // Starts the system; the page's files must be in `files` by then.
    void start(BrowserPage::Limits limits = BrowserPage::Limits()) {
        // The factory keeps a pointer to this fixture's member, so it must not run once the
        // fixture is gone. The pointer is weak so that the test doesn't keep a page alive.
        std::weak_ptr<BrowserPage>* slot = &page;
        setPageFactory([slot, limits] {
            auto p = std::make_shared<BrowserPage>(limits);
            *slot = p;
            return p;
        });
        // Only the width is tested: a test that sets just the height gets 64 by 48 all the same.
        if (app.info.Width == 0) {
            app.info.Width = 64;
            app.info.Height = 48;
        }
        FactorySettings settings;
        std::wstring store;
        for (char c : dir.path() + "/store") store += wchar_t(c);
        // Points into store, which therefore has to live until the call below returns.
        settings.LocalStoragePath = store.c_str();
        app.system = InitializeUISystem(COHERENT_UI_VERSION, settings, &app, Coherent::Logging::Info, &log, &files, nullptr);
        ASSERT_NE(app.system, nullptr);
    }
    void TearDown() override {
        // Comes first, while the listener, log and files that the system was given still exist. A
        // test that ends the system itself sets the pointer to null, or it would be ended twice.
        if (app.system) app.system->Uninitialize();
        app.system = nullptr;
        for (auto& n : app.names) unlink(n.c_str());
        // These settings belong to the process and not to the fixture, so they are set back for
        // the next test.
        useBrowserPages();
        setLinkOpener(nullptr);
        setServiceProxy({});
    }
    void frame() {
        app.system->Update();
        app.system->FetchSurfaces();
    }
    // Runs frames until the condition holds; false when the limit ran out first.
    bool until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        Clock::time_point end = Clock::now() + limit;
        while (Clock::now() < end) {
            // The frame comes before the test, so done() sees what this frame delivered. A limit
            // of zero returns false without asking it.
            frame();
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    // Looks at all reports so far, so a text that came earlier counts at once; waiting for a
    // second "ready" needs a count instead.
    bool reported(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        return until([&] { return app.reported(text); }, limit);
    }
    pid_t browserPid() {
        auto p = page.lock();
        // Gives -1 when there is no page, so callers check the pid before they signal it.
        return p ? p->browserPid() : -1;
    }

    // Members are destroyed in reverse order, so the folder that holds the store goes last.
    testsupport::TempDir dir;
    Files files;
    Log log;
    App app;
    std::weak_ptr<BrowserPage> page;
};

} // namespace browsertest
