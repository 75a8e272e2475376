// Where the effect may draw, per map texel: 1 when some lookup point inside the texel's
// area could find the wide mask (maskField.b) or the figure's own mask at or above the
// effect's quiet threshold, 0 when none can. Both bounds hold for filtered reads: a
// bilinear read never exceeds the largest texel it mixes, so the texels a read inside
// this area can touch are all looked at. The map may be coarser than the field (a few
// field texels per map texel): its texels then answer for all the field texels under them.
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
uniform vec2 mapSize;  // this map's size in texels

// Filtering may round a mix a hair above its largest texel, and a read that lands exactly
// on the picture's last texel centre may give the padding a rounding's weight: keep away
// from the edge (the luma key's floor is small, so its margin is wide).
const float kMargin = 0.99;
const float kLumaAlphaFloor = 0.0001 * 0.5;
// More field or input texels per map texel than this (a huge input): no claim is made.
const int kMaxSpan = 40;

void main()
{
    if (bodyRule >= 2) {
        fragColor = vec4(1.0);
        return;
    }
    ivec2 fs = textureSize(maskField, 0);
    ivec2 ms = max(ivec2(mapSize), ivec2(1));
    ivec2 t = ivec2(gl_FragCoord.xy);

    // The field texels under this texel, counted in integers; a read anywhere in them
    // mixes texels of the block one texel wider.
    ivec2 under0 = t * fs / ms;
    ivec2 under1 = ((t + 1) * fs + ms - 1) / ms - 1;
    ivec2 wlo = clamp(under0 - 1, ivec2(0), fs - 1);
    ivec2 whi = clamp(under1 + 1, ivec2(0), fs - 1);
    if (whi.x - wlo.x > kMaxSpan || whi.y - wlo.y > kMaxSpan) {
        fragColor = vec4(1.0);
        return;
    }
    float wide = 0.0;
    for (int y = wlo.y; y <= whi.y; ++y) {
        for (int x = wlo.x; x <= whi.x; ++x) {
            wide = max(wide, texelFetch(maskField, ivec2(x, y), 0).b);
        }
    }

    // The input texels a read of the picture inside this texel can mix, with the same
    // clamping to the last texel centre as the effect's reads.
    vec2 size = vec2(textureSize(inputTexture, 0));
    vec2 lastCentre = maxUV - 0.5 / size;
    vec2 s0 = min(clamp(vec2(t) / vec2(ms), 0.0, 1.0) * maxUV, lastCentre) * size - 0.5;
    vec2 s1 = min(clamp(vec2(t + 1) / vec2(ms), 0.0, 1.0) * maxUV, lastCentre) * size - 0.5;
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
