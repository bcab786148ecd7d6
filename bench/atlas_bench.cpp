// Packing glyph-sized textures into atlases with the texture atlas builder, largest first as
// the quad builder adds them: the time per rectangle at 100 and 10,000 rectangles against the
// anchor of 1,000 (it must stay flat as the number grows), and the fill ratio (texels of the
// textures over texels of the atlases).
//
// BM_AtlasPlace is the cell search alone (a full atlas starts over without baking);
// BM_AtlasPack adds the textures, which bakes each atlas that fills up; BM_AtlasPackAndBake
// also bakes the last open one. Baking copies every texel into a fresh atlas-sized image, so
// those two also measure the allocator's page faults on large blocks.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "bench/support/bench_gl.h"
#include "tesk/gl_rasterizer.h"
#include "tesk/profiler.h"
#include "tesk/rasren.h"
#include "tesk/rasren_private/rasren_texture_atlas.h"
#include "tesk/stdio_filesystem.h"
#include "tests/support/egl_context.h"

namespace {

using namespace tesk;

struct Glyphs {
    qo::Ref<Filesystem> fs;
    std::unique_ptr<ras::Rasterizer> device;
    std::unique_ptr<RasRen> ren;
    std::vector<qo::Ref<RasRenTexture>> textures;  // largest first
    std::vector<std::pair<int, int>> sizes;         // theirs, in the same order
    double texels = 0;

    explicit Glyphs(int count) {
        fs = createStdioFilesystem();
        device = ras::createGLRasterizer(benchgl::profiler(), nullptr);
        device->resize(64, 64);
        device->beginScene();
        ren = std::make_unique<RasRen>(device.get(), device->getPresenter(), fs.get(), benchgl::profiler());
        std::mt19937 rng(15);
        std::uniform_int_distribution<int> width(4, 24), height(8, 32);
        for (int i = 0; i < count; ++i) {
            const int w = width(rng), h = height(rng);
            qo::Ref<Texture> t = ren->createTexture(TF_A8R8G8B8, w, h, 1, TF_AllLinear, false, 0);
            std::vector<uint8_t> bits(size_t(w * h * 4), uint8_t(i));
            t->setBits(0, bits.data(), 0, TCF_PositiveX);
            textures.emplace_back(static_cast<RasRenTexture*>(t.get()));
            texels += double(w * h);
        }
        std::stable_sort(textures.begin(), textures.end(), [](const auto& a, const auto& b) {
            return a->width() * a->height() > b->width() * b->height();
        });
        for (const auto& t : textures) sizes.emplace_back(t->width(), t->height());
    }
    ~Glyphs() {
        textures.clear();
        ren.reset();
        device->endScene();
        device.reset();
    }
    // Texels of the distinct textures the records draw with.
    double atlasTexels(const RasRenTextureAtlasBuilder& builder) const {
        std::set<Texture*> atlases;
        for (const auto& t : textures) atlases.insert(builder.findTexturePlacement(t.get()).texture.get());
        double sum = 0;
        for (Texture* a : atlases) sum += double(a->width()) * a->height();
        return sum;
    }
};

void run(benchmark::State& state, bool bake) {
    if (!benchgl::contextReady(state)) return;
    const int count = int(state.range(0));
    Glyphs glyphs(count);
    double fill = 0, atlases = 0;
    for (auto _ : state) {
        auto builder = std::make_unique<RasRenTextureAtlasBuilder>(glyphs.ren.get());
        for (const auto& t : glyphs.textures) builder->addTexture(t.get());
        if (bake) builder->bakeTextures();
        state.PauseTiming();
        if (!bake) builder->bakeTextures();
        const double atlasTexels = glyphs.atlasTexels(*builder);
        fill = glyphs.texels / atlasTexels;
        atlases = atlasTexels / (2048.0 * 2048.0);
        builder.reset();
        // Released atlas textures are deleted at the end of a scene.
        glyphs.device->endScene();
        glyphs.device->beginScene();
        state.ResumeTiming();
    }
    state.counters["per_rect"] =
        benchmark::Counter(double(count) * double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["fill"] = fill;
    state.counters["atlas_2048sq"] = atlases;
}

void BM_AtlasPlace(benchmark::State& state) {
    if (!benchgl::contextReady(state)) return;
    const int count = int(state.range(0));
    Glyphs glyphs(count);
    double texels = 0;
    for (auto _ : state) {
        RasRenTextureAtlasBuilder::Helper helper(glyphs.ren.get(), TF_A8R8G8B8, false);
        qo::Rect<int> cell{};
        texels = 0;
        for (auto [w, h] : glyphs.sizes) {
            if (!helper.findRect(w, h, cell)) {
                texels += double(helper.width()) * helper.height();
                helper.flush();  // nothing placed: it only starts over
                helper.findRect(w, h, cell);
            }
            benchmark::DoNotOptimize(cell);
        }
        texels += double(helper.width()) * helper.height();
    }
    state.counters["per_rect"] =
        benchmark::Counter(double(count) * double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["fill"] = glyphs.texels / texels;
}

void BM_AtlasPack(benchmark::State& state) { run(state, false); }
void BM_AtlasPackAndBake(benchmark::State& state) { run(state, true); }

// 1,000 rectangles is the anchor.
BENCHMARK(BM_AtlasPlace)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AtlasPack)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AtlasPackAndBake)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

} // namespace

// Large blocks stay in the heap between iterations: otherwise glibc hands every atlas-sized
// image back to the system and the bake figures measure its page faults, which depend on what
// ran before (set VORN_ATLAS_BENCH_COLD to see them).
int main(int argc, char** argv) {
    if (!std::getenv("VORN_ATLAS_BENCH_COLD")) {
        mallopt(M_MMAP_THRESHOLD, 64 << 20);
        mallopt(M_TRIM_THRESHOLD, 512 << 20);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
