// What a scene viewport asks of a batched mesh group each frame: refresh its per-viewport
// render lists and culling, name its technique, draw its full instances and its impostors.
// The implementations (hardware-batched and fallback) live with the batched groups.
#pragma once

#include <functional>

#include "qo/stringrange.h"
#include "qo/vecmath.h"
#include "tesk/renderer.h"

namespace tesk {

class RasRenSceneViewport;
class RasRenTechnique;
class RasRenLightingEnvironment;
struct RasRenDrawCall;

class RasRenBatchedMeshGroup : public ren::BatchedMeshGroup {
public:
    using PerCall = std::function<void(const RasRenDrawCall&)>;

    // A batched group stays in its scene until the scene goes.
    void remove() override {}

    virtual void calculateRenderLists(RasRenSceneViewport* viewport) = 0;
    virtual void doRenderCulling(RasRenSceneViewport* viewport) = 0;
    // The technique for a pass name ("" for the forward pass), for the full mesh or the
    // impostors; null when the effect has none.
    virtual RasRenTechnique* getTechique(qo::StringRange technique, bool impostor) = 0;
    virtual void drawFull(qo::StringRange technique, RasRenSceneViewport* viewport, const qo::Mat4x4f& viewProj,
                          const PerCall& perCall) = 0;
    virtual void drawImpostors(qo::StringRange technique, RasRenSceneViewport* viewport, const qo::Mat4x4f& viewProj,
                               const PerCall& perCall) = 0;
    // The group's first part draw call (its effect orders the scene's groups) and its impostor
    // draw call.
    virtual const RasRenDrawCall& firstDrawCall() const = 0;
    virtual const RasRenDrawCall& impostorDrawCall() const = 0;
    virtual RasRenLightingEnvironment* lightingEnvironment() const = 0;
};

} // namespace tesk
