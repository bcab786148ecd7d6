// The adapter against our UI library, with the test acting as the page.
#include "coherentutil/coherent_ui.h"

#include <gtest/gtest.h>

#include <future>

#include "coherentutil/external_file_handler.h"
#include "qo/pathutil.h"
#include "test_page.h"
#include "tests/coherentutil/support.h"

using namespace Coherent::UI;
using backend::TestPage;
using backend::TestPages;
using testutil::CapturedLog;
using testutil::MemoryTexture;
using testutil::TempDir;

namespace {

// Checks the CoherentUI adapter: its options, log handler, start-up settings, file serving,
// surface copying and event translation. Fixture holds the temporary folder, page factory, file
// handler and listeners that the adapter is started with, so it is created before the adapter and
// outlives it. A page opened through it is the far end of the tests: they ask it what settings it
// received, or let it fetch, log and draw from other threads while the test thread calls update.
// Dispatch is mostly checked with a view that records calls as text, without a page.
struct System : EventListener {
    int ready = 0;
    void SystemReady() override { ++ready; }
};

// A view listener that keeps its surface the way the launcher does.
struct Viewer : ViewListener {
    View* view = nullptr;
    qo::Ref<tesk::Texture> texture;
    CoherentHandle surface;
    int draws = 0;
    void OnViewCreated(View* v) override { view = v; }
    void CreateSurface(bool, unsigned width, unsigned height, SurfaceResponse* response) override {
        // The 0x55 fill is a marker: the frame test later expects zeros in the texture, which
        // shows that initSharedMemory wrote to it.
        texture = new MemoryTexture(int(width), int(height), char(0x55));
        // Four bytes per pixel, so 960x580 gives 2227200 bytes. The 4ul makes the product an
        // unsigned long. The response is passed on, and the returned handle is kept for the tests
        // to inspect.
        surface = CoherentUI::initSharedMemory(4ul * width * height, texture, response);
    }
    void OnDraw(CoherentHandle handle, bool, int width, int height) override {
        ++draws;
        // The size is worked out again from the dimensions of this draw, and must agree with the
        // texture made in CreateSurface.
        CoherentUI::readFromSharedMemory(handle, 4ul * unsigned(width) * unsigned(height), texture);
    }
    void DestroySurface(CoherentHandle handle, bool) override { CoherentUI::destroySharedMemory(handle); }
    ~Viewer() override {
        if (surface.Descriptor >= 0) CoherentUI::destroySharedMemory(surface);
    }
};

// Options as a command line gives them; cleared again afterwards.
class CommandLine {
public:
    explicit CommandLine(std::vector<const char*> args) {
        // Options are global to the process, so values left from an earlier parse are cleared
        // before this one.
        qo::cmd_line::reset();
        // Parsing expects the usual argument layout, with the program name at index 0.
        args.insert(args.begin(), "launcher");
        std::ostringstream err;
        mOk = qo::cmd_line::process(int(args.size()), args.data(), err);
        mErr = err.str();
    }
    // Puts the options back to their defaults, so the next test starts without them. The object
    // therefore has to live as long as the adapter start that should see its options.
    ~CommandLine() { qo::cmd_line::reset(); }
    bool ok() const { return mOk; }
    const std::string& err() const { return mErr; }

private:
    bool mOk = false;
    std::string mErr;
};

struct Fixture {
    TempDir dir;
    // Installed as a member, so it is in place before start() can run; without a page factory the
    // library does not start.
    std::shared_ptr<TestPages> pages = TestPages::install();
    std::shared_ptr<ExternalFileHandler> files;
    System system;
    Viewer viewer;
    Fixture() {
        dir.write("ui/index.html", "<html></html>");
        // The handler's root is the ui folder, one level below the temporary folder, which leaves
        // room for files outside the root.
        files = std::make_shared<ExternalFileHandler>(dir / "ui");
    }
    std::unique_ptr<CoherentUI> start(bool software = false) {
        // The adapter gets plain pointers to the listeners in this fixture, so the returned object
        // has to be destroyed first. Tests get that order by declaring the fixture before it.
        return std::make_unique<CoherentUI>(dir / "host", dir / "localstore", &system, files, nullptr, software);
    }
    // Creates the view and runs the library until the page has loaded.
    std::shared_ptr<TestPage> open(CoherentUI& ui, const std::string& script = "") {
        ui.loadLocalView("index.html", 960, 580, &viewer, false, script);
        // One update is enough for the view to exist and the page to be loaded; the tests use the
        // page straight after this.
        ui.update(0);
        return pages->last();
    }
};

} // namespace

