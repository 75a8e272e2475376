// Tests of the debris system: the material table and its resolution, and on the GPU the
// simulation, atlas and draw passes run on tiny fixtures, read back and compared with the
// same step computed here on the CPU from the formulas, in single precision.
#include "engine/debris/Debris.h"
#include "engine/debris/DebrisMaterials.h"
#include "engine/FXBase.h"
#include "engine/SharedTargets.h"
#include "ffgl/FFGLScreenQuad.h"
#include "host/client/PluginInstance.h"
#include "tests/support/GLContext.h"
#include "host/gl/StateContract.h"

#include <GL/glew.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

#if !defined(_WIN32)
// Mesa hands out fresh names unless told to reuse freed ones first, as other drivers do; set
// before the test context is made.
const bool kReuseNames = [] { return setenv("force_gl_names_reuse", "true", 0) == 0; }();
#endif

// The engine runs the debris passes within its frame's bindings; so do these tests, from
// the framebuffer and viewport bound at the call, all put back at the end of the statement.
struct InFrame {
    fx::FrameBindings bindings;
    InFrame() {
        GLint draw = 0;
        GLint viewport[4] = {0, 0, 0, 0};
        glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &draw);
        glGetIntegerv(GL_VIEWPORT, viewport);
        bindings.Begin(static_cast<GLuint>(draw), viewport, 0);
    }
    ~InFrame() { bindings.PutBack(0); }
    fx::FrameBindings& Bindings() { return bindings; }
};

using fx::DebrisMaterial;
using fx::DebrisSystem;
using fx::kDebrisMaterials;

// Both the width of the state textures, which hold one texel per piece, and the number of atlas
// tiles: the tiles are laid out 12 across and 8 down, which gives 96.
constexpr int kN = DebrisSystem::kPieces;

// These values index kDebrisMaterials directly, so their order has to follow the table. The
// Material parameter lies two higher than the row, because 0 means none and 1 means the effect's
// default: 4 selects row 2 and 8 selects row 6.
enum Row { kFragment = 0, kSolid, kLeafPaper, kWater, kViscous, kGasFire, kLight, kSparks, kSandDust, kDigital };

// ---------------------------------------------------------------------------------------
// Material table and resolution (CPU only)

TEST(DebrisMaterials, RowsHoldTheirDefiningValues) {
    struct Case {
        int row;
        float mG, mTau, mLife, mSizeMin, mSizeMax, mSpawn, mCollide;
        int mShape;
    };
    const Case cases[] = {
        {kFragment, 0.03f, 0.3f, 1.8f, 0.012f, 0.034f, 1.0f, 1.0f, 0},
        {kSolid, 4.9f, 2.5f, 2.2f, 0.012f, 0.03f, 1.0f, 1.0f, 1},
        {kLeafPaper, 4.9f, 0.09f, 3.0f, 0.016f, 0.032f, 1.0f, 1.0f, 2},
        {kWater, 4.9f, 1.5f, 1.4f, 0.004f, 0.012f, 2.2f, 1.0f, 3},
        {kViscous, 4.9f, 0.9f, 1.6f, 0.008f, 0.022f, 1.0f, 1.0f, 3},
        {kGasFire, -0.9f, 0.45f, 2.0f, 0.02f, 0.045f, 1.2f, 1.0f, 4},
        {kLight, 0.0f, 0.35f, 1.0f, 0.006f, 0.016f, 1.6f, 0.0f, 5},
        {kSparks, 2.2f, 0.7f, 0.9f, 0.004f, 0.01f, 2.0f, 1.0f, 6},
        {kSandDust, 4.9f, 0.22f, 1.6f, 0.003f, 0.007f, 3.0f, 1.0f, 7},
        {kDigital, 3.0f, 0.6f, 1.2f, 0.008f, 0.02f, 1.2f, 1.0f, 8},
    };
    // The values are compared exactly, not within a tolerance. That works because the table and
    // the test round the same decimal literal to the same float; a value arrived at by arithmetic
    // could differ in its last bit and fail.
    for (const Case& c : cases) {
        const DebrisMaterial& m = kDebrisMaterials[c.row];
        SCOPED_TRACE(c.row);
        EXPECT_EQ(m.mG, c.mG);
        EXPECT_EQ(m.mTau, c.mTau);
        EXPECT_EQ(m.mLife, c.mLife);
        EXPECT_EQ(m.mSizeMin, c.mSizeMin);
        EXPECT_EQ(m.mSizeMax, c.mSizeMax);
        EXPECT_EQ(m.mSpawn, c.mSpawn);
        EXPECT_EQ(m.mCollide, c.mCollide);
        EXPECT_EQ(m.mShape, c.mShape);
    }
    // Spot checks of the sparser columns.
    EXPECT_EQ(kDebrisMaterials[kLeafPaper].mFlutA, 0.28f);
    EXPECT_EQ(kDebrisMaterials[kLeafPaper].mFlutW, 5.0f);
    EXPECT_EQ(kDebrisMaterials[kGasFire].mExpand, 2.2f);
    EXPECT_EQ(kDebrisMaterials[kGasFire].mAdditive, 0.5f);
    EXPECT_EQ(kDebrisMaterials[kGasFire].mTurb, 0.25f);
    EXPECT_EQ(kDebrisMaterials[kSparks].mTwinkle, 0.3f);
    EXPECT_EQ(kDebrisMaterials[kDigital].mQuant, 1.0f);
    EXPECT_EQ(kDebrisMaterials[kWater].mSizeBy, -1.0f);
    EXPECT_EQ(kDebrisMaterials[kViscous].mFric, 0.9f);
    EXPECT_EQ(kDebrisMaterials[kSolid].mRest, 0.45f);
    EXPECT_EQ(kDebrisMaterials[kFragment].mInherit, 2.0f);
    // The comparison works in both directions: water and viscous must have a positive drip value,
    // and a positive value on one of the other eight rows fails as well.
    for (int r = 0; r < fx::kDebrisMaterialCount; ++r)
        EXPECT_EQ(kDebrisMaterials[r].mDrip > 0.0f, r == kWater || r == kViscous) << r;
}

// The whole table, written field by field across the ten rows as the materials are
// defined, so that a value in the wrong column or row shows up by its name.
TEST(DebrisMaterials, EveryFieldOfEveryRowMatchesTheTable) {
    using F = float DebrisMaterial::*;
    struct Field {
        const char* name;
        F field;
        float rows[fx::kDebrisMaterialCount];
    };
    //                 Fragment Solid  Leaf   Water  Visc.  Gas    Light  Sparks Sand   Digital
    const Field fields[] = {
        {"mG", &DebrisMaterial::mG, {0.03f, 4.9f, 4.9f, 4.9f, 4.9f, -0.9f, 0.0f, 2.2f, 4.9f, 3.0f}},
        {"mTau", &DebrisMaterial::mTau, {0.3f, 2.5f, 0.09f, 1.5f, 0.9f, 0.45f, 0.35f, 0.7f, 0.22f, 0.6f}},
        {"mInherit", &DebrisMaterial::mInherit, {2.0f, 1.2f, 1.4f, 1.3f, 0.9f, 0.8f, 0.7f, 1.6f, 1.1f, 1.0f}},
        {"mPop", &DebrisMaterial::mPop, {0.13f, 0.35f, 0.2f, 0.45f, 0.15f, 0.1f, 0.08f, 0.3f, 0.15f, 0.12f}},
        {"mSpin", &DebrisMaterial::mSpin, {3.5f, 6.0f, 1.5f, 0, 0, 0.8f, 0, 0, 0, 0}},
        {"mFlutA", &DebrisMaterial::mFlutA, {0, 0, 0.28f, 0, 0, 0, 0, 0, 0, 0}},
        {"mFlutW", &DebrisMaterial::mFlutW, {0, 0, 5.0f, 0, 0, 0, 0, 0, 0, 0}},
        {"mStretch", &DebrisMaterial::mStretch, {0, 0, 0, 0.12f, 0.25f, 0, 0, 0.35f, 0.05f, 0}},
        {"mExpand", &DebrisMaterial::mExpand, {0, 0, 0, 0, 0, 2.2f, 0, 0, 0, 0}},
        {"mTwinkle", &DebrisMaterial::mTwinkle, {0, 0, 0, 0, 0, 0, 1.0f, 0.3f, 0, 0}},
        {"mAdditive", &DebrisMaterial::mAdditive, {0, 0, 0, 0, 0, 0.5f, 1.0f, 1.0f, 0, 0}},
        {"mLife", &DebrisMaterial::mLife, {1.8f, 2.2f, 3.0f, 1.4f, 1.6f, 2.0f, 1.0f, 0.9f, 1.6f, 1.2f}},
        {"mSizeMin",
         &DebrisMaterial::mSizeMin,
         {0.012f, 0.012f, 0.016f, 0.004f, 0.008f, 0.02f, 0.006f, 0.004f, 0.003f, 0.008f}},
        {"mSizeMax",
         &DebrisMaterial::mSizeMax,
         {0.034f, 0.03f, 0.032f, 0.012f, 0.022f, 0.045f, 0.016f, 0.01f, 0.007f, 0.02f}},
        {"mSpawn", &DebrisMaterial::mSpawn, {1.0f, 1.0f, 1.0f, 2.2f, 1.0f, 1.2f, 1.6f, 2.0f, 3.0f, 1.2f}},
        {"mDrip", &DebrisMaterial::mDrip, {0, 0, 0, 1.0f, 1.0f, 0, 0, 0, 0, 0}},
        {"mQuant", &DebrisMaterial::mQuant, {0, 0, 0, 0, 0, 0, 0, 0, 0, 1.0f}},
        {"mTurb", &DebrisMaterial::mTurb, {0, 0, 0, 0, 0, 0.25f, 0.05f, 0, 0.02f, 0}},
        {"mSizeBy", &DebrisMaterial::mSizeBy, {0.3f, 1.0f, 0.5f, -1.0f, -0.5f, 1.0f, 0, -0.3f, 0, 0.5f}},
        {"mRest", &DebrisMaterial::mRest, {0.25f, 0.45f, 0.1f, 0.05f, 0, 0, 0, 0.5f, 0.2f, 0.3f}},
        {"mFric", &DebrisMaterial::mFric, {0.4f, 0.3f, 0.6f, 0.25f, 0.9f, 0.05f, 0, 0.2f, 0.5f, 0.3f}},
        {"mCollide", &DebrisMaterial::mCollide, {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 0, 1.0f, 1.0f, 1.0f}},
    };
    const std::int32_t shapes[fx::kDebrisMaterialCount] = {0, 1, 2, 3, 3, 4, 5, 6, 7, 8};
    for (int r = 0; r < fx::kDebrisMaterialCount; ++r) {
        for (const Field& f : fields) {
            EXPECT_EQ(kDebrisMaterials[r].*(f.field), f.rows[r]) << f.name << " of row " << r;
        }
        EXPECT_EQ(kDebrisMaterials[r].mShape, shapes[r]) << "mShape of row " << r;
    }
    // The 22 float fields named above and mShape are the whole record.
    EXPECT_EQ(sizeof(fields) / sizeof(fields[0]) + 1, sizeof(DebrisMaterial) / 4);
}

TEST(DebrisMaterials, MaterialValueResolvesToARow) {
    struct Case {
        float value;
        int defaultMaterial;
        int row;
    };
    const Case cases[] = {
        {0.0f, 2, -1}, {0.49f, 2, -1}, {0.5f, 2, 2},  {1.0f, 2, 2},  {1.0f, -3, 0}, {1.0f, 12, 9}, {2.0f, 2, 0},
        {4.0f, 9, 2},  {11.0f, 2, 9},  {11.4f, 2, 9}, {25.0f, 2, 9}, {1.5f, 5, 0},  {NAN, 2, -1},  {INFINITY, 2, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fx::ResolveMaterialRow(c.value, c.defaultMaterial), c.row) << c.value << " " << c.defaultMaterial;
    EXPECT_EQ(fx::ClampMaterialRow(12), 9);
    EXPECT_EQ(fx::ClampMaterialRow(-3), 0);
}

// Debris needs both a chosen material and an amount above 0.001; the pair 0.001 and 0.0011 pins
// that limit from both sides, and a NaN amount counts as not wanted.
TEST(DebrisSystemCpu, DecisionSeedAndClock) {
    EXPECT_FALSE(DebrisSystem::Wanted(0.0f, 0.35f));
    EXPECT_FALSE(DebrisSystem::Wanted(4.0f, 0.001f));
    EXPECT_FALSE(DebrisSystem::Wanted(4.0f, NAN));
    EXPECT_TRUE(DebrisSystem::Wanted(1.0f, 0.35f));
    EXPECT_TRUE(DebrisSystem::Wanted(4.0f, 0.0011f));

    // The seed is (frame mod 9973) * 0.61803 + 1. Frame 1 gives 1.61803, frame 9973 falls back to
    // 1, and frame 9974 repeats frame 1. The remainder keeps the seed small enough for the
    // single-precision hash to tell neighbouring frames apart.
    EXPECT_FLOAT_EQ(DebrisSystem::SeedForFrame(1), 1.61803f);
    EXPECT_FLOAT_EQ(DebrisSystem::SeedForFrame(9973), 1.0f);
    EXPECT_FLOAT_EQ(DebrisSystem::SeedForFrame(9974), 1.61803f);
    // The frame count wraps as an unsigned 32-bit number: 2^32 - 1 then 0.
    EXPECT_FLOAT_EQ(DebrisSystem::SeedForFrame(0xFFFFFFFFu), static_cast<float>(0xFFFFFFFFu % 9973u) * 0.61803f + 1.0f);
    EXPECT_FLOAT_EQ(DebrisSystem::SeedForFrame(0u), 1.0f);

    EXPECT_FLOAT_EQ(DebrisSystem::AdvanceClock(1.0f, 0.25f), 1.25f);
    // The clock wraps at 4096: 4095.99 + 0.0667 is about 4096.057 and comes back as about 0.057.
    // The expected value goes through fmod so that both sides start from the same rounded sum.
    EXPECT_NEAR(DebrisSystem::AdvanceClock(4095.99f, 1.0f / 15.0f), std::fmod(4095.99f + 1.0f / 15.0f, 4096.0f), 1e-6);
    EXPECT_LT(DebrisSystem::AdvanceClock(4095.99f, 1.0f / 15.0f), 0.1f);
}

// ---------------------------------------------------------------------------------------
// CPU reference of the shaders, in single precision

using Vec4 = std::array<float, 4>;

// Built on floor like GLSL's fract, so a negative input also lands at or above 0: -0.25 gives
// 0.75. Subtracting a cast to int would give -0.25 instead and break the reference.
float Fract(float x) { return x - std::floor(x); }
float Clamp(float x, float a, float b) { return std::min(std::max(x, a), b); }
float Mix(float a, float b, float t) { return a + (b - a) * t; }
// The edges must differ, because their distance is the divisor. The clamp makes the result exactly
// 0 below e0 and exactly 1 above e1, which several checks for untouched pixels rely on.
float Smoothstep(float e0, float e1, float x) {
    const float t = Clamp((x - e0) / (e1 - e0), 0.0f, 1.0f);
    return t * t * (3.0f - 2.0f * t);
}

// The hash behind the random choices of both CPU references. Its arguments are not
// interchangeable, so H21(i, seed) and H21(seed, i + 5) give one piece two different draws in the
// same frame. Fract magnifies rounding, so the order of operations has to stay as the shader has
// it; a rearranged but algebraically equal form would give other numbers.
float H21(float a, float b) {
    float px = Fract(a * 123.34f);
    float py = Fract(b * 456.21f);
    const float d = px * (px + 45.32f) + py * (py + 45.32f);
    px += d;
    py += d;
    return Fract(px * py);
}

// A small RGBA float image sampled like a GL texture with linear filtering and clamp to edge.
struct Image {
    // A default image is a single transparent black texel, so At and Sample have something to read
    // even before an image has been filled.
    int w = 1, h = 1;
    std::vector<Vec4> px{Vec4{0, 0, 0, 0}};

    // Calls f once per texel, row by row from y = 0, which is the first row in memory and so the
    // bottom row once uploaded to GL. A colour written for y = 0 therefore appears at v near 0.
    static Image Filled(int w, int h, std::function<Vec4(int, int)> f) {
        Image im;
        im.w = w;
        im.h = h;
        im.px.resize(static_cast<size_t>(w * h));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) im.px[static_cast<size_t>(y * w + x)] = f(x, y);
        return im;
    }
    // Clamping the indices is what reproduces clamp to edge: a bilinear read near the border asks
    // for column -1 or w and gets the border texel again.
    const Vec4& At(int x, int y) const {
        x = std::clamp(x, 0, w - 1);
        y = std::clamp(y, 0, h - 1);
        return px[static_cast<size_t>(y * w + x)];
    }
    // Texel centres lie at (i + 0.5) / w, hence the shift by half a texel. With w = 16, u = 0.5
    // gives x = 7.5, an even blend of texels 7 and 8. The floor, unlike a cast, also yields -1 for
    // positions left of the first centre, so the weight stays between 0 and 1.
    Vec4 Sample(float u, float v) const {
        const float x = u * w - 0.5f, y = v * h - 0.5f;
        const float fx0 = std::floor(x), fy0 = std::floor(y);
        const float a = x - fx0, b = y - fy0;
        const int x0 = static_cast<int>(fx0), y0 = static_cast<int>(fy0);
        Vec4 r{};
        for (int c = 0; c < 4; ++c) {
            const float top = Mix(At(x0, y0 + 1)[c], At(x0 + 1, y0 + 1)[c], a);
            const float bottom = Mix(At(x0, y0)[c], At(x0 + 1, y0)[c], a);
            r[c] = Mix(bottom, top, b);
        }
        return r;
    }
};

