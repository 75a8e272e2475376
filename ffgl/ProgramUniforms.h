// The standard uniforms and the parameter uniforms of a program built on a plug-in's
// prelude, resolved once when the program is linked (Plugin::ResolveProgramUniforms).
#pragma once

#include <vector>

#include "ffgl/FFGLShader.h"

namespace ffglqs {

struct ProgramUniforms {
    using Handle = ffglex::FFGLShader::Handle;
    static constexpr Handle kNone = ffglex::FFGLShader::kNoUniform;
    Handle time = kNone, deltaTime = kNone, frame = kNone, resolution = kNone, bpm = kNone, phase = kNone;
    // Of the effect vertex shader and the header: the visible part of the input, its sampler.
    Handle maxUV = kNone, inputTexture = kNone;
    std::vector<Handle> params;  // one a parameter uniform, in the prelude's order
};

}  // namespace ffglqs
