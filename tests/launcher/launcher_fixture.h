// A launcher under test: a small platform (real file system, a main-thread queue drained by
// hand, a window size), the bundle's ui folder in a fresh temporary folder (given with
// "--uiurl"), the user data folders below it, and the UI library's test page acting as the page.
// The test drives setup(), update() and dispatch() itself, as the platform's frame loop would.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "game/platform.h"
#include "launcher/launcher_gui.h"
#include "qo/log.h"
#include "qo/taskqueue.h"
#include "tesk/filesystem.h"
#include "tesk/profiler.h"
#include "tesk/stdio_filesystem.h"
#include "test_page.h"
#include "tests/launcher/support.h"
#include "tools/loopback/http_server.h"

namespace launchertest {

using Coherent::UI::backend::CallResult;
using Coherent::UI::backend::PageEvent;
using Coherent::UI::backend::TestPage;
using Coherent::UI::backend::TestPages;
using Coherent::UI::backend::Value;

class TestPlatform : public tesk::Platform {
public:
    TestPlatform(const std::string& userDataDir, const std::string& resources)
        : tesk::Platform(userDataDir), mFilesystem(tesk::createStdioFilesystem()) {
        mFilesystem->mount(resources, "/", true);
    }
    [[noreturn]] void fatalError(qo::StringRange message) override {
        ADD_FAILURE() << "fatal error: " << message.str();
        std::abort();
    }
    qo::RefNoCount<tesk::Filesystem> getFilesystem() override { return mFilesystem; }
    tesk::ras::Rasterizer* getRasterizer() override { return nullptr; }
    tesk::Presenter* getPresenter() override { return nullptr; }
    const tesk::KeyboardState& getKeyboard() const override { return mKeyboard; }
    tesk::KeyboardState& getMutableKeyboard() override { return mKeyboard; }
    const tesk::MouseState& getMouse() const override { return mMouse; }
    tesk::MouseState& getMutableMouse() override { return mMouse; }
    tesk::Profiler& getProfiler() override { return mProfiler; }
    void getWindowSize(int& width, int& height) override {
        width = windowWidth;
        height = windowHeight;
    }
    qo::TaskQueue* getUIThreadTaskQueue() override { return &mQueue; }
    void setCursor(char*, size_t, size_t, size_t, size_t, size_t) override {}
    void requestExit() override { exitRequests++; }
    void setWindowedMode(bool windowed) override { windowedMode = windowed; }
    void disableFullscreen(bool disable) override { fullscreenDisabled = disable; }
    void setMinimumWindowSize(int width, int height) override {
        minimumWidth = width;
        minimumHeight = height;
    }
    // Runs what workers posted for the main thread.
    void drainQueue() { mQueue.run(); }

    int windowWidth = 960;
    int windowHeight = 580;
    std::atomic<int> exitRequests{0};
    bool windowedMode = false;
    bool fullscreenDisabled = false;
    int minimumWidth = 0;
    int minimumHeight = 0;

private:
    qo::Ref<tesk::Filesystem> mFilesystem;
    tesk::KeyboardState mKeyboard;
    tesk::MouseState mMouse;
    tesk::Profiler mProfiler;
    qo::ThreadSafeTaskQueue mQueue;
};

// The ui folder's files of a normal start.
inline void writeUiFolder(const TempDir& dir, const std::string& config = R"({"company":"Test Company","product":"Test Game",
    "executable_osx":"bin/game","productCode":"TG","titleId":7})") {
    dir.write("ui/config.json", config);
    dir.write("ui/cacert.pem", "-----BEGIN CERTIFICATE-----\ntest\n-----END CERTIFICATE-----\n");
    dir.write("ui/appchksm.txt", "0123456789abcdef0123456789abcdef\n");
    dir.write("ui/index.html", "<html><body>launcher</body></html>");
}

// Operations whose worker thread has returned, of those started: once all have, nothing of them
// is still to come. Shared with the threads, which the launcher's destructor joins only after a
// subclass is gone.
struct WorkerCount {
    std::mutex mutex;
    int started = 0;
    int ended = 0;
    bool allEnded() {
        std::lock_guard<std::mutex> lock(mutex);
        return ended == started;
    }
};

// The launcher as it is, its worker threads counted.
class WatchedLauncher : public LauncherGUI {
public:
    WatchedLauncher(tesk::Platform* platform, std::shared_ptr<WorkerCount> workers)
        : LauncherGUI(platform), mWorkers(std::move(workers)) {}

protected:
    void startWorkerThread(std::function<void()> work) override {
        {
            std::lock_guard<std::mutex> lock(mWorkers->mutex);
            ++mWorkers->started;
        }
        try {
            LauncherGUI::startWorkerThread([workers = mWorkers, work = std::move(work)] {
                work();
                std::lock_guard<std::mutex> lock(workers->mutex);
                ++workers->ended;
            });
        } catch (...) {
            std::lock_guard<std::mutex> lock(mWorkers->mutex);
            --mWorkers->started;
            throw;
        }
    }

private:
    std::shared_ptr<WorkerCount> mWorkers;
};

// Everything a launcher test needs, in construction order.
class LauncherHarness {
public:
    static constexpr auto kWait = std::chrono::seconds(10);

