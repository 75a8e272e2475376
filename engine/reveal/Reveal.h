// Input stabilisation and the motion reveal's history, at input resolution: a smoothed copy
// of the host's input that the later passes read instead of it, and the trail of motion
// the wrapper reveals the effect along.
#pragma once

#include "engine/FrameContext.h"
#include "engine/PassHandles.h"
#include "engine/Sizes.h"
#include "engine/Targets.h"

namespace fx {

// The stabiliser's and the reveal history's targets and clocks (read by tests).
struct RevealState {
    TargetPair stabInput;
    TargetPair revealHist;
    Size2 stabSize;
    WarmUp stabWarm;
    WarmUp revealWarm;
    bool stabActive = false;
    bool revealActive = false;
};

class Reveal {
public:
    // With the motion reveal (the engine's own motion logic); set before the first frame.
    void Configure(bool motionReveal) { motionReveal_ = motionReveal; }

    bool Compile();
    // Programs and targets; the next frame starts both histories over.
    void Release();

    // Before the frame's first draw: whether the stabiliser runs this frame, its copy's
    // targets at the frame's size and, in reveal mode, the reveal program (compiled on first
    // need) and history. What cannot be made is done without this frame.
    void Ensure(const FrameContext& frame);
    // The stabiliser (the frame's input becomes its copy) and the reveal history; leaves the
    // reveal field in the frame's values.
    void Run(const FrameContext& frame);

    const RevealState& State() const { return s_; }

private:
    struct Passes;
    bool PrepareReveal(const FrameContext& frame);

    bool motionReveal_ = false;
    HeldProgram<> stab_;
    HeldProgram<> reveal_;  // compiled on first need
    RevealState s_;
    // What Ensure decided for this frame's Run.
    bool stabRuns_ = false;
    bool revealRuns_ = false;
};

}  // namespace fx
