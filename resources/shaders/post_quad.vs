#version 120
// A full-target pass over the renderer's unit quad (0..1 in x and y).
attribute vec3 a_Position;
attribute vec2 a_TexCoord;

varying vec2 v_TexCoord;

void main() {
    v_TexCoord = a_TexCoord;
    gl_Position = vec4(a_Position.xy * 2.0 - 1.0, 0.0, 1.0);
}
