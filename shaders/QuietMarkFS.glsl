// Quiet marking: before the main pass draws into one of the engine's own targets, this
// pass writes the nearest depth wherever the quiet map shows the main pass would draw
// exactly transparent, so the depth test keeps the main pass away from those pixels (the
// target was cleared to transparent). The main pass reads the map at its own coordinate,
// which may differ from this one in the last bits: a pixel is marked only when every map
// texel within a hundredth of a texel of its position is quiet.
#version 410 core
in vec2 uv;
out vec4 fragColor;

uniform sampler2D quietField;

bool Quiet(ivec2 t, ivec2 size)
{
    return texelFetch(quietField, clamp(t, ivec2(0), size - 1), 0).r < 0.5;
}

void main()
{
    ivec2 size = textureSize(quietField, 0);
    vec2 p = clamp(uv, 0.0, 1.0) * vec2(size);
    ivec2 lo = ivec2(floor(p - 0.01));
    ivec2 hi = ivec2(floor(p + 0.01));
    bool quiet = Quiet(lo, size) && Quiet(hi, size) && Quiet(ivec2(lo.x, hi.y), size) && Quiet(ivec2(hi.x, lo.y), size);
    // Not quiet: nothing nearer than the cleared depth is written.
    gl_FragDepth = quiet ? 0.0 : 1.0;
    fragColor = vec4(0.0);
}
