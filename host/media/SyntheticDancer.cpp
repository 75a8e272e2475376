// Draws the dancer: a skeleton posed from the time, fleshed out with tapered capsules that are
// shaded as cylinders under one light, composited back to front with coverage from the
// distance to each shape (anti-aliasing without supersampling).
#include "host/media/SyntheticDancer.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

namespace host {
namespace {

constexpr float kPi = 3.14159265358979f;
// Lengths are in picture heights, so the figure keeps its proportions at any size.
constexpr float kThigh = 0.19f, kShin = 0.18f, kUpperArm = 0.12f, kForearm = 0.11f;
constexpr float kTorso = 0.25f, kNeck = 0.04f, kHeadRadius = 0.062f;
constexpr float kShoulderHalf = 0.075f, kHipHalf = 0.042f, kFootLength = 0.055f;
constexpr float kGround = 0.05f;
// One step of the dance per beat at 120 bpm; the walk across the frame takes 8 seconds.
constexpr float kStepHz = 1.0f;
constexpr float kWalkPeriod = 8.0f;

struct Vec2 {
    float x, y;
};
Vec2 operator+(Vec2 a, Vec2 b) { return {a.x + b.x, a.y + b.y}; }
Vec2 operator-(Vec2 a, Vec2 b) { return {a.x - b.x, a.y - b.y}; }
Vec2 operator*(Vec2 a, float s) { return {a.x * s, a.y * s}; }
float Dot(Vec2 a, Vec2 b) { return a.x * b.x + a.y * b.y; }
float Length(Vec2 a) { return std::sqrt(Dot(a, a)); }

struct Rgb {
    float r, g, b;
};
Rgb Mix(Rgb a, Rgb b, float t) { return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t}; }
Rgb Scale(Rgb a, float s) { return {a.r * s, a.g * s, a.b * s}; }

float Clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }
float Smooth(float e0, float e1, float x) {
    const float t = Clamp01((x - e0) / (e1 - e0));
    return t * t * (3 - 2 * t);
}

// Where a point sits on a part: along its axis 0..1, across it -1..1, and the point itself.
struct Local {
    float along, across;
    Vec2 p;
};
using Painter = std::function<Rgb(const Local&)>;

// A limb, the torso or the head: a capsule whose radius runs from ra at a to rb at b.
struct Part {
    Vec2 a, b;
    float ra, rb;
    Painter paint;
};

// Joint at the end of a bone hanging at angle (0 = straight down, positive = towards +x).
Vec2 Bone(Vec2 from, float length, float angle) {
    return {from.x + length * std::sin(angle), from.y - length * std::cos(angle)};
}

class Canvas {
public:
    Canvas(int w, int h) : w_(w), h_(h), px_(static_cast<size_t>(w) * h * 4, 0.0f) {}

    void Draw(const Part& part) {
        const float scale = static_cast<float>(h_);  // pixels per picture height
        const float rMax = std::max(part.ra, part.rb);
        const float margin = rMax + 2.0f / scale;
        const int x0 = std::max(0, static_cast<int>(std::floor((std::min(part.a.x, part.b.x) - margin) * scale)));
        const int x1 = std::min(w_ - 1, static_cast<int>(std::ceil((std::max(part.a.x, part.b.x) + margin) * scale)));
        const int y0 = std::max(0, static_cast<int>(std::floor((std::min(part.a.y, part.b.y) - margin) * scale)));
        const int y1 = std::min(h_ - 1, static_cast<int>(std::ceil((std::max(part.a.y, part.b.y) + margin) * scale)));
        const Vec2 axis = part.b - part.a;
        const float axisLen2 = Dot(axis, axis);
        const float axisLen = std::sqrt(axisLen2);
        const Vec2 dir = axisLen > 0 ? axis * (1.0f / axisLen) : Vec2{0, 1};
        const Vec2 normal{-dir.y, dir.x};
        // Light from the upper left, in front of the figure.
        const float lx = -0.45f, ly = 0.55f, lz = 0.70f;
        for (int y = y0; y <= y1; ++y) {
            for (int x = x0; x <= x1; ++x) {
                const Vec2 p{(x + 0.5f) / scale, (y + 0.5f) / scale};
                const float h = axisLen2 > 0 ? Clamp01(Dot(p - part.a, axis) / axisLen2) : 0.0f;
                const float r = part.ra + (part.rb - part.ra) * h;
                const Vec2 offset = p - (part.a + axis * h);
                const float dist = Length(offset);
                const float coverage = Clamp01(0.5f - (dist - r) * scale);
                if (coverage <= 0.0f) continue;
                // Cylinder shading: the surface normal tilts towards the outline.
                const float t = std::min(dist / r, 1.0f);
                const float nz = std::sqrt(std::max(0.0f, 1.0f - t * t));
                const float nx = dist > 0 ? offset.x / dist * t : 0.0f;
                const float ny = dist > 0 ? offset.y / dist * t : 0.0f;
                const float lambert = std::max(0.0f, nx * lx + ny * ly + nz * lz);
                const float shade = 0.35f + 0.75f * lambert;
                const Local local{h, Dot(offset, normal) / r, p};
                const Rgb base = part.paint(local);
                // The canvas is stored bottom row first, like GL; flipped when handed out.
                float* d = &px_[(static_cast<size_t>(y) * w_ + x) * 4];
                const float rgb[3] = {Clamp01(base.r * shade), Clamp01(base.g * shade), Clamp01(base.b * shade)};
                for (int c = 0; c < 3; ++c) d[c] = rgb[c] * coverage + d[c] * (1 - coverage);
                d[3] = coverage + d[3] * (1 - coverage);
            }
        }
    }

