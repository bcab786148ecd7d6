// Native events through the platform's translators to the view.
#include <gtest/gtest.h>

#include <future>

#include "coherentutil/coherent_input.h"
#include "coherentutil/external_file_handler.h"
#include "coherentutil/coherent_ui.h"
#include "coherentutil/synchronous_file_handler.h"
#include "game/platform.h"
#include "qo/die.h"
#include "tesk/profiler.h"
#include "tesk/stdio_filesystem.h"
#include "test_page.h"
#include "tests/coherentutil/support.h"

using namespace Coherent::UI;
using tesk::host::Event;
using tesk::host::EventType;

namespace {

// The parts of a platform the adapter uses: its translators and its file system.
class TestPlatform : public tesk::Platform {
public:
    // The base and then mFs are constructed before this body runs, so the mount has a file system
    // to work on.
    explicit TestPlatform(const std::string& dataDir) : Platform(dataDir) { mFs->mount(dataDir, "/", false); }
    [[noreturn]] void fatalError(qo::StringRange message) override { qo::die(message); }
    qo::RefNoCount<tesk::Filesystem> getFilesystem() override { return mFs; }
    tesk::ras::Rasterizer* getRasterizer() override { return nullptr; }
    tesk::Presenter* getPresenter() override { return nullptr; }
    const tesk::KeyboardState& getKeyboard() const override { return mKeys; }
    tesk::KeyboardState& getMutableKeyboard() override { return mKeys; }
    const tesk::MouseState& getMouse() const override { return mMouse; }
    tesk::MouseState& getMutableMouse() override { return mMouse; }
    tesk::Profiler& getProfiler() override { return mProfiler; }
    void getWindowSize(int& width, int& height) override { width = 960; height = 580; }
    qo::TaskQueue* getUIThreadTaskQueue() override { return nullptr; }
    void setCursor(char*, size_t, size_t, size_t, size_t, size_t) override {}
    void requestExit() override {}

private:
    qo::Ref<tesk::Filesystem> mFs = tesk::createStdioFilesystem();
    tesk::KeyboardState mKeys;
    tesk::MouseState mMouse;
    tesk::Profiler mProfiler;
};

struct System : EventListener {};

// Keeps key and mouse events in order of arrival, so a test can check both how many reached the
// view and what they held. The other calls are stubs.
struct RecordingView : View {
    std::vector<KeyEventData> keys;
    std::vector<MouseEventData> mice;
    int GetId() const override { return 1; }
    // The handler is owned by the view once it is passed in; ignoring the pointer would leak it.
    void BindCall(const char*, EventHandler* handler) override { delete handler; }
    void TriggerEvent(const char*) override {}
    void PreClick() override {}
    void MouseEvent(const MouseEventData& m) override { mice.push_back(m); }
    void KeyEvent(const KeyEventData& k) override { keys.push_back(k); }
    void Resize(unsigned, unsigned) override {}
    void PostResize() override {}
    void Reload() override {}
    void Destroy() override {}
};

// The default height matches the 580 reported by TestPlatform. It matters for mouse events, whose
// y is converted with it.
tesk::PlatformEvent native(Event e, float windowHeight = 580, bool isChar = false) {
    tesk::PlatformEvent pe;
    // The event moves into shared storage, so the record stays valid after the caller's temporary
    // is gone.
    pe.nativeEvent = std::make_shared<const Event>(std::move(e));
    pe.windowHeight = windowHeight;
    pe.isCharEvent = isChar;
    return pe;
}

// Both character fields get the same text, as for a key pressed without modifiers.
Event key(EventType type, uint16_t code, const char* chars) {
    Event e;
    e.type = type;
    e.keyCode = code;
    e.characters = chars;
    e.charactersIgnoringModifiers = chars;
    return e;
}

// Member order matters: platform is built from dir.path(), so dir must come first. Tests create
// their adapter after the fixture, so it is destroyed while the platform it is attached to still
// exists.
struct Fixture {
    testutil::TempDir dir;
    std::shared_ptr<backend::TestPages> pages = backend::TestPages::install();
    TestPlatform platform{dir.path()};
    System system;
};

} // namespace

