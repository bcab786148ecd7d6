#version 120
// A transparent lit mesh in one colour, lit as it is drawn (world space).
attribute vec3 a_Position;
attribute vec3 a_Normal;

uniform mat4 u_WorldViewProjTransform;
uniform mat4 u_WorldTransform;

varying vec3 v_WorldPosition;
varying vec3 v_WorldNormal;

void main() {
    v_WorldPosition = (u_WorldTransform * vec4(a_Position, 1.0)).xyz;
    v_WorldNormal = mat3(u_WorldTransform) * a_Normal;
    gl_Position = u_WorldViewProjTransform * vec4(a_Position, 1.0);
}
