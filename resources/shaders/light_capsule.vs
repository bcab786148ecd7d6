#version 120
// The capsule volume: the extrudable sphere at the capsule's start, its faces that look along
// the sweep axis moved to the far end, so the seams close the volume around the whole segment.
attribute vec3 a_Position;
attribute vec3 a_Normal;

uniform mat4 u_WorldViewTransform;
uniform mat4 u_ProjTransform;
uniform vec4 u_light_sweep_axis;  // view-space unit axis, length

varying vec4 v_View;
varying vec4 v_Clip;

void main() {
    vec4 p = u_WorldViewTransform * vec4(a_Position, 1.0);
    vec3 n = mat3(u_WorldViewTransform) * a_Normal;
    if (dot(n, u_light_sweep_axis.xyz) > 0.0) p.xyz += u_light_sweep_axis.xyz * u_light_sweep_axis.w;
    v_View = p;
    v_Clip = u_ProjTransform * p;
    gl_Position = v_Clip;
}