// One piece: the four state texels.
struct Piece {
    // Texel 0 holds position and velocity, texel 1 life, gravity, angle and spin, texel 2 size,
    // phase, birth flag and lifetime factor, texel 3 depth, depth speed, tilt and tilt speed.
    // Positions run from 0 to 1 across the frame on both axes. A zeroed piece is a dead one, since
    // life is then 0.
    Vec4 s[4] = {};
};

// The member order matters, because EmptyFixture fills the struct by position. CpuStep reads the
// alpha of scene, the first two channels of phys as body velocity, the mask, soft and wide
// channels of field, and the first channel of motion.
struct SimFixture {
    Image scene, phys, field, motion;
};

// The collide value multiplies the material's own, so either one at 0 switches collisions off.
// Ground works as a switch that is on above 0.5. Each test assigns the material before it uses the
// struct.
struct SimParams {
    DebrisMaterial m;
    float collide = 1, ground = 1, dt = 1.0f / 60.0f, amount = 0.35f, inertia = 1, seed = 1.61803f, aspect = 2;
    bool useMotion = false;
};

// Within this distance of a threshold the GPU's hash or filtering may decide the other way.
constexpr float kDecisionMargin = 2e-3f;

// The flag exists because a decision taken the other way does not give a slightly different piece
// but an unrelated one, such as a born piece instead of a dead one. No tolerance covers that, so
// tests that choose their pieces at random skip the flagged ones.
struct StepResult {
    Piece out;
    bool ambiguous = false;  // a decision fell within kDecisionMargin of its threshold
};

StepResult CpuStep(int idx, const Piece& in, const SimFixture& fx, const SimParams& u) {
    const DebrisMaterial& M = u.m;
    const float mCollide = M.mCollide * u.collide;
    const float mFloor = u.ground;
    const float i = static_cast<float>(idx);
    const float dt = u.dt, aspect = u.aspect, seed = u.seed;
    StepResult res;
    auto near = [&](float a, float b) {
        if (std::fabs(a - b) < kDecisionMargin) res.ambiguous = true;
    };
    auto wideGrad = [&](float px, float py, float& gx, float& gy) {
        const float e = 0.004f;
        gx = fx.field.Sample(px + e, py)[2] - fx.field.Sample(px - e, py)[2];
        gy = fx.field.Sample(px, py + e)[2] - fx.field.Sample(px, py - e)[2];
    };

    float px = in.s[0][0], py = in.s[0][1], vx = in.s[0][2], vy = in.s[0][3];
    float life = in.s[1][0], grav = in.s[1][1], ang = in.s[1][2], spin = in.s[1][3];
    float size = in.s[2][0], sd = in.s[2][1], spawned = 0, lifeS = in.s[2][3] > 0.1f ? in.s[2][3] : 1.0f;
    float z = in.s[3][0], vz = in.s[3][1], tilt = in.s[3][2], tspd = in.s[3][3];

    if (life > 0) {
        const float sizeMid = (M.mSizeMin + M.mSizeMax) * 0.5f;
        const float tau = M.mTau * Clamp(size / std::max(sizeMid, 0.0001f), 0.35f, 2.8f);
        const float k = std::exp(-dt / tau);
        const float gvy = -grav * tau;
        const float ox = vx, oy = vy;
        vx = 0 + (ox - 0) * k;
        vy = gvy + (oy - gvy) * k;
        vx += (H21(i, seed) - 0.5f) * M.mTurb * (1.0f / aspect) * std::sqrt(dt) * 4.0f;
        vy += (H21(seed, i + 5.0f) - 0.5f) * M.mTurb * std::sqrt(dt) * 4.0f;
        px += 0 * dt + (ox - 0) * tau * (1 - k);
        py += gvy * dt + (oy - gvy) * tau * (1 - k);
        const float age = (1 - life) * M.mLife;
        if (mCollide > 0 && age > 0.08f && std::fabs(z) < 0.28f) {
            const Vec4 Fc = fx.field.Sample(px, py);
            near(Fc[0], 0.5f);
            if (Fc[0] > 0.5f) {
                float gx, gy;
                wideGrad(px, py, gx, gy);
                const float gPx = gx / aspect, gPy = gy;
                const float gl = std::sqrt(gPx * gPx + gPy * gPy);
                if (gl > 0.000001f) {
                    const float nx = -gPx / gl, ny = -gPy / gl;
                    float vPx = vx * aspect, vPy = vy;
                    const Vec4 ph = fx.phys.Sample(px, py);
                    const float bPx = ph[0] * 1.6f * aspect, bPy = ph[1] * 1.6f;
                    float vrx = vPx - bPx, vry = vPy - bPy;
                    const float vn = vrx * nx + vry * ny;
                    near(vn, 0);
                    if (vn < 0) {
                        const float vtx = vrx - vn * nx, vty = vry - vn * ny;
                        const float r = M.mRest * mCollide, fr = M.mFric * mCollide;
                        vrx = -r * vn * nx + vtx * (1 - fr);
                        vry = -r * vn * ny + vty * (1 - fr);
                        spin += (vtx * ny - vty * nx) * 40.0f * fr;
                        tspd += std::fabs(vn) * 6.0f * fr;
                        vPx = bPx + vrx;
                        vPy = bPy + vry;
                        vx = vPx / aspect;
                        vy = vPy;
                    }
                    const float pen = std::max((Fc[1] - 0.5f) * 0.03f, 0.0f) + 0.004f;
                    px += nx / aspect * pen * mCollide;
                    py += ny * pen * mCollide;
                }
            }
        }
        if (mFloor > 0.5f && mCollide > 0 && grav > 0.05f) {
            const float fy = 0.03f + size * 0.5f;
            if (py < fy) {
                py = fy;
                if (vy < 0) {
                    vy = -vy * M.mRest;
                    if (vy < 0.06f) vy = 0;
                    vx *= 1 - M.mFric * 0.7f;
                    spin *= 0.4f;
                    tspd *= 0.3f;
                }
                vx *= std::exp(-dt * 6.0f * M.mFric);
                tilt = Mix(tilt, std::floor(tilt / 3.14159f + 0.5f) * 3.14159f, 0.25f);
            }
        }
        if (mCollide > 0) {
            if (px < 0 && vx < 0) {
                px = 0;
                vx = -vx * M.mRest;
            }
            if (px > 1 && vx > 0) {
                px = 1;
                vx = -vx * M.mRest;
            }
        }
        vz *= k;
        z = Clamp(z + vz * dt, -1.1f, 3.0f);
        ang += spin * dt;
        spin *= std::exp(-dt / 1.5f);
        tilt += tspd * dt;
        tspd *= std::exp(-dt / 2.0f);
        life -= dt / (M.mLife * lifeS);
        if (px < -0.2f || px > 1.2f || py < -0.2f || py > 1.35f) life = 0;
    } else {
        const float chance = std::min(u.amount * 0.6f * M.mSpawn, 0.95f);
        const float roll = H21(i, seed);
        near(roll, chance);
        if (roll < chance) {
            for (int j = 0; j < 24; ++j) {
                const float fj = static_cast<float>(j);
                const float cx = H21(i * 1.37f + fj, seed * 1.1f), cy = H21(fj * 2.11f + i, seed * 1.7f + 3.0f);
                const Vec4 pv = fx.phys.Sample(cx, cy);
                const float bvx = pv[0] * 1.6f, bvy = pv[1] * 1.6f;
                const float spd = std::sqrt(bvx * aspect * bvx * aspect + bvy * bvy);
                const float edge = 1 - std::fabs(fx.field.Sample(cx, cy)[2] - 0.5f) * 2;
                const float mot = u.useMotion ? fx.motion.Sample(cx, cy)[0] : 1.0f;
                const float alpha = fx.scene.Sample(cx, cy)[3];
                near(edge, 0.35f);
                near(mot, 0.3f);
                near(alpha, 0.6f);
                if (edge < 0.35f || mot < 0.3f || alpha < 0.6f) continue;
                float gx, gy;
                wideGrad(cx, cy, gx, gy);
                const float gl = std::sqrt(gx * gx + gy * gy);
                const float nox = gl > 0.00001f ? -gx / gl : 0, noy = gl > 0.00001f ? -gy / gl : 0;
                near(spd, 0.15f);
                const bool drip = M.mDrip > 0 && noy < -0.55f && spd < 0.15f;
                if (drip) near(noy, -0.55f);
                if (spd < 0.15f && !drip) continue;
                if (drip) {
                    const float d = H21(i + 3.0f, seed * 2.3f);
                    near(d, 0.25f);
                    if (d > 0.25f) continue;
                }
                const float hx = H21(i, seed + 7.0f), hy = H21(i + 9.0f, seed), hz = H21(seed, i * 3.0f),
                            hw = H21(seed * 0.7f, i + 11.0f);
                const float strong = Smoothstep(0.15f, 1.2f, spd);
                px = cx;
                py = cy;
                z = 0;
                life = 1;
                ang = 0;
                tilt = 0;
                const float Bx = bvx * M.mInherit * u.inertia, By = bvy * M.mInherit * u.inertia;
                if (drip) {
                    vx = 0;
                    vy = -0.05f;
                    vz = 0;
                } else {
                    const float pop = M.mPop * (0.6f + 0.8f * hz) * (0.5f + strong);
                    vx =
                        Bx + nox * pop * (1.0f / aspect) * u.inertia + (hx - 0.5f) * (0.14f / aspect) * (0.5f + strong);
                    vy = By + noy * pop * u.inertia + (hy - 0.5f) * 0.14f * (0.5f + strong);
                    vz = (hw - 0.5f) * 2 * (M.mPop * 1.8f + 0.15f) * (0.4f + strong) * u.inertia;
                }
                grav = (M.mG >= 0 && M.mG < 0.5f) ? 0.02f + 0.12f * hx : M.mG * (0.8f + 0.4f * hx);
                spin = (hy - 0.5f) * 2 * M.mSpin * (0.5f + strong);
                tspd = (hz - 0.5f) * 2 * (M.mSpin * 1.2f + 0.4f) * (0.4f + strong);
                const float sMid = (M.mSizeMin + M.mSizeMax) * 0.5f;
                const float target = M.mSizeBy >= 0 ? M.mSizeMax : M.mSizeMin;
                size = Mix(sMid, target, strong * std::fabs(M.mSizeBy)) * (0.65f + 0.7f * hz);
                size *= std::exp((hw - 0.5f) * 1.9f);
                size = Clamp(size, M.mSizeMin * 0.4f, M.mSizeMax * 2);
                const float massK = Clamp(size / std::max(sMid, 0.0001f), 0.4f, 2.5f);
                if (!drip) {
                    const float keep = 0.7f + 0.6f * Fract(hy * 5.3f);
                    vx = (vx - Bx) / std::sqrt(massK) + Bx * keep;
                    vy = (vy - By) / std::sqrt(massK) + By * keep;
                }
                lifeS = 0.6f + 0.8f * Fract(hx * 7.31f + hw);
                sd = hx * 97.0f;
                spawned = 1;
                break;
            }
        }
    }
    res.out.s[0] = {px, py, vx, vy};
    res.out.s[1] = {std::max(life, 0.0f), grav, ang, spin};
    res.out.s[2] = {size, sd, spawned, lifeS};
    res.out.s[3] = {z, vz, tilt, tspd};
    return res;
}

// ---------------------------------------------------------------------------------------
// CPU reference of the draw pass, in single precision: one output pixel from the picture,
// the atlas and the 96 pieces, following the compositor's rules step by step.

struct V2 {
    // In the draw reference, positions and lengths are in frame heights on both axes; horizontal
    // values are multiplied by the aspect first. Distances and angles are then true to shape.
    float x = 0, y = 0;
};
struct V3 {
    float x = 0, y = 0, z = 0;
};
V2 operator+(V2 a, V2 b) { return {a.x + b.x, a.y + b.y}; }
V2 operator-(V2 a, V2 b) { return {a.x - b.x, a.y - b.y}; }
V2 operator*(V2 a, float s) { return {a.x * s, a.y * s}; }
float Dot(V2 a, V2 b) { return a.x * b.x + a.y * b.y; }
float Length(V2 a) { return std::sqrt(Dot(a, a)); }
V3 operator+(V3 a, V3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
V3 operator*(V3 a, float s) { return {a.x * s, a.y * s, a.z * s}; }
V3 operator*(V3 a, V3 b) { return {a.x * b.x, a.y * b.y, a.z * b.z}; }
V3 operator+(V3 a, float s) { return {a.x + s, a.y + s, a.z + s}; }
float Dot(V3 a, V3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
// Written as b + a * -1 because no subtraction is defined for V3. Adding one would work too but
// could change the rounding order of nothing else here.
V3 Mix(V3 a, V3 b, float t) { return a + (b + a * -1.0f) * t; }
V3 Rgb(const Vec4& c) { return {c[0], c[1], c[2]}; }
Vec4 Scale(const Vec4& c, float s) { return {c[0] * s, c[1] * s, c[2] * s, c[3] * s}; }
Vec4 Add(const Vec4& a, const Vec4& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2], a[3] + b[3]}; }
// a over b, both premultiplied: a + b * (1 - a.alpha).
Vec4 Over(const Vec4& a, const Vec4& b) { return Add(a, Scale(b, 1.0f - a[3])); }
// GLSL's reflect of I about the unit normal N.
V3 Reflect(V3 I, V3 N) { return I + N * (-2.0f * Dot(N, I)); }

// Everything CpuDraw reads besides the pixel position. GpuDraw uploads the same pieces and atlas
// and passes the same numbers as uniforms, so a field added here must be carried over in both
// places.
struct DrawScene {
    Image picture;  // fxTex
    Image atlas;    // 384 x 256, 12 x 8 tiles of 32 x 32
    std::vector<Piece> pieces = std::vector<Piece>(kN);
    DebrisMaterial m{};
    float aspect = 2.0f, ptime = 0.0f, lastDt = 1.0f / 60.0f;
};

struct DrawPixel {
    Vec4 colour{};
    bool ambiguous = false;  // a hard decision fell within rounding distance of its threshold
};

