/*
 * Builds and tears down what every game stands on: a loader pool, the resource system that loads
 * through it, the material library, a renderer and a background pool made on demand. Construction
 * needs only the platform's file system; the rasterizer and presenter are first asked for in
 * createRenderer, and until that has run present does nothing. An exit request sets a flag under a
 * mutex and goes on to the platform.
 */
#include "game/game.h"

#include <thread>

#include "game/platform.h"
#include "qo/die.h"
#include "qo/log.h"
#include "tesk/material.h"
#include "tesk/renderer.h"
#include "tesk/resource.h"
#include "tesk/threadpool.h"

namespace tesk {

const char* const Game::kEffectFiles[7] = {
    "/shaders/post.json", "/shaders/content.json", "/shaders/impostors.json", "/shaders/misc.json",
    "/shaders/particle.json", "/shaders/scene.json", "/shaders/vtex.json",
};

// Leaves two hardware threads free from 5 up and one from 2 to 4, so 8 gives 6, while 5 and 4 both
// give 3. An unknown concurrency is reported as 0 and still yields one thread.
int backgroundPoolSize(unsigned h) {
    if (h >= 5) return int(h) - 2;
    if (h >= 2) return int(h) - 1;
    return 1;
}

void Game::MaterialLibraryDeleter::operator()(MaterialLibrary* library) const { releaseMaterialLibrary(library); }

// Members are built in declaration order; a later step that throws destroys the earlier ones.
Game::Game(Platform* platform)
    : mPlatform(platform),
      mLoaderPool(new ThreadPool(1)),
      mResourceSystem(createResourceSystem(platform->getFilesystem(), mLoaderPool.get())),
      mMaterialLibrary(createMaterialLibrary()) {}

// A derived game's own members are already destroyed here, so work still queued on the pools must
// not touch them.
Game::~Game() {
    mBackgroundPool.reset();
    mRenderer.reset();
    mMaterialLibrary.reset();
    // Queued loads and watcher callbacks use the resource system: let the loader pool finish
    // them before the resource system goes.
    mLoaderPool->shutdown();
    mResourceSystem.reset();
    // Goes last because the resource system was built with a raw pointer to this pool.
    mLoaderPool.reset();
}

ren::Renderer* Game::doCreateRenderer() {
    ras::Rasterizer* rasterizer = mPlatform->getRasterizer();
    Presenter* presenter = mPlatform->getPresenter();
    qo::RefNoCount<Filesystem> filesystem = mPlatform->getFilesystem();
    Profiler& profiler = mPlatform->getProfiler();
    return createRasterRenderer(rasterizer, presenter, filesystem, profiler);
}

void Game::present() {
    if (mRenderer) mRenderer->present();
}

void Game::createRenderer() {
    // The old renderer is destroyed before its successor is made, so the two never coexist. An
    // override of doCreateRenderer must not return null: the loop below dereferences the result.
    mRenderer.reset();
    mRenderer.reset(doCreateRenderer());
    for (const char* path : kEffectFiles) mRenderer->loadEffects(path);
}

qo::TaskQueue* Game::loaderTaskQueue() { return mLoaderPool.get(); }

qo::TaskQueue* Game::backgroundTaskQueue() {
    if (!mBackgroundPool) {
        const int threads = backgroundPoolSize(std::thread::hardware_concurrency());
        QO_LOG_INFO << "Starting background thread pool with " << threads << " threads";
        mBackgroundPool.reset(new ThreadPool(threads));
    }
    return mBackgroundPool.get();
}

void Game::requestExit() {
    // The platform's requestExit never blocks, so holding the mutex across it is safe.
    std::lock_guard<qo::Mutex> lock(mExitMutex);
    mExitRequested = true;
    mPlatform->requestExit();
}

bool Game::exitRequested() const {
    std::lock_guard<qo::Mutex> lock(mExitMutex);
    return mExitRequested;
}

GameFactorySingleton* GameFactorySingleton::s_Instance = nullptr;

GameFactorySingleton::GameFactorySingleton() {
    if (s_Instance) qo::die("Multiple GameFactorySingletons?");
    s_Instance = this;
}

GameFactorySingleton::~GameFactorySingleton() {
    if (s_Instance == this) s_Instance = nullptr;
}

} // namespace tesk
