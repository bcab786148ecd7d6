// The full-target quad passes of the "Post" effect: what a render chain's HDR stage draws through
// the chain that owns it. The chain implements it, and the stage knows its chain by this alone.
#pragma once

#include <functional>
#include <string>

#include "qo/counted.h"
#include "qo/vecmath.h"
#include "tesk/rasterizer.h"

namespace tesk {

class RasRenEffect;
class Texture;

class RasRenPostQuadPasses {
public:
    using PostSetup = std::function<void(qo::RefNoCount<RasRenEffect>)>;

    // One quad of the "Post" technique (empty: "Default") reading source into the whole of
    // target at posAndScale (clip x, y of the lower left corner, width, height). setup runs first,
    // so the source and posAndScale win over what it sets under those names. Nothing happens,
    // not even the target change, when the technique is missing.
    virtual void renderPostQuad(const std::string& technique, qo::RefNoCount<Texture> source,
                                qo::RefNoCount<ras::RenderTarget> target, qo::Vec4<float> posAndScale) = 0;
    virtual void renderPostQuad(const std::string& technique, qo::RefNoCount<Texture> source,
                                qo::RefNoCount<ras::RenderTarget> target, qo::Vec4<float> posAndScale,
                                const PostSetup& setup) = 0;

protected:
    ~RasRenPostQuadPasses() = default;
};

} // namespace tesk