DrawPixel CpuDraw(float u, float v, const DrawScene& s) {
    const DebrisMaterial& M = s.m;
    const float aspect = s.aspect;
    DrawPixel out;
    auto near = [&](float a, float b, float margin) {
        if (std::fabs(a - b) < margin) out.ambiguous = true;
    };
    auto unpm = [&](const Vec4& c, V3 d) {
        near(c[3], 0.001f, 2e-4f);
        return c[3] > 0.001f ? V3{c[0] / c[3], c[1] / c[3], c[2] / c[3]} : d;
    };
    auto atlas = [&](V2 tile, V2 p) { return s.atlas.Sample((tile.x + p.x) / 12.0f, (tile.y + p.y) / 8.0f); };
    auto clamp2 = [](V2 p, float a, float b) { return V2{Clamp(p.x, a, b), Clamp(p.y, a, b)}; };
    const int shape = M.mShape;

    const Vec4 f = s.picture.Sample(u, v);
    const V2 P{u * aspect, v};
    const V2 C{aspect / 2.0f, 0.5f};
    const float DCAM = 2.0f;
    const V3 Lk{-0.4472f, 0.6202f, 0.6202f};
    Vec4 front{}, back{};
    float floorShadow = 0.0f;
    V3 glowF, glowB;
    const bool shiny = shape == 1 || shape == 3 || shape == 8;

    for (int i = 0; i < kN; ++i) {
        const Vec4& S0 = s.pieces[static_cast<size_t>(i)].s[0];
        const Vec4& S1 = s.pieces[static_cast<size_t>(i)].s[1];
        const Vec4& S2 = s.pieces[static_cast<size_t>(i)].s[2];
        const Vec4& S3 = s.pieces[static_cast<size_t>(i)].s[3];
        // 1. Perspective.
        const float persp = DCAM / std::max(DCAM + S3[0], 0.35f);
        const V2 cp = C + (V2{S0[0] * aspect, S0[1]} - C) * persp;
        const V2 vP = V2{S0[2] * aspect, S0[3]} * persp;
        const float spd = Length(vP);
        const float sz0 = S2[0] * persp;
        // 2. Reach.
        const float ext =
            sz0 * (1 + M.mStretch * spd * 8) * (1 + M.mExpand) * 1.7f + M.mFlutA * 0.2f + spd * s.lastDt * 1.5f;
        const V2 dp0 = P - cp;
        // 3. Floor contact shadow.
        const float hgt = S0[1] - 0.03f;
        if (hgt < 0.2f && v < 0.08f) {
            const V2 sp{P.x - cp.x, (P.y - 0.03f) * 5.0f};
            floorShadow = std::max(floorShadow, std::exp(-Dot(sp, sp) / std::max(sz0 * sz0 * 2, 1e-6f)) *
                                                    std::exp(-std::max(hgt, 0.0f) * 12.0f) *
                                                    (S1[0] >= 0.001f ? 1.0f : 0.0f) * 0.5f);
        }
        // 4. Reach test and life.
        near(Dot(dp0, dp0), ext * ext, 1e-5f * std::max(ext * ext, 1e-3f));
        if (Dot(dp0, dp0) > ext * ext) continue;
        const float life = S1[0];
        if (life <= 0) continue;
        // 5. Age, end blur, size.
        const float age = (1 - life) * M.mLife;
        const float ph = S2[1];
        const float endB = 1 - Smoothstep(0, 0.5f, life);
        const float sz = sz0 * (1 + M.mExpand * (1 - life)) * (1 + 0.35f * endB);
        // 6. Flutter.
        const V2 fl = V2{M.mFlutA / std::max(M.mFlutW, 0.001f) * std::sin(M.mFlutW * age + ph), 0} * persp;
        V2 dp = dp0 - fl;
        // 7. Motion blur.
        const float blurLen = spd * s.lastDt * 0.5f / std::max(sz, 0.0001f);
        if (spd > 0.0001f && shape != 3 && shape != 6) {
            const V2 e = vP * (1.0f / spd);
            dp = dp - e * (Dot(dp, e) * (1 - 1 / (1 + blurLen)));
        }
        // 8. Grid snap.
        if (M.mQuant > 0.5f) {
            const float q = std::max(sz, 0.004f);
            near(Fract(cp.x / q), 0.0f, 2e-5f);
            near(Fract(cp.x / q), 1.0f, 2e-5f);
            near(Fract(cp.y / q), 0.0f, 2e-5f);
            near(Fract(cp.y / q), 1.0f, 2e-5f);
            dp = P - V2{(std::floor(cp.x / q) + 0.5f) * q, (std::floor(cp.y / q) + 0.5f) * q};
        }
        // 9. Orientation.
        const float ang = S1[2] + (M.mFlutW > 0 ? 0.7f * std::sin(M.mFlutW * age + ph * 1.3f) : 0.0f);
        const float tilt = S3[2] + (M.mFlutW > 0 ? 0.9f * std::sin(M.mFlutW * 0.7f * age + ph) : 0.0f);
        const float ct = std::cos(tilt);
        const float fore = std::max(std::fabs(ct), shape == 2 ? 0.38f : 0.2f);
        const float ca = std::cos(ang), sa = std::sin(ang);
        const V2 l = V2{ca * dp.x + sa * dp.y, -sa * dp.x + ca * dp.y} * (1.0f / sz);
        const V2 lf{l.x / fore, l.y};
        // 10. Lighting inputs.
        V3 n{ca * std::sin(tilt), sa * std::sin(tilt), ct};
        n = n * (1.0f / std::sqrt(Dot(n, n)));
        const float dif = std::fabs(Dot(n, Lk));
        near(ct, 0.0f, 1e-4f);
        const float backside = ct < 0 ? 0.62f : 1.0f;
        const Vec4 envS = Add(Add(s.picture.Sample(u + 0.05f / aspect, v), s.picture.Sample(u - 0.05f / aspect, v)),
                              Add(s.picture.Sample(u, v + 0.05f), s.picture.Sample(u, v - 0.05f)));
        const V3 env = unpm(Scale(envS, 0.25f), V3{}) * std::min(envS[3] * 0.25f + 0.15f, 1.0f);
        // 11. Shape.
        const V2 tile{static_cast<float>(i % 12), static_cast<float>(i / 12)};
        const V2 tuv = clamp2(lf * 0.5f + V2{0.5f, 0.5f}, 0.02f, 0.98f);
        float m = 0, emissive = 0, thick = 0;
        Vec4 c{};
        auto satan = [](float y, float x) { return std::fabs(x) + std::fabs(y) < 1e-20f ? 0.0f : std::atan2(y, x); };
        if (shape == 0) {
            const float th = satan(lf.y, lf.x);
            const float rr = 0.72f + 0.14f * std::sin(3 * th + ph) + 0.08f * std::sin(5 * th + 1.7f * ph);
            const float r = Length(lf);
            m = 1 - Smoothstep(rr - 0.06f, rr, r);
            thick = Smoothstep(rr - 0.12f - (1 - fore) * 0.25f, rr - 0.04f, r) * 0.35f;
            c = atlas(tile, tuv);
        } else if (shape == 1) {
            const float nn = 3 + std::floor(Fract(ph * 0.37f) * 3);
            const float th = satan(lf.y, lf.x) + ph;
            const float period = 6.28318f / nn;
            const float md = th - period * std::floor(th / period);
            const float rp = std::cos(3.14159f / nn) / std::cos(md - 3.14159f / nn);
            const float r = Length(lf);
            m = 1 - Smoothstep(0.82f * rp - 0.03f, 0.82f * rp, r);
            thick = Smoothstep(0.82f * rp - 0.1f - (1 - fore) * 0.35f, 0.82f * rp - 0.02f, r);
            c = atlas(tile, tuv);
            for (int k = 0; k < 3; ++k) c[k] += 0.3f * thick * c[3];
        } else if (shape == 2) {
            const float w = 0.42f * std::pow(std::max(1 - lf.y * lf.y, 0.0f), 0.7f);
            near(std::fabs(lf.y), 1.0f, 1e-3f);
            m = (1 - Smoothstep(w - 0.05f, w, std::fabs(lf.x))) * (std::fabs(lf.y) <= 1 ? 1.0f : 0.0f);
            thick = Smoothstep(w - 0.1f, w - 0.02f, std::fabs(lf.x)) * 0.25f;
            c = atlas(tile, tuv);
            const float shade = 0.85f + 0.3f * Smoothstep(-0.4f, 0.4f, lf.x);
            const float rib = std::exp(-lf.x * lf.x * 90.0f) * c[3];
            c[0] = c[0] * shade + 0.12f * rib;
            c[1] = c[1] * shade + 0.14f * rib;
            c[2] = c[2] * shade + 0.05f * rib;
        } else if (shape == 3) {
            const V2 e = spd > 0.0001f ? vP * (1.0f / spd) : V2{0, -1};
            V2 q = V2{Dot(dp, e), e.x * dp.y - e.y * dp.x} * (1.0f / sz);
            q.x /= 1 + M.mStretch * spd * 8 + blurLen;
            const float r = Length(q);
            m = 1 - Smoothstep(0.85f, 1.0f, r);
            const V3 body = unpm(atlas(tile, {0.5f, 0.5f}), V3{0.6f, 0.6f, 0.6f});
            const V3 nd{q.x * 0.9f, q.y * 0.9f, std::sqrt(std::max(1 - Dot(q, q) * 0.81f, 0.0f))};
            const float fr = std::pow(1 - nd.z, 3.0f);
            V3 col = Mix(body * 1.05f + 0.08f, env + body * 0.6f + 0.25f, fr);
            const V3 R = Reflect(Lk * -1.0f, nd);
            col = col + V3{1, 1, 1} * (std::pow(std::max(R.z, 0.0f), 50.0f) * 1.6f);
            c = {col.x, col.y, col.z, 0.85f + 0.15f * fr};
        } else if (shape == 4) {
            const float rot = age * (0.6f + 0.4f * Fract(ph));
            const V2 o1 = V2{std::cos(ph + rot), std::sin(ph + rot)} * 0.45f;
            const V2 o2 = V2{std::cos(1.7f * ph - rot), std::sin(1.7f * ph - rot)} * 0.4f;
            const float r = Length(l);
            m = (std::exp(-r * r * 2.2f) + 0.7f * std::exp(-Dot(l - o1, l - o1) * 3.0f) +
                 0.6f * std::exp(-Dot(l - o2, l - o2) * 3.5f)) *
                0.32f;
            const V3 a = unpm(atlas(tile, clamp2(l * 0.15f + V2{0.5f, 0.5f}, 0.02f, 0.98f)), V3{0.5f, 0.5f, 0.5f});
            c = {a.x, a.y, a.z, 1.0f};
            emissive = M.mAdditive;
        } else if (shape == 5) {
            const float r = Length(l);
            const float tw = 0.55f + 0.45f * std::sin(s.ptime * (14 + 10 * Fract(ph)) + ph * 5);
            m = (std::exp(-r * r * 14) + (std::exp(-std::fabs(l.x) * 22) * std::exp(-l.y * l.y * 1.5f) +
                                          std::exp(-std::fabs(l.y) * 22) * std::exp(-l.x * l.x * 1.5f)) *
                                             0.5f) *
                Mix(1.0f, tw, M.mTwinkle);
            const V3 a = Mix(unpm(atlas(tile, {0.5f, 0.5f}), V3{1, 1, 1}), V3{1, 1, 1}, 0.35f) * 1.6f;
            c = {a.x, a.y, a.z, 1.0f};
            emissive = 1;
        } else if (shape == 6) {
            const V2 e = spd > 0.0001f ? vP * (1.0f / spd) : V2{0, 1};
            const V2 q = V2{Dot(dp, e), e.x * dp.y - e.y * dp.x} * (1.0f / sz);
            const float len = 1 + M.mStretch * spd * 14 + blurLen;
            const float along = Clamp(q.x / len, -1.0f, 0.3f);
            m = std::exp(-q.y * q.y * 6) * Smoothstep(-1.0f, -0.2f, along) * (1 - Smoothstep(0.0f, 0.3f, q.x / len));
            m *= Mix(1.0f, 0.7f + 0.3f * std::sin(s.ptime * 30 + ph * 7), M.mTwinkle);
            const float cool = Smoothstep(0.0f, 1.0f, age / std::max(M.mLife, 0.001f));
            const V3 hot = Mix(unpm(atlas(tile, {0.5f, 0.5f}), V3{1, 0.7f, 0.3f}), V3{1, 0.95f, 0.8f}, 0.4f) * 1.8f;
            const V3 a = Mix(hot, V3{1, 0.35f, 0.08f}, cool * 0.6f);
            c = {a.x, a.y, a.z, 1.0f};
            emissive = 1;
        } else if (shape == 7) {
            m = 1 - Smoothstep(0.7f, 1.0f, Length(l));
            const V3 a = unpm(atlas(tile, {0.5f, 0.5f}), V3{0.7f, 0.7f, 0.7f}) *
                         (0.8f + 0.4f * H21(static_cast<float>(i), 3.0f));
            c = {a.x, a.y, a.z, 1.0f};
        } else {
            const float h = H21(static_cast<float>(i), std::floor(s.ptime * 15));
            near(h, 0.18f, 1e-4f);
            if (h < 0.18f) continue;
            const V2 lq = dp * (1.0f / sz);
            const float sq = std::max(std::fabs(lq.x), std::fabs(lq.y));
            near(sq, 0.7f, 2e-3f);
            near(sq, 0.55f, 2e-3f);
            m = sq <= 0.7f ? 1.0f : 0.0f;
            thick = sq >= 0.55f ? 0.4f : 0.0f;
            c = atlas(tile, clamp2(lq * 0.5f + V2{0.5f, 0.5f}, 0.02f, 0.98f));
        }
        // 12. Room lighting.
        if (emissive < 0.5f && shape != 3) {
            const V3 alb = unpm(c, V3{0.5f, 0.5f, 0.5f});
            const float nearFloor = std::exp(-std::max(S0[1] - 0.03f, 0.0f) * 10);
            const V3 floorBounce = unpm(s.picture.Sample(u, 0.04f), env) * (0.25f * nearFloor);
            V3 col = alb * ((0.34f + 0.8f * dif) * backside) + env * alb * 0.45f + floorBounce * alb;
            col = Mix(col, col * 0.55f, thick);
            if (shiny) {
                const V3 R = Reflect(Lk * -1.0f, n);
                col = col + V3{1, 1, 1} * (std::pow(std::max(R.z, 0.0f), 40.0f) * 0.8f);
            }
            c = {std::min(col.x, 1.0f) * c[3], std::min(col.y, 1.0f) * c[3], std::min(col.z, 1.0f) * c[3], c[3]};
        }
        // 13. Variety.
        const float variety = 0.72f + 0.56f * Fract(ph * 3.17f);
        for (int k = 0; k < 3; ++k) c[k] *= variety;
        // 14. Shape extras.
        if (shape == 4) {
            const float grow = 1 + M.mExpand * (1 - life);
            m /= grow * grow;
        } else if (shape == 5) {
            m += 0.18f / (1 + Dot(l, l) * 10);
        }
        // 15. End of life.
        const float rb = Length(lf);
        const float blob = std::exp(-rb * rb * 1.6f) * 0.85f;
        m = Mix(m, std::min(m, blob) + blob * 0.35f, endB) * (1 - 0.85f * endB);
        // 16. Depth.
        const float dz = S3[0];
        const float dof = Clamp(std::fabs(dz) * 0.35f, 0.0f, 0.6f);
        m *= 1 - dof * 0.35f;
        if (dz > 0)
            for (int k = 0; k < 3; ++k) c[k] *= 1 - Clamp(dz * 0.18f, 0.0f, 0.45f);
        // 17. Fade.
        m *= Smoothstep(0.0f, 0.3f, life) / (1 + blurLen * 0.3f);
        if (m <= 0.001f) continue;
        // 18. Layer and glow.
        const bool isFront = dz < -0.05f;
        if (emissive > 0) {
            const V3 g = Rgb(c) * (m * emissive);
            (isFront ? glowF : glowB) = (isFront ? glowF : glowB) + g;
            c = Scale(c, 1 - emissive);
        }
        // 19. Over the earlier pieces of its layer.
        c = Scale(c, m);
        if (isFront)
            front = Over(c, front);
        else
            back = Over(c, back);
    }
    // 3. Composite.
    auto glowLayer = [](V3 g) { return Vec4{g.x, g.y, g.z, Clamp(std::max(g.x, std::max(g.y, g.z)), 0.0f, 1.0f)}; };
    Vec4 behind = Over(back, glowLayer(glowB));
    behind = Over(behind, Vec4{0, 0, 0, floorShadow});
    const Vec4 res = Over(f, behind);
    const Vec4 infront = Over(front, glowLayer(glowF));
    Vec4 o = Over(infront, res);
    o[3] = Clamp(o[3], 0.0f, 1.0f);
    out.colour = {Clamp(o[0], 0.0f, o[3]), Clamp(o[1], 0.0f, o[3]), Clamp(o[2], 0.0f, o[3]), o[3]};
    return out;
}

// ---------------------------------------------------------------------------------------
// GPU fixture

