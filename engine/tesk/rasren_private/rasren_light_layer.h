// Light layers contributed by objects other than the environment, through layer binders: a
// binder is told when a viewport begins and ends, may substitute its layer's effect, is asked
// before each light whether to draw it, and may bind extra parameters for forward-lit draws. The
// light distance field is such an object: its layer draws its lights into a single-channel field
// texture, and its resolver's layer, drawn right after, reads the field as "ldf_result".
//
// Render thread only.
#pragma once

#include <string>

#include "qo/counted.h"
#include "qo/vecmath.h"
#include "tesk/material.h"
#include "tesk/parameterblock.h"
#include "tesk/rasterizer.h"
#include "tesk/renderer.h"

namespace tesk {

class RasRenEffect;
class RasRenLightingEnvironment;
class RasRenSceneViewport;

class RasRenLightLayerBinder : public qo::Counted {
public:
    explicit RasRenLightLayerBinder(RasRenLightingEnvironment* environment) : environment(environment) {}
    // Leaves the environment as remove() does.
    ~RasRenLightLayerBinder() override;

    virtual qo::RefNoCount<ren::LightLayer> getLayer() const = 0;
    virtual void orphan() { environment = nullptr; }
    virtual void setIndex(unsigned long i) { index = i; }
    virtual float getDefaultOrder() { return 0.0f; }
    virtual void beginViewport(qo::RefNoCount<RasRenSceneViewport> viewport) { (void)viewport; }
    virtual void endViewport() {}
    // Null: the environment's "light" effect.
    virtual qo::Ref<RasRenEffect> beginLayer();
    virtual void endLayer() {}
    // False skips the light.
    virtual bool beginLight(const std::string& technique) {
        (void)technique;
        return true;
    }
    virtual void endLight() {}
    virtual void applyTransparent(qo::RefNoCount<RasRenEffect> effect) { (void)effect; }
    virtual void remove();
    virtual void setEnabled(bool b);
    virtual void setOrder(float f);

    RasRenLightingEnvironment* environment;  // null once detached
    unsigned long index = 0;                 // the layer's index in the environment's table
};

class RasRenLightDistanceField : public ren::LightDistanceField {
public:
    class Resolver;

    class LayerBinder : public RasRenLightLayerBinder {
    public:
        LayerBinder(RasRenLightingEnvironment* environment, RasRenLightDistanceField* owner)
            : RasRenLightLayerBinder(environment), owner(owner) {}
        qo::RefNoCount<ren::LightLayer> getLayer() const override { return owner; }
        float getDefaultOrder() override { return -1.0f; }
        void beginViewport(qo::RefNoCount<RasRenSceneViewport> viewport) override;
        qo::Ref<RasRenEffect> beginLayer() override;
        void endLayer() override;
        bool beginLight(const std::string& technique) override;

        RasRenLightDistanceField* owner;
    };

    class Resolver : public ren::LightLayer {
    public:
        class LayerBinder : public RasRenLightLayerBinder {
        public:
            LayerBinder(RasRenLightingEnvironment* environment, Resolver* owner)
                : RasRenLightLayerBinder(environment), owner(owner) {}
            qo::RefNoCount<ren::LightLayer> getLayer() const override { return owner; }
            void orphan() override;
            float getDefaultOrder() override;
            qo::Ref<RasRenEffect> beginLayer() override;
            bool beginLight(const std::string& technique) override;

            Resolver* owner;
        };

        Resolver(qo::RefNoCount<RasRenLightingEnvironment> env, qo::RefNoCount<RasRenLightDistanceField> field);
        ~Resolver() override;

        // The resolver's layer follows its distance field: these do nothing.
        void remove() override {}
        void setEnabled(bool on) override { (void)on; }
        void setOrder(float order) override { (void)order; }

        void setMaterial(Material m);
        bool beginLight(const std::string& technique);

        RasRenLightingEnvironment* environment;
        qo::Ref<LayerBinder> binder;
        qo::Ref<RasRenEffect> effect;
        RasRenLightDistanceField* field;
        Material material;
        qo::Ref<BoundParameterBlock> boundBlock;
        int resultSlot = -1;  // "ldf_result"
    };

    RasRenLightDistanceField(qo::RefNoCount<RasRenLightingEnvironment> env, const std::string& name);
    ~RasRenLightDistanceField() override;

    // [SECTION] ren::LightLayer and ren::LightDistanceField
    void remove() override;
    void setEnabled(bool on) override;
    void setOrder(float order) override;
    void setBitDepth(int bits) override;
    void setRange(qo::Vec2<float> range) override;
    void setAutoHide(bool on) override { autoHide = on; }
    void setMaterial(Material material) override;
    qo::RefNoCount<ren::LightLayer> getResolver() override;

    // [SECTION] For the environment and the binders
    qo::RefNoCount<RasRenLightLayerBinder> getBinder() const { return binder.get(); }
    qo::RefNoCount<RasRenLightLayerBinder> getResolverBinder() const;
    void applyMaterialSettings();
    void beginViewport(qo::RefNoCount<RasRenSceneViewport> viewport);
    qo::Ref<RasRenEffect> beginLayer();
    void endLayer();
    bool beginLight(const std::string& technique);
    void applyTransparent(qo::RefNoCount<RasRenEffect> effect) { (void)effect; }

    RasRenLightingEnvironment* environment;
    qo::Ref<LayerBinder> binder;
    std::string name;
    qo::Vec2<float> range{0.0f, 1.0f};
    Material material;
    qo::Ref<BoundParameterBlock> boundBlock;
    bool materialDirty = true;
    int bitDepth = 8;
    qo::Ref<ras::RenderTarget> fieldTarget;
    qo::Ref<ras::RenderTarget> previousTarget;
    qo::Ref<Resolver> resolver;
    qo::Ref<RasRenEffect> effect;
    bool autoHide = false;
    int lightCount = 0;
};

} // namespace tesk
