#version 140
// The crossed quads of far instances, textured from their group's atlas.
#include "batch_adv.glsl"

attribute vec3 a_Position;
attribute vec2 a_TexCoord;

uniform mat4 u_WorldViewProjTransform;

varying vec2 v_TexCoord;

void main() {
    gl_Position = u_WorldViewProjTransform * batchTransform() * vec4(a_Position, 1.0);
    v_TexCoord = a_TexCoord;
}
