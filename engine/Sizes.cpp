// Sizes and per-frame factors of the frame pipeline (see Sizes.h).
#include "engine/Sizes.h"

#include <algorithm>
#include <cmath>

namespace fx {

long RoundHalfAway(double v) {
    // std::lround has no usable result for NaN or infinity, so both are caught before the call.
    if (!std::isfinite(v)) {
        return 0;
    }
    return std::lround(v);
}

int FieldHeight(int viewportW, int viewportH) {
    // A side of 0 or less counts as 1, which also keeps the division below from dividing by zero.
    // 1920 x 1080 gives 1080 * 480 / 1920 = 270 rows; 1 x 480 would give 230400 and is held at
    // 4096.
    const double w = std::max(viewportW, 1);
    const double h = std::max(viewportH, 1);
    return static_cast<int>(std::clamp<long>(RoundHalfAway(h * kFieldWidth / w), kMinFieldHeight, kMaxFieldHeight));
}

Size2 RenderSize(int viewportW, int viewportH, float scale) {
    const float w = static_cast<float>(viewportW) * scale;
    const float h = static_cast<float>(viewportH) * scale;
    return {static_cast<int>(std::max<long>(kMinRenderSide, RoundHalfAway(w))),
            static_cast<int>(std::max<long>(kMinRenderSide, RoundHalfAway(h)))};
}

// Shrinks (w, h) by one factor so that w x h stays within the budget, truncating.
static Size2 FitBudget(Size2 s, double budget) {
    const double pixels = static_cast<double>(s.w) * static_cast<double>(s.h);
    if (pixels > budget) {
        // Both sides shrink by the same factor, hence the square root: 3840 x 2160 is four times a
        // budget of 2073600, so f is 0.5 and the result 1920 x 1080.
        const double f = 1.0 / std::sqrt(pixels / budget);
        s.w = std::max(kMinBudgetedSide, static_cast<int>(std::trunc(s.w * f)));
        s.h = std::max(kMinBudgetedSide, static_cast<int>(std::trunc(s.h * f)));
    }
    return s;
}

Size2 BudgetedSize(int viewportW, int viewportH, float scale) {
    const float w = static_cast<float>(viewportW) * scale;
    const float h = static_cast<float>(viewportH) * scale;
    Size2 s{static_cast<int>(std::max<long>(kMinBudgetedSide, RoundHalfAway(w))),
            static_cast<int>(std::max<long>(kMinBudgetedSide, RoundHalfAway(h)))};
    return FitBudget(s, kEchoStatePixelBudget);
}

Size2 PreSize(int renderW, int renderH, float preScale, double budget, Size2 fixedSize) {
    constexpr int kMinPreLines = 720;
    const float H = static_cast<float>(renderH);
    float s = preScale;
    const float h = H * s;
    // The pre pass is never drawn lower than 720 lines, or than the render height.
    if (renderH > kMinPreLines && h < static_cast<float>(kMinPreLines)) {
        // At renderH 1080 a preScale of 0.5 would give 540 lines, so s becomes 720 / 1080 and a
        // width of 1920 becomes 1280. At 600 lines the same scale is raised to 1 instead.
        s = static_cast<float>(kMinPreLines) / H;
    } else if (renderH <= kMinPreLines && h < H) {
        s = 1.0f;
    }
    Size2 size{static_cast<int>(std::max<long>(kMinBudgetedSide, RoundHalfAway(static_cast<float>(renderW) * s))),
               static_cast<int>(std::max<long>(kMinBudgetedSide, RoundHalfAway(H * s)))};
    // Runs after the line minimum and so overrides it: a small budget can bring the target under
    // 720 lines. Budgets below 4096 pixels count as 4096.
    size = FitBudget(size, std::max(4096.0, budget));
    // Both sides must be positive, otherwise the computed size stands.
    if (fixedSize.w > 0 && fixedSize.h > 0) {
        size = fixedSize;
    }
    return size;
}

float SmoothingAmin(float edgeSmooth, float stepDt) {
    // A base below 0 (an Edge_Smooth under its range) would make the power NaN and
    // poison every smoothed texel: such a value means "no smoothing".
    const double base = std::max(0.0, 0.9 * static_cast<double>(edgeSmooth));
    // The exponent makes the smoothing per second independent of the frame rate: with edgeSmooth
    // 1, a 1/60 s step gives 1 - 0.9 = 0.1 and a 1/30 s step 1 - 0.81 = 0.19.
    return static_cast<float>(1.0 - std::pow(base, 60.0 * static_cast<double>(stepDt)));
}

float FrameDecay(float decayPerSixtieth, float stepDt) {
    double d = decayPerSixtieth;
    if (!(d >= 0.0)) {
        d = 0.0;  // negative or NaN: no memory
    }
    // Staying below 1 means that whatever is multiplied by the result still fades.
    d = std::min(d, 0.999);
    return static_cast<float>(std::pow(d, 60.0 * static_cast<double>(stepDt)));
}

float StepDt(bool hasPrevious, double previous, double now) {
    // Written as a negation so that a NaN time takes the default too, like a clock that stood
    // still or ran backwards.
    if (!hasPrevious || !(previous < now)) {
        return kDefaultStepDt;
    }
    const double d = now - previous;
    if (d < kMinStepDt) {
        return static_cast<float>(kMinStepDt);
    }
    if (d > kMaxStepDt) {
        return static_cast<float>(kMaxStepDt);
    }
    return static_cast<float>(d);
}

int NextBarCount(int barCount, float lastPhase, float phase) {
    // A fall from 0.95 to 0.05 passes (0.45 > 0.05) and counts a bar; a small step back from 0.6
    // to 0.4 does not (0.1 < 0.4). After bar 2047 the count returns to 0.
    if (lastPhase - 0.5f > phase) {
        return (barCount + 1) % kBarCountPeriod;
    }
    return barCount;
}

CellTableLayout SmallestCellTableLayout() {
    CellTableLayout l;
    l.size = Size2{1, 4};
    for (int layer = 0; layer < 4; ++layer) {
        l.bandStart[layer] = static_cast<float>(layer);
        l.bandRows[layer] = 1.0f;
    }
    l.whole = false;
    return l;
}

}  // namespace fx
