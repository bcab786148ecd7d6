#version 120
// A lit mesh as a shadow caster, drawn with the light transform as view-projection.
#include "light_shadowcast.glsl"

attribute vec3 a_Position;


void main() { shadowVertex(mat4(1.0), a_Position); }
