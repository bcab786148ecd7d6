// The game object model: pool sizes, the effect files, the exit flag, event translators, the
// registration singleton and the order in which a game takes itself apart.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "game/game.h"
#include "qo/log.h"
#include "qo/logsink.h"
#include "shell_fixture.h"
#include "tesk/renderer.h"
#include "tesk/resource.h"

using namespace shelltest;
using namespace tesk;

namespace {

TEST(Game, BackgroundPoolSizeFollowsTheHardwareConcurrency) {
    // Zero, which the standard library may report when the count is unknown, still gives one
    // thread. From 2 to 4 one hardware thread is left free, from 5 on two are, so 4 and 5 both
    // give 3.
    const struct {
        unsigned h;
        int threads;
    } rows[] = {{0, 1}, {1, 1}, {2, 1}, {3, 2}, {4, 3}, {5, 3}, {8, 6}, {64, 62}};
    for (auto r : rows) EXPECT_EQ(backgroundPoolSize(r.h), r.threads) << r.h;
}

TEST(Game, TheBackgroundPoolIsMadeOnceAndRunsWork) {
    TempDir dir;
    TestPlatform platform(dir.path);
    Game game(&platform);
    // The sink is in place before the queue is first asked for, because that request starts the
    // pool and logs the line counted below.
    qo::LogSinkMemory log(0);
    qo::TaskQueue* first = game.backgroundTaskQueue();
    EXPECT_EQ(game.backgroundTaskQueue(), first);
    int started = 0;
    for (const std::string& line : log.messages())
        started += line.find(" INFO Starting background thread pool with ") != std::string::npos;
    EXPECT_EQ(started, 1);
    std::atomic<int> ran{0};
    std::promise<void> done;
    first->enqueue([&] {
        ++ran;
        done.set_value();
    });
    // Waiting here keeps ran and done alive until the work has used them, and makes the count
    // final before it is read.
    done.get_future().wait();
    EXPECT_EQ(ran, 1);
    // Loading has a queue of its own, apart from the background work.
    EXPECT_NE(game.loaderTaskQueue(), first);
}

TEST(Game, DefaultsOfTheBaseGameAndPlatform) {
    TempDir dir;
    TestPlatform platform(dir.path, "/somewhere/data");
    Game game(&platform);
    EXPECT_EQ(game.desiredUpdatePeriod(), 0.0f);
    EXPECT_FALSE(platform.isWindowed());
    EXPECT_EQ(platform.getUserDataDir(), "/somewhere/data");
    EXPECT_EQ(game.platform(), &platform);
    EXPECT_NE(game.resourceSystem(), nullptr);
    EXPECT_NE(game.materialLibrary(), nullptr);
    // A new game has no renderer until createRenderer() is called, so update() and present() must
    // work without one.
    EXPECT_EQ(game.renderer(), nullptr);
    UIEvent e;
    game.dispatch(e);  // does nothing
    game.update(0.1f);
    game.present();  // no renderer yet: nothing to present
}

TEST(Game, ExitRequestsSetTheFlagAndReachThePlatformFromAnyThread) {
    TempDir dir;
    TestPlatform platform(dir.path);
    Game game(&platform);
    EXPECT_FALSE(game.exitRequested());
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { game.requestExit(); });
    // All requests have returned before the counter is read. Four are expected because each call
    // is passed on to the platform, even when the flag is already set.
    for (auto& t : threads) t.join();
    EXPECT_TRUE(game.exitRequested());
    EXPECT_EQ(platform.exitRequests, 4);
}

// Writes to a log owned by the test, so the "destroyed" entry can still be read after the renderer
// is gone.
struct RecordingRenderer : ren::Renderer {
    explicit RecordingRenderer(std::vector<std::string>& log) : log(log) {}
    ~RecordingRenderer() override { log.push_back("destroyed"); }
    void loadEffects(const std::string& path) override { log.push_back(path); }
    void present() override { log.push_back("present"); }
    qo::ClipSpaceConvention getClipSpaceConvention() override { return qo::ClipSpaceConvention(0); }
    TextureFactory* getTextureFactory() override { return nullptr; }
    std::vector<std::string>& log;
};

