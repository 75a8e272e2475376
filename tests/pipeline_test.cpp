// Frame pipeline tests: each internal pass rendered on a tiny fixture in the headless GL
// context and compared with its formula computed here on the CPU; the size rules; and
// FXBase driven like a host drives it (targets, sharing, resize, output paths, echo ring,
// state passes, a full Verdane frame and the host's GL state contract).
#include <gtest/gtest.h>

#include <GL/glew.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/EngineParams.h"
#include "engine/FXBase.h"
#include "ffgl/TimeBase.h"
#include "engine/SharedTargets.h"
#include "engine/Sizes.h"
#include "host/HeadlessGL.h"
#include "host/PluginInstance.h"
#include "platform/Clock.h"
#include "platform/CurrentContext.h"
#include "host/StateContract.h"
#include "tests/support/PipelineSupport.h"
#include "tests/support/ProbeEffect.h"
#include "tests/support/VerdaneUnderTest.h"
#include "shaders/ShaderSources.h"

namespace {

using namespace testsupport;

// ---- Mask field ------------------------------------------------------------------------

// The downsample of one field texel, from its four bilinear taps.
Vec4 MaskTexel(const Img& in, float u, float v, float ox, float oy, float maxU, float maxV, int mode, float key)
{
    const float du[4] = {-ox, ox, -ox, ox};
    const float dv[4] = {-oy, -oy, oy, oy};
    float m = 0.0f;
    float l = 0.0f;
    for (int i = 0; i < 4; ++i) {
        // Never past the last texel centre of the picture, so a padded texture's padding stays out.
        const float su = std::min(std::clamp(u + du[i], 0.0f, 1.0f) * maxU, maxU - 0.5f / in.w);
        const float sv = std::min(std::clamp(v + dv[i], 0.0f, 1.0f) * maxV, maxV - 0.5f / in.h);
        const Vec4 c = in.Sample(su, sv);
        const float y = c[3] > 0.0001f ? Luma(c[0] / c[3], c[1] / c[3], c[2] / c[3]) : 0.0f;
        float mi = c[3];
        if (mode == 1) {
            mi = Smoothstep(key - 0.04f, key + 0.04f, y) * (c[3] >= 0.0001f ? 1.0f : 0.0f);
        } else if (mode == 2) {
            mi = 1.0f;
        }
        m += mi;
        l += y * c[3];
    }
    return {m * 0.25f, 0.0f, 0.0f, l * 0.25f};
}

// A premultiplied fixture: random straight colours and alphas, some texels empty.
Img RandomPremultiplied(int w, int h, int seed)
{
    Img img(w, h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const int i = seed * 1000 + y * w + x;
            float a = Hash(i * 5);
            a = a < 0.2f ? 0.0f : a;
            img.Put(x, y, {Hash(i * 5 + 1) * a, Hash(i * 5 + 2) * a, Hash(i * 5 + 3) * a, a});
        }
    }
    return img;
}

struct MaskCase {
    const char* name;
    int mode;
    int pictureW;  // visible part of a 16 x 8 input texture
    int pictureH;
};

TEST(MaskFieldPass, ChannelsInEveryMaskModeMatchTheFormula)
{
    const MaskCase cases[] = {
        {"alpha", 0, 16, 8},
        {"luma key", 1, 16, 8},
        {"whole picture", 2, 16, 8},
        {"alpha, picture smaller than its texture", 0, 12, 6},
        // 1.5 picture pixels per field texel: the outer taps reach past the last pixel centre.
        {"alpha, taps at the edge of a padded picture", 0, 6, 3},
    };
    const Img input = RandomPremultiplied(16, 8, 1);
    const int fw = 4;
    const int fh = 2;
    for (const MaskCase& c : cases) {
        SCOPED_TRACE(c.name);
        const float maxU = c.pictureW / 16.0f;
        const float maxV = c.pictureH / 8.0f;
        const float key = 0.3f;
        Img gpu = RunPass(shaders::kMaskFS, fw, fh, {{"inputTexture", &input, true}}, [&](ffglex::FFGLShader& p) {
            p.Set("maxUV", maxU, maxV);
            p.Set("fieldTexel", 1.0f / fw, 1.0f / fh);
            p.Set("maskMode", static_cast<float>(c.mode));
            p.Set("lumaKey", key);
        });
        Img cpu(fw, fh);
        for (int y = 0; y < fh; ++y) {
            for (int x = 0; x < fw; ++x) {
                cpu.Put(x, y, MaskTexel(input, cpu.U(x), cpu.V(y), 0.25f / fw, 0.25f / fh, maxU, maxV, c.mode, key));
            }
        }
        // Taps fall on texel corners or exact fractions: only float rounding differs.
        ExpectNear(gpu, cpu, 1e-4f, c.name);
    }
}

TEST(MaskFieldPass, PaddingBeyondThePictureNeverCounts)
{
    // An empty picture in the lower-left 10 x 5 of a 16 x 8 texture whose padding is opaque:
    // no field texel may see any of the padding, at any ratio of picture to field.
    Img input(16, 8);
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 16; ++x) {
            if (x >= 10 || y >= 5) input.Put(x, y, {1.0f, 0.0f, 1.0f, 1.0f});
        }
    }
    const int fw = 7;
    const int fh = 3;
    Img gpu = RunPass(shaders::kMaskFS, fw, fh, {{"inputTexture", &input, true}}, [&](ffglex::FFGLShader& p) {
        p.Set("maxUV", 10.0f / 16.0f, 5.0f / 8.0f);
        p.Set("fieldTexel", 1.0f / fw, 1.0f / fh);
        p.Set("maskMode", 0.0f);
        p.Set("lumaKey", 0.12f);
    });
    for (size_t i = 0; i < gpu.px.size(); ++i) EXPECT_EQ(gpu.px[i], 0.0f) << "texel " << i / 4 << " channel " << i % 4;
}

TEST(MaskFieldPass, LumaKeyEdgesAndFullFrame)
{
    // One uniform colour per case, opaque unless stated: mask r and luma a of the field.
    struct Case {
        float luma;
        float alpha;
        int mode;
        float mask;
    };
    const Case cases[] = {
        {0.08f, 1.0f, 1, 0.0f}, {0.16f, 1.0f, 1, 1.0f}, {0.12f, 1.0f, 1, 0.5f},
        {0.5f, 0.0f, 1, 0.0f},  // a transparent texel is never figure, whatever its colour
        {0.4f, 1.0f, 0, 1.0f},  // alpha mode, opaque input: all figure
        {0.4f, 0.0f, 2, 1.0f},  // whole picture: all figure even where empty
    };
    for (const Case& c : cases) {
        Img in(8, 8);
        for (int y = 0; y < 8; ++y) {
            for (int x = 0; x < 8; ++x) {
                in.Put(x, y, {c.luma * c.alpha, c.luma * c.alpha, c.luma * c.alpha, c.alpha});
            }
        }
        Img gpu = RunPass(shaders::kMaskFS, 2, 2, {{"inputTexture", &in, true}}, [&](ffglex::FFGLShader& p) {
            p.Set("maxUV", 1.0f, 1.0f);
            p.Set("fieldTexel", 0.5f, 0.5f);
            p.Set("maskMode", static_cast<float>(c.mode));
            p.Set("lumaKey", 0.12f);
        });
        EXPECT_NEAR(gpu.At(1, 1)[0], c.mask, 1e-5f) << "luma " << c.luma << " mode " << c.mode;
        EXPECT_NEAR(gpu.At(1, 1)[3], c.luma * c.alpha, 1e-5f);
    }
}

TEST(MaskFieldPass, GaussianBlursBothPasses)
{
    // A field with a few bright texels near an edge: the blur must repeat the edge texel.
    const int w = 40;
    const int h = 12;
    Img field(w, h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const float m = (x == 3 && y == 5) || (x == 30 && y == 1) || x == w - 1 ? 1.0f : Hash(y * w + x) * 0.2f;
            field.Put(x, y, {m, 0.0f, 0.0f, Hash(7 * (y * w + x))});
        }
    }
    auto blur = [](const Img& src, float dx, float dy, bool horizontal) {
        Img out(src.w, src.h);
        for (int y = 0; y < src.h; ++y) {
            for (int x = 0; x < src.w; ++x) {
                const float u = out.U(x);
                const float v = out.V(y);
                float s = 0.0f, sw = 0.0f, l = 0.0f, lw = 0.0f;
                for (int i = -4; i <= 4; ++i) {
                    const float wt = std::exp(-static_cast<float>(i * i) / 8.0f);
                    const Vec4 t = src.Sample(u + dx * i, v + dy * i);
                    s += wt * (horizontal ? t[0] : t[1]);
                    sw += wt;
                }
                for (int i = -7; i <= 7; ++i) {
                    const float wt = std::exp(-static_cast<float>(i * i) / 32.0f);
                    const Vec4 t = src.Sample(u + dx * 3 * i, v + dy * 3 * i);
                    l += wt * (horizontal ? t[0] : t[2]);
                    lw += wt;
                }
                const Vec4 c = src.At(x, y);
                out.Put(x, y, {c[0], s / sw, l / lw, c[3]});
            }
        }
        return out;
    };
    Img gpuH = RunPass(shaders::kBlurFS, w, h, {{"src", &field, true}}, [&](ffglex::FFGLShader& p) {
        p.Set("dir", 1.0f / w, 0.0f);
        p.Set("passIndex", 0.0f);
    });
    const Img cpuH = blur(field, 1.0f / w, 0.0f, true);
    ExpectNear(gpuH, cpuH, 1e-4f, "horizontal");
    Img gpuV = RunPass(shaders::kBlurFS, w, h, {{"src", &cpuH, true}}, [&](ffglex::FFGLShader& p) {
        p.Set("dir", 0.0f, 1.0f / h);
        p.Set("passIndex", 1.0f);
    });
    ExpectNear(gpuV, blur(cpuH, 0.0f, 1.0f / h, false), 1e-4f, "vertical");
}

// ---- Stabiliser and smoothing ----------------------------------------------------------

TEST(StabiliserPass, BlendFactorWarmUpAndColourGuard)
{
    // One texel per case: current and previous premultiplied texel, amin and warm.
    struct Case {
        Vec4 cur;
        Vec4 prev;
        float amin;
        float warm;
    };
    const Case cases[] = {
        {{0.5f, 0.25f, 0.1f, 1.0f}, {0.0f, 0.0f, 0.0f, 0.0f}, 0.28f, 1.0f},  // figure enters: taken at once
        {{0.3f, 0.3f, 0.3f, 0.55f}, {0.3f, 0.3f, 0.3f, 0.5f}, 0.28f, 1.0f},  // wobble of 0.05: moves by amin
        {{0.3f, 0.3f, 0.3f, 0.75f}, {0.2f, 0.2f, 0.2f, 0.5f}, 0.1f, 1.0f},   // in the smoothstep ramp
        {{0.3f, 0.3f, 0.3f, 0.55f}, {0.3f, 0.3f, 0.3f, 0.5f}, 0.28f, 0.0f},  // warm-up: current alpha
        {{0.01f, 0.0f, 0.0f, 0.01f}, {0.2f, 0.4f, 0.1f, 0.5f}, 0.28f, 1.0f}, // colour from the previous frame
        {{0.0f, 0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f, 0.0f}, 0.28f, 1.0f},   // nothing anywhere: black
        {{0.3f, 0.3f, 0.3f, 0.55f}, {0.3f, 0.3f, 0.3f, 0.5f}, 1.0f, 1.0f},   // Edge_Smooth 0: input alpha kept
    };
    for (const Case& c : cases) {
        Img cur(1, 1), prev(1, 1);
        cur.Put(0, 0, c.cur);
        prev.Put(0, 0, c.prev);
        Img gpu = RunPass(shaders::kStabFS, 1, 1, {{"inputTexture", &cur, true}, {"prevTex", &prev, true}},
                          [&](ffglex::FFGLShader& p) {
                              p.Set("amin", c.amin);
                              p.Set("warm", c.warm);
                              p.Set("maxUV", 1.0f, 1.0f);
                          });
        const float k = std::clamp(c.amin + Smoothstep(0.1f, 0.45f, std::fabs(c.cur[3] - c.prev[3])), 0.0f, 1.0f);
        const float a = c.warm > 0.5f ? c.prev[3] + (c.cur[3] - c.prev[3]) * k : c.cur[3];
        Vec4 s{0, 0, 0, 0};
        if (c.cur[3] > 0.02f) {
            s = {c.cur[0] / c.cur[3], c.cur[1] / c.cur[3], c.cur[2] / c.cur[3], 0};
        } else if (c.prev[3] > 0.001f) {
            s = {c.prev[0] / c.prev[3], c.prev[1] / c.prev[3], c.prev[2] / c.prev[3], 0};
        }
        for (int ch = 0; ch < 3; ++ch) {
            EXPECT_NEAR(gpu.At(0, 0)[ch], s[ch] * a, 1e-5f) << "case alpha " << c.cur[3] << "/" << c.prev[3];
        }
        EXPECT_NEAR(gpu.At(0, 0)[3], a, 1e-5f) << "case alpha " << c.cur[3] << "/" << c.prev[3];
    }
}

TEST(SmoothingPass, BlendFactorPerChannelAndWarmUp)
{
    const int w = 16;
    Img cur(w, 1), prev(w, 1);
    for (int x = 0; x < w; ++x) {
        cur.Put(x, 0, {Hash(x), Hash(x + 50), Hash(x + 100), Hash(x + 150)});
        prev.Put(x, 0, {Hash(x + 200), cur.At(x, 0)[1] + 0.03f, Hash(x + 300), cur.At(x, 0)[3]});
    }
    for (float warm : {0.0f, 1.0f}) {
        for (float amin : {0.28f, 1.0f}) {
            Img gpu = RunPass(shaders::kSmoothFS, w, 1, {{"curTex", &cur, true}, {"prevTex", &prev, true}},
                              [&](ffglex::FFGLShader& p) {
                                  p.Set("amin", amin);
                                  p.Set("warm", warm);
                              });
            Img cpu(w, 1);
            for (int x = 0; x < w; ++x) {
                Vec4 o{};
                for (int ch = 0; ch < 4; ++ch) {
                    const float c = cur.At(x, 0)[ch];
                    const float p = prev.At(x, 0)[ch];
                    const float a = std::clamp(amin + Smoothstep(0.06f, 0.35f, std::fabs(c - p)), 0.0f, 1.0f);
                    o[ch] = warm > 0.5f ? p + (c - p) * a : c;
                }
                cpu.Put(x, 0, o);
            }
            ExpectNear(gpu, cpu, 1e-5f, warm > 0.5f ? "warm" : "warming up");
        }
    }
}