GLuint MakeTexture(const Image& im, GLenum internalFormat) {
    // The texels are handed over as floats whatever the internal format, so GL_RGBA8 rounds them
    // to steps of 1/255 during the upload. The caller owns the returned texture, and the 2D
    // binding of the active unit is left at 0.
    std::vector<float> data;
    data.reserve(im.px.size() * 4);
    for (const Vec4& p : im.px) data.insert(data.end(), p.begin(), p.end());
    GLuint tex = 0;
    glGenTextures(1, &tex);
    glBindTexture(GL_TEXTURE_2D, tex);
    glTexImage2D(GL_TEXTURE_2D, 0, internalFormat, im.w, im.h, 0, GL_RGBA, GL_FLOAT, data.data());
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glBindTexture(GL_TEXTURE_2D, 0);
    return tex;
}

// glGetTexImage writes the whole level without knowing the size of the buffer, so w and h must be
// the texture's real size; smaller values would let it write past the end. Row 0 of the result is
// the bottom row.
std::vector<Vec4> ReadTexture(GLuint tex, int w, int h) {
    std::vector<Vec4> out(static_cast<size_t>(w * h));
    glBindTexture(GL_TEXTURE_2D, tex);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_FLOAT, out.data());
    glBindTexture(GL_TEXTURE_2D, 0);
    return out;
}

class DebrisGpu : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(testsupport::SharedGL(), nullptr);
        ASSERT_TRUE(quad.Initialise());
        ASSERT_TRUE(sys.EnsureTargets(kSceneW, kSceneH, InFrame().Bindings()));
        aspect = static_cast<float>(kSceneW) / kSceneH;
    }
    void TearDown() override {
        for (GLuint t : textures) glDeleteTextures(1, &t);
        sys.Release();
        quad.Release();
        EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    }

    GLuint Track(GLuint t) {
        textures.push_back(t);
        return t;
    }

    // Writes the pieces into the current state set (every other piece dead and zero).
    void UploadState(const std::vector<Piece>& pieces) {
        // Each of the four state textures is one row of kN texels. The buffer starts at zero, so
        // pieces missing from the list are dead; an empty list gives a first frame. The data goes
        // into the set that Current names at the time of the call.
        for (int k = 0; k < 4; ++k) {
            std::vector<float> row(kN * 4, 0.0f);
            for (size_t i = 0; i < pieces.size() && i < static_cast<size_t>(kN); ++i)
                for (int c = 0; c < 4; ++c) row[i * 4 + static_cast<size_t>(c)] = pieces[i].s[k][c];
            glBindTexture(GL_TEXTURE_2D, sys.State(sys.Current(), k).texture);
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, kN, 1, GL_RGBA, GL_FLOAT, row.data());
        }
        glBindTexture(GL_TEXTURE_2D, 0);
    }

    std::vector<Piece> ReadState(int set) {
        std::vector<Piece> pieces(kN);
        for (int k = 0; k < 4; ++k) {
            const std::vector<Vec4> row = ReadTexture(sys.State(set, k).texture, kN, 1);
            for (int i = 0; i < kN; ++i) pieces[static_cast<size_t>(i)].s[k] = row[static_cast<size_t>(i)];
        }
        return pieces;
    }

    // Runs the four simulation stages on the fixture and returns the new state.
    std::vector<Piece> Simulate(const SimFixture& f, const SimParams& p) {
        // The order of these four textures in the call below is fixed: scene, physics, field,
        // motion. They are float textures, so the simulation sees the fixture's values without
        // 8-bit rounding.
        const GLuint scene = Track(MakeTexture(f.scene, GL_RGBA32F));
        const GLuint phys = Track(MakeTexture(f.phys, GL_RGBA32F));
        const GLuint field = Track(MakeTexture(f.field, GL_RGBA32F));
        const GLuint motion = Track(MakeTexture(f.motion, GL_RGBA32F));
        fx::DebrisSimUniforms u;
        u.material = &p.m;
        u.collide = p.collide;
        u.ground = p.ground;
        u.dt = p.dt;
        u.amount = p.amount;
        u.inertia = p.inertia;
        u.seed = p.seed;
        u.aspect = p.aspect;
        u.useMotion = p.useMotion;
        sys.RunSimulation({scene, phys, field, motion}, u, quad, InFrame().Bindings());
        // The passes write into the set that is not current and this helper does not flip, so the
        // new state is read from the other set. The next Simulate call starts again from whatever
        // was uploaded.
        return ReadState(1 - sys.Current());
    }

    static constexpr int kSceneW = 16;
    static constexpr int kSceneH = 8;
    DebrisSystem sys;
    ffglex::FFGLScreenQuad quad;
    std::vector<GLuint> textures;
    float aspect = 2.0f;
};

// Fixtures: an empty frame, and a figure whose wide blur rises along +x or +y.
Image Constant(Vec4 v) {
    return Image::Filled(4, 4, [v](int, int) { return v; });
}

SimFixture EmptyFixture() {
    return {Constant({0, 0, 0, 0}), Constant({0, 0, 0, 0}), Constant({0, 0, 0, 0}), Constant({0, 0, 0, 0})};
}

// Figure mask 1 everywhere, soft 0.8, wide rising with x (or y): the outward normal
// points to -x (or -y). Ramps are exact under linear filtering away from the border.
Image RampField(bool alongY, float lo, float hi) {
    return Image::Filled(16, 16, [=](int x, int y) {
        // The ramp is taken at texel centres, so a filtered read at position p returns lo + (hi -
        // lo) * p. From 0.2 to 0.8 the value at the middle is 0.5, right on the outline.
        const float t = (static_cast<float>(alongY ? y : x) + 0.5f) / 16.0f;
        return Vec4{1.0f, 0.8f, lo + (hi - lo) * t, 0.5f};
    });
}

constexpr float kTol = 2e-5f;

void ExpectPieceNear(const Piece& gpu, const Piece& cpu, float tol, const std::string& what) {
    static const char* names[4][4] = {{"pos.x", "pos.y", "vel.x", "vel.y"},
                                      {"life", "grav", "ang", "spin"},
                                      {"size", "sd", "spawned", "lifeS"},
                                      {"z", "vz", "tilt", "tspd"}};
    // The tolerance is absolute for values up to 1 and relative above. The phase can reach 97,
    // where a fixed small tolerance would be less than the float error of the hash behind it.
    for (int k = 0; k < 4; ++k)
        for (int c = 0; c < 4; ++c)
            EXPECT_NEAR(gpu.s[k][c], cpu.s[k][c], tol * std::max(1.0f, std::fabs(cpu.s[k][c])))
                << what << " S" << k << " " << names[k][c];
}

// Builds a piece in flight. Angle, spin, phase, lifetime factor, tilt and tilt speed are fixed but
// not zero, so a step that forgets to advance or damp one of them shows up in the comparison.
Piece Live(float x, float y, float vx, float vy, float life, float grav, float size, float z = 0, float vz = 0) {
    Piece p;
    p.s[0] = {x, y, vx, vy};
    p.s[1] = {life, grav, 0.3f, 2.0f};
    p.s[2] = {size, 12.0f, 1.0f, 1.1f};
    p.s[3] = {z, vz, 0.4f, 1.5f};
    return p;
}

// ---------------------------------------------------------------------------------------
// Simulation

// Drag, gravity and turbulence of live pieces away from everything they could hit: all
// four stages together hold the one new state the CPU computes.
TEST_F(DebrisGpu, LivePiecesFlyUnderDragGravityAndTurbulence) {
    struct Case {
        int row;
        Piece piece;
    };
    const Case cases[] = {
        {kLeafPaper, Live(0.5f, 0.6f, 0.2f, -0.1f, 0.8f, 4.9f, 0.02f)},
        {kGasFire, Live(0.3f, 0.4f, -0.05f, 0.3f, 0.5f, -0.8f, 0.05f, 0.5f, 0.4f)},
        {kSandDust, Live(0.7f, 0.9f, 0.0f, 0.0f, 0.95f, 5.3f, 0.002f, -0.5f, -0.3f)},
        {kLight, Live(0.2f, 0.5f, 0.1f, 0.1f, 0.3f, 0.07f, 0.01f)},
    };
    for (const Case& c : cases) {
        SimParams p;
        p.m = kDebrisMaterials[c.row];
        p.aspect = aspect;
        p.seed = 37.2f;
        std::vector<Piece> in(kN);
        for (int i = 0; i < 8; ++i) in[static_cast<size_t>(i)] = c.piece;  // eight pieces, eight turbulence draws
        in[3].s[2][3] = 0.05f;  // a lifetime factor of 0.1 or less counts as 1
        UploadState(in);
        const std::vector<Piece> out = Simulate(EmptyFixture(), p);
        for (int i = 0; i < 8; ++i) {
            const StepResult ref = CpuStep(i, in[static_cast<size_t>(i)], EmptyFixture(), p);
            ExpectPieceNear(out[static_cast<size_t>(i)], ref.out, 1e-4f,
                            "row " + std::to_string(c.row) + " piece " + std::to_string(i));
        }
        // The step really moved the piece and the turbulence differs between pieces.
        EXPECT_NE(out[0].s[0][1], in[0].s[0][1]);
        if (kDebrisMaterials[c.row].mTurb > 0) {
            EXPECT_NE(out[0].s[0][2], out[1].s[0][2]);
        }
    }
}

// The floor: lifted onto it, bounced with restitution, settled when slow, rubbed by
// friction, turned flat; and only when collisions and Ground are on and gravity is real.
TEST_F(DebrisGpu, FloorBouncesSettlesAndSwitchesOff) {
    struct Case {
        int row;
        float collide, ground;
        Piece piece;
        bool expectFloor;
    };
    const Case cases[] = {
        {kSolid, 1, 1, Live(0.5f, 0.01f, 0.3f, -1.2f, 0.7f, 4.9f, 0.02f), true},       // bounce
        {kSolid, 1, 1, Live(0.5f, 0.02f, 0.3f, -0.01f, 0.7f, 4.9f, 0.02f), true},      // settles
        {kSolid, 1, 0.5f, Live(0.5f, 0.01f, 0.3f, -1.2f, 0.7f, 4.9f, 0.02f), false},   // Ground 0.5: off
        {kSolid, 0, 1, Live(0.5f, 0.01f, 0.3f, -1.2f, 0.7f, 4.9f, 0.02f), false},      // Collide 0: off
        {kLight, 1, 1, Live(0.5f, 0.01f, 0.3f, -1.2f, 0.7f, 0.1f, 0.02f), false},      // Light never collides
        {kFragment, 1, 1, Live(0.5f, 0.01f, 0.3f, -1.2f, 0.7f, 0.04f, 0.02f), false},  // too light to land
    };
    for (const Case& c : cases) {
        SimParams p;
        p.m = kDebrisMaterials[c.row];
        p.collide = c.collide;
        p.ground = c.ground;
        p.aspect = aspect;
        UploadState({c.piece});
        const Piece out = Simulate(EmptyFixture(), p)[0];
        const Piece ref = CpuStep(0, c.piece, EmptyFixture(), p).out;
        const std::string what = "row " + std::to_string(c.row) + " collide " + std::to_string(c.collide) + " ground " +
                                 std::to_string(c.ground) + " vy " + std::to_string(c.piece.s[0][3]);
        ExpectPieceNear(out, ref, 1e-4f, what);
        const float floorY = 0.03f + c.piece.s[2][0] * 0.5f;
        if (c.expectFloor) {
            EXPECT_FLOAT_EQ(out.s[0][1], floorY) << what;
            EXPECT_GE(out.s[0][3], 0.0f) << what;
        } else {
            EXPECT_LT(out.s[0][1], floorY) << what;
        }
    }
    // The slow piece has settled: no upward speed left.
    SimParams p;
    p.m = kDebrisMaterials[kSolid];
    p.aspect = aspect;
    UploadState({Live(0.5f, 0.02f, 0.3f, -0.01f, 0.7f, 4.9f, 0.02f)});
    EXPECT_EQ(Simulate(EmptyFixture(), p)[0].s[0][3], 0.0f);
}

TEST_F(DebrisGpu, SideWallsReflectAndPiecesOutsideTheFrameDie) {
    SimParams p;
    p.m = kDebrisMaterials[kSolid];
    p.aspect = aspect;
    const std::vector<Piece> in = {
        Live(-0.01f, 0.5f, -0.8f, 0.0f, 0.7f, 4.9f, 0.02f),  // left wall
        Live(1.01f, 0.5f, 0.8f, 0.0f, 0.7f, 4.9f, 0.02f),    // right wall
        Live(0.5f, 1.34f, 0.0f, 3.0f, 0.7f, 0.0f, 0.02f),    // leaves at the top
        Live(1.19f, 0.5f, 1.0f, 0.0f, 0.7f, 4.9f, 0.02f),    // the wall catches it before it leaves
        Live(0.5f, -0.19f, 0.0f, -2.0f, 0.7f, 4.9f, 0.02f),  // below -0.2 (no floor: Ground 0)
    };
    p.ground = 0.0f;
    UploadState(in);
    const std::vector<Piece> out = Simulate(EmptyFixture(), p);
    for (size_t i = 0; i < in.size(); ++i)
        ExpectPieceNear(out[i], CpuStep(static_cast<int>(i), in[i], EmptyFixture(), p).out, 1e-4f,
                        "piece " + std::to_string(i));
    EXPECT_EQ(out[0].s[0][0], 0.0f);
    EXPECT_GT(out[0].s[0][2], 0.0f);
    EXPECT_EQ(out[1].s[0][0], 1.0f);
    EXPECT_LT(out[1].s[0][2], 0.0f);
    EXPECT_EQ(out[2].s[1][0], 0.0f);
    EXPECT_EQ(out[3].s[0][0], 1.0f);
    EXPECT_GT(out[3].s[1][0], 0.0f);
    EXPECT_EQ(out[4].s[1][0], 0.0f);
}

// A piece inside a figure moving into it bounces off the body and is pushed out along
// the outward normal of the wide blur; one at another depth or newborn passes through.
TEST_F(DebrisGpu, BodyHitOnAFixtureMask) {
    SimFixture f = EmptyFixture();
    f.field = RampField(false, 0.2f, 0.8f);  // wide rises to +x: outward normal is -x
    f.phys = Constant({0.05f, 0.0f, 0.0f, 0.0f});
    SimParams p;
    p.m = kDebrisMaterials[kSolid];
    p.aspect = aspect;
    p.ground = 0.0f;
    const std::vector<Piece> in = {
        Live(0.5f, 0.5f, 0.6f, 0.1f, 0.7f, 4.9f, 0.02f),           // moving into the body
        Live(0.5f, 0.5f, -0.6f, 0.1f, 0.7f, 4.9f, 0.02f),          // moving out: only pushed
        Live(0.5f, 0.5f, 0.6f, 0.1f, 0.7f, 4.9f, 0.02f, 0.5f, 0),  // behind the body: no hit
        Live(0.5f, 0.5f, 0.6f, 0.1f, 0.99f, 4.9f, 0.02f),          // newborn (age < 0.08)
    };
    UploadState(in);
    const std::vector<Piece> out = Simulate(f, p);
    for (size_t i = 0; i < in.size(); ++i) {
        const StepResult ref = CpuStep(static_cast<int>(i), in[i], f, p);
        ASSERT_FALSE(ref.ambiguous) << i;
        // Filtered reads of the fixture carry the GPU's sub-texel weight precision.
        ExpectPieceNear(out[i], ref.out, 2e-3f, "piece " + std::to_string(i));
    }
    EXPECT_LT(out[0].s[0][2], 0.0f);           // bounced back out
    EXPECT_GT(out[0].s[1][3], in[0].s[1][3]);  // the grazing part of the hit adds spin
    EXPECT_LT(out[1].s[0][0], 0.5f - 0.6f / 60.0f + 1e-4f);
    EXPECT_GT(out[2].s[0][2], 0.0f);  // passed through
    EXPECT_GT(out[3].s[0][2], 0.0f);
}