TEST(CoherentLogSeverityTest, NamesInAnyCase) {
    // The match ignores case but is otherwise exact: a leading space, a longer word such as ERRORS
    // and the short form WARN are all refused.
    struct Case {
        const char* text;
        int severity;  // -1: refused
    } cases[] = {
        {"TRACE", 0}, {"debug", 1}, {"Info", 2}, {"warning", 3}, {"AssertFailure", 4}, {"Error", 5},
        {"verbose", -1}, {"", -1}, {"ERRORS", -1}, {" ERROR", -1}, {"WARN", -1},
    };
    for (const auto& c : cases) {
        if (c.severity < 0) {
            EXPECT_THROW(
                {
                    try {
                        // The inner try checks the message, then throws again so that EXPECT_THROW
                        // can still check the type.
                        parseCoherentLogSeverity(c.text);
                    } catch (const std::runtime_error& e) {
                        EXPECT_STREQ(e.what(), "Unknown coherent log severity level");
                        throw;
                    }
                },
                std::runtime_error)
                << c.text;
        } else {
            EXPECT_EQ(int(parseCoherentLogSeverity(c.text)), c.severity) << c.text;
        }
    }
}

TEST(CoherentOptionsTest, RegisteredInOrderWithTheirHelp) {
    std::vector<std::string> names;
    for (qo::CmdLineArgument* a = qo::cmd_line::firstArgument(); a; a = a->next) names.push_back(a->longName.str());
    // Gives the position of a name in registration order, or names.size() when it is not
    // registered.
    auto at = [&](const char* n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
    EXPECT_LT(at("--disable-ui-boot-cache"), at("--coherent-log-level"));
    EXPECT_LT(at("--coherent-log-level"), at("--coherent-allow-minidumps"));
    // Only the last option is compared with the size. The earlier two are strictly before it, so
    // this one bound proves that all three were found.
    EXPECT_LT(at("--coherent-allow-minidumps"), ptrdiff_t(names.size()));

    EXPECT_EQ(cmdline_disable_ui_boot_cache.helpText(), "Don't cache boot.js - for development");
    // The text is compared exactly, including the bar before the closing bracket.
    EXPECT_EQ(cmdline_coherent_log_level.helpText(),
              "Set coherent logging level [TRACE|DEBUG|INFO|WARNING|ASSERTFAILURE|ERROR|]");
    EXPECT_EQ(cmdline_coherent_allow_minidumps.helpText(), "allow coherent to create minidumps");
    EXPECT_EQ(cmdline_disable_ui_boot_cache.type, qo::CmdLineArgument::ArgumentType::Flag);
    EXPECT_EQ(cmdline_coherent_log_level.type, qo::CmdLineArgument::ArgumentType::String);
    EXPECT_EQ(cmdline_coherent_allow_minidumps.type, qo::CmdLineArgument::ArgumentType::Flag);
    for (auto* a : {&cmdline_disable_ui_boot_cache, &cmdline_coherent_log_level, &cmdline_coherent_allow_minidumps}) {
        EXPECT_TRUE(a->shortName.empty());
        EXPECT_FALSE(a->hidden);
    }
}

TEST(CoherentLogHandlerTest, LibraryLinesKeepTheirLevel) {
    // The spaces around each word make it match as a whole word. AssertFailure has no level of its
    // own in our log and is written as ERROR.
    struct Case {
        Coherent::Logging::Severity severity;
        const char* word;
    } cases[] = {
        {Coherent::Logging::Trace, " TRACE "},   {Coherent::Logging::Debug, " DEBUG "},
        {Coherent::Logging::Info, " INFO "},     {Coherent::Logging::Warning, " WARN "},
        {Coherent::Logging::AssertFailure, " ERROR "}, {Coherent::Logging::Error, " ERROR "},
    };
    CoherentLogHandler handler;
    // Lowers the reporting level for the length of this test; otherwise the trace and debug lines
    // would be filtered out.
    testutil::ReportingLevel everything(qo::LOG_Trace);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        CapturedLog log;
        handler.WriteLog(c.severity, "abc\n", 4);
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_NE(log.lines()[0].find(std::string(c.word) + "[COUI] abc\n"), std::string::npos) << log.lines()[0];
        // The first line end found must also be the last character. The message came with its own,
        // so a second one would put the first too early.
        EXPECT_EQ(log.lines()[0].find("\n"), log.lines()[0].size() - 1) << "the library's line end is dropped";
    }
    CapturedLog log;
    // An empty message has no line end to strip and must still give a line with just the prefix.
    handler.WriteLog(Coherent::Logging::Info, "", 0);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find(" INFO [COUI] \n"), std::string::npos) << log.lines()[0];
}

