// Input stabilisation and the motion reveal's history, at input resolution: a smoothed copy
// of the host's input that the later passes read instead of it, and the trail of motion
// the wrapper reveals the effect along.
#pragma once

#include "engine/Sizes.h"
#include "engine/Targets.h"
#include "engine/PassHandles.h"
#include "ffgl/FFGLShader.h"

namespace fx {

struct RevealState {
    ffglex::FFGLShader stabProgram;
    PassHandles stabHandles;
    ffglex::FFGLShader revealProgram;  // compiled on first need
    PassHandles revealHandles;
    TargetPair stabInput;
    TargetPair revealHist;
    Size2 stabSize;
    WarmUp stabWarm;
    WarmUp revealWarm;
    bool stabActive = false;
    bool revealActive = false;

    bool Compile();
    // Programs and targets; the next frame starts both histories over.
    void Release();
};

}  // namespace fx
