#version 120
// A lit mesh in one colour, G-buffer pass.
#include "light_gbuffer.glsl"

attribute vec3 a_Position;
attribute vec3 a_Normal;


void main() { gbufferVertex(mat4(1.0), a_Position, a_Normal); }
