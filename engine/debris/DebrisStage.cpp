// The debris stage of FXBase's frame: hands the analysis fields, the engine parameters
// and the frame step to the debris system, which simulates and composites the pieces
// into the host framebuffer (bound again after the main pass drew into debrisScene).
#include "engine/FXBase.h"

void FXBase::RunDebris(const fx::FrameValues& f)
{
    fx::DebrisFrameInputs in;
    in.physField = pipe.phys.Newest().texture;
    in.maskField = pipe.maskSmooth.Newest().texture;
    in.useMotion = motionHistoryOn;
    in.motionField = motionHistoryOn ? pipe.motionHist.Newest().texture : in.maskField;
    in.amount = ParamOr("Debris", 0.0f);
    in.material = ParamOr("Material", 0.0f);
    in.defaultMaterial = defaultMaterial;
    in.inertia = f.inertia;
    in.collide = ParamOr("Collide", 1.0f);
    in.ground = ParamOr("Ground", 1.0f);
    in.stepDt = pipe.stepDt;
    for (int k = 0; k < 4; ++k) {
        in.hostViewport[k] = f.hostViewport[k];
    }
    debris.RunSequence(in, quad);
}
