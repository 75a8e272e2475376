// GPU evaluation of the shader library: the safe-math functions, hashes, compositing,
// mask and field access, volume shading and the leaf-growth shapes are drawn in the
// headless context and compared with the same formulas computed here in single precision.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "engine/Compose.h"
#include "plugin/Verdane.h"
#include "shaders/ShaderSources.h"
#include "tests/support/GpuEval.h"

namespace {

// The least alpha of an input read whose colour the luma key trusts.
constexpr float kLumaKeyAlpha = 0.02f;

using Vec4 = std::array<float, 4>;
constexpr float kPi = 3.14159265359f;
constexpr float kTau = 6.28318530718f;
// Texture unit for the per-case input table; the engine leaves unit 7 unused.
constexpr int kDataUnit = 7;

// ---- CPU reference, written from the formulas in single precision ----

float Fract(float x) { return x - std::floor(x); }
float Clamp(float x, float a, float b) { return std::min(std::max(x, a), b); }
float Mix(float a, float b, float t) { return a * (1.0f - t) + b * t; }
float Smooth(float a, float b, float x) {
    const float d = b - a;
    const float t = std::fabs(d) < 1e-20f ? (x < a ? 0.0f : 1.0f) : Clamp((x - a) / d, 0.0f, 1.0f);
    return t * t * (3.0f - 2.0f * t);
}
float SafePow(float x, float y) { return std::pow(std::max(x, 1e-30f), y); }
float SafeAtan(float y, float x) { return (std::fabs(x) < 1e-20f && std::fabs(y) < 1e-20f) ? 0.0f : std::atan2(y, x); }
float Luma(float r, float g, float b) { return 0.299f * r + 0.587f * g + 0.114f * b; }

// One hashed component together with the last product before its fract, which sets
// how far one rounding step can move it.
struct Hashed {
    float value;
    float product;
};

std::array<Hashed, 3> Hash32(float px, float py) {
    float x = Fract(px * 0.1031f), y = Fract(py * 0.1030f), z = Fract(px * 0.0973f);
    const float d = x * (y + 33.33f) + y * (x + 33.33f) + z * (z + 33.33f);  // p3 . (p3.yxz + 33.33)
    x += d;
    y += d;
    z += d;
    const float q0 = (x + y) * z, q1 = (x + z) * y, q2 = (y + z) * x;
    return {{{Fract(q0), q0}, {Fract(q1), q1}, {Fract(q2), q2}}};
}

std::array<Hashed, 2> Hash22(float px, float py) {
    float x = Fract(px * 0.1031f), y = Fract(py * 0.1030f), z = Fract(px * 0.0973f);
    const float d = x * (y + 33.33f) + y * (z + 33.33f) + z * (x + 33.33f);  // p3 . (p3.yzx + 33.33)
    x += d;
    y += d;
    z += d;
    const float q0 = (x + y) * z, q1 = (x + z) * y;
    return {{{Fract(q0), q0}, {Fract(q1), q1}}};
}

Hashed Hash21(float px, float py) {
    float x = Fract(px * 0.1031f), y = Fract(py * 0.1031f), z = x;
    const float d = x * (y + 33.33f) + y * (z + 33.33f) + z * (x + 33.33f);
    x += d;
    y += d;
    z += d;
    const float q = (x + y) * z;
    return {Fract(q), q};
}

Hashed Hash11(float p) {
    p = Fract(0.1031f * p);
    p = p * (p + 33.33f);
    p = p * (p + p);
    return {Fract(p), p};
}

float Ulp(float x) {
    x = std::fabs(x);
    return std::nextafter(x, std::numeric_limits<float>::infinity()) - x;
}

// fract results live on a circle: 0.9999 and 0.0001 are neighbours.
float CircularDistance(float a, float b) {
    const float d = std::fabs(a - b);
    return std::min(d, 1.0f - d);
}

// A small RGBA field: texel (x, y) at index y * w + x, rows bottom-up as GL stores them.
struct Field {
    int w, h;
    std::vector<float> rgba;
    Vec4 Texel(int x, int y) const {
        x = std::min(std::max(x, 0), w - 1);
        y = std::min(std::max(y, 0), h - 1);
        const float* t = &rgba[static_cast<size_t>((y * w + x) * 4)];
        return {t[0], t[1], t[2], t[3]};
    }
    // Bilinear read at uv clamped to [0, 1], clamp to edge, as field() reads maskField.
    Vec4 Sample(float u, float v) const {
        u = Clamp(u, 0.0f, 1.0f);
        v = Clamp(v, 0.0f, 1.0f);
        const float x = u * static_cast<float>(w) - 0.5f, y = v * static_cast<float>(h) - 0.5f;
        const int x0 = static_cast<int>(std::floor(x)), y0 = static_cast<int>(std::floor(y));
        const float fx = x - static_cast<float>(x0), fy = y - static_cast<float>(y0);
        Vec4 out{};
        for (int c = 0; c < 4; ++c) {
            const float bottom = Mix(Texel(x0, y0)[c], Texel(x0 + 1, y0)[c], fx);
            const float top = Mix(Texel(x0, y0 + 1)[c], Texel(x0 + 1, y0 + 1)[c], fx);
            out[c] = Mix(bottom, top, fy);
        }
        return out;
    }
};

// ---- GPU side ----

std::vector<float> Constant(int w, int h, const Vec4& v) {
    std::vector<float> out;
    for (int i = 0; i < w * h; ++i) out.insert(out.end(), v.begin(), v.end());
    return out;
}

class ShaderLibTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {}
    void SetUp() override {
        std::string why;
        ASSERT_TRUE(gpueval::EnsureContext(&why)) << why;
    }

    // Builds a library program whose main evaluates `caseCode` once per texel with
    // `d` = this texel's row of the input table and `k` its index; `caseCode` sets fragColor.
    static void Build(gpueval::Program& prog, const std::string& caseCode, const std::string& extra = "",
                      std::vector<std::string> params = gpueval::LibraryParams()) {
        const std::string body =
            "uniform sampler2D inData;\n"
            "void main()\n{\n"
            "    int k = int(gl_FragCoord.x);\n"
            "    int row = int(gl_FragCoord.y);\n"
            "    vec4 d = texelFetch(inData, ivec2(k, row), 0);\n"
            "    fragColor = vec4(0.0);\n" +
            caseCode + "\n}\n";
        std::string log;
        ASSERT_TRUE(prog.Build(gpueval::LibraryProgram(params, extra, body), &log)) << log;
    }

    // Runs `prog` over one texel per input row entry (inputs.size() / rows texels wide).
    static std::vector<Vec4> Run(gpueval::Program& prog, const std::vector<Vec4>& inputs, int rows = 1) {
        const int w = static_cast<int>(inputs.size()) / rows;
        std::vector<float> flat;
        for (const Vec4& v : inputs) flat.insert(flat.end(), v.begin(), v.end());
        gpueval::Texture data(w, rows, flat, false);
        prog.BindTexture("inData", kDataUnit, data);
        const std::vector<float> raw = prog.Run(w, rows);
        std::vector<Vec4> out;
        for (size_t i = 0; i + 3 < raw.size(); i += 4) out.push_back({raw[i], raw[i + 1], raw[i + 2], raw[i + 3]});
        return out;
    }
};

// Numeric edges of the safe forms. The calls are written with the raw built-in names:
// the rewrite must route them to the safe forms. Inputs come from a texture so that
// nothing is folded at compile time.
TEST_F(ShaderLibTest, SafeMathEdges) {
    struct Case {
        const char* code;  // uses d, writes fragColor
        Vec4 input;
        Vec4 expected;
        float tol;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<Case> cases = {
        {"fragColor.xyz = normalize(d.xyz);", {0, 0, 0, 0}, {0, 0, 1, 0}, 0},
        {"fragColor.xy = normalize(d.xy);", {0, 0, 0, 0}, {0, 0, 0, 0}, 0},
        {"fragColor = normalize(d);", {0, 0, 0, 0}, {0, 0, 0, 0}, 0},
        {"fragColor.xyz = normalize(d.xyz);", {3, 0, 4, 0}, {0.6f, 0, 0.8f, 0}, 1e-6f},
        {"fragColor.x = smoothstep(d.x, d.y, d.z);", {0.5f, 0.5f, 0.4f, 0}, {0, 0, 0, 0}, 0},
        {"fragColor.x = smoothstep(d.x, d.y, d.z);", {0.5f, 0.5f, 0.5f, 0}, {1, 0, 0, 0}, 0},
        {"fragColor.x = smoothstep(d.x, d.y, d.z);", {1, 0, 0.25f, 0}, {0.84375f, 0, 0, 0}, 1e-6f},
        {"fragColor.x = smoothstep(d.x, d.y, d.z);", {0, 1, 0.25f, 0}, {0.15625f, 0, 0, 0}, 1e-6f},
        // Vector forms: shared float edges, and per-component edges.
        {"fragColor = smoothstep(0.5, 0.5, d);", {0.4f, 0.5f, 0.6f, 0.49f}, {0, 1, 1, 0}, 0},
        {"fragColor.xyz = smoothstep(vec3(0.0, 1.0, 0.2), vec3(1.0, 0.0, 0.2), d.xyz);",
         {0.25f, 0.25f, 0.1f, 0},
         {0.15625f, 0.84375f, 0, 0},
         1e-6f},
        {"fragColor.x = atan(d.x, d.y);", {0, 0, 0, 0}, {0, 0, 0, 0}, 0},
        {"fragColor.x = atan(d.x, d.y);", {0, -1, 0, 0}, {kPi, 0, 0, 0}, 1e-5f},
        {"fragColor.x = atan(d.x);", {1, 0, 0, 0}, {kPi / 4, 0, 0, 0}, 1e-5f},
        {"fragColor.x = sqrt(d.x);", {-4, 0, 0, 0}, {0, 0, 0, 0}, 0},
        {"fragColor.xy = sqrt(d.xy);", {-1, 9, 0, 0}, {0, 3, 0, 0}, 1e-6f},
        {"fragColor.x = pow(d.x, d.y);", {-2, 2, 0, 0}, {0, 0, 0, 0}, 1e-37f},
        {"fragColor.x = pow(d.x, d.y);", {0, -1, 0, 0}, {1e30f, 0, 0, 0}, 1e25f},
        {"fragColor.xyz = pow(d.xyz, vec3(2.0));", {-3, 0.5f, 3, 0}, {0, 0.25f, 9, 0}, 1e-5f},
        {"fragColor.x = log(d.x);", {0, 0, 0, 0}, {-69.0776f, 0, 0, 0}, 1e-3f},
        {"fragColor.x = log2(d.x);", {0, 0, 0, 0}, {-99.6578f, 0, 0, 0}, 1e-3f},
        {"fragColor.xyz = log2(d.xyz);", {-1, 8, 0.5f, 0}, {-99.6578f, 3, -1, 0}, 1e-3f},
        {"fragColor.xyz = log(d.xyz);", {1, -5, nan, 0}, {0, -69.0776f, -69.0776f, 0}, 1e-3f},
    };
    // One program, one texel per case: the case index selects the line.
    std::string code;
    for (size_t i = 0; i < cases.size(); ++i)
        code += "    if (k == " + std::to_string(i) + ") { " + cases[i].code + " }\n";
    gpueval::Program prog;
    Build(prog, code);
    std::vector<Vec4> inputs;
    for (const Case& c : cases) inputs.push_back(c.input);
    const std::vector<Vec4> out = Run(prog, inputs);
    ASSERT_EQ(out.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i)
        for (int c = 0; c < 4; ++c)
            EXPECT_NEAR(out[i][c], cases[i].expected[c], cases[i].tol) << cases[i].code << " component " << c;
}

// The hashes decide where every leaf grows, so they must match the formulas closely.
// Tolerance: the three inputs of the last product Q = (a + b) * c each carry a few
// roundings of numbers the size of c (the fract of an exact-width product, a three-term
// dot the GPU may fuse, one add): at most about 4 ulp(c) each. Q is about 2c^2, so
// |dQ| <= c*|d(a+b)| + (a+b)*|dc| + ulp(Q)/2 <= 8c*ulp(c) + 8c*ulp(c) + ulp(Q)/2, and
// c*ulp(c) <= ulp(Q) for Q ~ 2c^2. That gives k = 17; 24 leaves room for a GPU whose
// fract or float multiply is off by one more rounding. For inputs near a cell's index
// this is ~0.05 at worst, while a wrong constant moves results by ~0.3 on average.
TEST_F(ShaderLibTest, HashesMatchFormulas) {
    constexpr float kUlps = 24.0f;
    std::vector<Vec4> inputs;
    // Cell indices and the transformed indices the leaf shader hashes, plus a spread
    // of fractional and large values.
    for (int i = -24; i <= 24; i += 3) {
        const float x = static_cast<float>(i), y = static_cast<float>(7 - 2 * i);
        inputs.push_back({x, y, x + 0.37f * y, 0});
        inputs.push_back({1.9f * x + 3.1f + 8.0f, 1.9f * y + 3.1f + 8.0f, 0.25f * x, 0});
        inputs.push_back({x + 23.7f * 2.0f, y + 23.7f * 2.0f, 100.0f * x, 0});
    }
    for (float v : {0.0f, 0.5f, -0.001f, 123.456f, -987.25f, 4096.5f, 33.33f}) inputs.push_back({v, -v * 0.7f, v, 0});

    gpueval::Program prog;
    Build(prog,
          "    if (row == 0) fragColor = vec4(hash32(d.xy), hash11(d.z));\n"
          "    else fragColor = vec4(hash22(d.xy), hash21(d.xy), 0.0);");
    std::vector<Vec4> twoRows = inputs;
    twoRows.insert(twoRows.end(), inputs.begin(), inputs.end());
    const std::vector<Vec4> out = Run(prog, twoRows, 2);
    ASSERT_EQ(out.size(), twoRows.size());

    const size_t n = inputs.size();
    float worstRatio = 0.0f;  // reported to show how much of the bound is used
    for (size_t i = 0; i < n; ++i) {
        const Vec4& in = inputs[i];
        const Vec4& r0 = out[i];
        const Vec4& r1 = out[n + i];
        std::vector<std::pair<float, Hashed>> checks;
        const auto h32 = Hash32(in[0], in[1]);
        for (int c = 0; c < 3; ++c) checks.push_back({r0[c], h32[c]});
        checks.push_back({r0[3], Hash11(in[2])});
        const auto h22 = Hash22(in[0], in[1]);
        checks.push_back({r1[0], h22[0]});
        checks.push_back({r1[1], h22[1]});
        checks.push_back({r1[2], Hash21(in[0], in[1])});
        for (size_t c = 0; c < checks.size(); ++c) {
            const float gpu = checks[c].first;
            const Hashed& cpu = checks[c].second;
            const float tol = kUlps * Ulp(cpu.product);
            const float err = CircularDistance(gpu, cpu.value);
            worstRatio = std::max(worstRatio, err / Ulp(cpu.product));
            EXPECT_GE(gpu, 0.0f);
            EXPECT_LT(gpu, 1.0f);
            EXPECT_LE(err, tol) << "input (" << in[0] << ", " << in[1] << ", " << in[2] << ") check " << c << ": gpu "
                                << gpu << " cpu " << cpu.value;
        }
    }
    RecordProperty("worst_error_in_ulps_of_product", std::to_string(worstRatio));
}

// Leaf placement must not depend on the driver: over every cell the effect visits (all
// four layers, ids from just outside the picture to beyond its right edge at the smallest
// leaf size), the hash inputs, both hash triples and the root point come out bit for bit
// as the CPU computes them in the written order. The effect's own functions are taken from
// its source, so a reordered or folded expression there shows here.
TEST_F(ShaderLibTest, LeafHashesAreBitExactOverTheEffectsCells) {
    const std::string verdane = shaders::kVerdaneFS;
    const size_t from = verdane.find("vec2 cellSeedInput(");
    const size_t to = verdane.find("vec2 leafSeed(");
    ASSERT_NE(from, std::string::npos);
    ASSERT_NE(to, std::string::npos);
    const std::string effectFunctions = verdane.substr(from, to - from);

    constexpr float kLeafSize = 0.06f;  // the default; the root is checked at its cell sizes
    const float layerCell[4] = {kLeafSize, kLeafSize * 0.75f, kLeafSize * 0.55f, kLeafSize * 0.5f};
    std::vector<Vec4> inputs;  // (id.x, id.y, layer, 0)
    for (int layer = 0; layer < 4; ++layer) {
        // Leaf_Size 0.02 at 16:9: layer 3 cells are 0.01 high, up to 178 across.
        for (int y = -2; y <= 102; y += 1) {
            for (int x = -2; x <= 180; x += 3) {
                inputs.push_back(
                    {static_cast<float>(x + (y + layer) % 3), static_cast<float>(y), static_cast<float>(layer), 0.0f});
            }
        }
    }
    while (inputs.size() % 512 != 0) inputs.push_back({-1.0f, -1.0f, 0.0f, 0.0f});
    const int rows = static_cast<int>(inputs.size() / 512);

    gpueval::Program prog;
    Build(prog,
          // The layer loop as the effect writes it: unrolled, the layer is a constant the
          // compiler may fold into the hash inputs.
          "    for (int layer = 0; layer < 4; ++layer) {\n"
          "        if (layer != int(d.z)) continue;\n"

          "        float cell = layer == 0 ? Leaf_Size : layer == 1 ? Leaf_Size * 0.75 : layer == 2 ? Leaf_Size * 0.55 "
          ": Leaf_Size * 0.5;\n"
          "        vec3 h = hash32(cellSeedInput(d.xy, layer));\n"
          "        if (what < 0.5) fragColor = vec4(h, 0.0);\n"
          "        else if (what < 1.5) fragColor = vec4(hash32(cellShapeInput(d.xy, layer)), 0.0);\n"
          "        else fragColor = vec4(cellRoot(d.xy, h, cell), cellSeedInput(d.xy, layer));\n"
          "    }",
          effectFunctions, [] {
              std::vector<std::string> params = gpueval::LibraryParams();
              params.push_back("Leaf_Size");
              params.push_back("what");
              return params;
          }());
    glUseProgram(prog.Name());
    prog.Set("Leaf_Size", kLeafSize);

    auto cpuHash32 = [](float px, float py) {
        const std::array<Hashed, 3> h = Hash32(px, py);
        return std::array<float, 3>{h[0].value, h[1].value, h[2].value};
    };
    auto same = [](float a, float b) { return std::memcmp(&a, &b, sizeof(float)) == 0; };
    size_t mismatches = 0;
    for (int what = 0; what < 3; ++what) {
        glUseProgram(prog.Name());
        prog.Set("what", static_cast<float>(what));
        const std::vector<Vec4> out = Run(prog, inputs, rows);
        ASSERT_EQ(out.size(), inputs.size());
        for (size_t i = 0; i < inputs.size(); ++i) {
            const float ix = inputs[i][0], iy = inputs[i][1];
            const int layer = static_cast<int>(inputs[i][2]);
            // The inputs in the written order: id + 23.7 layer; (1.9 id + 3.1 layer) + 8.
            const float sx = ix + 23.7f * static_cast<float>(layer), sy = iy + 23.7f * static_cast<float>(layer);
            const float tx = (1.9f * ix + 3.1f * static_cast<float>(layer)) + 8.0f;
            const float ty = (1.9f * iy + 3.1f * static_cast<float>(layer)) + 8.0f;
            const std::array<float, 3> h = cpuHash32(sx, sy);
            Vec4 want{};
            if (what == 0) {
                want = {h[0], h[1], h[2], 0.0f};
            } else if (what == 1) {
                const std::array<float, 3> h2 = cpuHash32(tx, ty);
                want = {h2[0], h2[1], h2[2], 0.0f};
            } else {
                const float cell = layerCell[layer];
                want = {((ix + 0.2f) + 0.6f * h[0]) * cell, ((iy + 0.2f) + 0.6f * h[1]) * cell, sx, sy};
            }
            for (int c = 0; c < 4; ++c) {
                if (!same(out[i][c], want[c]) && ++mismatches <= 8) {
                    ADD_FAILURE() << "output " << what << " id (" << ix << ", " << iy << ") layer " << layer
                                  << " component " << c << ": gpu " << out[i][c] << " cpu " << want[c];
                }
            }
        }
    }
    EXPECT_EQ(mismatches, 0u) << "of " << 3 * 4 * inputs.size() << " values";
}

TEST_F(ShaderLibTest, CompositingFunctions) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        int fn;  // 0 safePM(d), 1 over(d, e), 2 outPM(d.rgb, d.a)
        Vec4 d, e, expected;
    };
    const std::vector<Case> cases = {
        {0, {0.8f, 0.2f, 0.1f, 0.5f}, {}, {0.5f, 0.2f, 0.1f, 0.5f}},
        {0, {nan, 0.2f, 0.1f, 0.5f}, {}, {0, 0, 0, 0}},
        {0, {0.1f, 0.2f, 0.1f, inf}, {}, {0, 0, 0, 0}},
        {0, {0.1f, -inf, 0.1f, 0.5f}, {}, {0, 0, 0, 0}},
        {0, {1.4f, 0.0f, 0.0f, 1.2f}, {}, {1, 0, 0, 1}},
        {0, {-0.3f, 0.25f, 0.75f, 0.8f}, {}, {0, 0.25f, 0.75f, 0.8f}},
        {1, {0.2f, 0.3f, 0.4f, 1.0f}, {0.9f, 0.8f, 0.7f, 1.0f}, {0.2f, 0.3f, 0.4f, 1.0f}},
        {1, {0, 0, 0, 0}, {0.9f, 0.8f, 0.7f, 0.95f}, {0.9f, 0.8f, 0.7f, 0.95f}},
        {1, {0.1f, 0.2f, 0.0f, 0.25f}, {0.4f, 0.4f, 0.8f, 0.8f}, {0.4f, 0.5f, 0.6f, 0.85f}},
        {2, {1.5f, 0.5f, -0.2f, 0.5f}, {}, {0.5f, 0.25f, 0.0f, 0.5f}},
        {2, {0.5f, 0.5f, 0.5f, 1.3f}, {}, {0.5f, 0.5f, 0.5f, 1.0f}},
        {2, {0.5f, 0.5f, 0.5f, -0.2f}, {}, {0, 0, 0, 0}},
    };
    gpueval::Program prog;
    Build(prog,
          "    vec4 e = texelFetch(inData, ivec2(k, 1), 0);\n"
          "    int fn = int(texelFetch(inData, ivec2(k, 2), 0).x);\n"
          "    if (row != 0) return;\n"
          "    if (fn == 0) fragColor = safePM(d);\n"
          "    else if (fn == 1) fragColor = over(d, e);\n"
          "    else fragColor = outPM(d.rgb, d.a);");
    std::vector<Vec4> rows;
    for (const Case& c : cases) rows.push_back(c.d);
    for (const Case& c : cases) rows.push_back(c.e);
    for (const Case& c : cases) rows.push_back({static_cast<float>(c.fn), 0, 0, 0});
    const std::vector<Vec4> out = Run(prog, rows, 3);
    for (size_t i = 0; i < cases.size(); ++i)
        for (int c = 0; c < 4; ++c)
            EXPECT_NEAR(out[i][c], cases[i].expected[c], 1e-6f) << "case " << i << " component " << c;
}

