// What the effect may read of the past: the echo ring of earlier input frames and the
// state the effect's own state pass carries from frame to frame.
#pragma once

#include <algorithm>
#include <optional>
#include <string>

#include "engine/FrameContext.h"
#include "engine/PassHandles.h"
#include "engine/Sizes.h"
#include "engine/Targets.h"
#include "ffgl/RenderTarget.h"

namespace fx {

// The echo ring's and the state's targets and clocks (read by tests).
struct HistoryState {
    ffglex::RenderTarget echo[kMaxEchoSlots];
    double echoCaptureTime[kMaxEchoSlots] = {0.0, 0.0, 0.0, 0.0};
    int echoWriteIndex = 0;
    bool hasEchoCapture = false;
    double lastEchoCapture = 0.0;
    Size2 echoSize;

    TargetPair state;
    Size2 stateSize;
    bool hasStateTime = false;
    double stateTime = 0.0;
    float stateDt = kDefaultStepDt;
};

// Slot of the echo ring shown as echo i: newest first; with fewer slots than four the
// oldest repeats.
inline int EchoSlot(const HistoryState& h, int i, int count) {
    return ((h.echoWriteIndex - 1 - std::min(i, count - 1)) % count + count) % count;
}

class History {
public:
    // The settings of EnableHistory and EnableState; set before Compile.
    struct Settings {
        int echoCount = 0;  // 0..kMaxEchoSlots
        float echoScale = 0.5f;
        float echoDelay = 0.1f;
        bool stateOn = false;
        float stateScale = 1.0f;
        int stateIterations = 1;
    };
    void Configure(const Settings& settings) { settings_ = settings; }

    // The echo capture's program and the composed state program; false at the first failure.
    bool Compile(const std::string& stateSource, FrameHost& host);
    // Programs and targets; the ring and the state start over. The state pair's index stays.
    void Release();

    // Before the frame's first draw: the echo ring and the state pair at the frame's sizes
    // (each off for the frame when it cannot be made), the state clock; then the echo slots
    // and the state as the main pass reads them, in the frame's values. `delay` is the
    // Delay parameter's value when the effect publishes one.
    void Ensure(const FrameContext& frame, std::optional<float> delay);
    // The echo captures due this frame, then (later in the frame) the state iterations.
    void RunEcho(const FrameContext& frame);
    void RunState(const FrameContext& frame);

    const HistoryState& State() const { return s_; }

private:
    struct Passes;
    void EnsureEcho(const FrameContext& frame, std::optional<float> delay);
    void EnsureState(const FrameContext& frame);
    void PublishEcho(const FrameContext& frame) const;

    Settings settings_;
    HeldProgram<> copy_;   // the echo capture
    HeldProgram<> state_;  // composed
    ffglqs::ProgramUniforms stateUniforms_;
    HistoryState s_;
    // What Ensure decided for this frame's captures: the slots to write, none when first > last.
    int captureFirst_ = 0;
    int captureLast_ = -1;
    bool captureFresh_ = false;
};

}  // namespace fx