// Collide 0 switches off the body and the walls for every material; "Light" never
// collides whatever Collide says.
TEST_F(DebrisGpu, NoCollisionsWithCollideZeroOrLight) {
    SimFixture f = EmptyFixture();
    f.field = RampField(false, 0.2f, 0.8f);
    struct Case {
        int row;
        float collide;
    };
    // The third case is the counter-check: the same two pieces with a solid material and Collide
    // on must hit. Without it the first two would also pass on a fixture where nothing can be hit.
    for (const Case c : {Case{kSolid, 0.0f}, Case{kLight, 1.0f}, Case{kSolid, 1.0f}}) {
        SimParams p;
        p.m = kDebrisMaterials[c.row];
        p.collide = c.collide;
        p.aspect = aspect;
        const std::vector<Piece> in = {
            Live(0.5f, 0.5f, 0.6f, 0.1f, 0.7f, 4.9f, 0.02f),     // into the body
            Live(-0.01f, 0.5f, -0.8f, 0.0f, 0.7f, 4.9f, 0.02f),  // through the left side
        };
        UploadState(in);
        const std::vector<Piece> out = Simulate(f, p);
        const std::string what = "row " + std::to_string(c.row) + " collide " + std::to_string(c.collide);
        for (size_t i = 0; i < in.size(); ++i)
            ExpectPieceNear(out[i], CpuStep(static_cast<int>(i), in[i], f, p).out, 2e-3f, what);
        const bool collides = c.row != kLight && c.collide > 0.0f;
        EXPECT_EQ(out[0].s[0][2] < 0.0f, collides) << what;
        EXPECT_EQ(out[1].s[0][0] < 0.0f, !collides) << what;
    }
}

// Spawning on a fast-moving figure: every dead piece whose roll beats its chance is born
// at the first candidate, with the CPU's state; the first frame of all-dead pieces.
TEST_F(DebrisGpu, FirstFrameSpawnsEveryPieceThatWinsItsRoll) {
    SimFixture f = EmptyFixture();
    f.field = RampField(true, 0.3f, 0.7f);
    f.phys = Constant({0.3f, 0.2f, 0.0f, 0.0f});
    f.scene = Constant({0.5f, 0.5f, 0.5f, 1.0f});
    f.motion = Constant({1.0f, 0, 0, 0});
    for (float inertia : {1.0f, 0.0f}) {
        SimParams p;
        p.m = kDebrisMaterials[kFragment];
        p.aspect = aspect;
        p.amount = 0.5f;
        p.inertia = inertia;
        p.useMotion = true;
        p.seed = DebrisSystem::SeedForFrame(1);
        UploadState({});
        const std::vector<Piece> out = Simulate(f, p);
        int born = 0, compared = 0;
        for (int i = 0; i < kN; ++i) {
            const StepResult ref = CpuStep(i, Piece{}, f, p);
            if (ref.ambiguous) continue;
            ++compared;
            ExpectPieceNear(out[static_cast<size_t>(i)], ref.out, 3e-3f,
                            "inertia " + std::to_string(inertia) + " piece " + std::to_string(i));
            born += out[static_cast<size_t>(i)].s[2][2] > 0.5f;
        }
        EXPECT_GT(compared, 80);
        // Chance min(0.5 * 0.6 * 1, 0.95) = 0.3 per piece.
        EXPECT_GT(born, 10);
        EXPECT_LT(born, 50);
        if (inertia == 0.0f) {
            // No inherited velocity, push or depth kick: only the random part remains.
            for (const Piece& pc : out) {
                if (pc.s[2][2] < 0.5f) continue;
                EXPECT_EQ(pc.s[3][1], 0.0f);
                // |hh - 0.5| * 0.14 * (0.5 + strong) / sqrt(massK), with strong <= 1, massK >= 0.4.
                EXPECT_LE(std::fabs(pc.s[0][3]), 0.5f * 0.14f * 1.5f / std::sqrt(0.4f) + 1e-4f);
            }
        }
    }
}

// A still figure sheds nothing but drips; points without recent motion shed nothing.
TEST_F(DebrisGpu, SpawnRulesForStillFiguresAndMotionHistory) {
    struct Case {
        const char* what;
        int row;
        float physSpeed;
        float motion;
        bool expectSome;
        bool expectDrips;
    };
    const Case cases[] = {
        {"still leaf paper", kLeafPaper, 0.0f, 1.0f, false, false},
        {"still water drips", kWater, 0.0f, 1.0f, true, true},
        {"moving, motion 0.25", kSolid, 0.4f, 0.25f, false, false},
        {"moving, motion 0.35", kSolid, 0.4f, 0.35f, true, false},
    };
    for (const Case& c : cases) {
        SimFixture f = EmptyFixture();
        f.field = RampField(true, 0.3f, 0.7f);  // wide rises with y: the underside everywhere
        f.phys = Constant({c.physSpeed, 0.0f, 0.0f, 0.0f});
        f.scene = Constant({0.5f, 0.5f, 0.5f, 1.0f});
        f.motion = Constant({c.motion, 0, 0, 0});
        SimParams p;
        p.m = kDebrisMaterials[c.row];
        p.aspect = aspect;
        p.amount = 1.0f;
        p.useMotion = true;
        p.seed = 5.3f;
        UploadState({});
        const std::vector<Piece> out = Simulate(f, p);
        int born = 0;
        for (int i = 0; i < kN; ++i) {
            const Piece& pc = out[static_cast<size_t>(i)];
            const StepResult ref = CpuStep(i, Piece{}, f, p);
            if (!ref.ambiguous)
                ExpectPieceNear(pc, ref.out, 3e-3f, std::string(c.what) + " piece " + std::to_string(i));
            if (pc.s[2][2] < 0.5f) continue;
            ++born;
            if (c.expectDrips) {
                EXPECT_EQ(pc.s[0][2], 0.0f) << c.what;
                EXPECT_FLOAT_EQ(pc.s[0][3], -0.05f) << c.what;
            }
        }
        EXPECT_EQ(born > 0, c.expectSome) << c.what << " born " << born;
    }
}

// ---------------------------------------------------------------------------------------
// Atlas and draw

TEST_F(DebrisGpu, AtlasCopiesATileOnlyInItsPiecesBirthFrame) {
    // Previous atlas: a known colour everywhere.
    {
        GLint vp[4];
        glGetIntegerv(GL_VIEWPORT, vp);
        glBindFramebuffer(GL_FRAMEBUFFER, sys.Atlas(sys.Current()).fbo);
        glViewport(0, 0, DebrisSystem::kAtlasWidth, DebrisSystem::kAtlasHeight);
        glClearColor(0.2f, 0.4f, 0.6f, 0.8f);
        glClear(GL_COLOR_BUFFER_BIT);
        glClearColor(0, 0, 0, 0);
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glViewport(vp[0], vp[1], vp[2], vp[3]);
    }
    // New state (written into the next set, which the atlas reads): piece 13 born, piece 14 alive.
    const Image scene = Image::Filled(kSceneW, kSceneH, [](int x, int y) {
        return Vec4{x / 16.0f, y / 8.0f, 0.5f, 1.0f};
    });
    std::vector<Piece> next(kN);
    next[13].s[0] = {0.5f, 0.5f, 0, 0};
    next[13].s[2] = {0.2f, 3.0f, 1.0f, 1.0f};
    next[14].s[0] = {0.5f, 0.5f, 0, 0};
    next[14].s[2] = {0.2f, 3.0f, 0.0f, 1.0f};
    sys.Flip();
    UploadState(next);
    sys.Flip();
    const GLuint sceneTex = Track(MakeTexture(scene, GL_RGBA8));
    sys.RunAtlas(sceneTex, aspect, quad, InFrame().Bindings());
    const std::vector<Vec4> atlas =
        ReadTexture(sys.Atlas(1 - sys.Current()).texture, DebrisSystem::kAtlasWidth, DebrisSystem::kAtlasHeight);
    auto texel = [&](int x, int y) { return atlas[static_cast<size_t>(y * DebrisSystem::kAtlasWidth + x)]; };
    const float tol = 1.5f / 255.0f;
    // Tile of piece 13: column 1, row 1.
    for (int ty : {0, 7, 16, 31}) {
        for (int tx : {0, 9, 31}) {
            const float lx = (tx + 0.5f) / 32.0f * 2 - 1, ly = (ty + 0.5f) / 32.0f * 2 - 1;
            const Vec4 want = scene.Sample(0.5f + lx * 0.2f / aspect, 0.5f + ly * 0.2f);
            const Vec4 got = texel(32 + tx, 32 + ty);
            for (int c = 0; c < 4; ++c) EXPECT_NEAR(got[c], want[c], tol + 1.0f / 255.0f) << tx << "," << ty;
        }
    }
    // Piece 14's tile (column 2, row 1) and a far tile keep the previous atlas.
    for (auto xy : {std::array<int, 2>{64 + 5, 32 + 5}, std::array<int, 2>{383, 255}, std::array<int, 2>{0, 0}}) {
        const Vec4 got = texel(xy[0], xy[1]);
        EXPECT_NEAR(got[0], 0.2f, tol);
        EXPECT_NEAR(got[1], 0.4f, tol);
        EXPECT_NEAR(got[2], 0.6f, tol);
        EXPECT_NEAR(got[3], 0.8f, tol);
    }
}

// Renders the draw pass into a fresh RGBA8 target of w x h and reads it back.
std::vector<Vec4> DrawInto(DebrisSystem& sys, ffglex::FFGLScreenQuad& quad, GLuint scene, int row, float ptime,
                           float aspect, int w, int h) {
    ffglex::RenderTarget out;
    EXPECT_TRUE(out.Create(w, h, GL_RGBA8));
    // Bound before the draw because InFrame picks up its target from the current framebuffer. The
    // target's texture is read back while the object still exists, so nothing from it is needed
    // after the return.
    glBindFramebuffer(GL_FRAMEBUFFER, out.fbo);
    fx::DebrisDrawUniforms u;
    u.material = &kDebrisMaterials[row];
    u.aspect = aspect;
    u.ptime = ptime;
    const GLint vp[4] = {0, 0, w, h};
    sys.RunDraw(scene, u, vp, quad, InFrame().Bindings());
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    return ReadTexture(out.texture, w, h);
}

TEST_F(DebrisGpu, WithEveryPieceDeadTheDrawReturnsTheClampedPictureScaledUp) {
    // Includes texels whose colour exceeds their alpha: the output clamps them.
    const Image scene = Image::Filled(kSceneW, kSceneH, [](int x, int y) {
        const float a = ((x * 3 + y * 5) % 7) / 6.0f;
        return Vec4{std::min(1.0f, ((x * 7 + y) % 9) / 8.0f), a * 0.5f, y / 7.0f * a, a};
    });
    // Quantise like the RGBA8 upload so the CPU filters the same values.
    Image quant = scene;
    for (Vec4& p : quant.px)
        for (float& c : p) c = std::round(c * 255.0f) / 255.0f;
    const GLuint sceneTex = Track(MakeTexture(scene, GL_RGBA8));
    UploadState({});
    const int W = 40, H = 20;  // 2.5 times the render size
    for (int row : {kLeafPaper, kDigital}) {
        const std::vector<Vec4> out = DrawInto(sys, quad, sceneTex, row, 0.5f, aspect, W, H);
        int clamped = 0;
        for (int y = 0; y < H; ++y) {
            for (int x = 0; x < W; ++x) {
                Vec4 want = quant.Sample((x + 0.5f) / W, (y + 0.5f) / H);
                for (int c = 0; c < 3; ++c) {
                    if (want[c] > want[3]) ++clamped;
                    want[c] = Clamp(want[c], 0.0f, want[3]);
                }
                const Vec4 got = out[static_cast<size_t>(y * W + x)];
                for (int c = 0; c < 4; ++c) ASSERT_NEAR(got[c], want[c], 2.5f / 255.0f) << x << "," << y << " c" << c;
            }
        }
        EXPECT_GT(clamped, 0);
    }
}

// One live piece in the middle of an empty picture: is it drawn at ptime?
bool PieceVisible(DebrisSystem& sys, ffglex::FFGLScreenQuad& quad, GLuint scene, int row, float ptime, float aspect) {
    // Looks at pixel 16, 8 of a 32 x 16 target, whose centre lies at 0.516, 0.531 and so well
    // inside a piece of size 0.1 near the middle. On an empty picture a noticeable alpha can come
    // from the piece alone.
    const std::vector<Vec4> out = DrawInto(sys, quad, scene, row, ptime, aspect, 32, 16);
    return out[static_cast<size_t>(8 * 32 + 16)][3] > 0.05f;
}

