// Input stabilisation and the reveal history: the stabiliser smooths the host's input over
// time into a copy the later passes read, the reveal history keeps the trail of motion.
#include "engine/reveal/Reveal.h"

#include <algorithm>

#include "shaders/ShaderSources.h"

namespace {

// Reveal thresholds: 0.14 at sensitivity 0 down to 0.03 at sensitivity 1.
constexpr float kRevealThrBase = 0.14f;
constexpr float kRevealThrSlope = 0.11f;

}  // namespace

namespace fx {

bool Reveal::Compile() { return stab_.Compile(shaders::kPassVS, shaders::kStabFS); }

void Reveal::Release() {
    stab_.Release();
    reveal_.Release();
    s_.stabInput.Release();
    s_.revealHist.Release();
    s_.stabSize = Size2{};
    s_.stabActive = false;
    s_.revealActive = false;
}

// ---- Input stabilisation and reveal history ---------------------------------------
struct Reveal::Passes : StageReads<StageContext<Reveal>> {
    using Context = StageContext<Reveal>;
    using PassDecl = PassDeclOf<Context>;
    static RevealState& S(const Context& c) { return c.m.s_; }

    static constexpr PassDecl kStabiliser =
        PassDecl::Named("stabiliser", Held<&Reveal::stab_>,
                        [](const Context& c) -> const ffglex::RenderTarget* { return &S(c).stabInput.Older(); })
            .Reads(kUnitCurrent, "inputTexture", [](const Context& c) { return c.f.hostInput; })
            .Reads(kUnitHistory, "prevTex", [](const Context& c) { return S(c).stabInput.Newest().texture; })
            .Sets("amin", [](const Context& c) { return Float1(c.f.amin); })
            .Sets("warm", [](const Context& c) { return Float1(S(c).stabWarm.Uniform()); })
            .Sets("maxUV", MaxUV)
            .Flips([](const Context& c) -> TargetPair& { return S(c).stabInput; })
            .WarmsUp([](const Context& c) -> WarmUp& { return S(c).stabWarm; });

    static constexpr PassDecl kReveal =
        PassDecl::Named("reveal history", Held<&Reveal::reveal_>,
                        [](const Context& c) -> const ffglex::RenderTarget* { return &S(c).revealHist.Older(); })
            .Reads(kUnitCurrent, "curTex", [](const Context& c) { return S(c).stabInput.Newest().texture; })
            .Reads(kUnitHistory, "prevTex", [](const Context& c) { return S(c).stabInput.Older().texture; })
            .Reads(kUnitThird, "histTex", [](const Context& c) { return S(c).revealHist.Newest().texture; })
            .Sets("texel", [](const Context& c) { return Texel(S(c).stabSize); })
            .Sets("thr", [](const Context& c) { return Float1(kRevealThrBase - kRevealThrSlope * c.f.motionSens); })
            .Sets("decay", [](const Context& c) { return Float1(FrameDecay(c.f.motionDecay, c.f.previousStepDt)); })
            // Both histories must be warm: the reveal compares two stabilised frames.
            .Sets("warm",
                  [](const Context& c) { return Float1(S(c).revealWarm.Done() && S(c).stabWarm.Done() ? 1.0f : 0.0f); })
            .Flips([](const Context& c) -> TargetPair& { return S(c).revealHist; })
            .WarmsUp([](const Context& c) -> WarmUp& { return S(c).revealWarm; });
};

void Reveal::Ensure(const FrameContext& frame) {
    const FrameValues& f = frame.f;
    RevealState& s = s_;
    stabRuns_ = revealRuns_ = false;
    const bool runs = (f.scopeOn && f.edgeSmooth > kSmoothingOn) || f.revealMode;
    if (!runs) {
        s.stabActive = false;
        s.revealActive = false;
        return;
    }
    // A history is only as old as its last run: a restart begins with a warm-up.
    if (!s.stabActive) {
        s.stabWarm.Restart();
        s.revealWarm.Restart();
    }
    if (f.revealMode && !s.revealActive) {
        // The old trail is stale: warm 0 only holds new motion back, the history pass would
        // still fade the old trail in. A restart starts from an empty history.
        s.revealWarm.Restart();
        ClearTarget(s.revealHist.member[0]);
        ClearTarget(s.revealHist.member[1]);
    }
    s.stabActive = true;
    s.revealActive = f.revealMode;

    // The copy covers the whole input texture, capped at the render size when reduced.
    Size2 size{std::max(1, f.inputHardwareW), std::max(1, f.inputHardwareH)};
    if (f.renderScale < 0.999f) {
        size.w = std::min(size.w, f.render.w);
        size.h = std::min(size.h, f.render.h);
    }
    // The reveal history goes with the copy it is made from (PrepareReveal makes it again at
    // the new size).
    const Ensured stab = EnsureSize(frame.bindings, s.stabSize, size, s.stabInput.Exists(), [&] {
        s.revealHist.Release();
        return s.stabInput.Create(size.w, size.h, GL_RGBA8);
    });
    if (stab != Ensured::kKept) {
        s.stabWarm.Restart();
        s.revealWarm.Restart();
    }
    if (stab == Ensured::kFailed) {
        return;  // the host input is used as it is; the next frame tries again
    }
    stabRuns_ = true;
    revealRuns_ = f.revealMode && PrepareReveal(frame);
}

bool Reveal::PrepareReveal(const FrameContext& frame) {
    RevealState& s = s_;
    if (!reveal_.IsReady()) {
        if (frame.failures.Off(Feature::kRevealProgram)) {
            return false;
        }
        if (!reveal_.Compile(shaders::kPassVS, shaders::kRevealFS)) {
            frame.failures.FailUntilRelease(Feature::kRevealProgram);
            return false;
        }
    }
    if (!s.revealHist.Exists()) {
        const bool made = s.revealHist.Create(s.stabSize.w, s.stabSize.h, GL_RGBA8);
        if (!made) {
            s.revealHist.Release();
        }
        s.revealWarm.Restart();
        if (!made) {
            return false;
        }
    }
    return true;
}

void Reveal::Run(const FrameContext& frame) {
    if (stabRuns_) {
        RunStagePass(Passes::kStabiliser, *this, frame);
        frame.f.input = s_.stabInput.Newest().texture;
        if (revealRuns_) {
            RunStagePass(Passes::kReveal, *this, frame);
        }
    }
    // Without a reveal history (its program or targets failed) the field's unit stays empty.
    frame.f.revealField = motionReveal_ ? s_.revealHist.Newest().texture : kNotBound;
}

}  // namespace fx
