// Packs small auto-atlased renderer textures into shared device textures so that the quad
// builder can draw many of them in one batch. One open atlas per texture format and colour
// space; it starts at 64 x 64 texels and doubles, alternately in width and height, up to
// 2048 x 2048; a full atlas is baked and a new one begun. Cells are power-of-two rectangles of
// at most 64 x 64 texels, split buddy-wise from free lists by size class.
//
// A builder lives for one flush of the quad builder: add the textures (larger first keeps the
// splits tidy), bake, then ask for each texture's placement. Frame thread only. Given a cache
// that outlives it, a bake that places the same textures in the same cells as a bake of the
// flush before reuses that atlas texture, uploading it again only when texels changed.
//
// Does not: mix sRGB and linear textures in one atlas (each keeps the colour space it is drawn
// with alone), or make an atlas for a lone texture (it is drawn with its own device texture).
#pragma once

#include <array>
#include <deque>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "qo/counted.h"
#include "qo/rect.h"
#include "tesk/texture.h"
#include "tesk/texture_format.h"

namespace tesk {

class RasRen;

class RasRenTextureAtlasBuilder {
public:
    // Where a texture ended up: the device texture to draw with and the texture-coordinate
    // transform u' = m[0] u + m[1] v + m[2], v' = m[3] u + m[4] v + m[5]. Null and all zero
    // until baked.
    struct TextureRecord {
        qo::Ref<Texture> texture;
        std::array<float, 6> m{};
        // Held until the builder goes, so that no other texture can take its address meanwhile.
        qo::Ref<RasRenTexture> source;
    };

    // The atlases of the last flush that used the cache. Kept by the caller between flushes;
    // an atlas the next flush does not reuse goes at the end of that flush.
    class Cache {
    public:
        size_t size() const { return mEntries.size(); }
        // Atlases made and filled afresh, and reused atlases whose texels changed and were
        // uploaded again, since the cache was made.
        int bakes() const { return mBakes; }
        int reuploads() const { return mReuploads; }
        void clear() { mEntries.clear(); }
        // Textures for which this says true are never written after they were first drawn:
        // their texels are not compared again.
        void setWrittenOnce(std::function<bool(const RasRenTexture*)> writtenOnce) { mWrittenOnce = std::move(writtenOnce); }

    private:
        friend class RasRenTextureAtlasBuilder;
        struct Entry {
            TextureFormat format;
            bool srgb;
            int width, height;
            std::vector<qo::Ref<RasRenTexture>> textures;  // held, so no other takes an address
            std::vector<qo::Rect<int>> cells;
            qo::Ref<Texture> atlas;
            std::vector<unsigned char> image;  // what atlas holds
            bool used;
        };
        // Drops what this flush did not use; the rest waits for the next.
        void sweep();

        std::vector<Entry> mEntries;
        std::vector<unsigned char> mScratch;
        std::function<bool(const RasRenTexture*)> mWrittenOnce;
        int mBakes = 0, mReuploads = 0;
    };

    // One open atlas of one format and colour space.
    class Helper {
    public:
        static constexpr int kCellClasses = 7;  // cells of 2^0 to 2^6 texels a side
        static constexpr int kMaxCell = 64;
        static constexpr int kMaxSize = 2048;

        struct PlacedTexture {
            qo::Ref<RasRenTexture> texture;
            qo::Rect<int> rect;  // the cell
            TextureRecord* record;
        };

        Helper(RasRen* renderer, TextureFormat format, bool srgb, Cache* cache = nullptr);

        // Places the texture, baking the open atlas first when it is full.
        void addTexture(RasRenTexture* texture, TextureRecord* record);
        // A free cell of the smallest power-of-two size holding w x h, growing the atlas when no
        // list has one; false when the atlas is full at its largest size or the request is
        // larger than a cell.
        bool findRect(int w, int h, qo::Rect<int>& cell);
        // Bakes the placed textures into an atlas texture (a lone texture keeps its own) and
        // returns to one free 64 x 64 cell.
        void flush();

        TextureFormat format() const { return mFormat; }
        bool srgb() const { return mSrgb; }
        int width() const { return mWidth; }
        int height() const { return mHeight; }
        // Free cells of 2^i x 2^j texels, first out first.
        const std::deque<qo::Rect<int>>& freeCells(int i, int j) const { return mFreeCells[i][j]; }
        const std::vector<PlacedTexture>& placed() const { return mPlaced; }

    private:
        void reset();
        bool grow();
        void split(qo::Rect<int>& r, int i, int j, int w, int h);
        // The cached atlas of exactly these placements, its texels brought up to date; null
        // when there is none.
        qo::Ref<Texture> reuse();

        RasRen* mRenderer;
        Cache* mCache;
        TextureFormat mFormat;
        bool mSrgb;
        int mWidth = kMaxCell, mHeight = kMaxCell;
        std::deque<qo::Rect<int>> mFreeCells[kCellClasses][kCellClasses];
        std::vector<PlacedTexture> mPlaced;
    };

    explicit RasRenTextureAtlasBuilder(RasRen* renderer, Cache* cache = nullptr);
    ~RasRenTextureAtlasBuilder();
    RasRenTextureAtlasBuilder(const RasRenTextureAtlasBuilder&) = delete;
    RasRenTextureAtlasBuilder& operator=(const RasRenTextureAtlasBuilder&) = delete;

    // Places a texture once; adding it again does nothing. A texture that is not auto-atlased
    // has no CPU copy to pack: it is drawn with its own device texture.
    void addTexture(qo::RefNoCount<const RasRenTexture> texture);
    // Bakes every open atlas, by format, linear before sRGB.
    void bakeTextures();
    // The record of an added texture, complete after bakeTextures; an empty record (no texture)
    // for one never added.
    const TextureRecord& findTexturePlacement(qo::RefNoCount<const RasRenTexture> texture) const;

    // The open atlas of a format and colour space; null when none.
    const Helper* helper(TextureFormat format, bool srgb) const { return mHelpers[format][srgb ? 1 : 0].get(); }

private:
    RasRen* mRenderer;
    Cache* mCache;
    std::unordered_map<const RasRenTexture*, TextureRecord> mRecords;
    std::unique_ptr<Helper> mHelpers[TF_FormatCount][2];
};

} // namespace tesk
