// The render chain: the targets a scene viewport draws through (a G-buffer at a scaled size, an
// optional high-dynamic-range stage, appended post techniques in ping-pong, overlays) and the
// double-buffered frame download. Every pass is one quad of the "Post" effect (renderPostQuad).
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "qo/counted.h"
#include "qo/rect.h"
#include "qo/timer.h"
#include "qo/vecmath.h"
#include "tesk/rasren_private/rasren_post_quad_passes.h"
#include "tesk/rasterizer.h"
#include "tesk/renderer.h"
#include "tesk/texture_format.h"

namespace tesk {

class Mesh;
class RasRen;
class RasRenEffect;
class RasRenHdrPipeline;
class RasRenChainedViewport;

class RasRenRenderChain final : public ren::RenderChain, public RasRenPostQuadPasses {
public:
    struct PipItem {
        qo::RefNoCount<Texture> texture;
        qo::Vec4<float> posAndScale;  // clip x, y of the lower left corner, width, height
        std::string technique;
        qo::Rect<int> rect;  // as given, for placing overlays added before the first build
        bool placed = false;
    };

    enum Slot { SLOT_PosAndScale, SLOT_CameraPos, SLOT_Time, SLOT_PostSourceTexture, SLOT_Count };

    // A chain made for a viewport attaches itself to it. No target exists until the first
    // bindToResultTarget or setResolutionScaling.
    RasRenRenderChain(RasRen* renderer, RasRenChainedViewport* viewport, float resolutionScale, bool hdr,
                      qo::Ref<Texture> exposureWeighting);
    ~RasRenRenderChain() override;

    // [SECTION] The interface
    void appendTechnique(const std::string& technique) override { mTechniques.push_back(technique); }
    void setVisualization(ren::Visualization v) override;
    void setResolutionScaling(float scale) override;
    void enableFXAA(bool on) override { mFxaa = on; }
    int addPip(const qo::Rect<int>& rect, qo::RefNoCount<Texture> texture, const std::string& technique) override;
    void removePip(int id) override { mPips.erase(id); }

    // [SECTION] Inside the renderer
    void updateBindingSlots();
    // A new target, or the same one at another size, rebuilds the targets.
    void bindToResultTarget(qo::RefNoCount<ras::RenderTarget> target);
    void rebuildGBuffer();
    // G-buffer textures 1, 2 and 3 at those texture slots of the effect's current technique.
    void bindGBufferForRead(qo::RefNoCount<RasRenEffect> effect, int slot1, int slot2, int slot3);

    // The frame steps, in this order within one scene viewport's frame.
    void beginFrame();
    void beginSolid();
    void endSolid();
    void applyHDR();
    void endFrame();

    // The quad passes of the "Post" effect (RasRenPostQuadPasses).
    void renderPostQuad(const std::string& technique, qo::RefNoCount<Texture> source,
                        qo::RefNoCount<ras::RenderTarget> target, qo::Vec4<float> posAndScale) override;
    void renderPostQuad(const std::string& technique, qo::RefNoCount<Texture> source,
                        qo::RefNoCount<ras::RenderTarget> target, qo::Vec4<float> posAndScale,
                        const PostSetup& setup) override;

    // [SECTION] Frame download
    // Enabling with another size than the targets have makes new targets of that size;
    // disabling releases them.
    void enableDownloadTarget(bool enable, int width, int height);
    // Copies the result target into the next download target (the renderer's present calls it).
    void doDownloadTargetCopy();
    // Reads the download target filled one copy before the latest into destination
    // (downloadWidth x downloadHeight x 4 bytes, b, g, r, a, top row first).
    void downloadTarget(void* destination);

    // [SECTION] For the viewport, the renderer and the HDR stage
    // The scene viewport it was made for is going.
    void forgetViewport() { mViewport = nullptr; }
    // Draws into these targets as they are, building none (the renderer's download chain copies
    // from the back buffer so).
    void useTargets(qo::RefNoCount<ras::RenderTarget> result, qo::RefNoCount<ras::RenderTarget> post) {
        mResultTarget = result.get();
        mPostTarget = post.get();
    }

    const int (&bindingSlots() const)[SLOT_Count] { return mBindingSlots; }
    RasRen* renderer() const { return mRenderer; }
    ras::RenderTarget* resultTarget() const { return mResultTarget.get(); }
    ras::RenderTarget* postTarget() const { return mPostTarget.get(); }
    ras::RenderTarget* composeTarget() const { return mComposeTarget.get(); }
    ras::RenderTarget* gBuffer() const { return mGBuffer.get(); }
    RasRenHdrPipeline* hdrPipeline() const { return mHdrPipeline.get(); }
    int gBufferWidth() const { return mGBufferWidth; }
    int gBufferHeight() const { return mGBufferHeight; }
    bool hdr() const { return mHdr; }
    float resolutionScale() const { return mResolutionScale; }
    const std::vector<std::string>& techniques() const { return mTechniques; }
    RasRenChainedViewport* viewport() const { return mViewport; }
    ren::Visualization visualization() const { return mVisualization; }
    bool fxaa() const { return mFxaa; }
    bool downloadEnabled() const { return mDownloadEnabled; }
    int downloadWidth() const { return mDownloadWidth; }
    int downloadHeight() const { return mDownloadHeight; }
    const std::unordered_map<int, PipItem>& pips() const { return mPips; }
    // Times rebuildGBuffer made new targets.
    int rebuilds() const { return mRebuilds; }

private:
    void placePip(PipItem& item) const;

    int mBindingSlots[SLOT_Count] = {-1, -1, -1, -1};
    RasRen* mRenderer;
    ras::Rasterizer* mRasterizer;
    qo::Ref<ras::RenderTarget> mResultTarget;
    qo::Ref<ras::RenderTarget> mPostTarget;
    qo::Ref<ras::RenderTarget> mComposeTarget;
    qo::Ref<ras::RenderTarget> mDownloadTargets[2];
    qo::Ref<ras::RenderTarget> mGBuffer;
    qo::Ref<RasRenHdrPipeline> mHdrPipeline;
    int mGBufferWidth = 0, mGBufferHeight = 0;
    // The result target's size the targets were last built for.
    int mResultWidth = 0, mResultHeight = 0;
    bool mHdr;
    float mResolutionScale;
    qo::Ref<RasRenEffect> mPostEffect;
    std::vector<std::string> mTechniques;
    RasRenChainedViewport* mViewport;
    ren::Visualization mVisualization = ren::VIS_None;
    qo::Ref<Mesh> mQuadMesh;
    bool mDownloadEnabled = false;
    int mDownloadWidth = 1280, mDownloadHeight = 720;
    int mDownloadIndex = 0;
    qo::Timer mTimer;
    std::unordered_map<int, PipItem> mPips;
    int mNextPipId = 0;
    bool mFxaa = false;
    int mRebuilds = 0;
};

} // namespace tesk