// maskAt in its three modes over a 4 x 4 input; the target's texel centres read the
// input's texel centres exactly.
TEST_F(ShaderLibTest, MaskAtModes) {
    // Premultiplied input texels, row-major from the bottom.
    std::vector<Vec4> texels = {
        {0.5f, 0.5f, 0.5f, 1.0f},    // luma exactly the key: half way
        {1.0f, 1.0f, 1.0f, 0.0f},    // transparent however bright: never in the figure
        {0.2f, 0.1f, 0.05f, 0.25f},  // straight (0.8, 0.4, 0.2)
        {0.00005f, 0, 0, 0.00005f},  // below the un-premultiply guard
        {0.9f, 0.9f, 0.9f, 0.9f},    // white at 0.9
        {0.0f, 0.0f, 0.0f, 1.0f},    // black, opaque
        {0.3f, 0.45f, 0.1f, 0.6f},
        {0.02f, 0.03f, 0.04f, 0.05f},
        {0.0078f, 0.0078f, 0.0078f, 0.0078f},  // white at two codes: too little alpha to key
        {0.021f, 0.021f, 0.021f, 0.021f},      // white just above the luma key's least alpha
    };
    for (int i = 0; static_cast<int>(texels.size()) < 16; ++i)
        texels.push_back({0.05f * static_cast<float>(i), 0.04f * static_cast<float>(i), 0.03f * static_cast<float>(i),
                          0.1f + 0.1f * static_cast<float>(i)});
    std::vector<float> flat;
    for (const Vec4& t : texels) flat.insert(flat.end(), t.begin(), t.end());
    gpueval::Texture input(4, 4, flat, false);

    gpueval::Program prog;
    Build(prog, "    fragColor = vec4(maskAt(i_uv / maxUV));");
    prog.BindTexture("inputTexture", 0, input);
    const float key = 0.5f;
    prog.Set("Luma_Key", key);

    struct Mode {
        float scope, source;
    };
    for (const Mode mode : {Mode{0.0f, 0.0f}, Mode{1.0f, 0.0f}, Mode{1.0f, 1.0f}, Mode{0.3f, 1.0f}}) {
        prog.Set("Scope", mode.scope);
        prog.Set("Mask_Source", mode.source);
        const std::vector<float> out = prog.Run(4, 4);
        ASSERT_EQ(out.size(), 64u);
        for (size_t i = 0; i < 16; ++i) {
            const Vec4& t = texels[i];
            float expected;
            if (mode.scope < 0.5f) {
                expected = 1.0f;
            } else if (static_cast<int>(mode.source + 0.5f) == 1) {
                const bool keep = t[3] > 0.0001f;
                const float s = keep ? Luma(t[0] / t[3], t[1] / t[3], t[2] / t[3]) : 0.0f;
                expected = Smooth(key - 0.04f, key + 0.04f, s) * (t[3] >= kLumaKeyAlpha ? 1.0f : 0.0f);
            } else {
                expected = t[3];
            }
            EXPECT_NEAR(out[i * 4], expected, 2e-5f)
                << "scope " << mode.scope << " source " << mode.source << " texel " << i;
        }
        if (mode.scope > 0.5f && mode.source > 0.5f) {
            EXPECT_NEAR(out[0], 0.5f, 1e-3f);  // luma exactly at the key
            EXPECT_EQ(out[4], 0.0f);           // transparent bright pixel
            EXPECT_EQ(out[8 * 4], 0.0f);       // bright at two codes of alpha
            EXPECT_EQ(out[9 * 4], 1.0f);       // bright at the least alpha and more
        }
    }
}

// A 4 x 4 mask field with a different, uneven pattern in every channel.
Field MakeField(float (*fn)(int x, int y, int c)) {
    Field f{4, 4, {}};
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            for (int c = 0; c < 4; ++c) f.rgba.push_back(fn(x, y, c));
    return f;
}

TEST_F(ShaderLibTest, FieldGradient) {
    const Field field = MakeField([](int x, int y, int c) {
        return 0.1f * static_cast<float>(c + 1) * static_cast<float>(x) + 0.07f * static_cast<float>(y * y) -
               0.03f * static_cast<float>(c * x * y);
    });
    gpueval::Texture tex(4, 4, field.rgba, true);
    gpueval::Program prog;
    Build(prog, "    fragColor = vec4(fieldGrad(d.xy, int(d.z)), 0.0, 0.0);");
    prog.BindTexture("maskField", 1, tex);
    prog.Set("fieldTexel", 0.25f, 0.25f);

    // Points at texel centres: 1.5 texels to each side lands half way between two
    // texels, a filter weight every GPU represents exactly. Edge points read clamped.
    std::vector<Vec4> inputs;
    for (int ch = 0; ch < 4; ++ch)
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x)
                inputs.push_back({(static_cast<float>(x) + 0.5f) / 4.0f, (static_cast<float>(y) + 0.5f) / 4.0f,
                                  static_cast<float>(ch), 0});
    const std::vector<Vec4> out = Run(prog, inputs);
    ASSERT_EQ(out.size(), inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) {
        const float u = inputs[i][0], v = inputs[i][1];
        const int ch = static_cast<int>(inputs[i][2]);
        const float e = 1.5f * 0.25f;
        const float gx = (field.Sample(u + e, v)[ch] - field.Sample(u - e, v)[ch]) / (2.0f * e);
        const float gy = (field.Sample(u, v + e)[ch] - field.Sample(u, v - e)[ch]) / (2.0f * e);
        EXPECT_NEAR(out[i][0], gx, 1e-5f) << "point " << u << "," << v << " channel " << ch;
        EXPECT_NEAR(out[i][1], gy, 1e-5f) << "point " << u << "," << v << " channel " << ch;
    }
}

// vol3D computed here from its steps, for the non-trivial case.
std::array<float, 3> Vol3D(const std::array<float, 3>& col, float u, float v, float amt, const Field& f, float texel) {
    if (amt <= 0.001f) return col;
    const float e = 2.0f * texel;
    const Vec4 F = f.Sample(u, v), x1 = f.Sample(u + e, v), x0 = f.Sample(u - e, v), y1 = f.Sample(u, v + e),
               y0 = f.Sample(u, v - e);
    const float gBx = 0.65f * (x1[2] - x0[2]) + 0.35f * (x1[1] - x0[1]);
    const float gBy = 0.65f * (y1[2] - y0[2]) + 0.35f * (y1[1] - y0[1]);
    const float gLx = F[0] >= 0.2f ? x1[3] - x0[3] : 0.0f, gLy = F[0] >= 0.2f ? y1[3] - y0[3] : 0.0f;
    const float gMx = x1[0] - x0[0], gMy = y1[0] - y0[0];
    float N[3] = {-(7.0f * gBx + 1.2f * gMx + 1.8f * gLx), -(7.0f * gBy + 1.2f * gMy + 1.8f * gLy), 1.0f};
    const float nl = std::sqrt(N[0] * N[0] + N[1] * N[1] + N[2] * N[2]);
    for (float& n : N) n /= nl;
    const float ll = std::sqrt(0.45f * 0.45f + 0.55f * 0.55f + 0.7f * 0.7f);
    const float L[3] = {-0.45f / ll, 0.55f / ll, 0.7f / ll};
    float H[3] = {L[0], L[1], L[2] + 1.0f};
    const float hl = std::sqrt(H[0] * H[0] + H[1] * H[1] + H[2] * H[2]);
    for (float& h : H) h /= hl;
    const float flatD = 0.3f + L[2], flatS = SafePow(H[2], 40.0f);
    const float dif = (0.3f + Clamp(N[0] * L[0] + N[1] * L[1] + N[2] * L[2], 0.0f, 1.0f)) / flatD;
    const float rim = SafePow(1.0f - Clamp(N[2], 0.0f, 1.0f), 1.6f);
    const float spc =
        std::max(SafePow(Clamp(N[0] * H[0] + N[1] * H[1] + N[2] * H[2], 0.0f, 1.0f), 40.0f) - flatS, 0.0f);
    const float ao = F[2] > 0.98f ? 1.0f : 0.55f + 0.45f * Smooth(0.0f, 0.6f, F[2]);
    const float w = amt * Smooth(0.02f, 0.25f, F[0] + 0.5f * F[1]);
    std::array<float, 3> out{};
    for (int c = 0; c < 3; ++c) {
        const float lit = col[c] * dif * ao + (0.6f * col[c] + 0.4f) * rim * 0.7f + spc * 0.55f;
        out[c] = Mix(col[c], lit, w);
    }
    return out;
}

