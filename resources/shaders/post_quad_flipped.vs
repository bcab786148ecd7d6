#version 120
// A pass that turns the source upside down (read-backs deliver the bottom row first, so a
// flipped copy reads back top row first); placed by PosAndScale like post_quad.vs.
uniform vec4 u_PosAndScale;

attribute vec3 a_Position;
attribute vec2 a_TexCoord;

varying vec2 v_TexCoord;

void main() {
    v_TexCoord = vec2(a_TexCoord.x, 1.0 - a_TexCoord.y);
    gl_Position = vec4(u_PosAndScale.xy + a_Position.xy * u_PosAndScale.zw, 0.0, 1.0);
}
