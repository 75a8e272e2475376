// The echo ring, captured from the input every so often, and the effect's state passes.
#include "engine/history/History.h"

#include "engine/PassRunner.h"

namespace {

// The echo ring restarts after a pause of the host clock longer than this.
constexpr double kEchoRestartGap = 1.5;
constexpr float kMinEchoDelay = 0.02f;
// The state restarts after a pause longer than this.
constexpr double kStateRestartGap = 1.0;

}  // namespace

namespace fx {

void HistoryState::Release() {
    copyProgram.FreeGLResources();
    stateProgram.FreeGLResources();
    stateUniforms = ComposedUniforms{};
    for (ffglex::RenderTarget& slot : echo) {
        slot.Release();
    }
    state.Release();
    echoSize = stateSize = Size2{};
    echoWriteIndex = 0;
    hasEchoCapture = false;
    hasStateTime = false;
}

}  // namespace fx

// ---- Echo capture and state ----------------------------------------------------------
struct FXBase::HistoryPasses : FXBase::PassReads {
    static constexpr PassDecl kEchoCapture =
        PassDecl::Named(
            "echo capture",
            [](const PassContext& c) {
                return fx::PassProgram{c.pipe.history.copyProgram, c.pipe.history.copyHandles};
            },
            [](const PassContext& c) -> const ffglex::RenderTarget* { return &c.pipe.history.echo[c.round]; })
            .Reads(fx::kUnitInput, "inputTexture", CurrentInput)
            .Sets("maxUV", MaxUV);

    // Round n of the state iterations reads round n - 1's result.
    static constexpr PassDecl kState =
        PassDecl::Named(
            "state",
            [](const PassContext& c) {
                return fx::PassProgram{c.pipe.history.stateProgram, c.pipe.history.stateHandles};
            },
            [](const PassContext& c) -> const ffglex::RenderTarget* { return &c.pipe.history.state.Older(); })
            .Reads(fx::kUnitInput, "inputTexture", CurrentInput)
            .Reads(fx::kUnitMaskField, "maskField", MaskField)
            .Reads(fx::kUnitStateTex, "stateTex",
                   [](const PassContext& c) { return c.pipe.history.state.Newest().texture; })
            .Reads(fx::kUnitPhysField, "physField", PhysField)
            .Reads(fx::kUnitMotionField, "motionField", MotionFieldIfOn)
            .Reads(fx::kUnitPreTex, "preTex",
                   [](const PassContext& c) { return WithPre(c) ? c.pipe.pre.target.texture : fx::kNotBound; })
            .Sets("stateIter", [](const PassContext& c) { return fx::Int1(c.round); })
            .Sets("stateTexel", [](const PassContext& c) { return Texel(c.pipe.history.stateSize); })
            .Sets("stateDt", [](const PassContext& c) { return fx::Float1(c.pipe.history.stateDt); })
            .BeforeDraw([](const PassContext& c, ffglex::FFGLShader& program) {
                const fx::ComposedUniforms& u = c.pipe.history.stateUniforms;
                E(c).SendUniforms(program, u.standard, static_cast<float>(c.f.hostViewport[2]),
                                  static_cast<float>(c.f.hostViewport[3]));
                E(c).SetEffectPassUniforms(program, u.standard, u.engine, c.f, c.f.beatClockBeforeMain, WithPre(c));
            })
            .Flips([](const PassContext& c) -> fx::TargetPair& { return c.pipe.history.state; });
};

void FXBase::RunEcho(const FrameValues& f) {
    const int count = std::clamp(historyCount, 0, fx::kMaxEchoSlots);
    const Size2 size = fx::BudgetedSize(f.hostViewport[2], f.hostViewport[3], historyScale);
    const auto makeRing = [&] {
        for (ffglex::RenderTarget& slot : pipe.history.echo) {
            slot.Release();
        }
        bool made = true;
        for (int k = 0; k < count && made; ++k) {
            made = pipe.history.echo[k].Create(size.w, size.h, GL_RGBA8);
        }
        return made;
    };
    const fx::Ensured ring =
        fx::EnsureSize(pipe.bindings, pipe.history.echoSize, size, pipe.history.echo[0].Valid(), makeRing);
    if (ring == fx::Ensured::kFailed) {
        pipe.failures.FailThisFrame(Feature::kEcho);
    }
    bool fresh = ring != fx::Ensured::kKept;

    const double now = hostTime;
    if (!pipe.history.hasEchoCapture || now < pipe.history.lastEchoCapture ||
        now - pipe.history.lastEchoCapture > kEchoRestartGap) {
        fresh = true;
    }
    float delay = historyDelay;
    if (engineParams.delay.Published()) {
        const float d = engineParams.delay.Value();
        delay = d >= kMinEchoDelay ? d : kMinEchoDelay;  // also catches NaN
    }
    if (pipe.failures.Off(Feature::kEcho) || (!fresh && now - pipe.history.lastEchoCapture < delay)) {
        return;
    }

    // A fresh ring is filled with the current frame in every slot.
    const int first = fresh ? 0 : pipe.history.echoWriteIndex;
    const int last = fresh ? count - 1 : pipe.history.echoWriteIndex;
    for (int k = first; k <= last; ++k) {
        RunPass(HistoryPasses::kEchoCapture, f, k);
        pipe.history.echoCaptureTime[k] = now;
    }
    pipe.history.echoWriteIndex = fresh ? 0 : (pipe.history.echoWriteIndex + 1) % count;
    pipe.history.lastEchoCapture = now;
    pipe.history.hasEchoCapture = true;
}

void FXBase::RunState(const FrameValues& f) {
    const Size2 size = fx::BudgetedSize(f.hostViewport[2], f.hostViewport[3], stateScale);
    const fx::Ensured made =
        fx::EnsureSize(pipe.bindings, pipe.history.stateSize, size, pipe.history.state.member[0].Valid(),
                       [&] { return pipe.history.state.Create(size.w, size.h, GL_RGBA16F); });
    if (made == fx::Ensured::kFailed) {
        pipe.failures.FailThisFrame(Feature::kState);
    }
    const bool fresh = made == fx::Ensured::kMade;

    // The state clock advances also when no pass runs.
    const double now = hostTime;
    const double d = now - pipe.history.stateTime;
    if (fresh || !pipe.history.hasStateTime || d < 0.0 || d > kStateRestartGap) {
        pipe.history.stateDt = fx::kDefaultStepDt;
        fx::ClearTarget(pipe.history.state.member[0]);
        fx::ClearTarget(pipe.history.state.member[1]);
    } else {
        pipe.history.stateDt = static_cast<float>(std::clamp(d, fx::kMinStepDt, fx::kMaxStepDt));
    }
    pipe.history.stateTime = now;
    pipe.history.hasStateTime = true;

    if (pipe.failures.Off(Feature::kState)) {
        return;
    }
    for (int n = 0; n < stateIterations; ++n) {
        RunPass(HistoryPasses::kState, f, n);
    }
}