TEST_F(DebrisGpu, DigitalPiecesFlickerInFifteenthsOfASecond) {
    const GLuint sceneTex = Track(MakeTexture(Constant({0, 0, 0, 0}), GL_RGBA8));
    std::vector<Piece> pieces(kN);
    // Life is 0 here as well, so these pieces are out of the draw twice over. The distance also
    // keeps their positions away from the pixel being tested.
    for (int i = 0; i < kN; ++i) pieces[static_cast<size_t>(i)].s[0] = {-5.0f, -5.0f, 0, 0};  // far away
    const int kPiece = 40;
    pieces[kPiece].s[0] = {0.52f, 0.52f, 0, 0};  // off the grid lines of the pixel snap
    pieces[kPiece].s[1] = {0.9f, 3.0f, 0, 0};
    pieces[kPiece].s[2] = {0.1f, 4.0f, 0.0f, 1.0f};
    UploadState(pieces);
    // Atlas tile: opaque white, so a drawn piece is clearly visible.
    glBindFramebuffer(GL_FRAMEBUFFER, sys.Atlas(sys.Current()).fbo);
    GLint vp[4];
    glGetIntegerv(GL_VIEWPORT, vp);
    glViewport(0, 0, DebrisSystem::kAtlasWidth, DebrisSystem::kAtlasHeight);
    glClearColor(1, 1, 1, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    glClearColor(0, 0, 0, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glViewport(vp[0], vp[1], vp[2], vp[3]);

    int hidden = 0, shown = 0;
    for (int step = 0; step < 40; ++step) {
        // The same hash as in the draw reference, with the step number in place of floor(ptime *
        // 15). Times at 0.2 and 0.8 of a step stay clear of its borders, where rounding could pick
        // the neighbouring step.
        const bool expectHidden = H21(static_cast<float>(kPiece), static_cast<float>(step)) < 0.18f;
        // Two times inside the same 1/15 s step agree.
        const float t0 = (step + 0.2f) / 15.0f, t1 = (step + 0.8f) / 15.0f;
        EXPECT_EQ(PieceVisible(sys, quad, sceneTex, kDigital, t0, aspect), !expectHidden) << step;
        EXPECT_EQ(PieceVisible(sys, quad, sceneTex, kDigital, t1, aspect), !expectHidden) << step;
        // Other shapes do not flicker: the same piece as a shard is there while the
        // pixel block is hidden.
        if (expectHidden) {
            EXPECT_TRUE(PieceVisible(sys, quad, sceneTex, kSolid, t0, aspect)) << step;
        }
        (expectHidden ? hidden : shown)++;
    }
    // The 40 steps have to contain hidden and visible ones, or half of the checks above would not
    // have run.
    EXPECT_GT(hidden, 0);
    EXPECT_GT(shown, 0);
}

// A piece flying at the camera covers the figure; one behind shows only where the
// effect's picture is not opaque.
TEST_F(DebrisGpu, PiecesInFrontCoverTheFigureAndPiecesBehindHideBehindIt) {
    std::vector<Piece> pieces(kN);
    for (Piece& pc : pieces) pc.s[0] = {-5.0f, -5.0f, 0, 0};
    // Atlas: opaque white, so the grain's colour is clearly not the picture's.
    glBindFramebuffer(GL_FRAMEBUFFER, sys.Atlas(sys.Current()).fbo);
    GLint vp[4];
    glGetIntegerv(GL_VIEWPORT, vp);
    glViewport(0, 0, DebrisSystem::kAtlasWidth, DebrisSystem::kAtlasHeight);
    glClearColor(1, 1, 1, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    glClearColor(0, 0, 0, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glViewport(vp[0], vp[1], vp[2], vp[3]);

    const Vec4 figure{0.1f, 0.2f, 0.3f, 1.0f};
    const GLuint opaque = Track(MakeTexture(Constant(figure), GL_RGBA8));
    const GLuint empty = Track(MakeTexture(Constant({0, 0, 0, 0}), GL_RGBA8));
    struct Case {
        float z;
        GLuint scene;
        bool expectPiece;
    };
    // The first two cases change the depth under an opaque figure, the last two the picture under
    // a piece at the same depth. Together they show that the picture's opacity hides a piece
    // behind it and not the depth by itself.
    for (const Case c : {Case{-0.5f, opaque, true}, Case{0.5f, opaque, false}, Case{0.5f, empty, true}}) {
        pieces[7].s[0] = {0.5f, 0.5f, 0, 0};
        pieces[7].s[1] = {0.9f, 3.0f, 0, 0};
        pieces[7].s[2] = {0.1f, 4.0f, 0.0f, 1.0f};
        pieces[7].s[3] = {c.z, 0, 0, 0};
        UploadState(pieces);
        const std::vector<Vec4> out = DrawInto(sys, quad, c.scene, kSandDust, 0.0f, aspect, 32, 16);
        const Vec4 centre = out[static_cast<size_t>(8 * 32 + 16)];
        const Vec4 corner = out[0];
        const std::string what = "z " + std::to_string(c.z) + (c.scene == opaque ? " opaque" : " empty");
        const Vec4 picture = c.scene == opaque ? figure : Vec4{0, 0, 0, 0};
        // The corner lies outside the piece's reach, so it must show the bare picture. A draw that
        // altered the whole frame would otherwise pass the check at the centre.
        for (int k = 0; k < 4; ++k) EXPECT_NEAR(corner[k], picture[k], 1.0f / 255.0f) << what;
        float d = 0.0f;
        for (int k = 0; k < 4; ++k) d = std::max(d, std::fabs(centre[k] - picture[k]));
        if (c.expectPiece) {
            EXPECT_GT(d, 0.2f) << what;
        } else {
            EXPECT_LE(d, 1.0f / 255.0f) << what;
        }
    }
}

// Fixtures of the draw pass, as 8-bit values so the CPU reads exactly what the GPU stores.
// The picture: an opaque figure on the left, a half-transparent band, empty space on the
// right and a half-transparent floor strip along the bottom.
Image DrawPicture(int w, int h) {
    // For 64 x 32 pixels the figure takes columns 0 to 27, the half-transparent band 28 to 39, and
    // the floor strip the lowest three rows to the right of them. The remainder is empty, so
    // pieces meet each degree of opacity.
    return Image::Filled(w, h, [w, h](int x, int y) {
        const float k = 1.0f / 255.0f;
        if (x < w * 7 / 16) return Vec4{(40 + 3 * x) * k, (60 + 4 * y) * k, 90 * k, 1.0f};
        if (x < w * 10 / 16) return Vec4{30 * k, 50 * k, 100 * k, 128 * k};
        if (y < h / 10) return Vec4{60 * k, 50 * k, 40 * k, 128 * k};
        return Vec4{0, 0, 0, 0};
    });
}

// Every tile a premultiplied gradient across its 32 x 32 texels, so any wrong mapping into
// the tile shows; every fourth tile empty (the fallback colours), every fourth at alpha 0.6.
Image DrawAtlas() {
    return Image::Filled(DebrisSystem::kAtlasWidth, DebrisSystem::kAtlasHeight, [](int x, int y) {
        const int tile = (y / 32) * 12 + x / 32, tx = x % 32, ty = y % 32;
        // Tiles whose number leaves 3 when divided by 4 are empty, those that leave 2 have an
        // alpha of 153 / 255 = 0.6. The product with the alpha below is divided as an integer, so
        // a channel is a whole number of 8-bit steps and survives the upload exactly.
        const int a = tile % 4 == 3 ? 0 : tile % 4 == 2 ? 153 : 255;
        const float k = 1.0f / 255.0f;
        return Vec4{(tx * 8 * a / 255) * k, (ty * 8 * a / 255) * k, ((tile * 2 + 40) * a / 255) * k, a * k};
    });
}

struct DrawnPiece {
    int index;
    float x, y, vx, vy, life, ang, size, ph, z, tilt;
};

// Gravity, spin, depth speed and the birth flag do not enter CpuDraw, so they get fixed values.
// The pieces are placed as they stand and are not simulated.
void PlacePiece(std::vector<Piece>& pieces, const DrawnPiece& d) {
    Piece& p = pieces[static_cast<size_t>(d.index)];
    p.s[0] = {d.x, d.y, d.vx, d.vy};
    p.s[1] = {d.life, 3.0f, d.ang, 0.0f};
    p.s[2] = {d.size, d.ph, 0.0f, 1.0f};
    p.s[3] = {d.z, 0.0f, d.tilt, 0.0f};
}

// The pieces have life 0 and lie far outside the frame, so neither their shape nor their floor
// shadow reaches a pixel. Tests then place the few pieces they want to see.
std::vector<Piece> DeadPieces() {
    std::vector<Piece> pieces(kN);
    for (Piece& p : pieces) p.s[0] = {-5.0f, -5.0f, 0, 0};
    return pieces;
}

// Pieces in every situation the compositor distinguishes: in front of the figure, behind
// it and dimmed, melting at the end of life, fast, at the floor, at both ends of the depth
// range, face on, tilted and turned over, on full, half-transparent and empty tiles.
const DrawnPiece kDrawPieces[] = {
    {5, 0.20f, 0.55f, 0.0f, 0.0f, 0.9f, 0.4f, 0.12f, 3.7f, -0.4f, 0.3f},
    {17, 0.75f, 0.60f, 0.6f, -0.3f, 0.7f, -0.8f, 0.10f, 12.2f, 0.6f, 2.0f},
    {30, 0.55f, 0.35f, 0.0f, 0.0f, 0.25f, 1.2f, 0.09f, 45.1f, 0.0f, 0.9f},
    {46, 0.86f, 0.08f, -0.2f, 0.0f, 0.6f, 0.0f, 0.05f, 71.3f, 0.0f, 0.0f},
    {59, 0.62f, 0.78f, 0.0f, 0.0f, 0.95f, 2.5f, 0.08f, 88.8f, -1.1f, 0.5f},
    {71, 0.91f, 0.45f, 0.0f, 0.0f, 0.8f, 0.1f, 0.10f, 20.5f, 3.0f, 0.2f},
    {87, 0.41f, 0.20f, 0.3f, 0.9f, 0.5f, -2.0f, 0.10f, 60.0f, -0.2f, 1.3f},
    {90, 0.30f, 0.80f, -1.2f, 0.4f, 0.85f, 0.7f, 0.11f, 7.9f, 0.1f, 2.6f},
};

// Draws the scene into a float target of tw x th over the viewport vp, with or without the
// tile lists, and reads the whole target back.
std::vector<Vec4> GpuDrawAt(DebrisSystem& sys, ffglex::FFGLScreenQuad& quad, const DrawScene& s, GLuint pictureTex,
                            int tw, int th, const GLint vp[4], bool tiles) {
    glBindTexture(GL_TEXTURE_2D, sys.Atlas(sys.Current()).texture);
    std::vector<float> texels;
    texels.reserve(s.atlas.px.size() * 4);
    for (const Vec4& p : s.atlas.px) texels.insert(texels.end(), p.begin(), p.end());
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, s.atlas.w, s.atlas.h, GL_RGBA, GL_FLOAT, texels.data());
    for (int k = 0; k < 4; ++k) {
        std::vector<float> row;
        for (const Piece& p : s.pieces) row.insert(row.end(), p.s[k].begin(), p.s[k].end());
        glBindTexture(GL_TEXTURE_2D, sys.State(sys.Current(), k).texture);
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, kN, 1, GL_RGBA, GL_FLOAT, row.data());
    }
    glBindTexture(GL_TEXTURE_2D, 0);
    ffglex::RenderTarget out;
    EXPECT_TRUE(out.Create(tw, th, GL_RGBA32F));
    glBindFramebuffer(GL_FRAMEBUFFER, out.fbo);
    fx::DebrisDrawUniforms u;
    u.material = &s.m;
    u.aspect = s.aspect;
    u.ptime = s.ptime;
    u.lastDt = s.lastDt;
    u.tiles = tiles;
    sys.RunDraw(pictureTex, u, vp, quad, InFrame().Bindings());
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    return ReadTexture(out.texture, tw, th);
}

// Draws the scene on the GPU into a float target of the picture's size, with the tile lists.
std::vector<Vec4> GpuDraw(DebrisSystem& sys, ffglex::FFGLScreenQuad& quad, const DrawScene& s, GLuint pictureTex) {
    const GLint vp[4] = {0, 0, s.picture.w, s.picture.h};
    return GpuDrawAt(sys, quad, s, pictureTex, s.picture.w, s.picture.h, vp, true);
}

// The pieces listed for each tile, as 96-bit masks read back from the tile target.
std::vector<std::array<std::uint32_t, 4>> ReadTileLists(const ffglex::RenderTarget& tiles) {
    std::vector<std::array<std::uint32_t, 4>> lists(static_cast<size_t>(tiles.width * tiles.height));
    glBindTexture(GL_TEXTURE_2D, tiles.texture);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA_INTEGER, GL_UNSIGNED_INT, lists.data());
    glBindTexture(GL_TEXTURE_2D, 0);
    return lists;
}

int Listed(const std::array<std::uint32_t, 4>& list) {
    int n = 0;
    for (int w = 0; w < 3; ++w) n += __builtin_popcount(list[static_cast<size_t>(w)]);
    return n;
}

bool BitIdentical(const std::vector<Vec4>& a, const std::vector<Vec4>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(Vec4)) == 0;
}

// A reproducible draw of numbers in [lo, hi).
struct Draws {
    std::uint32_t state;
    float Next(float lo, float hi) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return lo + (hi - lo) * static_cast<float>(state % 100000u) / 100000.0f;
    }
};

// Compares every pixel with the CPU; returns the CPU picture. The atlas and the picture are
// 8-bit: a filtered read between texels may come back one 8-bit step away from the exact
// blend (the software rasteriser filters 8-bit textures in 8-bit arithmetic), and the room
// lighting carries a piece's colour with a gain of at most about 1.5, so kDrawTol is two
// steps; float arithmetic in another order adds far less. A pixel where a hard decision
// (a grid cell, a block edge) falls within rounding distance of its threshold is left out.
constexpr float kDrawTol = 2.0f / 255.0f;

std::vector<Vec4> ExpectDrawMatches(const std::vector<Vec4>& gpu, const DrawScene& s, const std::string& what) {
    std::vector<Vec4> cpu(gpu.size());
    int compared = 0, wrong = 0;
    float worst = 0.0f;
    for (int y = 0; y < s.picture.h; ++y) {
        for (int x = 0; x < s.picture.w; ++x) {
            const size_t k = static_cast<size_t>(y * s.picture.w + x);
            const DrawPixel want = CpuDraw((x + 0.5f) / s.picture.w, (y + 0.5f) / s.picture.h, s);
            cpu[k] = want.colour;
            if (want.ambiguous) continue;
            ++compared;
            float d = 0.0f;
            for (int c = 0; c < 4; ++c) d = std::max(d, std::fabs(gpu[k][c] - want.colour[c]));
            worst = std::max(worst, d);
            // The counter goes up for each pixel outside the tolerance, since the comparison comes
            // first in the condition, but only the first five are printed. A broken shape would
            // otherwise flood the log with thousands of lines.
            if (d > kDrawTol && ++wrong <= 5) {
                ADD_FAILURE() << what << " pixel " << x << "," << y << ": gpu (" << gpu[k][0] << ", " << gpu[k][1]
                              << ", " << gpu[k][2] << ", " << gpu[k][3] << ") cpu (" << want.colour[0] << ", "
                              << want.colour[1] << ", " << want.colour[2] << ", " << want.colour[3] << ")";
            }
        }
    }
    EXPECT_EQ(wrong, 0) << what << ": worst difference " << worst;
    // Limits how much the skipped pixels may hide: more than nine tenths of the picture must have
    // been compared.
    EXPECT_GT(compared, s.picture.w * s.picture.h * 9 / 10) << what;
    return cpu;
}

// Compares as far as the shorter of the two pictures goes, so pictures of different sizes are not
// reported here. Callers pass pictures of the same target size.
float MaxDifference(const std::vector<Vec4>& a, const std::vector<Vec4>& b) {
    float d = 0.0f;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        for (int c = 0; c < 4; ++c) d = std::max(d, std::fabs(a[i][c] - b[i][c]));
    return d;
}

// Pixels where the pieces change the picture: the fixture must really draw something.
int ChangedPixels(const std::vector<Vec4>& drawn, const Image& picture) {
    int changed = 0;
    for (size_t k = 0; k < drawn.size(); ++k) {
        float d = 0.0f;
        for (int c = 0; c < 4; ++c) d = std::max(d, std::fabs(drawn[k][c] - picture.px[k][c]));
        // A pixel counts as changed above 0.02, more than twice the tolerance of the comparison
        // with the GPU. Rounding alone cannot make a fixture look as if it drew something.
        changed += d > 0.02f;
    }
    return changed;
}

// Every material's shape, lighting, glow and layering against the CPU, pixel by pixel.
TEST_F(DebrisGpu, DrawMatchesTheCpuForEveryMaterial) {
    const int W = 64, H = 32;
    DrawScene s;
    s.picture = DrawPicture(W, H);
    s.atlas = DrawAtlas();
    s.aspect = static_cast<float>(W) / H;
    s.ptime = 2.71f;  // twinkles away from their peaks; pixel blocks in a step where some hide
    s.lastDt = 1.0f / 30.0f;
    s.pieces = DeadPieces();
    for (const DrawnPiece& d : kDrawPieces) PlacePiece(s.pieces, d);
    const GLuint pictureTex = Track(MakeTexture(s.picture, GL_RGBA8));
    // Picture, atlas and pieces stay the same and only the material changes, so a failing row
    // points to that material's shape or numbers.
    for (int row = 0; row < fx::kDebrisMaterialCount; ++row) {
        s.m = kDebrisMaterials[row];
        const std::string what = "material row " + std::to_string(row);
        const std::vector<Vec4> cpu = ExpectDrawMatches(GpuDraw(sys, quad, s, pictureTex), s, what);
        EXPECT_GT(ChangedPixels(cpu, s.picture), 40) << what;
    }
}

// Single pieces on an empty picture, each showing one rule of the compositor by itself
// (besides matching the CPU pixel by pixel).
class DebrisDrawRules : public DebrisGpu {
protected:
    static constexpr int W = 96, H = 48;
    DrawScene Scene(int row, const DrawnPiece& piece) {
        DrawScene s;
        s.picture = Image::Filled(W, H, [](int, int) { return Vec4{0, 0, 0, 0}; });
        s.atlas = DrawAtlas();
        s.aspect = static_cast<float>(W) / H;
        s.ptime = 1.3f;
        s.pieces = DeadPieces();
        s.m = kDebrisMaterials[row];
        PlacePiece(s.pieces, piece);
        return s;
    }
    std::vector<Vec4> Draw(const DrawScene& s, const std::string& what) {
        // The texture is made once from the first scene and reused. That holds because Scene gives
        // each of its scenes the same empty picture of the same size; a scene with another picture
        // would need its own texture.
        if (empty_ == 0) empty_ = Track(MakeTexture(s.picture, GL_RGBA8));
        const std::vector<Vec4> gpu = GpuDraw(sys, quad, s, empty_);
        ExpectDrawMatches(gpu, s, what);
        return gpu;
    }
    // Both coordinates are divided by the height because CpuDraw measures in frame heights. For 96
    // x 48 pixels the middle of the frame is therefore at 1.0, 0.5.
    static V2 PixelP(int x, int y) { return {(x + 0.5f) / H, (y + 0.5f) / H}; }
    GLuint empty_ = 0;
};

// A piece at the far end of the depth range (z 3) is drawn 0.4 times its size, one at the
// near end (z -1.1) 2 / 0.9 times; a grain covers what lies within 0.7 of its size.
TEST_F(DebrisDrawRules, PerspectiveScalesPiecesByTheirDepth) {
    for (const auto& [z, persp] : {std::pair<float, float>{-1.1f, 2.0f / 0.9f}, {0.0f, 1.0f}, {3.0f, 0.4f}}) {
        // At the frame's centre the projection keeps the position.
        const DrawScene s = Scene(kSandDust, {40, 0.5f, 0.5f, 0, 0, 0.9f, 0, 0.1f, 5.0f, z, 0});
        const std::string what = "z " + std::to_string(z);
        const std::vector<Vec4> gpu = Draw(s, what);
        // The size on screen after perspective: 0.04 at the far end and about 0.222 at the near
        // end. The two radii tested below leave out the soft rim between 0.7 and 1, where the
        // alpha is neither full nor zero.
        const float r = 0.1f * persp;
        int inside = 0;
        for (int y = 0; y < H; ++y) {
            for (int x = 0; x < W; ++x) {
                const float d = Length(PixelP(x, y) - V2{1.0f, 0.5f});
                const float a = gpu[static_cast<size_t>(y * W + x)][3];
                if (d < 0.65f * r) {
                    EXPECT_GT(a, 0.5f) << what << " at " << x << "," << y;
                    ++inside;
                }
                if (d > 1.02f * r) {
                    EXPECT_EQ(a, 0.0f) << what << " at " << x << "," << y;
                }
            }
        }
        EXPECT_GT(inside, 0) << what;
    }
}

