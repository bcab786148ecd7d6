// The lighting engine: the scene viewport frame calls its viewport hooks around the solid and
// transparent passes. Until deferred lighting exists the hooks only remember the viewport and
// name the G-buffer pass's technique; lighting environments are not visited.
#pragma once

namespace tesk {

class RasRen;
class RasRenSceneViewport;
struct RasRenDrawCall;

class RasRenLightingEngine {
public:
    explicit RasRenLightingEngine(RasRen* renderer) : mRenderer(renderer) {}
    RasRen* renderer() const { return mRenderer; }

    // [SECTION] Viewport hooks, in the order the frame calls them
    void beginViewport(RasRenSceneViewport* viewport) { mViewport = viewport; }
    void beginSolid() {}
    // The technique of the G-buffer pass: "Prelight", or a debugging variant chosen by the
    // current viewport's visualisation.
    const char* getPrelightTechnique() const;
    void lightSolid(const RasRenDrawCall& drawCall, RasRenSceneViewport* viewport) { (void)drawCall, (void)viewport; }
    void endSolid() {}
    void lightTransparent(const RasRenDrawCall& drawCall, RasRenSceneViewport* viewport) {
        (void)drawCall, (void)viewport;
    }
    void endViewport() { mViewport = nullptr; }

    // The viewport between beginViewport and endViewport, else null.
    RasRenSceneViewport* viewport() const { return mViewport; }

private:
    RasRen* mRenderer;
    RasRenSceneViewport* mViewport = nullptr;
};

} // namespace tesk
