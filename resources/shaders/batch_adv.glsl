// Batches drawn from a buffer list: instance i draws global index i of the list, whose matrix is
// elements 4 x index to 4 x index + 3 of the transform buffer (its columns).
uniform samplerBuffer u_BatchTransforms;
uniform usamplerBuffer u_BatchIndices;

mat4 batchTransform() {
    int g = int(texelFetch(u_BatchIndices, gl_InstanceID).r);
    return mat4(texelFetch(u_BatchTransforms, 4 * g), texelFetch(u_BatchTransforms, 4 * g + 1),
                texelFetch(u_BatchTransforms, 4 * g + 2), texelFetch(u_BatchTransforms, 4 * g + 3));
}