    // offline: the service endpoints not given in extraArgs name a loopback port that refuses
    // connections, so no test reaches the real hosts.
    explicit LauncherHarness(std::vector<std::string> extraArgs = {}, bool writeUi = true, bool offline = true) {
        if (writeUi) writeUiFolder(dir);
        std::vector<std::string> args = {"--uiurl", dir / "ui"};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        auto given = [&](const std::string& option) {
            for (const auto& a : extraArgs)
                if (a.rfind(option, 0) == 0) return true;
            return false;
        };
        if (offline && !given("--service-url")) args.insert(args.end(), {"--service-url", refused.url("", true)});
        if (offline && !given("--update-check-url"))
            args.insert(args.end(), {"--update-check-url", refused.url("", false)});
        commandLine = std::make_unique<CommandLine>(args);
        EXPECT_TRUE(commandLine->ok()) << commandLine->err();
        platform = std::make_unique<TestPlatform>(dir / "platform", dir.path());
    }
    ~LauncherHarness() {
        gui.reset();
        platform.reset();
    }

    template <class Gui = WatchedLauncher>
    Gui& create() {
        Gui* g;
        if constexpr (std::is_same_v<Gui, WatchedLauncher>) g = new Gui(platform.get(), workers);
        else g = new Gui(platform.get());
        watched = std::is_same_v<Gui, WatchedLauncher>;
        gui.reset(g);
        return *g;
    }
    // Constructs (when not yet), sets up and runs frames until the page is bound.
    LauncherGUI& start() {
        if (!gui) create();
        gui->setup();
        for (int i = 0; i < 100 && !(pages->last() && pages->last()->loads() > 0 && gui->view()); ++i) frame();
        page = pages->last();
        EXPECT_TRUE(page && gui->view());
        return *gui;
    }
    void frame(float dt = 0.016f) {
        gui->update(dt);
        platform->drainQueue();
    }
    // A page call carried out during one frame.
    CallResult call(const std::string& name, std::vector<Value> args = {}) {
        std::future<CallResult> f = page->callAsync(name, std::move(args));
        frame();
        if (f.wait_for(kWait) != std::future_status::ready) {
            ADD_FAILURE() << "call " << name << " was not carried out";
            return {};
        }
        return f.get();
    }
    std::string callText(const std::string& name, std::vector<Value> args = {}) {
        CallResult r = call(name, std::move(args));
        EXPECT_TRUE(r.bound && r.returned) << name;
        const std::string* s = std::get_if<std::string>(&r.value);
        EXPECT_TRUE(s) << name << " did not return a text";
        return s ? *s : std::string();
    }
    std::vector<PageEvent> results() const { return page->eventsNamed("async_result"); }
    // Runs frames until the page has an "async_result" for the operation; its event.
    PageEvent waitForResult(const std::string& id) {
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while (std::chrono::steady_clock::now() < deadline) {
            for (const auto& e : results())
                if (!e.args.empty() && std::get_if<std::string>(&e.args[0]) && std::get<std::string>(e.args[0]) == id)
                    return e;
            frame();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ADD_FAILURE() << "no result for operation " << id;
        return {};
    }
    // The platform's exit requests once every operation's worker has returned. The launcher asks
    // to quit on the operation's thread after it published the result, so a request may come a
    // moment after the page saw it; once that thread has returned, no operation asks any more.
    // Frames run meanwhile, as the platform's loop would run them. `expected` is what the caller
    // looks for; the count is final either way. Only for the launcher that create() makes.
    int exitRequestsOnceSettled(int expected) {
        if (!watched) {
            ADD_FAILURE() << "exitRequestsOnceSettled needs the launcher of create()";
            return -1;
        }
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while (!workers->allEnded() && std::chrono::steady_clock::now() < deadline) {
            if (gui) frame();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_TRUE(workers->allEnded()) << "an operation's worker still runs; " << expected << " exit requests expected";
        if (gui) frame();
        return platform->exitRequests.load();
    }
    // Starts a page operation and waits for its result: (success, text).
    std::pair<bool, std::string> runOperation(const std::string& name, std::vector<Value> args = {}) {
        const std::string id = callText(name, std::move(args));
        EXPECT_FALSE(id.empty()) << name << " was refused";
        if (id.empty()) return {false, "<refused>"};
        PageEvent e = waitForResult(id);
        if (e.args.size() != 3) return {false, "<no result>"};
        const bool* ok = std::get_if<bool>(&e.args[1]);
        const std::string* s = std::get_if<std::string>(&e.args[2]);
        return {ok && *ok, s ? *s : std::string("<not a text>")};
    }
    // The user data folder of a company and product, as the launcher computes it.
    std::string userData(const std::string& company, const std::string& product) const {
        return dir / ("data/" + company + "/" + product + "/data");
    }

    TempDir dir;
    loopback::RefusedPort refused;
    // The user data folders live in the temporary folder.
    ScopedEnv dataHome{"XDG_DATA_HOME", (dir / "data").c_str()};
    std::shared_ptr<TestPages> pages = TestPages::install();
    std::unique_ptr<CommandLine> commandLine;
    std::unique_ptr<TestPlatform> platform;
    std::shared_ptr<WorkerCount> workers = std::make_shared<WorkerCount>();
    bool watched = false;  // gui is a WatchedLauncher
    std::unique_ptr<LauncherGUI> gui;
    std::shared_ptr<TestPage> page;
};

inline std::string text(const Value& v) {
    const std::string* s = std::get_if<std::string>(&v);
    return s ? *s : std::string("<not a text>");
}

} // namespace launchertest
