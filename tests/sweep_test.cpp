// Every mode against every kind of clip: QelVerdane.so driven as a host drives it, through
// plugMain, over clips of different kinds (keyed, opaque, half alpha, empty, a figure that
// leaves, a flickering key, an opaque still picture) and settings that cover every pair of
// option values, each frame read back in float and checked by invariants that hold whatever
// the look: empty in, empty out; what leaves clears within a bound taken from the decays;
// a luma key above the clip's brightest colour keys nothing; the luma key ignores alpha;
// every frame is valid premultiplied colour; nothing is covered beyond the reach of a leaf.
//
// ctest runs a small sweep; QV_SWEEP=full (./run sweep) runs every pair of settings on every
// clip and prints the frame-rate and size figures.
#include <gtest/gtest.h>

#include <GL/glew.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/Sizes.h"
#include "engine/debris/DebrisMaterials.h"
#include "host/media/Image.h"
#include "host/client/PluginClient.h"
#include "host/client/PluginInstance.h"
#include "host/client/PluginSetup.h"
#include "host/media/SyntheticDancer.h"
#include "tests/support/GLContext.h"
#include "tests/support/HostSurface.h"

namespace {

const std::string kLibrary = std::string(QV_BINARY_DIR) + "/QelVerdane.so";

bool FullSweep() {
    const char* v = std::getenv("QV_SWEEP");
    return v != nullptr && std::string(v) == "full";
}

// ---- Clips ------------------------------------------------------------------------------

constexpr float kLumaWeights[3] = {0.299f, 0.587f, 0.114f};

// The straight colours of every clip are held at or below this luma, in the 8-bit codes the
// plug-in receives: an anti-aliased edge of one or two alpha codes can otherwise carry any
// straight colour up to white, and no key could stand above the clip's brightest colour.
// The luma key trusts colour from 0.02 of alpha (five codes) on, where 8 bits and a filtered
// read hold a straight colour to about 0.2: a key at 1 (its ramp from 0.96) stands above it.
constexpr float kClipLumaCap = 0.75f;

float StraightLuma(const std::uint8_t* p) {
    if (p[3] == 0) return 0.0f;
    return (kLumaWeights[0] * p[0] + kLumaWeights[1] * p[1] + kLumaWeights[2] * p[2]) / p[3];
}

void CapStraightLuma(host::Image* img) {
    for (size_t i = 0; i < img->rgba.size(); i += 4) {
        std::uint8_t* p = &img->rgba[i];
        while (StraightLuma(p) > kClipLumaCap) {
            std::uint8_t* largest = std::max_element(p, p + 3);
            --*largest;
        }
    }
}

// Deterministic noise in 0..1 from three integers.
float Noise(int a, int b, int c) {
    unsigned int x = static_cast<unsigned int>(a) * 73856093u ^ static_cast<unsigned int>(b) * 19349663u ^
                     static_cast<unsigned int>(c) * 83492791u;
    x ^= x >> 13;
    x *= 0x5bd1e995u;
    x ^= x >> 15;
    return static_cast<float>(x & 0xffffu) / 65535.0f;
}

// An opaque still picture of a scene: sky, hills, a sun, a tree, and the fine grain of a
// camera, so that the luma key and the ink find edges of every strength.
host::Image Photo(int w, int h) {
    host::Image img;
    img.Allocate(w, h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const float u = (x + 0.5f) / w, v = 1.0f - (y + 0.5f) / h;  // v up
            float r = 0.35f + 0.3f * v, g = 0.5f + 0.25f * v, b = 0.75f + 0.15f * v;
            const float hill = 0.35f + 0.08f * std::sin(7.0f * u) + 0.05f * std::sin(19.0f * u + 1.0f);
            if (v < hill) r = 0.2f + 0.2f * v, g = 0.35f + 0.3f * v, b = 0.12f;
            const float sx = (u - 0.78f) * w / h, sy = v - 0.78f;
            if (sx * sx + sy * sy < 0.006f) r = 0.98f, g = 0.92f, b = 0.6f;
            const float tx = (u - 0.3f) * w / h, ty = v - 0.5f;
            if (tx * tx + ty * ty < 0.02f || (std::fabs(tx) < 0.015f && v < 0.5f && v > 0.25f))
                r = 0.12f, g = 0.22f, b = 0.08f;
            const float grain = 0.06f * (Noise(x, y, 7) - 0.5f);
            std::uint8_t* p = img.Pixel(x, y);
            p[0] = static_cast<std::uint8_t>(std::lround(255.0f * std::clamp(r + grain, 0.0f, 1.0f)));
            p[1] = static_cast<std::uint8_t>(std::lround(255.0f * std::clamp(g + grain, 0.0f, 1.0f)));
            p[2] = static_cast<std::uint8_t>(std::lround(255.0f * std::clamp(b + grain, 0.0f, 1.0f)));
            p[3] = 255;
        }
    }
    return img;
}

// Kinds of clip. Every picture is premultiplied, top row first, with its luma capped.
enum class ClipKind { Keyed, OpaqueOverBlack, HalfAlpha, Empty, Leaving, OpaqueLeaving, Flicker, Photo };

struct Clip {
    ClipKind kind;
    const char* name;
};

const Clip kClips[] = {
    {ClipKind::Keyed, "keyed dancer"},
    {ClipKind::OpaqueOverBlack, "dancer opaque over black"},
    {ClipKind::HalfAlpha, "keyed dancer at half alpha"},
    {ClipKind::Empty, "empty clip"},
    {ClipKind::Leaving, "keyed dancer who leaves"},
    {ClipKind::OpaqueLeaving, "dancer opaque over black who leaves"},
    {ClipKind::Flicker, "keyed dancer, edge alpha flickering"},
    {ClipKind::Photo, "opaque photo"},
};

