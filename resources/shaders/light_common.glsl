// What the light passes share: reading the G-buffer of the scene viewport's render chain and the
// light's parameters. Positions, directions and the light transform arrive in view space.
//
// G-buffer: texture 1 the material (albedo in rgb), texture 2 the linear depth
// (distance - near) / (far - near), 1 where nothing was drawn, texture 3 the view-space normal
// stored as n * 0.5 + 0.5. Directions (light_dir) point the way the light travels.
uniform sampler2D u_GBufferMaterial;
uniform sampler2D u_GBufferDepth;
uniform sampler2D u_GBufferNormal;
uniform vec4 u_GBufferDepth_size;   // width, height, 1 / width, 1 / height
uniform vec4 u_GBufferDepth_range;  // near, far - near, 1 / (far - near), near / (far - near)
uniform mat4 u_ProjTransform;

uniform vec4 u_light_diffuse;
uniform vec4 u_light_specular_color;
uniform vec4 u_light_dir;
uniform vec4 u_light_center_radius;
uniform vec4 u_light_sweep_axis;
uniform mat4 u_light_transform;  // view space to the light's clip cube
uniform sampler2D u_light_gobo;
uniform sampler2DShadow u_light_shadow;
uniform sampler2D u_light_shadow_region;  // min u, min v, max u, max v of the fitted map

varying vec4 v_View;  // view-space position on the light volume
varying vec4 v_Clip;  // its clip position

struct Surface {
    vec3 albedo;
    vec3 normal;
    vec3 position;
    bool empty;  // nothing drawn there
};

// The G-buffer texel under this fragment (the light draws into the same pixels the G-buffer
// pass filled).
vec2 gbufferUv() { return gl_FragCoord.xy * u_GBufferDepth_size.zw; }

// The same point of a target that holds only the viewport (a quarter-size feedback buffer, a
// distance field): its place in the viewport's clip space.
vec2 viewportUv() { return v_Clip.xy / v_Clip.w * 0.5 + 0.5; }

float viewDistance(float depth) { return u_GBufferDepth_range.x + depth * u_GBufferDepth_range.y; }

// The surface point seen along the volume fragment's view ray.
vec3 surfacePosition(vec3 onVolume, float distance) {
    if (u_ProjTransform[3][3] > 0.5) return vec3(onVolume.xy, -distance);  // orthographic
    return onVolume * (distance / max(-onVolume.z, 1e-6));
}

Surface readSurface(vec2 uv) {
    Surface s;
    float depth = texture2D(u_GBufferDepth, uv).r;
    s.empty = depth >= 1.0;
    s.albedo = texture2D(u_GBufferMaterial, uv).rgb;
    s.normal = normalize(texture2D(u_GBufferNormal, uv).xyz * 2.0 - 1.0);
    s.position = surfacePosition(v_View.xyz, viewDistance(depth));
    return s;
}

vec3 viewVector(vec3 position) {
    if (u_ProjTransform[3][3] > 0.5) return vec3(0.0, 0.0, 1.0);
    return normalize(-position);
}

// Diffuse and Blinn-Phong specular for light arriving along toLight.
vec3 shade(Surface s, vec3 toLight, bool specular) {
    float nl = max(dot(s.normal, toLight), 0.0);
    vec3 c = s.albedo * u_light_diffuse.rgb * nl;
    if (specular && nl > 0.0) {
        vec3 h = normalize(toLight + viewVector(s.position));
        c += u_light_specular_color.rgb * pow(max(dot(s.normal, h), 0.0), 32.0);
    }
    return c;
}

// Smooth fall-off that reaches 0 at the radius.
float attenuation(float distance, float radius) {
    float x = clamp(1.0 - distance / max(radius, 1e-6), 0.0, 1.0);
    return x * x;
}

// Light clip coordinates of a view-space point; w <= 0 or outside the cube: not in the box.
vec4 lightClip(vec3 position) { return u_light_transform * vec4(position, 1.0); }

bool insideBox(vec4 clip) {
    if (clip.w <= 0.0) return false;
    vec3 c = clip.xyz / clip.w;
    return all(lessThanEqual(abs(c), vec3(1.0)));
}

// The shadow map texel of a light clip point: uv of the whole map and the depth to compare.
vec3 shadowCoord(vec4 clip) {
    vec3 c = clip.xyz / clip.w;
    return c * 0.5 + 0.5;
}

// 1 lit, 0 in shadow. The map holds only the fitted region (the whole map by default).
float shadowFactor(vec4 clip) {
    vec3 c = shadowCoord(clip);
    vec4 r = texture2D(u_light_shadow_region, vec2(0.5));
    vec2 uv = (c.xy - r.xy) / max(r.zw - r.xy, vec2(1e-4));
    if (any(lessThan(uv, vec2(0.0))) || any(greaterThan(uv, vec2(1.0)))) return 1.0;
    return shadow2D(u_light_shadow, vec3(uv, c.z - 0.002)).r;
}

vec3 goboColor(vec4 clip) { return texture2D(u_light_gobo, shadowCoord(clip).xy).rgb; }

// The nearest point to p on the capsule's core segment.
vec3 capsuleCore(vec3 p) {
    vec3 a = u_light_center_radius.xyz;
    float t = clamp(dot(p - a, u_light_sweep_axis.xyz), 0.0, u_light_sweep_axis.w);
    return a + u_light_sweep_axis.xyz * t;
}

vec4 pointLight(bool specular) {
    Surface s = readSurface(gbufferUv());
    if (s.empty) discard;
    vec3 d = u_light_center_radius.xyz - s.position;
    float a = attenuation(length(d), u_light_center_radius.w);
    if (a <= 0.0) discard;
    return vec4(shade(s, normalize(d), specular) * a, 1.0);
}

vec4 capsuleLight() {
    Surface s = readSurface(gbufferUv());
    if (s.empty) discard;
    vec3 d = capsuleCore(s.position) - s.position;
    float a = attenuation(length(d), u_light_center_radius.w);
    if (a <= 0.0) discard;
    return vec4(shade(s, normalize(d), true) * a, 1.0);
}

vec4 boxLight(bool specular, bool shadow, bool gobo) {
    Surface s = readSurface(gbufferUv());
    if (s.empty) discard;
    vec4 clip = lightClip(s.position);
    if (!insideBox(clip)) discard;
    vec3 c = shade(s, -normalize(u_light_dir.xyz), specular);
    if (gobo) c *= goboColor(clip);
    if (shadow) c *= shadowFactor(clip);
    return vec4(c, 1.0);
}

vec4 directionalLight() {
    Surface s = readSurface(gbufferUv());
    if (s.empty) discard;
    // Drawn as a full-screen quad, which has no view position: the viewer is far away.
    s.position = vec3(0.0, 0.0, -1.0);
    return vec4(shade(s, -normalize(u_light_dir.xyz), true), 1.0);
}