TEST_F(ShaderLibTest, VolumeShading) {
    // Inside a figure with a rounded body and relief (r mask 1), a flat fully inside
    // region (all channels 1, constant luma), and far from the figure (r, g zero).
    // The crisp mask r rises across the figure's edge and crosses the luma relief's 0.2
    // gate between the first two sample points, so the silhouette term and the gate matter.
    const Field body = MakeField([](int x, int y, int c) {
        const float fx = static_cast<float>(x), fy = static_cast<float>(y);
        const float values[4] = {0.05f + 0.28f * fx + 0.02f * fy * fx, 0.9f - 0.1f * fx,
                                 0.5f + 0.12f * fx - 0.05f * fy * fy, 0.3f + 0.1f * fy + 0.07f * fx * fx};
        return values[c];
    });
    const Field flat = MakeField([](int, int, int c) { return c == 3 ? 0.4f : 1.0f; });
    const Field far =
        MakeField([](int x, int y, int c) { return c < 2 ? 0.0f : 0.2f * static_cast<float>(x + y) / 6.0f; });

    gpueval::Program prog;
    Build(prog,
          "    vec4 pm = texelFetch(inData, ivec2(k, 1), 0);\n"
          "    if (row == 0) fragColor = vec4(vol3D(d.rgb, i_uv, d.a), 0.0);\n"
          "    else fragColor = vol3DPM(pm, i_uv, d.a);");
    prog.Set("fieldTexel", 0.25f, 0.25f);

    const std::array<float, 3> col = {0.3f, 0.7f, 0.123f};
    for (const float amt : {0.0f, 0.5f, 1.0f}) {
        for (const Field* f : {&body, &flat, &far}) {
            gpueval::Texture tex(4, 4, f->rgba, true);
            prog.BindTexture("maskField", 1, tex);
            // Row 0: straight colour and amount; row 1: a premultiplied colour for vol3DPM.
            std::vector<Vec4> rows(8, Vec4{col[0], col[1], col[2], amt});
            for (int x = 0; x < 4; ++x) rows[4 + x] = {0.2f, 0.1f, 0.05f, 0.5f};
            rows[7] = {0.00005f, 0.00002f, 0.0f, 0.00008f};  // below the un-premultiply guard
            // Four texels per row at y = 0.25 (second row of the field): x = 0.125 .. 0.875.
            std::vector<Vec4> out;
            {
                std::vector<float> flatRows;
                for (const Vec4& v : rows) flatRows.insert(flatRows.end(), v.begin(), v.end());
                gpueval::Texture data(4, 2, flatRows, false);
                prog.BindTexture("inData", kDataUnit, data);
                const std::vector<float> raw = prog.Run(4, 2);
                ASSERT_EQ(raw.size(), 32u);
                for (size_t i = 0; i < raw.size(); i += 4) out.push_back({raw[i], raw[i + 1], raw[i + 2], raw[i + 3]});
            }
            for (int x = 0; x < 4; ++x) {
                const float u = (static_cast<float>(x) + 0.5f) / 4.0f;
                const float v = 0.25f;  // row 0 of a 4 x 2 target: uv.y = 0.25
                const std::string where = "amount " + std::to_string(amt) + " texel " + std::to_string(x) +
                                          (f == &body   ? " body"
                                           : f == &flat ? " flat"
                                                        : " far");
                if (amt == 0.0f) {
                    // Amount 0 returns the colour bit for bit.
                    for (int c = 0; c < 3; ++c) EXPECT_EQ(out[static_cast<size_t>(x)][c], col[c]) << where;
                } else if (f == &body) {
                    const auto expected = Vol3D(col, u, v, amt, *f, 0.25f);
                    for (int c = 0; c < 3; ++c)
                        EXPECT_NEAR(out[static_cast<size_t>(x)][c], expected[c], 1e-4f) << where;
                } else {
                    // Flat inside or far outside: unchanged at any amount.
                    for (int c = 0; c < 3; ++c) EXPECT_NEAR(out[static_cast<size_t>(x)][c], col[c], 1e-6f) << where;
                }
                // vol3DPM never changes alpha; below the guard the straight colour is
                // black, so what remains is at most the light terms times that alpha.
                const Vec4& pm = out[static_cast<size_t>(4 + x)];
                EXPECT_EQ(pm[3], rows[static_cast<size_t>(4 + x)][3]) << where;
                if (x == 3) {
                    for (int c = 0; c < 3; ++c) EXPECT_LE(std::fabs(pm[c]), pm[3]) << where;
                    if (amt == 0.0f || f != &body) {
                        for (int c = 0; c < 3; ++c) EXPECT_EQ(pm[c], 0.0f) << where;
                    }
                }
            }
            // The body case really is shaded (the comparison above is not vacuous).
            if (f == &body && amt == 1.0f) {
                const auto expected = Vol3D(col, 0.375f, 0.25f, amt, *f, 0.25f);
                EXPECT_GT(std::fabs(expected[0] - col[0]) + std::fabs(expected[1] - col[1]), 0.01f);
            }
        }
    }
}

// ---- Studio lighting ----

using Vec3 = std::array<float, 3>;
float Dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vec3 Normalize(const Vec3& v) {
    const float l = std::sqrt(Dot(v, v));
    return l > 1e-20f ? Vec3{v[0] / l, v[1] / l, v[2] / l} : Vec3{0, 0, 1};
}

// make3DPM with no rim tube (edge 0), from its steps.
Vec4 Make3DNoRim(const Vec4& fx, float u, float v, float relief, float shadow, const Field& f, float texel, float bvx,
                 float bvy) {
    const float e = 2.0f * texel;
    const Vec4 F = f.Sample(u, v), x1 = f.Sample(u + e, v), x0 = f.Sample(u - e, v), y1 = f.Sample(u, v + e),
               y0 = f.Sample(u, v - e);
    const float gBx = 0.65f * (x1[2] - x0[2]) + 0.35f * (x1[1] - x0[1]);
    const float gBy = 0.65f * (y1[2] - y0[2]) + 0.35f * (y1[1] - y0[1]);
    const float gLx = F[0] >= 0.2f ? x1[3] - x0[3] : 0.0f, gLy = F[0] >= 0.2f ? y1[3] - y0[3] : 0.0f;
    const Vec3 N = Normalize({-(7.5f * gBx + 2.2f * gLx) * relief, -(7.5f * gBy + 2.2f * gLy) * relief, 1.0f});
    Vec3 c{0, 0, 0};
    if (fx[3] > 0.0001f) c = {fx[0] / fx[3], fx[1] / fx[3], fx[2] / fx[3]};
    const float cMax = std::max(c[0], std::max(c[1], c[2]));
    const Vec3 hueC = cMax > 0.001f ? Vec3{c[0] / cMax, c[1] / cMax, c[2] / cMax} : Vec3{1, 1, 1};
    const float bx = 1.6f * bvx, by = 1.6f * bvy;
    const Vec3 Lk = Normalize({-0.45f - 0.5f * bx, 0.62f - 0.5f * by, 0.62f});
    const Vec3 Lr = Normalize({0.75f, 0.25f, -0.35f}), Lf = Normalize({0.5f, -0.3f, 0.8f});
    const float dk = std::max(Dot(N, Lk), 0.0f), df = std::max(Dot(N, Lf), 0.0f);
    const float wrapR = Clamp((Dot(N, Lr) + 0.55f) / 1.55f, 0.0f, 1.0f);
    const float fres = SafePow(1.0f - std::max(N[2], 0.0f), 2.5f);
    const Vec3 Hk = Normalize({Lk[0], Lk[1], Lk[2] + 1.0f});
    const float coat = SafePow(std::max(Dot(N, Hk), 0.0f), 110.0f), broad = SafePow(std::max(Dot(N, Hk), 0.0f), 14.0f);
    const float ao = Mix(0.55f, 1.0f, Smooth(0.45f, 0.92f, F[2]));
    const Vec3 key = {1.0f, 0.96f, 0.9f}, fill = {0.75f, 0.85f, 1.0f}, spec = {1.0f, 0.97f, 0.92f},
               sky = {0.65f, 0.8f, 1.0f};
    Vec3 lit;
    for (int i = 0; i < 3; ++i) {
        lit[i] = c[i] * (key[i] * dk + fill[i] * df * 0.28f + 0.4f) * ao + spec[i] * (0.95f * coat + 0.18f * broad) +
                 Mix(sky[i], hueC[i], 0.65f) * fres * wrapR * 0.9f;
        lit[i] = 1.0f - std::exp(-1.7f * lit[i]);
    }
    const float y = 0.299f * lit[0] + 0.587f * lit[1] + 0.114f * lit[2];
    Vec4 r{};
    for (int i = 0; i < 3; ++i) r[i] = Mix(c[i], y + 1.18f * (lit[i] - y), Clamp(1.1f * relief, 0.0f, 1.0f)) * fx[3];
    r[3] = fx[3];
    const float sh = 0.55f * Smooth(0.05f, 0.55f, f.Sample(u - 0.02f, v + 0.032f)[2]) +
                     0.35f * Smooth(0.3f, 0.6f, f.Sample(u - 0.004f, v + 0.006f)[2]);
    r[3] += Clamp(sh * shadow, 0.0f, 0.9f) * (1.0f - r[3]) * (1.0f - r[3]);
    return r;
}

TEST_F(ShaderLibTest, StudioLighting) {
    gpueval::Program prog;
    Build(prog,
          "    vec4 fxc = texelFetch(inData, ivec2(0, 1), 0);\n"
          "    fragColor = make3DPM(fxc, i_uv, d.x, d.y, d.z);");
    prog.Set("fieldTexel", 0.25f, 0.25f);
    prog.Set("resolution", 4.0f, 4.0f);
    // Wide mask constant (so the shadow reads are exact anywhere), soft mask and luma
    // varying: a rounded body with relief.
    const Field body = MakeField([](int x, int y, int c) {
        const float fx = static_cast<float>(x), fy = static_cast<float>(y);
        const float values[4] = {1.0f, 0.2f + 0.2f * fx - 0.03f * fy * fy, 0.7f, 0.5f + 0.1f * fy - 0.05f * fx};
        return values[c];
    });
    gpueval::Texture bodyTex(4, 4, body.rgba, true);
    prog.BindTexture("maskField", 1, bodyTex);
    const Vec4 fx = {0.3f, 0.2f, 0.1f, 0.6f};
    const float relief = 0.9f, shadow = 0.7f;

    std::vector<Vec4> lastRun;
    for (const float vx : {0.0f, 0.5f}) {
        gpueval::Texture phys(4, 4, Constant(4, 4, {vx, 0.0f, 0.0f, 0.0f}), true);
        prog.BindTexture("physField", 5, phys);
        // Row 0: relief, edge 0 (no rim), shadow; row 1: the effect colour.
        std::vector<Vec4> rows(8, Vec4{relief, 0.0f, shadow, 0.0f});
        for (int i = 4; i < 8; ++i) rows[static_cast<size_t>(i)] = fx;
        std::vector<float> flat;
        for (const Vec4& r : rows) flat.insert(flat.end(), r.begin(), r.end());
        gpueval::Texture data(4, 2, flat, false);
        prog.BindTexture("inData", kDataUnit, data);
        const std::vector<float> raw = prog.Run(4, 2);
        std::vector<Vec4> run;
        for (int x = 0; x < 4; ++x) {
            const float u = (static_cast<float>(x) + 0.5f) / 4.0f;
            const Vec4 expected = Make3DNoRim(fx, u, 0.25f, relief, shadow, body, 0.25f, vx, 0.0f);
            const float* t = &raw[static_cast<size_t>(x * 4)];
            run.push_back({t[0], t[1], t[2], t[3]});
            for (int c = 0; c < 4; ++c) EXPECT_NEAR(t[c], expected[c], 1e-4f) << "velocity " << vx << " texel " << x;
        }
        // A figure moving right swings the key light and so changes the shading.
        if (!lastRun.empty()) {
            EXPECT_GT(std::fabs(run[1][0] - lastRun[1][0]) + std::fabs(run[2][1] - lastRun[2][1]), 1e-3f);
        }
        lastRun = run;
    }

    // Over an uncovered pixel with a full wide mask the shadow is capped at 0.9.
    const Field full = MakeField([](int, int, int) { return 1.0f; });
    gpueval::Texture fullTex(4, 4, full.rgba, true);
    prog.BindTexture("maskField", 1, fullTex);
    std::vector<Vec4> rows(8, Vec4{1.0f, 0.0f, 2.0f, 0.0f});
    for (int i = 4; i < 8; ++i) rows[static_cast<size_t>(i)] = {0, 0, 0, 0};
    const std::vector<Vec4> out = Run(prog, rows, 2);
    for (int x = 0; x < 4; ++x) {
        EXPECT_NEAR(out[static_cast<size_t>(x)][3], 0.9f, 1e-6f);
        for (int c = 0; c < 3; ++c) EXPECT_EQ(out[static_cast<size_t>(x)][c], 0.0f);
    }
}

// rimTube3 without lumpiness, from its steps.
// nz is the lumpiness noise term, (fbm2(...) - 0.5) * lumpy * 1.2, computed by the caller.
Vec4 RimTube(float u, float v, float width, const Vec3& c0, const Vec3& c1, const Vec3& hi, float gloss, float inset,
             const Field& f, float texel, float nz = 0.0f) {
    if (width <= 0.001f) return {0, 0, 0, 0};
    const float hw = 0.05f + 0.14f * width, cb = 0.5f + 0.2f * inset;
    const float w = 1.0f - std::fabs(f.Sample(u, v)[2] - cb) / hw + nz;
    if (w <= 0.0f) return {0, 0, 0, 0};
    const float e = 1.5f * texel;
    const float wx = std::fabs(f.Sample(u + e, v)[2] - cb) - std::fabs(f.Sample(u - e, v)[2] - cb);
    const float wy = std::fabs(f.Sample(u, v + e)[2] - cb) - std::fabs(f.Sample(u, v - e)[2] - cb);
    const float prof = std::sqrt(Clamp(w, 0.0f, 1.0f));
    const float k = 5.0f / std::max(prof, 0.2f);
    const Vec3 N = Normalize({wx / hw * k + 0.6f * nz, wy / hw * k + 0.6f * nz, 1.0f});
    const Vec3 Ld = Normalize({-0.4f, 0.6f, 0.7f});
    const float df = std::max(Dot(N, Ld), 0.0f);
    // reflect(-Ld, N).z = -Ld.z + 2 dot(N, Ld) N.z
    const float rz = -Ld[2] + 2.0f * Dot(N, Ld) * N[2];
    const float sp = SafePow(std::max(rz, 0.0f), 20.0f + 60.0f * gloss);
    const float fr = SafePow(1.0f - N[2], 2.0f);
    const float al = Smooth(0.0f, 0.15f, w);
    Vec4 out{};
    for (int i = 0; i < 3; ++i)
        out[i] = (Mix(c0[i], c1[i], df) * (0.45f + 0.7f * df) + hi[i] * sp * (0.4f + gloss) + c1[i] * fr * 0.35f) * al;
    out[3] = al;
    return out;
}

TEST_F(ShaderLibTest, RimTube) {
    gpueval::Program prog;
    Build(prog,
          "    fragColor = rimTube3(i_uv, d.x, vec3(0.1, 0.2, 0.3), vec3(0.5, 0.6, 0.2), vec3(1.0), 0.9, 0.35, 0.0);");
    prog.Set("fieldTexel", 0.25f, 0.25f);
    prog.Set("resolution", 4.0f, 4.0f);
    // Across the contour where the wide mask is 0.57: off, on the slope, on the tube, off.
    const Field f = MakeField([](int x, int y, int c) {
        return c == 2 ? 0.3f + 0.15f * static_cast<float>(x) + 0.01f * static_cast<float>(y) : 0.5f;
    });
    gpueval::Texture tex(4, 4, f.rgba, true);
    prog.BindTexture("maskField", 1, tex);
    for (const float width : {0.6f, 0.0f}) {
        const std::vector<Vec4> out = Run(prog, std::vector<Vec4>(4, Vec4{width, 0, 0, 0}));
        int drawn = 0;
        for (int x = 0; x < 4; ++x) {
            const Vec4 expected = RimTube((static_cast<float>(x) + 0.5f) / 4.0f, 0.5f, width, {0.1f, 0.2f, 0.3f},
                                          {0.5f, 0.6f, 0.2f}, {1, 1, 1}, 0.9f, 0.35f, f, 0.25f);
            drawn += expected[3] > 0.0f;
            for (int c = 0; c < 4; ++c)
                EXPECT_NEAR(out[static_cast<size_t>(x)][c], expected[c], 1e-4f) << "width " << width << " texel " << x;
        }
        EXPECT_EQ(drawn, width > 0.0f ? 2 : 0);
    }
}

// ---- Noise on the CPU ----
//
// The hashes are written in a fixed order and marked precise, so the GPU's hash of a
// lattice point is the CPU's bit for bit (LeafHashesAreBitExactOverTheEffectsCells); what
// the noise bounds below hold is the rounding of the blends and of the moved points.
// Relative error allowed for the GPU's sin and cos of a constant angle.
constexpr float kTrigEps = 1.0f / 262144.0f;

