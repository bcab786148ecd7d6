// CPU cost of one frame's lighting work at 128 x 128 on the headless context: one directional
// light and N local lights over the G-buffer of a lit plane with four boxes on it, a quarter of
// the local lights being box lights with a 64 x 64 shadow map each (their casters re-rendered every
// frame), the rest point lights. Measured side by side with the same passes written by hand in
// OpenGL over the same G-buffer with the same shader files: the shadow casters into each map, a
// full-screen quad for the directional light, one sphere per point light and one box per box
// light, additive. Each frame ends with glFinish on both sides; compare CPU times, and the three
// light counts for how the cost grows. The "light" counter is the mean red of the light texture
// after one frame from black, which shows that both sides draw the same.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <functional>
#include <vector>

#include "bench/support/bench_gl.h"
#include "tesk/gl_rasterizer.h"
#include "tesk/gl_rasterizer_private/gl_render_target.h"
#include "tesk/gl_rasterizer_private/gl_texture.h"
#include "tesk/rasren_private/rasren_effect.h"
#include "tesk/rasren_private/rasren_lighting_engine.h"
#include "tesk/rasren_private/rasren_mesh_instance.h"
#include "tesk/rasren_private/rasren_render_chain.h"
#include "tesk/rasren_private/rasren_scene.h"
#include "tesk/rasren_private/rasren_scene_viewport.h"
#include "tesk/shapes.h"

namespace {

using namespace tesk;
using Vec3f = qo::Vec3<float>;

// Side of the square viewport, the G-buffer and the readback. The hand-written quad is scaled by
// it too, so both sides fill the same 128 x 128 pixels.
constexpr int kSide = 128;
constexpr int kShadowSide = 64;

// [SECTION] The scene both sides light

struct Vertex {
    // Interleaved, position first. draw() takes its stride from sizeof(Vertex) and the normal's
    // offset from sizeof(Vec3f), so reordering or adding a field means changing the attribute
    // pointers there.
    Vec3f position, normal;
};

// Triangles of a quad (a, b, c, d) counter-clockwise seen from outside.
void quad(std::vector<Vertex>& out, Vec3f a, Vec3f b, Vec3f c, Vec3f d, Vec3f n) {
    // Two triangles sharing the diagonal a to c, six vertices a quad. The order keeps the winding
    // of a, b, c, d, which face culling depends on.
    for (const Vec3f& p : {a, b, c, c, d, a}) out.push_back({p, n});
}

// The plane at z = -5 and four boxes standing on it: the G-buffer content and the shadow casters.
std::vector<Vertex> sceneTriangles() {
    // The result has 126 vertices: 6 for the plane and 30 for each box. A box has five faces, as
    // its underside would lie in the plane itself.
    std::vector<Vertex> v;
    quad(v, {-10, -10, -5}, {10, -10, -5}, {10, 10, -5}, {-10, 10, -5}, {0, 0, 1});
    for (const auto& [cx, cy] : std::array<std::pair<float, float>, 4>{{{-1, -1}, {1, -1}, {-1, 1}, {1, 1}}}) {
        const float x0 = cx - 0.25f, x1 = cx + 0.25f, y0 = cy - 0.25f, y1 = cy + 0.25f, z0 = -5, z1 = -4.5f;
        quad(v, {x0, y0, z1}, {x1, y0, z1}, {x1, y1, z1}, {x0, y1, z1}, {0, 0, 1});
        quad(v, {x0, y0, z0}, {x1, y0, z0}, {x1, y0, z1}, {x0, y0, z1}, {0, -1, 0});
        quad(v, {x1, y1, z0}, {x0, y1, z0}, {x0, y1, z1}, {x1, y1, z1}, {0, 1, 0});
        quad(v, {x0, y1, z0}, {x0, y0, z0}, {x0, y0, z1}, {x0, y1, z1}, {-1, 0, 0});
        quad(v, {x1, y0, z0}, {x1, y1, z0}, {x1, y1, z1}, {x1, y0, z1}, {1, 0, 0});
    }
    return v;
}

// Input shared by both benchmarks, so that they light the scene with the same positions and
// matrices.
struct LightSetup {
    std::vector<Vec3f> points;          // centres, radius kPointRadius
    std::vector<qo::Mat4x4f> boxes;     // light transforms (world to the light's clip cube)
};
// Point lights sit at z = -4.5, half a unit above the plane, so a radius of 1.5 cuts the plane in
// a circle of radius sqrt(1.5² - 0.5²), about 1.41.
constexpr float kPointRadius = 1.5f;

// n local lights on a grid over the plane, every fourth one a box light looking down -z.
LightSetup lights(int n) {
    LightSetup s;
    // The smallest square grid that holds n: 16 lights give a side of 4, 64 give 8, and 32 give 6
    // with the last row holding two. The max below keeps a one-light grid from dividing by zero.
    const int side = int(std::ceil(std::sqrt(double(n))));
    for (int i = 0; i < n; ++i) {
        const float x = -2.0f + 4.0f * float(i % side) / float(std::max(1, side - 1));
        const float y = -2.0f + 4.0f * float(i / side) / float(std::max(1, side - 1));
        // Indices 3, 7, 11 and so on, so n = 16 gives 4 box lights and 12 point lights.
        if (i % 4 == 3) {
            // Column-major, with the translation in elements 12 to 14. x and y map one to one, so
            // the box reaches 1 unit either side of the light. Depth is -z / 1.5 - 3: z = -3 gives
            // -1 (near), z = -6 gives 1 (far), and the plane at z = -5 lands at about 0.33, inside
            // the box.
            qo::Mat4x4f t = qo::Mat4x4f::identity();
            t[10] = -1.0f / 1.5f;
            t[12] = -x;
            t[13] = -y;
            t[14] = -3.0f;
            s.boxes.push_back(t);
        } else {
            s.points.push_back({x, y, -4.5f});
        }
    }
    return s;
}

// In world space and not of unit length (about 1.06). The hand-written side rotates it into view
// space and normalises it there.
const Vec3f kSunDirection{0.3f, -0.2f, -1.0f};

// The renderer with the scene drawn once through a render chain, so that its G-buffer is filled.
struct LitScene {
    std::unique_ptr<ras::Rasterizer> device;
    std::unique_ptr<RasRen> ren;
    qo::Ref<ren::Scene> scene;
    qo::Ref<ren::LightingEnvironment> env;
    qo::Ref<ren::SceneViewport> camera;
    qo::Ref<ren::RenderChain> chain;
    qo::Ref<Mesh> mesh;
    qo::Ref<ren::MeshInstance> instance;
    std::vector<qo::Ref<ren::LightInstance>> lightRefs;
    std::vector<qo::Ref<ren::ShadowMap>> maps;

