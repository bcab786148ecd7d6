// The mappings of surface files: one per surface for its life on both sides, made again when the
// frame size changes, and a file cut short by someone else refused at the next frame on both
// sides (touching a shared mapping past the file's end raises SIGBUS).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>

#include "coherentutil/coherent_ui.h"
#include "coherentutil/external_file_handler.h"
#include "test_page.h"
#include "tests/coherentutil/support.h"

using Coherent::UI::CoherentHandle;
using testutil::MemoryTexture;

namespace {

struct Mapping {
    uintptr_t start, end;
    bool writable;
    size_t length() const { return end - start; }
};

// This process's mappings of the file behind descriptor fd, from /proc/self/maps.
std::vector<Mapping> mappingsOf(int fd) {
    struct stat st {};
    std::vector<Mapping> out;
    if (::fstat(fd, &st) != 0) return out;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        std::istringstream in(line);
        std::string range, perms, offset, device;
        unsigned long inode = 0;
        in >> range >> perms >> offset >> device >> inode;
        const unsigned major = std::stoul(device.substr(0, device.find(':')), nullptr, 16);
        const unsigned minor = std::stoul(device.substr(device.find(':') + 1), nullptr, 16);
        if (inode != st.st_ino || major != ::major(st.st_dev) || minor != ::minor(st.st_dev)) continue;
        const size_t dash = range.find('-');
        out.push_back({std::stoul(range.substr(0, dash), nullptr, 16), std::stoul(range.substr(dash + 1), nullptr, 16),
                       perms[1] == 'w'});
    }
    return out;
}

std::vector<char> frameOf(size_t size, int seed) {
    std::vector<char> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = char(i * 13 + size_t(seed) * 7);
    return bytes;
}

struct Answer : Coherent::UI::SurfaceResponse {
    void Signal(CoherentHandle) override {}
};