// A value with the largest distance the GPU's result may have from it.
struct Bounded {
    float value;
    float bound;
};

// Value noise: a bilinear blend (weights summing to 1) of four exact hashes; the smooth
// weights and the blend round a few times.
Bounded VNoise(float x, float y) {
    const float ix = std::floor(x), iy = std::floor(y), fx = x - ix, fy = y - iy;
    const float ux = fx * fx * (3.0f - 2.0f * fx), uy = fy * fy * (3.0f - 2.0f * fy);
    const Hashed a = Hash21(ix, iy), b = Hash21(ix + 1, iy), c = Hash21(ix, iy + 1), d = Hash21(ix + 1, iy + 1);
    return {Mix(Mix(a.value, b.value, ux), Mix(c.value, d.value, ux), uy), 8.0f * Ulp(1.0f)};
}

// Five octaves; the point is turned and scaled between octaves, so the GPU's point drifts
// from this one by the rounding of that step (|p| times a few ulps and the trig error), and
// value noise changes by at most 1.5 per unit of distance on each axis.
Bounded Fbm2(float x, float y) {
    float sum = 0.0f, a = 0.5f, bound = 0.0f, drift = 0.0f;
    const float c = std::cos(0.5f), s = std::sin(0.5f);
    for (int o = 0; o < 5; ++o) {
        const Bounded n = VNoise(x, y);
        sum += a * n.value;
        bound += a * (n.bound + 3.0f * drift);
        const float nx = (c * x - s * y) * 2.03f + 11.7f, ny = (s * x + c * y) * 2.03f + 11.7f;
        drift = 2.03f * (drift + (std::fabs(x) + std::fabs(y)) * (kTrigEps + 4.0f * Ulp(1.0f))) +
                2.0f * Ulp(std::max(std::fabs(nx), std::fabs(ny)));
        x = nx;
        y = ny;
        a *= 0.5f;
    }
    return {sum / 0.96875f, bound / 0.96875f + 4.0f * Ulp(1.0f)};
}

// 3D simplex noise in its usual formulation, step by step in the GLSL's order.
float Mod289(float x) { return x - std::floor(x / 289.0f) * 289.0f; }
float Perm(float x) { return Mod289((34.0f * x + 1.0f) * x); }

// Alongside the value, its arithmetic bound: the corner offsets carry the rounding of
// v - i + dot(i, 1/6) (a few ulps of |v|, plus `inputError` when the caller's point is
// itself rounded), which moves each corner term by at most its local slope, and the sum
// itself carries a dozen roundings of each term. Points next to a tie (a simplex or lattice boundary) are marked: there the two sides may
// round to different simplices, where the usual formulation is not continuous.
struct SimplexValue {
    float value;
    float bound;
    bool nearTie;
};

SimplexValue Snoise(float vx, float vy, float vz, float inputError = 0.0f) {
    const float cx = 1.0f / 6.0f, cy = 1.0f / 3.0f;
    const float s = vx * cy + vy * cy + vz * cy;
    const float skewed[3] = {vx + s, vy + s, vz + s};
    float i[3] = {std::floor(skewed[0]), std::floor(skewed[1]), std::floor(skewed[2])};
    const float t = i[0] * cx + i[1] * cx + i[2] * cx;
    float x0[3] = {vx - i[0] + t, vy - i[1] + t, vz - i[2] + t};
    // Which simplex: g = step(x0.yzx, x0.xyz), l = 1 - g, i1 = min(g, l.zxy), i2 = max(g, l.zxy).
    const float g[3] = {x0[0] >= x0[1] ? 1.0f : 0.0f, x0[1] >= x0[2] ? 1.0f : 0.0f, x0[2] >= x0[0] ? 1.0f : 0.0f};
    const float l[3] = {1.0f - g[0], 1.0f - g[1], 1.0f - g[2]};
    const float i1[3] = {std::min(g[0], l[2]), std::min(g[1], l[0]), std::min(g[2], l[1])};
    const float i2[3] = {std::max(g[0], l[2]), std::max(g[1], l[0]), std::max(g[2], l[1])};
    const float vmax = std::max(std::fabs(vx), std::max(std::fabs(vy), std::fabs(vz)));
    const float dx = inputError + 2.0f * Ulp(vmax) + 3.0f * Ulp(std::fabs(t)) + 2.0f * Ulp(1.0f);
    bool nearTie = false;
    for (int k = 0; k < 3; ++k) {
        nearTie |= Fract(skewed[k]) < 8.0f * dx || Fract(skewed[k]) > 1.0f - 8.0f * dx;
        nearTie |= std::fabs(x0[k] - x0[(k + 1) % 3]) < 8.0f * dx;
    }
    float corner[4][3];
    for (int k = 0; k < 3; ++k) {
        corner[0][k] = x0[k];
        corner[1][k] = x0[k] - i1[k] + cx;
        corner[2][k] = x0[k] - i2[k] + cy;
        corner[3][k] = x0[k] - 0.5f;
    }
    for (float& v : i) v = Mod289(v);
    const float off[3][4] = {{0.0f, i1[0], i2[0], 1.0f}, {0.0f, i1[1], i2[1], 1.0f}, {0.0f, i1[2], i2[2], 1.0f}};
    const float n_ = 0.142857142857f;
    const float nsx = n_ * 2.0f, nsy = n_ * 0.5f - 1.0f, nsz = n_ * 1.0f;
    float sum = 0.0f, slope = 0.0f, size = 0.0f;
    for (int k = 0; k < 4; ++k) {
        const float p = Perm(Perm(Perm(i[2] + off[2][k]) + i[1] + off[1][k]) + i[0] + off[0][k]);
        const float j = p - 49.0f * std::floor(p * nsz * nsz);
        const float xq = std::floor(j * nsz);
        const float yq = std::floor(j - 7.0f * xq);
        const float gx0 = xq * nsx + nsy, gy0 = yq * nsx + nsy;
        const float h = 1.0f - std::fabs(gx0) - std::fabs(gy0);
        const float sh = h <= 0.0f ? -1.0f : 0.0f;
        float grad[3] = {gx0 + (std::floor(gx0) * 2.0f + 1.0f) * sh, gy0 + (std::floor(gy0) * 2.0f + 1.0f) * sh, h};
        const float norm =
            1.79284291400159f - 0.85373472095314f * (grad[0] * grad[0] + grad[1] * grad[1] + grad[2] * grad[2]);
        for (float& v : grad) v *= norm;
        const float* x = corner[k];
        const float r2 = x[0] * x[0] + x[1] * x[1] + x[2] * x[2];
        const float q = std::max(0.6f - r2, 0.0f);
        const float gdotx = grad[0] * x[0] + grad[1] * x[1] + grad[2] * x[2];
        const float glen = std::sqrt(grad[0] * grad[0] + grad[1] * grad[1] + grad[2] * grad[2]);
        sum += q * q * q * q * gdotx;
        // |d/dx of q^4 (g.x)| <= 8 q^3 |x| |g.x| + q^4 |g|
        slope += 8.0f * q * q * q * std::sqrt(r2) * std::fabs(gdotx) + q * q * q * q * glen;
        size += q * q * q * q * glen * std::sqrt(r2);
    }
    const float eps = Ulp(1.0f);
    const float value = 42.0f * sum;
    const float bound = 42.0f * (slope * dx * std::sqrt(3.0f) + 16.0f * eps * size) + 2.0f * Ulp(std::fabs(value));
    return {value, bound, nearTie};
}

// Four octaves; between octaves the point is scaled by 2.02, so its rounding grows with it.
SimplexValue Fbm3(float x, float y, float z) {
    float sum = 0.0f, a = 0.5f, bound = 0.0f, drift = 0.0f;
    bool nearTie = false;
    for (int o = 0; o < 4; ++o) {
        const SimplexValue n = Snoise(x, y, z, drift);
        sum += a * n.value;
        bound += a * n.bound;
        nearTie |= n.nearTie;
        x = x * 2.02f + 5.1f;
        y = y * 2.02f + 1.7f;
        z = z * 2.02f + 9.3f;
        drift = 2.02f * drift + 2.0f * Ulp(std::max(std::fabs(x), std::max(std::fabs(y), std::fabs(z))));
        a *= 0.5f;
    }
    const float value = 0.5f + 0.5f * sum / 0.9375f;
    return {value, 0.5f * bound / 0.9375f + 4.0f * Ulp(1.0f), nearTie};
}

TEST_F(ShaderLibTest, SimplexNoiseAndFbm3MatchTheirSteps) {
    gpueval::Program prog;
    Build(prog, "    fragColor = vec4(snoise(d.xyz), fbm3(d.xyz), 0.0, 0.0);");
    std::vector<Vec4> points;
    for (int i = 0; i < 128; ++i) {
        const float t = static_cast<float>(i);
        points.push_back({0.37f * t - 20.0f + 0.013f, std::fmod(1.93f * t, 17.0f) - 8.0f + 0.0071f,
                          0.011f * t * t * 0.1f + 0.05f, 0});
    }
    const std::vector<Vec4> out = Run(prog, points);
    ASSERT_EQ(out.size(), points.size());
    int compared = 0;
    float usedS = 0.0f, usedF = 0.0f;  // the largest share of a bound used, reported
    for (size_t i = 0; i < out.size(); ++i) {
        const Vec4& p = points[i];
        const SimplexValue n = Snoise(p[0], p[1], p[2]), f = Fbm3(p[0], p[1], p[2]);
        if (n.nearTie || f.nearTie) continue;
        ++compared;
        EXPECT_NEAR(out[i][0], n.value, n.bound) << "snoise at " << p[0] << "," << p[1] << "," << p[2];
        EXPECT_NEAR(out[i][1], f.value, f.bound) << "fbm3 at " << p[0] << "," << p[1] << "," << p[2];
        usedS = std::max(usedS, std::fabs(out[i][0] - n.value) / n.bound);
        usedF = std::max(usedF, std::fabs(out[i][1] - f.value) / f.bound);
    }
    EXPECT_GT(compared, 120) << "the points avoid the simplex boundaries";
    RecordProperty("snoise_bound_used", std::to_string(usedS));
    RecordProperty("fbm3_bound_used", std::to_string(usedF));
}

// The rim tube with lumpiness: its thickness and its normal follow a drifting value noise.
// The GPU's noise may lie within its arithmetic bound of the CPU's; the rim is compared
// within what that bound can move it (the rim evaluated at both ends of the noise's range)
// plus the filtering and pow tolerance of the plain rim test.
TEST_F(ShaderLibTest, RimTubeWithLumpiness) {
    gpueval::Program prog;
    Build(prog,
          "    fragColor = rimTube3(i_uv, d.x, vec3(0.1, 0.2, 0.3), vec3(0.5, 0.6, 0.2), vec3(1.0), 0.9, 0.35, d.y);");
    const int W = 16, H = 4;
    prog.Set("fieldTexel", 0.25f, 0.25f);
    prog.Set("resolution", static_cast<float>(W), static_cast<float>(H) * 2.0f);  // aspect 2 for the noise
    const float time = 3.7f;
    prog.Set("time", time);
    const Field f = MakeField([](int x, int y, int c) {
        // A gentle slope around the tube's centre level: the noise's share of the normal shows.
        return c == 2 ? 0.55f + 0.012f * static_cast<float>(x) + 0.006f * static_cast<float>(y) : 0.5f;
    });
    gpueval::Texture tex(4, 4, f.rgba, true);
    prog.BindTexture("maskField", 1, tex);
    const float width = 0.6f, lumpy = 1.0f;
    const std::vector<Vec4> out = Run(prog, std::vector<Vec4>(static_cast<size_t>(W * H), Vec4{width, lumpy, 0, 0}), H);
    ASSERT_EQ(out.size(), static_cast<size_t>(W * H));
    int drawn = 0, lumpyMatters = 0;
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            const float u = (static_cast<float>(x) + 0.5f) / W, v = (static_cast<float>(y) + 0.5f) / H;
            const Bounded n = Fbm2(7.0f * (u * 2.0f), 7.0f * v + 0.1f * time);
            const float nz = (n.value - 0.5f) * lumpy * 1.2f, e = n.bound * lumpy * 1.2f;
            auto rim = [&](float z) {
                return RimTube(u, v, width, {0.1f, 0.2f, 0.3f}, {0.5f, 0.6f, 0.2f}, {1, 1, 1}, 0.9f, 0.35f, f, 0.25f,
                               z);
            };
            const Vec4 expected = rim(nz), lo = rim(nz - e), hi = rim(nz + e), flat = rim(0.0f);
            drawn += expected[3] > 0.0f;
            float diff = 0.0f;
            for (int c = 0; c < 4; ++c) diff = std::max(diff, std::fabs(expected[c] - flat[c]));
            lumpyMatters += diff > 0.01f;
            const Vec4& got = out[static_cast<size_t>(y * W + x)];
            for (int c = 0; c < 4; ++c) {
                const float tol =
                    1.5f * std::max(std::fabs(lo[c] - expected[c]), std::fabs(hi[c] - expected[c])) + 1e-4f;
                EXPECT_NEAR(got[c], expected[c], tol) << "texel " << x << "," << y << " component " << c;
            }
        }
    }
    EXPECT_GT(drawn, W * H / 3);
    EXPECT_GT(lumpyMatters, W * H / 4) << "the noise changes the tube";
}

// The functions this effect never calls, each against its one-line definition.
TEST_F(ShaderLibTest, RemainingLibraryFunctions) {
    gpueval::Program prog;
    Build(prog,
          "    if (k == 0) fragColor = vec4(vnoise(d.xy), fbm2(d.xy), 0.0, 0.0);\n"
          "    else if (k == 1) fragColor = vec4(grad4(d.x, vec3(0.0), vec3(1.0, 0.0, 0.0), vec3(0.0, 1.0, 0.0),"
          " vec3(0.0, 0.0, 1.0)), 0.0);\n"
          "    else if (k == 2) fragColor = vec4(hex(0x4a1a05), 0.0);\n"
          "    else if (k == 3) { vec3 c = d.rgb; float a = d.a;"
          " hudOver(c, a, texelFetch(inData, ivec2(k, 1), 0)); fragColor = vec4(c, a); }\n"
          "    else if (k == 4) fragColor = vec4(bodyVelP(d.xy), inertiaP(d.xy));\n"
          "    else if (k == 5) fragColor = vec4(bodyVel(d.xy), inertiaD(d.xy));\n"
          "    else if (k == 6) fragColor = motionAt(d.xy);\n"
          "    else fragColor = echoAt(int(d.x), d.yz);\n"
          "    if (row != 0) fragColor = vec4(0.0);");
    prog.Set("resolution", 32.0f, 16.0f);
    prog.Set("Inertia", 1.5f);
    gpueval::Texture phys(4, 4, Constant(4, 4, {0.1f, -0.2f, 0.01f, 0.02f}), true);
    gpueval::Texture motion(4, 4, Constant(4, 4, {0.7f, 0.1f, 0.3f, 1.0f}), true);
    prog.BindTexture("physField", 5, phys);
    prog.BindTexture("motionField", 3, motion);
    std::vector<gpueval::Texture> echoes;
    for (int i = 0; i < 4; ++i) echoes.emplace_back(2, 2, Constant(2, 2, {static_cast<float>(i + 1), 0, 0, 1}), false);
    for (int i = 0; i < 4; ++i)
        prog.BindTexture(("echoTex" + std::to_string(i)).c_str(), 9 + i, echoes[static_cast<size_t>(i)]);

    // vnoise and fbm2 over a spread of points, each within its arithmetic bound.
    for (const Vec4 p :
         {Vec4{0.0f, 0.0f, 0, 0}, Vec4{3.25f, -1.5f, 0, 0}, Vec4{0.7f, 0.3f, 0, 0}, Vec4{-12.9f, 7.01f, 0, 0}}) {
        std::vector<Vec4> in(8, p);
        const Vec4 got = Run(prog, in)[0];
        const Bounded v = VNoise(p[0], p[1]), f = Fbm2(p[0], p[1]);
        EXPECT_NEAR(got[0], v.value, v.bound) << p[0] << "," << p[1];
        EXPECT_NEAR(got[1], f.value, f.bound) << p[0] << "," << p[1];
    }

    std::vector<Vec4> rows(16, Vec4{0, 0, 0, 0});
    rows[1] = {0.5f, 0, 0, 0};  // grad4 at t 0.5: 3t = 1.5, between stops b and c
    rows[3] = {0.2f, 0.4f, 0.6f, 0.5f};
    rows[8 + 3] = {0.1f, 0.1f, 0.1f, 0.3f};
    rows[4] = rows[5] = rows[6] = {0.5f, 0.5f, 0, 0};
    rows[7] = {2.0f, 0.5f, 0.5f, 0};
    std::vector<Vec4> out = Run(prog, rows, 2);
    EXPECT_NEAR(out[1][0], 0.5f, 1e-6f);
    EXPECT_NEAR(out[1][1], 0.5f, 1e-6f);
    EXPECT_NEAR(out[1][2], 0.0f, 1e-6f);
    EXPECT_NEAR(out[2][0], 74.0f / 255.0f, 1e-6f);
    EXPECT_NEAR(out[2][1], 26.0f / 255.0f, 1e-6f);
    EXPECT_NEAR(out[2][2], 5.0f / 255.0f, 1e-6f);
    const float na = 0.3f + 0.5f * 0.7f;
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(out[3][c], (0.1f + rows[3][c] * 0.5f * 0.7f) / na, 1e-6f);
    EXPECT_NEAR(out[3][3], na, 1e-6f);
    EXPECT_NEAR(out[4][0], 1.6f * 0.1f * 2.0f, 1e-6f);
    EXPECT_NEAR(out[4][1], 1.6f * -0.2f, 1e-6f);
    EXPECT_NEAR(out[4][2], 0.01f * 2.0f * 1.5f, 1e-6f);
    EXPECT_NEAR(out[4][3], 0.02f * 1.5f, 1e-6f);
    EXPECT_NEAR(out[5][0], 0.1f, 1e-6f);
    EXPECT_NEAR(out[5][3], 0.02f, 1e-6f);
    EXPECT_NEAR(out[6][0], 0.7f, 1e-6f);
    EXPECT_NEAR(out[6][2], 0.3f, 1e-6f);
    EXPECT_EQ(out[7][0], 3.0f);  // echoAt(2) reads echoTex2

    // hudOver over a fully transparent pair keeps the colour; echoAt past 3 reads echoTex3.
    rows[3] = {0.2f, 0.4f, 0.6f, 0.0f};
    rows[8 + 3] = {0, 0, 0, 0};
    rows[7] = {7.0f, 0.5f, 0.5f, 0};
    out = Run(prog, rows, 2);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(out[3][c], rows[3][c]);
    EXPECT_EQ(out[3][3], 0.0f);
    EXPECT_EQ(out[7][0], 4.0f);
}

