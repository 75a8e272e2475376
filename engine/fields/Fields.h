// The analysis fields at field resolution: the figure's mask (downsampled, blurred and
// smoothed over time), the motion history, and the physics that turns them into the body's
// velocity and displacement, with the inertia low-pass for big outputs.
#pragma once

#include "engine/Sizes.h"
#include "engine/Targets.h"
#include "engine/PassHandles.h"
#include "ffgl/FFGLShader.h"
#include "ffgl/RenderTarget.h"

namespace fx {

struct FieldState {
    ffglex::FFGLShader maskProgram;
    PassHandles maskHandles;
    ffglex::FFGLShader blurProgram;
    PassHandles blurHorizontalHandles;
    PassHandles blurVerticalHandles;
    ffglex::FFGLShader smoothProgram;
    PassHandles smoothHandles;
    ffglex::FFGLShader motionProgram;  // with the motion history
    PassHandles motionHandles;
    ffglex::FFGLShader physProgram;
    PassHandles physHandles;
    ffglex::FFGLShader inertiaProgram;  // with the inertia low-pass
    PassHandles inertiaHandles;

    ffglex::RenderTarget fieldA;
    ffglex::RenderTarget fieldB;
    TargetPair maskSmooth;
    TargetPair motionHist;
    TargetPair phys;
    TargetPair physV;
    // physStep[k] draws into physV.member[k] and phys.member[k] in one draw; the two pairs
    // always flip together, so their indices agree.
    ffglex::RenderTarget physStep[2];
    ffglex::RenderTarget inertiaTarget;
    Size2 size;

    WarmUp smoothingWarm;
    WarmUp motionWarm;
    WarmUp physicsWarm;

    // The programs the fields need; false at the first that fails.
    bool Compile(bool motionHistory, bool inertia);
    // (Re)creates the targets when their size changes or one is missing; false, with the old
    // recorded size, when one cannot be made; `made` tells whether they were made anew.
    bool EnsureTargets(int w, int h, bool motionHistory, bool inertia, bool& made);
    // Programs and targets; pair indices and warm-up counters stay.
    void Release();
};

}  // namespace fx
