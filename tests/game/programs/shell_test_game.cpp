// A game for the shell's process tests: started through main under the X display, it exits
// the way its options say, clears the window to a chosen colour, logs the events it receives,
// and checks on every call that it holds the OpenGL context alone.
#include <GLFW/glfw3.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "game/darwin_platform.h"
#include "game/darwin_glview.h"
#include "game/game.h"
#include "game/host/application.h"
#include "game/host/native_window.h"
#include "game/platform.h"
#include "qo/cmd_line.h"
#include "qo/color.h"
#include "qo/log.h"
#include "qo/taskqueue.h"
#include "tesk/rasterizer.h"
#include "tesk/uievent.h"

namespace {

using Arg = qo::CmdLineArgument;
// Frame options count from 1, because present() raises the counter before comparing:
// --exit-at-frame 1 asks for the exit within the first present().
Arg cmdline_exit_at(nullptr, "--exit-at-frame", Arg::ArgumentType::Int, "request the exit from this frame");
Arg cmdline_worker_exit_at(nullptr, "--worker-exit-at-frame", Arg::ArgumentType::Int,
                           "request the exit from a worker thread started at this frame");
Arg cmdline_quit_at(nullptr, "--quit-at-frame", Arg::ArgumentType::Int,
                    "quit the application (as its menu does) at this frame");
Arg cmdline_clear(nullptr, "--clear", Arg::ArgumentType::String, "clear colour as r,g,b bytes");
Arg cmdline_events(nullptr, "--log-events", Arg::ArgumentType::Flag, "print every event on standard output");
Arg cmdline_exit_in_ctor(nullptr, "--exit-in-constructor", Arg::ArgumentType::Flag,
                         "ask for the exit while the game is made");
Arg cmdline_throw_in_ctor(nullptr, "--throw-in-constructor", Arg::ArgumentType::Flag,
                          "fail while the game is made, with an exception");
Arg cmdline_quiet(nullptr, "--quiet", Arg::ArgumentType::Flag, "log warnings and errors only");
Arg cmdline_verbose(nullptr, "--verbose", Arg::ArgumentType::Flag, "log at the debug level too");
Arg cmdline_ready(nullptr, "--say-ready-at-frame", Arg::ArgumentType::Int, "print READY at this frame");
Arg cmdline_min_size(nullptr, "--min-size", Arg::ArgumentType::String, "smallest window as width,height");

// Returns fallback as long as getArgVal leaves v alone. The callers pass -1, a frame number that
// is never reached, so an option not given triggers nothing.
int intArg(const char* name, int fallback) {
    int v = fallback;
    qo::cmd_line::getArgVal(name, v);
    return v;
}

// The constructor reads the options, present() counts frames and sets off whatever is due at each,
// and the destructor prints the totals. The four callbacks each open with a Guard, which checks
// the thread and the context and reports through fault() without stopping the run.
class ShellTestGame : public tesk::Game {
public:
    explicit ShellTestGame(tesk::Platform* platform) : tesk::Game(platform) {
        mExitAt = intArg("--exit-at-frame", -1);
        mWorkerExitAt = intArg("--worker-exit-at-frame", -1);
        mQuitAt = intArg("--quit-at-frame", -1);
        mReadyAt = intArg("--say-ready-at-frame", -1);
        qo::StringRange clear;
        if (qo::cmd_line::getArgVal("--clear", clear)) {
            int r = 0, g = 0, b = 0;
            // Parts that do not parse keep their zero: "255,128" clears to 255, 128, 0.
            std::sscanf(clear.str().c_str(), "%d,%d,%d", &r, &g, &b);
            mClear = qo::Color4f(r / 255.0f, g / 255.0f, b / 255.0f, 1.0f);
        }
        qo::StringRange minSize;
        if (qo::cmd_line::getArgVal("--min-size", minSize)) {
            int w = 0, h = 0;
            std::sscanf(minSize.str().c_str(), "%d,%d", &w, &h);
            platform->setMinimumWindowSize(w, h);
        }
        if (cmdline_quiet.isSet) setLogReportingLevel(qo::LOG_Warn);
        if (cmdline_verbose.isSet) setLogReportingLevel(qo::LOG_Debug);
        if (qo::cmd_line::hasFlag("--exit-in-constructor")) requestExit();
        // Comes last, after the other options have taken effect. A constructor that throws gets no
        // destructor call, so the "GAME destroyed" line is not printed in this case.
        if (cmdline_throw_in_ctor.isSet) throw std::runtime_error("the level file is missing");
    }