    // Without lights the constructor stops once the G-buffer is filled, which is what the
    // hand-written side needs: it reads the same G-buffer and draws the lights itself.
    explicit LitScene(const LightSetup& setup, bool withLights) {
        // The device comes first because the renderer is built on its pointer and its presenter;
        // the destructor releases them the other way round.
        device = ras::createGLRasterizer(benchgl::profiler(), nullptr);
        device->resize(kSide, kSide);
        ren = std::make_unique<RasRen>(device.get(), device->getPresenter(), benchgl::shaderFilesystem().get(),
                                       benchgl::profiler());
        benchgl::loadBundleEffects(*ren);
        scene = ren->createScene();
        env = scene->createLightingEnvironment();
        MeshBuilder<VertexP3N3> b(ren.get(), true, BU_Static, 0);
        Material m(ren->materialLibrary(), "solid_lit");
        m.setVec("Color", {1, 1, 1, 1});
        b.setMaterial(m);
        const std::vector<Vertex> tris = sceneTriangles();
        // Three consecutive vertices form a triangle, so the list's length must be a multiple of
        // three; quad() guarantees that by adding six at a time.
        for (size_t i = 0; i < tris.size(); i += 3)
            b.addTri({tris[i].position, tris[i].normal}, {tris[i + 1].position, tris[i + 1].normal},
                     {tris[i + 2].position, tris[i + 2].normal});
        // The first mesh is taken after the flush, once the last triangles have been handed over.
        b.flush();
        mesh = b.meshes.front();
        instance = scene->addMesh(mesh.get(), env.get(), qo::Mat4x4f::identity(), ren::TK_World);
        camera = ren->createSceneViewport({0, 0, kSide, kSide}, scene.get());
        camera->setProjectionMatrix(qo::Mat4x4f::perspective(ren->getClipSpaceConvention(), 1.0f, 1.0f, 1.0f, 20.0f));
        camera->setBackground({0, 0, 0, 1});
        chain = ren->createRenderChain(camera.get(), 1.0f, false, nullptr);
        camera->setRect({0, 0, kSide, kSide});
        ren->addViewport(camera.get());
        ren->present();  // the G-buffer, before any light exists
        if (!withLights) return;
        // Returns a raw pointer for the setters, while lightRefs holds the reference. The pointer
        // stays good when the vector grows, since that relocates the references and not the
        // lights. The 0.2 grey must equal the hand-written side's diffuse colour, or the two
        // "light" counters would differ.
        auto add = [&] {
            lightRefs.push_back(env->addLight());
            lightRefs.back()->setDiffuseColor({0.2f, 0.2f, 0.2f, 1});
            return lightRefs.back().get();
        };
        add()->setDirection(kSunDirection);
        for (const Vec3f& p : setup.points) {
            ren::LightInstance* l = add();
            l->setPosition(p);
            l->setRadius(kPointRadius);
        }
        // The matrix is passed on unchanged, the same one the hand-written side uses both to
        // render the casters and to place the box volume. Each light gets a map of its own.
        for (const qo::Mat4x4f& t : setup.boxes) {
            ren::LightInstance* l = add();
            maps.push_back(env->createShadowMap(16, kShadowSide, kShadowSide));
            l->setTransform(t);
            l->setShadowMap(maps.back().get());
        }
    }
    // Releases the scene's objects before the renderer that made them, and the renderer before the
    // device it draws with. Lights go before the shadow maps they were given.
    ~LitScene() {
        lightRefs.clear();
        maps.clear();
        instance = nullptr;
        mesh = nullptr;
        chain = nullptr;
        camera = nullptr;
        env = nullptr;
        scene = nullptr;
        ren.reset();
        device.reset();
    }
    // Downcast to the renderer's private viewport type, which gives the benchmarks the render
    // chain and the camera's matrices. It relies on the camera having been created by this
    // renderer.
    RasRenSceneViewport* viewport() const { return dynamic_cast<RasRenSceneViewport*>(camera.get()); }
    ras::RenderTarget* gBuffer() const { return viewport()->renderChain()->gBuffer(); }
    // The G-buffer current with only its light texture drawn to, as after the G-buffer pass.
    void bindLightBuffer() {
        // The target is made current before its viewport and draw mask are set. Mask 1 leaves
        // attachment 0 as the one written to, because the light passes sample the other G-buffer
        // textures while drawing.
        device->setRenderTarget(gBuffer());
        gBuffer()->setViewport({0, 0, kSide, kSide});
        gBuffer()->setDrawMask(1);
    }
    // The mean red of the light texture after one frame drawn into it from black: the same on
    // both sides when both do the same work. The G-buffer's framebuffer must be bound.
    double lightOfOneFrame(const std::function<void()>& frame) {
        // Binding first confines the clear to the light texture. Just the colour is cleared, since
        // the light volumes are still tested against the G-buffer's depth.
        bindLightBuffer();
        device->clear(ras::CLEAR_Color, {0, 0, 0, 0}, 1.0f, 0);
        frame();
        std::vector<uint8_t> texels(size_t(kSide) * kSide * 4);
        // The frame may have left another framebuffer bound, such as a shadow map's, so the
        // G-buffer's is bound again before reading.
        glBindFramebuffer(GL_FRAMEBUFFER, static_cast<ras::GLRenderTarget*>(gBuffer())->framebuffer());
        glReadBuffer(GL_COLOR_ATTACHMENT0);
        glReadPixels(0, 0, kSide, kSide, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
        double sum = 0;
        // Steps over four bytes at a time to pick out red. Dividing by the pixel count times 255
        // gives 0 to 1: if every red byte were 51, the result would be 0.2.
        for (size_t i = 0; i < texels.size(); i += 4) sum += texels[i];
        return sum / (double(kSide) * kSide * 255.0);
    }
};

// [SECTION] Through the renderer

void BM_Lighting_Renderer(benchmark::State& state) {
    if (!benchgl::contextReady(state)) return;
    const LightSetup setup = lights(int(state.range(0)));
    {
        LitScene s(setup, true);
        RasRenLightingEngine* engine = s.ren->lightingEngine();
        RasRenSceneViewport* v = s.viewport();
        // In spite of the name this is the scene's mesh with the boxes as well, since plane and
        // boxes went through one builder with one material.
        const RasRenDrawCall& plane = static_cast<RasRenMeshInstance*>(s.instance.get())->drawCalls().front();
        // Selected once, ahead of the timed loop, so that the selection is not part of the
        // measured frame.
        plane.effect->selectTechnique("Prelight");
        s.device->beginScene();
        // One frame of lighting: the engine's viewport bracket around the solid pass. glFinish
        // makes the frame wait until OpenGL has completed the work, so no frame leaves work queued
        // for the next.
        auto frame = [&] {
            engine->beginViewport(v);
            engine->lightSolid(plane, v);
            engine->endSolid();
            engine->endViewport();
            glFinish();
        };
        state.counters["light"] = s.lightOfOneFrame(frame);
        // The readback bound a framebuffer and a read buffer by direct OpenGL calls, so the light
        // buffer is set up again before timing starts.
        s.bindLightBuffer();
        for (auto _ : state) frame();
        s.device->endScene();
    }
    // The 1 is the directional light, so the argument 16 is reported as 17.
    state.counters["lights"] = double(1 + setup.points.size() + setup.boxes.size());
}

// [SECTION] Hand-written OpenGL

struct Program {
    GLuint id = 0;
    // A location stays -1 when the linked shader has no such uniform. OpenGL ignores glUniform
    // calls on location -1, which lets lightUniforms set one common group on the three different
    // light programs.
    GLint wvp = -1, wv = -1, proj = -1, diffuse = -1, specular = -1, dir = -1, centre = -1, transform = -1,
          range = -1, size = -1;
};

Program program(const char* vs, const char* ps) {
    Program p;
    p.id = glCreateProgram();
    glAttachShader(p.id, benchgl::compile(GL_VERTEX_SHADER, benchgl::shaderSource(vs)));
    glAttachShader(p.id, benchgl::compile(GL_FRAGMENT_SHADER, benchgl::shaderSource(ps)));
    // Attribute locations take effect at link time, so they must be bound before glLinkProgram.
    // draw() depends on position being 0 and normal being 1 in each program.
    glBindAttribLocation(p.id, 0, "a_Position");
    glBindAttribLocation(p.id, 1, "a_Normal");
    glLinkProgram(p.id);
    GLint linked = 0;
    glGetProgramiv(p.id, GL_LINK_STATUS, &linked);
    if (!linked) {
        char log[2048] = {};
        glGetProgramInfoLog(p.id, sizeof log, nullptr, log);
        std::fprintf(stderr, "link %s %s: %s\n", vs, ps, log);
    }
    // glUniform1i acts on the program in use, so this has to precede the sampler assignments
    // below.
    glUseProgram(p.id);
    auto at = [&](const char* name) { return glGetUniformLocation(p.id, name); };
    p.wvp = at("u_WorldViewProjTransform");
    p.wv = at("u_WorldViewTransform");
    p.proj = at("u_ProjTransform");
    p.diffuse = at("u_light_diffuse");
    p.specular = at("u_light_specular_color");
    p.dir = at("u_light_dir");
    p.centre = at("u_light_center_radius");
    p.transform = at("u_light_transform");
    p.range = at("u_GBufferDepth_range");
    p.size = at("u_GBufferDepth_size");
    // Fixed texture units: G-buffer 0 to 2, gobo 3, shadow map 4, region 5, ambient lookup 6.
    const char* samplers[] = {"u_GBufferMaterial", "u_GBufferDepth", "u_GBufferNormal",     "u_light_gobo",
                              "u_light_shadow",    "u_light_shadow_region", "u_g_LightAmbientLookup"};
    // A sampler's index in the array is its texture unit: u_light_shadow, at index 4, reads unit
    // 4, where drawBox binds the map. Samplers absent from this program are skipped.
    for (int i = 0; i < 7; ++i)
        if (GLint l = at(samplers[i]); l >= 0) glUniform1i(l, i);
    return p;
}

struct Geometry {
    // The benchmark that uploads the geometry owns this buffer and deletes it after the timed
    // loop.
    GLuint buffer = 0;
    // Vertices, not triangles: the light cube has 36, the sphere 240.
    GLsizei count = 0;
    bool normals = false;
};

// Copies the vertices into a new static buffer, so the vector can be a temporary. Leaves that
// buffer bound to GL_ARRAY_BUFFER.
Geometry upload(const std::vector<Vertex>& v) {
    Geometry g;
    glGenBuffers(1, &g.buffer);
    glBindBuffer(GL_ARRAY_BUFFER, g.buffer);
    glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(v.size() * sizeof(Vertex)), v.data(), GL_STATIC_DRAW);
    g.count = GLsizei(v.size());
    g.normals = true;
    return g;
}

// Sets up its vertex arrays on every call, so it can follow any other geometry or program.
void draw(const Geometry& g) {
    // Arrays the device left enabled would be read past this buffer's end.
    for (GLuint i = 2; i < 16; ++i) glDisableVertexAttribArray(i);
    // glVertexAttribPointer records the buffer bound at the time of the call, so the binding must
    // come before the pointers.
    glBindBuffer(GL_ARRAY_BUFFER, g.buffer);
    glEnableVertexAttribArray(0);
    glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, sizeof(Vertex), nullptr);
    glEnableVertexAttribArray(1);
    glVertexAttribPointer(1, 3, GL_FLOAT, GL_FALSE, sizeof(Vertex), reinterpret_cast<const void*>(sizeof(Vec3f)));
    glDrawArrays(GL_TRIANGLES, 0, g.count);
}

