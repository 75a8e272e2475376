// Body velocity and inertia: Lucas-Kanade flow on the soft mask, spread and persisted
// into a per-texel body velocity, driving a damped spring whose displacement makes the
// decoration lag and overshoot. One draw, two outputs: the spring velocity and this
// frame's signal (physV), and the body velocity and the displacement (phys).
#version 410 core
in vec2 uv;
layout(location = 0) out vec4 physVOut;
layout(location = 1) out vec4 physOut;

uniform sampler2D fieldTex;
uniform sampler2D physTex;
uniform sampler2D physVTex;
// 0 where the flow's weight is provably 0, per block of flowMapStep texels; no map at step 0.
uniform sampler2D flowMap;
uniform int flowMapStep;
uniform vec2 fieldTexel;
uniform float dt;
uniform float warm;
uniform float inertia;

const float kTwoPi = 6.28318530718;
const float kStiffness = 101.0;     // natural frequency sqrt(101) / 2pi, about 1.6 Hz
const float kDampingRatio = 0.35;   // under-damped: the displacement overshoots visibly

// Soft mask with a little luma, so that texture inside the figure also gives flow.
float sig(vec2 q)
{
    vec4 f = texture(fieldTex, q);
    return 0.75 * f.g + 0.25 * f.a;
}

void main()
{
    vec2 e = fieldTexel;
    vec4 F = texture(fieldTex, uv);
    vec4 P = texture(physTex, uv);
    vec4 V = texture(physVTex, uv);

    // Where the map shows the flow's weight is 0, the window is left out: the flow then
    // enters the velocity with weight 0 whatever it is, and the sums stay 0.
    float sxx = 0.0, sxy = 0.0, syy = 0.0, sxt = 0.0, syt = 0.0;
    if (flowMapStep == 0 || texelFetch(flowMap, ivec2(gl_FragCoord.xy) / flowMapStep, 0).r > 0.5) {
        for (int j = -2; j <= 2; ++j) {
            for (int i = -2; i <= 2; ++i) {
                vec2 q = uv + vec2(float(i), float(j)) * 1.5 * e;
                vec2 g = vec2((sig(q + vec2(e.x, 0.0)) - sig(q - vec2(e.x, 0.0))) / (2.0 * e.x),
                              (sig(q + vec2(0.0, e.y)) - sig(q - vec2(0.0, e.y))) / (2.0 * e.y));
                vec4 pv = texture(physVTex, q);
                // This frame's signal minus the one stage 0 stored last frame.
                float t = (sig(q) - (0.75 * pv.b + 0.25 * pv.a)) / dt;
                float w = exp(-float(i * i + j * j) * 0.25);
                sxx += g.x * g.x * w;
                sxy += g.x * g.y * w;
                syy += g.y * g.y * w;
                sxt += g.x * t * w;
                syt += g.y * t * w;
            }
        }
    }

    // Tikhonov regularisation keeps the solve stable where the gradient is one-sided.
    float tr = sxx + syy;
    float lambda = 0.02 * tr + 0.001;
    float det = (sxx + lambda) * (syy + lambda) - sxy * sxy;
    vec2 vn = -vec2((syy + lambda) * sxt - sxy * syt, (sxx + lambda) * syt - sxy * sxt) / max(det, 0.000001);
    vn = clamp(vn, -4.0, 4.0);
    // Keying and sensor noise (below about 0.03 uv/s) is not motion.
    vn *= smoothstep(0.03, 0.09, length(vn));
    // The flow counts only where there is structure to track.
    float wf = smoothstep(20.0, 200.0, tr) * warm;

    vec2 nbrSum = vec2(0.0);
    float nbrWeight = 0.0;
    for (int k = 0; k < 8; ++k) {
        float a = kTwoPi * float(k) / 8.0;
        vec2 q = uv + vec2(cos(a), sin(a)) * 2.5 * e;
        // Velocities from inside the figure count more than those of empty space.
        float m = 0.3 + texture(fieldTex, q).g;
        nbrSum += m * texture(physTex, q).rg;
        nbrWeight += m;
    }
    vec2 nbr = nbrSum / nbrWeight;

    // The figure keeps its velocity longer than empty space.
    float inside = smoothstep(0.3, 0.7, F.g);
    float keep = exp(-dt * mix(4.0, 1.5, inside));
    vec2 vel = mix(mix(nbr, P.rg, 0.35) * keep, vn, 0.6 * wf) * warm;
    vec2 acc = clamp((vel - P.rg) / dt, -6.0, 6.0);

    float damping = 2.0 * kDampingRatio * sqrt(kStiffness);
    vec2 sv = V.rg + (-kStiffness * P.ba - damping * V.rg - 3.0 * inertia * acc) * dt;
    vec2 d = clamp(P.ba + sv * dt, -0.08, 0.08);

    physVOut = vec4(sv * warm, F.g, F.a);
    physOut = vec4(vel, d * warm);
}
