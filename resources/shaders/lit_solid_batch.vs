#version 120
#extension GL_EXT_gpu_shader4 : require
#extension GL_ARB_draw_instanced : require
// Copies of a lit mesh in one colour, G-buffer pass.
#include "batch.glsl"
#include "light_gbuffer.glsl"

attribute vec3 a_Position;
attribute vec3 a_Normal;


void main() { gbufferVertex(batchTransform(), a_Position, a_Normal); }
