// The effect's own passes: the pre pass into its target, and the main pass with the
// uniforms the composed programs share.
#pragma once

#include "engine/Sizes.h"
#include "ffgl/FFGLShader.h"
#include "ffgl/ProgramUniforms.h"
#include "ffgl/RenderTarget.h"

namespace fx {

struct PreState {
    ffglex::FFGLShader program;  // composed
    ffglqs::ProgramUniforms uniforms;
    ffglex::RenderTarget target;
    Size2 size;

    void Release();
};

}  // namespace fx