TEST(Sizes, SmoothingAminFollowsEdgeSmoothAndFrameRate)
{
    EXPECT_NEAR(fx::SmoothingAmin(0.8f, 1.0f / 60.0f), 0.28f, 1e-6f);
    EXPECT_NEAR(fx::SmoothingAmin(1.0f, 1.0f / 60.0f), 0.1f, 1e-6f);
    EXPECT_EQ(fx::SmoothingAmin(0.0f, 1.0f / 60.0f), 1.0f);
    // At 30 fps one frame moves as far as two frames at 60 fps.
    EXPECT_NEAR(fx::SmoothingAmin(0.8f, 1.0f / 30.0f), 1.0f - 0.72f * 0.72f, 1e-6f);
    // Below its range Edge_Smooth means no smoothing rather than a NaN blend factor.
    EXPECT_EQ(fx::SmoothingAmin(-0.5f, 1.0f / 60.0f), 1.0f);
}

// ---- Motion history and reveal ---------------------------------------------------------

TEST(MotionHistoryPass, StillPictureDecaysAtSixtyAndThirtyFps)
{
    // A still picture whose luma the history already holds: raw 0, the trail of 1 decays.
    Img in(8, 8);
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) {
            in.Put(x, y, {0.4f, 0.4f, 0.4f, 1.0f});
        }
    }
    Img prev(2, 2);
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 2; ++x) {
            prev.Put(x, y, {1.0f, 0.0f, 0.4f, 1.0f});
        }
    }
    struct Case {
        double frameGap;
        float expected;
    };
    for (const Case& c : {Case{1.0 / 60.0, 0.9f}, Case{1.0 / 30.0, 0.81f}}) {
        // The step time the engine derives from two host times, then the decay it sends.
        const float dt = fx::StepDt(true, 10.0, 10.0 + c.frameGap);
        const float decay = fx::FrameDecay(0.9f, dt);
        EXPECT_NEAR(decay, c.expected, 1e-5f);
        Img gpu = RunPass(shaders::kMotionFS, 2, 2, {{"inputTexture", &in, true}, {"prevTex", &prev, true}},
                          [&](ffglex::FFGLShader& p) {
                              p.Set("maxUV", 1.0f, 1.0f);
                              p.Set("fieldTexel", 0.5f, 0.5f);
                              p.Set("sens", 0.5f);
                              p.Set("decay", decay);
                              p.Set("warm", 1.0f);
                          });
        EXPECT_NEAR(gpu.At(0, 0)[0], c.expected, 1e-5f);
        EXPECT_EQ(gpu.At(0, 0)[1], 0.0f);
        EXPECT_NEAR(gpu.At(0, 0)[2], Luma(0.4f, 0.4f, 0.4f), 1e-6f);
    }
    // Motion_Decay 1 is held below 1; a negative one means no memory.
    EXPECT_NEAR(fx::FrameDecay(1.0f, 1.0f / 60.0f), 0.999f, 1e-6f);
    EXPECT_EQ(fx::FrameDecay(-0.5f, 1.0f / 60.0f), 0.0f);
}

TEST(MotionHistoryPass, RawMotionSpreadAndWarmUpMatchTheFormula)
{
    const Img in = RandomPremultiplied(24, 16, 3);
    Img prev(6, 4);
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 6; ++x) {
            prev.Put(x, y, {Hash(x + 9 * y), Hash(x * 3 + y + 70), Hash(x + 5 * y + 400) * 0.6f, 1.0f});
        }
    }
    for (float warm : {0.0f, 1.0f}) {
        const float sens = 0.6f;
        const float decay = 0.85f;
        Img gpu = RunPass(shaders::kMotionFS, 6, 4, {{"inputTexture", &in, true}, {"prevTex", &prev, true}},
                          [&](ffglex::FFGLShader& p) {
                              p.Set("maxUV", 1.0f, 1.0f);
                              p.Set("fieldTexel", 1.0f / 6, 1.0f / 4);
                              p.Set("sens", sens);
                              p.Set("decay", decay);
                              p.Set("warm", warm);
                          });
        Img cpu(6, 4);
        const float ox = 0.25f / 6, oy = 0.25f / 4;
        for (int y = 0; y < 4; ++y) {
            for (int x = 0; x < 6; ++x) {
                const float u = cpu.U(x), v = cpu.V(y);
                float lc = 0.0f;
                for (int t = 0; t < 4; ++t) {
                    const Vec4 c = in.Sample(std::clamp(u + (t % 2 ? ox : -ox), 0.0f, 1.0f),
                                             std::clamp(v + (t / 2 ? oy : -oy), 0.0f, 1.0f));
                    lc += 0.25f * Luma(c[0], c[1], c[2]);
                }
                const Vec4 p = prev.At(x, y);
                const float thr = 0.14f + (0.012f - 0.14f) * sens;
                const float raw = Smoothstep(thr, 2.5f * thr + 0.02f, std::fabs(lc - p[2])) * warm;
                const float nb = 0.25f * (prev.At(x + 1, y)[0] + prev.At(x - 1, y)[0] + prev.At(x, y + 1)[0] +
                                          prev.At(x, y - 1)[0]);
                cpu.Put(x, y, {std::max(raw, (p[0] + (nb - p[0]) * 0.5f) * decay), raw, lc, 1.0f});
            }
        }
        ExpectNear(gpu, cpu, 1e-4f, warm > 0.5f ? "warm" : "warming up");
    }
}

TEST(MotionHistoryPass, SensitivitySixTenthsFiresAtItsThresholds)
{
    // Motion_Sens 0.6: the raw motion starts at a luma change of 0.0632 and is full from
    // 0.178. One field texel per luma step, over a grey whose luma the history holds.
    const float grey = 0.5f;
    const float steps[] = {0.0625f, 0.064f, 0.12f, 0.1775f, 0.1785f, 0.3f};
    const float expected[] = {0.0f, -1.0f, -1.0f, -1.0f, 1.0f, 1.0f};  // -1: strictly between 0 and 1
    const int n = 6;
    Img in(n * 4, 4), prev(n, 1);
    for (int x = 0; x < n; ++x) {
        for (int y = 0; y < 4; ++y) {
            for (int i = 0; i < 4; ++i) in.Put(x * 4 + i, y, {grey, grey, grey, 1.0f});
        }
        prev.Put(x, 0, {0.0f, 0.0f, grey - steps[x], 1.0f});
    }
    Img gpu = RunPass(shaders::kMotionFS, n, 1, {{"inputTexture", &in, true}, {"prevTex", &prev, true}},
                      [&](ffglex::FFGLShader& p) {
                          p.Set("maxUV", 1.0f, 1.0f);
                          p.Set("fieldTexel", 1.0f / n, 1.0f);
                          p.Set("sens", 0.6f);
                          p.Set("decay", 0.9f);
                          p.Set("warm", 1.0f);
                      });
    for (int x = 0; x < n; ++x) {
        const float raw = gpu.At(x, 0)[1];
        if (expected[x] >= 0.0f) {
            EXPECT_EQ(raw, expected[x]) << "luma step " << steps[x];
        } else {
            EXPECT_GT(raw, 0.0f) << "luma step " << steps[x];
            EXPECT_LT(raw, 1.0f) << "luma step " << steps[x];
        }
    }
}

TEST(RevealPass, NeighbourhoodRuleIgnoresIsolatedPixels)
{
    // 12 x 12: a single flickering pixel at (2, 9) and a moving edge three pixels wide at x 6..8.
    const int n = 12;
    Img cur(n, n), prev(n, n), hist(n, n);
    for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n; ++x) {
            const bool edge = x >= 6 && x <= 8;
            const bool flicker = x == 2 && y == 9;
            prev.Put(x, y, {0.2f, 0.2f, 0.2f, 1.0f});
            cur.Put(x, y, edge || flicker ? Vec4{0.7f, 0.7f, 0.7f, 1.0f} : Vec4{0.2f, 0.2f, 0.2f, 1.0f});
            hist.Put(x, y, {Hash(x + n * y), 0.0f, 0.0f, 1.0f});
        }
    }
    const float thr = 0.14f - 0.11f * 0.6f;
    const float decay = 0.92f;
    // While warming up (warm 0) nothing counts as motion: only the trail goes on fading.
    for (float warm : {1.0f, 0.0f}) {
        Img gpu = RunPass(shaders::kRevealFS, n, n,
                          {{"curTex", &cur, true}, {"prevTex", &prev, true}, {"histTex", &hist, true}},
                          [&](ffglex::FFGLShader& p) {
                              p.Set("texel", 1.0f / n, 1.0f / n);
                              p.Set("thr", thr);
                              p.Set("decay", decay);
                              p.Set("warm", warm);
                          });
        Img cpu(n, n);
        for (int y = 0; y < n; ++y) {
            for (int x = 0; x < n; ++x) {
                float count = 0.0f;
                for (int j = -1; j <= 1; ++j) {
                    for (int i = -1; i <= 1; ++i) {
                        const Vec4 c = cur.At(x + i, y + j), d = prev.At(x + i, y + j);
                        const float change = std::max(std::fabs(Luma(c[0], c[1], c[2]) - Luma(d[0], d[1], d[2])),
                                                      0.8f * std::fabs(c[3] - d[3]));
                        count += change >= thr ? 1.0f : 0.0f;
                    }
                }
                const float raw = Smoothstep(2.5f, 5.0f, count) * warm;
                const float hb = 0.5f * hist.At(x, y)[0] + 0.125f * (hist.At(x + 2, y)[0] + hist.At(x - 2, y)[0] +
                                                                      hist.At(x, y + 2)[0] + hist.At(x, y - 2)[0]);
                cpu.Put(x, y, {std::max(raw, hb * decay), raw, 0.0f, 1.0f});
            }
        }
        ExpectNear(gpu, cpu, 1e-5f, warm > 0.5f ? "reveal" : "reveal warming up");
        EXPECT_EQ(gpu.At(2, 9)[1], 0.0f) << "a single flickering pixel is noise";
        EXPECT_EQ(gpu.At(7, 5)[1], warm) << "inside a moving edge three pixels wide";
    }
}

// ---- Physics and inertia ---------------------------------------------------------------

