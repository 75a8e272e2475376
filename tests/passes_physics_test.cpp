// The physics and inertia passes on tiny fixtures against their formulas computed here on the
// CPU: the optical flow, the spring, the flow map that leaves out windows without weight, and
// the inertia low-pass's taps.
#include <gtest/gtest.h>

#include <GL/glew.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "shaders/ShaderSources.h"
#include "tests/support/PipelineSupport.h"

namespace {

using namespace testsupport;

// ---- Physics and inertia ---------------------------------------------------------------

TEST(PhysicsPass, StillFieldRelaxesVelocityAndSpring) {
    // Constant fields: no gradient, so no flow; what is left is persistence and the spring.
    const Vec4 field{0.0f, 0.8f, 0.0f, 0.3f};
    const Vec4 phys{0.2f, -0.1f, 0.03f, -0.02f};
    const Vec4 physV{0.05f, 0.1f, 0.8f, 0.3f};
    auto constant = [](Vec4 v) {
        Img img(6, 4);
        for (int y = 0; y < 4; ++y) {
            for (int x = 0; x < 6; ++x) {
                img.Put(x, y, v);
            }
        }
        return img;
    };
    const Img fieldImg = constant(field), physImg = constant(phys), physVImg = constant(physV);
    const float dt = 1.0f / 60.0f;
    std::array<float, 2> springVelocity[2] = {};  // stage 0's spring velocity at Inertia 0 and 1
    for (float inertia : {0.0f, 1.0f}) {
        // Output 0: spring velocity and signal (physV); output 1: velocity and displacement.
        for (int stage = 0; stage < 2; ++stage) {
            Img gpu = RunPass(
                shaders::kPhysFS, 6, 4,
                {{"fieldTex", &fieldImg, true}, {"physTex", &physImg, true}, {"physVTex", &physVImg, true}},
                [&](ffglex::FFGLShader& p) {
                    p.Set("fieldTexel", 1.0f / 6, 1.0f / 4);
                    p.Set("dt", dt);
                    p.Set("warm", 1.0f);
                    p.Set("inertia", inertia);
                },
                stage);
            const float inside = Smoothstep(0.3f, 0.7f, field[1]);
            const float keep = std::exp(-dt * (4.0f + (1.5f - 4.0f) * inside));
            const float k = 101.0f;
            const float c = 2.0f * 0.35f * std::sqrt(k);
            Vec4 expected{};
            for (int i = 0; i < 2; ++i) {
                const float vel = phys[i] * keep;  // mix(nbr, P, 0.35) with nbr == P
                const float acc = std::clamp((vel - phys[i]) / dt, -6.0f, 6.0f);
                const float sv = physV[i] + (-k * phys[2 + i] - c * physV[i] - 3.0f * inertia * acc) * dt;
                const float d = std::clamp(phys[2 + i] + sv * dt, -0.08f, 0.08f);
                if (stage == 0) {
                    expected[i] = sv;
                } else {
                    expected[i] = vel;
                    expected[2 + i] = d;
                }
            }
            if (stage == 0) {
                expected[2] = field[1];
                expected[3] = field[3];
            }
            for (int ch = 0; ch < 4; ++ch) {
                EXPECT_NEAR(gpu.At(2, 2)[ch], expected[ch], 1e-4f)
                    << "stage " << stage << " inertia " << inertia << " channel " << ch;
            }
            if (stage == 0) springVelocity[inertia > 0.5f ? 1 : 0] = {gpu.At(2, 2)[0], gpu.At(2, 2)[1]};
        }
    }
    // Left to itself (Inertia 0) the spring accelerates toward 0: the spring velocity changes
    // against the displacement on each axis (+0.03 and -0.02 here).
    EXPECT_LT(springVelocity[0][0] - physV[0], 0.0f);
    EXPECT_GT(springVelocity[0][1] - physV[1], 0.0f);
    // With Inertia the figure's slowing down (x: 0.2 shrinking, y: -0.1 shrinking) pushes the
    // decoration on: the spring velocity gains against the acceleration on each axis.
    EXPECT_GT(springVelocity[1][0], springVelocity[0][0]);
    EXPECT_LT(springVelocity[1][1], springVelocity[0][1]);
}

// The flow's signal (the soft mask with a little luma) and its gradient at (qu, qv).
float FlowSignal(const Img& field, float qu, float qv) {
    const Vec4 f = field.Sample(qu, qv);
    return 0.75f * f[1] + 0.25f * f[3];
}

std::array<float, 2> FlowGradient(const Img& field, float qu, float qv) {
    const float ex = 1.0f / field.w, ey = 1.0f / field.h;
    return {(FlowSignal(field, qu + ex, qv) - FlowSignal(field, qu - ex, qv)) / (2.0f * ex),
            (FlowSignal(field, qu, qv + ey) - FlowSignal(field, qu, qv - ey)) / (2.0f * ey)};
}

// The point of the flow's window (i, j) around texel (x, y), and its weight.
float WindowU(const Img& field, int x, int i) { return field.U(x) + i * 1.5f / field.w; }
float WindowV(const Img& field, int y, int j) { return field.V(y) + j * 1.5f / field.h; }
float WindowWeight(int i, int j) { return std::exp(-static_cast<float>(i * i + j * j) * 0.25f); }

// Both stages of the physics pass at one field texel, from the formulas: the Lucas-Kanade
// flow on the soft mask with a little luma, its regularised solve, noise gate and
// confidence, the neighbour spread, persistence, acceleration and the spring.
Vec4 PhysicsTexel(const Img& field, const Img& phys, const Img& physV, int x, int y, float dt, float warm,
                  float inertia, int stage) {
    const float ex = 1.0f / field.w, ey = 1.0f / field.h;
    const float u = field.U(x), v = field.V(y);
    float sxx = 0, sxy = 0, syy = 0, sxt = 0, syt = 0;
    for (int j = -2; j <= 2; ++j) {
        for (int i = -2; i <= 2; ++i) {
            const float qu = WindowU(field, x, i), qv = WindowV(field, y, j);
            const auto [gx, gy] = FlowGradient(field, qu, qv);
            const Vec4 pv = physV.Sample(qu, qv);
            const float t = (FlowSignal(field, qu, qv) - (0.75f * pv[2] + 0.25f * pv[3])) / dt;
            const float w = WindowWeight(i, j);
            sxx += gx * gx * w;
            sxy += gx * gy * w;
            syy += gy * gy * w;
            sxt += gx * t * w;
            syt += gy * t * w;
        }
    }
    const float tr = sxx + syy;
    const float lambda = 0.02f * tr + 0.001f;
    const float det = (sxx + lambda) * (syy + lambda) - sxy * sxy;
    float vn[2] = {-((syy + lambda) * sxt - sxy * syt) / std::max(det, 0.000001f),
                   -((sxx + lambda) * syt - sxy * sxt) / std::max(det, 0.000001f)};
    for (float& c : vn) c = std::clamp(c, -4.0f, 4.0f);
    const float gate = Smoothstep(0.03f, 0.09f, std::sqrt(vn[0] * vn[0] + vn[1] * vn[1]));
    for (float& c : vn) c *= gate;
    const float wf = Smoothstep(20.0f, 200.0f, tr) * warm;
    float nbr[2] = {0, 0}, mSum = 0;
    for (int k = 0; k < 8; ++k) {
        const float a = 6.28318530718f * k / 8.0f;
        const float qu = u + std::cos(a) * 2.5f * ex, qv = v + std::sin(a) * 2.5f * ey;
        const float m = 0.3f + field.Sample(qu, qv)[1];
        const Vec4 pq = phys.Sample(qu, qv);
        nbr[0] += m * pq[0];
        nbr[1] += m * pq[1];
        mSum += m;
    }
    const Vec4 F = field.Sample(u, v), P = phys.Sample(u, v), V = physV.Sample(u, v);
    const float inside = Smoothstep(0.3f, 0.7f, F[1]);
    const float keep = std::exp(-dt * (4.0f + (1.5f - 4.0f) * inside));
    const float k = 101.0f, c = 2.0f * 0.35f * std::sqrt(k);
    Vec4 out{};
    for (int i = 0; i < 2; ++i) {
        const float kept = (nbr[i] / mSum + (P[i] - nbr[i] / mSum) * 0.35f) * keep;
        const float vel = (kept + (vn[i] - kept) * 0.6f * wf) * warm;
        const float acc = std::clamp((vel - P[i]) / dt, -6.0f, 6.0f);
        const float sv = V[i] + (-k * P[2 + i] - c * V[i] - 3.0f * inertia * acc) * dt;
        const float d = std::clamp(P[2 + i] + sv * dt, -0.08f, 0.08f);
        if (stage == 0) {
            out[i] = sv * warm;
        } else {
            out[i] = vel;
            out[2 + i] = d * warm;
        }
    }
    if (stage == 0) {
        out[2] = F[1];
        out[3] = F[3];
    }
    return out;
}

TEST(PhysicsPass, OpticalFlowOfAMovingPatternMatchesTheFormula) {
    // A soft-mask pattern with structure on both axes, and the previous frame's signal (in
    // physV's b and a) the same pattern 0.3 texel to the left and 0.1 below where it is now:
    // it moved right and up since, at some 0.4 uv/s. Velocities and displacements vary
    // smoothly.
    const int w = 48, h = 32;
    const float shiftX = 0.3f / w, shiftY = 0.1f / h;
    auto soft = [](float u, float v) { return 0.5f + 0.35f * std::sin(60.0f * u + 3.0f) * std::cos(45.0f * v); };
    auto luma = [](float u, float v) { return 0.4f + 0.2f * std::sin(9.0f * v - 6.0f * u); };
    Img field(w, h), phys(w, h), physV(w, h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const float u = field.U(x), v = field.V(y);
            field.Put(x, y, {0.0f, soft(u, v), 0.0f, luma(u, v)});
            phys.Put(x, y, {0.1f * u - 0.05f, 0.08f * v, 0.01f - 0.02f * v, 0.015f * u});
            physV.Put(x, y, {0.03f * v, -0.02f * u, soft(u + shiftX, v + shiftY), luma(u + shiftX, v + shiftY)});
        }
    }
    const float dt = 1.0f / 60.0f;
    for (float warm : {1.0f, 0.0f}) {
        for (int stage = 0; stage < 2; ++stage) {
            Img gpu = RunPass(
                shaders::kPhysFS, w, h,
                {{"fieldTex", &field, true}, {"physTex", &phys, true}, {"physVTex", &physV, true}},
                [&](ffglex::FFGLShader& p) {
                    p.Set("fieldTexel", 1.0f / w, 1.0f / h);
                    p.Set("dt", dt);
                    p.Set("warm", warm);
                    p.Set("inertia", 0.7f);
                },
                stage);  // output 0: physV, output 1: phys
            Img cpu(w, h);
            int flowing = 0;
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; ++x) {
                    cpu.Put(x, y, PhysicsTexel(field, phys, physV, x, y, dt, warm, 0.7f, stage));
                    flowing += stage == 1 && cpu.At(x, y)[0] > 0.08f;
                }
            }
            // The flow reads fall on texel centres and half-way points (exact filter weights);
            // the eight neighbour reads land anywhere, where the sampler's 8-bit weights move a
            // read of these gentle ramps by under 1e-5, and the acceleration divides that by dt.
            ExpectNear(gpu, cpu, 2e-4f, stage == 0 ? "stage 0" : "stage 1");
            if (stage == 1 && warm > 0.5f) {
                EXPECT_GT(flowing, w * h / 4) << "the pattern's motion to the right is seen";
            }
        }
    }
}

