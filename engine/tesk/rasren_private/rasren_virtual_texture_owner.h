// What a virtual texture may ask of the engine that made it: the engine's mutex, which the texture
// shares, the renderer, its material shader names, and to let the texture go. The engine
// implements it, and its textures know it by this alone.
#pragma once

#include <string>

#include "qo/counted.h"
#include "tesk/material.h"
#include "tesk/renderer.h"

namespace tesk {

class RasRen;

class RasRenVirtualTextureOwner {
public:
    // Frees the identifier and queues the release of the texture's cache slots.
    virtual void removeTexture(int id) = 0;
    // "v" + the material's effect name; the name unchanged for an undefined material.
    virtual std::string getVirtualMaterialShader(const Material& material) const = 0;
    // A released texture's scene, dropped on the render thread.
    virtual void retireScene(qo::Ref<ren::Scene> scene) = 0;
    virtual qo::RefNoCount<qo::SharedMutex> mutex() const = 0;
    virtual RasRen* renderer() const = 0;

protected:
    ~RasRenVirtualTextureOwner() = default;
};

} // namespace tesk
