#version 120
// A full-target pass that turns the source upside down (read-backs deliver the bottom row
// first, so a flipped copy reads back top row first).
attribute vec3 a_Position;
attribute vec2 a_TexCoord;

varying vec2 v_TexCoord;

void main() {
    v_TexCoord = vec2(a_TexCoord.x, 1.0 - a_TexCoord.y);
    gl_Position = vec4(a_Position.xy * 2.0 - 1.0, 0.0, 1.0);
}
