// Input stabilisation and the reveal history: the stabiliser smooths the host's input over
// time into a copy the later passes read, the reveal history keeps the trail of motion.
#include "engine/reveal/Reveal.h"

#include "engine/PassRunner.h"
#include "shaders/ShaderSources.h"

namespace {

// Reveal thresholds: 0.14 at sensitivity 0 down to 0.03 at sensitivity 1.
constexpr float kRevealThrBase = 0.14f;
constexpr float kRevealThrSlope = 0.11f;

}  // namespace

namespace fx {

bool RevealState::Compile() { return stabProgram.Compile(shaders::kPassVS, shaders::kStabFS); }

void RevealState::Release() {
    stabProgram.FreeGLResources();
    revealProgram.FreeGLResources();
    stabInput.Release();
    revealHist.Release();
    stabSize = Size2{};
    stabActive = false;
    revealActive = false;
}

}  // namespace fx

// ---- Input stabilisation and reveal history ---------------------------------------
struct FXBase::RevealPasses : FXBase::PassReads {
    static constexpr PassDecl kStabiliser =
        PassDecl::Named(
            "stabiliser",
            [](const PassContext& c) {
                return fx::PassProgram{c.pipe.reveal.stabProgram, c.pipe.reveal.stabHandles};
            },
            [](const PassContext& c) -> const ffglex::RenderTarget* { return &c.pipe.reveal.stabInput.Older(); })
            .Reads(fx::kUnitCurrent, "inputTexture", [](const PassContext& c) { return c.f.hostInput; })
            .Reads(fx::kUnitHistory, "prevTex",
                   [](const PassContext& c) { return c.pipe.reveal.stabInput.Newest().texture; })
            .Sets("amin", [](const PassContext& c) { return fx::Float1(c.f.amin); })
            .Sets("warm", [](const PassContext& c) { return fx::Float1(c.pipe.reveal.stabWarm.Uniform()); })
            .Sets("maxUV", MaxUV)
            .Flips([](const PassContext& c) -> fx::TargetPair& { return c.pipe.reveal.stabInput; })
            .WarmsUp([](const PassContext& c) -> fx::WarmUp& { return c.pipe.reveal.stabWarm; });

    static constexpr PassDecl kReveal =
        PassDecl::Named(
            "reveal history",
            [](const PassContext& c) {
                return fx::PassProgram{c.pipe.reveal.revealProgram, c.pipe.reveal.revealHandles};
            },
            [](const PassContext& c) -> const ffglex::RenderTarget* { return &c.pipe.reveal.revealHist.Older(); })
            .Reads(fx::kUnitCurrent, "curTex",
                   [](const PassContext& c) { return c.pipe.reveal.stabInput.Newest().texture; })
            .Reads(fx::kUnitHistory, "prevTex",
                   [](const PassContext& c) { return c.pipe.reveal.stabInput.Older().texture; })
            .Reads(fx::kUnitThird, "histTex",
                   [](const PassContext& c) { return c.pipe.reveal.revealHist.Newest().texture; })
            .Sets("texel", [](const PassContext& c) { return Texel(c.pipe.reveal.stabSize); })
            .Sets("thr",
                  [](const PassContext& c) { return fx::Float1(kRevealThrBase - kRevealThrSlope * c.f.motionSens); })
            .Sets("decay",
                  [](const PassContext& c) { return fx::Float1(fx::FrameDecay(c.f.motionDecay, c.f.previousStepDt)); })
            // Both histories must be warm: the reveal compares two stabilised frames.
            .Sets("warm",
                  [](const PassContext& c) {
                      return fx::Float1(c.pipe.reveal.revealWarm.Done() && c.pipe.reveal.stabWarm.Done() ? 1.0f : 0.0f);
                  })
            .Flips([](const PassContext& c) -> fx::TargetPair& { return c.pipe.reveal.revealHist; })
            .WarmsUp([](const PassContext& c) -> fx::WarmUp& { return c.pipe.reveal.revealWarm; });
};

void FXBase::RunStabiliser(FrameValues& f) {
    const bool runs = (f.scopeOn && f.edgeSmooth > fx::kSmoothingOn) || f.revealMode;
    if (!runs) {
        pipe.reveal.stabActive = false;
        pipe.reveal.revealActive = false;
        return;
    }
    // A history is only as old as its last run: a restart begins with a warm-up.
    if (!pipe.reveal.stabActive) {
        pipe.reveal.stabWarm.Restart();
        pipe.reveal.revealWarm.Restart();
    }
    if (f.revealMode && !pipe.reveal.revealActive) {
        // The old trail is stale: warm 0 only holds new motion back, the history pass would
        // still fade the old trail in. A restart starts from an empty history.
        pipe.reveal.revealWarm.Restart();
        fx::ClearTarget(pipe.reveal.revealHist.member[0]);
        fx::ClearTarget(pipe.reveal.revealHist.member[1]);
    }
    pipe.reveal.stabActive = true;
    pipe.reveal.revealActive = f.revealMode;

    // The copy covers the whole input texture, capped at the render size when reduced.
    Size2 size{std::max(1, f.inputHardwareW), std::max(1, f.inputHardwareH)};
    if (f.renderScale < 0.999f) {
        size.w = std::min(size.w, f.render.w);
        size.h = std::min(size.h, f.render.h);
    }
    // The reveal history goes with the copy it is made from (PrepareReveal makes it again at
    // the new size), inside the make, so that the frame forgets after both deletions.
    const fx::Ensured stab =
        fx::EnsureSize(pipe.bindings, pipe.reveal.stabSize, size, pipe.reveal.stabInput.Exists(), [&] {
            pipe.reveal.revealHist.Release();
            return pipe.reveal.stabInput.Create(size.w, size.h, GL_RGBA8);
        });
    if (stab != fx::Ensured::kKept) {
        pipe.reveal.stabWarm.Restart();
        pipe.reveal.revealWarm.Restart();
    }
    if (stab == fx::Ensured::kFailed) {
        return;  // the host input is used as it is; the next frame tries again
    }

    const bool reveal = f.revealMode && PrepareReveal();
    RunPass(RevealPasses::kStabiliser, f);
    f.input = pipe.reveal.stabInput.Newest().texture;
    if (reveal) {
        RunPass(RevealPasses::kReveal, f);
    }
}

bool FXBase::PrepareReveal() {
    if (!pipe.reveal.revealProgram.IsReady()) {
        if (pipe.failures.Off(Feature::kRevealProgram)) {
            return false;
        }
        const bool compiled = pipe.reveal.revealProgram.Compile(shaders::kPassVS, shaders::kRevealFS);
        pipe.bindings.Forget();  // a program made, or a failed one deleted
        if (!compiled) {
            pipe.failures.FailUntilRelease(Feature::kRevealProgram);
            return false;
        }
    }
    if (!pipe.reveal.revealHist.Exists()) {
        const bool made = pipe.reveal.revealHist.Create(pipe.reveal.stabSize.w, pipe.reveal.stabSize.h, GL_RGBA8);
        if (!made) {
            pipe.reveal.revealHist.Release();
        }
        pipe.bindings.Forget();
        pipe.reveal.revealWarm.Restart();
        if (!made) {
            return false;
        }
    }
    return true;
}
