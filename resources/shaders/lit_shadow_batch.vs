#version 120
#extension GL_EXT_gpu_shader4 : require
#extension GL_ARB_draw_instanced : require
// Copies of a lit mesh as shadow casters.
#include "batch.glsl"
#include "light_shadowcast.glsl"

attribute vec3 a_Position;


void main() { shadowVertex(batchTransform(), a_Position); }
