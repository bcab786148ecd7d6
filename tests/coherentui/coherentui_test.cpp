// The UI library through its in-process test page: the test plays both the application (its
// listeners, file handler and shared-memory surfaces) and the page.
#include "coherentui.h"
#include "test_page.h"
#include "tests/coherentui/ui_test_handlers.h"
#include "tests/support/temp_dir.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <thread>

using namespace Coherent::UI;
using namespace Coherent::UI::backend;

namespace {

using uitest::Files;
using uitest::Log;


// Runs the UI library against an in-process test page, with one test thread standing in for the
// application. The fixture installs the page factory, starts the library with App as its listener,
// and drives it with frames: Update first, then FetchSurfaces. The first frame makes App ask for a
// view; the second brings the view, the page load, the handler binding and the first surface, so
// most tests begin with two frames. Page calls that wait for an answer run on a second thread
// while the test thread keeps framing. This counter tracks live Concat handlers across a rebind.
int gHandlersAlive = 0;

// A handler of the shape text (text, text): reads two texts, answers their concatenation.
struct Concat : EventHandler {
    Concat() { ++gHandlersAlive; }
    ~Concat() override { --gHandlersAlive; }
    void Invoke(Binder* b) override {
        std::string a, c;
        CoherentReadInternal(b, a);
        CoherentReadInternal(b, c);
        // One check covers both reads. With the single argument "ab" the second read fails, so
        // nothing is written and the page sees a call that was bound but returned no value.
        if (b->HasReadFailed()) return;
        if (Binder* w = b->GetResultWriter()) {
            w->WriteString((a + c).c_str());
            w->ResultComplete();
        }
    }
};

struct Negate : EventHandler {
    void Invoke(Binder* b) override {
        bool v = false;
        CoherentReadInternal(b, v);
        if (b->HasReadFailed()) return;
        if (Binder* w = b->GetResultWriter()) {
            // The bool goes through the overload set the library uses for typed values, so the
            // page gets a bool back: false in, true out.
            CoherentBindInternal(w, !v);
            w->ResultComplete();
        }
    }
};

struct App : EventListener, ViewListener {
    std::thread::id uiThread;
    // Atomic because the write it exists to catch would come from a thread other than the one
    // reading it.
    std::atomic<bool> wrongThread{false};
    void check() {
        // The flag is only ever raised, so one stray callback stays visible until the test checks
        // it at the end.
        if (std::this_thread::get_id() != uiThread) wrongThread = true;
    }
    UISystem* system = nullptr;
    View* view = nullptr;
    int ready = 0, bindings = 0, draws = 0, destroyed = 0;
    std::vector<std::string> errors;
    std::vector<std::pair<unsigned, unsigned>> surfaces;
    std::vector<std::string> names;
    testsupport::TempDir surfaceDir;
    CoherentHandle lastDrawn;
    bool shortFile = false;

