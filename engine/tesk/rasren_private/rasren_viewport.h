// The renderer-side base of every viewport on the renderer's stack: a rectangle of the back
// buffer that says whether it hides what lies below it and draws itself.
#pragma once

#include "qo/rect.h"
#include "tesk/renderer.h"

namespace tesk {

class RasRenViewport : public virtual ren::Viewport {
public:
    explicit RasRenViewport(const qo::Rect<int>& rect) : mRect(rect) {}
    // An opaque viewport hides what lies below it.
    virtual bool getOpaque() const = 0;
    virtual void render() = 0;
    void setRect(const qo::Rect<int>& r) override { mRect = r; }
    const qo::Rect<int>& rect() const { return mRect; }

private:
    qo::Rect<int> mRect;
};

} // namespace tesk