// Simplex noise has no closed-form values to compare with; it must stay finite, vary,
// and be continuous almost everywhere. Its usual formulation weights corners out to a
// radius of 0.6, beyond the simplex faces, so it jumps a little where the simplex
// changes (most of all at exact ties such as lattice points); those places are rare.
TEST_F(ShaderLibTest, SimplexNoiseProperties) {
    gpueval::Program prog;
    Build(prog,
          "    vec3 p = d.xyz;\n"
          "    fragColor = vec4(snoise(p), snoise(p + vec3(0.001, -0.0007, 0.0004)), fbm3(p), 0.0);");
    std::vector<Vec4> points;
    for (int i = 0; i < 256; ++i) {
        const float t = static_cast<float>(i);
        points.push_back({0.37f * t - 20.0f, std::fmod(1.93f * t, 17.0f) - 8.0f, 0.11f * t * t * 0.01f, 0});
    }
    const std::vector<Vec4> out = Run(prog, points);
    ASSERT_EQ(out.size(), points.size());
    float sum = 0.0f, sumSq = 0.0f;
    int jumps = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        ASSERT_TRUE(std::isfinite(out[i][0]) && std::isfinite(out[i][1]) && std::isfinite(out[i][2])) << i;
        EXPECT_LE(std::fabs(out[i][0]), 2.0f) << i;
        jumps += std::fabs(out[i][1] - out[i][0]) > 0.05f;
        sum += out[i][0];
        sumSq += out[i][0] * out[i][0];
    }
    EXPECT_LE(jumps, 8);
    const float n = static_cast<float>(out.size());
    const float mean = sum / n, spread = std::sqrt(sumSq / n - mean * mean);
    EXPECT_LT(std::fabs(mean), 0.15f);
    EXPECT_GT(spread, 0.15f);
}

// preAt, stateAt and echoAt read their own texture, filtered, at the point clamped to the
// picture. The points sit on texel centres and half way between texels, where every GPU
// represents the filter weights (0, 1/2, 1) exactly: only a blend's rounding remains.
TEST_F(ShaderLibTest, FilteredReadsOfTheEffectTextures) {
    gpueval::Program prog;
    Build(prog,
          "    if (row == 0) fragColor = preAt(d.xy);\n"
          "    else if (row == 1) fragColor = stateAt(d.xy);\n"
          "    else if (row < 6) fragColor = echoAt(row - 2, d.xy);\n"
          "    else fragColor = echoAt(7, d.xy);");
    const char* samplers[6] = {"preTex", "stateTex", "echoTex0", "echoTex1", "echoTex2", "echoTex3"};
    const int units[6] = {4, 8, 9, 10, 11, 12};
    std::vector<Field> fields;
    std::vector<gpueval::Texture> textures;
    for (int k = 0; k < 6; ++k) {
        fields.push_back(MakeField([](int, int, int) { return 0.0f; }));
        for (size_t i = 0; i < fields.back().rgba.size(); ++i)
            fields.back().rgba[i] =
                Fract(std::sin(static_cast<float>(i * 7 + static_cast<size_t>(k) * 131) * 0.731f) * 97.13f);
        textures.emplace_back(4, 4, fields.back().rgba, true);
        // Mirrored repeat reads a point beyond the edge from inside the texture, so only the
        // functions' own clamp gives the border value there; at the edge itself it agrees
        // with clamping to the edge.
        glBindTexture(GL_TEXTURE_2D, textures.back().Name());
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_MIRRORED_REPEAT);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_MIRRORED_REPEAT);
        glBindTexture(GL_TEXTURE_2D, 0);
        prog.BindTexture(samplers[k], units[k], textures.back());
    }
    const std::vector<std::array<float, 2>> points = {{0.125f, 0.375f}, {0.5f, 0.625f},  {0.25f, 0.875f},
                                                      {0.75f, 0.5f},    {-0.3f, 0.125f}, {0.875f, 1.4f},
                                                      {1.0f, 0.0f},     {0.625f, -2.0f}};
    std::vector<Vec4> rows;
    for (int r = 0; r < 7; ++r)
        for (const auto& p : points) rows.push_back({p[0], p[1], 0, 0});
    const std::vector<Vec4> out = Run(prog, rows, 7);
    ASSERT_EQ(out.size(), rows.size());
    for (int r = 0; r < 7; ++r) {
        const Field& f = fields[static_cast<size_t>(std::min(r, 5))];
        for (size_t i = 0; i < points.size(); ++i) {
            const Vec4 expected = f.Sample(points[i][0], points[i][1]);
            for (int c = 0; c < 4; ++c)
                EXPECT_NEAR(out[static_cast<size_t>(r) * points.size() + i][c], expected[c], 4.0f * Ulp(1.0f))
                    << samplers[std::min(r, 5)] << " row " << r << " at " << points[i][0] << "," << points[i][1];
        }
    }
}

// ---- The leaf-growth shapes ----

// Palettes as 0xRRGGBB rows: leaf dark, mid, light, accent, flower 1, 2, 3, ink.
constexpr unsigned kPalettes[6][8] = {
    {0x353413, 0x4b4f2b, 0x6d753b, 0x9e973e, 0xc78228, 0xf2a73c, 0xcfc46f, 0x0d0d05},
    {0x16240a, 0x34501a, 0x5f7f2a, 0x8a9a36, 0xffc81f, 0xff7a14, 0xfff0d8, 0x050803},
    {0x4a1a05, 0xa8420f, 0xe08a1f, 0xc9a227, 0xffe066, 0xd4145a, 0xfff4e0, 0x1a0a02},
    {0x0a3320, 0x137a4a, 0x3fcf7a, 0x8fe06a, 0xff3d8a, 0xffd21f, 0xffffff, 0x04120a},
    {0x2a3f55, 0x6f8fae, 0xc8dcf0, 0xe8f4ff, 0xffffff, 0xa8d8ff, 0xfff0f8, 0x0a1420},
    {0x061a10, 0x00c46a, 0x7cff4f, 0x00ffd5, 0xff2bd6, 0xfff200, 0x00e5ff, 0x000000},
};

std::array<float, 3> Fo(int p, int i) {
    const unsigned h = kPalettes[std::min(std::max(p, 0), 5)][std::min(std::max(i, 0), 7)];
    return {static_cast<float>((h >> 16) & 255u) / 255.0f, static_cast<float>((h >> 8) & 255u) / 255.0f,
            static_cast<float>(h & 255u) / 255.0f};
}

std::array<float, 3> Mix3(const std::array<float, 3>& a, const std::array<float, 3>& b, float t) {
    return {Mix(a[0], b[0], t), Mix(a[1], b[1], t), Mix(a[2], b[2], t)};
}

Vec4 LeafAt(float qx, float qy, float L, const std::array<float, 3>& h, int pal, float px) {
    const float u = qx / L;
    if (u < 0.0f || u > 1.0f) return {0, 0, 0, 0};
    const float v = qy / L, av = std::fabs(v);
    const float W = 0.22f + 0.14f * h[0];
    if (av >= W + 1.5f * px / L) return {0, 0, 0, 0};
    const float halfw = W * SafePow(std::sin(kPi * u), 0.75f) * (1.0f - 0.25f * u);
    const float aa = 1.5f * px / L;
    const float cov = 1.0f - Smooth(halfw - aa, halfw + aa, av);
    if (cov <= 0.0f) return {0, 0, 0, 0};
    auto base = Mix3(Fo(pal, 0), Fo(pal, 1), h[1]);
    base = Mix3(base, Fo(pal, h[2] < 0.5f ? 2 : 3), 0.6f * Smooth(0.3f, 1.0f, h[2]));
    const float side = v > 0.0f ? 0.82f : 1.0f;
    const float rib = 1.0f - Smooth(0.0f, 0.012f + aa, av);
    const float vein = 0.25f * Smooth(0.75f, 1.0f, std::sin(16.0f * u - 4.0f * av / std::max(halfw, 0.001f)));
    const float shade = side * (0.6f + 0.4f * std::sin(kPi * u)) * (0.8f + 0.2f * Smooth(0.0f, halfw, av));
    const auto light = Fo(pal, 2);
    const float sh = 1.0f - Smooth(halfw, halfw + 0.08f, av);
    const float under = 0.4f * sh * (1.0f - cov);
    Vec4 out{};
    for (int c = 0; c < 3; ++c) out[c] = Mix(base[c] * shade, light[c], 0.55f * rib + 0.4f * vein) * cov;
    out[3] = cov + under * (1.0f - cov);
    return out;
}

Vec4 Blossom(float qx, float qy, float R, const std::array<float, 3>& h, int pal, float px) {
    const float r = std::sqrt(qx * qx + qy * qy) / R;
    if (r > 1.1f) return {0, 0, 0, 0};
    const float a = SafeAtan(qy, qx) + 6.3f * h[0];
    const float n = h[1] < 0.5f ? 5.0f : 8.0f;
    const float e = Mix(0.45f, 1.0f, SafePow(std::max(std::cos((Fract(a / kTau * n) - 0.5f) * kPi), 0.0f), 0.6f));
    const float aa = 1.5f * px / R;
    const float cov = 1.0f - Smooth(e - aa, e + aa, r);
    const auto pc = Fo(pal, 4 + static_cast<int>(3.0f * h[2]));
    const float cen = 1.0f - Smooth(0.24f - aa, 0.24f + aa, r);
    const auto centre = Mix3(Fo(pal, 5), Fo(pal, 7), 0.35f);
    Vec4 out{};
    for (int c = 0; c < 3; ++c) out[c] = Mix(pc[c] * (0.65f + 0.35f * r), centre[c], cen) * cov;
    out[3] = cov;
    return out;
}

// The composer's inputs for the effect's source, with the numbers it shares with its C++.
fx::ComposeInputs VerdaneInputs() {
    fx::ComposeInputs in;
    in.effectSource = shaders::kVerdaneFS;
    in.numbers = Verdane().EffectNumbers();
    return in;
}

// The effect's functions as a test extra: its entry point is set aside as the
// pre-pass composition does, with the globals the pre-pass head declares.
// The numbers it shares with its C++ are defined as the composer defines them.
std::string VerdaneFunctions() {
    std::string src = shaders::kVerdaneFS;
    const std::string entry = "void main()";
    src.replace(src.find(entry), entry.size(), "void fxUnusedMainQel()");
    std::string numbers;
    for (const fx::ShaderNumber& n : fx::ComposedNumbers(VerdaneInputs()))
        numbers += "#define " + n.first + " " + fx::GlslFloatLiteral(n.second) + "\n";
    return numbers + "vec2 fxUV = vec2(0.0);\nvec2 fxUV0 = vec2(0.0);\n" + src;
}

std::vector<std::string> VerdaneUniforms() {
    std::vector<std::string> u = gpueval::LibraryParams();
    for (const char* n :
         {"Palette", "Leaf_Size", "Density", "Flowers", "Spill", "Ink", "Sway", "Sway_Speed", "Volume_3D"})
        u.push_back(n);
    return u;
}

TEST_F(ShaderLibTest, LeafAndBlossomShapes) {
    gpueval::Program prog;
    Build(prog,
          "    vec4 e = texelFetch(inData, ivec2(k, 1), 0);\n"
          "    if (row != 0) return;\n"
          "    if (e.w < 0.0) fragColor = blossom(d.xy, d.z, e.xyz, colours(int(d.w)), -e.w);\n"
          "    else fragColor = leafAt(d.xy, d.z, e.xyz, colours(int(d.w)), e.w);",
          VerdaneFunctions(), VerdaneUniforms());

    struct Case {
        bool blossom;
        float qx, qy, size;
        std::array<float, 3> h;
        int pal;
        bool covered;  // expected to be drawn at all
        float px = 1.0f / 360.0f;
    };
    const float L = 0.1f, W = 0.22f + 0.14f * 0.5f;
    const float halfwMid = W * 1.0f * (1.0f - 0.25f * 0.5f);  // at u = 0.5
    const std::vector<Case> cases = {
        {false, 0.046f, 0.0f, L, {0.5f, 0.3f, 0.7f}, 2, true},          // on the midrib, accent colour
        {false, 0.05f, 0.012f, L, {0.5f, 0.3f, 0.7f}, 2, true},         // left half, darker
        {false, 0.05f, -0.012f, L, {0.5f, 0.3f, 0.7f}, 2, true},        // right half
        {false, 0.03f, -0.005f, L, {0.1f, 0.9f, 0.2f}, 5, true},        // leaf light mixed in
        {false, 0.05f, -halfwMid * L, L, {0.5f, 0.3f, 0.7f}, 2, true},  // on the outline: half covered
        {false, 0.05f, -0.0262f, L, {0.5f, 0.3f, 0.7f}, 9, true},       // palette clamped to the last row
        {false, -0.001f, 0.0f, L, {0.5f, 0.3f, 0.7f}, 2, false},        // behind the base
        {false, 0.101f, 0.0f, L, {0.5f, 0.3f, 0.7f}, 2, false},         // beyond the tip
        {false, 0.05f, 0.04f, L, {0.5f, 0.3f, 0.7f}, 2, false},         // outside the widest band
        {true, 0.0f, 0.0f, 0.05f, {0.2f, 0.3f, 0.5f}, 3, true},         // centre: safe atan, dark disc
        {true, 0.02f, 0.0f, 0.05f, {0.2f, 0.3f, 0.5f}, 3, true},
        {true, 0.0f, 0.03f, 0.05f, {0.7f, 0.8f, 0.95f}, 1, true},  // eight petals, flower 3
        {true, -0.03f, -0.02f, 0.05f, {0.7f, 0.8f, 0.95f}, 4, true},
        {true, 0.06f, 0.0f, 0.05f, {0.2f, 0.3f, 0.5f}, 3, false},                  // beyond 1.1 radii
        {true, 0.012f, 0.0f, 0.05f, {0.2f, 0.3f, 0.5f}, 0, true, 1.0f / 1080.0f},  // centre disc's edge
    };
    std::vector<Vec4> rows;
    for (const Case& c : cases) rows.push_back({c.qx, c.qy, c.size, static_cast<float>(c.pal)});
    for (const Case& c : cases) rows.push_back({c.h[0], c.h[1], c.h[2], c.blossom ? -c.px : c.px});
    const std::vector<Vec4> out = Run(prog, rows, 2);
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const Vec4 expected =
            c.blossom ? Blossom(c.qx, c.qy, c.size, c.h, c.pal, c.px) : LeafAt(c.qx, c.qy, c.size, c.h, c.pal, c.px);
        if (!c.covered) {
            EXPECT_EQ(expected[3], 0.0f) << "case " << i;
            for (int k = 0; k < 4; ++k) EXPECT_EQ(out[i][k], 0.0f) << "case " << i;
            continue;
        }
        EXPECT_GT(expected[3], 0.3f) << "case " << i;
        for (int k = 0; k < 4; ++k) EXPECT_NEAR(out[i][k], expected[k], 2e-3f) << "case " << i << " component " << k;
    }
    // The outline point is half covered, plus the thin dark rim under it.
    EXPECT_NEAR(out[4][3], 0.5f + 0.4f * 0.25f * (1.0f - Smooth(0, 0.08f, 0.0f)), 0.01f);
}

