#version 140
// Listed copies of an untextured mesh in one colour, one draw for all.
#include "batch_adv.glsl"

attribute vec3 a_Position;

uniform mat4 u_WorldViewProjTransform;

void main() {
    gl_Position = u_WorldViewProjTransform * batchTransform() * vec4(a_Position, 1.0);
}