TEST(PhysicsPass, StillFieldRelaxesVelocityAndSpring)
{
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
            Img gpu = RunPass(shaders::kPhysFS, 6, 4,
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
                EXPECT_NEAR(gpu.At(2, 2)[ch], expected[ch], 1e-4f) << "stage " << stage << " inertia " << inertia
                                                                   << " channel " << ch;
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
float FlowSignal(const Img& field, float qu, float qv)
{
    const Vec4 f = field.Sample(qu, qv);
    return 0.75f * f[1] + 0.25f * f[3];
}

std::array<float, 2> FlowGradient(const Img& field, float qu, float qv)
{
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
                  float inertia, int stage)
{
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

TEST(PhysicsPass, OpticalFlowOfAMovingPatternMatchesTheFormula)
{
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
            Img gpu = RunPass(shaders::kPhysFS, w, h,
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
TEST(PhysicsPass, FlowMapLeavesOutOnlyWindowsWhereTheFlowHasNoWeight)
{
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
            return RunPass(shaders::kPhysFS, w, h,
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

TEST(InertiaPass, GoldenAngleTapsWithDoubleCentreWeight)
{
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

TEST(InertiaPass, EachTapReadsItsOwnTexel)
{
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

// ---- Quiet map ---------------------------------------------------------------------------

// The map's promise, checked where it matters: from every point within reach of a texel it
// calls quiet, the effect's two reads (the wide mask and the figure's mask, both filtered)
// stay below the threshold. A figure pixel of the padded input, wide-mask texels just above
// and just below the threshold, and padding that is opaque (it must not count). The map at
// the field's size and three field texels to a map texel (14 rows do not divide by 3: map
// and field texels do not line up), spread as the engine spreads it.
TEST(QuietMap, QuietTexelsCannotReachTheFigure)
{
    const int fw = 24, fh = 14;   // field
    const int pw = 50, ph = 33;   // picture inside a padded 60 x 40 input
    const int iw = 60, ih = 40;
    const float maxU = static_cast<float>(pw) / iw, maxV = static_cast<float>(ph) / ih;
    const float threshold = 0.002f;
    Img field(fw, fh);
    field.Put(4, 3, {0.0f, 0.0f, 0.0025f, 0.0f});   // just above the threshold
    field.Put(17, 10, {0.0f, 0.0f, 0.0015f, 0.0f}); // below it: alone, no reason to run
    for (int k : {0, 1}) field.Put(12 + k, 6, {0.0f, 0.0f, 0.3f * (k + 1), 0.0f});

    struct Case {
        const char* name;
        int bodyRule;
        float faintAlpha;  // a picture pixel at (40, 8): only the luma key's floor sees it
        bool faintMatters;
    };
    const Case cases[] = {
        {"alpha", 0, 0.0015f, false},
        {"luma key", 1, 0.0015f, true},
    };
    // The engine spreads a reach of r field texels by r + 1, converted to map texels and
    // rounded up; spread 0 checks the map itself for lookups inside each texel.
    for (int step : {1, 3})
    for (int radius : {0, 2})
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ", spread " + std::to_string(radius) + ", step " + std::to_string(step));
        const int mw = (fw + step - 1) / step, mh = (fh + step - 1) / step;
        const int rx = (radius * mw + fw - 1) / fw, ry = (radius * mh + fh - 1) / fh;
        Img input(iw, ih);
        for (int y = 0; y < ih; ++y) {
            for (int x = 0; x < iw; ++x) {
                if (x >= pw || y >= ph) input.Put(x, y, {1.0f, 1.0f, 1.0f, 1.0f});  // padding
            }
        }
        input.Put(8, 25, {0.4f, 0.4f, 0.4f, 0.6f});
        input.Put(40, 8, {c.faintAlpha, c.faintAlpha, c.faintAlpha, c.faintAlpha});

        const Img map = RunPass(shaders::kQuietFS, mw, mh, {{"maskField", &field, true}, {"inputTexture", &input, true}},
                                [&](ffglex::FFGLShader& p) {
                                    p.Set("maxUV", maxU, maxV);
                                    p.SetInt("bodyRule", c.bodyRule);
                                    p.Set("threshold", threshold);
                                    p.Set("mapSize", static_cast<float>(mw), static_cast<float>(mh));
                                });
        const Img half = radius == 0 ? map : RunPass(shaders::kQuietSpreadFS, mw, mh, {{"src", &map, false}}, [&](ffglex::FFGLShader& p) {
            p.SetInt("horizontal", 1);
            p.SetInt("radius", rx);
        });
        const Img spread = radius == 0 ? map : RunPass(shaders::kQuietSpreadFS, mw, mh, {{"src", &half, false}}, [&](ffglex::FFGLShader& p) {
            p.SetInt("horizontal", 0);
            p.SetInt("radius", ry);
        });

        const float reach = radius == 0 ? 0.0f : radius - 1.0f;  // in field texels
        const float reachU = reach / fw, reachV = reach / fh;
        const float lastU = maxU - 0.5f / iw, lastV = maxV - 0.5f / ih;
        int quiet = 0, broken = 0;
        for (int ty = 0; ty < mh; ++ty) {
            for (int tx = 0; tx < mw; ++tx) {
                if (spread.At(tx, ty)[0] > 0.5f) continue;
                ++quiet;
                for (int j = 0; j <= 12 && broken < 4; ++j) {
                    for (int i = 0; i <= 12 && broken < 4; ++i) {
                        const float u = static_cast<float>(tx) / mw - reachU + (1.0f / mw + 2.0f * reachU) * i / 12.0f;
                        const float v = static_cast<float>(ty) / mh - reachV + (1.0f / mh + 2.0f * reachV) * j / 12.0f;
                        const float cu = std::clamp(u, 0.0f, 1.0f), cv = std::clamp(v, 0.0f, 1.0f);
                        const float wide = field.Sample(cu, cv)[2];
                        const float a = input.Sample(std::min(cu * maxU, lastU), std::min(cv * maxV, lastV))[3];
                        const bool runs = wide >= threshold || (c.bodyRule == 1 ? a >= 0.0001f : a >= threshold);
                        if (runs) {
                            ADD_FAILURE() << "texel " << tx << "," << ty << " is quiet, but at uv " << u << "," << v
                                          << " the wide mask is " << wide << " and alpha " << a;
                            ++broken;
                        }
                    }
                }
            }
        }
        // Far from everything (and beside the opaque padding) the map is quiet; next to
        // the figure pixel, the strong and the just-above wide-mask texels it is not.
        const auto at = [&](int fx, int fy) { return spread.At(fx * mw / fw, fy * mh / fh)[0]; };
        EXPECT_GT(quiet, step == 1 ? mw * mh / 4 : 0);
        EXPECT_LT(spread.At(mw - 1, mh - 1)[0], 0.5f) << "the padding counted";
        EXPECT_GT(at(8 * fw / pw, 25 * fh / ph), 0.5f);
        EXPECT_GT(at(4, 3), 0.5f);
        EXPECT_GT(at(12, 6), 0.5f);
        if (step == 1) {
            EXPECT_LT(at(17, 10), 0.5f) << "a wide mask below the threshold needs no run";
        }
        EXPECT_EQ(at(40 * fw / pw, 8 * fh / ph) > 0.5f, c.faintMatters);
    }

    // The whole picture as the figure: never quiet.
    Img input(iw, ih);
    const Img all = RunPass(shaders::kQuietFS, fw, fh, {{"maskField", &field, true}, {"inputTexture", &input, true}},
                            [&](ffglex::FFGLShader& p) {
                                p.Set("maxUV", maxU, maxV);
                                p.SetInt("bodyRule", 2);
                                p.Set("threshold", threshold);
                                p.Set("mapSize", static_cast<float>(fw), static_cast<float>(fh));
                            });
    for (int ty = 0; ty < fh; ++ty) {
        for (int tx = 0; tx < fw; ++tx) {
            EXPECT_GT(all.At(tx, ty)[0], 0.5f);
        }
    }
}

// ---- Sizes -----------------------------------------------------------------------------

TEST(Sizes, FieldRenderPreEchoAndStateSizes)
{
    EXPECT_EQ(fx::FieldHeight(1920, 1080), 270);
    EXPECT_EQ(fx::FieldHeight(1080, 1920), 853);
    EXPECT_EQ(fx::FieldHeight(4000, 100), 16);
    EXPECT_EQ(fx::FieldHeight(0, 0), 480);

    struct RenderCase {
        int w, h;
        float option;
        bool present;
        fx::Size2 size;
    };
    const RenderCase render[] = {
        {1920, 1080, 0, true, {1920, 1080}},  // Auto: full size up to about 9.8 MP
        {3840, 2160, 0, true, {3840, 2160}},
        {7680, 4320, 0, true, {3840, 2160}},  // Auto scales to 8,294,400 pixels
        {1920, 1080, 1, true, {1920, 1080}},  // Full
        {1920, 1080, 2, true, {1440, 810}},   // 75%
        {1920, 1080, 3, true, {960, 540}},    // 50%
        {1920, 1080, 3, false, {1920, 1080}}, // no Render_Scale: Auto
        {20, 10, 3, true, {16, 16}},          // at least 16
    };
    for (const RenderCase& c : render) {
        const float s = fx::RenderScaleFor(c.option, c.present, c.w, c.h);
        EXPECT_EQ(fx::RenderSize(c.w, c.h, s), c.size) << c.w << "x" << c.h << " option " << c.option;
    }
    EXPECT_FLOAT_EQ(fx::RenderScaleFor(0, true, 5120, 2880), 0.75f);

    struct PreCase {
        int w, h;
        fx::Size2 size;
    };
    for (const PreCase& c : {PreCase{1920, 1080, {1280, 720}}, PreCase{1280, 720, {1280, 720}},
                             PreCase{640, 360, {640, 360}}, PreCase{3840, 2160, {1357, 763}},
                             PreCase{1440, 810, {1280, 720}}}) {
        EXPECT_EQ(fx::PreSize(c.w, c.h, 0.5f, 1036800.0, {}), c.size) << c.w << "x" << c.h;
    }
    EXPECT_EQ(fx::PreSize(1920, 1080, 0.5f, 1036800.0, {64, 32}), (fx::Size2{64, 32}));

    EXPECT_EQ(fx::BudgetedSize(1920, 1080, 0.5f), (fx::Size2{960, 540}));
    EXPECT_EQ(fx::BudgetedSize(3840, 2160, 1.0f), (fx::Size2{1920, 1080}));
    EXPECT_EQ(fx::BudgetedSize(10, 10, 0.5f), (fx::Size2{8, 8}));
}

TEST(Sizes, StepTimeIsClampedAndDefaultsToOneSixtieth)
{
    EXPECT_FLOAT_EQ(fx::StepDt(false, 0.0, 5.0), 1.0f / 60.0f);
    EXPECT_FLOAT_EQ(fx::StepDt(true, 5.0, 5.0), 1.0f / 60.0f);  // host time standing still
    EXPECT_FLOAT_EQ(fx::StepDt(true, 5.0, 4.0), 1.0f / 60.0f);  // clock went back
    EXPECT_FLOAT_EQ(fx::StepDt(true, 5.0, 7.0), 1.0f / 15.0f);  // a 2 s gap
    EXPECT_FLOAT_EQ(fx::StepDt(true, 5.0, 5.001), 1.0f / 240.0f);
    EXPECT_FLOAT_EQ(fx::StepDt(true, 5.0, 5.02), static_cast<float>(5.02 - 5.0));
}

// The engine's own clocks in a layer left running for days. The physics step (and the echo
// and state ages, which are differences of host times in double as well) keeps its
// resolution at any host time; the debris clock and the bar count stay small by wrapping,
// so their steps stay whole.
TEST(Sizes, EngineClocksKeepTheirStepAtAnyAge)
{
    const float frameStep = 1.0f / 60.0f;
    for (const double hours : {1.0, 24.0, 1000.0, 1e6}) {
        const double start = hours * 3600.0;
        for (int k = 0; k < 60; ++k) {
            EXPECT_NEAR(fx::StepDt(true, start + k / 60.0, start + (k + 1) / 60.0), frameStep, 1e-6) << hours << " h";
        }
    }
    // The debris clock just below its wrap: every step within 5 % of the frame's.
    float debris = fx::DebrisSystem::kClockWrap - 1.0f;
    for (int k = 0; k < 120; ++k) {
        const float next = fx::DebrisSystem::AdvanceClock(debris, frameStep);
        const float step = next >= debris ? next - debris : next + fx::DebrisSystem::kClockWrap - debris;
        EXPECT_NEAR(step, frameStep, 0.05f * frameStep) << k;
        debris = next;
    }
    // The bar count wraps before beatClock loses its phase: a step of a 240 bpm bar at 60 fps
    // (1/60 bar) is kept within 5 % right below the wrap, and the wrap itself is defined.
    int bars = fx::kBarCountPeriod - 1;
    EXPECT_EQ(fx::NextBarCount(bars, 0.5f, 0.2f), bars) << "a fall of less than half a bar";
    for (int k = 0; k < 59; ++k) {
        const float phase = k / 60.0f, next = (k + 1) / 60.0f;
        const float step = (static_cast<float>(bars) + next) - (static_cast<float>(bars) + phase);
        EXPECT_NEAR(step, 1.0f / 60.0f, 0.05f / 60.0f) << k;
    }
    bars = fx::NextBarCount(bars, 0.99f, 0.01f);
    EXPECT_EQ(bars, 0);
    EXPECT_EQ(fx::NextBarCount(bars, 0.99f, 0.01f), 1);
}

// ---- FXBase driven like a host ----------------------------------------------------------

const char* const kEchoStateProbe = R"glsl(
// Echo frames newest first in r, g, b, a; state counts draws (r) and sums stateIter (g).
// No inertia displacement.
vec4 fxState(vec2 uv)
{
    return texture(stateTex, uv) + vec4(1.0, float(stateIter), 0.0, 0.0);
}
void main()
{
    vec2 uv = i_uv / maxUV;
    fragColor = vec4(texture(echoTex0, uv).r, texture(echoTex1, uv).r, texture(echoTex2, uv).r,
                     texture(echoTex3, uv).r);
}
)glsl";

Img Uniform(int w, int h, Vec4 c)
{
    Img img(w, h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            img.Put(x, y, c);
        }
    }
    return img;
}

// A smooth opaque gradient: an upscaled half-size copy stays close to it.
Img Gradient(int w, int h)
{
    Img img(w, h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            img.Put(x, y, {img.U(x), img.V(y), 0.5f, 1.0f});
        }
    }
    return img;
}

// An opaque box spanning x in cx +- 0.1 and y in 0.2..0.8 of the picture.
Img Box(int w, int h, float cx)
{
    Img img(w, h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const bool inside = std::fabs(img.U(x) - cx) < 0.1f && img.V(y) > 0.2f && img.V(y) < 0.8f;
            img.Put(x, y, inside ? Vec4{0.7f, 0.6f, 0.5f, 1.0f} : Vec4{0, 0, 0, 0});
        }
    }
    return img;
}

TEST(Pipeline, NoInputFailsWithoutTouchingAnything)
{
    ProbeEffect effect;
    ASSERT_TRUE(InitGL(effect, 32, 18));
    HostFrame frame(32, 18);
    ProcessOpenGLStruct empty{0, nullptr, 0};
    FFGLTextureStruct* none[1] = {nullptr};
    ProcessOpenGLStruct missing{1, none, 0};
    std::vector<std::string> violations;
    EXPECT_EQ(HostFrameCall(effect, frame, &empty, 0.0, &violations), FF_FAIL);
    EXPECT_EQ(HostFrameCall(effect, frame, &missing, 0.0, &violations), FF_FAIL);
    EXPECT_FALSE(effect.P().fieldA.Valid()) << "no target is made for a frame without input";
    EXPECT_TRUE(violations.empty()) << violations.front();
    effect.DeInitGL();
}

TEST(Pipeline, ReleaseDeletesEveryObjectAndMayRepeat)
{
    Context();
    HostFrame frame(96, 8);
    HostInput input(Box(96, 8, 0.5f));
    const host::LiveObjects before = host::ListLiveObjects();
    {
        ProbeOptions options;
        options.source = kEchoStateProbe;
        options.history = 2;
        options.state = true;
        ProbeEffect effect(options);
        ASSERT_TRUE(InitGL(effect, 96, 8));
        // Every optional path at once: stabiliser, reveal, echo, state and the blit.
        effect.SetParam("Motion_Mode", 1.0f);
        effect.SetParam("Render_Scale", 3.0f);
        for (int k = 0; k < 2; ++k) {
            ASSERT_EQ(HostFrameCall(effect, frame, input.process.Get(), k / 60.0), FF_SUCCESS);
        }
        ASSERT_TRUE(effect.P().revealHist.Exists());
        ASSERT_NE(effect.P().sceneTarget, nullptr);
        effect.DeInitGL();
        effect.DeInitGL();  // a failed set-up releases twice
        EXPECT_EQ(effect.P().fieldSize, (fx::Size2{0, 0}));
        // Checked while the instance still lives: the release, not the destructor, frees.
        const std::vector<std::string> left = host::NewObjects(before, host::ListLiveObjects());
        EXPECT_TRUE(left.empty()) << left.front();
    }
}

TEST(Pipeline, FullFrameScopeMakesTheWholePictureFigure)
{
    ProbeEffect effect;
    ASSERT_TRUE(InitGL(effect, 64, 36));
    effect.SetParam("Scope", 0.0f);  // "Full Frame"
    HostFrame frame(64, 36);
    HostInput input(Uniform(64, 36, {0.0f, 0.0f, 0.0f, 0.0f}));  // empty input
    for (int k = 0; k < 3; ++k) {
        ASSERT_EQ(HostFrameCall(effect, frame, input.process.Get(), k / 60.0), FF_SUCCESS);
    }
    EXPECT_FALSE(effect.P().stabActive) << "Full Frame runs no stabiliser";
    const Img field = ReadTarget(effect.P().maskSmooth.Newest().fbo, 480, 270);
    for (size_t i = 0; i < field.px.size(); i += 4) {
        ASSERT_EQ(field.px[i], 1.0f);
        ASSERT_NEAR(field.px[i + 1], 1.0f, 1e-3f);
        ASSERT_NEAR(field.px[i + 2], 1.0f, 1e-3f);
    }
    effect.DeInitGL();
}

TEST(Pipeline, ResizeRecreatesFieldTargetsOnlyWhenTheAspectChanges)
{
    ProbeEffect effect;
    ASSERT_TRUE(InitGL(effect, 128, 72));
    HostInput input(Gradient(64, 36));
    auto frameAt = [&](int w, int h, double t) {
        const FFGLViewportStruct vp{0, 0, static_cast<GLuint>(w), static_cast<GLuint>(h)};
        effect.Resize(&vp);
        HostFrame frame(w, h);
        ASSERT_EQ(HostFrameCall(effect, frame, input.process.Get(), t), FF_SUCCESS);
    };
    fx::PipelineState& p = effect.P();
    frameAt(128, 72, 0.0);
    frameAt(128, 72, 1.0 / 60);
    frameAt(128, 72, 2.0 / 60);
    EXPECT_EQ(p.fieldSize, (fx::Size2{480, 270}));
    EXPECT_TRUE(p.smoothingWarm.Done());
    const GLuint fieldTexture = p.fieldA.texture;
    const GLuint motionTexture = p.motionHist.Newest().texture;
    const int index = p.maskSmooth.index;

    frameAt(192, 108, 3.0 / 60);  // same aspect ratio: nothing is re-created
    EXPECT_EQ(p.fieldA.texture, fieldTexture);
    EXPECT_EQ(p.motionHist.Older().texture, motionTexture);
    EXPECT_TRUE(p.smoothingWarm.Done() && p.motionWarm.Done() && p.physicsWarm.Done());
    EXPECT_EQ(p.maskSmooth.index, index ^ 1);

    frameAt(108, 192, 4.0 / 60);  // new aspect ratio: re-created, histories restarted
    EXPECT_EQ(p.fieldSize, (fx::Size2{480, 853}));
    EXPECT_EQ(p.fieldA.height, 853);
    EXPECT_EQ(p.maskSmooth.Newest().height, 853);
    EXPECT_EQ(p.phys.Newest().height, 853);
    EXPECT_EQ(p.smoothingWarm.counter, 1);
    EXPECT_EQ(p.motionWarm.counter, 1);
    EXPECT_EQ(p.physicsWarm.counter, 1);
    EXPECT_EQ(p.maskSmooth.index, index) << "pair indices are never reset";
    // The first frames after the restart hold no physics yet.
    const Img phys = ReadTarget(p.phys.Newest().fbo, 480, 853);
    for (size_t i = 0; i < phys.px.size(); ++i) {
        ASSERT_EQ(phys.px[i], 0.0f) << "texel " << i / 4 << " channel " << i % 4;
    }

    // The flow map has a texel per 4 x 4 field texels and its rows one per field row: a field
    // one row taller, 269 to 270, keeps the map's 68 rows but not the rows' height.
    for (const int h : {269, 270, 266}) {
        frameAt(480, h, 5.0 / 60);
        EXPECT_EQ(p.fieldSize.h, h);
        EXPECT_EQ(p.flowRows.height, h) << "field height " << h;
        EXPECT_EQ(p.flowMap.width, 120);
        EXPECT_EQ(p.flowMap.height, (h + 3) / 4) << "field height " << h;
    }
    effect.DeInitGL();
}

TEST(Pipeline, BlitPathAndItsFallbackToTheDirectPath)
{
    Context();
    const Img picture = Gradient(64, 36);
    HostFrame frame(64, 36);
    HostInput input(picture);

    ProbeEffect direct;
    ASSERT_TRUE(InitGL(direct, 64, 36));
    direct.SetParam("Render_Scale", 1.0f);  // "Full"
    // No stabiliser: under a reduced render scale its copy would be reduced too.
    direct.SetParam("Edge_Smooth", 0.0f);
    ASSERT_EQ(HostFrameCall(direct, frame, input.process.Get(), 0.0), FF_SUCCESS);
    EXPECT_EQ(direct.P().sceneTarget, nullptr) << "Full acquires no scene target";
    const Img full = frame.Read();
    direct.DeInitGL();

    ProbeEffect halved;
    ASSERT_TRUE(InitGL(halved, 64, 36));
    halved.SetParam("Render_Scale", 3.0f);  // "50%"
    halved.SetParam("Edge_Smooth", 0.0f);
    std::vector<std::string> violations;
    ASSERT_EQ(HostFrameCall(halved, frame, input.process.Get(), 0.0, &violations), FF_SUCCESS);
    ASSERT_NE(halved.P().sceneTarget, nullptr);
    EXPECT_EQ(halved.P().sceneSize, (fx::Size2{32, 18}));
    EXPECT_EQ(halved.P().sceneTarget->target.width, 32);
    // A half-size copy scaled back up: within a texel step of the gradient plus 8 bits.
    ExpectNear(frame.Read(), full, 1.0f / 32 + 2.0f / 255, "blit");
    halved.DeInitGL();

    ProbeOptions broken;
    broken.brokenBlit = true;
    ProbeEffect fallback(broken);
    ASSERT_TRUE(InitGL(fallback, 64, 36));
    fallback.SetParam("Render_Scale", 3.0f);
    fallback.SetParam("Edge_Smooth", 0.0f);
    for (int k = 0; k < 3; ++k) {
        ASSERT_EQ(HostFrameCall(fallback, frame, input.process.Get(), k / 60.0, &violations), FF_SUCCESS);
    }
    EXPECT_TRUE(fallback.P().failures.Off(fx::Feature::kBlitProgram));
    EXPECT_EQ(fallback.blitSourceRequests, 1) << "a failed compile is not retried every frame";
    EXPECT_EQ(fallback.P().sceneTarget, nullptr);
    EXPECT_EQ(fallback.P().sceneSize, (fx::Size2{0, 0}));
    ExpectNear(frame.Read(), full, 0.0f, "direct fallback at full size");
    // A new GL set-up tries again.
    fallback.DeInitGL();
    EXPECT_FALSE(fallback.P().failures.Off(fx::Feature::kBlitProgram));
    ASSERT_TRUE(InitGL(fallback, 64, 36));
    ASSERT_EQ(HostFrameCall(fallback, frame, input.process.Get(), 1.0, &violations), FF_SUCCESS);
    EXPECT_EQ(fallback.blitSourceRequests, 2);
    fallback.DeInitGL();
    EXPECT_TRUE(violations.empty()) << violations.front();
}

TEST(Pipeline, InstancesShareOneSceneTargetPerContextAndSize)
{
    Context();
    const size_t before = fx::SharedTargetCount();
    HostFrame frame(64, 36);
    HostInput input(Gradient(64, 36));
    ProbeEffect a, b;
    ASSERT_TRUE(InitGL(a, 64, 36));
    ASSERT_TRUE(InitGL(b, 64, 36));
    a.SetParam("Render_Scale", 3.0f);
    b.SetParam("Render_Scale", 3.0f);
    ASSERT_EQ(HostFrameCall(a, frame, input.process.Get(), 0.0), FF_SUCCESS);
    ASSERT_EQ(HostFrameCall(b, frame, input.process.Get(), 0.0), FF_SUCCESS);
    ASSERT_NE(a.P().sceneTarget, nullptr);
    EXPECT_EQ(a.P().sceneTarget, b.P().sceneTarget);
    EXPECT_EQ(a.P().sceneTarget->references, 2);
    EXPECT_EQ(fx::SharedTargetCount(), before + 1);

    const GLuint texture = b.P().sceneTarget->target.texture;
    a.DeInitGL();
    ASSERT_NE(b.P().sceneTarget, nullptr);
    EXPECT_EQ(b.P().sceneTarget->references, 1);
    EXPECT_TRUE(glIsTexture(texture)) << "the other holder's target stays alive";
    b.DeInitGL();
    EXPECT_EQ(fx::SharedTargetCount(), before);
    EXPECT_FALSE(glIsTexture(texture));
}

TEST(SharedTargets, NeverHandedToAnotherContext)
{
    Context();
    fx::SharedTarget* first = nullptr;
    fx::SharedTarget* second = nullptr;
    fx::SharedTarget* third = nullptr;
    ASSERT_TRUE(fx::AcquireSharedTarget(first, 24, 12));
    ASSERT_TRUE(fx::AcquireSharedTarget(third, 24, 12));
    EXPECT_EQ(first, third);
    {
        host::HeadlessGL other;
        std::string error;
        ASSERT_TRUE(other.Create(&error)) << error;
        ASSERT_TRUE(fx::AcquireSharedTarget(second, 24, 12));
        EXPECT_NE(first, second);
        fx::ReleaseSharedTarget(second);
        EXPECT_EQ(second, nullptr);
        Context();
    }
    // Re-acquiring the same size keeps the entry; a new size moves to another entry.
    fx::SharedTarget* kept = first;
    ASSERT_TRUE(fx::AcquireSharedTarget(first, 24, 12));
    EXPECT_EQ(first, kept);
    ASSERT_TRUE(fx::AcquireSharedTarget(first, 20, 10));
    EXPECT_NE(first, kept);
    EXPECT_EQ(third->references, 1);
    // A table of another format at the same size is an entry of its own, without the
    // depth buffer pictures get.
    fx::SharedTarget* table = nullptr;
    ASSERT_TRUE(fx::AcquireSharedTarget(table, 24, 12, GL_RG32F));
    EXPECT_NE(table, third);
    EXPECT_EQ(table->target.format, static_cast<GLenum>(GL_RG32F));
    EXPECT_EQ(table->target.rbo, 0u);
    EXPECT_NE(third->target.rbo, 0u);
    fx::ReleaseSharedTarget(table);
    fx::ReleaseSharedTarget(first);
    fx::ReleaseSharedTarget(third);
    fx::ReleaseSharedTarget(third);  // releasing nothing is harmless
}

TEST(Pipeline, EchoRingCadenceOrderAndStateIterations)
{
    ProbeOptions options;
    options.source = kEchoStateProbe;
    options.history = 2;
    options.state = true;
    options.stateIterations = 3;
    ProbeEffect effect(options);
    // A wide host keeps the analysis field small (480 x 40) and the test quick.
    ASSERT_TRUE(InitGL(effect, 96, 8));
    HostFrame frame(96, 8);
    HostInput input(Uniform(96, 8, {0, 0, 0, 1}));
    fx::PipelineState& p = effect.P();

    // The ring as the capture rule describes it, kept here in parallel.
    struct Slot {
        float red = 0.0f;
    } slots[2];
    int write = 0;
    bool captured = false;
    double last = 0.0;
    auto expectFrame = [&](int k, double now, bool pause) {
        const float red = static_cast<float>(k % 31) * 8.0f / 255.0f;
        input.Update(Uniform(96, 8, {red, 0, 0, 1}));
        const bool fresh = !captured || now < last || now - last > 1.5;
        if (fresh) {
            slots[0].red = slots[1].red = red;
            write = 0;
            last = now;
            captured = true;
        } else if (now - last >= static_cast<double>(0.1f)) {  // the delay is kept as a float
            slots[write].red = red;
            write = (write + 1) % 2;
            last = now;
        }
        std::vector<std::string> violations;
        ASSERT_EQ(HostFrameCall(effect, frame, input.process.Get(), now, &violations), FF_SUCCESS);
        EXPECT_TRUE(violations.empty()) << violations.front();
        EXPECT_EQ(p.echoWriteIndex, write) << "frame " << k;
        const float newest = slots[(write + 1) % 2].red;
        const float before = slots[write].red;
        const Vec4 out = frame.Read().At(5, 4);
        EXPECT_NEAR(out[0], newest, 1e-6f) << "echoTex0 is the newest capture, frame " << k;
        EXPECT_NEAR(out[1], before, 1e-6f) << "frame " << k;
        EXPECT_NEAR(out[2], before, 1e-6f) << "with two slots echoTex2 repeats the oldest";
        EXPECT_NEAR(out[3], before, 1e-6f);
        (void)pause;
    };
    int k = 0;
    double now = 0.0;
    for (; k < 14; ++k) {
        now = k / 60.0;
        expectFrame(k, now, false);
    }
    EXPECT_EQ(p.echoSize, (fx::Size2{48, 8}));

    // Three state draws per frame from a cleared state: 14 frames without a restart.
    EXPECT_EQ(p.stateSize, (fx::Size2{96, 8}));
    const Img state = ReadTarget(p.state.Newest().fbo, 96, 8);
    EXPECT_EQ(state.At(3, 3)[0], 3.0f * 14);
    EXPECT_EQ(state.At(3, 3)[1], (0.0f + 1.0f + 2.0f) * 14);
    EXPECT_FLOAT_EQ(p.stateDt, 1.0f / 60.0f);

    // A 2-second pause: the ring is refilled with the current frame and the state cleared.
    now += 2.0;
    expectFrame(k++, now, true);
    EXPECT_EQ(ReadTarget(p.state.Newest().fbo, 96, 8).At(3, 3)[0], 3.0f);
    EXPECT_FLOAT_EQ(p.stateDt, 1.0f / 60.0f);
    effect.DeInitGL();
}

TEST(Pipeline, RevealModeRestartsOnlyTheRevealHistory)
{
    ProbeEffect effect;
    ASSERT_TRUE(InitGL(effect, 240, 8));  // field 480 x 16
    HostFrame frame(240, 8);
    HostInput input(Box(240, 8, 0.5f));
    fx::PipelineState& p = effect.P();
    double t = 0.0;
    auto run = [&](int frames) {
        for (int i = 0; i < frames; ++i, t += 1.0 / 60) {
            ASSERT_EQ(HostFrameCall(effect, frame, input.process.Get(), t), FF_SUCCESS);
        }
    };
    run(3);
    EXPECT_TRUE(p.stabActive);
    EXPECT_TRUE(p.stabWarm.Done());
    EXPECT_FALSE(p.revealHist.Exists()) << "made only when the reveal mode first needs it";

    effect.SetParam("Motion_Mode", 1.0f);
    run(1);
    EXPECT_TRUE(p.revealActive);
    EXPECT_TRUE(p.revealHist.Exists());
    EXPECT_EQ(p.revealWarm.counter, 1) << "the reveal history starts with a warm-up";
    EXPECT_TRUE(p.stabWarm.Done()) << "the stabiliser's history goes on";
    run(2);
    EXPECT_TRUE(p.revealWarm.Done());

    // Off for a frame and on again: only the reveal history restarts.
    effect.SetParam("Motion_Mode", 0.0f);
    run(1);
    EXPECT_FALSE(p.revealActive);
    effect.SetParam("Motion_Mode", 1.0f);
    run(1);
    EXPECT_EQ(p.revealWarm.counter, 1);
    EXPECT_TRUE(p.stabWarm.Done());

    // Edge_Smooth 0 in the reveal mode: the stabiliser still runs for the reveal pass.
    effect.SetParam("Edge_Smooth", 0.0f);
    run(1);
    EXPECT_TRUE(p.stabActive);
    // Without reveal mode and smoothing the stage stops; a later start warms up again.
    effect.SetParam("Motion_Mode", 0.0f);
    run(1);
    EXPECT_FALSE(p.stabActive);
    effect.SetParam("Edge_Smooth", 0.8f);
    run(1);
    EXPECT_EQ(p.stabWarm.counter, 1);
    effect.DeInitGL();
}

// Optional inputs that are missing read 0 from their own, empty unit, never the host's
// input on unit 0: the reveal mask after its program failed to compile (the wrapper then
// shows the input), and the pre-pass directions after the pre target could not be made.
const char* const kGreenProbe = R"glsl(
// A constant effect colour, so the reveal mix shows which side it took. No inertia.
void main()
{
    fragColor = vec4(0.0, 1.0, 0.0, 1.0);
}
)glsl";

const char* const kPreReadProbe = R"glsl(
// Shows the pre-pass texture (no inertia displacement).
vec4 fxPre(vec2 uv)
{
    return vec4(0.25, 0.5, 0.75, 1.0);
}
void main()
{
    fragColor = vec4(texture(preTex, i_uv / maxUV).rgb, 1.0);
}
)glsl";

TEST(Pipeline, MissingOptionalTexturesReadZero)
{
    const Vec4 red{1.0f, 0.0f, 0.0f, 1.0f};
    {
        SCOPED_TRACE("reveal program failed");
        ProbeOptions options;
        options.source = kGreenProbe;
        ProbeEffect effect(options);
        ASSERT_TRUE(InitGL(effect, 32, 18));
        effect.P().failures.FailUntilRelease(fx::Feature::kRevealProgram);
        effect.SetParam("Motion_Mode", 1.0f);
        HostFrame frame(32, 18);
        HostInput input(Uniform(32, 18, red));
        std::vector<std::string> violations;
        for (int k = 0; k < 3; ++k) {
            ASSERT_EQ(HostFrameCall(effect, frame, input.process.Get(), k / 60.0, &violations), FF_SUCCESS);
        }
        EXPECT_FALSE(effect.P().revealHist.Exists());
        const Img out = frame.Read();
        for (int c = 0; c < 4; ++c) {
            EXPECT_NEAR(out.At(16, 9)[c], red[c], 1.0f / 255) << "no reveal mask: the input shows, channel " << c;
        }
        EXPECT_TRUE(violations.empty()) << violations.front();
        effect.DeInitGL();
    }
    {
        SCOPED_TRACE("pre target failed");
        GLint maxSide = 0;
        Context();
        glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxSide);
        ProbeOptions options;
        options.source = kPreReadProbe;
        options.preFixedSide = maxSide + 1;  // refused before any GL object is made
        ProbeEffect effect(options);
        ASSERT_TRUE(InitGL(effect, 32, 18));
        HostFrame frame(32, 18);
        HostInput input(Uniform(32, 18, red));
        std::vector<std::string> violations;
        ASSERT_EQ(HostFrameCall(effect, frame, input.process.Get(), 0.0, &violations), FF_SUCCESS);
        EXPECT_FALSE(effect.P().preTarget.Valid());
        const Vec4 got = frame.Read().At(16, 9);
        EXPECT_EQ(got[0], 0.0f) << "no pre target: directions read 0";
        EXPECT_EQ(got[1], 0.0f);
        EXPECT_EQ(got[2], 0.0f);
        EXPECT_TRUE(violations.empty()) << violations.front();
        effect.DeInitGL();
    }
}

