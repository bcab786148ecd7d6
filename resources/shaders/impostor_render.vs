#version 120
// One orthographic view of a mesh into its impostor atlas.
attribute vec3 a_Position;
attribute vec3 a_Normal;

uniform mat4 u_WorldViewProjTransform;
uniform mat4 u_WorldViewTransform;

varying vec3 v_Normal;

void main() {
    gl_Position = u_WorldViewProjTransform * vec4(a_Position, 1.0);
    v_Normal = mat3(u_WorldViewTransform) * a_Normal;
}
