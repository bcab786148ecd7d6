#version 120
// The light volume for the shadow-map feedback pass: its clip position reaches the pixel shader.
attribute vec3 a_Position;

uniform mat4 u_WorldViewProjTransform;
uniform mat4 u_WorldViewTransform;

varying vec4 v_View;
varying vec4 v_Clip;

void main() {
    v_View = u_WorldViewTransform * vec4(a_Position, 1.0);
    v_Clip = u_WorldViewProjTransform * vec4(a_Position, 1.0);
    gl_Position = v_Clip;
}
