// Ambient light from the environment's 2 x 2 lookup: the column by how far the normal faces the
// ambient direction (c0 and c1 towards it, c2 and c3 away), the row by whether the point lies on
// the direction's side of the ambient centre (c0 and c2) or behind it (c1 and c3).
uniform vec4 u_g_LightAmbientDir;
uniform vec4 u_g_LightAmbientCenter;
uniform sampler2D u_g_LightAmbientLookup;

vec3 ambientLight(vec3 position, vec3 normal) {
    float facing = dot(normal, u_g_LightAmbientDir.xyz) * 0.5 + 0.5;
    vec3 d = position - u_g_LightAmbientCenter.xyz;
    float l = length(d);
    float behind = l > 0.0 ? 0.5 - 0.5 * dot(d / l, u_g_LightAmbientDir.xyz) : 0.5;
    vec2 uv = vec2(0.25, 0.25) + 0.5 * clamp(vec2(facing, behind), 0.0, 1.0);
    return texture2D(u_g_LightAmbientLookup, uv).rgb;
}
