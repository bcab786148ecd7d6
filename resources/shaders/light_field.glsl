// Light distance fields: the field texture of the layer before ("ldf_result", one channel, the
// same pixels as the lighting buffer) mapped by "ldf_range" as scale and offset.
uniform sampler2D u_ldf_result;
uniform vec4 u_ldf_result_size;
uniform vec4 u_ldf_range;  // scale, offset: 1 / (max - min), -min / (max - min)

float fieldFactor() {
    float f = texture2D(u_ldf_result, gl_FragCoord.xy * u_ldf_result_size.zw).r;
    return clamp(f * u_ldf_range.x + u_ldf_range.y, 0.0, 1.0);
}
