#version 120
// One pass over the renderer's unit quad (0..1 in x and y), placed by PosAndScale: clip x, y of
// the lower left corner, then width and height ((-1, -1, 2, 2) covers the whole target).
uniform vec4 u_PosAndScale;

attribute vec3 a_Position;
attribute vec2 a_TexCoord;

varying vec2 v_TexCoord;

void main() {
    v_TexCoord = a_TexCoord;
    gl_Position = vec4(u_PosAndScale.xy + a_Position.xy * u_PosAndScale.zw, 0.0, 1.0);
}
