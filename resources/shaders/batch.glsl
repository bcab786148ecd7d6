// Hardware batches: instance i's matrix is row i of the batch texture, four RGBA32F texels
// holding its columns.
uniform sampler2D u_BatchTransforms;

mat4 batchTransform() {
    int row = gl_InstanceIDARB;
    return mat4(texelFetch2D(u_BatchTransforms, ivec2(0, row), 0), texelFetch2D(u_BatchTransforms, ivec2(1, row), 0),
                texelFetch2D(u_BatchTransforms, ivec2(2, row), 0), texelFetch2D(u_BatchTransforms, ivec2(3, row), 0));
}
