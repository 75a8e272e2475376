// Internal passes of the frame pipeline, each rendered on a tiny fixture in the headless GL
// context and compared with its formula computed here on the CPU: the mask field and its
// blur, the stabiliser and smoothing, motion history, reveal and the quiet map.
#include <gtest/gtest.h>

#include <GL/glew.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "engine/FrameBindings.h"
#include "engine/PassDecl.h"
#include "engine/Sizes.h"
#include "ffgl/FFGLScreenQuad.h"
#include "shaders/ShaderSources.h"
#include "tests/support/PipelineSupport.h"

namespace {

using namespace testsupport;

// ---- Mask field ------------------------------------------------------------------------

// The downsample of one field texel, from its four bilinear taps.
Vec4 MaskTexel(const Img& in, float u, float v, float ox, float oy, float maxU, float maxV, int mode, float key) {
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
            // Too little alpha to carry its colour: never keyed.
            mi = Smoothstep(key - 0.04f, key + 0.04f, y) * (c[3] >= 0.02f ? 1.0f : 0.0f);
        } else if (mode == 2) {
            mi = 1.0f;
        }
        m += mi;
        l += y * c[3];
    }
    return {m * 0.25f, 0.0f, 0.0f, l * 0.25f};
}

// A premultiplied fixture: random straight colours and alphas, some texels empty.
Img RandomPremultiplied(int w, int h, int seed) {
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
    float alphaScale = 1.0f;  // the fixture's premultiplied texels scaled by this
};

