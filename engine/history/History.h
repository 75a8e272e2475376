// What the effect may read of the past: the echo ring of earlier input frames and the
// state the effect's own state pass carries from frame to frame.
#pragma once

#include <algorithm>

#include "engine/Sizes.h"
#include "engine/Targets.h"
#include "engine/PassHandles.h"
#include "ffgl/FFGLShader.h"
#include "engine/effect/ComposedUniforms.h"
#include "ffgl/RenderTarget.h"

namespace fx {

constexpr int kMaxEchoSlots = 4;

struct HistoryState {
    ffglex::FFGLShader copyProgram;  // the echo capture
    PassHandles copyHandles;
    ffglex::RenderTarget echo[kMaxEchoSlots];
    double echoCaptureTime[kMaxEchoSlots] = {0.0, 0.0, 0.0, 0.0};
    int echoWriteIndex = 0;
    bool hasEchoCapture = false;
    double lastEchoCapture = 0.0;
    Size2 echoSize;

    ffglex::FFGLShader stateProgram;  // composed
    PassHandles stateHandles;
    ComposedUniforms stateUniforms;
    TargetPair state;
    Size2 stateSize;
    bool hasStateTime = false;
    double stateTime = 0.0;
    float stateDt = kDefaultStepDt;

    // Programs and targets; the ring and the state start over. The state pair's index stays.
    void Release();
};

// Slot of the echo ring shown as echo i: newest first; with fewer slots than four the
// oldest repeats.
inline int EchoSlot(const HistoryState& h, int i, int count) {
    return ((h.echoWriteIndex - 1 - std::min(i, count - 1)) % count + count) % count;
}

}  // namespace fx