// A creation that failed part-way leaves the first field targets made and the recorded size
// old. Back at that size every field target must be made again: no pass may draw into
// framebuffer 0 or read texture 0 while the frame reports success.
TEST(Pipeline, FieldTargetsMissingAfterAPartialFailureAreMadeAgain)
{
    ProbeEffect effect;
    ASSERT_TRUE(InitGL(effect, 64, 36));
    HostFrame frame(64, 36);
    HostInput input(Box(64, 36, 0.5f));
    ASSERT_EQ(HostFrameCall(effect, frame, input.process.Get(), 0.0), FF_SUCCESS);
    fx::PipelineState& p = effect.P();
    // What a failed smoothing-pair creation at another size leaves: fieldA and fieldB made,
    // the rest released, the old size recorded.
    p.maskSmooth.Release();
    p.motionHist.Release();
    p.phys.Release();
    p.physV.Release();
    while (glGetError() != GL_NO_ERROR) {
    }
    std::vector<std::string> violations;
    ASSERT_EQ(HostFrameCall(effect, frame, input.process.Get(), 1.0 / 60, &violations), FF_SUCCESS);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    EXPECT_TRUE(p.maskSmooth.Exists());
    EXPECT_TRUE(p.motionHist.Exists());
    EXPECT_TRUE(p.phys.Exists());
    EXPECT_TRUE(p.physV.Exists());
    EXPECT_TRUE(violations.empty()) << violations.front();
    effect.DeInitGL();
}