// leafAngle points away from the figure: against the wide mask's gradient, taken in uv
// units at the root's uv (aspect 2 here: P = (2 u, v)).
TEST_F(ShaderLibTest, LeafAngleFromGradient) {
    gpueval::Program prog;
    Build(prog, "    float a = leafAngle(d.xy);\n    fragColor = vec4(cos(a), sin(a), a, 0.0);", VerdaneFunctions(),
          VerdaneUniforms());
    prog.Set("resolution", 32.0f, 16.0f);
    prog.Set("fieldTexel", 0.125f, 0.125f);

    struct Slope {
        float gx, gy;  // d(b)/du, d(b)/dv
    };
    for (const Slope s : {Slope{0.4f, 0.0f}, Slope{0.0f, -0.3f}, Slope{0.2f, 0.2f}, Slope{-0.1f, 0.35f}, Slope{0, 0}}) {
        // b linear in uv; bilinear filtering reproduces a linear function exactly.
        std::vector<float> rgba;
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x) {
                const float u = (static_cast<float>(x) + 0.5f) / 8.0f, v = (static_cast<float>(y) + 0.5f) / 8.0f;
                rgba.insert(rgba.end(), {0.5f, 0.5f, 0.5f + s.gx * (u - 0.5f) + s.gy * (v - 0.5f), 0.5f});
            }
        gpueval::Texture field(8, 8, rgba, true);
        prog.BindTexture("maskField", 1, field);
        // Roots in P space at texel centres of the field (uv 0.5, 0.4375, 0.5625), so
        // the reads 1.5 texels away stay inside the linear part with exact filter weights.
        const std::vector<Vec4> roots = {{1.0f, 0.5f, 0, 0}, {0.875f, 0.5625f, 0, 0}, {1.125f, 0.4375f, 0, 0}};
        const std::vector<Vec4> out = Run(prog, roots);
        ASSERT_EQ(out.size(), roots.size());
        for (size_t i = 0; i < roots.size(); ++i) {
            if (s.gx == 0.0f && s.gy == 0.0f) {
                EXPECT_NEAR(out[i][2], 0.0f, 1e-6f) << "a zero gradient points right";
                continue;
            }
            const float len = std::hypot(s.gx, s.gy);
            EXPECT_NEAR(out[i][0], -s.gx / len, 1e-4f) << "slope " << s.gx << "," << s.gy;
            EXPECT_NEAR(out[i][1], -s.gy / len, 1e-4f) << "slope " << s.gx << "," << s.gy;
        }
    }
}

// Coordinates and the unfiltered cell reads.
TEST_F(ShaderLibTest, CoordinatesAndCellFetch) {
    gpueval::Program prog;
    Build(prog,
          "    if (k == 0) fragColor = vec4(ASPECT(), PX(), toP(d.xy));\n"
          "    else if (k == 1) fragColor = vec4(toUV(d.xy), rot2(d.z) * vec2(1.0, 0.0));\n"
          "    else if (k == 2) fragColor = preCell(d.xy);\n"
          "    else fragColor = stateCell(d.xy);");
    // A 4 x 2 cell texture: texel (x, y) holds (x, y, 10x + y, 1).
    std::vector<float> cells;
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x)
            cells.insert(cells.end(),
                         {static_cast<float>(x), static_cast<float>(y), static_cast<float>(10 * x + y), 1});
    gpueval::Texture cellTex(4, 2, cells, true);  // filtering must not matter: texelFetch
    prog.BindTexture("preTex", 4, cellTex);
    prog.BindTexture("stateTex", 8, cellTex);

    struct Res {
        float w, h, aspect, px;
    };
    // A zero-height target does not divide by zero.
    for (const Res r : {Res{32, 16, 2.0f, 1.0f / 16.0f}, Res{7, 0, 7.0f, 1.0f}}) {
        prog.Set("resolution", r.w, r.h);
        const std::vector<Vec4> out = Run(prog, {{0.25f, 0.5f, 0, 0}, {1.0f, 0.5f, kPi / 2, 0}});
        EXPECT_NEAR(out[0][0], r.aspect, 1e-6f);
        EXPECT_NEAR(out[0][1], r.px, 1e-7f);
        EXPECT_NEAR(out[0][2], 0.25f * r.aspect, 1e-6f);
        EXPECT_EQ(out[0][3], 0.5f);
        EXPECT_NEAR(out[1][0], 1.0f / r.aspect, 1e-6f);
        // rot2 turns counter-clockwise: +x by a quarter turn is +y.
        EXPECT_NEAR(out[1][2], 0.0f, 1e-6f);
        EXPECT_NEAR(out[1][3], 1.0f, 1e-6f);
    }

    struct Fetch {
        float u, v;
        int x, y;
    };
    const Fetch fetches[] = {{1.0f, 1.0f, 3, 1},  {0.0f, 0.0f, 0, 0},  {0.5f, 0.49f, 2, 0},
                             {0.74f, 0.5f, 2, 1}, {-0.3f, 1.7f, 0, 1}, {0.26f, 0.99f, 1, 1}};
    for (int which : {2, 3}) {
        std::vector<Vec4> inputs(4, Vec4{0, 0, 0, 0});
        for (const Fetch& f : fetches) {
            inputs[static_cast<size_t>(which)] = {f.u, f.v, 0, 0};
            const Vec4 got = Run(prog, inputs)[static_cast<size_t>(which)];
            EXPECT_EQ(got[0], static_cast<float>(f.x)) << (which == 2 ? "preCell " : "stateCell ") << f.u << "," << f.v;
            EXPECT_EQ(got[1], static_cast<float>(f.y)) << (which == 2 ? "preCell " : "stateCell ") << f.u << "," << f.v;
        }
    }
}

// The pre-pass stores, for each leaf layer, the direction at the root point of the
// texel's cell: cells, seeds and hash as computed here, gradient read from the field.
TEST_F(ShaderLibTest, PrePassDirectionsPerCell) {
    gpueval::Program prog;
    Build(prog, "    fragColor = fxPre(i_uv / maxUV);", VerdaneFunctions(), VerdaneUniforms());
    const int W = 16, H = 8, F = 8;
    prog.Set("resolution", static_cast<float>(W), static_cast<float>(H));  // aspect 2
    prog.Set("fieldTexel", 1.0f / F, 1.0f / F);
    const float leafSize = 0.25f;
    prog.Set("Leaf_Size", leafSize);
    // A curved wide mask, so that the direction differs from cell to cell.
    Field field{F, F, {}};
    for (int y = 0; y < F; ++y)
        for (int x = 0; x < F; ++x) {
            const float u = (static_cast<float>(x) + 0.5f) / F, v = (static_cast<float>(y) + 0.5f) / F;
            field.rgba.insert(field.rgba.end(), {0.0f, 0.0f, 0.2f + 0.6f * u * u + 0.25f * v - 0.3f * u * v, 0.0f});
        }
    gpueval::Texture fieldTex(F, F, field.rgba, true);
    prog.BindTexture("maskField", 1, fieldTex);
    const std::vector<float> out = prog.Run(W, H);
    ASSERT_EQ(out.size(), static_cast<size_t>(W * H * 4));

    const float cells[3] = {leafSize, leafSize * 0.75f, leafSize * 0.55f};
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            const float* t = &out[static_cast<size_t>((y * W + x) * 4)];
            const float Px = 2.0f * (static_cast<float>(x) + 0.5f) / W, Py = (static_cast<float>(y) + 0.5f) / H;
            for (int layer = 0; layer < 3; ++layer) {
                const float cell = cells[layer];
                const float idx = std::floor(Px / cell), idy = std::floor(Py / cell);
                const auto h = Hash32(idx + 23.7f * static_cast<float>(layer), idy + 23.7f * static_cast<float>(layer));
                const float cu = (idx + 0.2f + 0.6f * h[0].value) * cell / 2.0f;
                const float cv = (idy + 0.2f + 0.6f * h[1].value) * cell;
                const float e = 1.5f / F;
                const float gx = (field.Sample(cu + e, cv)[2] - field.Sample(cu - e, cv)[2]) / (2.0f * e);
                const float gy = (field.Sample(cu, cv + e)[2] - field.Sample(cu, cv - e)[2]) / (2.0f * e);
                const float expected = SafeAtan(-gy, -gx);
                float diff = std::fabs(t[layer] - expected);
                diff = std::min(diff, 2.0f * kPi - diff);
                // The GPU filters at arbitrary points with limited weight precision.
                EXPECT_LT(diff, 0.03f) << "texel " << x << "," << y << " layer " << layer;
            }
            EXPECT_EQ(t[3], 0.0f);
        }
    }
}

// natureMain far from any figure is exactly transparent; over a full-frame figure with no
// mask field it is the tinted figure only.
TEST_F(ShaderLibTest, NatureMainEarlyExitAndTint) {
    gpueval::Program prog;
    Build(prog, "    fxUV = i_uv;\n    natureMain();", VerdaneFunctions(), VerdaneUniforms());
    const Vec4 input = {0.6f, 0.3f, 0.9f, 1.0f};
    gpueval::Texture transparent(4, 4, Constant(4, 4, {1.0f, 1.0f, 1.0f, 0.0f}), false);
    gpueval::Texture opaque(4, 4, Constant(4, 4, input), false);
    gpueval::Texture empty(4, 4, Constant(4, 4, {0, 0, 0, 0}), true);
    gpueval::Texture pre(4, 4, Constant(4, 4, {0, 0, 0, 0}), false);
    // An empty cell table: no cell has a presence.
    gpueval::Texture table(2, 367, Constant(2, 367, {0, 0, 0, 0}), false);
    prog.BindTexture("maskField", 1, empty);
    prog.BindTexture("preTex", 4, pre);
    prog.BindTexture("cellTable", 13, table);
    prog.Set("resolution", 4.0f, 4.0f);
    prog.Set("fieldTexel", 0.25f, 0.25f);
    for (const char* n : {"Density", "Flowers", "Spill", "Ink", "Sway", "Volume_3D"}) prog.Set(n, 1.0f);
    prog.Set("Leaf_Size", 0.06f);
    prog.Set("Palette", 2.2f);
    prog.Set("Mask_Source", 0.0f);

    // The exit looks only at the wide channel and the full-resolution mask: a field whose
    // crisp channels alone would grow leaves everywhere still gives exact zeros.
    gpueval::Texture crispOnly(4, 4, Constant(4, 4, {1.0f, 1.0f, 0.0019f, 0.5f}), true);
    prog.BindTexture("maskField", 1, crispOnly);
    prog.Set("Scope", 1.0f);
    prog.BindTexture("inputTexture", 0, transparent);
    for (float v : prog.Run(4, 4)) EXPECT_EQ(v, 0.0f);

    prog.BindTexture("maskField", 1, empty);
    prog.Set("Scope", 0.0f);
    prog.BindTexture("inputTexture", 0, opaque);
    const std::vector<float> out = prog.Run(4, 4);
    const auto dark = Fo(2, 0);
    const float l = Luma(input[0], input[1], input[2]);
    for (size_t i = 0; i < 16; ++i) {
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(out[i * 4 + static_cast<size_t>(c)], Clamp(Mix(input[c], dark[c] * (0.3f + l), 0.85f), 0, 1),
                        1e-5f);
        EXPECT_NEAR(out[i * 4 + 3], 1.0f, 1e-6f);
    }
}

// ---- The wrapper main ----

// A main program composed around a test effect that reports its lookup coordinates,
// or paints one constant colour.
std::string WrapperProgram(const std::string& effect) {
    fx::ComposeInputs in;
    in.effectSource = effect;
    in.genericInertia = true;
    in.motionReveal = true;
    return gpueval::KitHeader({"Motion_Mode", "Motion", "Inertia", "Scope", "Mask_Source", "Luma_Key"}) +
           fx::ComposePrograms(in).mainSource;
}

TEST_F(ShaderLibTest, WrapperInertia) {
    gpueval::Program prog;
    std::string log;
    ASSERT_TRUE(prog.Build(WrapperProgram("\nvoid main()\n{\n    fragColor = vec4(fxUV, fxUV0);\n}\n"), &log)) << log;
    const float maxU = 0.5f, maxV = 0.75f;
    prog.Set("maxUV", maxU, maxV);
    prog.Set("resolution", 8.0f, 4.0f);
    prog.Set("Motion_Mode", 0.0f);

    struct Case {
        float inertia, dx, dy;
        bool engineLowPass;  // fxInertiaPre: read inertiaField instead of the nine taps
    };
    const Case cases[] = {
        {0.0f, 0.01f, 0.0f, false},                                  // Inertia 0: untouched
        {1.0f, 0.001f, 0.0008f, false},                              // inside the dead zone: untouched
        {1.0f, 0.05f, 0.0f, false},                                  // limited to 0.02
        {2.0f, 0.0f, -0.004f, false},                                // in the dead zone's ramp
        {0.5f, 0.012f, 0.009f, false},  {1.0f, 0.03f, 0.04f, true},  // the engine's low-passed field, limited
        {1.5f, 0.003f, 0.0f, true},
    };
    for (const Case& c : cases) {
        // A constant displacement: the nine-tap mean equals it, wherever the taps land.
        gpueval::Texture phys(4, 4, Constant(4, 4, {0.3f, -0.2f, c.dx, c.dy}), true);
        gpueval::Texture inertia(4, 4, Constant(4, 4, {c.dx, c.dy, 0.0f, 0.0f}), true);
        gpueval::Texture zero(4, 4, Constant(4, 4, {0, 0, 0, 0}), true);
        prog.BindTexture("physField", 5, c.engineLowPass ? zero : phys);
        prog.BindTexture("inertiaField", 15, c.engineLowPass ? inertia : zero);
        prog.Set("fxInertiaPre", c.engineLowPass ? 1.0f : 0.0f);
        prog.Set("Inertia", c.inertia);
        const std::vector<float> out = prog.Run(8, 4);
        ASSERT_EQ(out.size(), 128u);

        const float dl = std::hypot(c.dx, c.dy);
        float mx = c.dx, my = c.dy;
        if (dl > 0.02f) {
            mx *= 0.02f / dl;
            my *= 0.02f / dl;
        }
        const float w = Smooth(0.0015f, 0.005f, dl);
        for (int y = 0; y < 4; ++y) {
            for (int x = 0; x < 8; ++x) {
                const float iu = (static_cast<float>(x) + 0.5f) / 8.0f * maxU;
                const float iv = (static_cast<float>(y) + 0.5f) / 4.0f * maxV;
                const float* t = &out[static_cast<size_t>((y * 8 + x) * 4)];
                const std::string where = "inertia " + std::to_string(c.inertia) + " d (" + std::to_string(c.dx) +
                                          ", " + std::to_string(c.dy) + ") texel " + std::to_string(x) + "," +
                                          std::to_string(y);
                EXPECT_EQ(t[2], iu) << where;  // fxUV0 is the kit coordinate
                EXPECT_EQ(t[3], iv) << where;
                if (c.inertia == 0.0f || dl < 0.0015f) {
                    EXPECT_EQ(t[0], iu) << where;  // exactly untouched
                    EXPECT_EQ(t[1], iv) << where;
                } else {
                    EXPECT_NEAR(t[0], iu - mx * w * c.inertia * maxU, 2e-6f) << where;
                    EXPECT_NEAR(t[1], iv - my * w * c.inertia * maxV, 2e-6f) << where;
                }
            }
        }
    }
}