// The once-subdivided icosahedron of the light volumes (radius 1.0704663), as triangles.
std::vector<Vertex> sphereTriangles() {
    // The golden ratio, about 1.618: the corners (±1, ±t, 0) and their cyclic permutations form a
    // regular icosahedron.
    const float t = (1.0f + std::sqrt(5.0f)) / 2.0f;
    std::vector<Vec3f> p = {{-1, t, 0}, {1, t, 0}, {-1, -t, 0}, {1, -t, 0}, {0, -1, t}, {0, 1, t},
                            {0, -1, -t}, {0, 1, -t}, {t, 0, -1}, {t, 0, 1}, {-t, 0, -1}, {-t, 0, 1}};
    const int f[20][3] = {{0, 11, 5}, {0, 5, 1},  {0, 1, 7},   {0, 7, 10}, {0, 10, 11}, {1, 5, 9}, {5, 11, 4},
                          {11, 10, 2}, {10, 7, 6}, {7, 1, 8},  {3, 9, 4},  {3, 4, 2},   {3, 2, 6}, {3, 6, 8},
                          {3, 8, 9},  {4, 9, 5},  {2, 4, 11}, {6, 2, 10}, {8, 6, 7},   {9, 8, 1}};
    // Pushes a point out to radius 1.0704663. The flat faces of the subdivided shape lie closer to
    // the centre than its corners, the nearest at about 0.934 of the radius, and 0.934 x 1.0705 is
    // about 1. The volume therefore still encloses the unit sphere, and pixels near a light's edge
    // are not lost.
    auto unit = [](Vec3f v) {
        const float l = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
        return Vec3f{v.x / l * 1.0704663f, v.y / l * 1.0704663f, v.z / l * 1.0704663f};
    };
    std::vector<Vertex> out;
    // Splits a face at its edge midpoints into three corner triangles and a middle one, all wound
    // like the face so that culling treats them alike. 20 faces x 4 triangles x 3 gives 240
    // vertices.
    for (const auto& tri : f) {
        const Vec3f a = p[size_t(tri[0])], b = p[size_t(tri[1])], c = p[size_t(tri[2])];
        const Vec3f ab{(a.x + b.x) / 2, (a.y + b.y) / 2, (a.z + b.z) / 2}, bc{(b.x + c.x) / 2, (b.y + c.y) / 2, (b.z + c.z) / 2},
            ca{(c.x + a.x) / 2, (c.y + a.y) / 2, (c.z + a.z) / 2};
        for (const Vec3f& v : {a, ab, ca, ab, b, bc, ca, bc, c, ab, bc, ca}) out.push_back({unit(v), {0, 0, 0}});
    }
    return out;
}

