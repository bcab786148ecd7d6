// Whole-font glyph textures, one atlas per font. Holds the factory and library it will make
// them with; nothing asks it for an atlas yet.
#pragma once

namespace tesk {

class TextureFactory;
class MaterialLibrary;

class FontBitmapMemo {
public:
    FontBitmapMemo(TextureFactory* factory, MaterialLibrary* library) : mFactory(factory), mLibrary(library) {}
    TextureFactory* factory() const { return mFactory; }
    MaterialLibrary* library() const { return mLibrary; }

private:
    TextureFactory* mFactory;
    MaterialLibrary* mLibrary;
};

} // namespace tesk
