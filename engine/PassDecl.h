// A pass declared as data: its program, the target it draws into, its inputs by unit, its
// uniforms bound to the frame's values, and how its history moves on after the draw.
// RunPassInFrame is the one runner of the recipe; the stages of RenderFrame (and the debris
// system) decide when a pass runs and make its targets, then hand its declaration to it.
#pragma once

#include <GL/glew.h>

#include "diag/PassCounts.h"
#include "engine/PassHandles.h"
#include "engine/FrameBindings.h"
#include "engine/Targets.h"
#include "ffgl/FFGLShader.h"
#include "ffgl/RenderTarget.h"

// The runner and its steps are inlined where a pass runs. A declaration is a constant there,
// so the compiler reads its entries and calls its functions directly instead of walking the
// table every frame: about a sixth of the engine's own work per frame, same GL calls.
#if defined(__GNUC__)
#define FX_PASS_INLINE __attribute__((always_inline)) inline
#else
#define FX_PASS_INLINE inline
#endif

namespace fx {

// A uniform's value: 1 to 4 floats, or one int.
struct UniformValue {
    float v[4];
    int count;
    bool isInt;
};
inline UniformValue Float1(float x) { return {{x, 0.0f, 0.0f, 0.0f}, 1, false}; }
inline UniformValue Float2(float x, float y) { return {{x, y, 0.0f, 0.0f}, 2, false}; }
// A size in texels or pixels, as a vec2.
inline UniformValue Float2(Size2 s) { return Float2(static_cast<float>(s.w), static_cast<float>(s.h)); }
inline UniformValue Float4(float x, float y, float z, float w) { return {{x, y, z, w}, 4, false}; }
inline UniformValue Int1(int x) { return {{static_cast<float>(x), 0.0f, 0.0f, 0.0f}, 1, true}; }

// A pass's declaration, for the context its functions read (a feature's StageContext,
// FrameContext.h).

template <class Context>
struct PassInputOf {
    GLuint unit = 0;
    const char* sampler = nullptr;
    GLuint (*texture)(const Context&) = nullptr;
};

template <class Context>
struct PassUniformOf {
    const char* name = nullptr;
    UniformValue (*value)(const Context&) = nullptr;
    // Sent only while this holds (null: always); otherwise the program keeps what it holds.
    bool (*when)(const Context&) = nullptr;
};

// Written field by field with the builders below, in the order the pass uses them:
//
//   static constexpr PassDecl kBlur = PassDecl::Named("blur", BlurProgram, BlurTarget)
//                                         .Reads(kUnitCurrent, "src", FieldA)
//                                         .Sets("dir", BlurDirection);
//
// A declaration is a constant: a list that overflows stops the build.
template <class Context>
struct PassDeclOf {
    static constexpr int kMaxInputs = kMaxPassInputs;
    static constexpr int kMaxUniforms = kMaxPassUniforms;
    static constexpr int kMaxFlips = 2;

    using ProgramFn = PassProgram (*)(const Context&);
    using TargetFn = const ffglex::RenderTarget* (*)(const Context&);
    using TextureFn = GLuint (*)(const Context&);
    using ValueFn = UniformValue (*)(const Context&);
    using WhenFn = bool (*)(const Context&);
    using BeforeDrawFn = void (*)(const Context&, ffglex::FFGLShader&);
    using AfterDrawFn = void (*)(const Context&);
    using PairFn = TargetPair& (*)(const Context&);
    using WarmUpFn = WarmUp& (*)(const Context&);

    const char* name = nullptr;
    ProgramFn program = nullptr;
    // The target drawn into over its whole extent; null draws into the framebuffer bound
    // at the call (the host's) over the viewport the runner is given.
    TargetFn target = nullptr;
    PassInputOf<Context> inputs[kMaxInputs] = {};        // ends at the first entry without a sampler
    PassUniformOf<Context> uniforms[kMaxUniforms] = {};  // ends at the first entry without a name
    // Uniforms beyond the table (the composed programs' standard and parameter uniforms,
    // a debris material's row), and work right around the draw (the effect's hooks).
    BeforeDrawFn beforeDraw = nullptr;
    AfterDrawFn afterDraw = nullptr;
    // After the draw: the pairs whose index flips and the warm-up counter that steps.
    PairFn flips[kMaxFlips] = {};
    WarmUpFn warmUp = nullptr;

