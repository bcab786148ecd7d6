// Stands between the shell and the game: every call that drives the game runs under the view's
// OpenGL context lock, so the main thread (input, resize, queued work) and the frame thread never
// run game code at the same time. Owns the game and the platform's event dispatcher.
#pragma once

#include <functional>
#include <memory>

#include "game/game.h"

namespace tesk {

class TeskOpenGLView;
class PlatformEvent;

namespace host {
class OpenGLContext;
}

// Locks the view's context for its scope; a null view locks nothing. The view is read once.
class ScopeGLContext {
public:
    explicit ScopeGLContext(TeskOpenGLView* view);
    explicit ScopeGLContext(const std::shared_ptr<TeskOpenGLView>& view) : ScopeGLContext(view.get()) {}
    ~ScopeGLContext();
    ScopeGLContext(const ScopeGLContext&) = delete;
    ScopeGLContext& operator=(const ScopeGLContext&) = delete;

private:
    host::OpenGLContext* mContext = nullptr;
};

class DarwinGameProxy {
public:
    using Dispatcher = std::function<void(const PlatformEvent&, UIEvent&)>;

    DarwinGameProxy(Game* game, Dispatcher dispatcher);
    // Destroys the game, then the dispatcher, then lets the view go.
    ~DarwinGameProxy();
    DarwinGameProxy(const DarwinGameProxy&) = delete;
    DarwinGameProxy& operator=(const DarwinGameProxy&) = delete;

    void setView(std::shared_ptr<TeskOpenGLView> view) { mView = std::move(view); }
    const std::shared_ptr<TeskOpenGLView>& view() const { return mView; }

    // Locked.
    void createRenderer();
    void setup();
    void dispatch(const PlatformEvent& platformEvent, UIEvent& event);
    float desiredUpdatePeriod();
    void update(float dt);
    bool frameChanged();
    void present();

    // Unlocked: these rely on the game's own locking.
    void requestExit();
    bool exitRequested() const;
    Platform* platform() const;
    qo::TaskQueue* loaderTaskQueue();
    qo::TaskQueue* backgroundTaskQueue();
    ResourceSystem* resourceSystem();
    MaterialLibrary* materialLibrary() const;
    ren::Renderer* renderer();

    Game* game() const { return mGame; }
    // Destroys the game now, under the context lock (its renderer frees OpenGL objects).
    void destroyGame();

private:
    Game* mGame;
    std::shared_ptr<TeskOpenGLView> mView;
    Dispatcher mDispatcher;
};

} // namespace tesk
