// Helpers shared by the bundle's shaders.

// Textures of the user interface hold blue, green, red, alpha bytes.
vec4 swizzleBgra(vec4 texel) { return texel.bgra; }
