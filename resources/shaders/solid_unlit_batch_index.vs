#version 120
#extension GL_EXT_gpu_shader4 : require
#extension GL_ARB_draw_instanced : require
// Listed copies of an untextured mesh in one colour, one draw per list.
#include "batch_index.glsl"

attribute vec3 a_Position;

uniform mat4 u_WorldViewProjTransform;

void main() {
    gl_Position = u_WorldViewProjTransform * batchTransform() * vec4(a_Position, 1.0);
}
