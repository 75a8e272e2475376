// What the frame pipeline's tests share: CPU images with the GPU's sampler, one internal pass
// drawn on a fixture and read back, and an effect driven like a host drives it (its input
// texture, its float framebuffer, one frame under the GL state contract).
#pragma once

#include <gtest/gtest.h>

#include <GL/glew.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "engine/FXBase.h"
#include "host/client/PluginInstance.h"

namespace testsupport {

using Vec4 = std::array<float, 4>;

// ---- CPU side: images and the sampler the GPU uses (linear, clamp to edge) -------------

struct Img {
    int w = 0;
    int h = 0;
    std::vector<float> px;  // rgba, rows bottom-up

    Img() = default;
    Img(int width, int height) : w(width), h(height), px(static_cast<size_t>(width) * height * 4, 0.0f) {}
    Vec4 At(int x, int y) const {
        x = std::clamp(x, 0, w - 1);
        y = std::clamp(y, 0, h - 1);
        const float* p = &px[(static_cast<size_t>(y) * w + x) * 4];
        return {p[0], p[1], p[2], p[3]};
    }
    void Put(int x, int y, Vec4 v) { std::copy(v.begin(), v.end(), &px[(static_cast<size_t>(y) * w + x) * 4]); }
    Vec4 Sample(float u, float v) const {
        const float x = u * w - 0.5f;
        const float y = v * h - 0.5f;
        const int x0 = static_cast<int>(std::floor(x));
        const int y0 = static_cast<int>(std::floor(y));
        const float fx = x - x0;
        const float fy = y - y0;
        Vec4 r{};
        for (int c = 0; c < 4; ++c) {
            const float a = At(x0, y0)[c] * (1 - fx) + At(x0 + 1, y0)[c] * fx;
            const float b = At(x0, y0 + 1)[c] * (1 - fx) + At(x0 + 1, y0 + 1)[c] * fx;
            r[c] = a * (1 - fy) + b * fy;
        }
        return r;
    }
    // Texel centre of (x, y) in uv.
    float U(int x) const { return (x + 0.5f) / w; }
    float V(int y) const { return (y + 0.5f) / h; }
};

inline float Smoothstep(float e0, float e1, float x) {
    const float t = std::clamp((x - e0) / (e1 - e0), 0.0f, 1.0f);
    return t * t * (3.0f - 2.0f * t);
}

inline float Luma(float r, float g, float b) { return 0.299f * r + 0.587f * g + 0.114f * b; }

// Deterministic pseudo-random values in 0..1 for fixtures.
inline float Hash(int i) {
    unsigned int x = static_cast<unsigned int>(i) * 2654435761u + 12345u;
    x ^= x >> 13;
    x *= 0x5bd1e995u;
    x ^= x >> 15;
    return static_cast<float>(x & 0xffffu) / 65535.0f;
}

// ---- GPU side --------------------------------------------------------------------------

// The shared context, current (every GPU test here starts with it).
void Context();

// A float texture holding `img`, filtered linearly or not, clamped to its edge.
struct Texture {
    GLuint name = 0;
    Texture(const Img& img, bool linear);
    ~Texture();
    Texture(const Texture&) = delete;
    Texture& operator=(const Texture&) = delete;
};

Img ReadTarget(GLuint fbo, int w, int h);

struct PassInput {
    const char* sampler;
    const Img* img;
    bool linear;
};

// Draws one internal pass (kPassVS + fragment) into a w x h target (RGBA32F unless the pass's
// own target format matters) and reads back its colour output number `output` (0 or 1; with 1
// both outputs are drawn, each into its own target).
Img RunPass(const char* fragment, int w, int h, const std::vector<PassInput>& inputs,
            const std::function<void(ffglex::FFGLShader&)>& uniforms, int output = 0, GLenum format = GL_RGBA32F);

void ExpectNear(const Img& gpu, const Img& cpu, float tol, const char* what);

// ---- An effect driven like a host ------------------------------------------------------

// A host framebuffer in float, so that NaN and values outside 0..1 stay visible.
// In float unless the test models a host with an 8-bit framebuffer.
struct HostFrame {
    ffglex::RenderTarget target;
    int w, h;
    HostFrame(int width, int height, GLenum format = GL_RGBA32F) : w(width), h(height) {
        EXPECT_TRUE(target.Create(w, h, format));
    }
    Img Read() const { return ReadTarget(target.fbo, w, h); }
};

// The host's input: a texture and the process record that names it (RGBA8 and clamped
// to its edge, unless a host of other habits is modelled).
struct HostInput {
    GLuint name = 0;
    host::ProcessRecord process{{}, 0};
    bool mipmaps = false;

    // A picture of `w` x `h` texels inside a texture of `hw` x `hh` (the padding is opaque
    // white, which must never count), in 8 bits or float, with the wrap mode and the
    // mipmaps (read through a mipmap filter) the host chose.
    HostInput(int w, int h, int hw, int hh, GLenum format, GLint wrap, bool mips);
    explicit HostInput(const Img& img) : HostInput(img.w, img.h, img.w, img.h, GL_RGBA8, GL_CLAMP_TO_EDGE, false) {
        Update(img);
    }
    HostInput(const HostInput&) = delete;
    HostInput& operator=(const HostInput&) = delete;
    void Update(const Img& img);
    ~HostInput();
};

// One host frame: set time, bind the host framebuffer and viewport, process; what the frame
// left of the host's state contract broken goes to `violations`.
FFResult HostFrameCall(ffglqs::Plugin& effect, const HostFrame& frame, ProcessOpenGLStruct* process, double time,
                       std::vector<std::string>* violations = nullptr);

bool InitGL(ffglqs::Plugin& effect, int w, int h);

// The figure of the physics and full-frame tests: an opaque coloured disc on transparency.
Img Figure(int w, int h, float cx, float cy, float radius);

// Empty when every frame matches to the bit (a NaN against anything counts); else where the
// largest difference is.
std::string FirstDifference(const std::vector<Img>& a, const std::vector<Img>& b);

}  // namespace testsupport