    Image ToImage() const {
        Image img;
        img.Allocate(w_, h_);
        for (int y = 0; y < h_; ++y) {
            const int row = h_ - 1 - y;  // PNG order: top row first
            for (int x = 0; x < w_; ++x) {
                const float* s = &px_[(static_cast<size_t>(y) * w_ + x) * 4];
                std::uint8_t* d = img.Pixel(x, row);
                const float a = Clamp01(s[3]);
                d[3] = static_cast<std::uint8_t>(std::lround(a * 255.0f));
                for (int c = 0; c < 3; ++c)
                    // Premultiplied colour never exceeds its alpha, also after rounding.
                    d[c] = static_cast<std::uint8_t>(std::min<long>(std::lround(Clamp01(s[c]) * 255.0f), d[3]));
            }
        }
        return img;
    }

private:
    int w_, h_;
    std::vector<float> px_;
};

}  // namespace

Image RenderDancer(int width, int height, int frame, double fps) {
    Canvas canvas(std::max(width, 1), std::max(height, 1));
    const float t = static_cast<float>(fps > 0 ? frame / fps : 0.0);
    const float aspect = static_cast<float>(width) / static_cast<float>(std::max(height, 1));
    const float beat = 2.0f * kPi * kStepHz * t;
    // Pixel-wide edges for inner details, in picture heights.
    const float px = 1.0f / static_cast<float>(std::max(height, 1));

    // Walk to and fro across the frame, bobbing on every step.
    const float travel = std::max(0.0f, aspect * 0.5f - 0.32f);  // arms stay in frame
    const float hipX = aspect * 0.5f + travel * std::sin(2.0f * kPi * t / kWalkPeriod);
    const float bob = 0.018f * std::fabs(std::sin(beat));
    const float legSwing = 0.38f * std::sin(beat);
    const float kneeL = 0.25f + 0.35f * std::max(0.0f, std::sin(beat));
    const float kneeR = 0.25f + 0.35f * std::max(0.0f, -std::sin(beat));
    const Vec2 hip{hipX, kGround + (kThigh + kShin) * 0.97f + bob};
    const float lean = 0.05f * std::sin(beat * 0.5f);
    const Vec2 neck = hip + Vec2{kTorso * std::sin(lean), kTorso * std::cos(lean)};
    const Vec2 head = neck + Vec2{0.01f * std::sin(beat), kNeck + kHeadRadius * 0.9f};

    // Arms swing up and down in opposition: a dance, not a march.
    const float armL = 0.5f + 0.9f * (0.5f + 0.5f * std::sin(beat));
    const float armR = 0.5f + 0.9f * (0.5f + 0.5f * std::sin(beat + kPi));
    const float elbowL = 0.6f + 0.5f * std::sin(beat * 0.5f);
    const float elbowR = 0.6f + 0.5f * std::cos(beat * 0.5f);

    const Vec2 shoulderL = neck + Vec2{-kShoulderHalf, -0.02f};
    const Vec2 shoulderR = neck + Vec2{kShoulderHalf, -0.02f};
    const Vec2 elbowPosL = Bone(shoulderL, kUpperArm, -armL);
    const Vec2 elbowPosR = Bone(shoulderR, kUpperArm, armR);
    const Vec2 handL = Bone(elbowPosL, kForearm, -armL - elbowL);
    const Vec2 handR = Bone(elbowPosR, kForearm, armR + elbowR);

    const Vec2 hipL = hip + Vec2{-kHipHalf, 0};
    const Vec2 hipR = hip + Vec2{kHipHalf, 0};
    const Vec2 kneePosL = Bone(hipL, kThigh, -0.06f + legSwing);
    const Vec2 kneePosR = Bone(hipR, kThigh, 0.06f - legSwing);
    const Vec2 ankleL = Bone(kneePosL, kShin, -0.06f + legSwing - kneeL);
    const Vec2 ankleR = Bone(kneePosR, kShin, 0.06f - legSwing - kneeR);

    const Rgb skin{0.93f, 0.74f, 0.60f}, hair{0.22f, 0.13f, 0.07f}, dark{0.08f, 0.05f, 0.05f};
    const Rgb shirt{0.82f, 0.22f, 0.18f}, stripe{0.95f, 0.92f, 0.85f};
    const Rgb trousers{0.18f, 0.27f, 0.58f}, shoe{0.12f, 0.10f, 0.09f}, belt{0.25f, 0.16f, 0.08f};

    // Horizontal stripes across the shirt, anti-aliased over one pixel.
    const Painter shirtPaint = [=](const Local& l) {
        const float phase = std::fabs(std::fmod((l.p.y - hip.y) / 0.045f, 1.0f));
        const float edge = px / 0.045f;
        const float band = Smooth(0.55f - edge, 0.55f + edge, phase) * (1 - Smooth(0.85f - edge, 0.85f + edge, phase));
        return Mix(shirt, stripe, band);
    };
    const Painter torsoPaint = [=](const Local& l) {
        // Trousers below the hip line, a belt just above it, a dark placket down the middle.
        const float y = l.p.y - hip.y;
        const float beltBand = Smooth(-px, px, y) * (1 - Smooth(0.018f - px, 0.018f + px, y));
        const float placket = 1 - Smooth(0.06f, 0.06f + 0.15f, std::fabs(l.across));
        Rgb c = shirtPaint(l);
        c = Mix(c, Scale(shirt, 0.55f), placket * 0.7f);
        c = Mix(c, belt, beltBand);
        return Mix(trousers, c, Smooth(-px, px, y));
    };
    // Creases run diagonally across the trousers; the cuff darkens towards the shoe.
    const Painter legPaint = [=](const Local& l) {
        const float crease = std::fabs(std::fmod(l.along * 5.0f + l.across * 0.6f + 10.0f, 1.0f) - 0.5f);
        const float line = 1 - Smooth(0.03f, 0.09f, crease);
        return Scale(trousers, 1.0f - 0.45f * line - 0.2f * Smooth(0.7f, 1.0f, l.along));
    };
    const Painter skinPaint = [=](const Local&) { return skin; };
    const Painter shoePaint = [=](const Local&) { return shoe; };
    const Painter headPaint = [=](const Local& l) {
        const Vec2 q = l.p - head;
        const float r = kHeadRadius;
        // Hair: the top of the head, with a fringe line that tilts with the head.
        const float hairLine = Smooth(r * 0.15f - px, r * 0.15f + px, q.y + 0.25f * q.x);
        Rgb c = Mix(skin, hair, hairLine);
        auto dot = [&](Vec2 centre, float radius) { return 1 - Smooth(radius - px, radius + px, Length(q - centre)); };
        const float eyes = std::max(dot({-0.35f * r, -0.05f * r}, 0.12f * r), dot({0.35f * r, -0.05f * r}, 0.12f * r));
        // The mouth: a short arc below the eyes.
        const float mouthDist = std::fabs(Length(q - Vec2{0, 0.05f * r}) - 0.55f * r);
        const float mouth = (q.y < -0.35f * r && std::fabs(q.x) < 0.3f * r)
                                ? 1 - Smooth(0.05f * r - px, 0.05f * r + px, mouthDist)
                                : 0.0f;
        const float nose = dot({0.0f, -0.25f * r}, 0.07f * r) * 0.5f;
        c = Mix(c, dark, std::max({eyes, mouth, nose}));
        return c;
    };

    const float thighR = 0.040f, shinR = 0.030f, upperArmR = 0.028f, forearmR = 0.022f;
    const std::vector<Part> parts = {
        // Back to front: left leg and arm behind the torso, the right ones in front.
        {hipL, kneePosL, thighR, shinR + 0.004f, legPaint},
        {kneePosL, ankleL, shinR + 0.004f, shinR - 0.004f, legPaint},
        {ankleL, ankleL + Vec2{-kFootLength, -0.01f}, 0.018f, 0.015f, shoePaint},
        {shoulderL, elbowPosL, upperArmR, forearmR + 0.003f, shirtPaint},
        {elbowPosL, handL, forearmR, forearmR - 0.004f, skinPaint},
        {handL, handL, 0.022f, 0.022f, skinPaint},
        {neck, head, 0.022f, 0.022f, skinPaint},
        {hip, neck + Vec2{0, -0.03f}, 0.072f, 0.088f, torsoPaint},
        {hipR, kneePosR, thighR, shinR + 0.004f, legPaint},
        {kneePosR, ankleR, shinR + 0.004f, shinR - 0.004f, legPaint},
        {ankleR, ankleR + Vec2{kFootLength, -0.01f}, 0.018f, 0.015f, shoePaint},
        {shoulderR, elbowPosR, upperArmR, forearmR + 0.003f, shirtPaint},
        {elbowPosR, handR, forearmR, forearmR - 0.004f, skinPaint},
        {handR, handR, 0.022f, 0.022f, skinPaint},
        {head, head, kHeadRadius, kHeadRadius, headPaint},
    };
    for (const Part& part : parts) canvas.Draw(part);
    return canvas.ToImage();
}

}  // namespace host