    // Uses the system pointer, which SetUp fills from the return value of InitializeUISystem. That
    // works because this callback arrives during the first frame and not during the initialisation
    // itself.
    void SystemReady() override {
        check();
        ++ready;
        ViewInfo info;
        info.Width = 8;
        info.Height = 4;
        system->CreateView(info, L"coui://ui/index.html", this, L"gEngineParams = {};\n");
    }
    void OnViewCreated(View* v) override { check(); view = v; }
    // Runs once per page load, so a reload binds both names again with new handlers. It needs the
    // view that OnViewCreated stored.
    void OnReadyForBindings(int, const wchar_t* url, bool) override {
        check();
        ++bindings;
        EXPECT_EQ(uitest::narrow(url), "coui://ui/index.html");
        view->BindCall("concat", new Concat);
        view->BindCall("negate", new Negate);
    }
    void CreateSurface(bool, unsigned w, unsigned h, SurfaceResponse* response) override {
        check();
        surfaces.emplace_back(w, h);
        // mkstemp replaces the six X characters in place, so afterwards the string holds the real
        // path that is recorded, signalled and later unlinked.
        std::string name = surfaceDir / "surfaceXXXXXX";
        int fd = mkstemp(name.data());
        ASSERT_GE(fd, 0);
        // Four bytes per pixel: the 8x4 view needs 128 bytes. With shortFile set the file gets
        // 127, one too few for a whole frame.
        ASSERT_EQ(ftruncate(fd, off_t(w) * h * 4 - (shortFile ? 1 : 0)), 0);
        names.push_back(name);
        // The descriptor stays open after the signal, since the test reads frames through it;
        // DestroySurface closes it.
        response->Signal(CoherentHandle(fd, name.c_str()));
    }
    void OnDraw(CoherentHandle handle, bool, int, int) override { check(); ++draws; lastDrawn = handle; }
    void DestroySurface(CoherentHandle handle, bool) override {
        check();
        ++destroyed;
        close(handle.Descriptor);
        unlink(handle.Name.c_str());
    }
    void OnError(const ViewError& e) override { errors.push_back(e.Error); }
    void OnError(const SystemError& e) override { errors.push_back(e.Error); }
};

class UILibrary : public ::testing::Test {
protected:
    // The page factory has to be in place before InitializeUISystem, which returns null without
    // one. The thread id is recorded first too, so that check() has something to compare with from
    // the first callback on.
    void SetUp() override {
        pages = TestPages::install();
        files.files["coui://ui/index.html"] = "<html></html>";
        files.files["coui://ui/app.js"] = "var x;";
        app.uiThread = std::this_thread::get_id();
        FactorySettings settings;
        app.system = InitializeUISystem(COHERENT_UI_VERSION, settings, &app, Coherent::Logging::Info, &log, &files, nullptr);
        ASSERT_NE(app.system, nullptr);
    }
    // The library is shut down before its page factory is removed. Unlinking a name that
    // DestroySurface already removed merely fails, and that result is ignored.
    void TearDown() override {
        if (app.system) app.system->Uninitialize();
        for (auto& n : app.names) unlink(n.c_str());
        backend::setPageFactory(nullptr);
    }
    void frame() {
        app.system->Update();
        app.system->FetchSurfaces();
    }
    // Runs frames on this thread until the page-side action running on another thread is done.
    template <class F>
    auto whileFraming(F pageSide) {
        // The result is written before done is set and read only after join, so it needs no lock
        // of its own. The action must return a default-constructible value, because result is
        // declared before the thread starts.
        std::atomic<bool> done{false};
        decltype(pageSide()) result;
        std::thread page([&] { result = pageSide(); done = true; });
        // Bounded at 10000 passes with a 200 microsecond pause each, which is at least two seconds
        // of framing for the page side to finish.
        for (int i = 0; i < 10000 && !done; ++i) {
            frame();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        page.join();
        return result;
    }
    std::shared_ptr<TestPages> pages;
    Files files;
    Log log;
    App app;
};

TEST(UILibraryStart, RefusesAnotherVersionOrNoBackend) {
    App app;
    FactorySettings settings;
    // Installed first, so the first two refusals come from the wrong version and the missing
    // listener. The last call repeats valid arguments with the factory gone.
    auto pages = TestPages::install();
    EXPECT_EQ(InitializeUISystem(0x1234, settings, &app, Coherent::Logging::Info, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(InitializeUISystem(COHERENT_UI_VERSION, settings, nullptr, Coherent::Logging::Info, nullptr, nullptr, nullptr), nullptr);
    backend::setPageFactory(nullptr);
    EXPECT_EQ(InitializeUISystem(COHERENT_UI_VERSION, settings, &app, Coherent::Logging::Info, nullptr, nullptr, nullptr), nullptr);
}

TEST_F(UILibrary, StartUpLoadsThePageWithItsScriptAndAsksForBindingsAndASurface) {
    frame();  // SystemReady, which creates the view
    EXPECT_EQ(app.ready, 1);
    EXPECT_EQ(app.view, nullptr);  // the view arrives at a later pass
    frame();
    ASSERT_NE(app.view, nullptr);
    auto page = pages->last();
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->url(), "coui://ui/index.html");
    EXPECT_EQ(page->script(), "gEngineParams = {};\n");
    EXPECT_EQ(files.asked, std::vector<std::string>{"coui://ui/index.html"});
    EXPECT_EQ(app.bindings, 1);
    ASSERT_EQ(app.surfaces.size(), 1u);
    EXPECT_EQ(app.surfaces[0], std::make_pair(8u, 4u));
    // A further frame shows that SystemReady is not delivered twice.
    frame();
    EXPECT_EQ(app.ready, 1);
    EXPECT_FALSE(app.wrongThread);
    EXPECT_FALSE(log.lines.empty());
    EXPECT_EQ(log.lines[0].back(), '\n');
}

TEST_F(UILibrary, PageCallsGetTheHandlersResultAndBadArgumentsGetNone) {
    frame();
    frame();
    auto page = pages->last();
    // bound says whether a handler exists for the name; returned says whether it produced a value.
    // Bad arguments give true and false, an unbound name gives false for both.
    struct Row { const char* name; std::vector<Value> args; bool bound, returned; Value value; };
    const Row rows[] = {
        {"concat", {std::string("ab"), std::string("cd")}, true, true, std::string("abcd")},
        {"concat", {std::string("ab")}, true, false, std::monostate{}},           // missing argument
        {"concat", {std::string("ab"), true}, true, false, std::monostate{}},     // wrong kind
        {"negate", {false}, true, true, true},
        {"negate", {std::string("x")}, true, false, std::monostate{}},
        {"nothing", {}, false, false, std::monostate{}},
    };
    for (const Row& r : rows) {
        // The call waits for its handler, which runs during frames on this thread, so it has to be
        // made from another one.
        CallResult got = whileFraming([&] { return page->call(r.name, r.args); });
        EXPECT_EQ(got.bound, r.bound) << r.name;
        EXPECT_EQ(got.returned, r.returned) << r.name;
        EXPECT_EQ(got.value, r.value) << r.name;
    }
    EXPECT_FALSE(app.wrongThread);
}

TEST_F(UILibrary, EventsReachThePageWithTheirArgumentsInOrder) {
    frame();
    frame();
    auto page = pages->last();
    Binder* w = GetScriptEventWriter(app.view->GetId());
    ASSERT_NE(w, nullptr);
    // The count of 3 announces the arguments that follow: a text, a bool and a text, closed by
    // EndEvent.
    w->BeginEvent("async_result", 3);
    w->WriteString("1");
    CoherentBindInternal(w, true);
    w->WriteString("{\"a\":1}");
    w->EndEvent();
    app.view->TriggerEvent("sanityTestFailed");
    auto events = page->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "async_result");
    EXPECT_EQ(events[0].args, (std::vector<Value>{std::string("1"), true, std::string("{\"a\":1}")}));
    EXPECT_EQ(events[1].name, "sanityTestFailed");
    EXPECT_TRUE(events[1].args.empty());
    EXPECT_EQ(GetScriptEventWriter(12345), nullptr);
}

TEST_F(UILibrary, FramesAreAnnouncedOnlyWhenCompleteInTheSurfaceFile) {
    frame();
    frame();
    auto page = pages->last();
    EXPECT_EQ(app.draws, 0);
    bool drawn = whileFraming([&] {
        return page->draw([](uint8_t* px, unsigned w, unsigned h) {
            // The frame is 128 bytes, so each byte holds its own offset, 0 to 127, and a shifted
            // or partial copy would show.
            for (unsigned i = 0; i < w * h * 4; ++i) px[i] = uint8_t(i);
        });
    });
    ASSERT_TRUE(drawn);
    // The draw may complete after the loop's last frame, so one more is run to have it announced.
    frame();
    ASSERT_EQ(app.draws, 1);
    // The application reads the frame from the file it made.
    std::vector<uint8_t> got(8 * 4 * 4);
    ASSERT_EQ(pread(app.lastDrawn.Descriptor, got.data(), got.size(), 0), ssize_t(got.size()));
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], uint8_t(i));
    frame();
    EXPECT_EQ(app.draws, 1);  // nothing new drawn, nothing announced
}

