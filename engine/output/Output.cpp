// The output paths: the one place that decides where the main pass draws, and the blit
// that scales the scene target up into the host's viewport.
#include "engine/output/Output.h"

#include "engine/PassRunner.h"
#include "shaders/ShaderSources.h"

namespace fx {

void OutputState::Release() {
    blitProgram.FreeGLResources();
    ReleaseSharedTarget(sceneTarget);
    sceneSize = Size2{};
}

}  // namespace fx

// ---- Blit ---------------------------------------------------------------------------
struct FXBase::OutputPasses : FXBase::PassReads {
    // The scene target scaled up into the host viewport.
    static constexpr PassDecl kBlit =
        PassDecl::Named(
            "blit",
            [](const PassContext& c) {
                return fx::PassProgram{c.pipe.output.blitProgram, c.pipe.output.blitHandles};
            },
            HostFramebuffer)
            .Reads(fx::kUnitCurrent, "src",
                   [](const PassContext& c) { return c.pipe.output.sceneTarget->target.texture; });
};

fx::OutputPath FXBase::ChooseOutputPath(const FrameValues& f) {
    // Debris first, at any render scale: Material other than "None", Debris above 0.001
    // and its targets made. The debris draw then takes the place of the blit.
    if (f.debrisWanted && EnsureDebrisTargets(f.render.w, f.render.h)) {
        return fx::OutputPath::kDebris;
    }

    if (f.renderScale < 0.999f) {
        if (!pipe.output.blitProgram.IsReady() && !pipe.failures.Off(Feature::kBlitProgram)) {
            const bool compiled = pipe.output.blitProgram.Compile(shaders::kPassVS, BlitFragmentSource());
            pipe.bindings.Forget();  // a program made, or a failed one deleted
            if (!compiled) {
                pipe.failures.FailUntilRelease(Feature::kBlitProgram);
            }
        }
        if (pipe.output.blitProgram.IsReady() &&
            fx::AcquireSharedTarget(pipe.bindings, pipe.output.sceneTarget, f.render.w, f.render.h)) {
            pipe.output.sceneSize = f.render;
            return fx::OutputPath::kBlit;
        }
        // Without blit program or scene target the frame still succeeds at full size.
        pipe.output.sceneSize = Size2{};
        return fx::OutputPath::kDirect;
    }

    // At full size the main pass draws into the scene target when it can skip quiet pixels
    // there and the host framebuffer takes the exact copy. The target reaches from the
    // window origin to the viewport's far corner, so the pass draws where it would in the
    // host framebuffer.
    if (CopyPathUsable(f)) {
        const int* vp = f.hostViewport;
        const Size2 size{vp[0] + vp[2], vp[1] + vp[3]};
        if (fx::AcquireSharedTarget(pipe.bindings, pipe.output.sceneTarget, size.w, size.h) &&
            pipe.output.sceneTarget->target.rbo != 0) {
            pipe.output.sceneSize = size;
            return fx::OutputPath::kCopy;
        }
        fx::ReleaseSharedTarget(pipe.bindings, pipe.output.sceneTarget);
    }
    pipe.output.sceneSize = Size2{};
    return fx::OutputPath::kDirect;
}

void FXBase::RunBlit(const FrameValues& f) { RunPass(OutputPasses::kBlit, f); }
