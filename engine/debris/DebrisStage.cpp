// The debris stages of the engine's frame: what the debris needs made before the first draw,
// and the sequence after the main pass on the analysis fields and the frame's values
// (parameters read and Material resolved once, at the frame's start), within the frame's
// bindings, as the other passes run.
#include "engine/debris/Debris.h"

namespace fx {

bool DebrisSystem::EnsureForFrame(const FrameContext& frame) {
    FrameValues& f = frame.f;
    // Material other than "None", Debris above 0.001 and its targets made: the debris draw
    // then takes the place of the blit, at any render scale.
    if (!f.debrisWanted || !EnsureTargets(f.render.w, f.render.h, frame.bindings)) {
        return false;
    }
    // Without the lists the draw walks every piece: the same picture.
    frameTiles_ = frame.speedUps.debrisTiles && programs_[static_cast<int>(Program::Bin)].IsReady() &&
                  EnsureTiles(f.hostViewport, frame.bindings);
    f.path = OutputPath::kDebris;
    f.mainTarget = f.ownMainTarget = SceneTarget();
    return true;
}

void DebrisSystem::RunFrame(const FrameContext& frame) {
    const FrameValues& f = frame.f;
    DebrisFrameInputs in;
    in.physField = f.physField;
    in.maskField = f.maskField;
    in.useMotion = f.motionField != kNotBound;
    in.motionField = in.useMotion ? f.motionField : in.maskField;
    in.amount = f.debrisAmount;
    in.materialRow = f.materialRow;
    in.inertia = f.inertia;
    in.collide = f.collide;
    in.ground = f.ground;
    in.stepDt = f.stepDt;
    in.tiles = frameTiles_;  // made before the frame opened, or not at all this frame
    for (int k = 0; k < 4; ++k) {
        in.hostViewport[k] = f.hostViewport[k];
    }
    RunSequence(in, frame.quad, frame.bindings);
}

}  // namespace fx