// The log outlives the game: the base destructor destroys the renderer after the derived part.
struct RendererGame : Game {
    RendererGame(Platform* platform, std::vector<std::string>& log) : Game(platform), log(log) {}
    // The caller takes ownership: the game destroys this object when it is replaced or when the
    // game itself ends.
    ren::Renderer* doCreateRenderer() override { return new RecordingRenderer(log); }
    std::vector<std::string>& log;
};

TEST(Game, CreateRendererReplacesTheRendererAndLoadsTheEffectFilesInOrder) {
    TempDir dir;
    TestPlatform platform(dir.path);
    std::vector<std::string> log;
    RendererGame game(&platform, log);
    game.createRenderer();
    const std::vector<std::string> effects = {"/shaders/post.json",     "/shaders/content.json",
                                              "/shaders/impostors.json", "/shaders/misc.json",
                                              "/shaders/particle.json",  "/shaders/scene.json",
                                              "/shaders/vtex.json"};
    // Comparing the whole log also shows that the first call destroyed nothing and presented
    // nothing.
    EXPECT_EQ(game.log, effects);
    game.present();
    EXPECT_EQ(game.log.back(), "present");
    game.log.clear();
    game.createRenderer();  // the first renderer goes before the second loads anything
    // Guards both the access to the first entry and the begin() + 1 below.
    ASSERT_FALSE(game.log.empty());
    EXPECT_EQ(game.log[0], "destroyed");
    EXPECT_EQ(std::vector<std::string>(game.log.begin() + 1, game.log.end()), effects);
}

// Counts its live instances in an integer held by the test, so the test can tell when an event has
// released its translation.
struct Translation : EventTranslation {
    explicit Translation(int& alive) : alive(alive) { ++alive; }
    ~Translation() override { --alive; }
    int& alive;
};

struct Translator : PlatformEventTranslator {
    explicit Translator(bool attach, int& alive) : attach(attach), alive(alive) {}
    qo::Ref<EventTranslation> translateEvent(const PlatformEvent& e) override {
        ++calls;
        lastHeight = e.windowHeight;
        // Returning null means this translator has nothing to attach; the event then has no entry
        // for it.
        return attach ? qo::Ref<EventTranslation>(new Translation(alive)) : nullptr;
    }
    bool attach;
    int& alive;
    int calls = 0;
    float lastHeight = 0;
};

TEST(Game, TranslatorsAttachTheirOwnReadingOfTheNativeEvent) {
    TempDir dir;
    TestPlatform platform(dir.path);
    // Declared before the translators and events, which refer to it, so it outlives them.
    int alive = 0;
    Translator attaching(true, alive), silent(false, alive);
    PlatformEvent native{nullptr, 580.0f, false};
    {
        UIEvent e(ET_Key, IS_Keyboard, 0);
        platform.translateEvent(native, e);  // none registered
        // Translations are looked up by the translator that made them, so one translator's result
        // is not found under another's address.
        EXPECT_EQ(e.getTranslation(&attaching), nullptr);
    }
    platform.addEventTranslator(&attaching);
    platform.addEventTranslator(&attaching);  // once only
    platform.addEventTranslator(&silent);
    {
        UIEvent e(ET_Key, IS_Keyboard, 0);
        platform.translateEvent(native, e);
        // One call, despite two registrations of the same translator.
        EXPECT_EQ(attaching.calls, 1);
        EXPECT_EQ(silent.calls, 1);
        EXPECT_EQ(attaching.lastHeight, 580.0f);
        ASSERT_NE(e.getTranslation(&attaching), nullptr);
        EXPECT_EQ(e.getTranslation(&silent), nullptr);
        // The event holds the only reference: the translation dies with it.
        EXPECT_EQ(e.getTranslation(&attaching)->refCount(), 1);
        EXPECT_EQ(alive, 1);
    }
    EXPECT_EQ(alive, 0);
    platform.removeEventTranslator(&attaching);
    platform.removeEventTranslator(&attaching);  // not present: nothing changes
    {
        UIEvent e(ET_Key, IS_Keyboard, 0);
        platform.translateEvent(native, e);
        EXPECT_EQ(e.getTranslation(&attaching), nullptr);
        EXPECT_EQ(attaching.calls, 1);
        // The other translator is still called, so the removal affected only the one named.
        EXPECT_EQ(silent.calls, 2);
    }
}

// A type of its own, so the cast in the registration test proves that the factory made this class
// and not a plain Game.
struct NamedGame : Game {
    using Game::Game;
};

