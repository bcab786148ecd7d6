// What a render chain may ask of the scene viewport it was made for: to take it as its chain, to
// take its resolution scale, and the rectangle it draws in. The scene viewport implements it, and
// the chain knows its viewport by this alone. Render thread only.
#pragma once

#include "qo/counted.h"
#include "qo/rect.h"

namespace tesk {

class RasRenRenderChain;

class RasRenChainedViewport {
public:
    virtual void setRenderChain(qo::RefNoCount<RasRenRenderChain> chain) = 0;
    // The lighting engine scales its rectangles by the viewport's copy of the chain's scale.
    virtual void setResolutionScale(float scale) = 0;
    virtual const qo::Rect<int>& viewportRect() const = 0;

protected:
    ~RasRenChainedViewport() = default;
};

} // namespace tesk
