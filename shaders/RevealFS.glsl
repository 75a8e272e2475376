// Reveal history at input resolution: marks pixels whose colour or alpha changed since
// the previous stabilised frame, demands agreement from the 3x3 neighbourhood so that
// isolated noise counts for nothing, and keeps a blurred fading trail in r.
#version 410 core
in vec2 uv;
out vec4 fragColor;

uniform sampler2D curTex;
uniform sampler2D prevTex;
uniform sampler2D histTex;
uniform vec2 texel;
uniform float thr;
uniform float decay;
uniform float warm;

const float kTrailCode = 1.0 / 255.0;

float lum(vec3 c)
{
    return dot(c, vec3(0.299, 0.587, 0.114));
}

float moved(vec2 q)
{
    vec4 c = texture(curTex, q);
    vec4 d = texture(prevTex, q);
    float change = max(abs(lum(c.rgb) - lum(d.rgb)), 0.8 * abs(c.a - d.a));
    return change >= thr ? 1.0 : 0.0;
}

void main()
{
    float n = 0.0;
    for (int j = -1; j <= 1; ++j) {
        for (int i = -1; i <= 1; ++i) {
            n += moved(uv + vec2(float(i), float(j)) * texel);
        }
    }
    // One or two changed pixels are noise; three begin to count, five count fully.
    float raw = smoothstep(2.5, 5.0, n) * warm;
    float hb = 0.5 * texture(histTex, uv).r
             + 0.125 * (texture(histTex, uv + vec2(2.0 * texel.x, 0.0)).r
                      + texture(histTex, uv - vec2(2.0 * texel.x, 0.0)).r
                      + texture(histTex, uv + vec2(0.0, 2.0 * texel.y)).r
                      + texture(histTex, uv - vec2(0.0, 2.0 * texel.y)).r);
    // The trail is stored in 8 bits (its pair is GL_RGBA8): a fade of less than half a code
    // rounds back, so at a high Motion Decay a trail would stop fading tens of codes above
    // zero and the effect would show for good where something once moved. It falls by a
    // code a frame at least; larger steps are the decay as it is.
    float faded = hb * decay;
    if (hb - faded < kTrailCode) {
        faded = max(hb - kTrailCode, 0.0);
    }
    float h = max(raw, faded);
    fragColor = vec4(h, raw, 0.0, 1.0);
}