// When the leaving clip goes transparent: long enough for leaves to have grown.
constexpr double kLeaveSeconds = 0.7;

host::Image ClipFrame(ClipKind kind, int frame, double fps, int w, int h) {
    if (kind == ClipKind::Photo) {
        host::Image img = Photo(w, h);
        CapStraightLuma(&img);
        return img;
    }
    host::Image img;
    const bool left = frame / fps >= kLeaveSeconds - 1e-9;
    if (kind == ClipKind::Empty || (kind == ClipKind::Leaving && left)) {
        img.Allocate(w, h);
        return img;
    }
    if (kind == ClipKind::OpaqueLeaving && left) {
        img.Allocate(w, h);
        for (size_t i = 3; i < img.rgba.size(); i += 4) img.rgba[i] = 255;
        return img;
    }
    img = host::RenderDancer(w, h, frame, fps);
    for (size_t i = 0; i < img.rgba.size(); i += 4) {
        std::uint8_t* p = &img.rgba[i];
        if (kind == ClipKind::OpaqueOverBlack || kind == ClipKind::OpaqueLeaving) {
            p[3] = 255;  // premultiplied over black: the colour stays, alpha is full
        } else if (kind == ClipKind::HalfAlpha) {
            for (int c = 0; c < 4; ++c) p[c] = static_cast<std::uint8_t>((p[c] + 1) / 2);
        } else if (kind == ClipKind::Flicker && p[3] > 0 && p[3] < 255) {
            // A live keyer's edge: each partial alpha wobbles by up to a third, every frame.
            const float f = 0.67f + 0.33f * Noise(static_cast<int>(i), frame, 3);
            for (int c = 0; c < 4; ++c) p[c] = static_cast<std::uint8_t>(std::lround(p[c] * f));
        }
        for (int c = 0; c < 3; ++c) p[c] = std::min(p[c], p[3]);
    }
    CapStraightLuma(&img);
    return img;
}

// ---- Settings ---------------------------------------------------------------------------

using Settings = std::vector<std::pair<std::string, std::string>>;

std::string Describe(const Settings& s) {
    std::string out;
    for (const auto& [name, value] : s) out += (out.empty() ? "" : ", ") + name + "=" + value;
    return out.empty() ? "defaults" : out;
}

std::string Value(const Settings& s, const std::string& name, const std::string& fallback) {
    for (const auto& [n, v] : s)
        if (n == name) return v;
    return fallback;
}

struct Factor {
    std::string name;
    std::vector<std::string> values;
};

// Every option of the modes, a few debris materials, Volume 3D off and on, Edge Smooth at 0,
// its default and 1, the luma key at its default and at the top.
const std::vector<Factor> kFactors = {
    {"Mask_Source", {"Alpha (Kelmatte)", "Luma Key"}},
    {"Scope", {"Person", "Full Frame"}},
    {"Motion_Mode", {"No Motion", "Motion"}},
    {"Render_Scale", {"Auto", "Full", "75%", "50%"}},
    {"Material", {"None", "Auto", "Water", "Sparks", "Gas Fire"}},
    {"Volume_3D", {"0", "0.6"}},
    {"Edge_Smooth", {"0.8", "0", "1"}},
    {"Luma_Key", {"1", "0.12"}},
    {"Motion_Decay", {"0.92", "0.99"}},
};

// Rows that cover every pair of values of two factors at least once, chosen greedily (each
// row takes, factor by factor, the value that covers the most pairs still open), so the list
// is the same on every run.
std::vector<Settings> PairwiseSettings() {
    const size_t n = kFactors.size();
    std::set<std::tuple<size_t, size_t, size_t, size_t>> open;
    for (size_t a = 0; a < n; ++a)
        for (size_t b = a + 1; b < n; ++b)
            for (size_t i = 0; i < kFactors[a].values.size(); ++i)
                for (size_t j = 0; j < kFactors[b].values.size(); ++j) open.insert({a, i, b, j});
    std::vector<Settings> rows;
    while (!open.empty()) {
        // Start from the first open pair, then fill the other factors.
        const auto [fa, va, fb, vb] = *open.begin();
        std::vector<int> choice(n, -1);
        choice[fa] = static_cast<int>(va);
        choice[fb] = static_cast<int>(vb);
        for (size_t f = 0; f < n; ++f) {
            if (choice[f] >= 0) continue;
            int best = 0, bestCount = -1;
            for (size_t v = 0; v < kFactors[f].values.size(); ++v) {
                int count = 0;
                for (size_t g = 0; g < n; ++g) {
                    if (g == f || choice[g] < 0) continue;
                    const auto key = g < f ? std::make_tuple(g, static_cast<size_t>(choice[g]), f, v)
                                           : std::make_tuple(f, v, g, static_cast<size_t>(choice[g]));
                    count += static_cast<int>(open.count(key));
                }
                if (count > bestCount) best = static_cast<int>(v), bestCount = count;
            }
            choice[f] = best;
        }
        Settings row;
        for (size_t a = 0; a < n; ++a) {
            row.push_back({kFactors[a].name, kFactors[a].values[static_cast<size_t>(choice[a])]});
            for (size_t b = a + 1; b < n; ++b)
                open.erase({a, static_cast<size_t>(choice[a]), b, static_cast<size_t>(choice[b])});
        }
        rows.push_back(row);
    }
    return rows;
}