// A surface of width x height and a texture of that size.
struct Surface {
    Surface(int width, int height)
        : texture(new MemoryTexture(width, height)), size(4ul * unsigned(width) * unsigned(height)) {
        Answer answer;
        handle = CoherentUI::initSharedMemory(size, texture.get(), &answer);
    }
    ~Surface() { CoherentUI::destroySharedMemory(handle); }
    // The library's side: a frame written into the file, then the frame read as OnDraw does.
    std::vector<char> frame(int seed) {
        std::vector<char> bytes = frameOf(size, seed);
        EXPECT_EQ(::pwrite(handle.Descriptor, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
        CoherentUI::readFromSharedMemory(handle, size, texture);
        return bytes;
    }
    MemoryTexture& memory() { return *static_cast<MemoryTexture*>(texture.get()); }

    qo::Ref<tesk::Texture> texture;
    unsigned long size;
    CoherentHandle handle;
};

} // namespace

TEST(SurfaceMappingTest, ASurfaceIsMappedOnceForItsLifeAndUnmappedWhenDestroyed) {
    Mapping first{};
    int fd = -1;
    {
        Surface s(24, 10);
        fd = s.handle.Descriptor;
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(mappingsOf(fd).empty()) << "nothing is mapped before the first frame";
        for (int seed = 1; seed <= 4; ++seed) {
            EXPECT_EQ(s.frame(seed), s.memory().bits()) << "frame " << seed;
            const std::vector<Mapping> now = mappingsOf(fd);
            ASSERT_EQ(now.size(), 1u) << "frame " << seed;
            if (seed == 1) first = now[0];
            EXPECT_EQ(now[0].start, first.start) << "the same mapping at frame " << seed;
            EXPECT_FALSE(now[0].writable);
        }
        EXPECT_GE(first.length(), s.size);
        std::vector<char> buffer(s.size, 0);
        CoherentUI::readFromSharedMemoryIntoBuffer(s.handle, buffer.data(), s.size);
        EXPECT_EQ(buffer, s.memory().bits());
        EXPECT_EQ(mappingsOf(fd).size(), 1u);
        // The descriptor is about to be closed: remember the file to look for its mappings.
        fd = ::open(s.handle.Name.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
    }
    EXPECT_TRUE(mappingsOf(fd).empty()) << "destroySharedMemory lets the mapping go";
    ::close(fd);
}

TEST(SurfaceMappingTest, AFileCutShortAfterItWasMappedIsRefusedAtTheNextFrame) {
    struct Case {
        const char* name;
        off_t length;  // of the cut file, in bytes of a 64 x 32 surface (two pages)
    } cases[] = {
        {"cut to nothing", 0},
        {"cut in half", 64 * 32 * 2},
        {"one byte short", 64 * 32 * 4 - 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Surface s(64, 32);
        const std::vector<char> shown = s.frame(1);
        ASSERT_EQ(s.memory().setBitsCalls(), 2);  // the clear, then the frame
        ASSERT_EQ(::ftruncate(s.handle.Descriptor, c.length), 0);
        CoherentUI::readFromSharedMemory(s.handle, s.size, s.texture);
        std::vector<char> buffer(s.size, 'x');
        CoherentUI::readFromSharedMemoryIntoBuffer(s.handle, buffer.data(), s.size);
        CoherentUI::readFromSharedMemoryIntoCursor(s.handle, s.size, 0, 0);
        EXPECT_EQ(s.memory().setBitsCalls(), 2);
        EXPECT_EQ(s.memory().bits(), shown) << "the texture keeps its last frame";
        EXPECT_EQ(buffer, std::vector<char>(s.size, 'x'));
        // Given its length again, the file's frames show again.
        ASSERT_EQ(::ftruncate(s.handle.Descriptor, off_t(s.size)), 0);
        EXPECT_EQ(s.frame(2), s.memory().bits());
    }
}

TEST(SurfaceMappingTest, ANewFrameSizeMapsTheSurfaceAgainWithThatSize) {
    Surface s(8, 4);
    EXPECT_EQ(s.frame(1), s.memory().bits());
    const int fd = s.handle.Descriptor;
    const size_t small = mappingsOf(fd).at(0).length();

    // The window grew; the texture is replaced first, the file follows.
    const unsigned long grown = 4ul * 64 * 32;
    s.texture = new MemoryTexture(64, 32);
    const std::vector<char> big = frameOf(grown, 3);
    CoherentUI::readFromSharedMemory(s.handle, grown, s.texture);
    EXPECT_EQ(s.memory().setBitsCalls(), 0) << "a file shorter than the new frame is refused";
    ASSERT_EQ(::ftruncate(fd, off_t(grown)), 0);
    ASSERT_EQ(::pwrite(fd, big.data(), big.size(), 0), ssize_t(big.size()));
    CoherentUI::readFromSharedMemory(s.handle, grown, s.texture);
    EXPECT_EQ(s.memory().bits(), big);
    std::vector<Mapping> now = mappingsOf(fd);
    ASSERT_EQ(now.size(), 1u) << "the old mapping went";
    EXPECT_GE(now[0].length(), grown);
    EXPECT_GT(now[0].length(), small);

    // Back to the first size, in a file that kept the larger length.
    s.texture = new MemoryTexture(8, 4);
    EXPECT_EQ(s.frame(4), s.memory().bits());
    now = mappingsOf(fd);
    ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(now[0].length(), small);
}

namespace {

// A view listener that keeps one surface texture, as the launcher does.
struct Viewer : Coherent::UI::ViewListener {
    qo::Ref<tesk::Texture> texture;
    CoherentHandle surface;
    int draws = 0;
    void CreateSurface(bool, unsigned width, unsigned height, Coherent::UI::SurfaceResponse* response) override {
        texture = new MemoryTexture(int(width), int(height));
        surface = CoherentUI::initSharedMemory(4ul * width * height, texture, response);
    }
    void OnDraw(CoherentHandle handle, bool, int width, int height) override {
        ++draws;
        CoherentUI::readFromSharedMemory(handle, 4ul * unsigned(width) * unsigned(height), texture);
    }
    void DestroySurface(CoherentHandle handle, bool) override { CoherentUI::destroySharedMemory(handle); }
};

struct NoEvents : Coherent::UI::EventListener {};

} // namespace

TEST(SurfaceMappingTest, TheLibraryKeepsItsMappingAndWritesNothingIntoACutFile) {
    testutil::TempDir dir;
    dir.write("ui/index.html", "<html></html>");
    auto pages = Coherent::UI::backend::TestPages::install();
    NoEvents events;
    Viewer viewer;
    CoherentUI ui(dir / "host", dir / "localstore", &events, std::make_shared<ExternalFileHandler>(dir / "ui"),
                  nullptr, false);
    ui.loadLocalView("index.html", 64, 32, &viewer, false, "");
    ui.update(0);
    auto page = pages->last();
    ASSERT_TRUE(page);
    const int fd = viewer.surface.Descriptor;
    ASSERT_GE(fd, 0);
    const size_t size = 64 * 32 * 4;  // two pages: cut in half, the second lies past the end
    // The page paints one byte value all over; true when the frame went into the surface.
    auto paint = [&](uint8_t value) {
        auto drawn = std::async(std::launch::async, [&] {
            return page->draw([value](uint8_t* pixels, unsigned w, unsigned h) {
                std::fill(pixels, pixels + size_t(w) * h * 4, value);
            });
        });
        for (int i = 0; i < 1000 && drawn.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready; ++i)
            ui.update(0);
        const bool ok = drawn.get();
        ui.update(0);
        return ok;
    };
    auto shown = [&](uint8_t value) {
        auto* m = static_cast<MemoryTexture*>(viewer.texture.get());
        return std::count(m->bits().begin(), m->bits().end(), char(value)) == ptrdiff_t(size);
    };

    ASSERT_TRUE(paint(0x11));
    EXPECT_TRUE(shown(0x11));
    const std::vector<Mapping> before = mappingsOf(fd);
    ASSERT_EQ(before.size(), 2u) << "the library's and the adapter's";
    ASSERT_TRUE(paint(0x22));
    EXPECT_TRUE(shown(0x22));
    const std::vector<Mapping> after = mappingsOf(fd);
    ASSERT_EQ(after.size(), 2u);
    for (size_t i = 0; i < 2; ++i) EXPECT_EQ(after[i].start, before[i].start) << "kept from frame to frame";

    ASSERT_EQ(::ftruncate(fd, off_t(size / 2)), 0);
    EXPECT_FALSE(paint(0x33)) << "the page gets no surface to paint into";
    EXPECT_EQ(viewer.draws, 2);
    EXPECT_TRUE(shown(0x22));

    ASSERT_EQ(::ftruncate(fd, off_t(size)), 0);
    EXPECT_TRUE(paint(0x44));
    EXPECT_EQ(viewer.draws, 3);
    EXPECT_TRUE(shown(0x44));
}
