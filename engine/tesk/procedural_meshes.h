// The engine's fixed shapes, built with the mesh builder of tesk/shapes.h: the subdivided
// icosahedron (a sphere of positions), its extrudable variant (flat faces joined by zero-area
// seams along every edge, so that a vertex shader can move faces apart and the volume stays
// closed), the OpenGL clip-space cube that an inverse projection turns into a frustum, and an
// axis-aligned box as a plain vertex buffer.
//
// Meshes use static buffers of memory category 0 and one material group.
//
// Does not: build more than one mesh; subdivision counts whose triangles would overflow one
// mesh's 16-bit indices are refused.
#pragma once

#include "qo/counted.h"
#include "qo/frustum.h"
#include "tesk/material.h"
#include "tesk/mesh.h"

namespace tesk {

// 20 x 4^5 triangles take 61440 indices; one level more would need 245760.
constexpr int kMaxIcosahedronSubdivisions = 5;
// 12 indices per face: 20 x 4^4 faces take 61440.
constexpr int kMaxExtrudableIcosahedronSubdivisions = 4;

// A sphere approximation of radius radius: 10 x 4^d + 2 VertexP3 vertices and 20 x 4^d
// triangles wound counter-clockwise seen from outside. Counts below 1 give the plain
// icosahedron; above kMaxIcosahedronSubdivisions the call logs an error and returns null.
qo::Ref<Mesh> makeIcosahedron(MeshFactory* factory, const Material& material, float radius, int subdivisions);

// The same surface with VertexP3N3 vertices carrying face normals: 3 vertices and 4 triangles
// per face (the face and one seam triangle on each of its edges). Above
// kMaxExtrudableIcosahedronSubdivisions the call logs an error and returns null.
qo::Ref<Mesh> makeExtrudableIcosahedron(MeshFactory* factory, const Material& material, float radius,
                                        int subdivisions);

// The cube -1 ... 1 in x, y and z: 8 VertexP3 vertices, 12 triangles wound clockwise seen from
// outside (their normals point inwards).
qo::Ref<Mesh> makeOpenGLFrustumBox(MeshFactory* factory, const Material& material);

// 36 unindexed VF_Position3Normal3TexCoord2 vertices, six per face in the order +x, -x, +y, -y,
// +z, -z, wound counter-clockwise seen from outside, texture coordinates 0 to 1 over each face.
qo::Ref<VertexBuffer> makeBoxVertexBuffer(MeshFactory* factory, const qo::AABB& box);

} // namespace tesk
