#version 120
// An untextured mesh in one colour.
attribute vec3 a_Position;

uniform mat4 u_WorldViewProjTransform;

void main() {
    gl_Position = u_WorldViewProjTransform * vec4(a_Position, 1.0);
}
