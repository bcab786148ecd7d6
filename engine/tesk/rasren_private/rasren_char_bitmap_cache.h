// Per-character glyph textures, pruned once per frame by the renderer's present. Holds the
// factory and library it will make them with; it caches nothing yet.
#pragma once

namespace tesk {

class TextureFactory;
class MaterialLibrary;

class CharBitmapCache {
public:
    CharBitmapCache(TextureFactory* factory, MaterialLibrary* library) : mFactory(factory), mLibrary(library) {}
    void prune() { ++mPrunes; }
    int pruneCount() const { return mPrunes; }
    TextureFactory* factory() const { return mFactory; }
    MaterialLibrary* library() const { return mLibrary; }

private:
    TextureFactory* mFactory;
    MaterialLibrary* mLibrary;
    int mPrunes = 0;
};

} // namespace tesk