TEST(GameDeathTest, ASecondRegistrationEndsTheProcess) {
    // This style runs the test binary afresh for the child, so the child doesn't depend on the
    // state of threads started by earlier tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Both factories share one scope, so the first is still registered when the second is
    // constructed. The expected text is a regular expression, hence the escaped question mark.
    EXPECT_DEATH(
        {
            GameClassFactorySingleton<NamedGame> first("One");
            GameClassFactorySingleton<NamedGame> second("Two");
        },
        "Multiple GameFactorySingletons\\?");
}

TEST(Game, TheRegistrationNamesAndMakesItsGameAndClearsItselfWhenItGoes) {
    TempDir dir;
    TestPlatform platform(dir.path);
    // Checked with ASSERT because constructing a factory while another is registered would end the
    // whole process.
    ASSERT_EQ(GameFactorySingleton::s_Instance, nullptr);
    {
        GameClassFactorySingleton<NamedGame> factory("Named");
        EXPECT_EQ(GameFactorySingleton::s_Instance, &factory);
        EXPECT_EQ(factory.name(), "Named");
        // create() returns a raw pointer that the caller owns. The game is declared after the
        // factory, so it is destroyed first.
        std::unique_ptr<Game> game(factory.create(&platform));
        EXPECT_NE(dynamic_cast<NamedGame*>(game.get()), nullptr);
        EXPECT_EQ(game->platform(), &platform);
    }
    EXPECT_EQ(GameFactorySingleton::s_Instance, nullptr);
}

// Loads queued on the loader pool use the resource system: the pool finishes them before the
// resource system goes.
struct LoadingGame : Game {
    LoadingGame(Platform* platform, std::atomic<bool>& destroying) : Game(platform), destroying(destroying) {}
    // Runs before the base destructor, so the flag is set while the pool and the resource system
    // still exist.
    ~LoadingGame() override { destroying = true; }
    std::atomic<bool>& destroying;  // outside the game, which is only a Game once this destructor is done
};

// Returns a bare Resource without reading the file; only the count matters. It is atomic because
// loads run on a pool thread and the test reads it from its own.
struct CountingFormat : ResourceFormat {
    qo::Ref<Resource> load(File*, qo::StringRange, qo::RefNoCount<ChangeWatcher>, qo::RefNoCount<Filesystem>) override {
        ++loads;
        return qo::Ref<Resource>(new Resource);
    }
    std::atomic<int> loads{0};
};

TEST(Game, QueuedLoaderWorkRunsBeforeTheResourceSystemGoes) {
    TempDir dir;
    std::ofstream(dir.path + "/a.txt") << "text";
    TestPlatform platform(dir.path);
    CountingFormat format;  // formats are not owned: it outlives the game
    // The completion callback waits in this queue until run() is called on the test's thread, so
    // loaded can be a plain bool.
    qo::ThreadSafeTaskQueue callbacks;
    std::atomic<bool> destroying{false};
    // Held by a raw pointer because the moment of destruction is what is being tested.
    auto* game = new LoadingGame(&platform, destroying);
    Game* base = game;  // converted while the whole object is alive
    game->resourceSystem()->registerFormat(".txt", &format);
    std::atomic<bool> sawResourceSystem{false};
    // The first item holds the pool until the game's destruction has begun, so the load below
    // is still queued then.
    game->loaderTaskQueue()->enqueue([base, &destroying, &sawResourceSystem] {
        while (!destroying) std::this_thread::yield();
        sawResourceSystem = base->resourceSystem() != nullptr;
    });
    bool loaded = false;
    qo::Ref<ResourceFetch> fetch = game->resourceSystem()->resolve("/a.txt")->fetchAsync(
        nullptr, [&](qo::RefNoCount<Resource> r) { loaded = r != nullptr; }, &callbacks, nullptr);
    // The derived destructor sets the flag, which releases the first item; the base destructor
    // then lets the pool finish the queued load before the resource system is destroyed.
    delete game;
    EXPECT_TRUE(sawResourceSystem);
    EXPECT_EQ(format.loads, 1);
    // The load finished during the delete, but its callback is delivered only here, after the game
    // is gone.
    callbacks.run();
    EXPECT_TRUE(loaded);
}

} // namespace
