#version 140
// Listed copies of a lit mesh in one colour, G-buffer pass, one draw for all.
#include "batch_adv.glsl"
#include "light_gbuffer.glsl"

attribute vec3 a_Position;
attribute vec3 a_Normal;


void main() { gbufferVertex(batchTransform(), a_Position, a_Normal); }