// Gas clouds are not lit by the room (turning them changes nothing) and give half their
// colour as glow; light points and sparks give glow only, so their pixels carry one colour
// at every strength: premultiplied colour over alpha is the same everywhere.
TEST_F(DebrisDrawRules, GasIsUnlitHalfGlowAndSparksAreGlowOnly) {
    const DrawnPiece gas{20, 0.5f, 0.5f, 0, 0, 0.9f, 0.3f, 0.15f, 9.2f, 0.2f, 0.0f};
    DrawnPiece turned = gas;
    // Tilt is changed and everything else kept, so the two pictures can differ only through the
    // lighting or the foreshortening, neither of which gas uses.
    turned.tilt = 1.2f;
    const std::vector<Vec4> faceOn = Draw(Scene(kGasFire, gas), "gas face on");
    const std::vector<Vec4> tilted = Draw(Scene(kGasFire, turned), "gas tilted");
    EXPECT_LE(MaxDifference(faceOn, tilted), 1e-6f);
    EXPECT_GT(ChangedPixels(faceOn, Scene(kGasFire, gas).picture), 100);

    for (const int row : {kSparks, kLight}) {
        const std::string what = row == kSparks ? "sparks" : "light";
        const std::vector<Vec4> gpu =
            Draw(Scene(row, {20, 0.5f, 0.5f, 0.8f, 0.5f, 0.7f, 0, 0.12f, 9.2f, 0.3f, 0}), what);
        std::array<float, 3> lo{1e9f, 1e9f, 1e9f}, hi{-1e9f, -1e9f, -1e9f};
        int glowing = 0;
        for (const Vec4& p : gpu) {
            // Faint pixels are left out because dividing by a tiny alpha magnifies rounding.
            // Nearly full ones are left out because the alpha is cut at 1 while the colour behind
            // it goes on rising, which would change the ratio.
            if (p[3] < 0.05f || p[3] > 0.95f) continue;
            ++glowing;
            for (int c = 0; c < 3; ++c) {
                lo[static_cast<size_t>(c)] = std::min(lo[static_cast<size_t>(c)], p[c] / p[3]);
                hi[static_cast<size_t>(c)] = std::max(hi[static_cast<size_t>(c)], p[c] / p[3]);
            }
        }
        EXPECT_GT(glowing, 10) << what;
        for (int c = 0; c < 3; ++c)
            EXPECT_LE(hi[static_cast<size_t>(c)] - lo[static_cast<size_t>(c)], 1e-3f) << what << " channel " << c;
    }
}

// A live piece within 0.2 frame heights of the floor line casts a black contact shadow on
// the lowest 8 % of the frame, also where its own reach ends far above; a dead one casts none.
TEST_F(DebrisDrawRules, FloorShadowUnderPiecesNearTheFloor) {
    for (const float life : {0.8f, 0.0f}) {
        const std::string what = "life " + std::to_string(life);
        const std::vector<Vec4> gpu = Draw(Scene(kSolid, {20, 0.3f, 0.14f, 0, 0, life, 0, 0.03f, 9.2f, 0, 0}), what);
        const int below = static_cast<int>(0.3f * W);                // the column under the piece
        const Vec4 under = gpu[static_cast<size_t>(1 * W + below)];  // row 1, at the floor line
        if (life > 0) {
            EXPECT_GT(under[3], 0.05f) << what;
        } else {
            EXPECT_EQ(under[3], 0.0f) << what;
        }
        for (int c = 0; c < 3; ++c) EXPECT_EQ(under[c], 0.0f) << what;
        // Nothing between the lowest 8 % and the piece's reach.
        for (int y = 0; y < H; ++y) {
            const float v = (y + 0.5f) / H;
            if (v < 0.08f || v > 0.14f - 0.03f * 1.7f) continue;
            for (int x = 0; x < W; ++x) {
                EXPECT_EQ(gpu[static_cast<size_t>(y * W + x)][3], 0.0f) << what << " at " << x << "," << y;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------
// Tile lists: each pixel walks only its screen tile's list of pieces. The picture must be
// the one all 96 pieces give, bit for bit, in float.

// Every piece somewhere in or just outside the frame, in every state the compositor tells
// apart: dead (life 0 and below), alive but below 0.001, melting, fast, at every depth.
std::vector<Piece> SpreadPieces(std::uint32_t seed) {
    Draws r{seed};
    std::vector<Piece> pieces(kN);
    const float lives[] = {0.0f, -0.3f, 0.0005f, 0.05f, 0.4f, 0.8f, 0.97f};
    for (int i = 0; i < kN; ++i) {
        const float life = lives[static_cast<size_t>(i) % 7];
        PlacePiece(pieces, {i, r.Next(-0.1f, 1.1f), r.Next(-0.05f, 1.05f), r.Next(-1.0f, 1.0f), r.Next(-1.0f, 1.0f),
                            life, r.Next(-3.0f, 3.0f), r.Next(0.01f, 0.09f), r.Next(0.0f, 90.0f), r.Next(-1.1f, 3.0f),
                            r.Next(0.0f, 3.0f)});
    }
    return pieces;
}

// All 96 small pieces within a few pixels of one point.
std::vector<Piece> MassedPieces(std::uint32_t seed) {
    Draws r{seed};
    std::vector<Piece> pieces(kN);
    for (int i = 0; i < kN; ++i) {
        PlacePiece(pieces, {i, 0.62f + r.Next(-0.01f, 0.01f), 0.55f + r.Next(-0.02f, 0.02f), r.Next(-0.1f, 0.1f),
                            r.Next(-0.1f, 0.1f), r.Next(0.2f, 1.0f), r.Next(-3.0f, 3.0f), r.Next(0.004f, 0.012f),
                            r.Next(0.0f, 90.0f), r.Next(-0.3f, 0.3f), r.Next(0.0f, 3.0f)});
    }
    return pieces;
}

// Pieces resting on the floor line or just above it (hgt below 0.2), some dead or at the end
// of life, the rest dead far away. They are small and few, so that between them lie pixels
// that only the far ends of their shadows reach, where exp is about to underflow.
std::vector<Piece> FloorPieces(std::uint32_t seed) {
    Draws r{seed};
    std::vector<Piece> pieces = DeadPieces();
    const float lives[] = {0.9f, 0.0f, 0.0005f, 0.002f, 0.6f, 0.3f};
    for (int i = 0; i < 12; ++i) {
        const int index = (i * 7) % kN;
        PlacePiece(pieces,
                   {index, -0.1f + 0.1f * static_cast<float>(i) + r.Next(0.0f, 0.05f), 0.03f + r.Next(0.0f, 0.25f),
                    r.Next(-0.2f, 0.2f), 0.0f, lives[static_cast<size_t>(i) % 6], r.Next(-3.0f, 3.0f),
                    r.Next(0.004f, 0.02f), r.Next(0.0f, 90.0f), r.Next(-0.2f, 0.5f), r.Next(0.0f, 0.3f)});
    }
    return pieces;
}

// One small piece just above the floor at x 0.3: at 400 x 40 the tile from x 0.36 on is
// reached by its shadow alone, whose exponent there starts at about 75 and whose term stays
// a normal float up to an exponent of about 86.
std::vector<Piece> AloneOnTheFloor() {
    std::vector<Piece> pieces = DeadPieces();
    PlacePiece(pieces, {33, 0.3f, 0.08f, 0.0f, 0.0f, 0.9f, 0.0f, 0.01f, 5.0f, 0.0f, 0.0f});
    return pieces;
}

struct TileView {
    const char* name;
    int tw, th;   // the target
    GLint vp[4];  // the viewport drawn into
};

// Output sizes a multiple of the tile and not, scaled up from the render size and down,
// and viewports away from the target's corner (on and off the tile grid).
const TileView kTileViews[] = {
    {"64x32", 64, 32, {0, 0, 64, 32}},
    {"offset 77x41 at 5,3", 96, 48, {5, 3, 77, 41}},
    {"offset 50x27 at 16,17", 80, 48, {16, 17, 50, 27}},
    {"173x97", 173, 97, {0, 0, 173, 97}},
    {"400x40", 400, 40, {0, 0, 400, 40}},
};

TEST_F(DebrisGpu, TileListsDrawEveryPictureAllPiecesDraw) {
    // The floor's shadows over an empty picture: there even the faintest shadow term, far
    // out where exp is about to underflow, shows in the float output. The lone piece's
    // shadow is the same for every material.
    struct Scene {
        const char* name;
        std::vector<Piece> pieces;
        bool onEmpty;
        int materials;  // rows 0 .. materials - 1
    };
    const Scene scenes[] = {
        {"spread", SpreadPieces(0x2545F491u), false, fx::kDebrisMaterialCount},
        {"massed", MassedPieces(0x68E31DA4u), false, fx::kDebrisMaterialCount},
        {"on the floor", FloorPieces(0x1B873593u), true, fx::kDebrisMaterialCount},
        {"alone on the floor", AloneOnTheFloor(), true, 1},
    };
    DrawScene s;
    s.atlas = DrawAtlas();
    s.aspect = 2.0f;
    s.ptime = 2.71f;
    s.lastDt = 1.0f / 30.0f;
    const GLuint pictureTex = Track(MakeTexture(DrawPicture(64, 32), GL_RGBA8));
    const GLuint emptyTex = Track(MakeTexture(Constant({0, 0, 0, 0}), GL_RGBA8));
    for (const Scene& scene : scenes) {
        s.pieces = scene.pieces;
        const GLuint picture = scene.onEmpty ? emptyTex : pictureTex;
        for (const TileView& view : kTileViews) {
            int skipped = 0, lists = 0;
            for (int row = 0; row < scene.materials; ++row) {
                s.m = kDebrisMaterials[row];
                const std::string what =
                    std::string(scene.name) + ", " + view.name + ", material row " + std::to_string(row);
                const std::vector<Vec4> all = GpuDrawAt(sys, quad, s, picture, view.tw, view.th, view.vp, false);
                const std::vector<Vec4> listed = GpuDrawAt(sys, quad, s, picture, view.tw, view.th, view.vp, true);
                EXPECT_TRUE(BitIdentical(listed, all)) << what << ": worst difference " << MaxDifference(listed, all);
                for (const auto& list : ReadTileLists(sys.Tiles())) {
                    skipped += kN - Listed(list);
                    ++lists;
                }
            }
            // The lists leave out most pieces: the comparison is between different walks.
            EXPECT_GT(skipped, lists * kN / 2) << scene.name << ", " << view.name;
        }
    }
}

// Where the lists come from: the tile grid of the viewport on the window's grid of 16 pixels,
// pieces far from a tile (and above the floor rows) left out of its list, a floor shadow
// listed where the piece's reach ends far above, and dead pieces listed nowhere.
TEST_F(DebrisGpu, TileListsHoldThePiecesThatReachTheTile) {
    const struct {
        GLint vp[4];
        int cols, rows, baseX, baseY;
    } grids[] = {
        {{0, 0, 160, 90}, 10, 6, 0, 0}, {{0, 0, 161, 96}, 11, 6, 0, 0},   {{5, 3, 77, 41}, 6, 3, 0, 0},
        {{16, 17, 50, 27}, 4, 2, 1, 1}, {{-20, 40, 40, 16}, 4, 2, -2, 2},
    };
    for (const auto& g : grids) {
        ASSERT_TRUE(sys.EnsureTiles(g.vp, InFrame().Bindings()));
        EXPECT_EQ(sys.Tiles().width, g.cols) << g.vp[0] << "," << g.vp[1] << " " << g.vp[2] << "x" << g.vp[3];
        EXPECT_EQ(sys.Tiles().height, g.rows) << g.vp[0] << "," << g.vp[1] << " " << g.vp[2] << "x" << g.vp[3];
        EXPECT_EQ(sys.TileBaseX(), g.baseX);
        EXPECT_EQ(sys.TileBaseY(), g.baseY);
    }

    // At 160 x 90 a tile is 0.1 x 0.178 of the frame. Piece 30 (alive) and 31 (dead) sit in
    // the middle of tile (5, 2); piece 50 rests above the floor at x 0.25, its reach ending
    // above the lowest 8 %.
    DrawScene s;
    s.picture = DrawPicture(64, 32);
    s.atlas = DrawAtlas();
    s.aspect = 2.0f;
    s.m = kDebrisMaterials[kSolid];
    s.pieces = DeadPieces();
    PlacePiece(s.pieces, {30, 0.55f, 0.45f, 0, 0, 0.9f, 0, 0.02f, 3.0f, 0, 0});
    PlacePiece(s.pieces, {31, 0.55f, 0.45f, 0, 0, 0.0f, 0, 0.02f, 3.0f, 0, 0});
    PlacePiece(s.pieces, {50, 0.25f, 0.14f, 0, 0, 0.9f, 0, 0.03f, 3.0f, 0, 0});
    const GLuint pictureTex = Track(MakeTexture(s.picture, GL_RGBA8));
    const GLint vp[4] = {0, 0, 160, 90};
    GpuDrawAt(sys, quad, s, pictureTex, 160, 90, vp, true);
    const auto lists = ReadTileLists(sys.Tiles());
    ASSERT_EQ(lists.size(), 60u);
    auto has = [&](int tx, int ty, int piece) {
        return (lists[static_cast<size_t>(ty * 10 + tx)][static_cast<size_t>(piece / 32)] >> (piece % 32) & 1u) != 0;
    };
    for (int ty = 0; ty < 6; ++ty) {
        for (int tx = 0; tx < 10; ++tx) {
            const std::string at = std::to_string(tx) + "," + std::to_string(ty);
            EXPECT_EQ(has(tx, ty, 30), tx == 5 && ty == 2) << at;
            EXPECT_FALSE(has(tx, ty, 31)) << at;
            EXPECT_EQ(lists[static_cast<size_t>(ty * 10 + tx)][3], 0u) << at;
        }
    }
    // Piece 50 reaches x 0.25 +- 0.051 at 0.14 +- 0.051: tiles 2 of rows 0 and 1. Its shadow
    // spreads sideways along the bottom row only (uv.y < 0.08 lies in row 0).
    EXPECT_TRUE(has(2, 1, 50));
    EXPECT_TRUE(has(2, 0, 50));
    EXPECT_TRUE(has(1, 0, 50));
    EXPECT_TRUE(has(3, 0, 50));
    EXPECT_FALSE(has(1, 1, 50));
    EXPECT_FALSE(has(2, 2, 50));
    EXPECT_FALSE(has(9, 0, 50));
}

// ---------------------------------------------------------------------------------------
// Lifecycle

TEST_F(DebrisGpu, AFailedCompileSwitchesDebrisOffUntilRelease) {
    sys.Release();
    sys.OverrideFragmentForTest(DebrisSystem::Program::Atlas, "#version 410 core\nthis is not GLSL\n");
    EXPECT_FALSE(sys.EnsureTargets(kSceneW, kSceneH, InFrame().Bindings()));
    EXPECT_TRUE(sys.Disabled());
    EXPECT_FALSE(sys.ProgramsReady());  // all four released
    sys.OverrideFragmentForTest(DebrisSystem::Program::Atlas, nullptr);
    // No retry before the GL side is set up again.
    EXPECT_FALSE(sys.EnsureTargets(kSceneW, kSceneH, InFrame().Bindings()));
    sys.Release();
    EXPECT_FALSE(sys.Disabled());
    EXPECT_TRUE(sys.EnsureTargets(kSceneW, kSceneH, InFrame().Bindings()));
    EXPECT_TRUE(sys.ProgramsReady());
}

// A set found made in part is made again whole within the frame: the names of the targets
// it deletes come back for the new ones, which the frame must bind although it bound those
// names before.
TEST_F(DebrisGpu, TargetsMadeAgainInTheFrameAreBoundAgain) {
    InFrame frame;
    fx::FrameBindings& bindings = frame.Bindings();
    const GLuint oldTexture = sys.State(0, 1).texture;
    const GLuint oldFbo = sys.State(0, 1).fbo;
    bindings.Texture(3, oldTexture);
    bindings.DrawFramebuffer(oldFbo);
    sys.State(0, 0).Release();
    ASSERT_TRUE(sys.EnsureTargets(kSceneW, kSceneH, bindings));
    const ffglex::RenderTarget& remade = sys.State(0, 1);
    if (remade.texture != oldTexture || remade.fbo != oldFbo) {
        GTEST_SKIP() << "this driver hands out fresh names: nothing to mistake";
    }
    bindings.Texture(3, remade.texture);
    bindings.DrawFramebuffer(remade.fbo);
    GLint active = 0, texture = 0, fbo = 0;
    glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &texture);
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &fbo);
    EXPECT_EQ(active, GL_TEXTURE3);
    EXPECT_EQ(texture, static_cast<GLint>(remade.texture));
    EXPECT_EQ(fbo, static_cast<GLint>(remade.fbo));
}

TEST_F(DebrisGpu, ReleaseKeepsTheCountersAndAResizeKeepsThePieces) {
    EXPECT_FALSE(sys.EnsureTargets(0, 8, InFrame().Bindings()));
    UploadState({Live(0.25f, 0.75f, 0, 0, 0.5f, 1.0f, 0.02f)});
    // A new render size keeps the state targets and re-acquires the scene.
    ASSERT_TRUE(sys.EnsureTargets(24, 12, InFrame().Bindings()));
    GLint sceneW = 0;
    glBindTexture(GL_TEXTURE_2D, sys.SceneTexture());
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &sceneW);
    glBindTexture(GL_TEXTURE_2D, 0);
    EXPECT_EQ(sceneW, 24);
    EXPECT_FLOAT_EQ(ReadState(sys.Current())[0].s[0][0], 0.25f);

    // Run one whole sequence; the counters advance, then survive a release.
    fx::DebrisFrameInputs in;
    const GLuint empty = Track(MakeTexture(Constant({0, 0, 0, 0}), GL_RGBA16F));
    in.physField = in.maskField = in.motionField = empty;
    in.amount = 0.35f;
    in.materialRow = 2;  // "Leaf Paper"
    in.stepDt = 1.0f / 30.0f;
    in.hostViewport[2] = 24;
    in.hostViewport[3] = 12;
    sys.SetClocksForTest(0xFFFFFFFFu, 4095.99f);
    const int cur = sys.Current();
    ffglex::RenderTarget output;
    ASSERT_TRUE(output.Create(24, 12, GL_RGBA8));
    glBindFramebuffer(GL_FRAMEBUFFER, output.fbo);
    sys.RunSequence(in, quad, InFrame().Bindings());
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    EXPECT_EQ(sys.Frame(), 0u);  // wrapped
    EXPECT_NEAR(sys.Clock(), std::fmod(4095.99f + 1.0f / 30.0f, 4096.0f), 1e-4);
    EXPECT_EQ(sys.Current(), 1 - cur);
    const float clock = sys.Clock();
    sys.Release();
    EXPECT_EQ(sys.Frame(), 0u);
    EXPECT_EQ(sys.Clock(), clock);
    EXPECT_EQ(sys.Current(), 1 - cur);
    EXPECT_EQ(sys.Width(), 0);
    EXPECT_EQ(sys.SceneTexture(), 0u);
    EXPECT_FALSE(sys.State(0, 0).Valid());
    // The next preparation starts with all pieces dead again.
    ASSERT_TRUE(sys.EnsureTargets(kSceneW, kSceneH, InFrame().Bindings()));
    for (const Piece& pc : ReadState(sys.Current())) EXPECT_EQ(pc.s[1][0], 0.0f);
}

// ---------------------------------------------------------------------------------------
// In the frame: FXBase takes the debris path in place of the blit, and falls back to the
// ordinary path when a debris program does not compile.

const char* const kPassThroughEffect = R"glsl(
void main()
{
    fragColor = texture(inputTexture, i_uv);
}
)glsl";

