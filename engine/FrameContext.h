// What a feature is given of the frame: the frame's values (with what the stages before it
// made), the frame's bindings, the quad, the one record of failures, the speed-ups and the few
// services of the plug-in it may call (FrameHost). A feature never sees FXBase or another
// feature: what it needs of another comes through the values, by meaning.
#pragma once

#include <GL/glew.h>

#include <cstdint>
#include <string>

#include "engine/FeatureFailures.h"
#include "engine/FrameBindings.h"
#include "engine/FrameValues.h"
#include "engine/PassDecl.h"
#include "engine/SpeedUps.h"
#include "engine/TextureUnits.h"
#include "ffgl/FFGLScreenQuad.h"
#include "ffgl/FFGLShader.h"
#include "ffgl/ProgramUniforms.h"

namespace fx {

// What the plug-in lends the features: composed programs built and sent their standard and
// parameter uniforms as the SDK layer does its main one, the effect's cell table layout, and
// the effect's hooks around the main draw.
class FrameHost {
public:
    // Builds a composed program (the header and parameter uniforms in front) and resolves
    // its standard and parameter uniforms; false when it fails.
    virtual bool CompileComposed(ffglex::FFGLShader& program, const std::string& source,
                                 ffglqs::ProgramUniforms& standard) = 0;
    virtual void SendComposedUniforms(ffglex::FFGLShader& program, const ffglqs::ProgramUniforms& standard,
                                      Size2 resolution) = 0;
    // The effect's cell table for a picture of this aspect, and the version of the parameter
    // values it follows.
    virtual std::uint64_t ParameterVersion() const = 0;
    virtual CellTableLayout CellTableLayoutFor(double aspect) const = 0;
    virtual void BeforeMainDraw(GLuint program) = 0;
    virtual void AfterMainDraw() = 0;

protected:
    ~FrameHost() = default;
};

struct FrameContext {
    FrameValues& f;
    FrameBindings& bindings;
    const ffglex::FFGLScreenQuad& quad;
    FeatureFailures& failures;
    const SpeedUps& speedUps;
    FrameHost& host;
};

// What a feature's pass declarations read: the feature itself (its own state), the frame,
// and for passes run more than once a frame (map rounds, state iterations, echo slots) the
// round.
template <class Feature>
struct StageContext {
    Feature& m;
    const FrameContext& frame;
    const FrameValues& f;
    int round;
};

// Reads several features' declarations share, for a feature's context C.
template <class C>
struct StageReads {
    static UniformValue Texel(const Size2& s) {
        return Float2(1.0f / static_cast<float>(s.w), 1.0f / static_cast<float>(s.h));
    }
    static UniformValue MaxUV(const C& c) { return Float2(c.f.maxU, c.f.maxV); }
    static UniformValue FieldTexel(const C& c) { return Float2(kFieldTexelX, c.f.FieldTexelY()); }
    // The current input: the host's, or the stabilised copy once the stabiliser ran.
    static GLuint CurrentInput(const C& c) { return c.f.input; }
    static GLuint MaskField(const C& c) { return c.f.maskField; }
    static GLuint PhysField(const C& c) { return c.f.physField; }
    static const ffglex::RenderTarget* OutputFramebuffer(const C&) { return nullptr; }
    // Before a marking pass: the target's depth starts at the farthest.
    static void ClearDepthToFarthest(const C&, ffglex::FFGLShader&) {
        static const GLfloat kFarthest = 1.0f;
        glClearBufferfv(GL_DEPTH, 0, &kFarthest);
    }
    static UniformValue PreTexel(const C& c) { return Texel(c.f.preSize); }
    static bool PreOn(const C& c) { return c.f.preOn; }
    // What every composed program is sent beyond its own uniforms, added to its declaration
    // `d`: maxUV, fieldTexel, the beat clock it runs at and, while the pre target is made,
    // preTexel.
    template <class Decl>
    static constexpr Decl ComposedFrame(const Decl& d, UniformValue (*beatClock)(const C&)) {
        return d.Sets("maxUV", MaxUV)
            .Sets("fieldTexel", FieldTexel)
            .Sets("beatClock", beatClock)
            .SetsWhen("preTexel", PreOn, PreTexel);
    }
    static UniformValue BeatClock(const C& c) { return Float1(c.f.beatClock); }
    static UniformValue BeatClockBeforeMain(const C& c) { return Float1(c.f.beatClockBeforeMain); }
    // The program a declaration runs, held in the feature's member `Slot`, with the handles
    // of its declaration `I` there.
    template <auto Slot, int I = 0>
    static PassProgram Held(const C& c) {
        return (c.m.*Slot).Run(I);
    }
};

// A cell table layout's bands, as cellBandStart and cellBandRows.
inline UniformValue BandStart(const CellTableLayout& l) {
    return Float4(l.bandStart[0], l.bandStart[1], l.bandStart[2], l.bandStart[3]);
}
inline UniformValue BandRows(const CellTableLayout& l) {
    return Float4(l.bandRows[0], l.bandRows[1], l.bandRows[2], l.bandRows[3]);
}

// Runs one of a feature's declarations within the open frame (RunPassInFrame), then flips its
// pairs and steps its warm-up counter.
template <class Feature>
FX_PASS_INLINE void RunStagePass(const PassDeclOf<StageContext<Feature>>& d, Feature& m, const FrameContext& frame,
                                 int round = 0) {
    const StageContext<Feature> c{m, frame, frame.f, round};
    RunPassInFrame(d, c, frame.f.hostViewport, frame.quad, frame.bindings);
    for (const auto pair : d.flips) {
        if (pair != nullptr) {
            pair(c).Flip();
        }
    }
    if (d.warmUp != nullptr) {
        d.warmUp(c).Step();
    }
}

// While it lasts, the passes that draw into the output framebuffer draw into `target` instead.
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

// Edge_Smooth at or below this switches the stabiliser and the mask smoothing off.
constexpr float kSmoothingOn = 0.001f;

}  // namespace fx