// The flow map against the flow it stands for. The field is a figure (a soft-edged body with
// striped luma) on an empty frame, a band of single texels of every strength, one region
// that is flat but not empty, and a height the map's blocks do not divide. Wherever the map
// shows 0, the window's structure from the formulas is at most 20, where the flow's weight is
// still 0; the physics pass gives the same result with the map as without it; and the map
// leaves out the flat parts.
TEST(PhysicsPass, FlowMapLeavesOutOnlyWindowsWhereTheFlowHasNoWeight) {
    const int w = 96, h = 54, step = 4;
    const int mw = (w + step - 1) / step, mh = (h + step - 1) / step;
    Img field(w, h), phys(w, h), physV(w, h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const float u = field.U(x), v = field.V(y);
            const float body = Smoothstep(0.0f, 0.04f, 0.22f - std::hypot((u - 0.3f) * 1.3f, v - 0.5f));
            const float stripes = 0.45f + 0.25f * std::sin(40.0f * v);
            const int n = y * w + x;
            // Sparse single texels, from 0 to 0.4 strong, in a band away from the body.
            const bool specks = u > 0.6f && v < 0.25f;
            const float speck = specks && Hash(7 * n) < 0.03f ? 0.4f * std::pow(Hash(7 * n + 1), 3.0f) : 0.0f;
            const float flat = (u > 0.72f && v > 0.35f) ? 0.6f : 0.0f;
            field.Put(x, y, {0.0f, std::max({body, speck, flat}), 0.0f, body * stripes + (flat > 0.0f ? 0.2f : 0.0f)});
            phys.Put(x, y, {0.1f * u - 0.05f, 0.08f * v, 0.01f - 0.02f * v, 0.015f * u});
            physV.Put(x, y, {0.03f * v, -0.02f * u, 0.5f * Hash(7 * n + 2), 0.3f * Hash(7 * n + 3)});
        }
    }
    auto flowMap = [&](const Img& src, int tw, int th, int round) {
        return RunPass(shaders::kFlowMapFS, tw, th, {{"src", &src, false}}, [&](ffglex::FFGLShader& p) {
            p.Set("fieldTexel", 1.0f / w, 1.0f / h);
            p.SetInt("mapStep", step);
            p.SetInt("round", round);
        });
    };
    const Img rows = flowMap(field, mw, h, 0);
    const Img map = flowMap(rows, mw, mh, 1);

    int quiet = 0;
    for (int my = 0; my < mh; ++my) {
        for (int mx = 0; mx < mw; ++mx) {
            quiet += map.At(mx, my)[0] < 0.5f;
        }
    }
    EXPECT_GT(quiet, mw * mh / 3) << quiet << " of " << mw * mh << ": the empty and flat parts are left out";
    EXPECT_LT(quiet, mw * mh * 9 / 10) << "the body's edges and stripes keep the flow";

    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            if (map.At(x / step, y / step)[0] >= 0.5f) {
                continue;
            }
            float structure = 0.0f;
            for (int j = -2; j <= 2; ++j) {
                for (int i = -2; i <= 2; ++i) {
                    const auto [gx, gy] = FlowGradient(field, WindowU(field, x, i), WindowV(field, y, j));
                    structure += (gx * gx + gy * gy) * WindowWeight(i, j);
                }
            }
            EXPECT_LE(structure, 20.0f) << "texel " << x << "," << y << " is left out but its flow counts";
        }
    }

    const float dt = 1.0f / 60.0f;
    for (int stage = 0; stage < 2; ++stage) {
        auto physics = [&](int mapStep) {
            return RunPass(
                shaders::kPhysFS, w, h,
                {{"fieldTex", &field, true},
                 {"physTex", &phys, true},
                 {"physVTex", &physV, true},
                 {"flowMap", &map, false}},
                [&](ffglex::FFGLShader& p) {
                    p.Set("fieldTexel", 1.0f / w, 1.0f / h);
                    p.Set("dt", dt);
                    p.Set("warm", 1.0f);
                    p.Set("inertia", 0.7f);
                    p.SetInt("flowMapStep", mapStep);
                },
                stage);
        };
        const Img everywhere = physics(0), mapped = physics(step);
        ExpectNear(mapped, everywhere, 0.0f, stage == 0 ? "stage 0" : "stage 1");
    }
}