TEST(MaskFieldPass, ChannelsInEveryMaskModeMatchTheFormula) {
    const MaskCase cases[] = {
        {"alpha", 0, 16, 8},
        {"luma key", 1, 16, 8},
        {"whole picture", 2, 16, 8},
        {"alpha, picture smaller than its texture", 0, 12, 6},
        // 1.5 picture pixels per field texel: the outer taps reach past the last pixel centre.
        {"alpha, taps at the edge of a padded picture", 0, 6, 3},
        // Alphas of 0.01 to 0.05: the luma key leaves out what has too little alpha.
        {"luma key, faint alphas", 1, 16, 8, 0.05f},
    };
    const Img fixture = RandomPremultiplied(16, 8, 1);
    const int fw = 4;
    const int fh = 2;
    for (const MaskCase& c : cases) {
        SCOPED_TRACE(c.name);
        Img input = fixture;
        for (float& v : input.px) v *= c.alphaScale;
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

TEST(MaskFieldPass, PaddingBeyondThePictureNeverCounts) {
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

TEST(MaskFieldPass, LumaKeyEdgesAndFullFrame) {
    // One uniform colour per case, opaque unless stated: mask r and luma a of the field.
    struct Case {
        float luma;
        float alpha;
        int mode;
        float mask;
    };
    const Case cases[] = {
        {0.08f, 1.0f, 1, 0.0f}, {0.16f, 1.0f, 1, 1.0f},
        {0.12f, 1.0f, 1, 0.5f}, {0.5f, 0.0f, 1, 0.0f},  // a transparent texel is never figure, whatever its colour
        {0.4f, 1.0f, 0, 1.0f},                          // alpha mode, opaque input: all figure
        {0.4f, 0.0f, 2, 1.0f},                          // whole picture: all figure even where empty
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

TEST(MaskFieldPass, GaussianBlursBothPasses) {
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

TEST(StabiliserPass, BlendFactorWarmUpAndColourGuard) {
    // One texel per case: current and previous premultiplied texel, amin and warm.
    struct Case {
        Vec4 cur;
        Vec4 prev;
        float amin;
        float warm;
    };
    const Case cases[] = {
        {{0.5f, 0.25f, 0.1f, 1.0f}, {0.0f, 0.0f, 0.0f, 0.0f}, 0.28f, 1.0f},   // figure enters: taken at once
        {{0.3f, 0.3f, 0.3f, 0.55f}, {0.3f, 0.3f, 0.3f, 0.5f}, 0.28f, 1.0f},   // wobble of 0.05: moves by amin
        {{0.3f, 0.3f, 0.3f, 0.75f}, {0.2f, 0.2f, 0.2f, 0.5f}, 0.1f, 1.0f},    // in the smoothstep ramp
        {{0.3f, 0.3f, 0.3f, 0.55f}, {0.3f, 0.3f, 0.3f, 0.5f}, 0.28f, 0.0f},   // warm-up: current alpha
        {{0.01f, 0.0f, 0.0f, 0.01f}, {0.2f, 0.4f, 0.1f, 0.5f}, 0.28f, 1.0f},  // colour from the previous frame
        {{0.0f, 0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f, 0.0f}, 0.28f, 1.0f},    // nothing anywhere: black
        {{0.3f, 0.3f, 0.3f, 0.55f}, {0.3f, 0.3f, 0.3f, 0.5f}, 1.0f, 1.0f},    // Edge_Smooth 0: input alpha kept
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

TEST(StabiliserPass, AnAlphaStoredInEightBitsFadesOutWhereTheInputIsEmpty) {
    // The copy lives in an RGBA8 pair: each frame's output is the next frame's history, in
    // codes of 1/255. A blend step below half a code rounds back to the history, so where the
    // figure has gone the alpha must still fall by a code a frame until it is 0. An alpha the
    // input really has keeps the Part's blend, rounded as the target stores it.
    struct Case {
        int prevCode;
        int curCode;
        float amin;
    };
    const Case cases[] = {{1, 0, 0.28f}, {6, 0, 0.28f}, {4, 0, 0.1f}, {40, 0, 0.1f}, {200, 190, 0.1f}};
    const float colour[3] = {1.0f, 0.8f, 0.6f};
    for (const Case& c : cases) {
        Img cur(1, 1), prev(1, 1);
        const float ca = c.curCode / 255.0f;
        cur.Put(0, 0, {colour[0] * ca, colour[1] * ca, colour[2] * ca, ca});
        float pa = c.prevCode / 255.0f;
        prev.Put(0, 0, {colour[0] * pa, colour[1] * pa, colour[2] * pa, pa});
        // At most one frame per code to go.
        const int gap = std::abs(c.prevCode - c.curCode);
        for (int frame = 0; frame < gap; ++frame) {
            Img out = RunPass(
                shaders::kStabFS, 1, 1, {{"inputTexture", &cur, true}, {"prevTex", &prev, true}},
                [&](ffglex::FFGLShader& p) {
                    p.Set("amin", c.amin);
                    p.Set("warm", 1.0f);
                    p.Set("maxUV", 1.0f, 1.0f);
                },
                0, GL_RGBA8);
            const float k = std::clamp(c.amin + Smoothstep(0.1f, 0.45f, std::fabs(ca - pa)), 0.0f, 1.0f);
            const long blended = std::lround((pa + (ca - pa) * k) * 255.0f);
            const long prevCode = std::lround(pa * 255.0f);
            const long got = std::lround(out.At(0, 0)[3] * 255.0f);
            const long want = c.curCode == 0 ? std::min(blended, std::max(prevCode - 1, 0L)) : blended;
            EXPECT_EQ(got, want) << "alpha " << c.prevCode << " -> " << c.curCode << ", frame " << frame << " from "
                                 << prevCode;
            prev = out;
            pa = out.At(0, 0)[3];
        }
        if (c.curCode == 0) {
            EXPECT_EQ(std::lround(pa * 255.0f), 0)
                << "alpha " << c.prevCode << "/255 still " << std::lround(pa * 255.0f) << "/255 after " << gap
                << " frames of an empty input, amin " << c.amin;
        }
    }
}

TEST(SmoothingPass, BlendFactorPerChannelAndWarmUp) {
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

// ---- Motion history and reveal ---------------------------------------------------------

TEST(MotionHistoryPass, StillPictureDecaysAtSixtyAndThirtyFps) {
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

TEST(MotionHistoryPass, RawMotionSpreadAndWarmUpMatchTheFormula) {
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
                const float nb =
                    0.25f * (prev.At(x + 1, y)[0] + prev.At(x - 1, y)[0] + prev.At(x, y + 1)[0] + prev.At(x, y - 1)[0]);
                cpu.Put(x, y, {std::max(raw, (p[0] + (nb - p[0]) * 0.5f) * decay), raw, lc, 1.0f});
            }
        }
        ExpectNear(gpu, cpu, 1e-4f, warm > 0.5f ? "warm" : "warming up");
    }
}

TEST(MotionHistoryPass, SensitivitySixTenthsFiresAtItsThresholds) {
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

TEST(RevealPass, ATrailStoredInEightBitsFadesOut) {
    // The trail lives in an RGBA8 pair. With nothing moving, a trail of 40 codes at the
    // highest Motion Decay (0.999 per sixtieth, at 30 frames per second) would round back to
    // itself every frame; it must fall by a code a frame at least, and by the decay where that
    // is more (a full trail of 255 codes: 0.5 a frame is more than a code).
    const int n = 5;
    const float decay = static_cast<float>(std::pow(0.999, 2.0));
    for (int start : {40, 255}) {
        Img still(n, n), hist(n, n);
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x) {
                still.Put(x, y, {0.3f, 0.3f, 0.3f, 1.0f});
                hist.Put(x, y, {start / 255.0f, 0.0f, 0.0f, 1.0f});
            }
        int code = start;
        for (int frame = 0; frame < start && code > 0; ++frame) {
            Img out = RunPass(
                shaders::kRevealFS, n, n,
                {{"curTex", &still, true}, {"prevTex", &still, true}, {"histTex", &hist, true}},
                [&](ffglex::FFGLShader& p) {
                    p.Set("texel", 1.0f / n, 1.0f / n);
                    p.Set("thr", 0.074f);
                    p.Set("decay", decay);
                    p.Set("warm", 1.0f);
                },
                0, GL_RGBA8);
            const long want = std::min(std::lround(code * decay), static_cast<long>(code - 1));
            const long got = std::lround(out.At(2, 2)[0] * 255.0f);
            ASSERT_EQ(got, want) << "trail of " << start << " codes, frame " << frame << " from " << code;
            code = static_cast<int>(got);
            hist = out;
        }
        EXPECT_EQ(code, 0) << "a still trail of " << start << " codes has not faded out in as many frames";
    }
}

TEST(RevealPass, NeighbourhoodRuleIgnoresIsolatedPixels) {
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
                // A fade of less than a code is a code: the trail is stored in 8 bits.
                float faded = hb * decay;
                if (hb - faded < 1.0f / 255.0f) faded = std::max(hb - 1.0f / 255.0f, 0.0f);
                cpu.Put(x, y, {std::max(raw, faded), raw, 0.0f, 1.0f});
            }
        }
        ExpectNear(gpu, cpu, 1e-5f, warm > 0.5f ? "reveal" : "reveal warming up");
        EXPECT_EQ(gpu.At(2, 9)[1], 0.0f) << "a single flickering pixel is noise";
        EXPECT_EQ(gpu.At(7, 5)[1], warm) << "inside a moving edge three pixels wide";
    }
}

// ---- Quiet map ---------------------------------------------------------------------------

// The map's promise, checked where it matters: from every point within reach of a texel it
// calls quiet, the effect's two reads (the wide mask and the figure's mask, both filtered)
// stay below the threshold. A figure pixel of the padded input, wide-mask texels just above
// and just below the threshold, and padding that is opaque (it must not count). The map at
// the field's size and three field texels to a map texel (14 rows do not divide by 3: map
// and field texels do not line up), spread as the engine spreads it.
TEST(QuietMap, QuietTexelsCannotReachTheFigure) {
    const int fw = 24, fh = 14;  // field
    const int pw = 50, ph = 33;  // picture inside a padded 60 x 40 input
    const int iw = 60, ih = 40;
    const float maxU = static_cast<float>(pw) / iw, maxV = static_cast<float>(ph) / ih;
    const float threshold = 0.002f;
    Img field(fw, fh);
    field.Put(4, 3, {0.0f, 0.0f, 0.0025f, 0.0f});    // just above the threshold
    field.Put(17, 10, {0.0f, 0.0f, 0.0015f, 0.0f});  // below it: alone, no reason to run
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
                SCOPED_TRACE(std::string(c.name) + ", spread " + std::to_string(radius) + ", step " +
                             std::to_string(step));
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

                const Img map =
                    RunPass(shaders::kQuietFS, mw, mh, {{"maskField", &field, true}, {"inputTexture", &input, true}},
                            [&](ffglex::FFGLShader& p) {
                                p.Set("maxUV", maxU, maxV);
                                p.SetInt("bodyRule", c.bodyRule);
                                p.Set("threshold", threshold);
                                p.Set("mapSize", static_cast<float>(mw), static_cast<float>(mh));
                            });
                const Img half = radius == 0 ? map
                                             : RunPass(shaders::kQuietSpreadFS, mw, mh, {{"src", &map, false}},
                                                       [&](ffglex::FFGLShader& p) {
                                                           p.SetInt("horizontal", 1);
                                                           p.SetInt("radius", rx);
                                                       });
                const Img spread = radius == 0 ? map
                                               : RunPass(shaders::kQuietSpreadFS, mw, mh, {{"src", &half, false}},
                                                         [&](ffglex::FFGLShader& p) {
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
                                const float u =
                                    static_cast<float>(tx) / mw - reachU + (1.0f / mw + 2.0f * reachU) * i / 12.0f;
                                const float v =
                                    static_cast<float>(ty) / mh - reachV + (1.0f / mh + 2.0f * reachV) * j / 12.0f;
                                const float cu = std::clamp(u, 0.0f, 1.0f), cv = std::clamp(v, 0.0f, 1.0f);
                                const float wide = field.Sample(cu, cv)[2];
                                const float a = input.Sample(std::min(cu * maxU, lastU), std::min(cv * maxV, lastV))[3];
                                const bool runs =
                                    wide >= threshold || (c.bodyRule == 1 ? a >= 0.0001f : a >= threshold);
                                if (runs) {
                                    ADD_FAILURE() << "texel " << tx << "," << ty << " is quiet, but at uv " << u << ","
                                                  << v << " the wide mask is " << wide << " and alpha " << a;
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

// ---- The pass runner -------------------------------------------------------------------

// What the runner test's declaration reads: the program to run and the handles beside it.
struct RunnerContext {
    ffglex::FFGLShader* program;
    fx::PassHandles* handles;
    const ffglex::RenderTarget* target;
    float gain;
    float offset;
};

constexpr fx::PassDeclOf<RunnerContext> kGainPass =
    fx::PassDeclOf<RunnerContext>::Named(
        "gain",
        [](const RunnerContext& c) {
            return fx::PassProgram{*c.program, *c.handles};
        },
        [](const RunnerContext& c) { return c.target; })
        .Sets("gain", [](const RunnerContext& c) { return fx::Float1(c.gain); })
        .Sets("offset", [](const RunnerContext& c) { return fx::Float1(c.offset); });

// A declaration's handles are resolved for one program and one link of it: run with a program
// linked anew from another text, or with another program that happens to be at the same link
// count, they are resolved again and the values reach the uniforms they are named for.
TEST(PassRunner, HandlesFollowTheProgramAndItsLink) {
    Context();
    const char* plain =
        "#version 410 core\nuniform float gain;\nuniform float offset;\nout vec4 o;\n"
        "void main() { o = vec4(gain, offset, 0.0, 1.0); }\n";
    // More uniforms ahead of the two: the same names get other handles.
    const char* padded =
        "#version 410 core\nuniform vec2 aPad;\nuniform float bPad;\nuniform float cPad;\n"
        "uniform float offset;\nuniform float gain;\nout vec4 o;\n"
        "void main() { o = vec4(gain, offset, aPad.x + bPad + cPad, 1.0); }\n";
    ffglex::RenderTarget target;
    ASSERT_TRUE(target.Create(1, 1, GL_RGBA32F));
    ffglex::FFGLScreenQuad quad;
    ASSERT_TRUE(quad.Initialise());
    ffglex::FFGLShader first, second;
    fx::PassHandles handles;
    const GLint viewport[4] = {0, 0, 1, 1};
    float gain = 0.25f;
    const auto run = [&](ffglex::FFGLShader& program) {
        fx::FrameBindings frame;
        frame.Begin(0, viewport, 0);
        const RunnerContext c{&program, &handles, &target, gain, gain + 0.5f};
        fx::RunPassInFrame(kGainPass, c, viewport, quad, frame);
        frame.PutBack(0);
        const Vec4 px = ReadTarget(target.fbo, 1, 1).At(0, 0);
        EXPECT_EQ(px[0], gain);
        EXPECT_EQ(px[1], gain + 0.5f);
        EXPECT_EQ(px[2], 0.0f);
        gain += 0.125f;
    };
    ASSERT_TRUE(first.Compile(shaders::kPassVS, plain));
    const ffglex::FFGLShader::Handle plainGain = first.Resolve("gain");
    run(first);
    run(first);
    ASSERT_TRUE(first.Compile(shaders::kPassVS, padded));
    ASSERT_NE(first.Resolve("gain"), plainGain) << "the fixture must move the handles";
    run(first);
    // The second program is at the first's link count, with the plain text.
    ASSERT_TRUE(second.Compile(shaders::kPassVS, plain));
    ASSERT_TRUE(second.Compile(shaders::kPassVS, plain));
    ASSERT_EQ(second.Link(), first.Link());
    run(second);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

}  // namespace
