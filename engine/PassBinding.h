// The binding every pass draws in: target, viewport, program and input textures as scopes,
// and the fixed texture units of the composed programs, named by what they carry.
#pragma once

#include <GL/glew.h>

#include <initializer_list>
#include <optional>

#include "engine/FrameBindings.h"
#include "ffgl/FFGLShader.h"
#include "ffgl/RenderTarget.h"
#include "ffgl/Scoped.h"

namespace fx {

// Fixed texture units of the composed programs (shared with the shader library).
enum TextureUnit : GLuint {
    kUnitInput = 0,
    kUnitMaskField = 1,
    kUnitMotionField = 3,
    kUnitPreTex = 4,
    kUnitPhysField = 5,
    kUnitRevealField = 6,
    kUnitQuietField = 7,
    kUnitStateTex = 8,
    kUnitEcho0 = 9,
    kUnitCellTable = 13,
    kUnitInertiaField = 15,
};

// Units of the internal passes, by role: the current picture or field a pass reads, the
// history it continues, and a third and fourth input.
enum PassUnit : GLuint {
    kUnitCurrent = 0,
    kUnitHistory = 1,
    kUnitThird = 2,
    kUnitFourth = 3,
};

// Sets every sampler of a composed program to its fixed unit above (once, after linking).
void PointSamplersAtUnits(ffglex::FFGLShader& program);

// A texture a pass reads: bound on `unit`, its sampler uniform set to that unit. A texture
// name of 0 leaves the unit empty and still points the sampler at it, so it reads 0.
struct PassTexture {
    GLuint unit;
    const char* sampler;
    GLuint texture;
};

// The fixed recipe of one pass, as scopes: bind the target (or stay on the framebuffer
// bound now, the host's), set the viewport, bind the program and the textures. Leaving
// the scope unbinds every texture from its unit, makes unit 0 active, unbinds the
// program and puts the host's framebuffers back, in that order.
class PassBinding {
public:
    PassBinding(const ffglex::RenderTarget* target, GLint x, GLint y, GLsizei w, GLsizei h,
                ffglex::FFGLShader& program, std::initializer_list<PassTexture> textures);
    ~PassBinding();
    PassBinding(const PassBinding&) = delete;
    PassBinding& operator=(const PassBinding&) = delete;

    // Binds one more texture after construction.
    void Bind(const PassTexture& t);
    // The same, with the sampler's handle in the pass's program already resolved.
    void Bind(const PassTexture& t, ffglex::FFGLShader::Handle sampler);

private:
    static constexpr int kMaxTextures = 16;
    std::optional<ffglex::ScopedFBOBinding> framebuffer_;
    std::optional<ffglex::ScopedShaderBinding> program_;
    ffglex::FFGLShader& shader_;
    GLuint units_[kMaxTextures] = {};
    int count_ = 0;
};

}  // namespace fx
