// Speed-ups that must not change a frame: the Verdane frames with the cell table, the pre pass
// drawn only at the roots, the flow map, the quiet exit and the exact copy against the same
// frames computed the plain way, bit for bit, and the host's input states that change nothing.
#include <gtest/gtest.h>

#include <GL/glew.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/FXBase.h"
#include "engine/SpeedUps.h"
#include "ffgl/TimeBase.h"
#include "host/gl/StateContract.h"
#include "tests/support/PipelineSupport.h"
#include "tests/support/VerdaneUnderTest.h"

namespace {

using namespace testsupport;

// The speed-ups all on but the one named.
fx::SpeedUps AllBut(bool fx::SpeedUps::*off) {
    fx::SpeedUps s;
    s.*off = false;
    return s;
}

// The main pass with the effect's cell table against the main pass that finds no cell in
// its table (one texel per band, a layout marked as cut) and computes each one itself: the
// same frames, bit for bit. Also where the effect's own layout is cut: strips wider than the
// widest table, a Leaf_Size below the table's smallest and an Inertia of 10 behind bands
// that move fast, whose lag carries lookups past the table's margin at the edges. The leaves
// past the cut find other cells' texels, and the pre pass must be drawn in full for their
// roots. The figure is bands one picture height wide, so that leaves grow along the whole
// strip and their directions vary.
TEST(Pipeline, CellTableFramesEqualFramesComputedPerCell) {
    struct Case {
        float leafSize, density, inertia;
        int w, h;
        int frames;
        float step;  // how far the bands move per frame, in picture heights
    };
    // 0.01 lies below the Leaf_Size the host is offered, and below the table's smallest.
    const Case cases[] = {{0.06f, 1.0f, 1.0f, 160, 90, 2, 0.0f},   {0.02f, 1.0f, 1.0f, 33, 17, 2, 0.0f},
                          {0.3f, 1.0f, 1.0f, 17, 33, 2, 0.0f},     {0.01f, 1.0f, 1.0f, 160, 90, 2, 0.0f},
                          {0.02f, 0.3f, 1.0f, 4000, 16, 2, 0.0f},  {0.03f, 0.3f, 1.0f, 16384, 32, 2, 0.0f},
                          {0.02f, 1.0f, 2.0f, 160, 90, 10, 0.08f}, {0.02f, 1.0f, 10.0f, 160, 90, 10, 0.08f}};
    ffglex::testing::OverrideDemoClock(1);
    Context();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "Leaf_Size " << c.leafSize << ", Inertia " << c.inertia << ", " << c.w << "x"
                                        << c.h);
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
        VerdaneUnderTest computed;
        computed.SetSpeedUps(AllBut(&fx::SpeedUps::cellTable));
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

// The pre pass is drawn only at the texels the main pass reads: the roots of the cells in
// use, marked from the cell table in the pre target's depth. Against an instance that draws
// it everywhere (its marks switched off): the same frames, the same directions at every
// root inside the picture, and most of the pre target left alone.
TEST(Pipeline, PreIsDrawnOnlyAtTheRootsTheMainPassReads) {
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
            effect.SetSpeedUps(AllBut(&fx::SpeedUps::rootMarks));
        }
        effect.SetParam("Leaf_Size", 0.08f);  // cells of several pre texels, roots near the edges
        std::vector<std::string> violations;
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(HostFrameCall(effect, frame, input.process.Get(), k / 30.0, &violations), FF_SUCCESS);
            r.frames.push_back(frame.Read());
            if (k == 0) {
                // A value no direction takes: what the pass leaves alone keeps it.
                static const GLfloat kSentinel[4] = {7.0f, 7.0f, 7.0f, 7.0f};
                glBindFramebuffer(GL_FRAMEBUFFER, effect.P().pre.target.fbo);
                glClearBufferfv(GL_COLOR, 0, kSentinel);
                glBindFramebuffer(GL_FRAMEBUFFER, 0);
            }
        }
        EXPECT_TRUE(violations.empty()) << violations.front();
        const testsupport::ProbeParts& p = effect.P();
        r.depth = p.pre.target.rbo != 0;
        r.pre = ReadTarget(p.pre.target.fbo, p.pre.size.w, p.pre.size.h);
        r.table = ReadTarget(p.cells.table->target.fbo, p.cells.table->width, p.cells.table->height);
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
TEST(Pipeline, FlowMapKeepsEveryFrameOfTheMovingFigure) {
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
            effect.SetSpeedUps(AllBut(&fx::SpeedUps::flowMap));
        }
        effect.SetParam("Inertia", 1.0f);
        std::vector<std::string> violations;
        for (int k = 0; k < kFrames; ++k) {
            input.Update(figureAt(k));
            EXPECT_EQ(HostFrameCall(effect, frame, input.process.Get(), k / 30.0, &violations), FF_SUCCESS);
            r.frames.push_back(frame.Read());
        }
        EXPECT_TRUE(violations.empty()) << violations.front();
        const testsupport::ProbeParts& p = effect.P();
        r.phys = ReadTarget(p.fields.phys.Newest().fbo, p.fields.size.w, p.fields.size.h);
        r.physV = ReadTarget(p.fields.physV.Newest().fbo, p.fields.size.w, p.fields.size.h);
        if (map) {
            r.map = ReadTarget(p.flow.Map().fbo, p.flow.Map().width, p.flow.Map().height);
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
    for (const auto& [a, b] :
         {std::pair{&mapped.phys, &everywhere.phys}, std::pair{&mapped.physV, &everywhere.physV}}) {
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
TEST(Pipeline, QuietPixelsAreSkippedBehindAnExactCopy) {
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
    EXPECT_EQ(direct.P().output.sceneTarget, nullptr) << "a float framebuffer is drawn into directly";
    direct.DeInitGL();

    VerdaneUnderTest copied;
    ASSERT_TRUE(InitGL(copied, 96, 54));
    std::vector<Img> got;
    render(GL_RGBA8, &got, copied);
    ASSERT_NE(copied.P().output.sceneTarget, nullptr) << "an 8-bit framebuffer gets the copy";
    EXPECT_EQ(copied.P().output.sceneSize, (fx::Size2{104, 60}));
    EXPECT_NE(copied.P().output.sceneTarget->target.rbo, 0u);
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
    bool nanStripe = false;    // a float input whose alpha is not a number in a stripe far from the figure
    ParamList later = {};      // set from frame 6 on
    bool atRightEdge = false;  // the figure stands still, touching the picture's right edge
};

struct DartFrames {
    std::vector<Img> frames;
    size_t quietTexels = 0;  // quiet map texels over all frames
};

DartFrames RenderDart(const DartRun& c, bool quietExit) {
    constexpr int kFrames = 16, kMoving = 10;
    DartFrames out;
    HostInput input(c.pw, c.ph, c.hw, c.hh, c.inputFormat, c.wrap, c.mipmaps);
    VerdaneUnderTest effect;
    EXPECT_TRUE(InitGL(effect, c.vw, c.vh));
    if (!quietExit) effect.SetSpeedUps(AllBut(&fx::SpeedUps::quietExit));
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
        const testsupport::ProbeParts& p = effect.P();
        if (quietExit && p.quiet.maps.size.w > 0) {
            const Img map = ReadTarget(p.quiet.maps.member[0].fbo, p.quiet.maps.size.w, p.quiet.maps.size.h);
            for (size_t i = 0; i < map.px.size(); i += 4) out.quietTexels += map.px[i] < 0.5f ? 1 : 0;
        }
    }
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    effect.DeInitGL();
    return out;
}

bool DrawsSomething(const std::vector<Img>& frames) {
    for (const Img& f : frames)
        for (size_t i = 3; i < f.px.size(); i += 4)
            if (f.px[i] > 0.0f) return true;
    return false;
}

// The settings that let a lookup stray farthest from the figure: the largest leaves, the
// strongest sway, full inertia; Edge_Smooth 0, so the effect reads the host's texture itself.
const ParamList kReach = {{"Leaf_Size", 0.3f}, {"Density", 1},     {"Flowers", 1}, {"Spill", 1},
                          {"Sway", 1},         {"Sway_Speed", 4},  {"Inertia", 2}, {"Edge_Smooth", 0},
                          {"Material", 0},     {"Render_Scale", 1}};

ParamList With(ParamList base, const ParamList& more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

// A host may leave its input on repeat wrap (GL's default) or give it mipmaps and a filter
// that reads them. Neither may change a frame: the effect reads its input bilinearly at the
// finest level, never past the picture's first and last texel centres. (Repeat wrap once
// blended the right edge into the left; mipmaps were chosen by derivatives inside the main
// pass's quiet branch, so the quiet exit changed the picture.)
TEST(Pipeline, TheHostsWrapModeAndMipmapsChangeNoFrame) {
    struct Variant {
        const char* name;
        GLint wrap;
        bool mipmaps;
    };
    const Variant variants[] = {{"repeat", GL_REPEAT, false}, {"mipmaps", GL_CLAMP_TO_EDGE, true}};
    // clang-format off
    const DartRun runs[] = {
        {"still at the right edge", kReach, 160, 90, 1000, 562, 1000, 562, GL_RGBA8, GL_RGBA8, 0.0f, 0.75f,
         GL_CLAMP_TO_EDGE, false, false, {}, true},
        {"darting, minified", kReach, 160, 90, 2048, 1152, 2048, 1152, GL_RGBA8, GL_RGBA8, 0.04f},
        {"darting, padded, smoothed", With(kReach, {{"Edge_Smooth", 0.8f}}), 160, 90, 700, 390, 1024, 512,
         GL_RGBA8, GL_RGBA8, 0.04f},
        {"darting, minified, smoothed at half size", With(kReach, {{"Edge_Smooth", 0.8f}, {"Render_Scale", 3}}), 160,
         90, 2048, 1152, 2048, 1152, GL_RGBA8, GL_RGBA8, 0.04f},
    };
    // clang-format on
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
TEST(Pipeline, QuietExitKeepsEveryFrameOfTheEffectRunEverywhere) {
    const ParamList lowest = {{"Palette", 0},      {"Leaf_Size", 0.02f}, {"Density", 0},     {"Flowers", 0},
                              {"Spill", 0},        {"Ink", 0},           {"Sway", 0},        {"Sway_Speed", 0},
                              {"Volume_3D", 0},    {"Motion_Mode", 0},   {"Motion", 0},      {"Motion_Sens", 0},
                              {"Motion_Decay", 0}, {"Debris", 0},        {"Collide", 0},     {"Ground", 0},
                              {"Material", 0},     {"Edge_Smooth", 0},   {"Inertia", 0},     {"Scope", 1},
                              {"Mask_Source", 0},  {"Luma_Key", 0},      {"Render_Scale", 1}};
    const ParamList highest = {
        {"Palette", 5},     {"Leaf_Size", 0.3f}, {"Density", 1},          {"Flowers", 1},   {"Spill", 1},
        {"Ink", 1},         {"Sway", 1},         {"Sway_Speed", 4},       {"Volume_3D", 1}, {"Motion_Mode", 1},
        {"Motion", 1},      {"Motion_Sens", 1},  {"Motion_Decay", 0.99f}, {"Debris", 1},    {"Collide", 1},
        {"Ground", 1},      {"Material", 11},    {"Edge_Smooth", 1},      {"Inertia", 2},   {"Scope", 1},
        {"Mask_Source", 1}, {"Luma_Key", 1},     {"Render_Scale", 3}};
    // clang-format off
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
    // clang-format on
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

// Every speed-up switched off by name, one at a time and all together: the paths the
// reference frames cover give the same frames, bit for bit, as with all of them on. The
// figure moves, so that the motion, the physics and the debris have something to do, and
// leaves transparent picture around it, where the quiet exit has something to skip; the
// host's framebuffer has 8 bits, so that the main pass can draw behind an exact copy.
TEST(Pipeline, EverySpeedUpSwitchedOffKeepsEveryFrame) {
    struct Path {
        const char* name;
        std::vector<std::pair<const char*, float>> params;
    };
    const Path paths[] = {
        {"default", {}},
        {"motion", {{"Motion_Mode", 1.0f}}},
        {"50%", {{"Render_Scale", 3.0f}}},
        {"volume", {{"Volume_3D", 0.8f}}},
        {"debris", {{"Material", 1.0f}, {"Debris", 0.8f}}},
    };
    const std::pair<const char*, bool fx::SpeedUps::*> switches[] = {
        {"quiet exit", &fx::SpeedUps::quietExit},     {"quiet map", &fx::SpeedUps::quietMap},
        {"depth test", &fx::SpeedUps::depthTest},     {"cell table", &fx::SpeedUps::cellTable},
        {"root marks", &fx::SpeedUps::rootMarks},     {"flow map", &fx::SpeedUps::flowMap},
        {"debris tiles", &fx::SpeedUps::debrisTiles},
    };
    const int w = 160, h = 90, frames = 5;
    auto render = [&](const Path& path, const fx::SpeedUps& speedUps) {
        VerdaneUnderTest effect;
        effect.SetSpeedUps(speedUps);
        EXPECT_TRUE(InitGL(effect, w, h));
        for (const auto& p : path.params) effect.SetParam(p.first, p.second);
        HostFrame frame(w, h, GL_RGBA8);  // 8 bits, as ffglhost's: the exact copy can stand in
        HostInput input(Figure(w, h, 0.4f, 0.45f, 0.25f));
        std::vector<Img> out;
        for (int k = 0; k < frames; ++k) {
            input.Update(Figure(w, h, 0.4f + 0.03f * k, 0.45f, 0.25f));
            EXPECT_EQ(HostFrameCall(effect, frame, input.process.Get(), k / 30.0), FF_SUCCESS);
            out.push_back(frame.Read());
        }
        effect.DeInitGL();
        return out;
    };
    ffglex::testing::OverrideDemoClock(1);
    for (const Path& path : paths) {
        const std::vector<Img> allOn = render(path, fx::SpeedUps{});
        EXPECT_TRUE(DrawsSomething(allOn)) << path.name;
        fx::SpeedUps allOff;
        for (const auto& s : switches) {
            fx::SpeedUps one;
            one.*(s.second) = false;
            allOff.*(s.second) = false;
            EXPECT_EQ(FirstDifference(render(path, one), allOn), "") << path.name << ", " << s.first << " off";
        }
        EXPECT_EQ(FirstDifference(render(path, allOff), allOn), "") << path.name << ", all off";
    }
    ffglex::testing::OverrideDemoClock(-1);
}

// The switches reach what they name: with one off, its part of the pipeline is not made or
// not used. (The root marks' part is seen in PreIsDrawnOnlyAtTheRootsTheMainPassReads.)
TEST(Pipeline, SpeedUpSwitchesTurnTheirPartOff) {
    const int w = 160, h = 90;
    auto run = [&](const fx::SpeedUps& speedUps) {
        auto effect = std::make_unique<VerdaneUnderTest>();
        effect->SetSpeedUps(speedUps);
        EXPECT_TRUE(InitGL(*effect, w, h));
        HostFrame frame(w, h, GL_RGBA8);  // 8 bits, as ffglhost's: the exact copy can stand in
        HostInput input(Figure(w, h, 0.4f, 0.45f, 0.25f));
        for (int k = 0; k < 2; ++k) {
            EXPECT_EQ(HostFrameCall(*effect, frame, input.process.Get(), k / 30.0), FF_SUCCESS);
        }
        return effect;
    };
    using Used = bool (*)(const testsupport::ProbeParts&);
    const struct {
        const char* name;
        bool fx::SpeedUps::*member;
        Used used;
    } cases[] = {
        {"quiet exit", &fx::SpeedUps::quietExit,
         [](const testsupport::ProbeParts& p) { return p.quiet.maps.member[0].Valid(); }},
        {"quiet map", &fx::SpeedUps::quietMap,
         [](const testsupport::ProbeParts& p) { return p.quiet.maps.size.w == 240; }},
        {"depth test", &fx::SpeedUps::depthTest,
         [](const testsupport::ProbeParts& p) { return p.output.sceneTarget != nullptr; }},
        {"cell table", &fx::SpeedUps::cellTable, [](const testsupport::ProbeParts& p) { return p.cells.layout.whole; }},
        {"flow map", &fx::SpeedUps::flowMap, [](const testsupport::ProbeParts& p) { return p.flow.Map().Valid(); }},
    };
    auto on = run(fx::SpeedUps{});
    for (const auto& c : cases) EXPECT_TRUE(c.used(on->P())) << c.name << " on";
    on->DeInitGL();
    for (const auto& c : cases) {
        fx::SpeedUps s;
        s.*(c.member) = false;
        auto off = run(s);
        EXPECT_FALSE(c.used(off->P())) << c.name << " off";
        off->DeInitGL();
    }
}

// Layers of one context share their programs, and with them the values each program holds:
// instances with different parameter values (a palette, a leaf size, motion on in one only,
// the 50 % blit) drawn in turn, frame after frame, give each the frames it gives alone, bit
// for bit. What skips an unchanged value must see the other layers' turns in between.
TEST(Pipeline, LayersTakingTurnsDrawWhatEachDrawsAlone) {
    const std::vector<ParamList> layers = {
        {},
        {{"Palette", 3.0f}, {"Leaf_Size", 0.12f}},
        {{"Motion_Mode", 1.0f}, {"Palette", 1.0f}},
        {{"Palette", 5.0f}, {"Leaf_Size", 0.04f}, {"Render_Scale", 3.0f}},
    };
    const int w = 160, h = 90, frames = 4;
    auto figure = [&](size_t layer, int k) {
        return Figure(w, h, 0.35f + 0.04f * static_cast<float>(k + static_cast<int>(layer)), 0.45f, 0.25f);
    };
    // Renders the first `count` layers together, each drawn once per host frame in turn.
    auto render = [&](size_t first, size_t count) {
        std::vector<std::unique_ptr<VerdaneUnderTest>> effects;
        std::vector<std::unique_ptr<HostFrame>> targets;
        std::vector<std::unique_ptr<HostInput>> inputs;
        for (size_t l = first; l < first + count; ++l) {
            effects.push_back(std::make_unique<VerdaneUnderTest>());
            EXPECT_TRUE(InitGL(*effects.back(), w, h));
            for (const auto& p : layers[l]) effects.back()->SetParam(p.first, p.second);
            targets.push_back(std::make_unique<HostFrame>(w, h, GL_RGBA8));
            inputs.push_back(std::make_unique<HostInput>(figure(l, 0)));
        }
        std::vector<std::vector<Img>> out(count);
        for (int k = 0; k < frames; ++k) {
            for (size_t i = 0; i < count; ++i) {
                inputs[i]->Update(figure(first + i, k));
                EXPECT_EQ(HostFrameCall(*effects[i], *targets[i], inputs[i]->process.Get(), k / 30.0), FF_SUCCESS);
                out[i].push_back(targets[i]->Read());
            }
        }
        for (auto& e : effects) e->DeInitGL();
        return out;
    };
    ffglex::testing::OverrideDemoClock(1);
    std::vector<std::vector<Img>> alone;
    for (size_t l = 0; l < layers.size(); ++l) {
        alone.push_back(render(l, 1)[0]);
        EXPECT_TRUE(DrawsSomething(alone.back())) << "layer " << l + 1;
    }
    EXPECT_NE(FirstDifference(alone[0], alone[1]), "") << "the layers differ";
    for (const size_t count : {size_t{1}, size_t{2}, size_t{4}}) {
        const std::vector<std::vector<Img>> together = render(0, count);
        for (size_t l = 0; l < count; ++l) {
            EXPECT_EQ(FirstDifference(together[l], alone[l]), "") << "layer " << l + 1 << " of " << count;
        }
    }
    ffglex::testing::OverrideDemoClock(-1);
}

}  // namespace
