// The uniforms of a composed program (the pre, state and cell-table programs and the main
// program for a cut table), resolved once, when the program is linked: the plug-in's standard
// and parameter uniforms, and those the engine sends beyond a declaration's table.
#pragma once

#include "engine/FrameValues.h"
#include "ffgl/FFGLShader.h"
#include "ffgl/ProgramUniforms.h"

namespace fx {

struct EngineUniforms {
    using Handle = ffglex::FFGLShader::Handle;
    static constexpr Handle kNone = ffglex::FFGLShader::kNoUniform;
    // Every composed program but the main ones, whose declaration sends these (maxUV is
    // among the standard ones).
    Handle fieldTexel = kNone, beatClock = kNone, preTexel = kNone;
};

struct ComposedUniforms {
    ffglqs::ProgramUniforms standard;
    EngineUniforms engine;
};

EngineUniforms ResolveEngineUniforms(ffglex::FFGLShader& program);

// What every composed program is sent beyond its declaration: maxUV, fieldTexel, the beat
// clock it runs at and, when the pre target is read, preTexel.
void SetComposedFrameUniforms(ffglex::FFGLShader& program, const ffglqs::ProgramUniforms& standard,
                              const EngineUniforms& engine, const FrameValues& f, float beatClock, bool withPreTexel);

}  // namespace fx
