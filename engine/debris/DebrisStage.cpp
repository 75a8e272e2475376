// The debris stage of FXBase's frame: hands the analysis fields and the frame's values
// (parameters read and Material resolved once, at the frame's start) to the debris system,
// which simulates and composites the pieces into the host framebuffer within the frame's
// bindings, as the other passes do.
#include "engine/FXBase.h"

void FXBase::RunDebris(const fx::FrameValues& f) {
    fx::DebrisFrameInputs in;
    in.physField = pipe.fields.phys.Newest().texture;
    in.maskField = pipe.fields.maskSmooth.Newest().texture;
    in.useMotion = motionHistoryOn;
    in.motionField = motionHistoryOn ? pipe.fields.motionHist.Newest().texture : in.maskField;
    in.amount = f.debrisAmount;
    in.materialRow = f.materialRow;
    in.inertia = f.inertia;
    in.collide = f.collide;
    in.ground = f.ground;
    in.stepDt = f.stepDt;
    in.tiles = GetSpeedUps().debrisTiles;
    for (int k = 0; k < 4; ++k) {
        in.hostViewport[k] = f.hostViewport[k];
    }
    debris.RunSequence(in, quad, pipe.bindings);
}
