// A scene's lighting environment: dense tables of lights and fogs (swap removal keeps them dense;
// the proxies of rasren_light_instance carry the table index), the light layers in drawing
// order, the ambient light and the shadow maps it made. The lighting engine binds its
// parameters for lit and forward-lit draws, and at the end of a viewport's G-buffer pass the
// environment draws its own light and fog passes (applyLighting) over the G-buffer.
//
// Render thread only. Does not own its scene: the scene holds a plain pointer to it and orphans
// it when it goes first.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include "qo/color.h"
#include "qo/counted.h"
#include "qo/vecmath.h"
#include "tesk/rasren_private/rasren_light_layer_owner.h"
#include "tesk/rasren_private/rasren_light_table_owner.h"
#include "tesk/rasren_private/rasren_shadow_map_owner.h"
#include "tesk/renderer.h"

namespace tesk {

class RasRen;
class RasRenScene;
class RasRenSceneOwner;
class RasRenSceneViewport;
class RasRenEffect;
class RasRenMeshInstance;
class RasRenLightInstance;
class RasRenFogInstance;
class RasRenLightLayerBinder;
class RasRenShadowMap;
class RasRenLightingEngine;
struct RasRenDrawCall;

class RasRenLightingEnvironment : public ren::LightingEnvironment, public RasRenLightLayerOwner, public RasRenLightTableOwner,
                                  public RasRenShadowMapOwner {
public:
    enum LightShape : int32_t {
        LS_None = 0,
        LS_Directional = 1,
        LS_Point = 2,
        LS_Box = 3,
        LS_ProjectiveBox = 4,
        LS_Capsule = 5
    };

    struct LightState {
        qo::Ref<RasRenLightInstance> instance;
        LightShape shape = LS_None;
        qo::Color4f diffuse = qo::Color4f::Black;
        qo::Color4f specular = qo::Color4f::Black;
        // Box shapes: world onto the light's clip cube. Directional: elements 0 to 2 the direction.
        // Point and capsule: 0 to 2 the centre, 3 the radius, 4 to 6 the unit sweep axis, 7 its
        // length.
        qo::Mat4x4f transform = qo::Mat4x4f::identity();
        qo::Ref<RasRenShadowMap> shadowMap;
        qo::Ref<Texture> gobo;               // device texture; null: the engine's white gobo
        qo::Ref<RasRenMeshInstance> volume;  // null: drawn as a full-screen quad
        int layer = 0;
        int layerSlot = 0;  // position in that layer's lights
        bool enabled = true;
        bool debug = false;
    };

    struct FogState {
        qo::Ref<RasRenFogInstance> instance;
        qo::Color4f color = qo::Color4f::Black;
        qo::Vec3<float> position{0, 0, 0};
        float radius = 0;
        float density = 0;
        qo::Ref<RasRenMeshInstance> volume;  // null until a position or radius is set
        bool enabled = true;
    };

    struct LayerInfo {
        qo::Ref<RasRenLightLayerBinder> binder;  // null for the default layer
        std::vector<int> lights;                 // light indices, in insertion order
        float order = 0;                         // lower first
        bool enabled = true;
    };

    // Made only by the scene's createLightingEnvironment.
    explicit RasRenLightingEnvironment(RasRenSceneOwner* scene);
    // Clears, orphans its shadow maps and leaves its scene's set.
    ~RasRenLightingEnvironment() override;

    // [SECTION] ren::LightingEnvironment
    qo::Ref<Texture> createAmbientLookup(const qo::Color4f& c0, const qo::Color4f& c1, const qo::Color4f& c2,
                                         const qo::Color4f& c3) override;
    void setAmbient(const qo::Vec3<float>& dir, const qo::Vec3<float>& center, qo::RefNoCount<Texture> lookup) override;
    qo::Ref<ren::ShadowMap> createShadowMap(int bits, int width, int height) override;
    qo::Ref<ren::LightDistanceField> createDistanceField(const std::string& name) override;
    void clear() override;
    qo::Ref<ren::LightInstance> addLight() override;
    qo::Ref<ren::FogInstance> addFog() override;
    void setPrimaryLight(qo::RefNoCount<ren::LightInstance> light) override;
    void setPrimaryFog(qo::RefNoCount<ren::FogInstance> fog) override;

    // [SECTION] Renderer and engine of the scene (null without them)
    RasRen* getRasRen() const override;
    RasRenLightingEngine* getLightingEngine() const override;

    // [SECTION] Light table (the proxies pass their own valid index)
    int attachLight(qo::RefNoCount<RasRenLightInstance> instance) override;
    void removeLight(qo::RefNoCount<RasRenLightInstance> instance, int index) override;
    void setLightEnabled(int index, bool on) override;
    void setLightDiffuseColor(int index, const qo::Color4f& color) override;
    void setLightSpecularColor(int index, const qo::Color4f& color) override;
    void setLightDirection(int index, const qo::Vec3<float>& direction) override;
    void setLightPosition(int index, const qo::Vec3<float>& position) override;
    void setLightTransform(int index, const qo::Mat4x4f& transform, const qo::Mat4x4f& inverse) override;
    void setLightSweepAxis(int index, const qo::Vec3<float>& axis) override;
    void setLightRadius(int index, float radius) override;
    void setLightShadowMap(int index, qo::RefNoCount<ren::ShadowMap> map) override;
    void setLightGobo(int index, qo::RefNoCount<const Texture> gobo) override;
    void setLightLayer(int index, qo::RefNoCount<ren::LightLayer> layer) override;
    void setLightDebug(int index, bool on) override;

    // [SECTION] Fog table
    int attachFog(qo::RefNoCount<RasRenFogInstance> instance) override;
    void removeFog(qo::RefNoCount<RasRenFogInstance> instance, int index) override;
    void setFogEnabled(int index, bool on) override;
    void setFogDensity(int index, float density) override;
    void setFogColor(int index, const qo::Color4f& color) override;
    void setFogPosition(int index, const qo::Vec3<float>& position) override;
    void setFogRadius(int index, float radius) override;

    // [SECTION] Layer table (called by the layer binders)
    void setLayerEnabled(int index, bool on) override;
    void setLayerOrder(int index, float order) override;
    void removeLayer(int index) override;
    // The binder's layer joins the end of the table at the binder's default order, and stays
    // there until the next sort.
    void addLayer(qo::RefNoCount<RasRenLightLayerBinder> binder);
    void sortLayers();

    // [SECTION] Shadow maps
    void removeShadowMap(qo::RefNoCount<RasRenShadowMap> map) override;
    RasRenScene* casterScene() const override;
    RasRenLightingEnvironment* casterEnvironment() override { return this; }

    // [SECTION] The frame (called by the lighting engine)
    // Draws the lights and fogs with effect in place of the renderer's "light" effect (null:
    // none), as if the renderer had been given it.
    void useLightEffect(qo::RefNoCount<RasRenEffect> effect);
    void beginViewport(qo::RefNoCount<RasRenSceneViewport> viewport);
    void endViewport();
    void applyAmbient(qo::RefNoCount<RasRenEffect> effect, bool viewSpace);
    void applyTransparent(qo::RefNoCount<RasRenEffect> effect);
    // The light passes layer by layer, then the fog passes, over the viewport's G-buffer.
    void applyLighting(const qo::Mat4x4f& viewProj);
    // The technique that draws the light, by shape and features.
    static const std::string& getTechnique(const LightState& light);

    // [SECTION] Parameter binding
    // m takes positions and directions into the shading space; second follows a box transform.
    void applyLight(qo::RefNoCount<RasRenEffect> effect, const LightState& light, const qo::Mat4x4f& m,
                    const qo::Mat4x4f& second);
    void applyFog(qo::RefNoCount<RasRenEffect> effect, const FogState& fog, const qo::Mat4x4f& m);
    static void resetAmbient(RasRenLightingEngine* engine, qo::RefNoCount<RasRenEffect> effect);
    static void resetLight(RasRenLightingEngine* engine, qo::RefNoCount<RasRenEffect> effect);
    static void resetFog(RasRenLightingEngine* engine, qo::RefNoCount<RasRenEffect> effect);
    static void resetTransparent(RasRenLightingEngine* engine, qo::RefNoCount<RasRenEffect> effect);

    // [SECTION] Lifetime
    // The scene is going.
    void orphan();

    // [SECTION] State, for reading
    RasRenSceneOwner* scene() const { return mScene; }  // null after orphan
    const qo::Vec3<float>& ambientDir() const { return mAmbientDir; }
    Texture* ambientLookup() const { return mAmbientLookup.get(); }  // null: the engine's default lookup
    const std::vector<LightState>& lights() const { return mLights; }
    int primaryLight() const { return mPrimaryLight; }  // -1: none
    const std::vector<FogState>& fogs() const { return mFogs; }
    int primaryFog() const { return mPrimaryFog; }  // -1: none
    const std::unordered_set<RasRenShadowMap*>& shadowMaps() const { return mShadowMaps; }
    const std::vector<LayerInfo>& layers() const { return mLayers; }  // in drawing order after the last sort
    int defaultLayer() const { return mDefaultLayer; }
    bool layersDirty() const { return mLayersDirty; }

private:
    // A light joins the end of a layer's list, or leaves its own (the list's last light takes
    // its slot).
    void addLightToLayer(int light, int layer);
    void removeLightFromLayer(int light);
    void createDefaultLayer();
    // Create or move the volume instance.
    void updatePointLightMesh(LightState& light);
    void updateFogMesh(FogState& fog);
    void orphanShadowMaps();
    void orphanGobos();
    void orphanGlobalTextures();
    // Draws one light with the technique of the layer's effect.
    void drawLight(const LightState& light, RasRenEffect* effect, const std::string& technique,
                   const qo::Mat4x4f& viewProj);
    // Draws the volumes of the lights queued in mRun, all of technique mRunTechnique.
    void drawRun(RasRenEffect* effect, const qo::Mat4x4f& viewProj);
    // A missing effect or technique is logged once per name, and the light skipped.
    void reportMissing(const std::string& what);
    // Puts a volume of mesh in the scene, or moves the one there.
    void placeVolume(qo::Ref<RasRenMeshInstance>& volume, qo::RefNoCount<Mesh> mesh, const qo::Mat4x4f& m);

    RasRenSceneOwner* mScene;  // null after orphan
    qo::Vec3<float> mAmbientDir{0, 0, 0};
    qo::Vec3<float> mAmbientCenter{0, 0, 0};
    qo::Ref<Texture> mAmbientLookup;
    std::vector<LightState> mLights;
    int mPrimaryLight = -1;
    std::vector<FogState> mFogs;
    int mPrimaryFog = -1;
    qo::Ref<RasRenEffect> mLightEffect;  // the renderer's "light" effect; may be null
    std::unordered_set<RasRenShadowMap*> mShadowMaps;  // not counted: a map leaves the set as it goes
    RasRenSceneViewport* mViewport = nullptr;  // between beginViewport and endViewport
    qo::Vec3<float> mViewAmbientDir{0, 0, 0};
    qo::Vec3<float> mViewAmbientCenter{0, 0, 0};
    std::vector<LayerInfo> mLayers;
    int mDefaultLayer = 0;
    bool mLayersDirty = false;
    std::vector<const RasRenDrawCall*> mDrawList;  // one entry, reused for every volume
    std::vector<char> mMapDone;                    // per light: its shadow map rendered this pass
    std::vector<const LightState*> mRun;           // lights waiting to be drawn together
    const std::string* mRunTechnique = nullptr;
    std::unordered_set<std::string> mReported;
};

} // namespace tesk