    ~ShellTestGame() override {
        // Joined first because the worker still uses this object, and because destroying a
        // joinable std::thread ends the program.
        if (mWorker.joinable()) mWorker.join();
        std::printf("GAME destroyed after %d frames, %d faults\n", mFrames.load(), mFaults.load());
        std::fflush(stdout);
    }

    void setup() override {
        Guard g(*this, "setup");
        std::printf("SETUP\n");
        // Standard output is fully buffered when it goes to a pipe, so without the flush a waiting
        // reader would not see the line in time.
        std::fflush(stdout);
    }

    void dispatch(const tesk::UIEvent& e) override {
        // Taken before the early return, so the checks are made even when events are not logged.
        Guard g(*this, "dispatch");
        if (!cmdline_events.isSet) return;
        // The last field is printed signed: 32 bits all set show as -1.
        std::printf("EVENT %u %u %u %d\n", unsigned(e.type), unsigned(e.source), unsigned(e.data0), int32_t(e.data1));
        std::fflush(stdout);
    }

    void update(float dt) override {
        Guard g(*this, "update");
        // mFrames counts the calls to present(), so the first update must come after one
        // present(), and time must have passed.
        if (mFrames == 0 || dt <= 0.0f) fault("update before the second frame or without time");
    }

    void present() override {
        Guard g(*this, "present");
        const int frame = ++mFrames;
        tesk::ras::Rasterizer* ras = platform()->getRasterizer();
        if (ras->beginScene()) {
            ras->clear(tesk::ras::CLEAR_Color | tesk::ras::CLEAR_Depth, mClear, 1.0f, 0);
            ras->endScene();
        }
        platform()->getPresenter()->present();
        // The options are acted on after the frame has been presented, so READY also means that
        // this frame's clear and present calls are done.
        if (frame == mReadyAt) {
            std::printf("READY\n");
            std::fflush(stdout);
        }
        if (frame == mExitAt) requestExit();
        // Runs at most once, as the counter only rises; assigning over a thread that is still
        // joinable would end the program.
        if (frame == mWorkerExitAt) mWorker = std::thread([this] { requestExit(); });
        if (frame == mQuitAt)
            platform()->getUIThreadTaskQueue()->enqueue([] { tesk::host::Application::shared().terminate(); });
    }

private:
    // Every call into the game must hold the context, current on its own thread, alone.
    struct Guard {
        Guard(ShellTestGame& game, const char* what) : mGame(game) {
            const auto me = std::this_thread::get_id();
            std::thread::id none;
            // The exchange succeeds when nobody is inside. When it fails, none receives the
            // current owner: this thread for a nested call, such as an event dispatched during
            // present(), or another thread, which is a fault.
            if (!game.mOwner.compare_exchange_strong(none, me) && none != me) game.fault("two threads in the game");
            // After a successful exchange none is still the empty id, so this guard is the outer
            // one. In a nested call none equals me, and the inner guard leaves the ownership to
            // the outer one.
            mOuter = none != me;
            auto* platform = static_cast<tesk::DarwinPlatform*>(game.platform());
            // Skipped while there is no view, since there is no context to hold before the window
            // is made.
            if (platform->view() && !platform->view()->openGLContext().isCurrentOnThisThread())
                game.fault(what);
            // Asks GLFW as well, whose current context is kept per thread, so the view's own
            // answer is not the only evidence.
            if (platform->view() && glfwGetCurrentContext() != platform->view()->nativeWindow()->glfw)
                game.fault(what);
        }
        ~Guard() {
            if (mOuter) mGame.mOwner = std::thread::id();
        }
        ShellTestGame& mGame;
        bool mOuter = true;
    };

    void fault(const char* what) {
        // Atomic, because two threads inside the game at once is one of the faults counted here.
        ++mFaults;
        std::printf("FAULT %s\n", what);
        std::fflush(stdout);
    }

    int mExitAt, mWorkerExitAt, mQuitAt, mReadyAt;
    qo::Color4f mClear{0.0f, 0.0f, 0.0f, 1.0f};
    std::atomic<int> mFrames{0};
    std::atomic<int> mFaults{0};
    // The empty id means that no thread is inside the game.
    std::atomic<std::thread::id> mOwner{};
    std::thread mWorker;
};

int sForceLoad = tesk::magicForceLoadHack();
tesk::GameClassFactorySingleton<ShellTestGame> sFactory("ShellTestGame");

} // namespace
