// Motion history at field resolution: compares each field texel's luma with the last
// frame's (kept in b) and keeps a fading, slightly spreading trail of motion in r.
// Output: (history, raw motion, luma, 1).
#version 410 core
in vec2 uv;
out vec4 fragColor;

uniform sampler2D inputTexture;
uniform sampler2D prevTex;
uniform vec2 maxUV;
uniform vec2 fieldTexel;
uniform float sens;
uniform float decay;
uniform float warm;

float lum(vec3 c)
{
    return dot(c, vec3(0.299, 0.587, 0.114));
}

#include "InputCoord.glsl"

void main()
{
    // The same four taps as the mask downsample, so both see the same texel area.
    vec2 o = fieldTexel * 0.25;
    float lc = 0.25 * (lum(inputAt(uv + vec2(-o.x, -o.y)).rgb)
                     + lum(inputAt(uv + vec2(o.x, -o.y)).rgb)
                     + lum(inputAt(uv + vec2(-o.x, o.y)).rgb)
                     + lum(inputAt(uv + vec2(o.x, o.y)).rgb));
    vec4 p = texture(prevTex, uv);
    // Sensitivity 0 needs a luma step of 0.14, sensitivity 1 one of 0.012.
    float thr = mix(0.14, 0.012, sens);
    // warm is 0 while the history is fresh, so the clear to 0 never counts as motion.
    float raw = smoothstep(thr, 2.5 * thr + 0.02, abs(lc - p.b)) * warm;
    float nb = 0.25 * (texture(prevTex, uv + vec2(fieldTexel.x, 0.0)).r
                     + texture(prevTex, uv - vec2(fieldTexel.x, 0.0)).r
                     + texture(prevTex, uv + vec2(0.0, fieldTexel.y)).r
                     + texture(prevTex, uv - vec2(0.0, fieldTexel.y)).r);
    // The trail diffuses into its neighbours and fades; new motion wins where stronger.
    float hist = max(raw, mix(p.r, nb, 0.5) * decay);
    fragColor = vec4(hist, raw, lc, 1.0);
}
