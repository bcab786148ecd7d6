#version 120
#extension GL_EXT_gpu_shader4 : require
#extension GL_ARB_draw_instanced : require
// The crossed quads of far instances, textured from their group's atlas.
#include "batch_index.glsl"

attribute vec3 a_Position;
attribute vec2 a_TexCoord;

uniform mat4 u_WorldViewProjTransform;

varying vec2 v_TexCoord;

void main() {
    gl_Position = u_WorldViewProjTransform * batchTransform() * vec4(a_Position, 1.0);
    v_TexCoord = a_TexCoord;
}
