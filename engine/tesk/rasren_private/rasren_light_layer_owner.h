// What a light layer's binder, a light distance field and its resolver may ask of the lighting
// environment whose layers they are: its renderer, and to enable, order or remove their layer by
// its index in the layer table. The environment implements it, and they know it by this alone.
// Render thread only.
#pragma once

namespace tesk {

class RasRen;

class RasRenLightLayerOwner {
public:
    // Null without a scene or renderer.
    virtual RasRen* getRasRen() const = 0;
    virtual void setLayerEnabled(int index, bool on) = 0;
    virtual void setLayerOrder(int index, float order) = 0;
    virtual void removeLayer(int index) = 0;

protected:
    ~RasRenLightLayerOwner() = default;
};

} // namespace tesk
