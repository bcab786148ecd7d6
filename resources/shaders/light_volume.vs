#version 120
// A light or fog volume placed in the scene, or the viewport's full-screen quad.
attribute vec3 a_Position;

uniform mat4 u_WorldViewProjTransform;
uniform mat4 u_WorldViewTransform;

varying vec4 v_View;
varying vec4 v_Clip;  // for passes that address the viewport by its own clip space

void main() {
    v_View = u_WorldViewTransform * vec4(a_Position, 1.0);
    v_Clip = u_WorldViewProjTransform * vec4(a_Position, 1.0);
    gl_Position = v_Clip;
}
