/*
 * Forwards calls to the one game it owns, wrapping those that drive it in a scope that locks the
 * view's OpenGL context. Events take another path: dispatch hands them to the function given at
 * construction, not to the game. The lock is taken anew for each call, so a caller that needs
 * several calls to act as one, such as a frame of the view, holds the context lock around them
 * itself. Calls forwarded to the game must not follow destroyGame, since they use mGame unchecked.
 */
#include "game/darwin_game_proxy.h"

#include "game/darwin_glview.h"
#include "game/platform.h"

namespace tesk {

ScopeGLContext::ScopeGLContext(TeskOpenGLView* view) {
    if (!view) return;
    // Only the context's address is kept, so the view must outlive this scope.
    mContext = &view->openGLContext();
    mContext->lock();
}

ScopeGLContext::~ScopeGLContext() {
    if (mContext) mContext->unlock();
}

DarwinGameProxy::DarwinGameProxy(Game* game, Dispatcher dispatcher)
    : mGame(game), mDispatcher(std::move(dispatcher)) {}

DarwinGameProxy::~DarwinGameProxy() {
    destroyGame();
    mDispatcher = nullptr;
    mView.reset();
}

void DarwinGameProxy::destroyGame() {
    // Makes a second call harmless: the destructor may follow an explicit destroyGame.
    if (!mGame) return;
    // The context must be current while the renderer deletes its device objects; the view (and
    // with it the rasterizer) outlives the game through our reference.
    ScopeGLContext lock(mView.get());
    delete mGame;
    mGame = nullptr;
}

// The first call has no view yet, so it locks nothing even though the view appears during it.
void DarwinGameProxy::createRenderer() {
    ScopeGLContext lock(mView.get());
    mGame->createRenderer();
}

void DarwinGameProxy::setup() {
    ScopeGLContext lock(mView.get());
    mGame->setup();
}

void DarwinGameProxy::dispatch(const PlatformEvent& platformEvent, UIEvent& event) {
    {
        ScopeGLContext lock(mView.get());
        if (mDispatcher) {
            mDispatcher(platformEvent, event);
            return;
        }
    }
    // Thrown after the scope has closed, so the context is already unlocked. It is no
    // std::runtime_error, so the view's keyDown does not swallow it.
    throw std::bad_function_call();
}

float DarwinGameProxy::desiredUpdatePeriod() {
    ScopeGLContext lock(mView.get());
    return mGame->desiredUpdatePeriod();
}

void DarwinGameProxy::update(float dt) {
    ScopeGLContext lock(mView.get());
    mGame->update(dt);
}

bool DarwinGameProxy::frameChanged() {
    ScopeGLContext lock(mView.get());
    return mGame->frameChanged();
}

void DarwinGameProxy::present() {
    ScopeGLContext lock(mView.get());
    mGame->present();
}

// Without the context lock, an exit request need not wait for a running frame.
void DarwinGameProxy::requestExit() { mGame->requestExit(); }
bool DarwinGameProxy::exitRequested() const { return mGame->exitRequested(); }
Platform* DarwinGameProxy::platform() const { return mGame->platform(); }
qo::TaskQueue* DarwinGameProxy::loaderTaskQueue() { return mGame->loaderTaskQueue(); }
qo::TaskQueue* DarwinGameProxy::backgroundTaskQueue() { return mGame->backgroundTaskQueue(); }
ResourceSystem* DarwinGameProxy::resourceSystem() { return mGame->resourceSystem(); }
MaterialLibrary* DarwinGameProxy::materialLibrary() const { return mGame->materialLibrary(); }
ren::Renderer* DarwinGameProxy::renderer() { return mGame->renderer(); }

} // namespace tesk