TEST(InertiaPass, GoldenAngleTapsWithDoubleCentreWeight) {
    // Displacement ramps linearly over the field, so bilinear reads are exact and the
    // result is the ramp at the weighted mean of the tap positions.
    const int w = 64, h = 32;
    Img phys(w, h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            phys.Put(x, y, {0.0f, 0.0f, 0.05f * phys.U(x), -0.03f * phys.V(y)});
        }
    }
    const float aspYX = 0.5625f;
    Img gpu = RunPass(shaders::kInertiaFS, w, h, {{"physTex", &phys, true}},
                      [&](ffglex::FFGLShader& p) { p.Set("aspYX", aspYX); });
    Img cpu(w, h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            float sx = 0, sy = 0, sw = 0;
            for (int k = 0; k <= 8; ++k) {
                const float a = 2.39996f * k;
                const float r = k == 0 ? 0.0f : 0.04f * std::sqrt(k / 8.0f);
                const float wt = k == 0 ? 2.0f : 1.0f;
                const Vec4 t = phys.Sample(std::clamp(cpu.U(x) + std::cos(a) * r * aspYX, 0.0f, 1.0f),
                                           std::clamp(cpu.V(y) + std::sin(a) * r, 0.0f, 1.0f));
                sx += wt * t[2];
                sy += wt * t[3];
                sw += wt;
            }
            cpu.Put(x, y, {sx / sw, sy / sw, 0.0f, 1.0f});
        }
    }
    // Sub-texel weights are quantised by the sampler: 1/256 of a texel step of the ramp.
    ExpectNear(gpu, cpu, 0.05f / w / 256.0f * 4.0f + 1e-6f, "inertia");
}

