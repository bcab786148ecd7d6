#version 120
// The renderer's unit quad over the viewport; each corner carries its view ray.
attribute vec3 a_Position;

uniform mat4 u_WorldViewProjTransform;
uniform mat4 u_SkyboxTransform;

varying vec3 v_Ray;

void main() {
    gl_Position = u_WorldViewProjTransform * vec4(a_Position, 1.0);
    v_Ray = (u_SkyboxTransform * vec4(gl_Position.xy / gl_Position.w, -1.0, 0.0)).xyz;
}