TEST_F(UILibrary, ResizeReplacesTheSurfaceAndReloadBindsAgain) {
    frame();
    frame();
    auto page = pages->last();
    // A baseline is compared instead of a fixed number, because the counter is shared by the whole
    // program. Only Concat counts itself, so Negate does not show here.
    int handlers = gHandlersAlive;
    // One frame is enough for the old surface to be destroyed and a 16x8 one to be requested.
    app.view->Resize(16, 8);
    frame();
    EXPECT_EQ(app.destroyed, 1);
    ASSERT_EQ(app.surfaces.size(), 2u);
    EXPECT_EQ(app.surfaces[1], std::make_pair(16u, 8u));
    EXPECT_EQ(page->width(), 16u);
    page->reload();
    frame();  // the page asks for the reload
    frame();  // the library reloads it
    EXPECT_EQ(app.bindings, 2);
    EXPECT_EQ(page->loads(), 2);
    EXPECT_EQ(gHandlersAlive, handlers);  // rebinding a name frees the old handler
    // The rebound handler must also work, not just be counted.
    CallResult got = whileFraming([&] { return page->call("concat", {std::string("x"), std::string("y")}); });
    EXPECT_EQ(got.value, Value(std::string("xy")));
}

TEST_F(UILibrary, ASurfaceFileTooShortIsNeverMappedOrDrawn) {
    // Must be set before the second frame, in which the surface file is made.
    app.shortFile = true;
    frame();
    frame();
    auto page = pages->last();
    bool drawn = whileFraming([&] { return page->draw([](uint8_t*, unsigned, unsigned) {}); });
    EXPECT_FALSE(drawn);
    frame();
    EXPECT_EQ(app.draws, 0);
}

