// The renderer's lighting interfaces as applications see them: a scene's lighting environment and
// what it holds (lights, spherical fog volumes, shadow maps, light layers and light distance
// fields). Objects are made by their environment and belong to it alone.
//
// Does not: draw anything by itself; the scene viewport that shows the environment's scene runs
// the light and fog passes each frame.
#pragma once

#include <string>

#include "qo/color.h"
#include "qo/counted.h"
#include "qo/vecmath.h"
#include "tesk/material.h"
#include "tesk/texture_format.h"

namespace tesk::ren {

// A depth texture rendered from a light's point of view before that light is drawn.
class ShadowMap : public qo::Counted {
public:
    // [SECTION] Read-back
    // The depth texture; null once the environment (or its scene) has gone.
    virtual qo::RefNoCount<Texture> getTexture() = 0;
    // [SECTION] State
    // Fits the map each frame to the part of the light's volume the camera sees.
    virtual void setFeedbackFitting(bool on) = 0;
};

// A group of lights drawn together; lower orders are drawn first (the default layer has 0).
class LightLayer : public qo::Counted {
public:
    // Takes the layer out of its environment; its lights move to the default layer.
    virtual void remove() = 0;
    // A disabled layer draws none of its lights.
    virtual void setEnabled(bool on) = 0;
    virtual void setOrder(float order) = 0;
};

// A layer whose lights are drawn into a single-channel field texture, followed by a resolver
// layer that draws its own lights reading that field.
class LightDistanceField : public LightLayer {
public:
    // 32 gives a float field, anything else an 8-bit one.
    virtual void setBitDepth(int bits) = 0;
    // The values (min, max) the field maps onto 0 ... 1.
    virtual void setRange(qo::Vec2<float> range) = 0;
    // Enables the resolver only in frames in which the field drew a light.
    virtual void setAutoHide(bool on) = 0;
    // The field's effect and parameters; the resolver uses the effect named with "_resolve" added.
    virtual void setMaterial(Material material) = 0;
    // The resolver's layer, to put lights into it.
    virtual qo::RefNoCount<LightLayer> getResolver() = 0;
};

// One light. It enters its environment at its first setter and stays lit until remove() or the
// environment's clear(), whether or not the application keeps its reference.
class LightInstance : public qo::Counted {
public:
    // For good: later setters do nothing.
    virtual void remove() = 0;
    virtual void setEnabled(bool on) = 0;
    virtual void setDiffuseColor(const qo::Color4f& color) = 0;
    // A black specular colour (alpha 1 included) selects the cheaper shading.
    virtual void setSpecularColor(const qo::Color4f& color) = 0;
    // Makes a directional light.
    virtual void setDirection(const qo::Vec3<float>& direction) = 0;
    // Makes a point light (a capsule stays a capsule).
    virtual void setPosition(const qo::Vec3<float>& position) = 0;
    // Makes a box light from world space onto the light's clip cube -1 ... 1 (projective when the
    // bottom row is not 0, 0, 0, 1); the inverse is computed from m.
    virtual void setTransform(const qo::Mat4x4f& m) { setTransform(m, m.inverse()); }
    virtual void setTransform(const qo::Mat4x4f& m, const qo::Mat4x4f& inverse) = 0;
    // A non-zero axis makes a capsule of that sweep; a zero axis makes a point light again.
    virtual void setSweepAxis(const qo::Vec3<float>& axis) = 0;
    virtual void setRadius(float radius) = 0;
    // The map must come from the same environment (else the program stops); null: no shadow.
    virtual void setShadowMap(qo::RefNoCount<ShadowMap> map) = 0;
    // Null: the plain white gobo.
    virtual void setGobo(qo::RefNoCount<const Texture> gobo) = 0;
    // Null: the default layer; a layer of another environment stops the program.
    virtual void setLayer(qo::RefNoCount<LightLayer> layer) = 0;
    // Draws the light with its debugging technique.
    virtual void setDebug(bool on) = 0;
};

// One spherical fog volume; it enters its environment like a light.
class FogInstance : public qo::Counted {
public:
    virtual void remove() = 0;
    virtual void setEnabled(bool on) = 0;
    virtual void setDensity(float density) = 0;
    virtual void setColor(const qo::Color4f& color) = 0;
    virtual void setPosition(const qo::Vec3<float>& position) = 0;
    virtual void setRadius(float radius) = 0;
};

// The lights, fogs, ambient light, shadow maps and layers that light the instances placed with it;
// made by its scene's createLightingEnvironment.
class LightingEnvironment : public qo::Counted {
public:
    // A 2 x 2 ambient lookup (c2, c0 on the first row, c3, c1 on the second); null once the scene
    // or its renderer has gone.
    virtual qo::Ref<Texture> createAmbientLookup(const qo::Color4f& c0, const qo::Color4f& c1, const qo::Color4f& c2,
                                                 const qo::Color4f& c3) = 0;
    // World-space direction and centre of the ambient light; a null lookup uses the black one.
    // Nothing once the scene has gone.
    virtual void setAmbient(const qo::Vec3<float>& dir, const qo::Vec3<float>& center,
                            qo::RefNoCount<Texture> lookup) = 0;
    // bits 16, 24 or 32; any other value stops the program.
    virtual qo::Ref<ShadowMap> createShadowMap(int bits, int width, int height) = 0;
    // Adds the field's layer and its resolver's layer (orders -1 and just above).
    virtual qo::Ref<LightDistanceField> createDistanceField(const std::string& name) = 0;
    // Removes every light, fog and layer for good (their objects stay inert); the ambient settings
    // and the shadow maps stay.
    virtual void clear() = 0;
    // A new light, not in the environment until its first setter.
    virtual qo::Ref<LightInstance> addLight() = 0;
    virtual qo::Ref<FogInstance> addFog() = 0;
    // The light and fog that reach forward-lit (transparent) draws; null: none. A light or fog of
    // another environment is refused with a log line.
    virtual void setPrimaryLight(qo::RefNoCount<LightInstance> light) = 0;
    virtual void setPrimaryFog(qo::RefNoCount<FogInstance> fog) = 0;
};

} // namespace tesk::ren
