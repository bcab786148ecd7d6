// The renderer's virtual-texturing interfaces as applications see them.
#pragma once

namespace tesk::ren {

// Virtual texturing: pages of large textures streamed into one cache texture.
class VirtualTextureEngine {
public:
    virtual ~VirtualTextureEngine() = default;
};

} // namespace tesk::ren
