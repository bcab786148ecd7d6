// Textures made through the renderer's texture factory. Small 8-bit textures meant to be drawn
// with linear magnification (glyphs, user-interface images) are kept as a CPU copy, so that the
// quad builder can pack them into atlases; they get a device texture only when something draws
// them singly (rasterizerTexture). Every other texture makes its device texture at once and
// forwards all writes to it.
//
// Locks: the renderer's texture lock, then a texture's own lock, never the reverse.
#pragma once

#include <mutex>
#include <vector>

#include "qo/counted.h"
#include "qo/dlist.h"
#include "tesk/texture_format.h"

namespace tesk {

class RasRen;

class RasRenTexture : public Texture, public qo::DListItem<RasRenTexture> {
public:
    static constexpr int kMaxAtlasedSize = 64;

    // A cube texture that would be auto-atlased stops the program.
    RasRenTexture(RasRen* renderer, qo::RefNoCount<qo::SharedMutex> rendererLock, TextureFormat format, int width,
                  int height, int mips, TextureFilter filter, bool cube, bool srgb, unsigned category);
    ~RasRenTexture() override;

    // The renderer's texture factory; null once orphaned.
    TextureFactory* factory() const override;
    int width() const override { return mWidth; }
    int height() const override { return mHeight; }
    // A level outside the texture's levels stops the program.
    void setBits(int mip, const void* data, size_t pitch, TextureCubeFace face) override;
    // setBits for a texture rewritten whole every frame, on the context's thread: the device
    // reads the level straight from data before the call returns, with no copy in between.
    // Auto-atlased textures, compressed formats and pitches of no whole number of texels take
    // the data as setBits does.
    void uploadBits(int mip, const void* data, size_t pitch, TextureCubeFace face);
    // Reach an existing device texture only; the CPU copy keeps its older texels.
    void updateBits(int mip, int x, int y, size_t width, size_t height, const void* data,
                    TextureCubeFace face) override;
    void updateBits(int mip, int x, int y, size_t width, size_t height, size_t rowLength, const void* data,
                    TextureCubeFace face) override;
    void setDynamic(bool dynamic) override;
    void setDescriptor(unsigned long long descriptor) override;
    void generateMips() override;

    // The device texture, made and filled from the CPU copy when there is none. Borrowed: the
    // texture keeps it. Null for an orphaned texture that never had one.
    qo::RefNoCount<Texture> rasterizerTexture();
    // The renderer is going; called with its texture lock held.
    void orphan();

    bool autoAtlased() const { return mAutoAtlased; }
    TextureFormat format() const { return mFormat; }
    int mips() const { return mMips; }
    // The device texture is read as sRGB.
    bool srgb() const { return mSrgb; }
    bool hasDeviceTexture();
    // Level 0 of the CPU copy, tightly packed; empty unless auto-atlased.
    const std::vector<unsigned char>& cpuLevel0() const { return mCpuLevels.at(0); }
    // Copies level 0 of the CPU copy to dst, its rows dstPitch bytes apart, under the texture's
    // lock (the texels may be replaced from another thread). Auto-atlased textures only.
    void copyCpuLevel0(void* dst, size_t dstPitch) const;

private:
    mutable std::recursive_mutex mLock;
    RasRen* mRenderer;
    qo::Ref<qo::SharedMutex> mRendererLock;
    TextureFormat mFormat;
    TextureFilter mFilter;
    int mWidth, mHeight;
    int mMips;
    bool mSrgb;
    bool mAutoAtlased;
    [[maybe_unused]] unsigned mCategory;
    qo::Ref<Texture> mDeviceTexture;
    std::vector<std::vector<unsigned char>> mCpuLevels;
};

} // namespace tesk
