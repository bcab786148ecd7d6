// Light layers contributed by objects other than the environment itself, and the one such object:
// the light distance field. A layer binder is the hook through which a layer takes part in the
// light pass: told when a viewport begins and ends, it may substitute the layer's effect, accept
// or refuse each light and bind parameters for forward-lit draws.
//
// A distance field draws its lights with its own effect into a single-channel field texture; its
// resolver, a second layer sorted right after it, draws its own lights with the "_resolve"
// variant of that effect, reading the field as "ldf_result".
//
// Ownership runs one way only: the environment's layer records hold the binders, each binder
// holds its owner (the field or the resolver), the field holds its resolver. Owners point back
// to their binders without counting, and a binder that goes clears that pointer. So a field
// lives while the application or its layer refers to it, and nothing keeps itself alive.
//
// Render thread only.
#pragma once

#include <cstdint>
#include <string>

#include "qo/counted.h"
#include "qo/rect.h"
#include "qo/vecmath.h"
#include "tesk/material.h"
#include "tesk/rasterizer.h"
#include "tesk/renderer_lighting.h"

namespace tesk {

class RasRenEffect;
class RasRenLightLayerOwner;
class RasRenSceneViewport;

class RasRenLightLayerBinder : public qo::Counted {
public:
    explicit RasRenLightLayerBinder(RasRenLightLayerOwner* env) : mEnvironment(env) {}

    virtual qo::RefNoCount<ren::LightLayer> getLayer() const = 0;
    // The environment forgets its layers (cleared or destroyed): touch it no more.
    virtual void orphan();
    // The environment moved the layer in its table.
    virtual void setIndex(unsigned long i) { mIndex = i; }
    virtual float getDefaultOrder() { return 0.0f; }

    // [SECTION] The light pass, in the order the environment calls them
    virtual void beginViewport(qo::RefNoCount<RasRenSceneViewport> viewport) { (void)viewport; }
    // The layer's effect; null: the environment's "light" effect.
    virtual qo::Ref<RasRenEffect> beginLayer() { return nullptr; }
    // False skips the light in this layer.
    virtual bool beginLight(const std::string& technique) {
        (void)technique;
        return true;
    }
    virtual void endLight() {}
    virtual void endLayer() {}
    virtual void endViewport() {}
    virtual void applyTransparent(qo::RefNoCount<RasRenEffect> effect) { (void)effect; }

    // [SECTION] The layer in the environment's table
    virtual void remove();
    virtual void setEnabled(bool b);
    virtual void setOrder(float f);

    RasRenLightLayerOwner* environment() const { return mEnvironment; }  // null once detached
    uint64_t index() const { return mIndex; }  // the layer's place in the environment's table

private:
    RasRenLightLayerOwner* mEnvironment;
    uint64_t mIndex = 0;
};

class RasRenLightDistanceField : public ren::LightDistanceField {
public:
    class Resolver;

    class LayerBinder : public RasRenLightLayerBinder {
    public:
        LayerBinder(RasRenLightLayerOwner* env, RasRenLightDistanceField* owner);
        ~LayerBinder() override;
        qo::RefNoCount<ren::LightLayer> getLayer() const override { return mOwner.get(); }
        void orphan() override;
        float getDefaultOrder() override { return -1.0f; }
        void beginViewport(qo::RefNoCount<RasRenSceneViewport> viewport) override;
        qo::Ref<RasRenEffect> beginLayer() override;
        void endLayer() override;
        bool beginLight(const std::string& technique) override;
        void remove() override;

    private:
        qo::Ref<RasRenLightDistanceField> mOwner;
    };

    class Resolver : public ren::LightLayer {
    public:
        class LayerBinder : public RasRenLightLayerBinder {
        public:
            LayerBinder(RasRenLightLayerOwner* env, Resolver* owner);
            ~LayerBinder() override;
            qo::RefNoCount<ren::LightLayer> getLayer() const override { return mOwner.get(); }
            void orphan() override;
            // Two floats above the field's -1.0: a new resolver sorts right after its field.
            float getDefaultOrder() override;
            qo::Ref<RasRenEffect> beginLayer() override;
            bool beginLight(const std::string& technique) override;
            void remove() override;

        private:
            qo::Ref<Resolver> mOwner;
        };

        Resolver(RasRenLightLayerOwner* env, qo::RefNoCount<RasRenLightDistanceField> field);
        ~Resolver() override;

        // The resolver's layer follows its field: these do nothing.
        void remove() override {}
        void setEnabled(bool) override {}
        void setOrder(float) override {}

        // Takes m with "_resolve" after its effect name; only stores it once detached.
        void setMaterial(const Material& m);
        // Looks the effect of the material up (once) and returns it; null: none.
        qo::Ref<RasRenEffect> beginLayer();
        bool beginLight(const std::string& technique);
        // The field goes first: the resolver reads no field texture any more.
        void forgetField() { mField = nullptr; }

