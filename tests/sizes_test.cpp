// The engine's size rules and clocks, computed on the CPU alone (no GL): the analysis field,
// render, pre, echo and state sizes, the step time and smoothing factor, and the engine's
// clocks in a layer left running for days; the engine parameters' handles.
#include <gtest/gtest.h>

#include "engine/EngineParams.h"
#include "engine/Sizes.h"
#include "engine/debris/Debris.h"

namespace {

TEST(Sizes, SmoothingAminFollowsEdgeSmoothAndFrameRate) {
    EXPECT_NEAR(fx::SmoothingAmin(0.8f, 1.0f / 60.0f), 0.28f, 1e-6f);
    EXPECT_NEAR(fx::SmoothingAmin(1.0f, 1.0f / 60.0f), 0.1f, 1e-6f);
    EXPECT_EQ(fx::SmoothingAmin(0.0f, 1.0f / 60.0f), 1.0f);
    // At 30 fps one frame moves as far as two frames at 60 fps.
    EXPECT_NEAR(fx::SmoothingAmin(0.8f, 1.0f / 30.0f), 1.0f - 0.72f * 0.72f, 1e-6f);
    // Below its range Edge_Smooth means no smoothing rather than a NaN blend factor.
    EXPECT_EQ(fx::SmoothingAmin(-0.5f, 1.0f / 60.0f), 1.0f);
}

TEST(Sizes, FieldRenderPreEchoAndStateSizes) {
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
        {3840, 2160, 0, true, {3840, 2160}},  {7680, 4320, 0, true, {3840, 2160}},  // Auto scales to 8,294,400 pixels
        {1920, 1080, 1, true, {1920, 1080}},                                        // Full
        {1920, 1080, 2, true, {1440, 810}},                                         // 75%
        {1920, 1080, 3, true, {960, 540}},                                          // 50%
        {1920, 1080, 3, false, {1920, 1080}},                                       // no Render_Scale: Auto
        {20, 10, 3, true, {16, 16}},                                                // at least 16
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
    for (const PreCase& c :
         {PreCase{1920, 1080, {1280, 720}}, PreCase{1280, 720, {1280, 720}}, PreCase{640, 360, {640, 360}},
          PreCase{3840, 2160, {1357, 763}}, PreCase{1440, 810, {1280, 720}}}) {
        EXPECT_EQ(fx::PreSize(c.w, c.h, 0.5f, 1036800.0, {}), c.size) << c.w << "x" << c.h;
    }
    EXPECT_EQ(fx::PreSize(1920, 1080, 0.5f, 1036800.0, {64, 32}), (fx::Size2{64, 32}));

    EXPECT_EQ(fx::BudgetedSize(1920, 1080, 0.5f), (fx::Size2{960, 540}));
    EXPECT_EQ(fx::BudgetedSize(3840, 2160, 1.0f), (fx::Size2{1920, 1080}));
    EXPECT_EQ(fx::BudgetedSize(10, 10, 0.5f), (fx::Size2{8, 8}));
}

TEST(Sizes, StepTimeIsClampedAndDefaultsToOneSixtieth) {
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
TEST(Sizes, EngineClocksKeepTheirStepAtAnyAge) {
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

}  // namespace

// The frame reads each engine parameter through a handle found once: the first published
// parameter of its name (the one a host's value reaches the shaders through), its value as
// the host set it afterwards, and the parameter's default where the effect publishes none.
TEST(EngineParams, HandlesFollowTheFirstParameterOfTheirNameOrReadTheDefault) {
    const auto own = ffglqs::ParamRange::Create(fx::kInertiaParam.name, 0.25f, RangeStruct{0.0f, 2.0f});
    const auto engine = ffglqs::ParamRange::Create(fx::kInertiaParam.name, 1.0f, RangeStruct{0.0f, 2.0f});
    const auto smooth = ffglqs::ParamRange::Create(fx::kEdgeSmoothParam.name, 0.8f, RangeStruct{0.0f, 1.0f});
    fx::EngineParams params;
    params.Resolve({own, smooth, engine});
    smooth->SetValue(0.3f);
    own->SetValue(1.5f);
    EXPECT_FLOAT_EQ(params.edgeSmooth.Value(), 0.3f);
    EXPECT_FLOAT_EQ(params.inertia.Value(), 1.5f);
    EXPECT_TRUE(params.inertia.Published());
    EXPECT_FALSE(params.lumaKey.Published());
    EXPECT_FLOAT_EQ(params.lumaKey.Value(), fx::kLumaKeyParam.value);
    EXPECT_FLOAT_EQ(params.scope.Value(), static_cast<float>(fx::kScopeParam.value));
    EXPECT_FALSE(params.delay.Published());
}
