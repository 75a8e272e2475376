// Separable Gaussian blur of the mask field. The horizontal pass blurs the mask (r)
// into g (sigma 2 texels) and b (sigma 12 texels, 15 taps 3 texels apart); the
// vertical pass blurs g and b in place. r and a pass through unchanged.
#version 410 core
in vec2 uv;
out vec4 fragColor;

uniform sampler2D src;
uniform vec2 dir;
uniform float passIndex;

void main()
{
    bool horizontal = passIndex < 0.5;
    vec4 c = texture(src, uv);

    float smallSum = 0.0;
    float smallWeight = 0.0;
    for (int i = -4; i <= 4; ++i) {
        float w = exp(-float(i * i) / 8.0);
        vec4 t = texture(src, uv + dir * float(i));
        smallSum += w * (horizontal ? t.r : t.g);
        smallWeight += w;
    }

    float wideSum = 0.0;
    float wideWeight = 0.0;
    for (int i = -7; i <= 7; ++i) {
        float w = exp(-float(i * i) / 32.0);
        vec4 t = texture(src, uv + dir * float(3 * i));
        wideSum += w * (horizontal ? t.r : t.b);
        wideWeight += w;
    }

    fragColor = vec4(c.r, smallSum / smallWeight, wideSum / wideWeight, c.a);
}