// The clip cube, which the inverse light transform carries onto the box.
std::vector<Vertex> cubeTriangles() {
    // Six faces between -1 and 1, wound counter-clockwise seen from outside.
    std::vector<Vertex> v;
    const Vec3f n{0, 0, 0};
    quad(v, {-1, -1, 1}, {1, -1, 1}, {1, 1, 1}, {-1, 1, 1}, n);
    quad(v, {1, -1, -1}, {-1, -1, -1}, {-1, 1, -1}, {1, 1, -1}, n);
    quad(v, {-1, -1, -1}, {-1, -1, 1}, {-1, 1, 1}, {-1, 1, -1}, n);
    quad(v, {1, -1, 1}, {1, -1, -1}, {1, 1, -1}, {1, 1, 1}, n);
    quad(v, {-1, 1, 1}, {1, 1, 1}, {1, 1, -1}, {-1, 1, -1}, n);
    quad(v, {-1, -1, -1}, {1, -1, -1}, {1, -1, 1}, {-1, -1, 1}, n);
    return v;
}

// Makes a 1 x 1 texture that the caller deletes. The filters must be set: OpenGL's default
// minifying filter expects mipmaps, and with one level the choice of GL_NEAREST does without them.
GLuint texel(GLenum format, GLenum type, const void* data) {
    GLuint t = 0;
    glGenTextures(1, &t);
    glBindTexture(GL_TEXTURE_2D, t);
    glTexImage2D(GL_TEXTURE_2D, 0, GLint(format), 1, 1, 0, GL_RGBA, type, data);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    return t;
}

