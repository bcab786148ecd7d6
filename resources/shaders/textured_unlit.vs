#version 120
// A textured, vertex-coloured mesh carried straight to clip space.
attribute vec3 a_Position;
attribute vec4 a_Color;
attribute vec2 a_TexCoord;

uniform mat4 u_WorldViewProjTransform;

varying vec4 v_Color;
varying vec2 v_TexCoord;

void main() {
    v_Color = a_Color;
    v_TexCoord = a_TexCoord;
    gl_Position = u_WorldViewProjTransform * vec4(a_Position, 1.0);
}