// The small sweep: the settings where a key, a history or a feature is most likely to read
// what is not there.
std::vector<Settings> SmallSettings() {
    return {
        {},
        {{"Mask_Source", "Luma Key"}, {"Luma_Key", "1"}},
        {{"Mask_Source", "Luma Key"}, {"Luma_Key", "0.12"}, {"Edge_Smooth", "0"}},
        {{"Mask_Source", "Luma Key"}, {"Luma_Key", "1"}, {"Edge_Smooth", "0"}, {"Motion_Mode", "Motion"}},
        {{"Scope", "Full Frame"}, {"Render_Scale", "50%"}},
        {{"Motion_Mode", "Motion"}, {"Motion_Decay", "0.99"}, {"Volume_3D", "0.6"}, {"Render_Scale", "75%"}},
        {{"Material", "Sparks"}, {"Edge_Smooth", "1"}, {"Mask_Source", "Luma Key"}, {"Luma_Key", "0.12"}},
        // Small leaves and no spring: the reach is mostly the spill's, and it is held tight.
        {{"Leaf_Size", "0.02"}, {"Inertia", "0"}, {"Spill", "1"}},
    };
}

// ---- The bounds, from the stages' formulas ----------------------------------------------

float Smoothstep(float e0, float e1, float x) {
    const float t = std::clamp((x - e0) / (e1 - e0), 0.0f, 1.0f);
    return t * t * (3.0f - 2.0f * t);
}

// The engine's step at a steady frame rate.
float StepAt(double fps) { return fx::StepDt(true, 0.0, 1.0 / fps); }

// The smoothing floor the settings give at a frame rate: the engine's amin, or 1 (no
// smoothing) with Edge Smooth at 0.
float SettingsAmin(const Settings& s, double fps) {
    const float es = std::stof(Value(s, "Edge_Smooth", "0.8"));
    return es > 0.001f ? fx::SmoothingAmin(es, StepAt(fps)) : 1.0f;
}

// Frames the stabiliser's 8-bit alpha needs, from any code, to reach an input of 0: a step
// of 0.45 or more is taken at once, smaller ones blend by amin and the smoothstep, and at
// least one code a frame.
int StabiliserFrames(float amin) {
    int worst = 0;
    for (int start = 1; start <= 255; ++start) {
        int code = start, frames = 0;
        while (code > 0 && frames < 10000) {
            const float a = code / 255.0f;
            const float k = std::clamp(amin + Smoothstep(0.1f, 0.45f, a), 0.0f, 1.0f);
            const int next = static_cast<int>(std::lround(a * (1.0f - k) * 255.0f));
            code = std::min(next, code - 1);
            ++frames;
        }
        worst = std::max(worst, frames);
    }
    return worst;
}

// Frames the mask field's temporal smoothing needs, from any value, to fall below what can
// still grow a leaf (a soft mask of 0.03 at a root, the least that spills) once its input is
// 0: a change of 0.35 or more is taken at once, smaller ones blend by amin and more.
int SmoothingFrames(float amin) {
    int worst = 0;
    for (int start = 1; start <= 1000; ++start) {
        float p = start / 1000.0f;
        int frames = 0;
        while (p >= 0.03f && frames < 10000) {
            const float a = std::clamp(amin + Smoothstep(0.06f, 0.35f, p), 0.0f, 1.0f);
            p -= p * a;
            ++frames;
        }
        worst = std::max(worst, frames);
    }
    return worst;
}

// Frames the motion reveal's 8-bit trail needs, from full, to fall below what shows (0.02)
// once nothing moves: the Motion Decay per sixtieth of a second raised to the frame's step,
// and at least a code a frame.
int RevealFrames(float motionDecay, double fps) {
    const double decay = fx::FrameDecay(motionDecay, StepAt(fps));
    int code = 255, frames = 0;
    while (code / 255.0 >= 0.02) {
        code = std::min(static_cast<int>(std::lround(code * decay)), code - 1);
        ++frames;
    }
    return frames;
}

// Seconds after the figure has left by which the output must have settled: empty, or in the
// motion mode over an opaque clip, the clip itself once the reveal's trail has faded.
double ClearBound(const Settings& s, double fps, bool revealTrail = false) {
    const float amin = SettingsAmin(s, fps);
    const bool smoothing = amin < 1.0f;
    const bool reveal = Value(s, "Motion_Mode", "No Motion") == "Motion";
    // The stabiliser runs with the smoothing on, and in the motion mode (with amin 1 there
    // when Edge Smooth is 0).
    const int stab = smoothing || reveal ? StabiliserFrames(amin) : 0;
    // Two more frames: the field targets' ping-pong and the frame that draws the last field.
    const int trail = revealTrail && reveal ? RevealFrames(std::stof(Value(s, "Motion_Decay", "0.92")), fps) : 0;
    double seconds = (stab + SmoothingFrames(amin) + trail + 2) / fps;
    const std::string material = Value(s, "Material", "None");
    if (material != "None") {
        // The material rows in the order of the option's labels after "None" and "Auto";
        // "Auto" is the effect's own choice, taken here as the longest-lived.
        static const char* const kRows[] = {"Fragment", "Solid", "Leaf Paper", "Water",     "Viscous",
                                            "Gas Fire", "Light", "Sparks",     "Sand Dust", "Digital"};
        float life = 0.0f;
        for (size_t row = 0; row < std::size(kRows); ++row)
            if (material == "Auto" || material == kRows[row]) life = std::max(life, fx::kDebrisMaterials[row].mLife);
        EXPECT_GT(life, 0.0f) << "no material row " << material;
        // A piece lives mLife times its own factor, at most 1.4.
        seconds += 1.4 * life;
    }
    return seconds;
}