// Leaves the given unit active, so a later glBindTexture without a unit change would act on it.
void bindAt(int unit, GLuint texture) {
    glActiveTexture(GLenum(GL_TEXTURE0 + unit));
    glBindTexture(GL_TEXTURE_2D, texture);
}

// Column-major product with an implied w of 1. The resulting w is dropped, so this suits affine
// matrices such as the view, not a projection.
Vec3f mulPoint(const qo::Mat4x4f& m, Vec3f p) {
    return {m[0] * p.x + m[4] * p.y + m[8] * p.z + m[12], m[1] * p.x + m[5] * p.y + m[9] * p.z + m[13],
            m[2] * p.x + m[6] * p.y + m[10] * p.z + m[14]};
}
// Leaves out the translation in elements 12 to 14, so moving the camera does not bend a direction.
Vec3f mulDirection(const qo::Mat4x4f& m, Vec3f d) {
    return {m[0] * d.x + m[4] * d.y + m[8] * d.z, m[1] * d.x + m[5] * d.y + m[9] * d.z,
            m[2] * d.x + m[6] * d.y + m[10] * d.z};
}
Vec3f normalised(Vec3f v) {
    // The smallest normal float is added so that a zero vector yields zeros and not a division by
    // zero. For ordinary lengths the addition is lost in rounding.
    const float l = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z) + 1.17549435e-38f;
    return {v.x / l, v.y / l, v.z / l};
}

