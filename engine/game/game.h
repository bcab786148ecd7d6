// The contract between the engine and an application built on it: the application is one class
// derived from tesk::Game, registered by one static GameClassFactorySingleton, found by main and
// created by the platform, which drives it through the virtual operations below.
//
//     static int sForceLoad = tesk::magicForceLoadHack();
//     static tesk::GameClassFactorySingleton<MyGame> sFactory("MyGame");
#pragma once

#include <memory>
#include <string>

#include "qo/counted.h"
#include "qo/stringrange.h"

namespace qo {
class TaskQueue;
}

namespace tesk {

class MaterialLibrary;
class Platform;
class ResourceSystem;
class ThreadPool;
class UIEvent;
namespace ren {
class Renderer;
}

class UIEventDispatcher {
public:
    virtual void dispatch(const UIEvent& event) = 0;
    virtual ~UIEventDispatcher() = default;
};

// The number of background threads for a hardware concurrency of h.
int backgroundPoolSize(unsigned h);

class Game : public UIEventDispatcher {
public:
    // Makes the loader pool (one thread), the resource system over the platform's file system
    // and that pool, and the material library.
    explicit Game(Platform* platform);
    ~Game() override;
    Game(const Game&) = delete;
    Game& operator=(const Game&) = delete;

    void dispatch(const UIEvent&) override {}
    // The default renderer over the platform's device, presenter, file system and profiler.
    virtual ren::Renderer* doCreateRenderer();
    virtual void setup() {}
    virtual float desiredUpdatePeriod() { return 0.0f; }
    // dt in seconds since the previous frame.
    virtual void update(float dt) { (void)dt; }
    // The renderer's present.
    virtual void present();
    // Asked once per frame, after update: whether the frame has anything new to show since the
    // last time it was asked. False lets the view skip present and the buffer swap; it presents
    // anyway after the window was resized or exposed. The default always has something.
    virtual bool frameChanged() { return true; }

    // Replaces the renderer by doCreateRenderer()'s and loads the engine's effect files.
    void createRenderer();
    qo::TaskQueue* loaderTaskQueue();
    // Made on the first call (callers ask from one thread).
    qo::TaskQueue* backgroundTaskQueue();
    // Any thread: sets the exit flag and stops the platform's frame clock and run loop.
    void requestExit();
    bool exitRequested() const;

    Platform* platform() const { return mPlatform; }
    ResourceSystem* resourceSystem() const { return mResourceSystem.get(); }
    MaterialLibrary* materialLibrary() const { return mMaterialLibrary.get(); }
    ren::Renderer* renderer() const { return mRenderer.get(); }

    // The effect files createRenderer loads, in order.
    static const char* const kEffectFiles[7];

private:
    struct MaterialLibraryDeleter {
        void operator()(MaterialLibrary* library) const;
    };

    Platform* mPlatform;
    std::unique_ptr<ThreadPool> mLoaderPool;
    std::unique_ptr<ResourceSystem> mResourceSystem;
    std::unique_ptr<MaterialLibrary, MaterialLibraryDeleter> mMaterialLibrary;
    std::unique_ptr<ren::Renderer> mRenderer;
    std::unique_ptr<ThreadPool> mBackgroundPool;
    mutable qo::Mutex mExitMutex;
    bool mExitRequested = false;
};

class GameFactory {
public:
    virtual ~GameFactory() = default;
    virtual std::string name() const = 0;
    // A new game owned by the caller.
    virtual Game* create(Platform* platform) = 0;
};

// The process-wide registration: a second one stops the process.
class GameFactorySingleton : public GameFactory {
public:
    GameFactorySingleton();
    ~GameFactorySingleton() override;
    GameFactorySingleton(const GameFactorySingleton&) = delete;
    GameFactorySingleton& operator=(const GameFactorySingleton&) = delete;

    static GameFactorySingleton* s_Instance;
};

template <class T>
class GameClassFactorySingleton : public GameFactorySingleton {
public:
    explicit GameClassFactorySingleton(qo::StringRange name) : mName(name.str()) {}
    std::string name() const override { return mName; }
    Game* create(Platform* platform) override { return new T(platform); }

private:
    std::string mName;
};

// Does nothing; the registration code calls it so that the module holding main is linked in.
int magicForceLoadHack();

} // namespace tesk