// How far from the figure, in picture heights, anything may be covered (leaves' reach).
struct ReachTerms {
    double leaf, field, displacement, pixels;
    double Total() const { return leaf + field + displacement + pixels; }
};

ReachTerms Reach(const Settings& s, int w, int h) {
    const double aspect = static_cast<double>(w) / h;
    const double leafSize = std::stod(Value(s, "Leaf_Size", "0.06"));
    const double inertia = std::stod(Value(s, "Inertia", "1"));
    ReachTerms r{};
    // A leaf is drawn at most 1.1 of its length (at most 1.35 cells of the largest layer,
    // one Leaf_Size) from its root.
    r.leaf = 1.1 * 1.35 * leafSize;
    // A root grows a leaf where the soft mask is above 0.03, or the mask itself above 0.35.
    // The soft mask is the mask blurred by nine taps, exp(-i^2 / 8) for i = -4..4, along each
    // axis: at an edge of the figure it falls below 0.03 four field texels out (the outer tap
    // alone weighs 0.028). To that the downsample's quarter texel and the bilinear read of
    // the field, one texel.
    const double fieldTexelP = aspect / fx::kFieldWidth;
    r.field = (4.0 + 1.25) * fieldTexelP;
    // The lookup is moved by the inertia (at most its limit times Inertia, in uv) and by the
    // wind (0.0055 of the width at the top).
    r.displacement = (fx::kMaxInertiaShift * inertia + 0.0055) * aspect;
    // The input's own bilinear read, a pixel, and the up-scaling blit of a reduced render,
    // one of its pixels.
    const std::string scale = Value(s, "Render_Scale", "Auto");
    const double renderScale = scale == "50%" ? 0.5 : scale == "75%" ? 0.75 : 1.0;
    r.pixels = (1.0 + 1.0 / renderScale) / h;
    return r;
}

// ---- Running a cell ---------------------------------------------------------------------

struct Frame {
    std::vector<float> px;  // rgba, rows bottom-up, as GL reads them
};

// The host's side of one layer, made and released with the cell.
struct Surface : testsupport::HostSurface {
    Surface(int width, int height) { Create(width, height); }
    ~Surface() { Release(); }
    Surface(const Surface&) = delete;
    Surface& operator=(const Surface&) = delete;

    void Upload(host::Image img) {
        host::FlipRows(&img);
        glBindTexture(GL_TEXTURE_2D, input);
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, img.rgba.data());
        glBindTexture(GL_TEXTURE_2D, 0);
    }
    void BindAndClear() const {
        glBindFramebuffer(GL_FRAMEBUFFER, fbo);
        glViewport(0, 0, w, h);
        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT);
    }
};

// One cell's frames, with the inputs they were drawn from (flipped to GL's rows).
struct Rendered {
    std::vector<Frame> frames;
    std::vector<host::Image> inputs;  // bottom row first
};

class Sweep : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string why;
        if (!testsupport::SharedGL(&why)) {
            setupError_ = "no GL context: " + why;
            return;
        }
        client_ = new host::PluginClient;
        desc_ = new host::PluginDescription;
        if (!client_->Load(kLibrary, &why) || !client_->Initialise() || !client_->Describe(desc_, &why)) {
            setupError_ = "cannot load " + kLibrary + ": " + why;
            return;
        }
        // One instance held for the whole sweep, as a host holds a layer: the programs stay
        // made in the context, and each cell's fresh instance takes them instead of compiling.
        anchor_ = new host::PluginInstance(*client_);
        if (!anchor_->Instantiate(64, 36)) setupError_ = "cannot instantiate " + kLibrary;
    }
    static void TearDownTestSuite() {
        delete anchor_;
        anchor_ = nullptr;
        if (client_ != nullptr && client_->Loaded()) client_->Deinitialise();
        delete desc_;
        delete client_;
        desc_ = nullptr, client_ = nullptr;
    }
    void SetUp() override {
        ASSERT_EQ(setupError_, "");
        testsupport::SharedGL();
    }

    // Renders `frames` frames of a clip at fps through a fresh instance with the settings,
    // the host's clock at frame / fps; keeps the frames `keep` names (all by default).
    static Rendered Render(ClipKind kind, const Settings& settings, int w, int h, int frames, double fps,
                           const std::function<bool(int)>& keep = {}) {
        Rendered run;
        std::vector<host::ResolvedSet> sets;
        std::string error;
        EXPECT_TRUE(host::ResolveSets(*desc_, settings, &sets, &error)) << error;
        Surface surface(w, h);
        host::PluginInstance instance(*client_);
        surface.BindAndClear();
        if (!instance.Instantiate(w, h)) {
            ADD_FAILURE() << "instantiate failed";
            return run;
        }
        for (const host::ResolvedSet& s : sets) EXPECT_TRUE(instance.SetParameter(s.index, s.value));
        const FFGLTextureStruct input{static_cast<FFUInt32>(w), static_cast<FFUInt32>(h), static_cast<FFUInt32>(w),
                                      static_cast<FFUInt32>(h), surface.input};
        for (int f = 0; f < frames; ++f) {
            host::Image picture = ClipFrame(kind, f, fps, w, h);
            surface.Upload(picture);
            instance.SendClock(f / fps, 120.0);
            surface.BindAndClear();
            EXPECT_TRUE(instance.Process(input, surface.fbo)) << "frame " << f;
            if (keep && !keep(f)) continue;
            host::FlipRows(&picture);
            run.inputs.push_back(std::move(picture));
            run.frames.push_back(Frame{surface.Read()});
        }
        surface.BindAndClear();
        instance.Release();
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        return run;
    }

    static std::string setupError_;
    static host::PluginClient* client_;
    static host::PluginDescription* desc_;
    static host::PluginInstance* anchor_;
};

