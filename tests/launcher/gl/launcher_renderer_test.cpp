// The launcher over the real renderer and OpenGL device: its two viewports, the page texture
// made for each surface, frames copied into it, resizes, and presents in between.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

#include "tesk/gl_rasterizer.h"
#include "tesk/rasterizer.h"
#include "tesk/renderer.h"
#include "tests/launcher/launcher_fixture.h"
#include "tests/support/egl_context.h"

using namespace launchertest;

namespace {

// The test platform with the real device, made on first request like the window's.
class GLPlatform : public TestPlatform {
public:
    using TestPlatform::TestPlatform;
    ~GLPlatform() override = default;
    tesk::ras::Rasterizer* getRasterizer() override {
        if (!mDevice) mDevice = tesk::ras::createGLRasterizer(getProfiler(), getUIThreadTaskQueue());
        return mDevice.get();
    }
    tesk::Presenter* getPresenter() override { return getRasterizer()->getPresenter(); }

private:
    std::unique_ptr<tesk::ras::Rasterizer> mDevice;
};

bool draw(LauncherHarness& h, std::function<void(uint8_t*, unsigned, unsigned)> paint) {
    auto page = h.page;
    auto done = std::async(std::launch::async, [page, paint] { return page->draw(paint); });
    for (int i = 0; i < 1000 && done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready; ++i) h.frame();
    return done.get();
}

tesk::UIEvent resizeEvent(int width, int height) {
    tesk::UIEvent e(tesk::ET_Resize, tesk::IS_None, 0);
    e.data0 = uint32_t(width);
    e.data1 = uint32_t(height);
    return e;
}

class LauncherRendererTest : public testsupport::GLTest {};

// Red, green, blue of the back buffer at x, y counted from the top left.
std::array<int, 3> backBufferPixel(tesk::ras::Rasterizer* device, int width, int height, int x, int y) {
    // The presenter left the window bound; a new scene binds the back buffer again.
    EXPECT_TRUE(device->beginScene());
    std::vector<uint8_t> px(size_t(width) * size_t(height) * 4);
    EXPECT_TRUE(device->getDefaultRenderTarget()->downloadTextureData(0, px.data()));
    device->endScene();
    const size_t i = (size_t(height - 1 - y) * size_t(width) + size_t(x)) * 4;
    return {px[i], px[i + 1], px[i + 2]};
}

} // namespace

TEST_F(LauncherRendererTest, ThePageReachesTheWindowWithItsFirstRowAtTheTop) {
    LauncherHarness h;
    h.platform = std::make_unique<GLPlatform>(h.dir / "platform", h.dir.path());
    h.platform->getFilesystem()->mount(VORN_SOURCE_DIR "/resources/shaders", "/shaders", false);
    // Wider than the textures the renderer keeps for atlases, so the page has one device texture.
    h.platform->windowWidth = 96;
    h.platform->windowHeight = 48;
    LauncherGUI& gui = h.create();
    gui.createRenderer();
    ASSERT_NE(gui.renderer(), nullptr);
    h.platform->getRasterizer()->resize(96, 48);  // the view's first size change makes the back buffer
    h.start();
    // The page's pixels are blue, green, red, alpha bytes: red rows above, blue rows below.
    EXPECT_TRUE(draw(h, [](uint8_t* pixels, unsigned width, unsigned height) {
        for (unsigned y = 0; y < height; ++y)
            for (unsigned x = 0; x < width; ++x) {
                uint8_t* p = pixels + (size_t(y) * width + x) * 4;
                const uint8_t red[4] = {0, 0, 255, 255}, blue[4] = {255, 0, 0, 255};
                std::copy(y < height / 2 ? red : blue, (y < height / 2 ? red : blue) + 4, p);
            }
    }));
    gui.present();
    tesk::ras::Rasterizer* device = h.platform->getRasterizer();
    EXPECT_EQ((std::array<int, 3>{255, 0, 0}), backBufferPixel(device, 96, 48, 10, 5));
    EXPECT_EQ((std::array<int, 3>{255, 0, 0}), backBufferPixel(device, 96, 48, 90, 20));
    EXPECT_EQ((std::array<int, 3>{0, 0, 255}), backBufferPixel(device, 96, 48, 10, 28));
    EXPECT_EQ((std::array<int, 3>{0, 0, 255}), backBufferPixel(device, 96, 48, 90, 45));
    h.gui.reset();
}

TEST_F(LauncherRendererTest, ViewportsTextureFramesAndResizesThroughTheRealRenderer) {
    LauncherHarness h;
    h.platform = std::make_unique<GLPlatform>(h.dir / "platform", h.dir.path());
    h.platform->getFilesystem()->mount(VORN_SOURCE_DIR "/resources/shaders", "/shaders", false);
    h.platform->windowWidth = 64;
    h.platform->windowHeight = 48;
    LauncherGUI& gui = h.create();
    gui.createRenderer();
    ASSERT_NE(gui.renderer(), nullptr);
    h.start();

    // The library's first surface gave the page a texture of the view's size.
    ASSERT_NE(gui.uiTexture(), nullptr);
    EXPECT_EQ(gui.uiTexture()->width(), 64);
    EXPECT_EQ(gui.uiTexture()->height(), 48);
    EXPECT_EQ(gui.uiTexture()->factory(), gui.renderer()->getTextureFactory());
    EXPECT_TRUE(draw(h, [](uint8_t* pixels, unsigned width, unsigned height) {
        std::fill(pixels, pixels + size_t(width) * height * 4, uint8_t(0x40));
    }));
    gui.present();

    // A resize: the old texture stays until the library's surface of the new size replaces it.
    tesk::Texture* before = gui.uiTexture();
    h.platform->windowWidth = 80;
    h.platform->windowHeight = 40;
    gui.dispatch(resizeEvent(80, 40));
    EXPECT_EQ(gui.uiTexture(), before);
    gui.present();
    h.frame();
    ASSERT_NE(gui.uiTexture(), nullptr);
    EXPECT_EQ(gui.uiTexture()->width(), 80);
    EXPECT_EQ(gui.uiTexture()->height(), 40);
    EXPECT_TRUE(draw(h, [](uint8_t* pixels, unsigned width, unsigned height) {
        EXPECT_EQ(width, 80u);
        EXPECT_EQ(height, 40u);
        std::fill(pixels, pixels + size_t(width) * height * 4, uint8_t(0x80));
    }));
    gui.present();
    h.gui.reset();
}
