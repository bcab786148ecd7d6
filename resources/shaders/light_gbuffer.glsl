// The G-buffer pass of lit effects: the view-space position and normal of a vertex, carried first
// by its batch transform (identity for a single mesh); the pixel shader writes the four G-buffer
// textures.
uniform mat4 u_WorldViewProjTransform;
uniform mat4 u_WorldViewTransform;

varying vec3 v_ViewPosition;
varying vec3 v_ViewNormal;

void gbufferVertex(mat4 batch, vec3 position, vec3 normal) {
    vec4 p = batch * vec4(position, 1.0);
    v_ViewPosition = (u_WorldViewTransform * p).xyz;
    v_ViewNormal = mat3(u_WorldViewTransform) * mat3(batch) * normal;
    gl_Position = u_WorldViewProjTransform * p;
}
