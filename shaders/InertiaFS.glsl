// Inertia low-pass for large outputs: nine golden-angle taps of the spring displacement,
// made once per frame at field size instead of nine reads per output pixel in the wrapper.
#version 410 core
in vec2 uv;
out vec4 fragColor;

uniform sampler2D physTex;
uniform float aspYX;

const float kGoldenAngle = 2.39996;

void main()
{
    vec2 sum = vec2(0.0);
    float weight = 0.0;
    for (int k = 0; k <= 8; ++k) {
        float a = kGoldenAngle * float(k);
        float r = k == 0 ? 0.0 : 0.04 * sqrt(float(k) / 8.0);
        // aspYX makes the pattern round in screen pixels rather than in uv.
        vec2 o = vec2(cos(a) * r * aspYX, sin(a) * r);
        float w = k == 0 ? 2.0 : 1.0;
        sum += w * texture(physTex, clamp(uv + o, 0.0, 1.0)).ba;
        weight += w;
    }
    fragColor = vec4(sum / weight, 0.0, 1.0);
}
