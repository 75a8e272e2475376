// The Verdane effect in the headless GL context, driven like a host drives it: its cell table's
// layout and contents, valid premultiplied frames under every option and resize, and an
// instance days old that moves like a new one. Linked into plugin_test.
#include <gtest/gtest.h>

#include <GL/glew.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/FXBase.h"
#include "engine/Sizes.h"
#include "ffgl/TimeBase.h"
#include "platform/Clock.h"
#include "tests/support/PipelineSupport.h"
#include "tests/support/VerdaneUnderTest.h"

namespace {

using namespace testsupport;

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
        const fx::CellTableLayout& got = effect.P().cells.layout;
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
        const fx::CellTableLayout l = p.cells.layout;  // DeInitGL clears it
        const Img table = ReadTarget(p.cells.table->target.fbo, p.cells.table->width, p.cells.table->height);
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
    EXPECT_NE(effect.P().output.sceneTarget, nullptr) << "the last frames went through the blit";
    // The pre pass follows the render size: never below the render height under 720 lines.
    EXPECT_EQ(effect.P().pre.size, (fx::Size2{80, 45}));
    EXPECT_TRUE(violations.empty()) << violations.front();
    effect.DeInitGL();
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
        EXPECT_EQ(effect.P().fields.size, (fx::Size2{480, fx::FieldHeight(s.w, s.h)}));
        const Img out = frame.Read();
        for (float v : out.px) {
            ASSERT_TRUE(std::isfinite(v) && v >= 0.0f && v <= 1.0f);
        }
    }
    EXPECT_TRUE(violations.empty()) << violations.size() << " violations, first: " << violations.front();
    effect.DeInitGL();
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