// The nine taps over a displacement field that varies from texel to texel, read without
// filtering: each tap returns the one texel under it, so a tap at another angle or radius,
// or another centre weight, gives another mean. Taps within rounding of a texel border
// could land on either side: such pixels are left out (there are few).
TEST_F(ShaderLibTest, WrapperInertiaTapPattern) {
    gpueval::Program prog;
    std::string log;
    ASSERT_TRUE(prog.Build(WrapperProgram("\nvoid main()\n{\n    fragColor = vec4(fxUV, fxUV0);\n}\n"), &log)) << log;
    const float maxU = 0.75f, maxV = 0.625f;
    const int W = 24, H = 16, F = 30;
    prog.Set("maxUV", maxU, maxV);
    prog.Set("resolution", static_cast<float>(W), static_cast<float>(H));
    prog.Set("Motion_Mode", 0.0f);
    prog.Set("fxInertiaPre", 0.0f);
    Field phys{F, F, {}};
    for (int y = 0; y < F; ++y)
        for (int x = 0; x < F; ++x) {
            const int i = y * F + x;
            const float jx = Fract(std::sin(static_cast<float>(i) * 12.9898f) * 43758.5453f);
            const float jy = Fract(std::sin(static_cast<float>(i) * 78.233f) * 43758.5453f);
            phys.rgba.insert(phys.rgba.end(), {0.0f, 0.0f, 0.012f * jx - 0.002f, 0.01f * jy - 0.004f});
        }
    gpueval::Texture physTex(F, F, phys.rgba, false);
    prog.BindTexture("physField", 5, physTex);
    const float inertia = 1.3f;
    prog.Set("Inertia", inertia);
    const std::vector<float> out = prog.Run(W, H);
    ASSERT_EQ(out.size(), static_cast<size_t>(W * H * 4));

    auto nearest = [&](float u, float v, bool& tie) {
        u = Clamp(u, 0.0f, 1.0f) * F;
        v = Clamp(v, 0.0f, 1.0f) * F;
        tie |= std::fabs(u - std::round(u)) < 1e-4f || std::fabs(v - std::round(v)) < 1e-4f;
        return phys.Texel(static_cast<int>(u), static_cast<int>(v));
    };
    int compared = 0, moved = 0;
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            const float iu = (static_cast<float>(x) + 0.5f) / W * maxU, iv = (static_cast<float>(y) + 0.5f) / H * maxV;
            const float u0 = iu / maxU, v0 = iv / maxV;
            bool tie = false;
            float mx = 0.0f, my = 0.0f;
            for (int k = 0; k < 9; ++k) {
                const float angle = 2.39996f * static_cast<float>(k);
                const float radius = k == 0 ? 0.0f : 0.04f * std::sqrt(static_cast<float>(k) / 8.0f);
                const Vec4 t = nearest(u0 + std::cos(angle) * radius * H / W, v0 + std::sin(angle) * radius, tie);
                mx += (k == 0 ? 2.0f : 1.0f) * t[2];
                my += (k == 0 ? 2.0f : 1.0f) * t[3];
            }
            if (tie) continue;
            ++compared;
            mx /= 10.0f;
            my /= 10.0f;
            const float dl = std::hypot(mx, my);
            const float lim = dl > 0.02f ? 0.02f / dl : 1.0f;
            const float w = Smooth(0.0015f, 0.005f, dl);
            const float* t = &out[static_cast<size_t>((y * W + x) * 4)];
            const float eu = iu - mx * lim * w * inertia * maxU, ev = iv - my * lim * w * inertia * maxV;
            moved += eu != iu;
            EXPECT_NEAR(t[0], eu, 2e-6f) << "texel " << x << "," << y;
            EXPECT_NEAR(t[1], ev, 2e-6f) << "texel " << x << "," << y;
        }
    }
    EXPECT_GT(compared, W * H * 3 / 4);
    EXPECT_GT(moved, W * H / 2) << "most pixels are outside the dead zone";
}

TEST_F(ShaderLibTest, WrapperMotionReveal) {
    gpueval::Program prog;
    std::string log;
    ASSERT_TRUE(prog.Build(WrapperProgram("\nvoid main()\n{\n    fragColor = vec4(0.2, 0.4, 0.1, 0.5);\n}\n"), &log))
        << log;
    const Vec4 effect = {0.2f, 0.4f, 0.1f, 0.5f};
    const Vec4 input = {0.6f, 0.3f, 0.9f, 1.0f};
    gpueval::Texture src(4, 4, Constant(4, 4, input), false);
    prog.BindTexture("inputTexture", 0, src);
    prog.Set("Inertia", 0.0f);

    struct Case {
        float mode, motion, reveal;
    };
    const Case cases[] = {
        {0.0f, 1.0f, 0.0f},    // no motion option: the effect untouched
        {1.0f, 0.001f, 0.0f},  // Motion at 0.001 or less: untouched
        {1.0f, 1.0f, 0.0f},    // still picture, Motion 1: the input
        {1.0f, 0.5f, 0.0f},    // still picture, Motion 0.5: the average
        {1.0f, 1.0f, 0.8f},    // moving: the effect
        {1.0f, 0.7f, 0.2f},    // part way up the ramp
    };
    for (const Case& c : cases) {
        gpueval::Texture reveal(4, 4, Constant(4, 4, {c.reveal, 0, 0, 0}), false);
        prog.BindTexture("revealField", 6, reveal);
        prog.Set("Motion_Mode", c.mode);
        prog.Set("Motion", c.motion);
        const std::vector<float> out = prog.Run(4, 4);
        ASSERT_EQ(out.size(), 64u);
        float t = 1.0f;
        if (c.mode > 0.5f && c.motion > 0.001f) t = Mix(1.0f, Smooth(0.02f, 0.5f, c.reveal), c.motion);
        for (size_t i = 0; i < 16; ++i)
            for (int k = 0; k < 4; ++k)
                EXPECT_NEAR(out[i * 4 + static_cast<size_t>(k)], Mix(input[k], effect[k], t), 1e-6f)
                    << "mode " << c.mode << " motion " << c.motion << " reveal " << c.reveal;
    }
}

// The reveal with the coordinates apart: maxUV below 1 and a displacement, over an input
// and a reveal field that vary from texel to texel. The reveal field is read at the kit's
// coordinate, the input at the undisplaced picture point, the effect at the displaced one.
// Every read lands inside a texel (none near a border), read without filtering.
TEST_F(ShaderLibTest, WrapperMotionRevealReadsEachAtItsOwnCoordinate) {
    gpueval::Program prog;
    std::string log;
    ASSERT_TRUE(prog.Build(WrapperProgram("\nvoid main()\n{\n    fragColor = vec4(fxUV, 0.25, 0.5);\n}\n"), &log))
        << log;
    const int W = 8, H = 4, TW = 16, TH = 8;
    const float maxU = 0.75f, maxV = 0.5f;
    prog.Set("maxUV", maxU, maxV);
    prog.Set("resolution", static_cast<float>(W), static_cast<float>(H));
    prog.Set("fxInertiaPre", 0.0f);
    const float inertia = 2.0f, dx = 0.016f, dy = -0.012f;
    prog.Set("Inertia", inertia);
    gpueval::Texture phys(4, 4, Constant(4, 4, {0.0f, 0.0f, dx, dy}), true);
    prog.BindTexture("physField", 5, phys);
    Field input{TW, TH, {}}, reveal{TW, TH, {}};
    for (int y = 0; y < TH; ++y)
        for (int x = 0; x < TW; ++x) {
            const float a = 0.3f + 0.7f * Fract(0.37f * static_cast<float>(x * 3 + y * 7));
            input.rgba.insert(input.rgba.end(), {a * Fract(0.13f * static_cast<float>(x + 5 * y)), a * 0.5f,
                                                 a * Fract(0.29f * static_cast<float>(x * y)), a});
            reveal.rgba.insert(reveal.rgba.end(), {Fract(0.61f * static_cast<float>(x + 3 * y)), 0.0f, 0.0f, 1.0f});
        }
    gpueval::Texture inputTex(TW, TH, input.rgba, false), revealTex(TW, TH, reveal.rgba, false);
    prog.BindTexture("inputTexture", 0, inputTex);
    prog.BindTexture("revealField", 6, revealTex);
    prog.Set("Motion_Mode", 1.0f);
    prog.Set("Motion", 0.8f);
    const std::vector<float> out = prog.Run(W, H);
    ASSERT_EQ(out.size(), static_cast<size_t>(W * H * 4));
    const float dl = std::hypot(dx, dy);
    const float lim = dl > 0.02f ? 0.02f / dl : 1.0f;
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            const float iu = (static_cast<float>(x) + 0.5f) / W * maxU, iv = (static_cast<float>(y) + 0.5f) / H * maxV;
            const float fu = iu - dx * lim * inertia * maxU, fv = iv - dy * lim * inertia * maxV;
            const Vec4 effect = {fu, fv, 0.25f, 0.5f};
            // The input at the undisplaced point: texture coordinate i_uv (inside the picture).
            const Vec4 in = input.Texel(static_cast<int>(iu * TW), static_cast<int>(iv * TH));
            const float mv = Smooth(0.02f, 0.5f, reveal.Texel(static_cast<int>(iu * TW), static_cast<int>(iv * TH))[0]);
            const float t = Mix(1.0f, mv, 0.8f);
            const float* got = &out[static_cast<size_t>((y * W + x) * 4)];
            for (int k = 0; k < 4; ++k)
                EXPECT_NEAR(got[k], Mix(in[k], effect[k], t), 2e-6f) << "texel " << x << "," << y << " component " << k;
        }
    }
}

// ---- The main pass as a whole ----
//
// The leaf-growth main program exactly as the composer builds it (wrapper with generic
// inertia and the motion reveal, the effect's wind, natureMain) against a compact CPU model
// of the same steps, over a small scene whose fields all vary: tap patterns, gradients,
// gates, per-cell randoms, the pre-pass angles, the ink and the wind all change pixels.

struct LeafParams {
    float palette = 2.6f, leafSize = 0.3f, density = 0.75f, flowers = 0.6f, spill = 0.7f, ink = 0.8f;
    float sway = 1.0f, swaySpeed = 1.0f, volume = 0.0f;
    float inertia = 0.8f, motionMode = 1.0f, motion = 0.6f;
    float scope = 1.0f, maskSource = 0.0f, lumaKey = 0.12f;
    float time = 1.7f;
};

struct LeafScene {
    int w = 64, h = 32;  // the target, also `resolution`
    float maxU = 0.75f, maxV = 0.8f;
    Field input{0, 0, {}};   // premultiplied, the whole texture (larger than the picture)
    Field mask{0, 0, {}};    // maskField
    Field pre{0, 0, {}};     // preTex, fetched unfiltered
    Field phys{0, 0, {}};    // physField
    Field reveal{0, 0, {}};  // revealField, over the whole input texture
    LeafParams p;
};

Field FieldOf(int w, int h, const std::function<Vec4(float u, float v)>& fn) {
    Field f{w, h, {}};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const Vec4 t = fn((static_cast<float>(x) + 0.5f) / static_cast<float>(w),
                              (static_cast<float>(y) + 0.5f) / static_cast<float>(h));
            f.rgba.insert(f.rgba.end(), t.begin(), t.end());
        }
    return f;
}

Vec4 Over(const Vec4& top, const Vec4& under) {
    Vec4 r{};
    for (int c = 0; c < 4; ++c) r[c] = top[c] + under[c] * (1.0f - top[3]);
    return r;
}

// The input at picture uv: clamped to the picture, never past its last texel centre.
Vec4 SrcPM(const LeafScene& s, float u, float v) {
    const float lastU = s.maxU - 0.5f / static_cast<float>(s.input.w);
    const float lastV = s.maxV - 0.5f / static_cast<float>(s.input.h);
    return s.input.Sample(std::min(Clamp(u, 0.0f, 1.0f) * s.maxU, lastU),
                          std::min(Clamp(v, 0.0f, 1.0f) * s.maxV, lastV));
}

Vec3 SrcRGB(const LeafScene& s, float u, float v) {
    const Vec4 c = SrcPM(s, u, v);
    if (c[3] > 0.0001f) return {c[0] / c[3], c[1] / c[3], c[2] / c[3]};
    return {0, 0, 0};
}

float MaskAt(const LeafScene& s, float u, float v) {
    const Vec4 c = SrcPM(s, u, v);
    if (s.p.scope < 0.5f) return 1.0f;
    if (static_cast<int>(s.p.maskSource + 0.5f) == 1) {
        const Vec3 st = c[3] > 0.0001f ? Vec3{c[0] / c[3], c[1] / c[3], c[2] / c[3]} : Vec3{0, 0, 0};
        return Smooth(s.p.lumaKey - 0.04f, s.p.lumaKey + 0.04f, Luma(st[0], st[1], st[2])) *
               (c[3] >= kLumaKeyAlpha ? 1.0f : 0.0f);
    }
    return c[3];
}

// Direction away from the figure at root point (px, py) in P space.
float LeafAngle(const LeafScene& s, float aspect, float px, float py) {
    const float u = px / aspect, v = py;
    const float ex = 1.5f / static_cast<float>(s.mask.w), ey = 1.5f / static_cast<float>(s.mask.h);
    const float gx = (s.mask.Sample(u + ex, v)[2] - s.mask.Sample(u - ex, v)[2]) / (2.0f * ex);
    const float gy = (s.mask.Sample(u, v + ey)[2] - s.mask.Sample(u, v - ey)[2]) / (2.0f * ey);
    return SafeAtan(-gy, -gx);
}

Vec4 SafePM(const Vec4& c) {
    for (float x : c)
        if (!std::isfinite(x)) return {0, 0, 0, 0};
    Vec4 r{};
    for (int i = 0; i < 4; ++i) r[i] = Clamp(c[i], 0.0f, 1.0f);
    for (int i = 0; i < 3; ++i) r[i] = std::min(r[i], r[3]);
    return r;
}