// A host that leaves a pixel-unpack buffer bound: target storage is still specified from
// client memory (a null pointer would be an offset into the host's small buffer and fail),
// and the host's binding is in force again afterwards.
TEST(Pipeline, HostUnpackBufferIsNotReadAndStaysBound)
{
    ProbeEffect effect;
    ASSERT_TRUE(InitGL(effect, 32, 18));
    HostFrame frame(32, 18);
    const Img picture = Box(32, 18, 0.5f);
    HostInput input(picture);
    GLuint pbo = 0;
    glGenBuffers(1, &pbo);
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, pbo);
    const unsigned char bytes[16] = {255, 255, 255, 255, 255, 255, 255, 255};
    glBufferData(GL_PIXEL_UNPACK_BUFFER, sizeof(bytes), bytes, GL_STATIC_DRAW);
    while (glGetError() != GL_NO_ERROR) {
    }
    EXPECT_EQ(HostFrameCall(effect, frame, input.process.Get(), 0.0), FF_SUCCESS);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    GLint bound = 0;
    glGetIntegerv(GL_PIXEL_UNPACK_BUFFER_BINDING, &bound);
    EXPECT_EQ(static_cast<GLuint>(bound), pbo);
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    EXPECT_TRUE(effect.P().maskSmooth.Exists());
    const Img out = frame.Read();
    for (int c = 0; c < 4; ++c) {
        EXPECT_NEAR(out.At(16, 9)[c], picture.At(16, 9)[c], 1.0f / 255) << c;
    }
    glDeleteBuffers(1, &pbo);
    effect.DeInitGL();
}

// The reveal history that restarts when the reveal mode comes back is empty: warm 0 holds
// new motion back, and an old trail must not fade in instead.
TEST(Pipeline, RevealRestartStartsFromAnEmptyHistory)
{
    ProbeEffect effect;
    ASSERT_TRUE(InitGL(effect, 96, 16));
    HostFrame frame(96, 16);
    HostInput input(Box(96, 16, 0.3f));
    fx::PipelineState& p = effect.P();
    effect.SetParam("Motion_Mode", 1.0f);
    effect.SetParam("Motion_Decay", 0.99f);
    double t = 0.0;
    for (int k = 0; k < 6; ++k, t += 1.0 / 60) {
        input.Update(Box(96, 16, 0.3f + 0.08f * static_cast<float>(k)));  // the box moves
        ASSERT_EQ(HostFrameCall(effect, frame, input.process.Get(), t), FF_SUCCESS);
    }
    auto trail = [&] {
        const Img hist = ReadTarget(p.revealHist.Newest().fbo, p.stabSize.w, p.stabSize.h);
        float most = 0.0f;
        for (size_t i = 0; i < hist.px.size(); i += 4) most = std::max(most, hist.px[i]);
        return most;
    };
    ASSERT_GT(trail(), 0.5f) << "the fixture must leave a trail";
    effect.SetParam("Motion_Mode", 0.0f);
    ASSERT_EQ(HostFrameCall(effect, frame, input.process.Get(), t), FF_SUCCESS);
    t += 1.0 / 60;
    effect.SetParam("Motion_Mode", 1.0f);
    ASSERT_EQ(HostFrameCall(effect, frame, input.process.Get(), t), FF_SUCCESS);
    EXPECT_EQ(trail(), 0.0f) << "a restarted reveal history holds no old trail";
    effect.DeInitGL();
}

TEST(Pipeline, RevealThresholdFollowsMotionSens)
{
    // The engine sends the reveal pass thr = 0.14 - 0.11 Motion_Sens: 0.074 at the default
    // 0.6, 0.129 at 0.1. An opaque grey that steps by 18/255 (0.0706) or 19/255 (0.0745)
    // between two frames is below or above 0.074; 34/255 (0.133) clears 0.129, 32/255 not.
    struct Case {
        float sens;
        int step;
        float raw;
    };
    const Case cases[] = {{0.6f, 18, 0.0f}, {0.6f, 19, 1.0f}, {0.1f, 32, 0.0f}, {0.1f, 34, 1.0f}};
    ProbeEffect effect;
    ASSERT_TRUE(InitGL(effect, 16, 8));
    HostFrame frame(16, 8);
    effect.SetParam("Motion_Mode", 1.0f);
    const Vec4 base = {100.0f / 255.0f, 100.0f / 255.0f, 100.0f / 255.0f, 1.0f};
    HostInput input(Uniform(16, 8, base));
    fx::PipelineState& p = effect.P();
    int k = 0;
    for (const Case& c : cases) {
        effect.SetParam("Motion_Sens", c.sens);
        // Two frames of the base grey: the stabilised pair holds it twice.
        input.Update(Uniform(16, 8, base));
        for (int i = 0; i < 2; ++i, ++k) {
            ASSERT_EQ(HostFrameCall(effect, frame, input.process.Get(), k / 60.0), FF_SUCCESS);
        }
        ASSERT_TRUE(p.revealWarm.Done());
        const float grey = static_cast<float>(100 + c.step) / 255.0f;
        input.Update(Uniform(16, 8, {grey, grey, grey, 1.0f}));
        ASSERT_EQ(HostFrameCall(effect, frame, input.process.Get(), k++ / 60.0), FF_SUCCESS);
        const Img reveal = ReadTarget(p.revealHist.Newest().fbo, 16, 8);
        for (int y = 0; y < 8; ++y) {
            for (int x = 0; x < 16; ++x) {
                ASSERT_EQ(reveal.At(x, y)[1], c.raw) << "Motion_Sens " << c.sens << " step " << c.step << "/255";
            }
        }
    }
    effect.DeInitGL();
}

// Mean spring displacement (x) and body velocity (x) over the field texels inside the figure.
std::pair<float, float> FigureMotion(fx::PipelineState& p)
{
    const Img phys = ReadTarget(p.phys.Newest().fbo, p.fieldSize.w, p.fieldSize.h);
    const Img mask = ReadTarget(p.maskSmooth.Newest().fbo, p.fieldSize.w, p.fieldSize.h);
    double d = 0.0, v = 0.0;
    int n = 0;
    for (int y = 0; y < phys.h; ++y) {
        for (int x = 0; x < phys.w; ++x) {
            if (mask.At(x, y)[1] > 0.5f) {
                v += phys.At(x, y)[0];
                d += phys.At(x, y)[2];
                ++n;
            }
        }
    }
    return {n ? static_cast<float>(d / n) : 0.0f, n ? static_cast<float>(v / n) : 0.0f};
}

TEST(Pipeline, PhysicsLagsAMovingFigureAndSettles)
{
    ProbeEffect effect;
    // A wide host keeps the analysis field at 480 x 32.
    ASSERT_TRUE(InitGL(effect, 240, 16));
    HostFrame frame(240, 16);
    HostInput input(Box(240, 16, 0.3f));
    fx::PipelineState& p = effect.P();
    ASSERT_EQ(fx::FieldHeight(240, 16), 32);
    int k = 0;
    // A still figure: no velocity, no displacement.
    for (; k < 8; ++k) {
        ASSERT_EQ(HostFrameCall(effect, frame, input.process.Get(), k / 60.0), FF_SUCCESS);
    }
    const auto still = FigureMotion(p);
    EXPECT_EQ(still.first, 0.0f);
    EXPECT_EQ(still.second, 0.0f);

    // Moving right at 0.3 uv/s for 0.4 s, then stopping.
    float cx = 0.3f;
    float minD = 0.0f, maxV = 0.0f;
    for (int m = 0; m < 24; ++m, ++k) {
        cx += 0.3f / 60.0f;
        input.Update(Box(240, 16, cx));
        ASSERT_EQ(HostFrameCall(effect, frame, input.process.Get(), k / 60.0), FF_SUCCESS);
        const auto motion = FigureMotion(p);
        minD = std::min(minD, motion.first);
        maxV = std::max(maxV, motion.second);
    }
    EXPECT_GT(maxV, 0.05f) << "the flow sees the figure move right";
    EXPECT_LT(minD, -0.001f) << "the decoration lags: displacement against the motion";
    // After the stop: a swing past 0, then the envelope exp(-3.5 t) brings it back.
    float maxAfterStop = 0.0f, lastAbs = 0.0f;
    for (int m = 0; m < 72; ++m, ++k) {
        ASSERT_EQ(HostFrameCall(effect, frame, input.process.Get(), k / 60.0), FF_SUCCESS);
        const float d = FigureMotion(p).first;
        maxAfterStop = std::max(maxAfterStop, d);
        lastAbs = std::fabs(d);
    }
    EXPECT_GT(maxAfterStop, 0.001f) << "it overshoots past 0 when the figure stops";
    EXPECT_LT(lastAbs, 0.2f * std::max(-minD, maxAfterStop)) << "and settles";
    effect.DeInitGL();
}

