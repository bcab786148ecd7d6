#version 120
// Page content: a_TexCoord is the position in the virtual texture's UV space, which the page
// transform puts onto the page's cache cell; a_TexCoord1 is the content's own coordinate.
attribute vec2 a_TexCoord;
attribute vec2 a_TexCoord1;

uniform mat4 u_WorldViewProjTransform;

varying vec2 v_TexCoord;

void main() {
    v_TexCoord = a_TexCoord1;
    gl_Position = u_WorldViewProjTransform * vec4(a_TexCoord, 0.0, 1.0);
}
