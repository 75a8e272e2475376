// The effect's cell table: filled once a frame at the main pass's resolution, read by the
// main pass; its roots marked in the pre target's depth so the pre pass draws only where
// it is read; the main program built for a table cut short, compiled on first need.
#pragma once

#include <cstdint>

#include "engine/SharedTargets.h"
#include "engine/Sizes.h"
#include "engine/PassHandles.h"
#include "ffgl/FFGLShader.h"
#include "engine/effect/ComposedUniforms.h"

namespace fx {

struct CellTableState {
    ffglex::FFGLShader program;  // composed
    PassHandles handles;
    ffglex::FFGLShader rootMarksProgram;  // with the pre pass
    PassHandles rootMarksHandles;
    ffglex::FFGLShader cutMainProgram;  // composed, compiled on first need
    PassHandles cutMainHandles;
    ComposedUniforms uniforms;
    ComposedUniforms cutMainUniforms;

    // Filled and read within the frame, so instances of one context and size share it.
    SharedTarget* table = nullptr;
    CellTableLayout layout;  // this frame's, its size the table's
    // The effect's layout as last asked for, with the parameter version and aspect it was
    // asked for (version 0: never).
    CellTableLayout layoutFor;
    std::uint64_t layoutVersion = 0;
    double layoutAspect = 0.0;

    void Release();
};

}  // namespace fx