// The cell table's bands are asked of the effect only when its parameters or the picture's
// aspect moved: after either, the frame must use the layout they give now.
TEST(Pipeline, CellTableLayoutFollowsLeafSizeAndAspect)
{
    VerdaneUnderTest effect;
    ASSERT_TRUE(InitGL(effect, 64, 36));
    struct Step {
        float leafSize;
        int w, h;
    };
    const Step steps[] = {{0.06f, 64, 36}, {0.06f, 64, 36}, {0.02f, 64, 36}, {0.02f, 64, 36},
                          {0.02f, 36, 64}, {0.3f, 36, 64},  {0.06f, 64, 36}};
    double t = 0.0;
    for (const Step& s : steps) {
        effect.SetParam("Leaf_Size", s.leafSize);
        const FFGLViewportStruct vp{0, 0, static_cast<GLuint>(s.w), static_cast<GLuint>(s.h)};
        ASSERT_EQ(effect.Resize(&vp), FF_SUCCESS);
        HostFrame frame(s.w, s.h);
        HostInput input(Figure(s.w, s.h, 0.5f, 0.5f, 0.3f));
        ASSERT_EQ(HostFrameCall(effect, frame, input.process.Get(), t), FF_SUCCESS);
        t += 1.0 / 60.0;
        const fx::CellTableLayout want = effect.LayoutFor(static_cast<double>(s.w) / s.h);
        const fx::CellTableLayout& got = effect.P().cellLayout;
        for (int layer = 0; layer < 4; ++layer) {
            EXPECT_EQ(got.bandStart[layer], want.bandStart[layer]) << s.leafSize << " " << s.w << "x" << s.h;
            EXPECT_EQ(got.bandRows[layer], want.bandRows[layer]) << s.leafSize << " " << s.w << "x" << s.h;
        }
        EXPECT_GE(got.size.w, want.size.w);
        EXPECT_GE(got.size.h, want.size.h);
    }
    effect.DeInitGL();
}

// Where the layout says the table is whole, every cell a lookup of the main pass can reach
// has a texel of its own: read back after a frame, the texel where the main pass looks for
// a cell holds that cell's root, for each layer and each cell id around the picture. A
// lookup strays at most 0.04 of the picture (the wrapper's inertia shift at full Inertia)
// beyond an edge, and the wind moves it 0.0055 of the height sideways; the nine cells reach
// one more. A strip so wide that its finest cells outnumber the widest table's columns
// cannot have that, nor can values a host may send past the offered ranges (a Leaf_Size
// below the table's smallest, an Inertia that shifts lookups farther): their layouts say so.
TEST(Pipeline, CellTableHoldsEveryCellALookupCanReach)
{
    struct Case {
        float leafSize, inertia;
        int w, h;
        bool whole;
    };
    const Case cases[] = {{0.06f, 2.0f, 64, 36, true},   {0.02f, 2.0f, 33, 17, true},   {0.3f, 2.0f, 17, 33, true},
                          {0.02f, 2.0f, 16, 640, true},  {0.3f, 2.0f, 4000, 16, true},  {0.02f, 1.0f, 4000, 16, false},
                          {0.01f, 1.0f, 64, 36, false},  {-0.05f, 1.0f, 64, 36, false}, {0.06f, 10.0f, 64, 36, false}};
    const float kLayerCell[4] = {1.0f, 0.75f, 0.55f, 0.5f};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "Leaf_Size " << c.leafSize << ", Inertia " << c.inertia << ", " << c.w
                                        << "x" << c.h);
        VerdaneUnderTest effect;
        ASSERT_TRUE(InitGL(effect, c.w, c.h));
        effect.SetParam("Leaf_Size", c.leafSize);
        effect.SetParam("Inertia", c.inertia);
        HostFrame frame(c.w, c.h);
        HostInput input(Figure(c.w, c.h, 0.5f, 0.5f, 0.3f));
        ASSERT_EQ(HostFrameCall(effect, frame, input.process.Get(), 0.0), FF_SUCCESS);
        const fx::PipelineState& p = effect.P();
        const fx::CellTableLayout l = p.cellLayout;  // DeInitGL clears it
        const Img table = ReadTarget(p.cellTable->target.fbo, p.cellTable->width, p.cellTable->height);
        effect.DeInitGL();
        ASSERT_EQ(table.w, l.size.w);
        EXPECT_EQ(l.whole, c.whole);
        if (!l.whole) continue;
        const double aspect = static_cast<double>(c.w) / c.h;
        const double stray = 0.04, wind = 0.0055 * 1.04;
        for (int layer = 0; layer < 4; ++layer) {
            const float cell = c.leafSize * kLayerCell[layer];
            const long x0 = static_cast<long>(std::floor(-(stray + wind) * aspect / cell)) - 1;
            const long x1 = static_cast<long>(std::floor((1.0 + stray + wind) * aspect / cell)) + 1;
            const long y0 = static_cast<long>(std::floor(-stray / cell)) - 1;
            const long y1 = static_cast<long>(std::floor((1.0 + stray) / cell)) + 1;
            const long rows = std::max(static_cast<long>(l.bandRows[layer]), 1L);
            long wrong = 0;
            std::string first;
            for (long y = y0; y <= y1; ++y) {
                for (long x = x0; x <= x1; ++x) {
                    const long tx = ((x % table.w) + table.w) % table.w;
                    const long ty = static_cast<long>(l.bandStart[layer]) + ((y % rows) + rows) % rows;
                    const Vec4 e = table.At(static_cast<int>(tx), static_cast<int>(ty));
                    const long rx = static_cast<long>(std::floor(static_cast<double>(e[2]) / cell));
                    const long ry = static_cast<long>(std::floor(static_cast<double>(e[3]) / cell));
                    if (rx == x && ry == y) continue;
                    if (wrong++ == 0) {
                        first = "cell " + std::to_string(x) + "," + std::to_string(y) + " finds the root of cell " +
                                std::to_string(rx) + "," + std::to_string(ry) + " at texel " + std::to_string(tx) +
                                "," + std::to_string(ty);
                    }
                }
            }
            EXPECT_EQ(wrong, 0) << "layer " << layer << ": " << first;
        }
    }
}

// The main pass with the effect's cell table against the main pass that finds no cell in
// its table (one texel per band, a layout marked as cut) and computes each one itself: the
// same frames, bit for bit. Also where the effect's own layout is cut: strips wider than the
// widest table, a Leaf_Size below the table's smallest and an Inertia of 10 behind bands
// that move fast, whose lag carries lookups past the table's margin at the edges. The leaves
// past the cut find other cells' texels, and the pre pass must be drawn in full for their
// roots. The figure is bands one picture height wide, so that leaves grow along the whole
// strip and their directions vary.
class VerdaneWithoutCellTable : public VerdaneUnderTest {
protected:
    fx::CellTableLayout CellTableLayoutFor(double) const override
    {
        fx::CellTableLayout l;
        l.size = fx::Size2{1, 4};
        for (int layer = 0; layer < 4; ++layer) {
            l.bandStart[layer] = static_cast<float>(layer);
            l.bandRows[layer] = 1.0f;
        }
        l.whole = false;
        return l;
    }
};

TEST(Pipeline, CellTableFramesEqualFramesComputedPerCell)
{
    struct Case {
        float leafSize, density, inertia;
        int w, h;
        int frames;
        float step;  // how far the bands move per frame, in picture heights
    };
    // 0.01 lies below the Leaf_Size the host is offered, and below the table's smallest.
    const Case cases[] = {{0.06f, 1.0f, 1.0f, 160, 90, 2, 0.0f},    {0.02f, 1.0f, 1.0f, 33, 17, 2, 0.0f},
                          {0.3f, 1.0f, 1.0f, 17, 33, 2, 0.0f},      {0.01f, 1.0f, 1.0f, 160, 90, 2, 0.0f},
                          {0.02f, 0.3f, 1.0f, 4000, 16, 2, 0.0f},   {0.03f, 0.3f, 1.0f, 16384, 32, 2, 0.0f},
                          {0.02f, 1.0f, 2.0f, 160, 90, 10, 0.08f},  {0.02f, 1.0f, 10.0f, 160, 90, 10, 0.08f}};
    ffglex::testing::OverrideDemoClock(1);
    Context();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "Leaf_Size " << c.leafSize << ", Inertia " << c.inertia << ", " << c.w
                                        << "x" << c.h);
        HostFrame frame(c.w, c.h);
        auto bandsAt = [&](int k) {
            Img bands(c.w, c.h);
            for (int y = 0; y < c.h; ++y) {
                for (int x = 0; x < c.w; ++x) {
                    const bool inside = std::fmod((x + 0.5f) / c.h + 0.25f + c.step * k, 1.0f) < 0.5f;
                    bands.Put(x, y, inside ? Vec4{0.8f, 0.5f * bands.V(y), 0.3f, 1.0f} : Vec4{0, 0, 0, 0});
                }
            }
            return bands;
        };
        auto run = [&](VerdaneUnderTest& effect) {
            std::vector<Img> frames;
            HostInput input(bandsAt(0));
            EXPECT_TRUE(InitGL(effect, c.w, c.h));
            effect.SetParam("Leaf_Size", c.leafSize);
            effect.SetParam("Density", c.density);
            effect.SetParam("Flowers", 1.0f);
            effect.SetParam("Spill", 1.0f);
            effect.SetParam("Inertia", c.inertia);
            for (int k = 0; k < c.frames; ++k) {
                input.Update(bandsAt(k));
                EXPECT_EQ(HostFrameCall(effect, frame, input.process.Get(), k / 30.0), FF_SUCCESS);
                frames.push_back(frame.Read());
            }
            effect.DeInitGL();
            return frames;
        };
        VerdaneUnderTest tabled;
        VerdaneWithoutCellTable computed;
        const std::vector<Img> a = run(tabled), b = run(computed);
        EXPECT_EQ(FirstDifference(a, b), "");
        for (size_t k = 0; k < a.size(); ++k) {
            size_t covered = 0;
            for (size_t i = 3; i < a[k].px.size(); i += 4) covered += a[k].px[i] > 0.5f;
            EXPECT_GT(covered, a[k].px.size() / 4 / 8) << "frame " << k << " draws leaves";
        }
    }
    ffglex::testing::OverrideDemoClock(-1);
}

// A host that re-creates its context when an output changes: the first context goes while
// an instance in it still holds programs and a shared scene target, and the next context
// comes back at the same address (forced here through the context-identity seam). A new
// instance in it must get objects of its own context: working frames, no GL error.
TEST(Pipeline, ContextDestroyedAndMadeAgainAtTheSameAddress)
{
    static int identity = 0;  // any address both contexts are made to answer
    platform::ForceContextIdentityForTesting(&identity);
    const FFGLViewportStruct vp{0, 0, 64, 36};
    const Img picture = Figure(64, 36, 0.5f, 0.5f, 0.3f);

    auto old = std::make_unique<VerdaneUnderTest>();
    {
        host::HeadlessGL first;
        std::string error;
        ASSERT_TRUE(first.Create(&error)) << error;
        ASSERT_EQ(old->InitGL(&vp), FF_SUCCESS);
        old->SetParam("Render_Scale", 3.0f);  // holds a shared scene target
        HostFrame frame(64, 36);
        HostInput input(picture);
        for (int k = 0; k < 2; ++k) {
            ASSERT_EQ(HostFrameCall(*old, frame, input.process.Get(), k / 60.0), FF_SUCCESS);
        }
        ASSERT_NE(old->P().sceneTarget, nullptr);
    }  // the context goes; the instance in it is never de-instantiated

    {
        host::HeadlessGL second;
        std::string error;
        ASSERT_TRUE(second.Create(&error)) << error;
        while (glGetError() != GL_NO_ERROR) {
        }
        VerdaneUnderTest fresh;
        ASSERT_EQ(fresh.InitGL(&vp), FF_SUCCESS);
        HostFrame frame(64, 36);
        HostInput input(picture);
        std::vector<std::string> violations;
        for (const float scale : {3.0f, 1.0f}) {  // the blit path, then the direct one
            fresh.SetParam("Render_Scale", scale);
            for (int k = 0; k < 3; ++k) {
                ASSERT_EQ(HostFrameCall(fresh, frame, input.process.Get(), k / 60.0, &violations), FF_SUCCESS);
            }
            EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR)) << "render scale option " << scale;
            const Img out = frame.Read();
            float covered = 0.0f;
            for (size_t i = 3; i < out.px.size(); i += 4) covered += out.px[i] > 0.5f ? 1.0f : 0.0f;
            EXPECT_GT(covered, 0.2f * 64 * 36) << "the figure and its leaves show, render scale option " << scale;
        }
        EXPECT_NE(fresh.P().sceneTarget, old->P().sceneTarget) << "never the dead context's target";
        EXPECT_TRUE(violations.empty()) << violations.front();
        fresh.DeInitGL();
    }
    platform::ForceContextIdentityForTesting(nullptr);
    // Released with no context current (its names died with their context): the orphaned
    // registry entry goes without touching GL.
    old->DeInitGL();
    EXPECT_EQ(old->P().sceneTarget, nullptr);
    old.reset();
    Context();
}

TEST(Pipeline, VerdaneFramesAreValidPremultipliedAndEmptyFarFromTheFigure)
{
    VerdaneUnderTest effect;
    ASSERT_TRUE(InitGL(effect, 160, 90));
    HostFrame frame(160, 90);
    HostInput input(Figure(160, 90, 0.5f, 0.5f, 0.18f));
    std::vector<std::string> violations;
    for (int k = 0; k < 10; ++k) {
        if (k == 5) {
            effect.SetParam("Render_Scale", 3.0f);  // the rest through the reduced-size blit path
        }
        ASSERT_EQ(HostFrameCall(effect, frame, input.process.Get(), k / 30.0, &violations), FF_SUCCESS);
        const Img out = frame.Read();
        float alphaSum = 0.0f;
        for (int y = 0; y < out.h; ++y) {
            for (int x = 0; x < out.w; ++x) {
                const Vec4 c = out.At(x, y);
                for (float v : c) {
                    ASSERT_TRUE(std::isfinite(v)) << x << "," << y;
                }
                ASSERT_LE(c[3], 1.0f);
                for (int ch = 0; ch < 3; ++ch) {
                    ASSERT_GE(c[ch], 0.0f) << x << "," << y;
                    ASSERT_LE(c[ch], c[3] + 1e-6f) << x << "," << y << " frame " << k;
                }
                const float dx = (out.U(x) - 0.5f) * 16.0f / 9.0f;
                const float dy = out.V(y) - 0.5f;
                if (std::sqrt(dx * dx + dy * dy) > 0.45f) {
                    ASSERT_EQ(c, (Vec4{0, 0, 0, 0})) << x << "," << y << " frame " << k;
                }
                alphaSum += c[3];
            }
        }
        EXPECT_GT(alphaSum, 100.0f) << "the figure is decorated, frame " << k;
    }
    EXPECT_NE(effect.P().sceneTarget, nullptr) << "the last frames went through the blit";
    // The pre pass follows the render size: never below the render height under 720 lines.
    EXPECT_EQ(effect.P().preSize, (fx::Size2{80, 45}));
    EXPECT_TRUE(violations.empty()) << violations.front();
    effect.DeInitGL();
}

