// The composed programs' engine uniforms: resolved once per link, sent in the frame.
#include "engine/ComposedUniforms.h"

namespace fx {

// The handles belong to this program as linked, so a new link needs a new call; they must not be
// used with another program.
EngineUniforms ResolveEngineUniforms(ffglex::FFGLShader& program) {
    EngineUniforms u;
    u.fieldTexel = program.Resolve("fieldTexel");
    u.beatClock = program.Resolve("beatClock");
    u.preTexel = program.Resolve("preTexel");
    return u;
}

void SetComposedFrameUniforms(ffglex::FFGLShader& program, const ffglqs::ProgramUniforms& standard,
                              const EngineUniforms& engine, const FrameValues& f, float beatClock, bool withPreTexel) {
    program.SetAt(standard.maxUV, 2, f.maxU, f.maxV);
    program.SetAt(engine.fieldTexel, 2, kFieldTexelX, f.FieldTexelY());
    program.SetAt(engine.beatClock, 1, beatClock);
    // The pre target's size is a divisor here, so the flag may be set only when both sides are
    // non-zero; 800 x 500 gives 0.00125 and 0.002.
    if (withPreTexel) {
        program.SetAt(engine.preTexel, 2, 1.0f / static_cast<float>(f.preSize.w),
                      1.0f / static_cast<float>(f.preSize.h));
    }
}

}  // namespace fx
