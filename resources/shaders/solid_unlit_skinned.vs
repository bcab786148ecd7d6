#version 120
// An untextured skinned mesh in one colour: up to four bones per vertex from the palette.
attribute vec3 a_Position;
attribute vec4 a_Weights;
attribute vec4 a_Bones;

uniform mat4 u_ViewProjTransform;
uniform mat4 u_WorldTransformArray[32];

void main() {
    mat4 skin = a_Weights.x * u_WorldTransformArray[int(a_Bones.x)] + a_Weights.y * u_WorldTransformArray[int(a_Bones.y)] +
                a_Weights.z * u_WorldTransformArray[int(a_Bones.z)] + a_Weights.w * u_WorldTransformArray[int(a_Bones.w)];
    gl_Position = u_ViewProjTransform * skin * vec4(a_Position, 1.0);
}