// The pre pass is drawn only at the texels the main pass reads: the roots of the cells in
// use, marked from the cell table in the pre target's depth. Against an instance that draws
// it everywhere (its marks switched off): the same frames, the same directions at every
// root inside the picture, and most of the pre target left alone.
TEST(Pipeline, PreIsDrawnOnlyAtTheRootsTheMainPassReads)
{
    constexpr int kW = 160, kH = 90;
    ffglex::testing::OverrideDemoClock(1);
    Context();
    HostFrame frame(kW, kH);
    HostInput input(Figure(kW, kH, 0.45f, 0.55f, 0.2f));
    struct Run {
        std::vector<Img> frames;
        Img pre, table;
        bool depth = false;
    };
    auto run = [&](bool marks) {
        Run r;
        VerdaneUnderTest effect;
        EXPECT_TRUE(InitGL(effect, kW, kH));
        if (!marks) {
            effect.P().failures.FailUntilRelease(fx::Feature::kRootMarks);
        }
        effect.SetParam("Leaf_Size", 0.08f);  // cells of several pre texels, roots near the edges
        std::vector<std::string> violations;
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(HostFrameCall(effect, frame, input.process.Get(), k / 30.0, &violations), FF_SUCCESS);
            r.frames.push_back(frame.Read());
            if (k == 0) {
                // A value no direction takes: what the pass leaves alone keeps it.
                static const GLfloat kSentinel[4] = {7.0f, 7.0f, 7.0f, 7.0f};
                glBindFramebuffer(GL_FRAMEBUFFER, effect.P().preTarget.fbo);
                glClearBufferfv(GL_COLOR, 0, kSentinel);
                glBindFramebuffer(GL_FRAMEBUFFER, 0);
            }
        }
        EXPECT_TRUE(violations.empty()) << violations.front();
        const fx::PipelineState& p = effect.P();
        r.depth = p.preTarget.rbo != 0;
        r.pre = ReadTarget(p.preTarget.fbo, p.preSize.w, p.preSize.h);
        r.table = ReadTarget(p.cellTable->target.fbo, p.cellTable->width, p.cellTable->height);
        effect.DeInitGL();
        return r;
    };
    const Run full = run(false);
    const Run marked = run(true);
    ffglex::testing::OverrideDemoClock(-1);
    ASSERT_TRUE(marked.depth);

    for (size_t k = 0; k < full.frames.size(); ++k) {
        ASSERT_EQ(marked.frames[k].px, full.frames[k].px) << "frame " << k;
    }
    ASSERT_EQ(marked.pre.w, full.pre.w);
    ASSERT_EQ(marked.pre.h, full.pre.h);
    const Img& pre = full.pre;
    int roots = 0;
    for (int y = 0; y < full.table.h; ++y) {
        for (int x = 0; x < full.table.w; ++x) {
            const Vec4 e = full.table.At(x, y);
            const float u = e[2] / (static_cast<float>(kW) / kH), v = e[3];
            if (!(e[0] > 0.0f) || u < 0.0f || u > 1.0f || v < 0.0f || v > 1.0f) continue;
            const int tx = std::min(static_cast<int>(u * pre.w), pre.w - 1);
            const int ty = std::min(static_cast<int>(v * pre.h), pre.h - 1);
            ASSERT_EQ(marked.pre.At(tx, ty), pre.At(tx, ty)) << "root of table texel " << x << "," << y;
            ++roots;
        }
    }
    EXPECT_GT(roots, 20) << "cells in use inside the picture";
    size_t untouched = 0, drawn = 0;
    for (size_t i = 0; i < pre.px.size(); i += 4) {
        untouched += marked.pre.px[i] == 7.0f ? 1 : 0;
        drawn += full.pre.px[i] == 7.0f ? 0 : 1;
    }
    EXPECT_EQ(drawn, pre.px.size() / 4) << "the full pre pass draws every texel";
    EXPECT_GT(untouched, pre.px.size() / 4 * 3 / 4) << "the marked pre pass leaves most texels alone";
}

// The physics pass leaves the flow's window out where the flow map shows its weight is 0.
// Against an instance without the map (its program switched off), over a figure that moves
// and stops with full inertia and reaches the field's last, partial blocks: the same frames
// and the same velocities and displacements, while the map leaves out the empty frame
// around the figure.
TEST(Pipeline, FlowMapKeepsEveryFrameOfTheMovingFigure)
{
    constexpr int kW = 160, kH = 90, kFrames = 24;
    ffglex::testing::OverrideDemoClock(1);
    Context();
    HostFrame frame(kW, kH);
    auto figureAt = [](int k) { return Figure(kW, kH, 0.3f + 0.015f * std::min(k, 16), 0.82f, 0.2f); };
    struct Run {
        std::vector<Img> frames;
        Img phys, physV, map;
    };
    auto run = [&](bool map) {
        Run r;
        HostInput input(figureAt(0));
        VerdaneUnderTest effect;
        EXPECT_TRUE(InitGL(effect, kW, kH));
        if (!map) {
            effect.P().failures.FailUntilRelease(fx::Feature::kFlowMap);
        }
        effect.SetParam("Inertia", 1.0f);
        std::vector<std::string> violations;
        for (int k = 0; k < kFrames; ++k) {
            input.Update(figureAt(k));
            EXPECT_EQ(HostFrameCall(effect, frame, input.process.Get(), k / 30.0, &violations), FF_SUCCESS);
            r.frames.push_back(frame.Read());
        }
        EXPECT_TRUE(violations.empty()) << violations.front();
        const fx::PipelineState& p = effect.P();
        r.phys = ReadTarget(p.phys.Newest().fbo, p.fieldSize.w, p.fieldSize.h);
        r.physV = ReadTarget(p.physV.Newest().fbo, p.fieldSize.w, p.fieldSize.h);
        if (map) {
            r.map = ReadTarget(p.flowMap.fbo, p.flowMap.width, p.flowMap.height);
        }
        effect.DeInitGL();
        return r;
    };
    const Run everywhere = run(false);
    const Run mapped = run(true);
    ffglex::testing::OverrideDemoClock(-1);

    for (int k = 0; k < kFrames; ++k) {
        ASSERT_EQ(mapped.frames[k].px, everywhere.frames[k].px) << "frame " << k;
    }
    float moving = 0.0f;
    for (const auto& [a, b] : {std::pair{&mapped.phys, &everywhere.phys}, std::pair{&mapped.physV, &everywhere.physV}}) {
        ASSERT_EQ(a->px.size(), b->px.size());
        for (size_t i = 0; i < a->px.size(); ++i) {
            ASSERT_EQ(a->px[i], b->px[i]) << "field texel " << i / 4 << " channel " << i % 4;
        }
    }
    for (float v : mapped.phys.px) {
        moving = std::max(moving, std::fabs(v));
    }
    EXPECT_GT(moving, 0.001f) << "the figure's motion reaches the physics";
    ASSERT_GT(mapped.map.px.size(), 0u);
    size_t quiet = 0;
    for (size_t i = 0; i < mapped.map.px.size(); i += 4) {
        quiet += mapped.map.px[i] < 0.5f ? 1 : 0;
    }
    const size_t texels = mapped.map.px.size() / 4;
    EXPECT_GT(quiet, texels / 3) << "the empty frame is left out";
    EXPECT_LT(quiet, texels) << "the figure's edges keep the flow";
}

// Far from the figure the main pass is kept off the pixels by a depth test in the engine's
// own target, and an exact copy puts the picture into an 8-bit host framebuffer. Against
// the same frames drawn straight into a float framebuffer at the same viewport (the engine
// draws there directly): the picture is the same up to the 8-bit rounding, nothing outside
// the viewport is touched, and the host's depth function and range (not the defaults
// here) are its own again.
TEST(Pipeline, QuietPixelsAreSkippedBehindAnExactCopy)
{
    constexpr int kW = 112, kH = 66;
    const GLint vp[4] = {8, 6, 96, 54};
    const Vec4 sentinel{0.2f, 0.4f, 0.6f, 1.0f};
    // Both instances must see the same animation time: the demo clock, not the wall clock.
    ffglex::testing::OverrideDemoClock(1);
    Context();
    HostInput input(Figure(96, 54, 0.45f, 0.5f, 0.15f));
    auto render = [&](GLenum format, std::vector<Img>* frames, VerdaneUnderTest& effect) {
        ffglex::RenderTarget host;
        EXPECT_TRUE(host.Create(kW, kH, format));
        glBindFramebuffer(GL_FRAMEBUFFER, host.fbo);
        glClearColor(sentinel[0], sentinel[1], sentinel[2], sentinel[3]);
        glClear(GL_COLOR_BUFFER_BIT);
        glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
        glDepthFunc(GL_GREATER);
        glDepthRange(0.25, 0.75);
        std::vector<std::string> violations;
        for (int k = 0; k < 6; ++k) {
            glBindFramebuffer(GL_FRAMEBUFFER, host.fbo);
            glViewport(vp[0], vp[1], vp[2], vp[3]);
            const host::HostBindings bindings = host::CaptureHostBindings();
            effect.SetTime(k / 30.0);
            ASSERT_EQ(effect.ProcessOpenGL(input.process.Get()), FF_SUCCESS);
            const std::vector<std::string> found = host::CheckContract(bindings);
            violations.insert(violations.end(), found.begin(), found.end());
            frames->push_back(ReadTarget(host.fbo, kW, kH));
        }
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        GLint func = 0;
        GLfloat range[2] = {0.0f, 0.0f};
        glGetIntegerv(GL_DEPTH_FUNC, &func);
        glGetFloatv(GL_DEPTH_RANGE, range);
        EXPECT_EQ(func, GL_GREATER);
        EXPECT_EQ(range[0], 0.25f);
        EXPECT_EQ(range[1], 0.75f);
        glDepthFunc(GL_LESS);
        glDepthRange(0.0, 1.0);
        EXPECT_TRUE(violations.empty()) << violations.front();
    };

    VerdaneUnderTest direct;
    ASSERT_TRUE(InitGL(direct, 96, 54));
    std::vector<Img> want;
    render(GL_RGBA32F, &want, direct);
    EXPECT_EQ(direct.P().sceneTarget, nullptr) << "a float framebuffer is drawn into directly";
    direct.DeInitGL();

    VerdaneUnderTest copied;
    ASSERT_TRUE(InitGL(copied, 96, 54));
    std::vector<Img> got;
    render(GL_RGBA8, &got, copied);
    ASSERT_NE(copied.P().sceneTarget, nullptr) << "an 8-bit framebuffer gets the copy";
    EXPECT_EQ(copied.P().sceneSize, (fx::Size2{104, 60}));
    EXPECT_NE(copied.P().sceneTarget->target.rbo, 0u);
    copied.DeInitGL();

    ASSERT_EQ(got.size(), want.size());
    for (size_t k = 0; k < got.size(); ++k) {
        size_t covered = 0;
        for (int y = 0; y < kH; ++y) {
            for (int x = 0; x < kW; ++x) {
                const bool inside = x >= vp[0] && x < vp[0] + vp[2] && y >= vp[1] && y < vp[1] + vp[3];
                const Vec4 g = got[k].At(x, y);
                const Vec4 w = want[k].At(x, y);
                for (int c = 0; c < 4; ++c) {
                    const float expected = inside ? std::round(w[c] * 255.0f) / 255.0f : sentinel[c];
                    ASSERT_NEAR(g[c], expected, 1.0f / 255 + 1e-6f)
                        << "frame " << k << " at " << x << "," << y << " channel " << c;
                }
                covered += inside && w[3] > 0.0f ? 1 : 0;
            }
        }
        EXPECT_GT(covered, 300u) << "the figure and its leaves are drawn, frame " << k;
    }
    ffglex::testing::OverrideDemoClock(-1);
}

TEST(Pipeline, SwitchingOptionsAndResizingKeepsTheHostContract)
{
    VerdaneUnderTest effect;
    ASSERT_TRUE(InitGL(effect, 160, 20));
    HostInput input(Figure(160, 20, 0.5f, 0.5f, 0.3f));
    struct Step {
        int w, h;
        float renderScale, scope, maskSource, motionMode;
    };
    // Every option of Render_Scale, Scope, Mask_Source and Motion_Mode, with resizes
    // between wide sizes (small analysis fields keep this quick).
    const Step steps[] = {
        {160, 20, 0, 1, 0, 0}, {160, 20, 1, 1, 1, 0}, {160, 20, 2, 0, 0, 1}, {200, 16, 3, 1, 0, 1},
        {200, 16, 2, 1, 1, 1}, {120, 24, 3, 0, 1, 0}, {120, 24, 0, 1, 0, 1}, {160, 20, 1, 0, 0, 0},
    };
    std::vector<std::string> violations;
    double t = 0.0;
    for (const Step& s : steps) {
        const FFGLViewportStruct vp{0, 0, static_cast<GLuint>(s.w), static_cast<GLuint>(s.h)};
        effect.Resize(&vp);
        effect.SetParam("Render_Scale", s.renderScale);
        effect.SetParam("Scope", s.scope);
        effect.SetParam("Mask_Source", s.maskSource);
        effect.SetParam("Motion_Mode", s.motionMode);
        HostFrame frame(s.w, s.h);
        for (int k = 0; k < 2; ++k, t += 1.0 / 30) {
            ASSERT_EQ(HostFrameCall(effect, frame, input.process.Get(), t, &violations), FF_SUCCESS);
        }
        EXPECT_EQ(effect.P().fieldSize, (fx::Size2{480, fx::FieldHeight(s.w, s.h)}));
        const Img out = frame.Read();
        for (float v : out.px) {
            ASSERT_TRUE(std::isfinite(v) && v >= 0.0f && v <= 1.0f);
        }
    }
    EXPECT_TRUE(violations.empty()) << violations.size() << " violations, first: " << violations.front();
    effect.DeInitGL();
}

// ---- The host's input as the host left it, and the quiet exit at the ends of every range --

using ParamList = std::vector<std::pair<const char*, float>>;

// A run of a figure that darts across (`speed` uv a frame for ten frames) and stops.
struct DartRun {
    const char* name;
    ParamList params;
    int vw, vh;          // host viewport
    int pw, ph, hw, hh;  // input picture inside its texture
    GLenum hostFormat, inputFormat;
    float speed;
    float cy = 0.6f;  // the figure's height
    GLint wrap = GL_CLAMP_TO_EDGE;
    bool mipmaps = false;
    bool nanStripe = false;  // a float input whose alpha is not a number in a stripe far from the figure
    ParamList later = {};    // set from frame 6 on
    bool atRightEdge = false;  // the figure stands still, touching the picture's right edge
};

