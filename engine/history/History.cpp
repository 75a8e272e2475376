// The echo ring, captured from the input every so often, and the effect's state passes.
#include "engine/history/History.h"

#include "shaders/ShaderSources.h"

namespace {

// The echo ring restarts after a pause of the host clock longer than this.
constexpr double kEchoRestartGap = 1.5;
// Floor for the Delay parameter only; the delay from the settings is used as configured.
constexpr float kMinEchoDelay = 0.02f;
// The state restarts after a pause longer than this.
constexpr double kStateRestartGap = 1.0;

}  // namespace

namespace fx {

// Each half is compiled only when its setting asks for it, so an effect with neither echo nor
// state succeeds without a program. The state comes first, and its failure leaves the copy program
// uncompiled.
bool History::Compile(const std::string& stateSource, FrameHost& host) {
    if (settings_.stateOn && !host.CompileComposed(state_.program, stateSource, stateUniforms_)) {
        return false;
    }
    return settings_.echoCount <= 0 || copy_.Compile(shaders::kPassVS, shaders::kCopyFS);
}

// Capture times and the state clock's last value stay behind, but clearing the two has-flags makes
// the next Ensure treat both as unusable: the ring is refilled in full and the state restarts from
// cleared targets.
void History::Release() {
    copy_.Release();
    state_.Release();
    stateUniforms_ = ffglqs::ProgramUniforms{};
    for (ffglex::RenderTarget& slot : s_.echo) {
        slot.Release();
    }
    s_.state.Release();
    s_.echoSize = s_.stateSize = Size2{};
    s_.echoWriteIndex = 0;
    s_.hasEchoCapture = false;
    s_.hasStateTime = false;
}

// ---- Echo capture and state ----------------------------------------------------------
struct History::Passes : StageReads<StageContext<History>> {
    using Context = StageContext<History>;
    using PassDecl = PassDeclOf<Context>;
    static HistoryState& S(const Context& c) { return c.m.s_; }

    // The round number is the slot index here, so RunEcho picks the slot to overwrite through the
    // round it passes.
    static constexpr PassDecl kEchoCapture =
        PassDecl::Named("echo capture", Held<&History::copy_>,
                        [](const Context& c) -> const ffglex::RenderTarget* { return &S(c).echo[c.round]; })
            .Reads(kUnitInput, "inputTexture", CurrentInput)
            .Sets("maxUV", MaxUV);

