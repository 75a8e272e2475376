// Input stabiliser: low-passes the input's alpha over time so that keyer flicker at
// the edges calms down, while large changes (a figure entering) come through at once.
// Output is premultiplied again with the stabilised alpha; uv spans the whole texture, and
// reads stop at the picture's last texel centre, so a copy smaller than the input (reduced
// render scale) never blends the host's padding into its edge texels.
#version 410 core
in vec2 uv;
out vec4 fragColor;

uniform sampler2D inputTexture;
uniform sampler2D prevTex;
uniform float amin;
uniform float warm;
uniform vec2 maxUV;

const float kAlphaCode = 1.0 / 255.0;

#include "InputCoord.glsl"

void main()
{
    vec4 c = inputAtTexCoord(uv);
    vec4 p = texture(prevTex, uv);
    // Small wobbles move by at least amin per frame; a step of 0.45 or more is taken whole.
    float k = clamp(amin + smoothstep(0.1, 0.45, abs(c.a - p.a)), 0.0, 1.0);
    // During warm-up the history is not trusted yet: pass the current alpha through.
    float a = warm > 0.5 ? mix(p.a, c.a, k) : c.a;
    // The copy is stored in 8 bits (its pair is GL_RGBA8): a step of less than half a code
    // rounds back to the previous alpha, so where the figure has gone the alpha would hang a
    // few codes above zero for good, and a luma key would read its colour, black or white at
    // one code. Where the input is empty, the alpha falls by a code a frame at least; larger
    // steps, and alphas the input really has, are the blend above unchanged.
    if (warm > 0.5 && c.a < 0.5 * kAlphaCode) {
        a = min(a, max(p.a - kAlphaCode, 0.0));
    }
    // Un-premultiply only where alpha carries enough colour to divide safely.
    vec3 straight = vec3(0.0);
    if (c.a > 0.02) {
        straight = c.rgb / c.a;
    } else if (p.a > 0.001) {
        straight = p.rgb / p.a;
    }
    fragColor = vec4(straight * a, a);
}
