// The effect's own passes: the pre pass into its target, and the main pass with the
// uniforms the composed programs share.
#pragma once

#include "engine/Sizes.h"
#include "engine/PassHandles.h"
#include "ffgl/FFGLShader.h"
#include "engine/effect/ComposedUniforms.h"
#include "ffgl/RenderTarget.h"

namespace fx {

struct PreState {
    ffglex::FFGLShader program;  // composed
    PassHandles handles;
    ComposedUniforms uniforms;
    ffglex::RenderTarget target;
    Size2 size;

    void Release();
};

// The main pass's declaration handles and the engine's uniforms in the plug-in's main program
// (its standard ones are the plug-in's, MainUniforms).
struct MainState {
    PassHandles handles;
    EngineUniforms uniforms;

    void Release();
};

}  // namespace fx