struct DartFrames {
    std::vector<Img> frames;
    size_t quietTexels = 0;  // quiet map texels over all frames
};

DartFrames RenderDart(const DartRun& c, bool quietExit)
{
    constexpr int kFrames = 16, kMoving = 10;
    DartFrames out;
    HostInput input(c.pw, c.ph, c.hw, c.hh, c.inputFormat, c.wrap, c.mipmaps);
    VerdaneUnderTest effect;
    EXPECT_TRUE(InitGL(effect, c.vw, c.vh));
    if (!quietExit) effect.P().failures.FailUntilRelease(fx::Feature::kQuiet);
    for (const auto& [name, value] : c.params) effect.SetParam(name, value);
    ffglex::RenderTarget host;
    EXPECT_TRUE(host.Create(c.vw, c.vh, c.hostFormat));
    for (int k = 0; k < kFrames; ++k) {
        const float x = c.atRightEdge ? 0.97f : std::fmod(0.2f + c.speed * std::min(k, kMoving), 0.8f) + 0.1f;
        Img img = Figure(c.pw, c.ph, x, c.cy, 0.12f);
        if (c.nanStripe) {
            for (int y = 0; y < c.ph / 8; ++y)
                for (int xx = 0; xx < c.pw / 8; ++xx) img.Put(xx, y, {0.0f, 0.0f, 0.0f, std::nanf("")});
        }
        input.Update(img);
        if (k == 6) {
            for (const auto& [name, value] : c.later) effect.SetParam(name, value);
        }
        glBindFramebuffer(GL_FRAMEBUFFER, host.fbo);
        glViewport(0, 0, c.vw, c.vh);
        effect.SetTime(k / 30.0);
        EXPECT_EQ(effect.ProcessOpenGL(input.process.Get()), FF_SUCCESS);
        out.frames.push_back(ReadTarget(host.fbo, c.vw, c.vh));
        const fx::PipelineState& p = effect.P();
        if (quietExit && p.quietSize.w > 0) {
            const Img map = ReadTarget(p.quietMap[0].fbo, p.quietSize.w, p.quietSize.h);
            for (size_t i = 0; i < map.px.size(); i += 4) out.quietTexels += map.px[i] < 0.5f ? 1 : 0;
        }
    }
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    effect.DeInitGL();
    return out;
}

bool DrawsSomething(const std::vector<Img>& frames)
{
    for (const Img& f : frames)
        for (size_t i = 3; i < f.px.size(); i += 4)
            if (f.px[i] > 0.0f) return true;
    return false;
}

// The settings that let a lookup stray farthest from the figure: the largest leaves, the
// strongest sway, full inertia; Edge_Smooth 0, so the effect reads the host's texture itself.
const ParamList kReach = {{"Leaf_Size", 0.3f}, {"Density", 1}, {"Flowers", 1}, {"Spill", 1}, {"Sway", 1},
                          {"Sway_Speed", 4}, {"Inertia", 2}, {"Edge_Smooth", 0}, {"Material", 0},
                          {"Render_Scale", 1}};

ParamList With(ParamList base, const ParamList& more)
{
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

// A host may leave its input on repeat wrap (GL's default) or give it mipmaps and a filter
// that reads them. Neither may change a frame: the effect reads its input bilinearly at the
// finest level, never past the picture's first and last texel centres. (Repeat wrap once
// blended the right edge into the left; mipmaps were chosen by derivatives inside the main
// pass's quiet branch, so the quiet exit changed the picture.)
TEST(Pipeline, TheHostsWrapModeAndMipmapsChangeNoFrame)
{
    struct Variant {
        const char* name;
        GLint wrap;
        bool mipmaps;
    };
    const Variant variants[] = {{"repeat", GL_REPEAT, false},
                                {"mipmaps", GL_CLAMP_TO_EDGE, true}};
    const DartRun runs[] = {
        {"still at the right edge", kReach, 160, 90, 1000, 562, 1000, 562, GL_RGBA8, GL_RGBA8, 0.0f, 0.75f,
         GL_CLAMP_TO_EDGE, false, false, {}, true},
        {"darting, minified", kReach, 160, 90, 2048, 1152, 2048, 1152, GL_RGBA8, GL_RGBA8, 0.04f},
        {"darting, padded, smoothed", With(kReach, {{"Edge_Smooth", 0.8f}}), 160, 90, 700, 390, 1024, 512,
         GL_RGBA8, GL_RGBA8, 0.04f},
        {"darting, minified, smoothed at half size", With(kReach, {{"Edge_Smooth", 0.8f}, {"Render_Scale", 3}}), 160,
         90, 2048, 1152, 2048, 1152, GL_RGBA8, GL_RGBA8, 0.04f},
    };
    ffglex::testing::OverrideDemoClock(1);
    Context();
    for (const DartRun& run : runs) {
        const DartFrames plain = RenderDart(run, true);
        EXPECT_TRUE(DrawsSomething(plain.frames)) << run.name;
        for (const Variant& v : variants) {
            DartRun host = run;
            host.wrap = v.wrap;
            host.mipmaps = v.mipmaps;
            // With the quiet exit and without it (the effect then reads the input everywhere).
            for (const bool quietExit : {true, false}) {
                EXPECT_EQ(FirstDifference(RenderDart(host, quietExit).frames, plain.frames), "")
                    << run.name << ", " << v.name << (quietExit ? "" : ", no quiet exit");
            }
        }
    }
    ffglex::testing::OverrideDemoClock(-1);
}

// Where the main pass skips the effect (the quiet exit, and the depth marks in the engine's
// own targets), the frames must be the very frames of the effect run everywhere: for every
// parameter at both ends of its range, for the settings that let a lookup stray farthest
// behind a figure that darts across and stops, for each output path, aspects far from 16:9,
// a padded input, NaN in the input, parameters that change between frames, and the host
// input states above.
TEST(Pipeline, QuietExitKeepsEveryFrameOfTheEffectRunEverywhere)
{
    const ParamList lowest = {{"Palette", 0}, {"Leaf_Size", 0.02f}, {"Density", 0}, {"Flowers", 0}, {"Spill", 0},
                              {"Ink", 0}, {"Sway", 0}, {"Sway_Speed", 0}, {"Volume_3D", 0}, {"Motion_Mode", 0},
                              {"Motion", 0}, {"Motion_Sens", 0}, {"Motion_Decay", 0}, {"Debris", 0}, {"Collide", 0},
                              {"Ground", 0}, {"Material", 0}, {"Edge_Smooth", 0}, {"Inertia", 0}, {"Scope", 1},
                              {"Mask_Source", 0}, {"Luma_Key", 0}, {"Render_Scale", 1}};
    const ParamList highest = {{"Palette", 5}, {"Leaf_Size", 0.3f}, {"Density", 1}, {"Flowers", 1}, {"Spill", 1},
                               {"Ink", 1}, {"Sway", 1}, {"Sway_Speed", 4}, {"Volume_3D", 1}, {"Motion_Mode", 1},
                               {"Motion", 1}, {"Motion_Sens", 1}, {"Motion_Decay", 0.99f}, {"Debris", 1},
                               {"Collide", 1}, {"Ground", 1}, {"Material", 11}, {"Edge_Smooth", 1}, {"Inertia", 2},
                               {"Scope", 1}, {"Mask_Source", 1}, {"Luma_Key", 1}, {"Render_Scale", 3}};
    const DartRun runs[] = {
        {"lowest", lowest, 160, 90, 160, 90, 160, 90, GL_RGBA32F, GL_RGBA8, 0.01f},
        {"highest", highest, 160, 90, 160, 90, 160, 90, GL_RGBA32F, GL_RGBA8, 0.04f},
        {"reach", kReach, 160, 90, 160, 90, 160, 90, GL_RGBA8, GL_RGBA8, 0.04f},
        {"reach, half size", With(kReach, {{"Render_Scale", 3}}), 160, 90, 160, 90, 160, 90, GL_RGBA32F, GL_RGBA8,
         0.04f},
        {"reach, debris", With(kReach, {{"Material", 1}, {"Debris", 1}}), 160, 90, 160, 90, 160, 90, GL_RGBA8,
         GL_RGBA8, 0.04f},
        {"reach, luma key 0", With(kReach, {{"Mask_Source", 1}, {"Luma_Key", 0}}), 160, 90, 160, 90, 160, 90,
         GL_RGBA8, GL_RGBA8, 0.04f},
        {"reach, tall, padded, 75%", With(kReach, {{"Render_Scale", 2}}), 90, 160, 81, 150, 128, 256, GL_RGBA8,
         GL_RGBA8, 0.04f},
        {"reach, padded float", kReach, 160, 90, 150, 81, 256, 128, GL_RGBA32F, GL_RGBA32F, 0.04f},
        {"reach, at the top", kReach, 160, 90, 160, 90, 160, 90, GL_RGBA8, GL_RGBA8, 0.04f, 0.92f},
        {"reach, NaN alpha", kReach, 160, 90, 160, 90, 160, 90, GL_RGBA8, GL_RGBA32F, 0.04f, 0.6f,
         GL_CLAMP_TO_EDGE, false, true},
        {"inertia 2 to 0", kReach, 160, 90, 160, 90, 160, 90, GL_RGBA8, GL_RGBA8, 0.04f, 0.6f, GL_CLAMP_TO_EDGE,
         false, false, {{"Inertia", 0}}},
        {"half size to full, smallest leaves", With(kReach, {{"Render_Scale", 3}}), 160, 90, 160, 90, 160, 90,
         GL_RGBA8, GL_RGBA8, 0.04f, 0.6f, GL_CLAMP_TO_EDGE, false, false,
         {{"Render_Scale", 1}, {"Leaf_Size", 0.02f}}},
        {"reach, repeat", kReach, 160, 90, 1000, 562, 1000, 562, GL_RGBA8, GL_RGBA8, 0.0f, 0.75f, GL_REPEAT, false,
         false, {}, true},
        {"reach, mipmaps", kReach, 160, 90, 2048, 1152, 2048, 1152, GL_RGBA8, GL_RGBA8, 0.04f, 0.6f,
         GL_CLAMP_TO_EDGE, true},
    };
    ffglex::testing::OverrideDemoClock(1);
    Context();
    for (const DartRun& run : runs) {
        const DartFrames everywhere = RenderDart(run, false);
        const DartFrames skipping = RenderDart(run, true);
        EXPECT_EQ(FirstDifference(skipping.frames, everywhere.frames), "") << run.name;
        EXPECT_TRUE(DrawsSomething(everywhere.frames)) << run.name;
        EXPECT_GT(skipping.quietTexels, 0u) << run.name << ": the exit is used";
    }
    ffglex::testing::OverrideDemoClock(-1);
}

// An instance left running for days, its age set through the platform's test clock. The
// figure stands still, so what moves is the wind and the sway, which follow `time`: every
// frame differs from the one before by about as much as in a new instance, `time` steps
// with the wall clock, and where the time starts again the frames stay whole.
TEST(Pipeline, AnInstanceDaysOldMovesLikeANewOne)
{
    constexpr std::int64_t kHour = 3600LL * 1000000000LL;
    constexpr std::int64_t kFrameNanos = 1000000000LL / 60;
    constexpr int kFrames = 40;
    const int w = 96, h = 54;
    const Img picture = Figure(w, h, 0.5f, 0.45f, 0.35f);
    struct Run {
        double meanChange = 0.0;
        double leastChange = 1e30;
        int zeroSteps = 0;
    };
    auto run = [&](const char* name, std::int64_t age) -> Run {
        SCOPED_TRACE(name);
        Run r;
        platform::testing::SetClockNanos(1765000000LL * 1000000000LL);
        VerdaneUnderTest effect;  // its clock starts now
        EXPECT_TRUE(InitGL(effect, w, h));
        effect.SetParam("Sway", 1.0f);
        effect.SetParam("Sway_Speed", 4.0f);
        HostFrame frame(w, h);
        HostInput input(picture);
        platform::testing::AdvanceClockNanos(age);
        Img last(w, h);
        for (int k = 0; k <= kFrames; ++k) {
            const float before = effect.Time();
            EXPECT_EQ(HostFrameCall(effect, frame, input.process.Get(), k / 60.0), FF_SUCCESS);
            const Img out = frame.Read();
            for (size_t i = 0; i < out.px.size(); i += 4) {
                const float a = out.px[i + 3];
                const bool valid = std::isfinite(a) && a <= 1.0f && out.px[i] <= a && out.px[i + 1] <= a &&
                                   out.px[i + 2] <= a && out.px[i] >= 0.0f;
                if (!valid) {
                    ADD_FAILURE() << "frame " << k << ", pixel " << i / 4;
                    break;
                }
            }
            if (k > 0) {
                if (effect.DeltaTime() == 0.0f) {
                    ++r.zeroSteps;
                } else {
                    EXPECT_NEAR(effect.Time() - before, 1.0 / 60.0, 0.05 / 60.0) << "frame " << k;
                }
                double change = 0.0;
                for (size_t i = 0; i < out.px.size(); ++i) change += std::fabs(out.px[i] - last.px[i]);
                r.meanChange += change / kFrames;
                r.leastChange = std::min(r.leastChange, change);
            }
            last = out;
            platform::testing::AdvanceClockNanos(kFrameNanos);
        }
        effect.DeInitGL();
        platform::testing::UseSystemClock();
        return r;
    };
    ffglex::testing::OverrideDemoClock(0);
    const Run young = run("new", 0);
    EXPECT_EQ(young.zeroSteps, 0);
    EXPECT_GT(young.leastChange, 0.0) << "the sway moves the leaves every frame";
    for (const std::int64_t hours : {24LL, 1000LL}) {
        const Run old = run(hours == 24 ? "24 h old" : "1000 h old", hours * kHour);
        EXPECT_EQ(old.zeroSteps, 0);
        EXPECT_GT(old.leastChange, 0.25 * young.meanChange) << hours << " h: a frame repeats or barely moves";
        EXPECT_GT(old.meanChange, 0.5 * young.meanChange) << hours << " h";
        EXPECT_LT(old.meanChange, 2.0 * young.meanChange) << hours << " h";
    }
    // Half a second before the time starts again: one step of 0, whole frames around it.
    const Run wrapping = run("across the wrap", ffglex::kWallClockPeriodNanos - 30 * kFrameNanos);
    EXPECT_EQ(wrapping.zeroSteps, 1);
    ffglex::testing::OverrideDemoClock(-1);
}

}  // namespace