        RasRenLightLayerOwner* environment() const { return mEnvironment; }  // null once detached
        // Borrowed; null once the layer left its environment.
        LayerBinder* binder() const { return mBinder; }
        // The material as drawn, its effect name ending in "_resolve".
        const Material& material() const { return mMaterial; }

    private:
        // Called by the binder, which holds the resolver.
        void leaveEnvironment() { mEnvironment = nullptr; }
        void forgetBinder(const LayerBinder* binder) {
            if (mBinder == binder) mBinder = nullptr;
        }

        RasRenLightLayerOwner* mEnvironment;
        LayerBinder* mBinder;  // not counted: the binder holds the resolver
        qo::Ref<RasRenEffect> mEffect;
        RasRenLightDistanceField* mField;  // cleared when the field goes
        Material mMaterial;
        qo::Ref<BoundParameterBlock> mBoundBlock;
        int mResultSlot = -1;
        // The effect of the current material was looked up and is missing: not again.
        bool mEffectMissing = false;
        Material mSource;  // the material as given, before "_resolve"
    };

    RasRenLightDistanceField(RasRenLightLayerOwner* env, const std::string& name);
    ~RasRenLightDistanceField() override;

    // [SECTION] ren::LightLayer, ren::LightDistanceField
    void remove() override;
    void setEnabled(bool b) override;
    void setOrder(float f) override;
    void setBitDepth(int bits) override;
    // Ranges of zero width (or not finite) are refused with a log line; the old range stays.
    void setRange(qo::Vec2<float> r) override;
    void setAutoHide(bool b) override { mAutoHide = b; }
    void setMaterial(Material m) override;
    qo::RefNoCount<ren::LightLayer> getResolver() override { return mResolver.get(); }

    // [SECTION] For the environment and the binders
    // Borrowed; null once the layer left its environment.
    RasRenLightLayerBinder* getBinder() const { return mBinder; }
    RasRenLightLayerBinder* getResolverBinder() const { return mResolver ? mResolver->binder() : nullptr; }
    void applyMaterialSettings();
    // Notes the viewport's region; the field target follows the lighting buffer at beginLayer.
    void beginViewport(qo::RefNoCount<RasRenSceneViewport> viewport);
    // Makes the field current and clears it; returns the field's effect (null: none).
    qo::Ref<RasRenEffect> beginLayer();
    void endLayer();
    bool beginLight(const std::string& technique);
    void applyTransparent(qo::RefNoCount<RasRenEffect> effect) { (void)effect; }

    // The order just above f, the resolver's place after a field at f.
    static float orderAfter(float f);
    // "ldf_range": (scale, offset, min, max), where scale and offset take min to 0 and max to 1.
    qo::Vec4<float> rangeParameter() const;

    RasRenLightLayerOwner* environment() const { return mEnvironment; }  // null once detached
    Resolver* resolver() const { return mResolver.get(); }
    // The material or the range changed since the last binding.
    bool materialDirty() const { return mMaterialDirty; }
    // Null until the first field layer, and after a change of bit depth.
    ras::RenderTarget* fieldTarget() const { return mFieldTarget.get(); }
    int32_t lightCount() const { return mLightCount; }  // lights accepted in the field layer this frame

private:
    // Called by the binder, which holds the field.
    void leaveEnvironment() { mEnvironment = nullptr; }
    void forgetBinder(const LayerBinder* binder) {
        if (mBinder == binder) mBinder = nullptr;
    }
    qo::Ref<ras::RenderTarget> makeFieldTarget(ras::Rasterizer* device, int w, int h) const;

    RasRenLightLayerOwner* mEnvironment;
    LayerBinder* mBinder;  // not counted: the binder holds the field
    std::string mName;
    qo::Vec2<float> mRange{0.0f, 1.0f};  // min, max
    Material mMaterial;
    qo::Ref<BoundParameterBlock> mBoundBlock;
    bool mMaterialDirty = true;
    int32_t mBitDepth = 8;
    // R8, or R32F for a bit depth of 32, of the lighting buffer's size: it draws the viewport's
    // region of it, so the shaders address field and lighting buffer by the same pixel.
    qo::Ref<ras::RenderTarget> mFieldTarget;
    qo::Ref<ras::RenderTarget> mPreviousTarget;  // the lighting buffer, during the field layer
    qo::Ref<Resolver> mResolver;
    qo::Ref<RasRenEffect> mEffect;
    bool mAutoHide = false;
    int32_t mLightCount = 0;
    bool mEffectMissing = false;
    qo::Rect<int> mRegion{0, 0, 0, 0};  // of the current viewport; empty: no field this frame
    bool mTargetBound = false;          // the field target is current between beginLayer and endLayer
};

} // namespace tesk
