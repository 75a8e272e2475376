// The quiet exit: a map of where no lookup of the effect can find the figure, the marking
// that keeps the main pass away from those pixels with the depth test, and the exact copy
// that brings the picture drawn that way into the host's framebuffer.
#pragma once

#include "engine/maps/FieldMap.h"
#include "engine/PassHandles.h"
#include "ffgl/FFGLShader.h"

namespace fx {

struct QuietExitState {
    ffglex::FFGLShader mapProgram;
    PassHandles mapHandles;
    ffglex::FFGLShader spreadProgram;
    PassHandles spreadHandles;
    ffglex::FFGLShader markProgram;
    PassHandles markHandles;
    ffglex::FFGLShader copyOutProgram;
    PassHandles copyOutHandles;
    // Member 0 holds the frame's map, member 1 the half-spread one (RGBA8, both).
    FieldMap maps;

    bool Compile();
    void Release();
};

}  // namespace fx
