#version 140
// Listed copies of a lit mesh as shadow casters, one draw for all.
#include "batch_adv.glsl"
#include "light_shadowcast.glsl"

attribute vec3 a_Position;


void main() { shadowVertex(batchTransform(), a_Position); }