TEST(CoherentUITranslatorTest, CategoriesOfPlatformEvents) {
    tesk::PlatformEvent none;  // the platform's own events carry no native event
    EXPECT_EQ(coherentutil::GetEventCategory(none), coherentutil::EC_None);
    EXPECT_EQ(coherentutil::GetEventCategory(native(key(EventType::KeyUp, 0, "a"))), coherentutil::EC_Key);
    // A default Event already counts as a mouse event, so no type has to be set.
    Event moved;
    EXPECT_EQ(coherentutil::GetEventCategory(native(moved)), coherentutil::EC_Mouse);
    // This one does carry a native record, but is neither key nor mouse, so it is sorted with the
    // events that have none.
    Event flags;
    flags.type = EventType::FlagsChanged;
    EXPECT_EQ(coherentutil::GetEventCategory(native(flags)), coherentutil::EC_None);

    // Translation follows the categories: the two EC_None events give an empty result, the mouse
    // event a real one.
    CoherentUIEventTranslator translator;
    EXPECT_FALSE(translator.translateEvent(none));
    EXPECT_FALSE(translator.translateEvent(native(flags)));
    EXPECT_TRUE(translator.translateEvent(native(moved)));
}

TEST(CoherentUITranslatorTest, NativeRecordsReachTheView) {
    Fixture f;
    testutil::TempDir ui;
    ui.write("index.html", "");
    auto files = std::make_shared<ExternalFileHandler>(ui.path());
    // Must exist before the platform translates anything below: its translator is what attaches
    // the native record to the portable event.
    CoherentUI adapter(f.dir / "host", f.dir / "store", &f.system, files, &f.platform, false);

    // Each row pairs a native record with a portable event; keyCode and kind are what the view
    // should receive, kind being the integer value of Type. The same F5 press gives 116 as a key
    // event but 0 as a typed character.
    struct Case {
        const char* what;
        tesk::PlatformEvent pe;
        tesk::UIEvent portable;
        int keyCode;
        int kind;
    } cases[] = {
        {"F5 down", native(key(EventType::KeyDown, 96, "\xef\x9c\x88")), tesk::UIEvent(tesk::ET_Key, tesk::IS_Keyboard, 0), 116, 1},
        {"F5 typed", native(key(EventType::KeyDown, 96, "\xef\x9c\x88"), 580, true), tesk::UIEvent(tesk::ET_Char, tesk::IS_Keyboard, 0), 0, 0},
        {"A typed", native(key(EventType::KeyDown, 0, "a"), 580, true), tesk::UIEvent(tesk::ET_Char, tesk::IS_Keyboard, 0), 97, 3},
        {"pad 5", native(key(EventType::KeyDown, 87, "5")), tesk::UIEvent(tesk::ET_Key, tesk::IS_Keyboard, 0), 101, 1},
    };
    for (auto& c : cases) {
        // Every row claims F5 here, so the 101 expected for "pad 5" shows that the native record
        // wins over the portable fields.
        c.portable.data0 = uint32_t(tesk::KC_F5);  // what the portable fields alone would give
        f.platform.translateEvent(c.pe, c.portable);
        // A new view for each row, so the count of one belongs to this event alone.
        RecordingView view;
        adapter.dispatchToView(c.portable, &view);
        ASSERT_EQ(view.keys.size(), 1u) << c.what;
        EXPECT_EQ(view.keys[0].KeyCode, c.keyCode) << c.what;
        EXPECT_EQ(int(view.keys[0].Type), c.kind) << c.what;
    }

    // The native y is measured from the bottom of the window and the view's from the top: 580 - 80
    // = 500. The fraction in x is dropped, 12.5 to 12. The button comes from the native drag type,
    // although the view sees a plain move.
    Event drag;
    drag.type = EventType::RightMouseDragged;
    drag.locationInWindow = {12.5, 80.0};
    tesk::UIEvent move(tesk::ET_MouseMove, tesk::IS_Mouse, 0);
    f.platform.translateEvent(native(drag, 580), move);
    RecordingView view;
    adapter.dispatchToView(move, &view);
    ASSERT_EQ(view.mice.size(), 1u);
    EXPECT_EQ(view.mice[0].Type, MouseEventData::MouseMove);
    EXPECT_EQ(view.mice[0].Button, MouseEventData::ButtonRight);
    EXPECT_EQ(view.mice[0].X, 12);
    EXPECT_EQ(view.mice[0].Y, 500);
}