class DebrisProbe : public FXBase {
public:
    DebrisProbe() { ComposeEffect(kPassThroughEffect, false, 2, 0); }
    fx::DebrisSystem& Debris() { return debris; }
    const fx::SharedTarget* SceneTarget() const { return output.SceneTarget(); }
    void Set(const char* name, float v) {
        auto p = GetParam(name);
        ASSERT_TRUE(p) << name;
        p->SetValue(v);
    }
};

// Plays the host for an effect: a float framebuffer as its output, an 8-bit input texture and the
// record passed to ProcessOpenGL. The GL context must exist before one is created, because the
// constructor already makes GL objects.
struct HostSetup {
    static constexpr int kW = 64, kH = 36;
    ffglex::RenderTarget output;  // the host framebuffer, in float
    GLuint input = 0;
    host::ProcessRecord process{{}, 0};
    Image picture;

    HostSetup() {
        EXPECT_TRUE(output.Create(kW, kH, GL_RGBA32F));
        // An opaque smooth picture of a still scene: nothing moves, so no piece is born.
        picture = Image::Filled(kW, kH, [](int x, int y) {
            return Vec4{(x + 0.5f) / kW, (y + 0.5f) / kH, 0.5f, 1.0f};
        });
        input = MakeTexture(picture, GL_RGBA8);
        process.Input() = FFGLTextureStruct{kW, kH, kW, kH, input};
    }
    ~HostSetup() { glDeleteTextures(1, &input); }

    FFResult Frame(FXBase& effect, double time, std::vector<std::string>& violations) {
        // The output is bound before the bindings are captured, so the capture describes the state
        // the effect is given. Comparing it after the call finds bindings the effect did not put
        // back; they are collected in violations so that a test can check them once at its end.
        glBindFramebuffer(GL_FRAMEBUFFER, output.fbo);
        glViewport(0, 0, kW, kH);
        const host::HostBindings bindings = host::CaptureHostBindings();
        effect.SetTime(time);
        const FFResult result = effect.ProcessOpenGL(process.Get());
        const std::vector<std::string> found = host::CheckContract(bindings);
        violations.insert(violations.end(), found.begin(), found.end());
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        return result;
    }
    std::vector<Vec4> Read() const { return ReadTexture(output.texture, kW, kH); }
    // Fills the host output with a value no frame can produce (the target is float), so a
    // frame that leaves pixels unwritten cannot pass for the picture found there before.
    void ClearToSentinel() {
        glBindFramebuffer(GL_FRAMEBUFFER, output.fbo);
        glClearColor(-0.5f, 2.0f, -0.25f, 7.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        glClearColor(0, 0, 0, 0);
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
    }
};

bool InitGL(FXBase& effect) {
    const FFGLViewportStruct vp{0, 0, HostSetup::kW, HostSetup::kH};
    return effect.InitGL(&vp) == FF_SUCCESS;
}

TEST(DebrisFrame, DebrisPathReplacesTheBlitAndScalesTheHalfSizePictureUp) {
    ASSERT_NE(testsupport::SharedGL(), nullptr);
    HostSetup host;
    std::vector<std::string> violations;

    DebrisProbe plain;  // Material "None": the ordinary blit at 50 %
    ASSERT_TRUE(InitGL(plain));
    plain.Set("Render_Scale", 3.0f);
    plain.Set("Edge_Smooth", 0.0f);
    host.ClearToSentinel();
    ASSERT_EQ(host.Frame(plain, 0.0, violations), FF_SUCCESS);
    EXPECT_NE(plain.SceneTarget(), nullptr);
    EXPECT_EQ(plain.Debris().Frame(), 0u);
    const std::vector<Vec4> blitted = host.Read();
    plain.DeInitGL();

    DebrisProbe withDebris;
    ASSERT_TRUE(InitGL(withDebris));
    withDebris.Set("Render_Scale", 3.0f);
    withDebris.Set("Edge_Smooth", 0.0f);
    withDebris.Set("Material", 1.0f);  // "Auto": leaf paper for this probe
    withDebris.Set("Debris", 0.5f);
    host.ClearToSentinel();
    ASSERT_EQ(host.Frame(withDebris, 0.0, violations), FF_SUCCESS);
    ASSERT_EQ(host.Frame(withDebris, 1.0 / 60.0, violations), FF_SUCCESS);
    EXPECT_EQ(withDebris.Debris().Frame(), 2u);
    EXPECT_EQ(withDebris.SceneTarget(), nullptr) << "no blit target in the debris path";
    ASSERT_NE(withDebris.Debris().SceneTarget(), nullptr);
    EXPECT_EQ(withDebris.Debris().SceneTarget()->width, 32);
    EXPECT_EQ(withDebris.Debris().SceneTarget()->height, 18);
    // A still figure sheds no leaves: the output is the half-size picture scaled up,
    // as the blit would have shown it (both 8-bit, both linearly filtered).
    EXPECT_LE(MaxDifference(host.Read(), blitted), 2.0f / 255.0f);
    withDebris.DeInitGL();
    EXPECT_EQ(withDebris.Debris().Frame(), 2u) << "the debris frame count survives a release";
    EXPECT_TRUE(violations.empty()) << violations.front();
}

TEST(DebrisFrame, ABrokenDebrisProgramLeavesTheOrdinaryPathUntilTheNextGLSetUp) {
    ASSERT_NE(testsupport::SharedGL(), nullptr);
    HostSetup host;
    std::vector<std::string> violations;

    DebrisProbe direct;  // Material "None", full size: the direct path
    ASSERT_TRUE(InitGL(direct));
    direct.Set("Edge_Smooth", 0.0f);
    host.ClearToSentinel();
    ASSERT_EQ(host.Frame(direct, 0.0, violations), FF_SUCCESS);
    const std::vector<Vec4> ordinary = host.Read();
    direct.DeInitGL();

    DebrisProbe effect;
    ASSERT_TRUE(InitGL(effect));
    effect.Set("Edge_Smooth", 0.0f);
    effect.Set("Material", 8.0f);  // "Light"
    effect.Set("Debris", 1.0f);
    // The replacement is set after InitGL but before the first frame, which is where the debris
    // programs are needed for the first time.
    effect.Debris().OverrideFragmentForTest(DebrisSystem::Program::Draw, "#version 410 core\nnot a shader\n");
    host.ClearToSentinel();
    // Three frames show that the effect goes on delivering a picture after the failure, and that
    // later frames do not bring the debris back by themselves.
    for (int k = 0; k < 3; ++k) ASSERT_EQ(host.Frame(effect, k / 60.0, violations), FF_SUCCESS);
    EXPECT_TRUE(effect.Debris().Disabled());
    EXPECT_EQ(effect.Debris().Frame(), 0u);
    EXPECT_EQ(effect.Debris().SceneTarget(), nullptr);
    // An exact match is asked for because both frames went through the same direct path. The
    // working debris path further down is allowed two 8-bit steps, since it passes the picture
    // through a target of its own.
    EXPECT_EQ(MaxDifference(host.Read(), ordinary), 0.0f);

    // A new GL set-up compiles the programs again.
    effect.Debris().OverrideFragmentForTest(DebrisSystem::Program::Draw, nullptr);
    // DeInitGL followed by InitGL is the new set-up that lifts the switched-off state. Removing
    // the replacement text alone would not, as the system does not try again before a release.
    effect.DeInitGL();
    ASSERT_TRUE(InitGL(effect));
    host.ClearToSentinel();
    ASSERT_EQ(host.Frame(effect, 1.0, violations), FF_SUCCESS);
    EXPECT_FALSE(effect.Debris().Disabled());
    EXPECT_EQ(effect.Debris().Frame(), 1u);
    EXPECT_LE(MaxDifference(host.Read(), ordinary), 2.0f / 255.0f);
    effect.DeInitGL();
    EXPECT_TRUE(violations.empty()) << violations.front();
}

// A figure moving through, frame after frame, for every material, in a host viewport away
// from the framebuffer's corner and not a whole number of tiles: the tile lists give the
// frames all 96 pieces give, bit for bit, with the state contract kept. With the switch off
// the lists are never made; with it on they cover the viewport and go with the GL release.
TEST(DebrisFrame, TileListsKeepEveryFrameOfEveryMaterial) {
    ASSERT_NE(testsupport::SharedGL(), nullptr);
    constexpr int kW = 48, kH = 27, kFrames = 4;
    const FFGLViewportStruct viewport{7, 5, kW, kH};
    ffglex::RenderTarget output;  // the host framebuffer, in float, larger than the viewport
    ASSERT_TRUE(output.Create(kW + 13, kH + 9, GL_RGBA32F));
    // An opaque disc on an empty picture, moving right and down.
    auto figure = [&](int k) {
        return Image::Filled(kW, kH, [k](int x, int y) {
            const float cx = 12.0f + 4.0f * static_cast<float>(k), cy = 15.0f - 1.0f * static_cast<float>(k);
            const float dx = static_cast<float>(x) + 0.5f - cx, dy = static_cast<float>(y) + 0.5f - cy;
            return dx * dx + dy * dy < 49.0f ? Vec4{0.3f + x / 96.0f, 0.5f, 0.2f + y / 54.0f, 1.0f} : Vec4{0, 0, 0, 0};
        });
    };
    std::vector<std::vector<float>> pictures;
    for (int k = 0; k < kFrames; ++k) {
        pictures.emplace_back();
        for (const Vec4& p : figure(k).px) pictures.back().insert(pictures.back().end(), p.begin(), p.end());
    }
    const GLuint input = MakeTexture(figure(0), GL_RGBA8);
    host::ProcessRecord process{{}, 0};
    process.Input() = FFGLTextureStruct{kW, kH, kW, kH, input};
    std::vector<std::string> violations;

    struct Run {
        std::vector<std::vector<Vec4>> frames;
        int mostAlive = 0;
    };
    auto frame = [&](DebrisProbe& effect, int k) {
        glBindTexture(GL_TEXTURE_2D, input);
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, kW, kH, GL_RGBA, GL_FLOAT, pictures[static_cast<size_t>(k)].data());
        glBindTexture(GL_TEXTURE_2D, 0);
        glBindFramebuffer(GL_FRAMEBUFFER, output.fbo);
        glViewport(viewport.x, viewport.y, viewport.width, viewport.height);
        const host::HostBindings bindings = host::CaptureHostBindings();
        effect.SetTime(k / 30.0);
        EXPECT_EQ(effect.ProcessOpenGL(process.Get()), FF_SUCCESS);
        const std::vector<std::string> found = host::CheckContract(bindings);
        violations.insert(violations.end(), found.begin(), found.end());
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        return ReadTexture(output.texture, output.width, output.height);
    };
    // Holds the programs that the instances below share, so that none compiles them again.
    DebrisProbe keeper;
    ASSERT_EQ(keeper.InitGL(&viewport), FF_SUCCESS);
    keeper.Set("Material", 2.0f);
    keeper.Set("Debris", 1.0f);
    frame(keeper, 0);

    auto render = [&](int row, bool tiles) {
        Run run;
        DebrisProbe effect;
        fx::SpeedUps speedUps;
        speedUps.debrisTiles = tiles;
        effect.SetSpeedUps(speedUps);
        EXPECT_EQ(effect.InitGL(&viewport), FF_SUCCESS);
        effect.Set("Material", static_cast<float>(row + 2));
        effect.Set("Debris", 1.0f);
        for (int k = 0; k < kFrames; ++k) {
            run.frames.push_back(frame(effect, k));
            int alive = 0;
            for (const Vec4& s1 : ReadTexture(effect.Debris().State(effect.Debris().Current(), 1).texture, kN, 1))
                alive += s1[0] > 0.0f;
            run.mostAlive = std::max(run.mostAlive, alive);
        }
        const ffglex::RenderTarget& lists = effect.Debris().Tiles();
        if (tiles) {
            // The viewport's pixels 7..54 and 5..31 lie in window tiles 0..3 and 0..1.
            EXPECT_TRUE(lists.Valid());
            EXPECT_EQ(lists.width, 4);
            EXPECT_EQ(lists.height, 2);
        } else {
            EXPECT_FALSE(lists.Valid());
        }
        effect.DeInitGL();
        EXPECT_FALSE(lists.Valid()) << "released with the GL side";
        return run;
    };
    for (int row = 0; row < fx::kDebrisMaterialCount; ++row) {
        const Run all = render(row, false);
        const Run listed = render(row, true);
        EXPECT_GT(all.mostAlive, 0) << "material row " << row << ": no piece to draw";
        ASSERT_EQ(listed.frames.size(), all.frames.size());
        for (size_t k = 0; k < all.frames.size(); ++k) {
            EXPECT_TRUE(BitIdentical(listed.frames[k], all.frames[k]))
                << "material row " << row << ", frame " << k << ": worst difference "
                << MaxDifference(listed.frames[k], all.frames[k]);
        }
    }
    keeper.DeInitGL();
    glDeleteTextures(1, &input);
    EXPECT_TRUE(violations.empty()) << violations.front();
}

}  // namespace
