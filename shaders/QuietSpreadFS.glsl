// Spreads the may-draw map of QuietFS along one axis by `radius` texels (a running max),
// so that a texel is quiet only when every texel within reach of its lookups is.
#version 410 core
in vec2 uv;
out vec4 fragColor;

uniform sampler2D src;
uniform int horizontal;  // 1: along x, 0: along y
uniform int radius;

void main()
{
    ivec2 size = textureSize(src, 0);
    ivec2 t = ivec2(gl_FragCoord.xy);
    ivec2 axis = horizontal == 1 ? ivec2(1, 0) : ivec2(0, 1);
    float loud = 0.0;
    for (int k = -radius; k <= radius; ++k) {
        loud = max(loud, texelFetch(src, clamp(t + k * axis, ivec2(0), size - 1), 0).r);
    }
    fragColor = vec4(loud);
}