    static constexpr PassDeclOf Named(const char* passName, ProgramFn programOf, TargetFn targetOf) {
        PassDeclOf d;
        d.name = passName;
        d.program = programOf;
        d.target = targetOf;
        return d;
    }
    // Binds the texture on `unit` and points `sampler` at it.
    constexpr PassDeclOf Reads(GLuint unit, const char* sampler, TextureFn texture) const {
        PassDeclOf d = *this;
        int i = 0;
        while (d.inputs[i].sampler != nullptr) ++i;
        d.inputs[i] = PassInputOf<Context>{unit, sampler, texture};
        return d;
    }
    constexpr PassDeclOf Sets(const char* uniform, ValueFn value) const { return SetsWhen(uniform, nullptr, value); }
    // A uniform of a feature that may be off: sent only in the frames where `when` holds.
    constexpr PassDeclOf SetsWhen(const char* uniform, WhenFn when, ValueFn value) const {
        PassDeclOf d = *this;
        int i = 0;
        while (d.uniforms[i].name != nullptr) ++i;
        d.uniforms[i] = PassUniformOf<Context>{uniform, value, when};
        return d;
    }
    constexpr PassDeclOf BeforeDraw(BeforeDrawFn f) const {
        PassDeclOf d = *this;
        d.beforeDraw = f;
        return d;
    }
    constexpr PassDeclOf AfterDraw(AfterDrawFn f) const {
        PassDeclOf d = *this;
        d.afterDraw = f;
        return d;
    }
    constexpr PassDeclOf Flips(PairFn pair) const {
        PassDeclOf d = *this;
        int i = 0;
        while (d.flips[i] != nullptr) ++i;
        d.flips[i] = pair;
        return d;
    }
    constexpr PassDeclOf WarmsUp(WarmUpFn counter) const {
        PassDeclOf d = *this;
        d.warmUp = counter;
        return d;
    }
};

namespace detail {

// The declaration's handles in its program, resolved when it first runs after the program
// was linked. Its samplers are pointed at their units then too: a sampler stays on the unit
// its declaration gives it, so later frames only bind textures. (The composed programs'
// samplers sit on these units from linking.)
template <class Context>
FX_PASS_INLINE const PassHandles& DeclHandles(const PassDeclOf<Context>& d, const PassProgram& run) {
    PassHandles& h = run.handles;
    if (h.program != &run.program || h.link != run.program.Link()) {
        ffglex::FFGLShader& program = run.program;
        h = PassHandles{};
        h.program = &program;
        h.link = program.Link();
        for (int i = 0; i < kMaxPassInputs && d.inputs[i].sampler != nullptr; ++i) {
            program.SetSamplerUnit(program.Resolve(d.inputs[i].sampler), static_cast<int>(d.inputs[i].unit));
        }
        for (int i = 0; i < kMaxPassUniforms && d.uniforms[i].name != nullptr; ++i) {
            h.uniforms[i] = program.Resolve(d.uniforms[i].name);
        }
    }
    return h;
}

// Calls bind(index, input, texture) for every input that binds a texture this time; a
// missing texture (name 0) is bound too, leaving its unit empty so the sampler reads 0.
template <class Context, class Bind>
FX_PASS_INLINE void BindDeclInputs(const PassDeclOf<Context>& d, const Context& c, Bind bind) {
    for (int i = 0; i < PassDeclOf<Context>::kMaxInputs; ++i) {
        const PassInputOf<Context>& in = d.inputs[i];
        if (in.sampler == nullptr) {
            break;
        }
        const GLuint texture = in.texture(c);
        if (texture != kNotBound) {
            bind(i, in, texture);
        }
    }
}

template <class Context>
FX_PASS_INLINE void SetDeclUniforms(const PassDeclOf<Context>& d, const Context& c, ffglex::FFGLShader& program,
                                    const PassHandles& handles) {
    for (int i = 0; i < PassDeclOf<Context>::kMaxUniforms; ++i) {
        const PassUniformOf<Context>& u = d.uniforms[i];
        if (u.name == nullptr) {
            break;
        }
        if (u.when != nullptr && !u.when(c)) {
            continue;
        }
        const UniformValue v = u.value(c);
        const ffglex::FFGLShader::Handle handle = handles.uniforms[i];
        if (v.isInt) {
            program.SetIntAt(handle, static_cast<int>(v.v[0]));
        } else {
            program.SetAt(handle, v.count, v.v[0], v.v[1], v.v[2], v.v[3]);
        }
    }
}

}  // namespace detail

// The one runner of the pass recipe, within an open `frame`: bind the target (or the frame's output
// framebuffer, normally the host's, over `viewport`), the program and the inputs on their
// units, set the uniforms, draw the quad (counted by FX_PASS_COUNTS, diag/PassCounts.h). Only
// what differs from the pass before is bound, and the bindings are left to the frame's end.
template <class Context, class Quad>
FX_PASS_INLINE void RunPassInFrame(const PassDeclOf<Context>& d, const Context& c, const GLint viewport[4],
                                   const Quad& quad, FrameBindings& frame) {
    const PassProgram run = d.program(c);
    ffglex::FFGLShader& program = run.program;
    const ffglex::RenderTarget* target = d.target(c);
    if (target != nullptr) {
        frame.DrawFramebuffer(target->fbo);
        frame.Viewport(0, 0, target->width, target->height);
    } else {
        frame.OutputFramebuffer();
        frame.Viewport(viewport[0], viewport[1], viewport[2], viewport[3]);
    }
    frame.Program(program.GetGLID());
    const PassHandles& handles = detail::DeclHandles(d, run);
    detail::BindDeclInputs(
        d, c, [&frame](int, const PassInputOf<Context>& in, GLuint texture) { frame.Texture(in.unit, texture); });
    detail::SetDeclUniforms(d, c, program, handles);
    if (d.beforeDraw != nullptr) {
        d.beforeDraw(c, program);
    }
    frame.VertexArray(quad.VertexArray());
    diag::BeginPassCount(d.name, program.GetGLID(), target != nullptr ? target->width : viewport[2],
                         target != nullptr ? target->height : viewport[3]);
    quad.DrawBound();
    diag::EndPassCount();
    if (d.afterDraw != nullptr) {
        d.afterDraw(c);
    }
}

}  // namespace fx
