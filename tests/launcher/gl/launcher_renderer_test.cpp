// The launcher over the real renderer and OpenGL device: its two viewports, the page texture
// made for each surface, frames copied into it, the page quad that shows them in the window,
// resizes, and presents in between.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <functional>
#include <string>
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

    // A resize: the old texture stays until the first frame of the library's surface of the new
    // size replaces it; the surface itself, still blank, does not.
    tesk::Texture* before = gui.uiTexture();
    h.platform->windowWidth = 80;
    h.platform->windowHeight = 40;
    gui.dispatch(resizeEvent(80, 40));
    EXPECT_EQ(gui.uiTexture(), before);
    gui.present();
    h.frame();
    EXPECT_EQ(gui.uiTexture(), before);
    EXPECT_TRUE(draw(h, [](uint8_t* pixels, unsigned width, unsigned height) {
        EXPECT_EQ(width, 80u);
        EXPECT_EQ(height, 40u);
        std::fill(pixels, pixels + size_t(width) * height * 4, uint8_t(0x80));
    }));
    ASSERT_NE(gui.uiTexture(), nullptr);
    EXPECT_EQ(gui.uiTexture()->width(), 80);
    EXPECT_EQ(gui.uiTexture()->height(), 40);
    gui.present();
    h.gui.reset();
}

namespace {

// Blue, green, red, alpha bytes of the four quadrants: red top left, green top right, blue bottom
// left, white bottom right.
constexpr uint8_t kQuadrants[4][4] = {{0, 0, 255, 255}, {0, 255, 0, 255}, {255, 0, 0, 255}, {255, 255, 255, 255}};

int quadrant(unsigned x, unsigned y, unsigned width, unsigned height) {
    return (y >= height / 2 ? 2 : 0) + (x >= width / 2 ? 1 : 0);
}

// Turned: each quadrant shows the colour of the one diagonally opposite.
void paintQuadrants(uint8_t* pixels, unsigned width, unsigned height, bool turned) {
    for (unsigned y = 0; y < height; ++y)
        for (unsigned x = 0; x < width; ++x) {
            const uint8_t* c = kQuadrants[turned ? 3 - quadrant(x, y, width, height) : quadrant(x, y, width, height)];
            std::copy(c, c + 4, pixels + (size_t(y) * width + x) * 4);
        }
}
void paintUpright(uint8_t* pixels, unsigned width, unsigned height) { paintQuadrants(pixels, width, height, false); }

// The back buffer, top row first, as red, green, blue, alpha bytes.
std::vector<uint8_t> backBuffer(tesk::ras::Rasterizer* device, int width, int height) {
    EXPECT_TRUE(device->beginScene());
    std::vector<uint8_t> bottomUp(size_t(width) * size_t(height) * 4);
    EXPECT_TRUE(device->getDefaultRenderTarget()->downloadTextureData(0, bottomUp.data()));
    device->endScene();
    std::vector<uint8_t> out(bottomUp.size());
    const size_t row = size_t(width) * 4;
    for (int y = 0; y < height; ++y)
        std::copy_n(&bottomUp[size_t(height - 1 - y) * row], row, &out[size_t(y) * row]);
    return out;
}

// Pixels that differ from the expected colour, with the first of them described.
size_t countMismatches(const std::vector<uint8_t>& pixels, int width, int height,
                       const std::function<std::array<int, 3>(int, int)>& expected, std::string& first) {
    size_t bad = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const uint8_t* p = &pixels[(size_t(y) * size_t(width) + size_t(x)) * 4];
            const std::array<int, 3> want = expected(x, y), got{p[0], p[1], p[2]};
            if (want == got) continue;
            if (bad++ == 0)
                first = "at " + std::to_string(x) + ", " + std::to_string(y) + ": " + std::to_string(got[0]) + " " +
                        std::to_string(got[1]) + " " + std::to_string(got[2]);
        }
    return bad;
}

std::array<int, 3> quadrantRgb(int x, int y, int width, int height, bool turned = false) {
    const int q = quadrant(unsigned(x), unsigned(y), unsigned(width), unsigned(height));
    const uint8_t* bgra = kQuadrants[turned ? 3 - q : q];
    return {bgra[2], bgra[1], bgra[0]};
}

} // namespace