// The reporting level applies to the library's lines as to ours: at the default level debug and
// trace lines are dropped; with warnings only, information lines are too.
TEST(CoherentLogHandlerTest, TheReportingLevelFiltersByTheLinesLevel) {
    CoherentLogHandler handler;
    struct Case {
        qo::LogLevel level;
        std::vector<std::string> written;
    } cases[] = {
        {qo::LOG_Info, {" INFO [COUI] info\n", " WARN [COUI] warning\n", " ERROR [COUI] error\n"}},
        {qo::LOG_Warn, {" WARN [COUI] warning\n", " ERROR [COUI] error\n"}},
        {qo::LOG_Error, {" ERROR [COUI] error\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.level));
        testutil::ReportingLevel level(c.level);
        CapturedLog log;
        handler.WriteLog(Coherent::Logging::Trace, "trace\n", 6);
        handler.WriteLog(Coherent::Logging::Debug, "debug\n", 6);
        handler.WriteLog(Coherent::Logging::Info, "info\n", 5);
        handler.WriteLog(Coherent::Logging::Warning, "warning\n", 8);
        handler.WriteLog(Coherent::Logging::Error, "error\n", 6);
        // Asserted, not just expected, because the loop below indexes the captured lines by the
        // position of the expected ones. That also fixes their order.
        ASSERT_EQ(log.lines().size(), c.written.size());
        for (size_t i = 0; i < c.written.size(); ++i)
            EXPECT_NE(log.lines()[i].find(c.written[i]), std::string::npos) << log.lines()[i];
    }
}

TEST(CoherentUITest, StartsTheLibraryWithOurSettings) {
    Fixture f;
    // Capturing starts before the adapter does, since the content root and folder lines are
    // written while it starts.
    CapturedLog log;
    auto ui = f.start(true);
    auto page = f.open(*ui, "gEngineParams = {};\n");
    ASSERT_TRUE(page);
    EXPECT_EQ(f.system.ready, 1);
    EXPECT_EQ(page->url(), "coui://ui/index.html");
    EXPECT_EQ(page->script(), "gEngineParams = {};\n");

    backend::SystemInfo s = page->systemInfo();
    EXPECT_EQ(s.hostDirectory, f.dir / "host");
    EXPECT_EQ(s.localStoragePath, f.dir / "localstore");
    // No option is given here, so this is the adapter's default level.
    EXPECT_EQ(s.severity, Coherent::Logging::Warning);
    EXPECT_FALSE(s.settings.EnableProxy);
    EXPECT_TRUE(s.settings.DisableWebSecurity);
    EXPECT_TRUE(s.settings.EnableLocalStorage);
    EXPECT_TRUE(s.settings.PersistentCookies);
    EXPECT_EQ(s.settings.DebuggerPort, 9999);
    EXPECT_FALSE(s.settings.AllowMinidumps);
    // With minidumps off the folder is passed as empty, and not as the host folder.
    EXPECT_EQ(s.minidumpsFolder, "");

    ViewInfo v = page->viewInfo();
    EXPECT_EQ(v.Width, 960);
    EXPECT_EQ(v.Height, 580);
    EXPECT_TRUE(v.IsTransparent);
    EXPECT_TRUE(v.SupportClickThrough);
    EXPECT_EQ(v.ClickThroughAlphaThreshold, 0);
    EXPECT_TRUE(v.UsesSharedMemory);
    EXPECT_EQ(v.TargetFrameRate, 30);
    EXPECT_FALSE(v.IsOnDemand);
    // start(true) shows up only in SoftwareRenderingRequested; the separate force flag stays off.
    EXPECT_FALSE(v.ForceSoftwareRendering);
    EXPECT_TRUE(v.SoftwareRenderingRequested);

    EXPECT_TRUE(log.contains(" INFO Coherent content root: \"coui://ui/\"\n"));
    // The / binds tighter than the +, so the path is joined first and the quotes are put around
    // the result.
    EXPECT_TRUE(log.contains(" INFO Coherent host dir: \"" + f.dir / "host" + "\"\n"));
    EXPECT_TRUE(log.contains(" INFO Coherent local store: \"" + f.dir / "localstore" + "\"\n"));
    // Destroys the adapter here, because the shutdown line is written by that and is checked next.
    ui.reset();
    EXPECT_TRUE(log.contains(" INFO Shutting down CoherentUI\n"));
}

TEST(CoherentUITest, LogLevelAndMinidumpOptions) {
    // Covers a value joined with an equals sign, a value given as the next argument, and a flag
    // without a value. The names debug and Error also show that case does not matter.
    struct Case {
        std::vector<const char*> args;
        Coherent::Logging::Severity severity;
        bool minidumps;
    } cases[] = {
        {{}, Coherent::Logging::Warning, false},
        {{"--coherent-log-level=debug"}, Coherent::Logging::Debug, false},
        {{"--coherent-log-level", "Error"}, Coherent::Logging::Error, false},
        {{"--coherent-allow-minidumps"}, Coherent::Logging::Warning, true},
    };
    for (const auto& c : cases) {
        // Made before the adapter and alive until the end of the pass, so the options are set when
        // start() reads them.
        CommandLine line(c.args);
        ASSERT_TRUE(line.ok()) << line.err();
        Fixture f;
        auto ui = f.start();
        auto page = f.open(*ui);
        ASSERT_TRUE(page);
        backend::SystemInfo s = page->systemInfo();
        EXPECT_EQ(s.severity, c.severity);
        EXPECT_EQ(s.settings.AllowMinidumps, c.minidumps);
        // When minidumps are allowed they go to the host folder.
        EXPECT_EQ(s.minidumpsFolder, c.minidumps ? f.dir / "host" : "");
    }
}

TEST(CoherentUITest, UnknownLogLevelIsReportedAndStopsTheStart) {
    CommandLine line({"--coherent-log-level=verbose"});
    // The bad value is refused twice: parsing reports it with the option's name, and starting the
    // adapter with it still set throws.
    EXPECT_FALSE(line.ok());
    EXPECT_NE(line.err().find("--coherent-log-level"), std::string::npos) << line.err();
    Fixture f;
    try {
        f.start();
        // Reached only if start() did not throw. FAIL records a failure and returns; it throws
        // nothing the catch below could take for the expected error.
        FAIL() << "started";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unknown coherent log severity level");
    }
}

TEST(CoherentUITest, LibraryThatDoesNotStartThrows) {
    Fixture f;
    // Taken away after the fixture installed it, so everything but the page factory is as in a
    // normal start.
    backend::setPageFactory(nullptr);
    try {
        f.start();
        FAIL() << "started";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Coherent InitializeUISystem failed,");
    }
}

TEST(CoherentUITest, RelativeFoldersAreMadeAbsolute) {
    Fixture f;
    std::string old = qo::path::cwd();
    // Relative folders are resolved against the working directory, so it is moved to the temporary
    // folder to make the expected absolute paths known.
    ASSERT_EQ(chdir(f.dir.path().c_str()), 0);
    CapturedLog log;
    {
        // Lives in its own block, so the adapter is gone before the working directory changes
        // back.
        CoherentUI ui("host", "localstore", &f.system, f.files, nullptr, false);
        auto page = f.open(ui);
        ASSERT_TRUE(page);
        EXPECT_EQ(page->systemInfo().hostDirectory, f.dir / "host");
        EXPECT_EQ(page->systemInfo().localStoragePath, f.dir / "localstore");
    }
    // The working directory belongs to the whole process, so later tests would otherwise run in
    // this test's folder.
    ASSERT_EQ(chdir(old.c_str()), 0);
    EXPECT_TRUE(log.contains("Coherent host dir: \"" + f.dir / "host" + "\"\n"));
}

TEST(CoherentUITest, ThePageIsServedByTheFileHandler) {
    Fixture f;
    // This file really exists one level above the handler's root, so the refusal below cannot be
    // explained by a missing file.
    f.dir.write("secret.txt", "outside");
    auto ui = f.start();
    auto page = f.open(*ui);
    ASSERT_TRUE(page);
    // Both fetches wait for an answer that needs update() on this thread, so each runs on its own
    // thread.
    auto served = std::async(std::launch::async, [&] { return page->fetch("coui://ui/index.html"); });
    auto refused = std::async(std::launch::async, [&] { return page->fetch("coui://ui/../secret.txt"); });
    // Waits up to 1 ms for the first fetch and only polls the second, giving at most 1000 passes.
    // An update runs while either is unfinished.
    for (int i = 0; i < 1000 && (served.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready ||
                                 refused.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready);
         ++i)
        ui->update(0);
    auto s = served.get();
    auto r = refused.get();
    EXPECT_TRUE(s.ok);
    EXPECT_EQ(s.bytes, "<html></html>");
    EXPECT_FALSE(r.ok);
}

// What the page's engine reports reaches our log at its severity, through the library started
// with its default severity (warnings and errors).
TEST(CoherentUITest, ThePagesWarningsAndErrorsStandOutInTheLog) {
    Fixture f;
    auto ui = f.start();
    auto page = f.open(*ui);
    ASSERT_TRUE(page);
    // Created after the page is open, so lines from starting up do not count towards the two
    // expected below.
    CapturedLog log;
    auto logged = page->post([](backend::PageHost& host) {
        host.log(Coherent::Logging::Info, "page: signed in");
        host.log(Coherent::Logging::Warning, "Could not load coui://ui/x.png for the page: not found");
        host.log(Coherent::Logging::Error, "Uncaught TypeError (coui://ui/launcher.js:3)");
    });
    for (int i = 0; i < 1000 && logged.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready; ++i)
        ui->update(0);
    // Three messages were logged but the information one is below the library's default severity,
    // which leaves the warning and the error, in that order.
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_NE(log.lines()[0].find(" WARN [COUI] Could not load coui://ui/x.png for the page: not found\n"),
              std::string::npos)
        << log.lines()[0];
    EXPECT_NE(log.lines()[1].find(" ERROR [COUI] Uncaught TypeError (coui://ui/launcher.js:3)\n"), std::string::npos)
        << log.lines()[1];
}

TEST(CoherentUITest, FramesReachTheTextureThroughTheSurfaceFile) {
    Fixture f;
    auto ui = f.start();
    auto page = f.open(*ui);
    ASSERT_TRUE(page);
    ASSERT_GE(f.viewer.surface.Descriptor, 0);
    auto* texture = static_cast<MemoryTexture*>(f.viewer.texture.get());
    // CreateSurface filled the texture with 0x55, so all zeros here means the content of the new
    // surface file was copied over it.
    EXPECT_EQ(std::count(texture->bits().begin(), texture->bits().end(), 0), ptrdiff_t(texture->bits().size()));

    auto drawn = std::async(std::launch::async, [&] {
        return page->draw([](uint8_t* pixels, unsigned width, unsigned height) {
            // The first factor is widened to size_t, so the pixel count is computed in that type.
            // Bytes within a pixel are blue, green, red, alpha.
            for (size_t i = 0; i < size_t(width) * height; ++i) {
                pixels[i * 4 + 0] = 0;     // blue
                pixels[i * 4 + 1] = 0;     // green
                pixels[i * 4 + 2] = 255;   // red
                pixels[i * 4 + 3] = 255;
            }
        });
    });
    for (int i = 0; i < 1000 && drawn.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready; ++i)
        ui->update(0);
    ASSERT_TRUE(drawn.get());
    // The page may finish drawing after the loop's last update, so another one is run to deliver
    // OnDraw.
    ui->update(0);
    EXPECT_EQ(f.viewer.draws, 1);
    ASSERT_EQ(texture->bits().size(), 960u * 580u * 4u);
    // Index 2 is the red byte of the first pixel. Counting back from the end, 4 is the blue and 2
    // the red byte of the last pixel, so both ends of the copy are checked.
    EXPECT_EQ(uint8_t(texture->bits()[2]), 255);
    EXPECT_EQ(uint8_t(texture->bits()[texture->bits().size() - 4]), 0);
    EXPECT_EQ(uint8_t(texture->bits()[texture->bits().size() - 2]), 255);
}

namespace {

// The library's view as the adapter drives it: every call in order.
struct RecordingView : View {
    std::vector<std::string> calls;
    int GetId() const override { return 1; }
    // The handler is handed over with the call, so this view has to free it even though it never
    // uses it.
    void BindCall(const char*, EventHandler* handler) override { delete handler; }
    void TriggerEvent(const char*) override {}
    void PreClick() override { calls.push_back("preclick"); }
    void MouseEvent(const MouseEventData& m) override {
        std::ostringstream s;
        // Enum values are printed as numbers. In the table below, mouse kind 0 is a move, 1 down,
        // 2 up and 3 the wheel.
        s << "mouse kind=" << m.Type << " button=" << m.Button << " x=" << m.X << " y=" << m.Y << " wheel=" << m.WheelX
          << "," << m.WheelY;
        calls.push_back(s.str());
    }
    void KeyEvent(const KeyEventData& k) override {
        // Key events and characters share this call and differ in kind: 1 is down, 2 up and 3 a
        // character.
        calls.push_back("key code=" + std::to_string(k.KeyCode) + " kind=" + std::to_string(int(k.Type)));
    }
    void Resize(unsigned w, unsigned h) override { calls.push_back("resize " + std::to_string(w) + "x" + std::to_string(h)); }
    void PostResize() override { calls.push_back("postresize"); }
    void Reload() override {}
    void Destroy() override {}
};

// The two data words are raw; what they hold depends on the event type, and the packing helpers
// below build them for mouse events.
tesk::UIEvent event(tesk::EventType type, uint32_t data0, uint32_t data1) {
    tesk::UIEvent e(type, tesk::IS_None, 0);
    e.data0 = data0;
    e.data1 = data1;
    return e;
}

// Packs x into the low and y into the high 16 bits. Going through 16-bit types keeps the sign bits
// of a negative x out of y: at(-5, -1) gives 0xFFFFFFFB.
uint32_t at(int x, int y) { return uint32_t(uint16_t(int16_t(x))) | (uint32_t(uint16_t(int16_t(y))) << 16); }
// The button code starts at bit 8 and the action at bit 16, so the code must fit in 8 bits to stay
// clear of the action.
uint32_t button(tesk::KeyCode b, tesk::ButtonAction a) { return (uint32_t(b) << 8) | (uint32_t(a) << 16); }
// The delta occupies the upper 24 bits and keeps its sign there: -300 becomes 0xFFFED400, and an
// arithmetic shift right by 8 gives -300 back.
uint32_t wheel(int delta) { return uint32_t(delta) << 8; }

} // namespace

TEST(CoherentUIDispatchTest, PortableEventsWithoutATranslation) {
    using namespace tesk;
    // Wheel deltas become whole steps of 120, cut towards zero: -300 gives -2, 119 gives 0 and 240
    // gives 2. Any button event is preceded by preclick, and a double click is passed as kind 0.
    // An extra button is sent as -1, and the emoji stays one code point, 128512. Types with no
    // counterpart in the view make no call at all.
    struct Case {
        const char* what;
        UIEvent event;
        std::vector<std::string> calls;
    } cases[] = {
        {"left down", event(ET_MouseButton, at(10, 20), button(KC_LeftMouse, BA_Down)),
         {"preclick", "mouse kind=1 button=0 x=10 y=20 wheel=0,0"}},
        {"right up", event(ET_MouseButton, at(-5, -1), button(KC_RightMouse, BA_Up)),
         {"preclick", "mouse kind=2 button=2 x=-5 y=-1 wheel=0,0"}},
        {"middle double click", event(ET_MouseButton, at(1, 2), button(KC_MiddleMouse, BA_DoubleClick)),
         {"preclick", "mouse kind=0 button=1 x=1 y=2 wheel=0,0"}},
        {"extra button", event(ET_MouseButton, at(1, 2), button(KC_ExtraMouse1, BA_Down)),
         {"preclick", "mouse kind=1 button=-1 x=1 y=2 wheel=0,0"}},
        {"move", event(ET_MouseMove, at(3, 4), MM_Shift), {"mouse kind=0 button=-1 x=3 y=4 wheel=0,0"}},
        {"wheel -300", event(ET_MouseWheel, at(5, 6), wheel(-300)), {"mouse kind=3 button=-1 x=5 y=6 wheel=0,-2"}},
        {"wheel 119", event(ET_MouseWheel, at(5, 6), wheel(119)), {"mouse kind=3 button=-1 x=5 y=6 wheel=0,0"}},
        {"wheel 240", event(ET_MouseWheel, at(5, 6), wheel(240)), {"mouse kind=3 button=-1 x=5 y=6 wheel=0,2"}},
        {"A down", event(ET_Key, KC_A, BA_Down), {"key code=65 kind=1"}},
        {"Enter up", event(ET_Key, KC_Enter, BA_Up), {"key code=13 kind=2"}},
        {"up arrow", event(ET_Key, KC_UpArrow, BA_Down), {"key code=38 kind=1"}},
        {"left arrow", event(ET_Key, KC_LeftArrow, BA_Up), {"key code=37 kind=2"}},
        {"down arrow", event(ET_Key, KC_DownArrow, BA_Down), {"key code=40 kind=1"}},
        {"right arrow", event(ET_Key, KC_RightArrow, BA_Down), {"key code=39 kind=1"}},
        {"key double click", event(ET_Key, KC_A, BA_DoubleClick), {"key code=65 kind=0"}},
        {"char A", event(ET_Char, 0x41, 0), {"key code=65 kind=3"}},
        {"char emoji", event(ET_Char, 0x1F600, 0), {"key code=128512 kind=3"}},
        {"resize", event(ET_Resize, 800, 600), {"resize 800x600", "postresize"}},
        {"none", event(ET_None, 1, 1), {}},
        {"stick", event(ET_ControllerStickMove, 1, 1), {}},
        {"trigger", event(ET_ControllerTriggerMove, 1, 1), {}},
        {"activation", event(ET_Activation, 1, 1), {}},
        {"touch", event(ET_TouchBegan, 1, 1), {}},
        {"touch cancelled", event(ET_TouchCancelled, 1, 1), {}},
        {"unknown", event(EventType(14), 1, 1), {}},
    };
    Fixture f;
    auto ui = f.start();
    for (const auto& c : cases) {
        // A new view for each case, so the comparison covers exactly the calls of one event, in
        // order and with nothing extra.
        RecordingView view;
        ui->dispatchToView(c.event, &view);
        EXPECT_EQ(view.calls, c.calls) << c.what;
    }
}

TEST(CoherentUIDispatchTest, InputReachesThePage) {
    Fixture f;
    auto ui = f.start();
    auto page = f.open(*ui);
    ASSERT_TRUE(page);
    // Checked before dispatching, because a null view ends the process.
    ASSERT_TRUE(f.viewer.view);
    ui->dispatchToView(event(tesk::ET_Key, tesk::KC_A, tesk::BA_Down), f.viewer.view);
    ui->dispatchToView(event(tesk::ET_Char, 'a', 0), f.viewer.view);
    ui->dispatchToView(event(tesk::ET_MouseButton, at(7, 8), button(tesk::KC_LeftMouse, tesk::BA_Up)), f.viewer.view);
    // The key press and the character land in the same list in the order sent, while the mouse
    // event goes to its own.
    ASSERT_EQ(page->keys().size(), 2u);
    EXPECT_EQ(page->keys()[0].KeyCode, 65);
    EXPECT_EQ(page->keys()[1].Type, KeyEventData::Char);
    ASSERT_EQ(page->mice().size(), 1u);
    EXPECT_EQ(page->mice()[0].Type, MouseEventData::MouseUp);
    EXPECT_EQ(page->mice()[0].X, 7);
}

TEST(CoherentUIDispatchDeathTest, ANullViewIsFatal) {
    Fixture f;
    auto ui = f.start();
    // EXPECT_DEATH runs the call in a child process, so the adapter here survives. The text is a
    // pattern matched against what the child writes to standard error.
    EXPECT_DEATH(ui->dispatchToView(event(tesk::ET_Key, tesk::KC_A, tesk::BA_Down), nullptr), "!!! view is null. !!!");
}
