// What the frame pipeline of FXBase keeps across frames (PipelineState: each feature's
// programs and targets in its own part, the clocks), the values computed once per frame
// and shared by the passes (FrameValues), and the one record of which optional features
// failed (FeatureFailures).
#pragma once

#include <GL/glew.h>

#include "engine/EngineParams.h"
#include "engine/TextureUnits.h"
#include "engine/Sizes.h"
#include "engine/cells/CellTable.h"
#include "engine/effect/EffectPasses.h"
#include "engine/fields/Fields.h"
#include "engine/flow/FlowMap.h"
#include "engine/history/History.h"
#include "engine/output/Output.h"
#include "engine/quiet/QuietExit.h"
#include "engine/reveal/Reveal.h"

namespace fx {

// Values computed once per frame, at its start, and read by the passes and the debris.
// Every parameter the frame needs is read here, through the handles ComposeEffect resolved
// (EngineParams); one the effect does not publish reads as its default.
struct FrameValues {
    // Input and sizes.
    GLuint hostInput = 0;    // the host's input texture (borrowed, never deleted)
    GLuint input = 0;        // current input: the host's, or the stabilised copy
    int inputHardwareW = 1;  // size of the whole input texture
    int inputHardwareH = 1;
    float maxU = 1.0f;  // visible part of the input texture
    float maxV = 1.0f;
    GLint hostViewport[4] = {0, 0, 0, 0};
    int fieldH = kMinFieldHeight;
    float renderScale = 1.0f;
    Size2 render;
    bool bigOutput = false;

    // Mask and smoothing.
    float maskMode = 0.0f;
    float lumaKey = kLumaKeyParam.value;
    float edgeSmooth = kEdgeSmoothParam.value;
    float amin = 1.0f;
    bool scopeOn = true;

    // Motion: Motion_Sens and Motion_Decay, read by the field history and the reveal.
    bool revealMode = false;
    float motionSens = kMotionSensParam.value;
    float motionDecay = kMotionDecayParam.value;

    // Physics and clocks: the previous frame's step (smoothing and decays) and this
    // frame's (physics and debris).
    float previousStepDt = kDefaultStepDt;
    float stepDt = kDefaultStepDt;
    float inertia = kInertiaParam.value;
    // Bars elapsed: the pre and state passes run before the bar update, the main pass after.
    float beatClockBeforeMain = 0.0f;
    float beatClock = 0.0f;

    // Debris: the material resolved once (-1: "None"), amount and collision settings.
    bool debrisWanted = false;
    int materialRow = -1;
    float debrisAmount = 0.0f;
    float collide = kCollideParam.value;
    float ground = kGroundParam.value;

    OutputPath path = OutputPath::kDirect;

    // The flow map is made this frame: the physics pass leaves the flow out where it shows 0.
    bool flowMapOn = false;

    // Quiet exit: the map is made this frame, how the figure's mask is made (0 alpha,
    // 1 luma key, 2 the whole picture) and how far it is spread, in map texels.
    bool quietOn = false;
    int bodyRule = 2;
    int quietRadiusX = 0;
    int quietRadiusY = 0;

    float FieldTexelY() const { return 1.0f / static_cast<float>(fieldH); }
};

// Optional features that can fail. A lazily compiled program that fails stays off until the
// GL side is set up again (ReleasePasses); a target that cannot be made is off for the
// frame and tried again on the next.
enum class Feature : unsigned {
    kRevealProgram,
    kBlitProgram,
    kDebrisPrograms,
    kEcho,
    kPre,
    kState,
    kQuiet,
    kRootMarks,
    kFlowMap,
    kCutMainProgram,
};

class FeatureFailures {
public:
    bool Off(Feature f) const { return ((untilRelease_ | thisFrame_) & Bit(f)) != 0; }
    void FailUntilRelease(Feature f) { untilRelease_ |= Bit(f); }
    void FailThisFrame(Feature f) { thisFrame_ |= Bit(f); }
    // Forgets one feature's failure (a part released on its own).
    void Forgive(Feature f) {
        untilRelease_ &= ~Bit(f);
        thisFrame_ &= ~Bit(f);
    }
    // At the start of a frame: targets are tried again.
    void BeginFrame() { thisFrame_ = 0; }
    // ReleasePasses: everything is tried again.
    void Clear() { untilRelease_ = thisFrame_ = 0; }

private:
    static unsigned Bit(Feature f) { return 1u << static_cast<unsigned>(f); }
    unsigned untilRelease_ = 0;
    unsigned thisFrame_ = 0;
};

// The pipeline's state across frames, a part per feature. Programs and targets are made
// lazily and freed only by ReleasePasses (each part's Release); pair indices and warm-up
// counters survive a release on purpose.
struct PipelineState {
    FieldState fields;
    RevealState reveal;
    FlowMapState flow;
    QuietExitState quiet;
    CellTableState cells;
    HistoryState history;
    PreState pre;
    MainState main;
    OutputState output;

    FeatureFailures failures;

    // What the passes of the current frame have bound (nothing is kept across frames).
    FrameBindings bindings;

    // Clocks and flags that live across frames.
    float stepDt = kDefaultStepDt;
    bool hasPhysicsTime = false;
    double physicsTime = 0.0;
    int barCount = 0;
    float lastPhase = 0.0f;
};

}  // namespace fx
