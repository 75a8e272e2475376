// The output paths: the one place that decides where the main pass draws, the blit that
// scales the scene target up into the host's viewport and the exact copy of it.
#include "engine/output/Output.h"

#include <climits>

#include "shaders/ShaderSources.h"

namespace {

// Whether the framebuffer the host draws into takes an 8-bit picture copied texel for texel
// exactly as the main pass would have written it: one linear, unsigned normalised colour
// buffer of 8 bits a channel (state queries only).
bool HostTakesExactCopy() {
    GLint framebuffer = 0;
    GLint drawBuffer = GL_NONE;
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &framebuffer);
    glGetIntegerv(GL_DRAW_BUFFER0, &drawBuffer);
    GLenum attachment = static_cast<GLenum>(drawBuffer);
    if (framebuffer == 0) {
        // The default framebuffer names its buffers; GL_BACK and GL_FRONT stand for the left ones.
        if (attachment == GL_BACK) {
            attachment = GL_BACK_LEFT;
        } else if (attachment == GL_FRONT) {
            attachment = GL_FRONT_LEFT;
        }
        if (attachment != GL_BACK_LEFT && attachment != GL_FRONT_LEFT) {
            return false;
        }
    } else if (attachment < GL_COLOR_ATTACHMENT0 || attachment > GL_COLOR_ATTACHMENT15) {
        return false;
    }
    GLint objectType = GL_NONE;
    glGetFramebufferAttachmentParameteriv(GL_DRAW_FRAMEBUFFER, attachment, GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE,
                                          &objectType);
    if (objectType == GL_NONE) {
        return false;
    }
    GLint componentType = GL_NONE, redBits = 0, encoding = GL_NONE;
    glGetFramebufferAttachmentParameteriv(GL_DRAW_FRAMEBUFFER, attachment, GL_FRAMEBUFFER_ATTACHMENT_COMPONENT_TYPE,
                                          &componentType);
    glGetFramebufferAttachmentParameteriv(GL_DRAW_FRAMEBUFFER, attachment, GL_FRAMEBUFFER_ATTACHMENT_RED_SIZE,
                                          &redBits);
    glGetFramebufferAttachmentParameteriv(GL_DRAW_FRAMEBUFFER, attachment, GL_FRAMEBUFFER_ATTACHMENT_COLOR_ENCODING,
                                          &encoding);
    return componentType == GL_UNSIGNED_NORMALIZED && redBits == 8 && encoding == GL_LINEAR;
}

}  // namespace

namespace fx {

bool Output::CompileCopy() { return copyOut_.Compile(shaders::kPassVS, shaders::kCopyOutFS); }

void Output::Release() {
    blit_.Release();
    copyOut_.Release();
    ReleaseSharedTarget(scene_);
    sceneSize_ = Size2{};
}

// ---- Blit and copy out ---------------------------------------------------------------
struct Output::Passes : StageReads<StageContext<Output>> {
    using Context = StageContext<Output>;
    using PassDecl = PassDeclOf<Context>;

    // The scene target scaled up into the host viewport.
    static constexpr PassDecl kBlit = PassDecl::Named("blit", Held<&Output::blit_>, OutputFramebuffer)
                                          .Reads(kUnitCurrent, "src", [](const Context& c) { return c.f.scene; });

    // The scene target into the host framebuffer, texel for texel, at the host's viewport.
    static constexpr PassDecl kCopyOut = PassDecl::Named("copy out", Held<&Output::copyOut_>, OutputFramebuffer)
                                             .Reads(kUnitCurrent, "src", [](const Context& c) { return c.f.scene; });
};

bool Output::CopyPathUsable(const FrameValues& f) const {
    const int* vp = f.hostViewport;
    return f.quietSkip && copyOut_.IsReady() && vp[0] >= 0 && vp[1] >= 0 && vp[0] <= INT_MAX - vp[2] &&
           vp[1] <= INT_MAX - vp[3] && HostTakesExactCopy();
}

void Output::Choose(const FrameContext& frame) {
    FrameValues& f = frame.f;
    f.path = OutputPath::kDirect;
    if (f.renderScale < 0.999f) {
        if (!blit_.IsReady() && !frame.failures.Off(Feature::kBlitProgram)) {
            if (!blit_.Compile(shaders::kPassVS, blitFragment_ != nullptr ? blitFragment_ : shaders::kBlitFS)) {
                frame.failures.FailUntilRelease(Feature::kBlitProgram);
            }
        }
        if (blit_.IsReady() && AcquireSharedTarget(frame.bindings, scene_, f.render.w, f.render.h)) {
            sceneSize_ = f.render;
            f.path = OutputPath::kBlit;
            f.mainTarget = f.ownMainTarget = &scene_->target;
            f.scene = scene_->target.texture;
            return;
        }
        // Without blit program or scene target the frame still succeeds at full size.
        sceneSize_ = Size2{};
        return;
    }

    // At full size the main pass draws into the scene target when it can skip quiet pixels
    // there and the host framebuffer takes the exact copy. The target reaches from the
    // window origin to the viewport's far corner, so the pass draws where it would in the
    // host framebuffer.
    if (CopyPathUsable(f)) {
        const int* vp = f.hostViewport;
        const Size2 size{vp[0] + vp[2], vp[1] + vp[3]};
        if (AcquireSharedTarget(frame.bindings, scene_, size.w, size.h) && scene_->target.rbo != 0) {
            sceneSize_ = size;
            f.path = OutputPath::kCopy;
            // The copy path draws at the host's viewport into the scene target, which the
            // frame redirects the output to: the same window position as in the host
            // framebuffer, so the same interpolated coordinates.
            f.mainTarget = nullptr;
            f.ownMainTarget = &scene_->target;
            f.scene = scene_->target.texture;
            return;
        }
        ReleaseSharedTarget(frame.bindings, scene_);
    }
    sceneSize_ = Size2{};
}

void Output::RunBlit(const FrameContext& frame) { RunStagePass(Passes::kBlit, *this, frame); }

void Output::RunCopyOut(const FrameContext& frame) { RunStagePass(Passes::kCopyOut, *this, frame); }

}  // namespace fx
