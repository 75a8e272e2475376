// What the feature modules' pass declarations share: the runner FXBase::RunPass, the inputs
// and values several passes read, and the engine's switches they consult (PassReads, a
// nested class of FXBase that each module's declarations derive from).
#pragma once

#include <algorithm>

#include "engine/FXBase.h"

namespace fx {

// Edge_Smooth at or below this switches the stabiliser and the mask smoothing off.
constexpr float kSmoothingOn = 0.001f;

// While it lasts, the passes that draw into the host framebuffer draw into `target` instead.
class OutputRedirect {
public:
    OutputRedirect(FrameBindings& bindings, const ffglex::RenderTarget& target) : bindings_(bindings) {
        bindings_.RedirectOutput(target.fbo);
    }
    ~OutputRedirect() { bindings_.OutputToHost(); }
    OutputRedirect(const OutputRedirect&) = delete;
    OutputRedirect& operator=(const OutputRedirect&) = delete;

private:
    FrameBindings& bindings_;
};

}  // namespace fx

struct FXBase::PassReads {
    using PassContext = fx::PassContext;
    using PassDecl = fx::PassDecl;
    using UniformValue = fx::UniformValue;
    using Size2 = fx::Size2;

    static fx::UniformValue Texel(const fx::Size2& s) {
        return fx::Float2(1.0f / static_cast<float>(s.w), 1.0f / static_cast<float>(s.h));
    }

    static fx::UniformValue MaxUV(const fx::PassContext& c) { return fx::Float2(c.f.maxU, c.f.maxV); }

    static fx::UniformValue FieldTexel(const fx::PassContext& c) {
        return fx::Float2(fx::kFieldTexelX, c.f.FieldTexelY());
    }

    // The current input: the host's, or the stabilised copy once the stabiliser ran.
    static GLuint CurrentInput(const fx::PassContext& c) { return c.f.input; }

    static GLuint MaskField(const fx::PassContext& c) { return c.pipe.fields.maskSmooth.Newest().texture; }

    static GLuint PhysField(const fx::PassContext& c) { return c.pipe.fields.phys.Newest().texture; }

    static const ffglex::RenderTarget* HostFramebuffer(const fx::PassContext&) { return nullptr; }

    // Before a marking pass: the target's depth starts at the farthest.
    static void ClearDepthToFarthest(const fx::PassContext&, ffglex::FFGLShader&) {
        static const GLfloat kFarthest = 1.0f;
        glClearBufferfv(GL_DEPTH, 0, &kFarthest);
    }

    static FXBase& E(const fx::PassContext& c) { return c.engine; }
    static bool WithPre(const fx::PassContext& c) { return E(c).preOn && !c.pipe.failures.Off(fx::Feature::kPre); }
    static GLuint MotionFieldIfOn(const fx::PassContext& c) {
        return E(c).motionHistoryOn ? c.pipe.fields.motionHist.Newest().texture : fx::kNotBound;
    }
    static int EchoCount(const fx::PassContext& c) { return std::clamp(E(c).historyCount, 0, fx::kMaxEchoSlots); }
    static bool EchoOn(const fx::PassContext& c) {
        return EchoCount(c) > 0 && !c.pipe.failures.Off(fx::Feature::kEcho);
    }
    static bool StateOn(const fx::PassContext& c) { return E(c).stateOn && !c.pipe.failures.Off(fx::Feature::kState); }

    // The main pass: the composed program over the host framebuffer, or into the scene
    // target (blit) or debrisScene (debris) at the render size.
    static const ffglex::RenderTarget* MainTarget(const fx::PassContext& c) {
        switch (c.f.path) {
            case fx::OutputPath::kBlit: return &c.pipe.output.sceneTarget->target;
            case fx::OutputPath::kDebris: return E(c).debris.SceneTarget();
            // The copy path draws at the host's viewport into the scene target, which the
            // frame redirects the output to: the same window position as in the host
            // framebuffer, so the same interpolated coordinates.
            case fx::OutputPath::kCopy:
            case fx::OutputPath::kDirect: break;
        }
        return nullptr;
    }
    // The engine's target the main pass draws into, if any.
    static const ffglex::RenderTarget* OwnMainTarget(const fx::PassContext& c) {
        return c.f.path == fx::OutputPath::kCopy ? &c.pipe.output.sceneTarget->target : MainTarget(c);
    }
};

// Inlined into each stage, where `d` is one of the modules' declarations.
FX_PASS_INLINE void FXBase::RunPass(const fx::PassDecl& d, const fx::FrameValues& f, int round) {
    const fx::PassContext c{*this, pipe, f, round};
    fx::RunPassInFrame(d, c, f.hostViewport, quad, pipe.bindings);
    for (const fx::PassDecl::PairFn pair : d.flips) {
        if (pair != nullptr) {
            pair(c).Flip();
        }
    }
    if (d.warmUp != nullptr) {
        d.warmUp(c).Step();
    }
}
