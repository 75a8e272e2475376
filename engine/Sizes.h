// Sizes and per-frame factors of the frame pipeline: analysis field, render scale,
// pre/echo/state target sizes, step time and decay exponents. Pure arithmetic, no GL,
// so every rule can be checked on the CPU.
#pragma once

namespace fx {

constexpr int kFieldWidth = 480;
// 1/480 as the shaders receive it (single precision).
constexpr float kFieldTexelX = 0.0020833334f;
constexpr int kMinFieldHeight = 16;
// A very tall, narrow viewport (1 x 480, or a declared height in the millions) would ask for
// a field beyond any texture limit, and every frame would fail: past 1:8.5 the field is
// squashed vertically instead.
constexpr int kMaxFieldHeight = 4096;
constexpr int kMinRenderSide = 16;
constexpr int kMinBudgetedSide = 8;  // echo, state and pre targets
// Echo and state memory is capped at one 1920 x 1080 frame per target.
constexpr double kEchoStatePixelBudget = 2073600.0;
// Above this many render pixels the inertia low-pass is made once per frame.
constexpr double kBigOutputPixels = 4000000.0;
// The widest and highest cell table the engine makes: what every GL 4.1 driver makes.
constexpr int kMaxCellTableSide = 16384;

constexpr float kDefaultStepDt = 1.0f / 60.0f;
constexpr double kMinStepDt = 1.0 / 240.0;
constexpr double kMaxStepDt = 1.0 / 15.0;

struct Size2 {
    int w = 0;
    int h = 0;
    bool operator==(const Size2& o) const { return w == o.w && h == o.h; }
    bool operator!=(const Size2& o) const { return !(*this == o); }
};

// An effect's cell table: its size and up to four bands of rows (first row and number of
// rows), sent to the table pass and the main pass as cellBandStart and cellBandRows.
// `whole` is false where the table cannot hold every cell a lookup of the main pass reaches
// (a picture too wide for the widest table, or settings past what the table was sized for):
// the main pass then runs the effect's program built with FX_CELL_TABLE_CUT, which checks
// each entry and computes the missing ones, and the pre pass is drawn in full.
struct CellTableLayout {
    Size2 size;
    float bandStart[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    float bandRows[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    bool whole = true;
};

// The smallest table: one texel for each of the four bands, not whole.
CellTableLayout SmallestCellTableLayout();

// Rounds halves away from zero; non-finite values give 0.
long RoundHalfAway(double v);

// fieldH for the viewport the host declared (not the live GL viewport), at most
// kMaxFieldHeight.
int FieldHeight(int viewportW, int viewportH);

// renderW x renderH: the viewport scaled, products in single precision, at least 16.
Size2 RenderSize(int viewportW, int viewportH, float scale);

// Echo and state targets: viewport x scale, at least 8, capped at 2,073,600 pixels.
Size2 BudgetedSize(int viewportW, int viewportH, float scale);

// Pre target from the render size: never below 720 lines (or the render height),
// at most `budget` pixels; a fixed size (w > 0) wins over all of it.
Size2 PreSize(int renderW, int renderH, float preScale, double budget, Size2 fixedSize);

// amin = 1 - (0.9 ES)^(60 stepDt): the least a smoothed value moves per frame.
float SmoothingAmin(float edgeSmooth, float stepDt);

// A per-1/60-s decay raised to the frame's step: pow(clamp(d, 0, 0.999), 60 stepDt).
float FrameDecay(float decayPerSixtieth, float stepDt);

// The physics step: 1/60 without a usable previous time, else the gap clamped.
float StepDt(bool hasPrevious, double previous, double now);

// The wrapper never slides the picture by more than this (uv) times Inertia, whatever the
// inertia field holds.
constexpr double kMaxInertiaShift = 0.02;

// The bar count behind `beatClock` starts again after this many bars (68 minutes at
// 120 bpm): `beatClock` = bars + phase then keeps a float's resolution of 1/8192 bar, and
// whatever repeats once a bar or once in a power of two of bars joins up.
constexpr int kBarCountPeriod = 2048;

// The bar count after a beat update: a phase that fell by more than half a bar is the next
// bar.
int NextBarCount(int barCount, float lastPhase, float phase);

}  // namespace fx
