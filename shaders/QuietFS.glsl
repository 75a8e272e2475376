// Where the effect may draw, per field texel: 1 when some lookup point inside the texel's
// area could find the wide mask (maskField.b) or the figure's own mask at or above the
// effect's quiet threshold, 0 when none can. Both bounds hold for filtered reads: a
// bilinear read never exceeds the largest texel it mixes, so the texels a read inside
// this area can touch are all looked at.
#version 410 core
in vec2 uv;
out vec4 fragColor;

uniform sampler2D maskField;
uniform sampler2D inputTexture;
uniform vec2 maxUV;
// How the figure's mask is made: 0 from alpha, 1 by luma key (zero wherever the filtered
// alpha is below 0.0001), 2 the whole picture (never quiet).
uniform int bodyRule;
uniform float threshold;

// Filtering may round a mix a hair above its largest texel, and a read that lands exactly
// on the picture's last texel centre may give the padding a rounding's weight: keep away
// from the edge (the luma key's floor is small, so its margin is wide).
const float kMargin = 0.99;
const float kLumaAlphaFloor = 0.0001 * 0.5;
// More input texels per field texel than this (a huge input): no claim is made.
const int kMaxSpan = 40;

void main()
{
    if (bodyRule >= 2) {
        fragColor = vec4(1.0);
        return;
    }
    ivec2 fs = textureSize(maskField, 0);
    ivec2 t = ivec2(gl_FragCoord.xy);

    // A read anywhere in this texel mixes texels of the 3 x 3 block around it.
    float wide = 0.0;
    for (int j = -1; j <= 1; ++j) {
        for (int i = -1; i <= 1; ++i) {
            wide = max(wide, texelFetch(maskField, clamp(t + ivec2(i, j), ivec2(0), fs - 1), 0).b);
        }
    }

    // The input texels a read of the picture inside this texel can mix, with the same
    // clamping to the last texel centre as the effect's reads.
    vec2 size = vec2(textureSize(inputTexture, 0));
    vec2 lastCentre = maxUV - 0.5 / size;
    vec2 s0 = min(clamp(vec2(t) / vec2(fs), 0.0, 1.0) * maxUV, lastCentre) * size - 0.5;
    vec2 s1 = min(clamp(vec2(t + 1) / vec2(fs), 0.0, 1.0) * maxUV, lastCentre) * size - 0.5;
    // One texel more on each side for rounding, but never past the picture's last texel:
    // reads stop at its centre, so a padding texel gets no weight.
    ivec2 last = clamp(ivec2(round(lastCentre * size - 0.5)), ivec2(0), ivec2(size) - 1);
    ivec2 lo = clamp(ivec2(floor(s0)) - 1, ivec2(0), last);
    ivec2 hi = clamp(ivec2(floor(s1)) + 2, ivec2(0), last);
    if (hi.x - lo.x > kMaxSpan || hi.y - lo.y > kMaxSpan) {
        fragColor = vec4(1.0);
        return;
    }
    float alpha = 0.0;
    for (int y = lo.y; y <= hi.y; ++y) {
        for (int x = lo.x; x <= hi.x; ++x) {
            alpha = max(alpha, texelFetch(inputTexture, ivec2(x, y), 0).a);
        }
    }
    float bodyLimit = bodyRule == 1 ? kLumaAlphaFloor : threshold;
    bool quiet = wide < threshold * kMargin && alpha < bodyLimit * kMargin;
    fragColor = vec4(quiet ? 0.0 : 1.0);
}