    // Round n of the state iterations reads round n - 1's result.
    static constexpr PassDecl kState =
        ComposedFrame(
            PassDecl::Named("state", Held<&History::state_>,
                            [](const Context& c) -> const ffglex::RenderTarget* { return &S(c).state.Older(); }),
            BeatClockBeforeMain)
            .Reads(kUnitInput, "inputTexture", CurrentInput)
            .Reads(kUnitMaskField, "maskField", MaskField)
            .Reads(kUnitStateTex, "stateTex", [](const Context& c) { return S(c).state.Newest().texture; })
            .Reads(kUnitPhysField, "physField", PhysField)
            .Reads(kUnitMotionField, "motionField", [](const Context& c) { return c.f.motionField; })
            .Reads(kUnitPreTex, "preTex", [](const Context& c) { return c.f.preOn ? c.f.pre : kNotBound; })
            .Sets("stateIter", [](const Context& c) { return Int1(c.round); })
            .Sets("stateTexel", [](const Context& c) { return Texel(S(c).stateSize); })
            .Sets("stateDt", [](const Context& c) { return Float1(S(c).stateDt); })
            .BeforeDraw([](const Context& c, ffglex::FFGLShader& program) {
                c.frame.host.SendComposedUniforms(program, c.m.stateUniforms_,
                                                  Size2{c.f.hostViewport[2], c.f.hostViewport[3]});
            })
            .Flips([](const Context& c) -> TargetPair& { return S(c).state; });
};

// Has to run before RunEcho and RunState in a frame: they act on the slot range and the stateOn
// value decided here.
void History::Ensure(const FrameContext& frame, std::optional<float> delay) {
    if (settings_.echoCount > 0) {
        EnsureEcho(frame, delay);
    }
    if (settings_.stateOn) {
        EnsureState(frame);
    }
}

// Settles which slots are due and draws nothing; RunEcho does the captures later from
// captureFirst_, captureLast_ and captureFresh_.
void History::EnsureEcho(const FrameContext& frame, std::optional<float> delayParam) {
    const FrameValues& f = frame.f;
    HistoryState& s = s_;
    const int count = std::clamp(settings_.echoCount, 0, kMaxEchoSlots);
    const Size2 size = BudgetedSize(f.hostViewport[2], f.hostViewport[3], settings_.echoScale);
    const auto makeRing = [&] {
        // All slots are released, including those past count, so none keeps an old size. Creation
        // then stops at the first slot that fails.
        for (ffglex::RenderTarget& slot : s.echo) {
            slot.Release();
        }
        bool made = true;
        for (int k = 0; k < count && made; ++k) {
            made = s.echo[k].Create(size.w, size.h, GL_RGBA8);
        }
        return made;
    };
    const Ensured ring = EnsureSize(frame.bindings, s.echoSize, size, s.echo[0].Valid(), makeRing);
    if (ring == Ensured::kFailed) {
        frame.failures.FailThisFrame(Feature::kEcho);
    }
    bool fresh = ring != Ensured::kKept;

    const double now = f.hostTime;
    // With no earlier capture, a clock that ran backwards or too long a gap, the old slots no
    // longer form a usable past. For example, a last capture at 10.0 and a frame at 11.6 leave a
    // gap of 1.6, above 1.5, so the ring restarts.
    if (!s.hasEchoCapture || now < s.lastEchoCapture || now - s.lastEchoCapture > kEchoRestartGap) {
        fresh = true;
    }
    float delay = settings_.echoDelay;
    if (delayParam) {
        const float d = *delayParam;
        delay = d >= kMinEchoDelay ? d : kMinEchoDelay;  // also catches NaN
    }
    // An empty range, last below first, stands until a capture proves due; without this reset
    // RunEcho would repeat the previous frame's captures.
    captureFirst_ = 0;
    captureLast_ = -1;
    captureFresh_ = fresh;
    // With a delay of 0.1 and a last capture at 5.00, a frame at 5.06 captures nothing and one at
    // 5.11 does. A fresh ring does not wait for the delay.
    if (frame.failures.Off(Feature::kEcho) || (!fresh && now - s.lastEchoCapture < delay)) {
        return;
    }
    // A fresh ring is filled with the current frame in every slot.
    captureFirst_ = fresh ? 0 : s.echoWriteIndex;
    captureLast_ = fresh ? count - 1 : s.echoWriteIndex;
}

void History::EnsureState(const FrameContext& frame) {
    const FrameValues& f = frame.f;
    HistoryState& s = s_;
    const Size2 size = BudgetedSize(f.hostViewport[2], f.hostViewport[3], settings_.stateScale);
    const Ensured made = EnsureSize(frame.bindings, s.stateSize, size, s.state.member[0].Valid(),
                                    [&] { return s.state.Create(size.w, size.h, GL_RGBA16F); });
    if (made == Ensured::kFailed) {
        frame.failures.FailThisFrame(Feature::kState);
    }
    const bool fresh = made == Ensured::kMade;

    // The state clock advances also when no pass runs.
    const double now = f.hostTime;
    const double d = now - s.stateTime;
    // Both members are cleared because a state pass reads one and draws into the other, and the
    // pair's index may stand at either. The elapsed time means nothing after a restart, so the
    // default step replaces it.
    if (fresh || !s.hasStateTime || d < 0.0 || d > kStateRestartGap) {
        s.stateDt = kDefaultStepDt;
        ClearTarget(s.state.member[0]);
        ClearTarget(s.state.member[1]);
    } else {
        // The clamp keeps the step within bounds: a repeated host time, d = 0, still gives
        // kMinStepDt, and a long frame gives at most kMaxStepDt.
        s.stateDt = static_cast<float>(std::clamp(d, kMinStepDt, kMaxStepDt));
    }
    s.stateTime = now;
    s.hasStateTime = true;
    // What the main pass reads: the state as the iterations will leave it.
    FrameValues& out = frame.f;
    out.stateOn = !frame.failures.Off(Feature::kState);
    out.stateSize = s.stateSize;
    out.stateDt = s.stateDt;
}

// Publishes even when no capture is due, since the echo ages grow with every frame.
void History::RunEcho(const FrameContext& frame) {
    if (captureLast_ >= captureFirst_) {
        HistoryState& s = s_;
        const int count = std::clamp(settings_.echoCount, 0, kMaxEchoSlots);
        const double now = frame.f.hostTime;
        for (int k = captureFirst_; k <= captureLast_; ++k) {
            RunStagePass(Passes::kEchoCapture, *this, frame, k);
            s.echoCaptureTime[k] = now;
        }
        // After a full refill all slots hold the same picture, so writing can resume at slot 0.
        // Otherwise the index wraps: with three slots, a write to slot 2 leads back to 0.
        s.echoWriteIndex = captureFresh_ ? 0 : (s.echoWriteIndex + 1) % count;
        s.lastEchoCapture = now;
        s.hasEchoCapture = true;
    }
    PublishEcho(frame);
}

void History::PublishEcho(const FrameContext& frame) const {
    FrameValues& f = frame.f;
    const int count = std::clamp(settings_.echoCount, 0, kMaxEchoSlots);
    // Off or failed this frame: the main pass leaves the echo units and uniforms alone.
    f.echoCount = 0;
    if (count <= 0 || frame.failures.Off(Feature::kEcho)) {
        return;
    }
    f.echoCount = count;
    // Fills every echo entry even when the ring has fewer slots. With count 2 and write index 1,
    // echo 0 is slot 0, the newest, and echoes 1 to 3 all show slot 1.
    for (int i = 0; i < kMaxEchoSlots; ++i) {
        const int slot = EchoSlot(s_, i, count);
        f.echo[i] = s_.echo[slot].texture;
        const double a = f.hostTime - s_.echoCaptureTime[slot];
        f.echoAge[i] = a > 0.0 ? static_cast<float>(a) : 0.0f;
    }
}

void History::RunState(const FrameContext& frame) {
    if (!frame.f.stateOn) {
        return;
    }
    for (int n = 0; n < settings_.stateIterations; ++n) {
        RunStagePass(Passes::kState, *this, frame, n);
    }
    // Taken only after the loop, because each pass flips the pair and so changes which member is
    // newest.
    frame.f.state = s_.state.Newest().texture;
}

}  // namespace fx
