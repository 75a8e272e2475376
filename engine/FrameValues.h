// The values of one frame, computed once at its start and read by every stage, and what the
// stages make for the stages after them, by meaning (the mask field, the quiet map, the cell
// layout, …): no stage reaches into another's state.
#pragma once

#include <GL/glew.h>

#include "engine/EngineParams.h"
#include "engine/FrameBindings.h"
#include "engine/Sizes.h"

namespace ffglex {
struct RenderTarget;
}

namespace fx {

// Where the main pass draws and how its picture reaches the host. kCopy: the main pass draws
// into the scene target at the host viewport's size, where it can skip quiet pixels, and an
// exact copy puts the picture into the host framebuffer.
enum class OutputPath { kDirect, kBlit, kDebris, kCopy };

// The most echo slots the engine keeps.
constexpr int kMaxEchoSlots = 4;
// Field texels per flow-map texel on each axis: finer maps cost more than they leave out.
constexpr int kFlowMapStep = 4;

// Every parameter the frame needs is read at the start, through the handles ComposeEffect
// resolved (EngineParams); one the effect does not publish reads as its default.
struct FrameValues {
    // ---- Input and sizes ------------------------------------------------------------
    GLuint hostInput = 0;    // the host's input texture (borrowed, never deleted)
    GLuint input = 0;        // current input: the host's, or the stabilised copy
    int inputHardwareW = 1;  // size of the whole input texture
    int inputHardwareH = 1;
    float maxU = 1.0f;  // visible part of the input texture
    float maxV = 1.0f;
    GLint hostViewport[4] = {0, 0, 0, 0};
    Size2 instanceViewport;  // the viewport the host declared for the instance
    int fieldH = kMinFieldHeight;
    float renderScale = 1.0f;
    Size2 render;
    bool bigOutput = false;
    double hostTime = 0.0;

    // ---- Mask and smoothing ---------------------------------------------------------
    float maskMode = 0.0f;
    float lumaKey = kLumaKeyParam.value;
    float edgeSmooth = kEdgeSmoothParam.value;
    float amin = 1.0f;
    bool scopeOn = true;

    // ---- Motion: Motion_Sens and Motion_Decay, read by the field history and the reveal
    bool revealMode = false;
    float motionSens = kMotionSensParam.value;
    float motionDecay = kMotionDecayParam.value;

    // ---- Physics and clocks: the previous frame's step (smoothing and decays) and this
    // frame's (physics and debris).
    float previousStepDt = kDefaultStepDt;
    float stepDt = kDefaultStepDt;
    float inertia = kInertiaParam.value;
    // Bars elapsed: the pre and state passes run before the bar update, the main pass after.
    float beatClockBeforeMain = 0.0f;
    float beatClock = 0.0f;

    // ---- Debris: the material resolved once (-1: "None"), amount and collision settings
    bool debrisWanted = false;
    int materialRow = -1;
    float debrisAmount = 0.0f;
    float collide = kCollideParam.value;
    float ground = kGroundParam.value;

    // ---- The output path, and the resolution the main pass is given on it (decided once,
    // with the path).
    OutputPath path = OutputPath::kDirect;
    Size2 resolution;
    // The target the main pass draws into (null: the frame's output framebuffer), and the
    // engine's own target it draws in, where the quiet pixels can be skipped (the scene
    // target on the copy path, to which the output is redirected).
    const ffglex::RenderTarget* mainTarget = nullptr;
    const ffglex::RenderTarget* ownMainTarget = nullptr;
    GLuint scene = 0;  // the scene target's texture on the blit and copy paths

    // ---- Fields: the newest of each, once its stage ran; kNotBound where the engine
    // does not make it.
    GLuint maskField = 0;
    GLuint physField = 0;
    GLuint motionField = kNotBound;   // with the motion history
    GLuint inertiaField = kNotBound;  // with the inertia low-pass, on a big output
    GLuint revealField = kNotBound;   // with the motion reveal (0 while it has no history)

    // ---- Flow map: made this frame, the physics pass then leaves the flow out where it
    // shows 0.
    bool flowMapOn = false;
    GLuint flowMap = 0;

    // ---- Quiet exit: the map is made this frame, how the figure's mask is made (0 alpha,
    // 1 luma key, 2 the whole picture) and how far it is spread, in map texels; and whether
    // the main pass may skip the quiet pixels by the depth test in its own target.
    bool quietOn = false;
    int bodyRule = 2;
    int quietRadiusX = 0;
    int quietRadiusY = 0;
    GLuint quietMap = 0;
    bool quietSkip = false;

    // ---- Cell table: this frame's layout (its size the table's) and the table -------
    CellTableLayout cellLayout;
    GLuint cellTable = 0;

    // ---- Pre pass: its target made this frame, and its size -------------------------
    bool preOn = false;
    GLuint pre = 0;
    Size2 preSize;

    // ---- History: the echo slots newest first (their count 0 when off or failed) and
    // their ages; the state pass's newest, texel size and step.
    int echoCount = 0;
    GLuint echo[kMaxEchoSlots] = {0, 0, 0, 0};
    float echoAge[kMaxEchoSlots] = {0.0f, 0.0f, 0.0f, 0.0f};
    bool stateOn = false;
    GLuint state = 0;
    Size2 stateSize;
    float stateDt = kDefaultStepDt;

    float FieldTexelY() const { return 1.0f / static_cast<float>(fieldH); }
};

}  // namespace fx