TEST_F(LauncherRendererTest, AFourColourPageFillsTheWindowQuadrantByQuadrantAndAResizeKeepsItInPlaceUntilTheNextFrame) {
    LauncherHarness h;
    h.platform = std::make_unique<GLPlatform>(h.dir / "platform", h.dir.path());
    h.platform->getFilesystem()->mount(VORN_SOURCE_DIR "/resources/shaders", "/shaders", false);
    LauncherGUI& gui = h.create();
    gui.createRenderer();
    ASSERT_NE(gui.renderer(), nullptr);
    tesk::ras::Rasterizer* device = h.platform->getRasterizer();
    device->resize(960, 580);
    h.start();

    ASSERT_TRUE(draw(h, paintUpright));
    gui.present();
    std::string first;
    EXPECT_EQ(0u, countMismatches(backBuffer(device, 960, 580), 960, 580,
                                  [](int x, int y) { return quadrantRgb(x, y, 960, 580); }, first))
        << first;
    // Each drawn frame is what the window shows next.
    ASSERT_TRUE(draw(h, [](uint8_t* pixels, unsigned width, unsigned height) { paintQuadrants(pixels, width, height, true); }));
    gui.present();
    EXPECT_EQ(0u, countMismatches(backBuffer(device, 960, 580), 960, 580,
                                  [](int x, int y) { return quadrantRgb(x, y, 960, 580, true); }, first))
        << first;

    // After a resize the window keeps the last picture in place, at its own size, with the page's
    // background beside it, until the page's frame of that size arrives: after the resize, after
    // the library's new (blank) surface, and when the window shrinks again before that frame.
    auto resize = [&](int width, int height) {
        h.platform->windowWidth = width;
        h.platform->windowHeight = height;
        device->resize(width, height);
        gui.dispatch(resizeEvent(width, height));
    };
    auto showsTurned = [&](int width, int height, const char* when) {
        gui.present();
        const std::vector<uint8_t> shown = backBuffer(device, width, height);
        size_t bad = 0;
        std::string firstBad;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                const bool picture = x < 960 && y < 580;
                // The quadrants' borders are blended by the sampler.
                if (picture && (std::abs(x - 480) <= 2 || std::abs(y - 290) <= 2)) continue;
                const std::array<int, 3> want = picture ? quadrantRgb(x, y, 960, 580, true)
                                                        : std::array<int, 3>{0x15, 0x17, 0x1c};
                const int slack = picture ? 0 : 2;  // the background through the sRGB encoding
                const uint8_t* p = &shown[(size_t(y) * size_t(width) + size_t(x)) * 4];
                if (std::abs(p[0] - want[0]) <= slack && std::abs(p[1] - want[1]) <= slack &&
                    std::abs(p[2] - want[2]) <= slack)
                    continue;
                if (bad++ == 0)
                    firstBad = "at " + std::to_string(x) + ", " + std::to_string(y) + ": " + std::to_string(p[0]) +
                               " " + std::to_string(p[1]) + " " + std::to_string(p[2]);
            }
        EXPECT_EQ(0u, bad) << when << ": " << firstBad;
    };
    resize(1200, 700);
    showsTurned(1200, 700, "enlarged");
    h.frame();
    showsTurned(1200, 700, "enlarged, new surface");
    resize(800, 500);
    showsTurned(800, 500, "shrunk");
    h.frame();
    showsTurned(800, 500, "shrunk, new surface");

    // The page's frame of the new size: a quad that spans the whole window, exactly.
    ASSERT_TRUE(draw(h, paintUpright));
    ASSERT_NE(gui.uiTexture(), nullptr);
    EXPECT_EQ(800, gui.uiTexture()->width());
    gui.present();
    EXPECT_EQ(0u, countMismatches(backBuffer(device, 800, 500), 800, 500,
                                  [](int x, int y) { return quadrantRgb(x, y, 800, 500); }, first))
        << first;
    h.gui.reset();
}