std::string Sweep::setupError_;
host::PluginClient* Sweep::client_ = nullptr;
host::PluginDescription* Sweep::desc_ = nullptr;
host::PluginInstance* Sweep::anchor_ = nullptr;

// ---- Invariants -------------------------------------------------------------------------

// Nothing an 8-bit host framebuffer would keep.
constexpr float kEmpty = 0.5f / 255.0f;
// Covered, as a performer sees it.
constexpr float kCovered = 8.0f / 255.0f;
// Float rounding of the few operations after the shader's own guard (blit, compositor).
constexpr float kPremulTolerance = 1e-5f;

std::string FirstInvalid(const Frame& f, int w) {
    for (size_t i = 0; i < f.px.size(); i += 4) {
        const float r = f.px[i], g = f.px[i + 1], b = f.px[i + 2], a = f.px[i + 3];
        const bool ok = std::isfinite(r) && std::isfinite(g) && std::isfinite(b) && std::isfinite(a) && r >= 0 &&
                        g >= 0 && b >= 0 && a <= 1.0f && r <= a + kPremulTolerance && g <= a + kPremulTolerance &&
                        b <= a + kPremulTolerance;
        if (!ok) {
            char text[160];
            std::snprintf(text, sizeof text, "pixel (%zu, %zu) = (%g, %g, %g, %g)", (i / 4) % w, (i / 4) / w, r, g, b,
                          a);
            return text;
        }
    }
    return "";
}

// The largest component of a frame (0 for an empty one), and the pixels covered.
float Largest(const Frame& f) {
    float m = 0.0f;
    for (float v : f.px) m = std::max(m, std::isfinite(v) ? v : 1.0f);
    return m;
}

size_t CoveredCount(const Frame& f) {
    size_t n = 0;
    for (size_t i = 3; i < f.px.size(); i += 4) n += f.px[i] > kCovered;
    return n;
}

// The figure of one input: where the mask can be above 0 (alpha above 0, and in luma-key
// mode a straight colour within the key's ramp).
std::vector<bool> FigureOf(const host::Image& in, bool luma, float key) {
    std::vector<bool> fig(static_cast<size_t>(in.width) * in.height, false);
    for (size_t i = 0; i < fig.size(); ++i) {
        const std::uint8_t* p = &in.rgba[i * 4];
        fig[i] = p[3] > 0 && (!luma || StraightLuma(p) > key - 0.04f);
    }
    return fig;
}

// Squared distance in pixels from every pixel to the nearest figure pixel (exact Euclidean
// transform, one dimension at a time: the lower envelope of parabolas).
constexpr double kFar = 1e10;

void Distance1D(std::vector<double>& f) {
    const int n = static_cast<int>(f.size());
    std::vector<double> d(f.size()), z(f.size() + 1);
    std::vector<int> v(f.size());
    int k = 0;
    v[0] = 0, z[0] = -kFar * 10, z[1] = kFar * 10;
    auto meet = [&](int q, int p) { return ((f[q] + 1.0 * q * q) - (f[p] + 1.0 * p * p)) / (2.0 * q - 2.0 * p); };
    for (int q = 1; q < n; ++q) {
        double s = meet(q, v[k]);
        while (s <= z[k]) {
            --k;
            s = meet(q, v[k]);
        }
        ++k, v[k] = q, z[k] = s, z[k + 1] = kFar * 10;
    }
    k = 0;
    for (int q = 0; q < n; ++q) {
        while (z[k + 1] < q) ++k;
        d[q] = 1.0 * (q - v[k]) * (q - v[k]) + f[v[k]];
    }
    f = d;
}

std::vector<double> DistanceSquared(const std::vector<bool>& fig, int w, int h) {
    std::vector<double> d(fig.size());
    for (size_t i = 0; i < fig.size(); ++i) d[i] = fig[i] ? 0.0 : kFar;
    std::vector<double> line;
    for (int x = 0; x < w; ++x) {
        line.resize(h);
        for (int y = 0; y < h; ++y) line[y] = d[static_cast<size_t>(y) * w + x];
        Distance1D(line);
        for (int y = 0; y < h; ++y) d[static_cast<size_t>(y) * w + x] = line[y];
    }
    for (int y = 0; y < h; ++y) {
        line.assign(d.begin() + static_cast<long>(y) * w, d.begin() + static_cast<long>(y + 1) * w);
        Distance1D(line);
        std::copy(line.begin(), line.end(), d.begin() + static_cast<long>(y) * w);
    }
    return d;
}

struct Cell {
    const Clip* clip;
    Settings settings;
};

struct Sizes {
    int w, h, frames;
    double fps;
};

// The farthest any covered pixel was from the figure, as a share of the reach allowed there.
double g_farthestShare = 0.0;

