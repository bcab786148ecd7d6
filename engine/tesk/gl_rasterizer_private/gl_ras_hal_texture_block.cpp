/*
 * Records which texture or texture buffer each sampler slot of a program uses and passes them to
 * the device's channels on apply. updateBindingSlots builds the slot table from the sampler
 * uniforms and has to come before the setters, which ignore other slots. A setter records the
 * object and marks the texture block state dirty; setTexture also sends the size to the parameter
 * block when the sampler has a companion uniform.
 */
#include "tesk/gl_rasterizer_private/gl_ras_hal_texture_block.h"

#include <algorithm>

#include "tesk/gl_rasterizer_private/gl_rasterizer.h"
#include "tesk/parameterblock.h"

namespace tesk::ras {

void GlHalTextureBlock::updateBindingSlots(const std::map<std::string, Uniform>& uniforms) {
    MaterialBindingTable* table = mRasterizer->getBindingTable();
    std::vector<std::pair<int, const Uniform*>> considered;
    int n = 1;
    for (const auto& [key, u] : uniforms) {
        if (u.textureUnit == -1) continue;
        const int slot = table->getSlot(key);
        considered.emplace_back(slot, &u);
        n = std::max(n, slot + 1);
    }
    mTextures.assign(size_t(n), TextureData());
    mActive.clear();
    for (const auto& [slot, u] : considered) {
        mTextures[size_t(slot)].uniform = u;
        mActive.push_back(&mTextures[size_t(slot)]);
    }
}

GlHalTextureBlock::TextureData* GlHalTextureBlock::entry(int slot) {
    if (slot < 0 || size_t(slot) >= mTextures.size()) return nullptr;
    TextureData& t = mTextures[size_t(slot)];
    return t.uniform ? &t : nullptr;
}

void GlHalTextureBlock::setTexture(int slot, qo::RefNoCount<const Texture> texture) {
    TextureData* t = entry(slot);
    Texture* object = const_cast<Texture*>(texture.get());
    // The kind is tested too: an unset slot also holds a null texture, and setting null there must
    // still go through so that apply hands null to the channel.
    if (!t || (t->kind == KIND_Texture && t->texture.get() == object)) return;
    t->kind = KIND_Texture;
    t->texture = object;
    t->buffer = nullptr;
    if (t->uniform->sizeSlot != -1) {
        if (object) {
            // A 256 by 128 texture gives (256, 128, 0.00390625, 0.0078125), so a shader can turn
            // texels into coordinates by multiplying.
            const float w = float(object->width()), h = float(object->height());
            mParameters->setVector(t->uniform->sizeSlot, qo::Vec4<float>{w, h, 1.0f / w, 1.0f / h});
        } else {
            // All ones, so that a shader dividing by the size still gets finite values.
            mParameters->setVector(t->uniform->sizeSlot, qo::Vec4<float>{1.0f, 1.0f, 1.0f, 1.0f});
        }
    }
    mRasterizer->dirtyState(Rasterizer::STATE_TextureBlock);
}

void GlHalTextureBlock::setTextureBuffer(int slot, qo::RefNoCount<const TextureBuffer> buffer) {
    TextureData* t = entry(slot);
    TextureBuffer* object = const_cast<TextureBuffer*>(buffer.get());
    if (!t || (t->kind == KIND_TextureBuffer && t->buffer.get() == object)) return;
    t->kind = KIND_TextureBuffer;
    t->buffer = object;
    t->texture = nullptr;
    mRasterizer->dirtyState(Rasterizer::STATE_TextureBlock);
}

void GlHalTextureBlock::apply() {
    // Slots go out whether changed or not, because programs share the channels by unit number. An
    // unset slot leaves its channel as it is.
    for (const TextureData* t : mActive) {
        const int unit = t->uniform->textureUnit;
        if (unit == -1) continue;
        if (t->kind == KIND_TextureBuffer)
            mRasterizer->setTextureBuffer(unit, t->buffer.get(), true);
        else if (t->kind == KIND_Texture)
            mRasterizer->setTexture(unit, t->texture.get(), true);
    }
}

} // namespace tesk::ras