TEST(CoherentUITranslatorTest, TheTranslatorLeavesThePlatformWithTheAdapter) {
    Fixture f;
    auto files = std::make_shared<ExternalFileHandler>(f.dir.path());
    // The key code the view receives for a native "A" key press whose portable fields say F5:
    // the native record's when the adapter's translator attached one, else the portable one's.
    auto keyCodeSeen = [&](CoherentUI& adapter, const tesk::UIEvent& e) {
        RecordingView view;
        adapter.dispatchToView(e, &view);
        // -1 stands for anything but exactly one key event, and keeps an empty list from being
        // indexed.
        return view.keys.size() == 1 ? view.keys[0].KeyCode : -1;
    };
    auto portableF5 = [] {
        tesk::UIEvent e(tesk::ET_Key, tesk::IS_Keyboard, 0);
        e.data0 = uint32_t(tesk::KC_F5);
        return e;
    };
    {
        // The inner scope ends the adapter's life, and with it the registration of its translator,
        // before the next event is translated.
        CoherentUI adapter(f.dir / "host", f.dir / "store", &f.system, files, &f.platform, false);
        tesk::UIEvent during = portableF5();
        f.platform.translateEvent(native(key(EventType::KeyDown, 0, "a")), during);
        // 65 can only come from the native "A" record, as the portable fields say F5.
        EXPECT_EQ(keyCodeSeen(adapter, during), 65);
    }
    // Translated with no adapter: nothing is called or attached (an adapter made later finds no
    // record and converts the portable fields).
    tesk::UIEvent after = portableF5();
    f.platform.translateEvent(native(key(EventType::KeyDown, 0, "a")), after);
    CoherentUI later(f.dir / "host", f.dir / "store", &f.system, files, &f.platform, false);
    // Comparing with a fresh portable event shows that the earlier translation left nothing behind
    // that this adapter could use.
    EXPECT_EQ(keyCodeSeen(later, after), keyCodeSeen(later, portableF5()));
    EXPECT_NE(keyCodeSeen(later, after), 65);
}

TEST(CoherentUITranslatorTest, WithoutAHandlerThePageComesFromTheFileSystem) {
    Fixture f;
    f.dir.write("ui/index.html", "<html>vfs</html>");
    f.dir.write("ui/boot.json", R"({"js": ["/ui/a.js"]})");
    f.dir.write("ui/a.js", "var a;");
    CoherentUI adapter(f.dir / "host", f.dir / "store", &f.system, &f.platform, false);
    struct Viewer : ViewListener {} viewer;
    adapter.loadLocalView("index.html", 64, 64, &viewer, false, "");
    adapter.update(0);
    auto page = f.pages->last();
    ASSERT_TRUE(page);
    // The fetch waits for its answer, so it runs on another thread while this one keeps calling
    // update().
    auto fetched = std::async(std::launch::async, [&] { return page->fetch("coui://ui/alpha/shared/js/boot.js"); });
    // Stops as soon as the fetch is ready, and after 1000 waits of one millisecond at the latest.
    for (int i = 0; i < 1000 && fetched.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready; ++i)
        adapter.update(0);
    auto r = fetched.get();
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.bytes, "var a;");
}

TEST(CoherentUITranslatorDeathTest, NoHandlerAndNoPlatformIsFatal) {
    testutil::TempDir dir;
    System system;
    // The nullptr is the platform in the overload without a handler, which leaves no source of
    // files at all. The adapter is built inside the macro, so only the child process dies.
    EXPECT_DEATH(CoherentUI(dir / "host", dir / "store", &system, nullptr, false), "needs a platform");
}
