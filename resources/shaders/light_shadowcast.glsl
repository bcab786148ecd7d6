// Shadow casters: the light transform's clip position, moved so that the fitted region
// (light_shadow_region: min u, min v, max u, max v; (0, 0, 1, 1) the whole map) fills the map.
uniform mat4 u_WorldViewProjTransform;
uniform sampler2D u_light_shadow_region;

vec4 fitToRegion(vec4 clip) {
    vec4 r = texture2DLod(u_light_shadow_region, vec2(0.5), 0.0);
    vec2 s = 1.0 / max(r.zw - r.xy, vec2(1e-4));
    clip.xy = (clip.xy + clip.w * (1.0 - 2.0 * r.xy)) * s - clip.w;
    return clip;
}

void shadowVertex(mat4 batch, vec3 position) {
    gl_Position = fitToRegion(u_WorldViewProjTransform * batch * vec4(position, 1.0));
}