TEST(InertiaPass, EachTapReadsItsOwnTexel) {
    // Unfiltered reads of a displacement that differs from texel to texel: every tap returns
    // the texel under it, so the angle, radius and weight of each tap show in the mean.
    // The texture's texels do not line up with the output's, so the taps of neighbouring
    // output texels fall at different places inside a texel. Taps within rounding of a
    // texel border could land on either side and are left out.
    const int w = 30, h = 18, tw = 23, th = 13;
    Img phys(tw, th);
    for (int y = 0; y < th; ++y) {
        for (int x = 0; x < tw; ++x) {
            phys.Put(x, y, {0.0f, 0.0f, 0.08f * Hash(3 * (y * tw + x)) - 0.04f, 0.06f * Hash(3 * (y * tw + x) + 1)});
        }
    }
    const Img grid(w, h);
    const float aspYX = 0.5625f;
    Img gpu = RunPass(shaders::kInertiaFS, w, h, {{"physTex", &phys, false}},
                      [&](ffglex::FFGLShader& p) { p.Set("aspYX", aspYX); });
    int compared = 0;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            float sx = 0, sy = 0;
            bool tie = false;
            for (int k = 0; k <= 8; ++k) {
                const float a = 2.39996f * k;
                const float r = k == 0 ? 0.0f : 0.04f * std::sqrt(k / 8.0f);
                const float u = std::clamp(grid.U(x) + std::cos(a) * r * aspYX, 0.0f, 1.0f) * tw;
                const float v = std::clamp(grid.V(y) + std::sin(a) * r, 0.0f, 1.0f) * th;
                tie |= std::fabs(u - std::round(u)) < 1e-4f || std::fabs(v - std::round(v)) < 1e-4f;
                const Vec4 t = phys.At(static_cast<int>(u), static_cast<int>(v));
                sx += (k == 0 ? 2.0f : 1.0f) * t[2];
                sy += (k == 0 ? 2.0f : 1.0f) * t[3];
            }
            if (tie) continue;
            ++compared;
            EXPECT_NEAR(gpu.At(x, y)[0], sx / 10.0f, 1e-6f) << "texel " << x << "," << y;
            EXPECT_NEAR(gpu.At(x, y)[1], sy / 10.0f, 1e-6f) << "texel " << x << "," << y;
            EXPECT_EQ(gpu.At(x, y)[2], 0.0f);
            EXPECT_EQ(gpu.At(x, y)[3], 1.0f);
        }
    }
    EXPECT_GT(compared, w * h * 3 / 4);

    // A constant displacement comes back unchanged: the shader divides by its weights' sum.
    const Img constant = [] {
        Img img(4, 4);
        for (int y = 0; y < 4; ++y) {
            for (int x = 0; x < 4; ++x) img.Put(x, y, {0.0f, 0.0f, 0.0123f, -0.0456f});
        }
        return img;
    }();
    Img flat = RunPass(shaders::kInertiaFS, 4, 4, {{"physTex", &constant, true}},
                       [&](ffglex::FFGLShader& p) { p.Set("aspYX", aspYX); });
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 4; ++x) {
            EXPECT_NEAR(flat.At(x, y)[0], 0.0123f, 1e-7f);
            EXPECT_NEAR(flat.At(x, y)[1], -0.0456f, 1e-7f);
        }
    }
}

}  // namespace
