// The analysis fields at field resolution: the figure's mask (downsampled, blurred and
// smoothed over time), the motion history, and the physics that turns them into the body's
// velocity and displacement, with the inertia low-pass for big outputs.
#pragma once

#include "engine/FrameContext.h"
#include "engine/PassHandles.h"
#include "engine/Sizes.h"
#include "engine/Targets.h"
#include "ffgl/RenderTarget.h"

namespace fx {

// The fields' targets and clocks, as the stages leave them (read by tests and diagnostics).
struct FieldState {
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
};

class Fields {
public:
    // With the motion history (an effect without its own motion logic) and the inertia
    // low-pass (an effect that leaves the lag to the engine); set before Compile.
    void Configure(bool motionHistory, bool inertia) {
        motionHistory_ = motionHistory;
        inertia_ = inertia;
    }
    bool MotionHistory() const { return motionHistory_; }

    // The programs the fields need; false at the first that fails.
    bool Compile();
    // (Re)creates the targets when their size changes or one is missing; false, with the old
    // recorded size, when one cannot be made; `made` tells whether they were made anew.
    bool EnsureTargets(int w, int h, bool& made);
    // Programs and targets; pair indices and warm-up counters stay.
    void Release();

    // Stages, in frame order. Each leaves its field's newest texture in the frame's values
    // (maskField; motionField; physField and inertiaField).
    void RunMaskField(const FrameContext& frame);
    void RunMotionHistory(const FrameContext& frame);
    void RunPhysics(const FrameContext& frame);

    const FieldState& State() const { return s_; }

private:
    struct Passes;

    bool motionHistory_ = false;
    bool inertia_ = false;
    HeldProgram<> mask_;
    HeldProgram<2> blur_;  // horizontal, vertical
    HeldProgram<> smooth_;
    HeldProgram<> motion_;  // with the motion history
    HeldProgram<> phys_;
    HeldProgram<> inertiaProgram_;  // with the inertia low-pass
    FieldState s_;
};

}  // namespace fx
