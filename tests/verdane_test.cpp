// The Verdane effect in the headless GL context, driven like a host drives it: its cell table's
// layout and contents, valid premultiplied frames under every option and resize, an instance
// days old that moves like a new one, and its trip counts against the cell table. Linked into
// plugin_test.
#include <gtest/gtest.h>

#include <GL/glew.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "diag/DiagTesting.h"
#include "diag/TripCounts.h"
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
TEST(Pipeline, CellTableLayoutFollowsLeafSizeAndAspect) {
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
TEST(Pipeline, CellTableHoldsEveryCellALookupCanReach) {
    struct Case {
        float leafSize, inertia;
        int w, h;
        bool whole;
    };
    const Case cases[] = {{0.06f, 2.0f, 64, 36, true},  {0.02f, 2.0f, 33, 17, true},   {0.3f, 2.0f, 17, 33, true},
                          {0.02f, 2.0f, 16, 640, true}, {0.3f, 2.0f, 4000, 16, true},  {0.02f, 1.0f, 4000, 16, false},
                          {0.01f, 1.0f, 64, 36, false}, {-0.05f, 1.0f, 64, 36, false}, {0.06f, 10.0f, 64, 36, false}};
    const float kLayerCell[4] = {1.0f, 0.75f, 0.55f, 0.5f};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "Leaf_Size " << c.leafSize << ", Inertia " << c.inertia << ", " << c.w << "x"
                                        << c.h);
        VerdaneUnderTest effect;
        ASSERT_TRUE(InitGL(effect, c.w, c.h));
        effect.SetParam("Leaf_Size", c.leafSize);
        effect.SetParam("Inertia", c.inertia);
        HostFrame frame(c.w, c.h);
        HostInput input(Figure(c.w, c.h, 0.5f, 0.5f, 0.3f));
        ASSERT_EQ(HostFrameCall(effect, frame, input.process.Get(), 0.0), FF_SUCCESS);
        const testsupport::ProbeParts& p = effect.P();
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

TEST(Pipeline, VerdaneFramesAreValidPremultipliedAndEmptyFarFromTheFigure) {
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

TEST(Pipeline, SwitchingOptionsAndResizingKeepsTheHostContract) {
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
TEST(Pipeline, AnInstanceDaysOldMovesLikeANewOne) {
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

// ---- Trip counts ----------------------------------------------------------------------

// The effect's number `name` as its programs get it.
float EffectNumber(const FXBase& effect, const std::string& name) {
    for (const fx::ShaderNumber& n : effect.EffectNumbers()) {
        if (n.first == name) return n.second;
    }
    ADD_FAILURE() << "no number " << name;
    return 0.0f;
}

// What the main pass's walks find at a point P of the picture, worked out on the CPU from the
// cell table as the shader reads it: per layer (3: the blossoms) the cells surely in reach
// (`least`) and those that may be, the float rounding of either side deciding (`most`). False
// when P lies so close to a cell border that its own cell is in doubt.
struct ReachRange {
    int least[4] = {};
    int most[4] = {};
};

bool CellsInReach(const Img& table, const fx::CellTableLayout& l, const float cell[4], double px, double py,
                  ReachRange& r) {
    constexpr double kDoubt = 1e-4;
    for (int layer = 0; layer < 4; ++layer) {
        const double cx = px / cell[layer], cy = py / cell[layer];
        const double fx = cx - std::floor(cx), fy = cy - std::floor(cy);
        if (std::min(fx, 1.0 - fx) < kDoubt || std::min(fy, 1.0 - fy) < kDoubt) return false;
        const long rows = std::max(static_cast<long>(l.bandRows[layer]), 1L);
        for (int k = 0; k < 9; ++k) {
            const long idx = static_cast<long>(std::floor(cx)) + k % 3 - 1;
            const long idy = static_cast<long>(std::floor(cy)) + k / 3 - 1;
            const long tx = ((idx % table.w) + table.w) % table.w;
            const long ty = static_cast<long>(l.bandStart[layer]) + ((idy % rows) + rows) % rows;
            const Vec4 e = table.At(static_cast<int>(tx), static_cast<int>(ty));
            const double extent = e[0];
            if (!(extent > 0.0)) continue;
            const double dx = px - e[2], dy = py - e[3];
            // Leaves reach 1.1 lengths (compared squared), blossoms their radius times 1.1001.
            const double d = layer < 3 ? dx * dx + dy * dy : std::sqrt(dx * dx + dy * dy);
            const double reach = layer < 3 ? 1.21 * extent * extent : 1.1001 * extent;
            if (d < reach * (1.0 - kDoubt)) ++r.least[layer];
            if (d < reach * (1.0 + kDoubt)) ++r.most[layer];
        }
    }
    return true;
}

std::vector<std::string> FileLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// With the trip counts on, the main pass writes per pixel how many leaves each layer drew and
// how many blossoms: exactly the cells of the cell table within reach of the pixel's point, as
// the CPU finds them; nothing where the effect stopped at its quiet exit or did not run; the
// whole walk inside the figure and never far from it. Into an 8-bit host framebuffer the
// depth test keeps the pass away from quiet pixels, which then report no lane, as many as the
// pass counts say it drew; into a float one (the direct path) it runs everywhere. The line of
// the frame in the file sums what the host framebuffer holds.
TEST(Pipeline, TripCountsAreTheCellTableCellsInReach) {
    const std::string tripFile = std::string(QV_BINARY_DIR) + "/trip_counts_test.jsonl";
    const std::string passFile = std::string(QV_BINARY_DIR) + "/pass_counts_test.tsv";
    const int w = 128, h = 72;
    const float radius = 0.18f;
    for (const GLenum format : {GL_RGBA8, GL_RGBA32F}) {
        SCOPED_TRACE(format == GL_RGBA8 ? "8-bit host framebuffer" : "float host framebuffer");
        diag::testing::ResetTripCounts(tripFile.c_str());
        diag::testing::ResetPassCounts(passFile.c_str());
        VerdaneUnderTest effect;  // composed for the trip counts
        ASSERT_TRUE(InitGL(effect, w, h));
        effect.SetParam("Leaf_Size", 0.1f);
        effect.SetParam("Inertia", 0.0f);  // no shift of the lookup: the CPU need not follow the fields
        HostFrame frame(w, h, format);
        HostInput input(Figure(w, h, 0.5f, 0.5f, radius));
        const int kFrames = 3;
        for (int k = 0; k < kFrames; ++k) {
            ASSERT_EQ(HostFrameCall(effect, frame, input.process.Get(), k / 60.0), FF_SUCCESS);
        }
        const Img out = frame.Read();
        const testsupport::ProbeParts& p = effect.P();
        const fx::CellTableLayout layout = p.cells.layout;
        const Img table = ReadTarget(p.cells.table->target.fbo, p.cells.table->width, p.cells.table->height);
        const float leafSize = 0.1f;
        const float cell[4] = {leafSize, leafSize * EffectNumber(effect, "LAYER_CELL_1"),
                               leafSize * EffectNumber(effect, "LAYER_CELL_2"),
                               leafSize * EffectNumber(effect, "LAYER_CELL_3")};
        const double sway = EffectNumber(effect, "WIND_SWAY"), ripple = EffectNumber(effect, "WIND_RIPPLE");
        const double time = effect.Time();
        const GLuint mainProgram = effect.MainProgram();
        effect.DeInitGL();
        diag::testing::ResetTripCounts(nullptr);  // closes the files
        diag::testing::ResetPassCounts(nullptr);
        ASSERT_TRUE(layout.whole);

        std::vector<std::uint8_t> codes(out.px.size());
        for (size_t i = 0; i < out.px.size(); ++i) {
            codes[i] = static_cast<std::uint8_t>(std::lround(std::clamp(out.px[i], 0.0f, 1.0f) * 255.0f));
        }
        const double aspect = static_cast<double>(w) / h;
        int compared = 0, doubtful = 0, far = 0, inside = 0, single = 0, several = 0;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                SCOPED_TRACE(testing::Message() << "pixel " << x << "," << y);
                int c[diag::kTripCounterCount];
                diag::DecodeTrip(&codes[(static_cast<size_t>(y) * w + x) * 4], c);
                const int found[4] = {c[diag::kTripLeaves0], c[diag::kTripLeaves1], c[diag::kTripLeaves2],
                                      c[diag::kTripBlossoms]};
                for (int layer = 0; layer < 4; ++layer) {
                    ASSERT_LE(found[layer], 9);
                    if (!c[diag::kTripPastQuiet]) {
                        ASSERT_EQ(found[layer], 0) << "layer " << layer;
                    }
                }
                ASSERT_LE(c[diag::kTripEffect], c[diag::kTripLanes]);
                ASSERT_LE(c[diag::kTripPastQuiet], c[diag::kTripEffect]);
                ASSERT_LE(c[diag::kTripInk], c[diag::kTripPastQuiet]);
                if (format == GL_RGBA32F) {
                    ASSERT_EQ(c[diag::kTripLanes], 1) << "the direct path draws everywhere";
                }
                const double dx = (out.U(x) - 0.5) * aspect, dy = out.V(y) - 0.5;
                const double distance = std::sqrt(dx * dx + dy * dy);
                if (distance > 0.45) {
                    ++far;
                    ASSERT_EQ(c[diag::kTripPastQuiet], 0) << "far from the figure";
                }
                if (distance < radius - 0.03) {
                    ++inside;
                    ASSERT_EQ(c[diag::kTripInk], 1) << "inside the figure";
                    ASSERT_GE(found[0] + found[1] + found[2], 1) << "inside the figure";
                }
                if (!c[diag::kTripPastQuiet]) continue;
                // The point the effect looks at: the pixel's centre moved by the wind.
                const double u0 = out.U(x), v0 = out.V(y);
                const double wind =
                    (sway * std::sin(1.3 * time + 5.0 * v0) + ripple * std::sin(3.1 * time + 30.0 * u0)) * v0;
                ReachRange r;
                if (!CellsInReach(table, layout, cell, (u0 + wind) * aspect, v0, r)) {
                    ++doubtful;
                    continue;
                }
                ++compared;
                for (int layer = 0; layer < 4; ++layer) {
                    ASSERT_GE(found[layer], r.least[layer]) << "layer " << layer;
                    ASSERT_LE(found[layer], r.most[layer]) << "layer " << layer;
                    single += found[layer] == 1;
                    several += found[layer] >= 2;
                }
            }
        }
        // The checks above ran where they mean something: the walks found one cell and several.
        EXPECT_GT(compared, 1000);
        EXPECT_LT(doubtful, compared / 50);
        EXPECT_GT(far, 1000);
        EXPECT_GT(inside, 300);
        EXPECT_GT(single, 200);
        EXPECT_GT(several, 200);
        std::printf("trip counts: %d pixels compared (%d in doubt), %d with one cell of a layer, %d with several\n",
                    compared, doubtful, single, several);

        const std::vector<std::string> trips = FileLines(tripFile);
        ASSERT_EQ(trips.size(), static_cast<size_t>(kFrames));
        const diag::TripSummary s = diag::SummariseTrips(codes.data(), 0, 0, w, h);
        EXPECT_EQ(trips.back(), diag::TripSummaryLine(s, kFrames - 1));
        EXPECT_GT(s.sum[diag::kTripLeaves0], 0);
        EXPECT_GT(s.sum[diag::kTripBlossoms], 0);

        // The main pass's line of the last frame: its program, its size, the pixels it drew.
        long long mainSamples = -1;
        for (const std::string& line : FileLines(passFile)) {
            std::istringstream fields(line);
            std::string frameIndex, pass, program, width, height, depth, samples;
            std::getline(fields, frameIndex, '\t');
            std::getline(fields, pass, '\t');
            if (frameIndex != std::to_string(kFrames - 1) || pass != "main") continue;
            fields >> program >> width >> height >> depth >> samples;
            EXPECT_EQ(program, std::to_string(mainProgram));
            EXPECT_EQ(width + "x" + height, std::to_string(w) + "x" + std::to_string(h));
            mainSamples = std::stoll(samples);
        }
        EXPECT_EQ(mainSamples, s.sum[diag::kTripLanes]);
        if (format == GL_RGBA8) {
            EXPECT_LT(s.sum[diag::kTripLanes], w * h / 2) << "the depth test keeps the pass from the quiet pixels";
        } else {
            EXPECT_EQ(s.sum[diag::kTripLanes], w * h);
            EXPECT_LT(s.sum[diag::kTripEffect], w * h / 2) << "the engine's quiet exit";
        }
    }
}

}  // namespace
