#version 120
// A virtual-textured mesh: texture coordinates in the texture's UV space, normal and linear
// depth and view-space position (for the ambient light) for the G-buffer.
attribute vec3 a_Position;
attribute vec3 a_Normal;
attribute vec2 a_TexCoord;

uniform mat4 u_WorldViewProjTransform;
uniform mat4 u_WorldViewTransform;

varying vec2 v_TexCoord;
varying vec3 v_Normal;
varying float v_ViewDepth;
varying vec3 v_ViewPosition;

void main() {
    v_TexCoord = a_TexCoord;
    v_Normal = (u_WorldViewTransform * vec4(a_Normal, 0.0)).xyz;
    v_ViewPosition = (u_WorldViewTransform * vec4(a_Position, 1.0)).xyz;
    v_ViewDepth = -v_ViewPosition.z;
    gl_Position = u_WorldViewProjTransform * vec4(a_Position, 1.0);
}
