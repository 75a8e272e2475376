// Where the physics pass's optical flow can count, per map texel (a block of mapStep x
// mapStep field texels): 0 when, for every field texel of the block, the structure of the
// flow's 5x5 window (sxx + syy) provably stays at or below the lower edge of the flow's
// weight, so that weight is exactly 0 and the physics pass may leave the window out; 1
// otherwise.
//
// The window's gradients are differences of the soft mask with a little luma
// (0.75 g + 0.25 a), read with filtering around the texel. A filtered read mixes texels at
// most kReach away and lies between their least and largest values, so no difference
// exceeds 0.75 (largest g - least g) + 0.25 (largest a - least a) over those texels.
//
// Two rounds, one axis each: round 0 writes, per field row and block column, the least g,
// least a, largest g and largest a along x over the block's reach; round 1 takes those
// along y over the block's reach and decides.
#version 410 core
in vec2 uv;
out vec4 fragColor;

uniform sampler2D src;  // round 0: the mask field; round 1: round 0's rows
uniform vec2 fieldTexel;
uniform int mapStep;
uniform int round;

// The window reaches 3 texels out, a gradient one more, and a filtered read mixes in the
// next texel.
const int kReach = 5;
// The window's weights, exp(-(i * i + j * j) / 4) over i and j in -2..2, sum to 10.85.
const float kWeightSum = 11.0;
// The flow's weight is 0 up to a structure of 20; half of that leaves room for rounding.
const float kQuietStructure = 10.0;

void main()
{
    ivec2 size = textureSize(src, 0);
    ivec2 t = ivec2(gl_FragCoord.xy);
    vec4 bounds = vec4(3.0e38, 3.0e38, -3.0e38, -3.0e38);  // least g, least a, largest g, largest a
    // Reads past the edge clamp to it, like the physics pass's own.
    if (round == 0) {
        int lo = t.x * mapStep - kReach;
        for (int x = 0; x < mapStep + 2 * kReach; ++x) {
            vec2 ga = texelFetch(src, ivec2(clamp(lo + x, 0, size.x - 1), t.y), 0).ga;
            bounds = vec4(min(bounds.xy, ga), max(bounds.zw, ga));
        }
        fragColor = bounds;
        return;
    }
    int lo = t.y * mapStep - kReach;
    for (int y = 0; y < mapStep + 2 * kReach; ++y) {
        vec4 row = texelFetch(src, ivec2(t.x, clamp(lo + y, 0, size.y - 1)), 0);
        bounds = vec4(min(bounds.xy, row.xy), max(bounds.zw, row.zw));
    }
    vec2 range = bounds.zw - bounds.xy;
    float difference = 0.75 * range.x + 0.25 * range.y;
    vec2 gradient = difference / (2.0 * fieldTexel);
    float structure = kWeightSum * dot(gradient, gradient);
    // Anything not provably quiet, a NaN too, keeps the flow.
    fragColor = vec4(structure <= kQuietStructure ? 0.0 : 1.0);
}