// natureMain at the (already displaced) picture coordinate (u, v).
Vec4 NatureMain(const LeafScene& s, float u, float v) {
    const LeafParams& p = s.p;
    const float aspect = static_cast<float>(s.w) / static_cast<float>(s.h);
    const float Px = u * aspect, Py = v;
    const float px = 1.0f / static_cast<float>(s.h);
    const int pal = static_cast<int>(p.palette + 0.5f);

    const Vec4 F = s.mask.Sample(u, v);
    const float body = MaskAt(s, u, v);
    if (F[2] < 0.002f && body < 0.002f) return {0, 0, 0, 0};

    const Vec3 src = SrcRGB(s, u, v);
    const auto dark = Fo(pal, 0);
    const float l = Luma(src[0], src[1], src[2]);
    const float a = Clamp(body, 0.0f, 1.0f);
    Vec4 res{};
    for (int c = 0; c < 3; ++c) res[c] = Clamp(Mix(src[c], dark[c] * (0.3f + l), 0.85f), 0.0f, 1.0f) * a;
    res[3] = a;

    const float sway = 0.12f * p.sway * std::sin(1.3f * p.swaySpeed * p.time);
    const float scale[4] = {1.0f, 0.75f, 0.55f, 0.5f};
    for (int layer = 0; layer < 4; ++layer) {
        const float cell = p.leafSize * scale[layer];
        const float id0x = std::floor(Px / cell), id0y = std::floor(Py / cell);
        const float lf = static_cast<float>(layer);
        for (int oy = -1; oy <= 1; ++oy) {
            for (int ox = -1; ox <= 1; ++ox) {
                const float idx = id0x + static_cast<float>(ox), idy = id0y + static_cast<float>(oy);
                const auto h = Hash32(idx + 23.7f * lf, idy + 23.7f * lf);
                const auto h2 = Hash32(1.9f * idx + 3.1f * lf + 8.0f, 1.9f * idy + 3.1f * lf + 8.0f);
                const std::array<float, 3> hv = {h2[0].value, h2[1].value, h2[2].value};
                if (hv[0] > (layer == 3 ? p.flowers : p.density)) continue;

                const float cx = (idx + 0.2f + 0.6f * h[0].value) * cell;
                const float cy = (idy + 0.2f + 0.6f * h[1].value) * cell;
                const Vec4 fc = s.mask.Sample(cx / aspect, cy);
                const float inside = Smooth(0.35f, 0.6f, fc[0]);
                const float spill = Smooth(0.03f, 0.3f, fc[1]) * (hv[1] <= p.spill ? 1.0f : 0.0f) * (1.0f - inside);
                const float pres = std::max(inside, 0.8f * spill);
                if (pres < 0.01f) continue;

                const float dx = Px - cx, dy = Py - cy;
                Vec4 el;
                if (layer == 3) {
                    el = Blossom(dx, dy, cell * (0.18f + 0.12f * hv[2]) * Mix(0.6f, 1.0f, pres), hv, pal, px);
                } else {
                    const float Ll = cell * (0.85f + 0.5f * hv[2]) * Mix(0.6f, 1.0f, pres);
                    if (dx * dx + dy * dy > 1.21f * Ll * Ll) continue;
                    const float cu = cx / aspect, cv = cy;
                    float a0;
                    if (cu < 0.0f || cu > 1.0f || cv < 0.0f || cv > 1.0f) {
                        a0 = LeafAngle(s, aspect, cx, cy);
                    } else {
                        const int tx =
                            std::min(std::max(static_cast<int>(cu * static_cast<float>(s.pre.w)), 0), s.pre.w - 1);
                        const int ty =
                            std::min(std::max(static_cast<int>(cv * static_cast<float>(s.pre.h)), 0), s.pre.h - 1);
                        a0 = s.pre.Texel(tx, ty)[layer];
                    }
                    const float ang = 0.5f * a0 + 4.0f * (h[2].value - 0.5f) - 0.3f + sway * (h[0].value - 0.3f);
                    // Turned clockwise by ang: the leaf's axis points at ang.
                    const float co = std::cos(ang), si = std::sin(ang);
                    el = LeafAt(co * dx + si * dy, -si * dx + co * dy, Ll, hv, pal, px);
                }
                res = Over(el, res);
            }
        }
    }

    if (p.ink > 0.0f && body > 0.01f) {
        const float ox = 1.5f / static_cast<float>(s.w), oy = 1.5f / static_cast<float>(s.h);
        auto lum = [&](float du, float dv) {
            const Vec3 c = SrcRGB(s, u + du, v + dv);
            return Luma(c[0], c[1], c[2]);
        };
        const float tl = lum(-ox, oy), tc = lum(0, oy), tr = lum(ox, oy);
        const float ml = lum(-ox, 0), mr = lum(ox, 0);
        const float bl = lum(-ox, -oy), bc = lum(0, -oy), br = lum(ox, -oy);
        const float gx = (tr + 2.0f * mr + br) - (tl + 2.0f * ml + bl);
        const float gy = (tl + 2.0f * tc + tr) - (bl + 2.0f * bc + br);
        const float ink = Smooth(0.18f, 0.45f, std::sqrt(gx * gx + gy * gy)) * p.ink * body;
        const auto inkCol = Fo(pal, 7);
        res = Over({inkCol[0] * ink, inkCol[1] * ink, inkCol[2] * ink, ink}, res);
    }

    // Volume shading on the straight colour; alpha is kept.
    if (p.volume > 0.001f) {
        const std::array<float, 3> c = res[3] > 0.0001f
                                           ? std::array<float, 3>{res[0] / res[3], res[1] / res[3], res[2] / res[3]}
                                           : std::array<float, 3>{0, 0, 0};
        const auto lit = Vol3D(c, u, v, p.volume, s.mask, 1.0f / static_cast<float>(s.mask.w));
        for (int i = 0; i < 3; ++i) res[i] = lit[i] * res[3];
    }
    return SafePM(res);
}

// The main program at target pixel (x, y): wrapper inertia, the effect's wind, natureMain,
// motion reveal.
Vec4 MainPass(const LeafScene& s, int x, int y) {
    const LeafParams& p = s.p;
    const float iu = (static_cast<float>(x) + 0.5f) / static_cast<float>(s.w) * s.maxU;
    const float iv = (static_cast<float>(y) + 0.5f) / static_cast<float>(s.h) * s.maxV;
    const float u0 = iu / s.maxU, v0 = iv / s.maxV;
    float fu = iu, fv = iv;
    if (p.inertia > 0.0f) {
        const float aspectInv = static_cast<float>(s.h) / static_cast<float>(s.w);
        float mx = 0.0f, my = 0.0f;
        for (int k = 0; k < 9; ++k) {
            const float angle = 2.39996f * static_cast<float>(k);
            const float radius = k == 0 ? 0.0f : 0.04f * std::sqrt(static_cast<float>(k) / 8.0f);
            const Vec4 t = s.phys.Sample(u0 + std::cos(angle) * radius * aspectInv, v0 + std::sin(angle) * radius);
            const float wt = k == 0 ? 2.0f : 1.0f;
            mx += wt * t[2];
            my += wt * t[3];
        }
        mx /= 10.0f;
        my /= 10.0f;
        const float dl = std::sqrt(mx * mx + my * my);
        if (dl > 0.02f) {
            mx *= 0.02f / dl;
            my *= 0.02f / dl;
        }
        const float dead = Smooth(0.0015f, 0.005f, dl);
        fu = iu - mx * dead * p.inertia * s.maxU;
        fv = iv - my * dead * p.inertia * s.maxV;
    }
    // Wind: from nothing at the bottom edge to full at the top.
    const float wu = fu / s.maxU, wv = fv / s.maxV;
    fu += (0.004f * std::sin(1.3f * p.time + 5.0f * wv) + 0.0015f * std::sin(3.1f * p.time + 30.0f * wu)) * wv * s.maxU;
    Vec4 out = NatureMain(s, fu / s.maxU, fv / s.maxV);
    if (p.motionMode > 0.5f && p.motion > 0.001f) {
        const float mv = Smooth(0.02f, 0.5f, s.reveal.Sample(iu, iv)[0]);
        const Vec4 in = SrcPM(s, u0, v0);
        const float t = Mix(1.0f, mv, p.motion);
        for (int c = 0; c < 4; ++c) out[c] = Mix(in[c], out[c], t);
    }
    return out;
}

// The scene: a figure whose alpha falls off to the right and whose colour has structure
// (for the ink); mask channels that cross the presence and spill gates; per-cell angles in
// the pre-pass texture; a curved inertia field; a reveal trail that crosses its ramp.
LeafScene MakeLeafScene() {
    LeafScene s;
    s.input = FieldOf(24, 20, [](float u, float v) {
        // The picture is the lower-left 0.75 x 0.8 of the texture; the padding is bright.
        if (u > 0.75f || v > 0.8f) return Vec4{1.0f, 0.0f, 1.0f, 1.0f};
        const float a = Clamp(1.9f - 2.9f * u - 0.3f * v, 0.0f, 1.0f);
        const float r = 0.5f + 0.4f * std::sin(9.0f * u + 2.0f * v), g = 0.4f + 0.35f * std::cos(7.0f * v - 3.0f * u);
        const float b = 0.3f + 0.25f * std::sin(11.0f * u * v);
        return Vec4{r * a, g * a, b * a, a};
    });
    s.mask = FieldOf(16, 16, [](float u, float v) {
        return Vec4{Clamp(1.05f - 1.1f * u + 0.2f * v, 0.0f, 1.0f), Clamp(1.2f - 0.9f * u, 0.0f, 1.0f),
                    Clamp(1.15f - 1.25f * u + 0.15f * v * v, 0.0f, 1.0f), 0.2f + 0.3f * v};
    });
    s.pre = FieldOf(8, 4, [](float u, float v) {
        return Vec4{2.5f * std::sin(6.0f * u + 1.0f) + v, -1.5f + 3.0f * u * v, 2.0f * std::cos(4.0f * v + u), 0.0f};
    });
    s.phys = FieldOf(16, 16, [](float u, float v) {
        return Vec4{0.1f, -0.2f, 0.03f * std::sin(4.0f * u + 1.0f) * v, 0.025f * std::cos(3.0f * v) * u - 0.004f};
    });
    s.reveal = FieldOf(16, 16, [](float u, float v) {
        return Vec4{Clamp(1.3f * u - 0.2f + 0.3f * v, 0.0f, 1.0f), 0, 0, 1};
    });
    return s;
}

std::vector<std::string> MainProgramUniforms() {
    std::vector<std::string> u = VerdaneUniforms();
    for (const char* n : {"Motion_Mode", "Motion"}) u.push_back(n);
    return u;
}

// The uniforms the composed main and cell-table programs share.
void SetSceneUniforms(gpueval::Program& prog, const LeafScene& s) {
    prog.Set("maxUV", s.maxU, s.maxV);
    prog.Set("resolution", static_cast<float>(s.w), static_cast<float>(s.h));
    prog.Set("fieldTexel", 1.0f / static_cast<float>(s.mask.w), 1.0f / static_cast<float>(s.mask.h));
    prog.Set("time", s.p.time);
    prog.Set("fxInertiaPre", 0.0f);
    const LeafParams& p = s.p;
    const std::pair<const char*, float> values[] = {{"Palette", p.palette},
                                                    {"Leaf_Size", p.leafSize},
                                                    {"Density", p.density},
                                                    {"Flowers", p.flowers},
                                                    {"Spill", p.spill},
                                                    {"Ink", p.ink},
                                                    {"Sway", p.sway},
                                                    {"Sway_Speed", p.swaySpeed},
                                                    {"Volume_3D", p.volume},
                                                    {"Inertia", p.inertia},
                                                    {"Motion_Mode", p.motionMode},
                                                    {"Motion", p.motion},
                                                    {"Scope", p.scope},
                                                    {"Mask_Source", p.maskSource},
                                                    {"Luma_Key", p.lumaKey}};
    for (const auto& v : values) prog.Set(v.first, v.second);
}

// Renders the composed main program over the scene, after the composed cell-table program
// has filled the table, as the engine runs them. The table: four bands of 64 rows, 256
// columns, more than the cells these leaf sizes reach (so the cells wrap around only
// beyond the picture's far edge). A table cut to one texel per band holds almost no cell
// a lookup looks for: the program built for cut tables computes the others itself.
std::vector<float> RunMainPass(gpueval::Program& prog, const LeafScene& s, bool cutTable = false) {
    gpueval::Texture input(s.input.w, s.input.h, s.input.rgba, true);
    gpueval::Texture mask(s.mask.w, s.mask.h, s.mask.rgba, true);
    gpueval::Texture pre(s.pre.w, s.pre.h, s.pre.rgba, false);
    gpueval::Texture phys(s.phys.w, s.phys.h, s.phys.rgba, true);
    gpueval::Texture reveal(s.reveal.w, s.reveal.h, s.reveal.rgba, true);

    fx::ComposeInputs in = VerdaneInputs();
    in.cellTableOn = true;
    gpueval::Program tableProg;
    std::string log;
    EXPECT_TRUE(
        tableProg.Build(gpueval::KitHeader(MainProgramUniforms()) + fx::ComposePrograms(in).cellTableSource, &log))
        << log;
    const int tableW = cutTable ? 1 : 256, rows = cutTable ? 1 : 64, tableH = 4 * rows;
    const float band = static_cast<float>(rows);
    tableProg.BindTexture("maskField", 1, mask);
    tableProg.BindTexture("preTex", 4, pre);
    SetSceneUniforms(tableProg, s);
    tableProg.Set("cellTableSize", static_cast<float>(tableW), static_cast<float>(tableH));
    tableProg.Set("cellBandStart", 0.0f, band, 2.0f * band, 3.0f * band);
    tableProg.Set("cellBandRows", band, band, band, band);
    gpueval::Texture table(tableW, tableH, tableProg.Run(tableW, tableH), false);

    prog.BindTexture("inputTexture", 0, input);
    prog.BindTexture("maskField", 1, mask);
    prog.BindTexture("preTex", 4, pre);
    prog.BindTexture("physField", 5, phys);
    prog.BindTexture("revealField", 6, reveal);
    prog.BindTexture("cellTable", 13, table);
    SetSceneUniforms(prog, s);
    prog.Set("cellBandStart", 0.0f, band, 2.0f * band, 3.0f * band);
    prog.Set("cellBandRows", band, band, band, band);
    return prog.Run(s.w, s.h);
}

TEST_F(ShaderLibTest, MainPassMatchesItsModel) {
    fx::ComposeInputs in = VerdaneInputs();
    in.genericInertia = true;
    in.motionReveal = true;
    in.cellTableOn = true;
    gpueval::Program prog, cutProg;
    std::string log;
    const fx::ComposedPrograms composed = fx::ComposePrograms(in);
    ASSERT_TRUE(prog.Build(gpueval::KitHeader(MainProgramUniforms()) + composed.mainSource, &log)) << log;
    // The variant the engine builds for a cut table.
    ASSERT_TRUE(cutProg.Build(gpueval::KitHeader(MainProgramUniforms()) + composed.cutMainSource, &log)) << log;

    struct Case {
        const char* name;
        std::function<void(LeafScene&)> change;
        bool cut = false;  // the variant for a cut table, over a table of one texel per band
    };
    const Case cases[] = {
        {"every term", [](LeafScene&) {}},
        {"volume, another palette, no reveal",
         [](LeafScene& s) {
             s.p.volume = 0.7f;
             s.p.palette = 0.4f;
             s.p.motionMode = 0.0f;
             s.p.time = 4.3f;
         }},
        {"small leaves, no inertia, luma key",
         [](LeafScene& s) {
             s.p.leafSize = 0.17f;
             s.p.inertia = 0.0f;
             s.p.maskSource = 1.0f;
             s.p.lumaKey = 0.3f;
             s.p.density = 1.0f;
             s.p.spill = 0.3f;
         }},
        {"every term, cells computed past a cut table", [](LeafScene&) {}, true},
        // A host may send a Leaf_Size outside the offered range: below 0 the cells' sizes are
        // negative, and the leaves and blossoms are drawn all the same.
        {"negative leaf size",
         [](LeafScene& s) {
             s.p.leafSize = -0.17f;
             s.p.flowers = 1.0f;
             s.p.density = 1.0f;
         },
         true},
    };
    double worstMean = 0.0;  // reported: how far below its limit the mean difference stays
    for (const Case& c : cases) {
        LeafScene s = MakeLeafScene();
        c.change(s);
        const std::vector<float> out = RunMainPass(c.cut ? cutProg : prog, s, c.cut);
        ASSERT_EQ(out.size(), static_cast<size_t>(s.w * s.h * 4));
        // The hashes and roots are bit-exact; what is left is the GPU's filtering with 8-bit
        // sub-texel weights, which moves a read of these fields by at most 1/256 of a texel
        // step (under 0.002 here), and sin, cos and pow to about a millionth. A leaf edge's
        // 1.5-pixel ramp and the Sobel's eight reads can make a few times more of that:
        // 0.01 per component. Over the whole picture the mean stays near a millionth.
        double sumDiff = 0.0;
        int bad = 0, empty = 0, covered = 0;
        for (int y = 0; y < s.h; ++y) {
            for (int x = 0; x < s.w; ++x) {
                const Vec4 cpu = MainPass(s, x, y);
                const float* gpu = &out[static_cast<size_t>((y * s.w + x) * 4)];
                empty += cpu == Vec4{0, 0, 0, 0};
                covered += cpu[3] > 0.5f;
                for (int k = 0; k < 4; ++k) {
                    const float d = std::fabs(gpu[k] - cpu[k]);
                    sumDiff += d;
                    if (!(d <= 0.01f) && ++bad <= 8)
                        ADD_FAILURE() << c.name << ": pixel " << x << "," << y << " component " << k << " gpu "
                                      << gpu[k] << " cpu " << cpu[k];
                }
            }
        }
        EXPECT_LT(sumDiff / (s.w * s.h * 4), 1e-4) << c.name;
        // The scene has both the exact transparent exit and a covered figure.
        EXPECT_GT(empty, s.w * s.h / 32) << c.name;
        EXPECT_GT(covered, s.w * s.h / 4) << c.name;
        worstMean = std::max(worstMean, sumDiff / (s.w * s.h * 4));
    }
    RecordProperty("worst_mean_difference", std::to_string(worstMean));
}

}  // namespace
