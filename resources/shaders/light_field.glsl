// Light distance fields: the field texture of the layer before ("ldf_result", one channel over
// the viewport alone) mapped by "ldf_range" as scale and offset.
uniform sampler2D u_ldf_result;
uniform vec4 u_ldf_range;  // 1 / (max - min), -min / (max - min), min, max

float fieldFactor() {
    float f = texture2D(u_ldf_result, viewportUv()).r;
    return clamp(f * u_ldf_range.x + u_ldf_range.y, 0.0, 1.0);
}
