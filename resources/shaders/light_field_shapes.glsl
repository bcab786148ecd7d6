// What a light writes into a distance field: its fall-off at the visible surface (1 for a
// directional light, and inside a box light), kept by the greatest value. The field holds the
// viewport alone, so the G-buffer is read at the viewport position.
vec4 fieldPoint() {
    Surface s = readSurface(viewportUv());
    if (s.empty) discard;
    float a = attenuation(length(u_light_center_radius.xyz - s.position), u_light_center_radius.w);
    if (a <= 0.0) discard;
    return vec4(a);
}

vec4 fieldCapsule() {
    Surface s = readSurface(viewportUv());
    if (s.empty) discard;
    float a = attenuation(length(capsuleCore(s.position) - s.position), u_light_center_radius.w);
    if (a <= 0.0) discard;
    return vec4(a);
}

vec4 fieldBox() {
    Surface s = readSurface(viewportUv());
    if (s.empty || !insideBox(lightClip(s.position))) discard;
    return vec4(1.0);
}

vec4 fieldDirectional() {
    Surface s = readSurface(viewportUv());
    if (s.empty) discard;
    return vec4(1.0);
}
