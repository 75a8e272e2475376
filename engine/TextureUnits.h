// The texture units the passes bind their inputs on: the fixed units of the composed
// programs, named by what they carry, and the internal passes' units by role.
#pragma once

#include <GL/glew.h>

#include "engine/FrameBindings.h"
#include "ffgl/FFGLShader.h"
#include "ffgl/RenderTarget.h"

namespace fx {

// Fixed texture units of the composed programs (shared with the shader library).
enum TextureUnit : GLuint {
    kUnitInput = 0,
    kUnitMaskField = 1,
    kUnitMotionField = 3,
    kUnitPreTex = 4,
    kUnitPhysField = 5,
    kUnitRevealField = 6,
    kUnitQuietField = 7,
    kUnitStateTex = 8,
    kUnitEcho0 = 9,
    kUnitCellTable = 13,
    kUnitInertiaField = 15,
};

// Units of the internal passes, by role: the current picture or field a pass reads, the
// history it continues, and a third and fourth input.
enum PassUnit : GLuint {
    kUnitCurrent = 0,
    kUnitHistory = 1,
    kUnitThird = 2,
    kUnitFourth = 3,
};

// Sets every sampler of a composed program to its fixed unit above (once, after linking).
void PointSamplersAtUnits(ffglex::FFGLShader& program);

}  // namespace fx