void BM_Lighting_HandWritten(benchmark::State& state) {
    if (!benchgl::contextReady(state)) return;
    const LightSetup setup = lights(int(state.range(0)));
    LitScene s(setup, false);
    RasRenSceneViewport* v = s.viewport();
    // The camera does not move during the run, so its matrices are fetched once, outside the timed
    // frame.
    const qo::Mat4x4f view = v->view(), inverseView = view.inverse(), proj = v->projection();
    const qo::Mat4x4f viewProj = v->getDefaultViewProj();
    const float nearD = v->nearDistance(), farD = v->farDistance();
    auto* gBuffer = static_cast<ras::GLRenderTarget*>(s.gBuffer());
    GLuint gTextures[3];
    // Starts at texture 1 because texture 0 is the light texture being drawn to. The three names
    // end up on units 0 to 2, in the order of the sampler list in program().
    for (int i = 0; i < 3; ++i) gTextures[i] = static_cast<ras::GLTexture*>(gBuffer->getTexture(i + 1).get())->glName();

    s.device->beginScene();
    s.bindLightBuffer();  // the G-buffer's framebuffer with draw buffer 0 only

    const Program sun = program("light_volume.vs", "light_directional.ps");
    const Program point = program("light_volume.vs", "light_point.ps");
    const Program box = program("light_volume.vs", "light_box.ps");
    const Program caster = program("lit_shadow.vs", "lit_shadow.ps");
    const Geometry sphere = upload(sphereTriangles()), cube = upload(cubeTriangles()),
                   casters = upload(sceneTriangles());
    std::vector<Vertex> quadTris;
    quad(quadTris, {0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0, 0, 1});
    const Geometry screen = upload(quadTris);
    const uint8_t white[4] = {255, 255, 255, 255}, whole[4] = {0, 0, 255, 255};
    const GLuint gobo = texel(GL_RGBA8, GL_UNSIGNED_BYTE, white), region = texel(GL_RGBA8, GL_UNSIGNED_BYTE, whole);

    // One depth-only map per box light.
    std::vector<GLuint> mapTextures(setup.boxes.size()), mapFbos(setup.boxes.size());
    // Map i belongs to box light i; renderMap and drawBox index both lists with the same number.
    glGenTextures(GLsizei(mapTextures.size()), mapTextures.data());
    glGenFramebuffers(GLsizei(mapFbos.size()), mapFbos.data());
    for (size_t i = 0; i < mapTextures.size(); ++i) {
        glBindTexture(GL_TEXTURE_2D, mapTextures[i]);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_DEPTH_COMPONENT16, kShadowSide, kShadowSide, 0, GL_DEPTH_COMPONENT,
                     GL_UNSIGNED_SHORT, nullptr);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        // Turns lookups into depth comparisons: the sampler returns the result of reference <=
        // stored depth, not the depth itself.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_COMPARE_MODE, GL_COMPARE_REF_TO_TEXTURE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_COMPARE_FUNC, GL_LEQUAL);
        glBindFramebuffer(GL_FRAMEBUFFER, mapFbos[i]);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_TEXTURE_2D, mapTextures[i], 0);
        // The framebuffer has no colour attachment, so drawing and reading colour are switched
        // off. Both settings belong to the framebuffer object and need not be repeated each frame.
        glDrawBuffer(GL_NONE);
        glReadBuffer(GL_NONE);
    }

    const float span = farD - nearD;
    // Worked out once for the depth uniforms. A near distance of 1 and a far distance of 20 give a
    // span of 19 and the values 1, 19, 1/19 and 1/19.
    const float range[4] = {nearD, span, 1.0f / span, nearD / span};
    const float size[4] = {float(kSide), float(kSide), 1.0f / kSide, 1.0f / kSide};
    const float grey[4] = {0.2f, 0.2f, 0.2f, 1}, black[4] = {0, 0, 0, 0};
    // Puts a light program in use, then sets what the lights have in common. The caller's own
    // uniforms must come after this call, since they go to the program in use.
    auto lightUniforms = [&](const Program& p) {
        glUseProgram(p.id);
        for (int i = 0; i < 3; ++i) bindAt(i, gTextures[i]);
        glUniform4fv(p.range, 1, range);
        glUniform4fv(p.size, 1, size);
        glUniform4fv(p.diffuse, 1, grey);
        glUniform4fv(p.specular, 1, black);
        glUniformMatrix4fv(p.proj, 1, GL_FALSE, &proj[0]);
    };
    // Scales the unit quad to 128 x 128, which the orthographic projection then maps to the full
    // clip square: corner (1, 1) becomes (128, 128) and then (1, 1).
    const qo::Mat4x4f quadWorld = qo::Mat4x4f::scaleTranslation({float(kSide), float(kSide), 1}, {0, 0, 0});
    const qo::Mat4x4f quadProj =
        qo::Mat4x4f::orthographic(qo::CLIP_OpenGL, 0, float(kSide), 0, float(kSide), 0.0f, -1.0f);
    const qo::Mat4x4f quadWvp = qo::mul(quadProj, quadWorld);

    // Renders the casters into map i. It changes the framebuffer, viewport, blending and depth
    // state, so bindLights has to run before the next light is drawn.
    auto renderMap = [&](size_t i) {
        glUseProgram(caster.id);
        bindAt(5, region);
        glEnable(GL_DEPTH_TEST);
        glDepthFunc(GL_LEQUAL);
        // Must precede the clear: glClear skips the depth buffer while depth writes are off, and
        // bindLights turns them off.
        glDepthMask(GL_TRUE);
        glDisable(GL_BLEND);
        glDisable(GL_CULL_FACE);
        glBindFramebuffer(GL_FRAMEBUFFER, mapFbos[i]);
        glViewport(0, 0, kShadowSide, kShadowSide);
        glClear(GL_DEPTH_BUFFER_BIT);
        // The casters are stored in world space, so the light's world-to-clip matrix serves as the
        // whole transform.
        glUniformMatrix4fv(caster.wvp, 1, GL_FALSE, &setup.boxes[i][0]);
        draw(casters);
    };
    // Undoes what renderMap changed and sets up additive drawing. Depth writes stay off so that
    // the light volumes leave the G-buffer's depth intact for the lights after them.
    auto bindLights = [&] {
        glBindFramebuffer(GL_FRAMEBUFFER, gBuffer->framebuffer());
        glDrawBuffer(GL_COLOR_ATTACHMENT0);
        glViewport(0, 0, kSide, kSide);
        glDepthMask(GL_FALSE);
        glEnable(GL_BLEND);
        glBlendFunc(GL_ONE, GL_ONE);
        glEnable(GL_DEPTH_TEST);
        // Passes where the volume lies at or behind the stored surface. With back faces drawn,
        // that selects surfaces in front of the volume's far side, and it still works when the
        // camera is inside the volume.
        glDepthFunc(GL_GEQUAL);
    };
    auto drawBox = [&](size_t i) {
        const qo::Mat4x4f& t = setup.boxes[i];
        // The inverse light transform carries the clip cube onto the box in world space. The
        // product lt goes from view space straight to the light's clip space.
        const qo::Mat4x4f world = t.inverse();
        const qo::Mat4x4f wv = qo::mul(view, world), wvp = qo::mul(viewProj, world), lt = qo::mul(t, inverseView);
        // The third row of t is the direction in which light depth grows. Here it is (0, 0,
        // -1/1.5), which normalises to (0, 0, -1) before the view rotation's effect.
        const Vec3f ld = normalised(mulDirection(view, {t[2], t[6], t[10]}));
        glDisable(GL_CULL_FACE);
        lightUniforms(box);
        bindAt(3, gobo);
        bindAt(5, region);
        bindAt(4, mapTextures[i]);
        glUniform4f(box.dir, ld.x, ld.y, ld.z, 1);
        glUniformMatrix4fv(box.transform, 1, GL_FALSE, &lt[0]);
        glUniformMatrix4fv(box.wv, 1, GL_FALSE, &wv[0]);
        glUniformMatrix4fv(box.wvp, 1, GL_FALSE, &wvp[0]);
        draw(cube);
    };
    // A scissor rectangle left enabled would clip the shadow map clears as well as the lights.
    glDisable(GL_SCISSOR_TEST);
    const bool interleaved = state.range(1) != 0;
    auto frame = [&] {
        // All maps first, unless each is rendered right before its light.
        if (!interleaved)
            for (size_t i = 0; i < setup.boxes.size(); ++i) renderMap(i);
        bindLights();
        // The directional light covers the whole viewport, so its quad needs no test against the
        // scene's depth.
        glDisable(GL_DEPTH_TEST);
        lightUniforms(sun);
        const Vec3f d = normalised(mulDirection(view, kSunDirection));
        glUniform4f(sun.dir, d.x, d.y, d.z, 1);
        glUniformMatrix4fv(sun.wvp, 1, GL_FALSE, &quadWvp[0]);
        draw(screen);

        glEnable(GL_DEPTH_TEST);
        glEnable(GL_CULL_FACE);
        // Draws the spheres' back faces alone, so a pixel is lit once per sphere even though the
        // line of sight crosses its surface twice.
        glCullFace(GL_FRONT);
        lightUniforms(point);
        for (const Vec3f& c : setup.points) {
            // The volume is scaled by the light's radius, and the mesh's extra 7 percent comes on
            // top. The shader is given the exact radius, 1.5, with the centre in view space.
            const qo::Mat4x4f world = qo::Mat4x4f::scaleTranslation({kPointRadius, kPointRadius, kPointRadius}, c);
            const qo::Mat4x4f wv = qo::mul(view, world), wvp = qo::mul(viewProj, world);
            const Vec3f vc = mulPoint(view, c);
            glUniform4f(point.centre, vc.x, vc.y, vc.z, kPointRadius);
            glUniformMatrix4fv(point.wv, 1, GL_FALSE, &wv[0]);
            glUniformMatrix4fv(point.wvp, 1, GL_FALSE, &wvp[0]);
            draw(sphere);
        }
        for (size_t i = 0; i < setup.boxes.size(); ++i) {
            // The map pass has just replaced the light pass's target and state, so bindLights runs
            // again for each box light. This repeated switching is the cost the second argument
            // measures.
            if (interleaved) {
                renderMap(i);
                bindLights();
            }
            drawBox(i);
        }
        glFinish();
    };
    state.counters["light"] = s.lightOfOneFrame(frame);
    // The frame does not clear the light texture, so light keeps adding up over the iterations.
    // That is why the "light" counter is taken beforehand, from one frame drawn on black.
    for (auto _ : state) frame();
    glDeleteFramebuffers(GLsizei(mapFbos.size()), mapFbos.data());
    glDeleteTextures(GLsizei(mapTextures.size()), mapTextures.data());
    for (GLuint t : {gobo, region}) glDeleteTextures(1, &t);
    for (const Geometry* g : {&sphere, &cube, &casters, &screen}) glDeleteBuffers(1, &g->buffer);
    for (const Program* p : {&sun, &point, &box, &caster}) glDeleteProgram(p->id);
    // The next device on this context starts from OpenGL's initial state.
    glUseProgram(0);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glDisableVertexAttribArray(0);
    glDisableVertexAttribArray(1);
    // Counts down so that unit 0 is the one left active.
    for (int i = 6; i >= 0; --i) bindAt(i, 0);
    glDepthMask(GL_TRUE);
    glDepthFunc(GL_LESS);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_BLEND);
    glBlendFunc(GL_ONE, GL_ZERO);
    glDisable(GL_CULL_FACE);
    glCullFace(GL_BACK);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    // Closes the scene after the state has been reset and before s, with its device, is destroyed
    // at the end of the function.
    s.device->endScene();
    state.counters["lights"] = double(1 + setup.points.size() + setup.boxes.size());
}

// Second argument 1: each shadow map rendered right before its light (what a pass that must re-aim
// a shared map does), to show what the target switches cost.
BENCHMARK(BM_Lighting_HandWritten)
    ->ArgsProduct({{16, 32, 64}, {0, 1}})
    ->ArgNames({"lights", "interleaved"})
    ->Unit(benchmark::kMicrosecond);
// The same light counts as the hand-written runs, without the second argument, as this function
// reads the light count alone.
BENCHMARK(BM_Lighting_Renderer)->Arg(16)->Arg(32)->Arg(64)->ArgName("lights")->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