// The checks of one cell; each broken invariant adds one line.
std::vector<std::string> CheckCell(const Cell& cell, const Rendered& run, const Sizes& z) {
    std::vector<std::string> broken;
    const Settings& s = cell.settings;
    const bool person = Value(s, "Scope", "Person") == "Person";
    const bool luma = Value(s, "Mask_Source", "Alpha (Kelmatte)") == "Luma Key";
    const float key = std::stof(Value(s, "Luma_Key", "0.12"));
    const bool debris = Value(s, "Material", "None") != "None";
    const ClipKind kind = cell.clip->kind;

    // 5: valid premultiplied colour, every frame.
    for (size_t f = 0; f < run.frames.size(); ++f) {
        const std::string bad = FirstInvalid(run.frames[f], z.w);
        if (!bad.empty()) {
            broken.push_back("5 (valid premultiplied colour): frame " + std::to_string(f) + ", " + bad);
            break;
        }
    }
    // 1: empty in, empty out.
    if (person && kind == ClipKind::Empty) {
        for (size_t f = 0; f < run.frames.size(); ++f) {
            const float m = Largest(run.frames[f]);
            if (m > kEmpty) {
                broken.push_back("1 (an empty clip gives an empty output): frame " + std::to_string(f) +
                                 " has a component of " + std::to_string(m));
                break;
            }
        }
    }
    // 2: what leaves clears within the bound.
    if (person && kind == ClipKind::Leaving) {
        const double bound = ClearBound(s, z.fps);
        for (size_t f = 0; f < run.frames.size(); ++f) {
            const double t = f / z.fps;
            if (t < kLeaveSeconds + bound - 1e-9) continue;
            const float m = Largest(run.frames[f]);
            if (m > kEmpty) {
                char text[200];
                std::snprintf(text, sizeof text,
                              "2 (the output clears once the figure has left): %.3f s after it left (bound %.3f s) "
                              "%zu pixels are covered, largest component %.4f",
                              t - kLeaveSeconds, bound, CoveredCount(run.frames[f]), m);
                broken.push_back(text);
                break;
            }
        }
    }
    // In the motion mode the output shows the input where nothing moves: what the effect
    // adds is the alpha above the input's, taken as the largest alpha of the input's (and so
    // the stabilised copy's) last frames within the few pixels a filtered read or a blit spans.
    const float amin = SettingsAmin(s, z.fps);
    const int memory = StabiliserFrames(amin) + SmoothingFrames(amin) + 2;
    const bool motion = Value(s, "Motion_Mode", "No Motion") == "Motion";
    std::vector<std::vector<float>> shown;  // per frame: the input's alpha, widened by two pixels
    if (motion) {
        const int r = 2;
        for (const host::Image& in : run.inputs) {
            std::vector<float> wide(static_cast<size_t>(z.w) * z.h, 0.0f);
            for (int y = 0; y < z.h; ++y)
                for (int x = 0; x < z.w; ++x) {
                    float m = 0.0f;
                    for (int dy = -r; dy <= r; ++dy)
                        for (int dx = -r; dx <= r; ++dx)
                            m = std::max(
                                m,
                                in.Pixel(std::clamp(x + dx, 0, z.w - 1), std::clamp(y + dy, 0, z.h - 1))[3] / 255.0f);
                    wide[static_cast<size_t>(y) * z.w + x] = m;
                }
            shown.push_back(std::move(wide));
        }
    }
    auto added = [&](size_t f) {
        std::vector<float> out(static_cast<size_t>(z.w) * z.h);
        for (size_t i = 0; i < out.size(); ++i) out[i] = run.frames[f].px[i * 4 + 3];
        if (!motion) return out;
        for (size_t g = f >= static_cast<size_t>(memory) ? f - memory : 0; g <= f; ++g)
            for (size_t i = 0; i < out.size(); ++i)
                out[i] = std::max(0.0f, std::min(out[i], run.frames[f].px[i * 4 + 3] - shown[g][i]));
        return out;
    };
    // 2, over an opaque clip whose figure leaves: what is left is opaque black, in which a luma
    // key finds nothing, so the output settles to empty, or in the motion mode, where the
    // effect shows only where something moved, to the clip itself.
    if (person && kind == ClipKind::OpaqueLeaving && (motion || (luma && key - 0.04f > 0.0f))) {
        const double bound = ClearBound(s, z.fps, true);
        for (size_t f = 0; f < run.frames.size(); ++f) {
            const double t = f / z.fps;
            if (t < kLeaveSeconds + bound - 1e-9) continue;
            float worst = 0.0f;
            size_t off = 0;
            for (size_t i = 0; i < run.frames[f].px.size(); i += 4) {
                float d = 0.0f;
                for (int c = 0; c < 3; ++c) d = std::max(d, std::fabs(run.frames[f].px[i + c]));
                d = std::max(d, std::fabs(run.frames[f].px[i + 3] - (motion ? 1.0f : 0.0f)));
                worst = std::max(worst, d);
                off += d > kCovered;
            }
            if (worst > kEmpty) {
                char text[240];
                std::snprintf(text, sizeof text,
                              "2 (the output settles once the figure has left): %.3f s after it left (bound %.3f s) "
                              "%zu pixels are more than 8 steps from %s, largest difference %.4f",
                              t - kLeaveSeconds, bound, off, motion ? "the clip" : "empty", worst);
                broken.push_back(text);
                break;
            }
        }
    }
    // 3: a key above the clip's brightest straight colour keys nothing.
    if (person && luma && key - 0.04f > kClipLumaCap) {
        for (size_t f = 0; f < run.frames.size(); ++f) {
            const std::vector<float> a = added(f);
            const float m = *std::max_element(a.begin(), a.end());
            if (m > kEmpty) {
                char text[200];
                std::snprintf(
                    text, sizeof text,
                    "3 (a luma key above the clip's brightest colour covers nothing): frame %zu has %zu "
                    "pixels covered, largest added alpha %.4f",
                    f, static_cast<size_t>(std::count_if(a.begin(), a.end(), [](float v) { return v > kCovered; })), m);
                broken.push_back(text);
                break;
            }
        }
    }
    // 6: nothing covered beyond the leaves' reach from where the figure is or was in the frames
    // the field still remembers.
    const bool figureClip = kind == ClipKind::Keyed || kind == ClipKind::HalfAlpha || kind == ClipKind::Leaving ||
                            kind == ClipKind::Flicker;
    if (person && figureClip && !debris) {
        const float reachPx = static_cast<float>(Reach(s, z.w, z.h).Total() * z.h);
        std::vector<std::vector<double>> dists;
        for (size_t f = 0; f < run.frames.size(); ++f) {
            dists.push_back(DistanceSquared(FigureOf(run.inputs[f], luma, key), z.w, z.h));
            const std::vector<float> a = added(f);
            bool reported = false;
            for (size_t i = 0; i < a.size() && !reported; ++i) {
                if (a[i] <= kEmpty) continue;
                double best = kFar;
                for (size_t g = f >= static_cast<size_t>(memory) ? f - memory : 0; g <= f; ++g)
                    best = std::min(best, dists[g][i]);
                if (best < kFar) g_farthestShare = std::max(g_farthestShare, std::sqrt(best) / reachPx);
                if (std::sqrt(best) > reachPx) {
                    char text[240];
                    std::snprintf(text, sizeof text,
                                  "6 (nothing covered beyond the reach): frame %zu, pixel (%zu, %zu) alpha %.4f is "
                                  "%s from the figure of the last %d frames, reach %.1f px",
                                  f, i % z.w, i / z.w, a[i],
                                  best >= kFar ? "far" : (std::to_string(std::sqrt(best)) + " px").c_str(), memory,
                                  reachPx);
                    broken.push_back(text);
                    reported = true;
                }
            }
            if (reported) break;
        }
    }
    return broken;
}

