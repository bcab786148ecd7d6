// Batches drawn from a list: instance i draws the row named by texel i of the index list, whose
// matrix is that row of the transform texture (four RGBA32F texels holding its columns).
uniform sampler2D u_BatchTransforms;
uniform sampler2D u_BatchIndices;

mat4 batchTransform() {
    int row = int(texelFetch2D(u_BatchIndices, ivec2(0, gl_InstanceIDARB), 0).r);
    return mat4(texelFetch2D(u_BatchTransforms, ivec2(0, row), 0), texelFetch2D(u_BatchTransforms, ivec2(1, row), 0),
                texelFetch2D(u_BatchTransforms, ivec2(2, row), 0), texelFetch2D(u_BatchTransforms, ivec2(3, row), 0));
}
