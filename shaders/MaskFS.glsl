// Mask field downsample: reduces the input to the 480-wide analysis field. r is the
// fraction of the texel that belongs to the figure (alpha, luma key or whole frame),
// a the luma of the premultiplied input; g and b are filled by the blur passes.
#version 410 core
in vec2 uv;
out vec4 fragColor;

uniform sampler2D inputTexture;
uniform vec2 maxUV;
uniform vec2 fieldTexel;
uniform float maskMode;
uniform float lumaKey;

const vec3 kLumaWeights = vec3(0.299, 0.587, 0.114);

#include "InputCoord.glsl"

void main()
{
    // Four bilinear taps a quarter texel from the centre: at a 4:1 reduction each tap
    // lands on a pixel corner and averages a 2x2 block, so together they cover 4x4.
    vec2 o = fieldTexel * 0.25;
    vec2 taps[4] = vec2[4](vec2(-o.x, -o.y), vec2(o.x, -o.y), vec2(-o.x, o.y), vec2(o.x, o.y));
    int mode = int(maskMode + 0.5);
    float maskSum = 0.0;
    float lumaSum = 0.0;
    for (int i = 0; i < 4; ++i) {
        vec4 c = inputAt(uv + taps[i]);
        vec3 straight = c.a > 0.0001 ? c.rgb / c.a : vec3(0.0);
        float y = dot(straight, kLumaWeights);
        float m;
        if (mode == 1) {
            // Luma key: brighter than the key is figure, but never where the input is empty
            // or holds too little alpha to carry its colour (as maskAt keys).
            m = smoothstep(lumaKey - 0.04, lumaKey + 0.04, y) * step(kLumaKeyAlpha, c.a);
        } else if (mode == 2) {
            m = 1.0;
        } else {
            m = c.a;
        }
        maskSum += m;
        lumaSum += y * c.a;
    }
    fragColor = vec4(maskSum * 0.25, 0.0, 0.0, lumaSum * 0.25);
}
