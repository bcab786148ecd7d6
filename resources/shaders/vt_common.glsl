// Virtual texturing in fragment shaders: the level a pixel wants, the page map look-up and the
// cache sample. The page map holds one texel per page and level (RGBA bytes: cache column low,
// cache row low, the two high nibbles, maxMip - level; all ones: not resident).
#extension GL_ARB_shader_texture_lod : require

uniform sampler2D u_PageMap;
uniform vec4 u_VT_PAGEMAP_PARAMS;  // pages across, pages down, 0, last level
uniform vec4 u_VT_ID;              // texture identifier in x
uniform sampler2D u_VTDiffuse;
uniform sampler2D u_VTNormal;
uniform sampler2D u_VTMaterial;
uniform vec4 u_VT_CACHE_PARAMS;  // cache width, cache height, page size, log2 page size
uniform vec4 u_VT_UV_PARAMS;     // inner part of a cell, border, page size / cache width and height
uniform vec4 u_VT_SAMPLE_ADJ;    // 1 / cache size, 0.5 / cache size
uniform vec4 u_VT_MIP_PARAMS;    // level bias in x

const int VT_MAX_LEVELS = 14;

// The wanted level (unclamped): log2 of the pixel's footprint in level-0 texels, plus the bias.
float vtLevel(vec2 uv, float shift) {
    vec2 texels = u_VT_PAGEMAP_PARAMS.xy * u_VT_CACHE_PARAMS.z;
    vec2 dx = dFdx(uv) * texels;
    vec2 dy = dFdy(uv) * texels;
    float footprint = max(dot(dx, dx), dot(dy, dy));
    return 0.5 * log2(max(footprint, 1e-8)) + u_VT_MIP_PARAMS.x + shift;
}

float vtClampLevel(float level) { return clamp(floor(level), 0.0, max(u_VT_PAGEMAP_PARAMS.w, 0.0)); }

// Pages across and down at a level.
vec2 vtPages(float level) { return max(floor(u_VT_PAGEMAP_PARAMS.xy / exp2(level)), vec2(1.0)); }

// The cache position of uv at the finest resident level from the wanted one up: xy the cache
// texture coordinates, z the level found, w 1 when found (0: nothing resident).
vec4 vtLookup(vec2 uv, float wanted) {
    float last = u_VT_PAGEMAP_PARAMS.w;
    for (int i = 0; i < VT_MAX_LEVELS; ++i) {
        float level = wanted + float(i);
        if (level > last) break;
        vec4 texel = texture2DLod(u_PageMap, uv, level) * 255.0;
        if (texel.a > 254.5) continue;
        float high = floor(texel.b + 0.5);
        float rowHigh = floor(high / 16.0);
        vec2 cell = floor(texel.rg + 0.5) + vec2(high - rowHigh * 16.0, rowHigh) * 256.0;
        vec2 inPage = fract(clamp(uv, 0.0, 0.99999) * vtPages(level));
        vec2 cacheUV = (cell + u_VT_UV_PARAMS.y + inPage * u_VT_UV_PARAMS.x) * u_VT_UV_PARAMS.zw;
        return vec4(cacheUV, level, 1.0);
    }
    return vec4(0.0);
}

// Shown where no level of the page is resident yet.
const vec4 VT_MISSING = vec4(0.5, 0.5, 0.5, 1.0);