TEST_F(UILibrary, InputAndFilesPassThrough) {
    frame();
    frame();
    auto page = pages->last();
    KeyEventData key;
    key.KeyCode = 13;
    key.Type = KeyEventData::KeyDown;
    app.view->KeyEvent(key);
    MouseEventData mouse;
    mouse.Type = MouseEventData::MouseDown;
    mouse.Button = MouseEventData::ButtonLeft;
    mouse.X = 3;
    app.view->MouseEvent(mouse);
    // Input is at the page as soon as KeyEvent and MouseEvent return; no frame is run in between.
    ASSERT_EQ(page->keys().size(), 1u);
    EXPECT_EQ(page->keys()[0].KeyCode, 13);
    ASSERT_EQ(page->mice().size(), 1u);
    EXPECT_EQ(page->mice()[0].X, 3);
    FetchResult js = whileFraming([&] { return page->fetch("coui://ui/app.js"); });
    EXPECT_TRUE(js.ok);
    EXPECT_EQ(js.bytes, "var x;");
    // The name is not in the map, so the file handler signals failure and the fetch ends with ok
    // false.
    FetchResult missing = whileFraming([&] { return page->fetch("coui://ui/none.js"); });
    EXPECT_FALSE(missing.ok);
}

TEST_F(UILibrary, AMissingPageIsReportedToTheView) {
    // Erased before any frame, since the page is requested from the file handler during the second
    // one.
    files.files.erase("coui://ui/index.html");
    frame();
    frame();
    ASSERT_EQ(app.errors.size(), 1u);
    EXPECT_EQ(app.errors[0], "Failed to load coui://ui/index.html");
}

} // namespace