// 4: half alpha covers what full alpha covers, under a luma key. The keyer's edge alpha sets
// the stabiliser's pace and where straight colour can be divided out, so the two differ in a
// band about the outline: a share of the covered pixels, not the figure.
constexpr double kHalfAlphaMismatchShare = 0.1;

std::string CompareHalfAlpha(const Rendered& full, const Rendered& half) {
    size_t mismatch = 0, covered = 0;
    for (size_t f = 0; f < full.frames.size() && f < half.frames.size(); ++f) {
        for (size_t i = 3; i < full.frames[f].px.size(); i += 4) {
            const float a = full.frames[f].px[i], b = half.frames[f].px[i];
            covered += a > kCovered || b > kCovered;
            mismatch += std::fabs(a - b) > 0.25f;
        }
    }
    if (covered == 0 || static_cast<double>(mismatch) <= kHalfAlphaMismatchShare * covered) return "";
    char text[200];
    std::snprintf(text, sizeof text,
                  "4 (the luma key depends on straight colour, not alpha): %zu of %zu covered pixels differ between "
                  "full and half alpha (at most %.0f %%)",
                  mismatch, covered, 100.0 * kHalfAlphaMismatchShare);
    return text;
}

TEST_F(Sweep, EveryModeOnEveryClipHoldsTheInvariants) {
    const bool full = FullSweep();
    // The whole sweep holds the small one's settings too.
    std::vector<Settings> settings = SmallSettings();
    if (full) {
        std::vector<Settings> pairs = PairwiseSettings();
        settings.insert(settings.begin(), pairs.begin(), pairs.end());
    }
    const Sizes z = full ? Sizes{192, 108, 72, 30.0} : Sizes{192, 108, 36, 30.0};
    const auto start = std::chrono::steady_clock::now();
    int cells = 0, failures = 0;
    size_t frames = 0;
    double renderSeconds = 0.0;
    for (const Settings& setting : settings) {
        std::map<ClipKind, Rendered> runs;
        for (const Clip& clip : kClips) {
            // The leaving clip needs its bound after it has left, and a little more.
            int n = z.frames;
            if (clip.kind == ClipKind::Leaving || clip.kind == ClipKind::OpaqueLeaving) {
                const double bound = ClearBound(setting, z.fps, clip.kind == ClipKind::OpaqueLeaving);
                n = std::max(n, static_cast<int>(std::ceil((kLeaveSeconds + bound + 0.2) * z.fps)));
            }
            const auto r0 = std::chrono::steady_clock::now();
            Rendered run = Render(clip.kind, setting, z.w, z.h, n, z.fps);
            renderSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - r0).count();
            frames += run.frames.size();
            ++cells;
            for (const std::string& b : CheckCell({&clip, setting}, run, z)) {
                ADD_FAILURE() << clip.name << ", " << Describe(setting) << ": invariant " << b;
                ++failures;
            }
            if (clip.kind == ClipKind::Keyed || clip.kind == ClipKind::HalfAlpha) runs[clip.kind] = std::move(run);
        }
        // The stabiliser smooths alpha by the size of its changes, so it runs at its own pace
        // at half alpha: the key alone is compared, with the stabiliser off. In the motion mode
        // the input itself shows, at its own alpha.
        if (Value(setting, "Mask_Source", "") == "Luma Key" && Value(setting, "Scope", "Person") == "Person" &&
            Value(setting, "Motion_Mode", "No Motion") == "No Motion" &&
            std::stof(Value(setting, "Edge_Smooth", "0.8")) <= 0.001f) {
            const std::string b = CompareHalfAlpha(runs[ClipKind::Keyed], runs[ClipKind::HalfAlpha]);
            if (!b.empty()) {
                ADD_FAILURE() << "keyed dancer against half alpha, " << Describe(setting) << ": invariant " << b;
                ++failures;
            }
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf(
        "sweep: %zu settings x %zu clips = %d cells, %zu frames at %dx%d, %d broken, %.1f s (%.1f s drawing); "
        "the farthest covered pixel was %.0f %% of the reach from the figure\n",
        settings.size(), std::size(kClips), cells, frames, z.w, z.h, failures, seconds, renderSeconds,
        100.0 * g_farthestShare);
}

// ---- Figures: frame rates and sizes -----------------------------------------------------

// How far apart two frames are: the mean over pixels of the largest premultiplied channel
// difference, in 8-bit steps, and the share of pixels that differ by more than a step of 8.
struct Distance {
    double meanSteps = 0.0;
    double shareAbove8 = 0.0;
};

Distance Compare(const Frame& a, const Frame& b) {
    Distance d;
    const size_t n = a.px.size() / 4;
    for (size_t i = 0; i < n; ++i) {
        float m = 0.0f;
        for (int c = 0; c < 4; ++c) m = std::max(m, std::fabs(a.px[i * 4 + c] - b.px[i * 4 + c]));
        d.meanSteps += 255.0 * m;
        d.shareAbove8 += 255.0f * m > 8.0f;
    }
    d.meanSteps /= n;
    d.shareAbove8 /= n;
    return d;
}

// A frame w x h box-filtered down by a whole factor.
Frame Shrink(const Frame& f, int w, int h, int factor) {
    const int sw = w / factor, sh = h / factor;
    Frame out;
    out.px.assign(static_cast<size_t>(sw) * sh * 4, 0.0f);
    for (int y = 0; y < sh * factor; ++y)
        for (int x = 0; x < sw * factor; ++x)
            for (int c = 0; c < 4; ++c)
                out.px[(static_cast<size_t>(y / factor) * sw + x / factor) * 4 + c] +=
                    f.px[(static_cast<size_t>(y) * w + x) * 4 + c] / (factor * factor);
    return out;
}

// The same clip at 30, 60, 120 and 144 frames per second, compared with 60 at equal host
// times; then 640 x 360 against 1920 x 1080 brought down to it. Figures to read, not limits:
// the checks fail only when a render fails.
TEST_F(Sweep, FiguresForFrameRatesAndSizes) {
    if (!FullSweep()) GTEST_SKIP() << "QV_SWEEP=full (./run sweep) prints these figures";
    const int w = 192, h = 108;
    const double times[] = {0.5, 1.0, 1.5, 2.0};
    const double rates[] = {30.0, 60.0, 120.0, 144.0};
    const std::vector<std::pair<const char*, Settings>> variants = {
        {"defaults", {}},
        {"Edge Smooth 0 (no stabiliser, no field smoothing)", {{"Edge_Smooth", "0"}}},
        {"Inertia 0 (no spring)", {{"Inertia", "0"}}},
        {"Edge Smooth 0 and Inertia 0", {{"Edge_Smooth", "0"}, {"Inertia", "0"}}},
    };
    std::printf("frame rates: the keyed dancer at %dx%d, each rate against 60 fps at host times 0.5, 1, 1.5 and 2 s\n",
                w, h);
    std::printf("  %-50s %14s %14s %14s\n", "settings", "30 fps", "120 fps", "144 fps");
    for (const auto& [name, settings] : variants) {
        std::map<double, std::vector<Frame>> byRate;
        for (double fps : rates) {
            std::set<int> wanted;
            for (double t : times) wanted.insert(static_cast<int>(std::lround(t * fps)));
            const int frames = *wanted.rbegin() + 1;
            Rendered run =
                Render(ClipKind::Keyed, settings, w, h, frames, fps, [&](int f) { return wanted.count(f) > 0; });
            ASSERT_EQ(run.frames.size(), std::size(times));
            byRate[fps] = std::move(run.frames);
        }
        std::printf("  %-50s", name);
        for (double fps : {30.0, 120.0, 144.0}) {
            Distance sum;
            for (size_t i = 0; i < std::size(times); ++i) {
                const Distance d = Compare(byRate[fps][i], byRate[60.0][i]);
                sum.meanSteps += d.meanSteps / std::size(times);
                sum.shareAbove8 += d.shareAbove8 / std::size(times);
            }
            std::printf("  %5.2f (%4.1f %%)", sum.meanSteps, 100.0 * sum.shareAbove8);
        }
        std::printf("\n");
    }
    std::printf("  (mean difference in 8-bit steps; in brackets the share of pixels more than 8 steps apart)\n");

    // Sizes: 1920 x 1080 brought down 3:1 against 640 x 360, at 30 fps after 1, 1.5 and 2 s.
    const int frames = 61;
    auto keep = [](int f) { return f == 30 || f == 45 || f == 60; };
    const Rendered small = Render(ClipKind::Keyed, {}, 640, 360, frames, 30.0, keep);
    const Rendered large = Render(ClipKind::Keyed, {}, 1920, 1080, frames, 30.0, keep);
    ASSERT_EQ(small.frames.size(), 3u);
    ASSERT_EQ(large.frames.size(), 3u);
    Distance sum;
    size_t coveredSmall = 0, coveredLarge = 0;
    for (size_t i = 0; i < 3; ++i) {
        const Frame shrunk = Shrink(large.frames[i], 1920, 1080, 3);
        const Distance d = Compare(small.frames[i], shrunk);
        sum.meanSteps += d.meanSteps / 3;
        sum.shareAbove8 += d.shareAbove8 / 3;
        coveredSmall += CoveredCount(small.frames[i]);
        coveredLarge += CoveredCount(shrunk);
    }
    std::printf(
        "sizes: the keyed dancer at 640x360 against 1920x1080 brought down 3:1, after 1, 1.5 and 2 s at 30 fps: "
        "%.2f steps (%.1f %% of pixels more than 8 apart); covered %.2f %% against %.2f %%\n",
        sum.meanSteps, 100.0 * sum.shareAbove8, 100.0 * coveredSmall / (3.0 * 640 * 360),
        100.0 * coveredLarge / (3.0 * 640 * 360));
}

}  // namespace
