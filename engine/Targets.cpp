// History textures of the frame pipeline (see Targets.h).
#include "engine/Targets.h"

#include "platform/CurrentContext.h"
#include "ffgl/Scoped.h"

namespace fx {

// Whatever the pair held is released first, so a call can also resize it. When the second member
// fails, the first stays made until Release or the next Create.
bool TargetPair::Create(int w, int h, GLenum format) {
    Release();
    if (!member[0].Create(w, h, format)) {
        return false;
    }
    return member[1].Create(w, h, format);
}

void TargetPair::Release() {
    member[0].Release();
    member[1].Release();
}

// Builds a framebuffer over two textures it does not own: out.texture is not set here, so the
// textures remain with `first` and `second`, which must outlive `out`.
bool MakeTwoOutputTarget(ffglex::RenderTarget& out, const ffglex::RenderTarget& first,
                         const ffglex::RenderTarget& second) {
    out.Release();
    if (!first.Valid() || !second.Valid() || first.texture == 0 || second.texture == 0 || first.width != second.width ||
        first.height != second.height) {
        return false;
    }
    GLenum status = 0;
    {
        out.context = platform::CurrentGLContext();
        glGenFramebuffers(1, &out.fbo);
        // The inner block ends this binding before the status is acted on, so Release does not
        // delete a framebuffer that is still bound here.
        ffglex::ScopedFBOBinding bind(out.fbo);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, first.texture, 0);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT1, GL_TEXTURE_2D, second.texture, 0);
        static const GLenum kOutputs[2] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1};
        // A new framebuffer draws to attachment 0 only. The draw buffer list is part of the
        // framebuffer's own state, so setting it once here is enough for later binds.
        glDrawBuffers(2, kOutputs);
        status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
    }
    if (status != GL_FRAMEBUFFER_COMPLETE) {
        out.Release();
        return false;
    }
    out.width = first.width;
    out.height = first.height;
    out.format = first.format;
    return true;
}

bool AttachDepth(ffglex::RenderTarget& target) {
    // A target that already has a depth buffer is left as it is and reports true, so repeated
    // calls are harmless.
    if (!target.Valid() || target.rbo != 0) {
        return target.Valid() && target.rbo != 0;
    }
    GLint savedRenderbuffer = 0;
    glGetIntegerv(GL_RENDERBUFFER_BINDING, &savedRenderbuffer);
    GLuint rbo = 0;
    glGenRenderbuffers(1, &rbo);
    glBindRenderbuffer(GL_RENDERBUFFER, rbo);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT24, target.width, target.height);
    glBindRenderbuffer(GL_RENDERBUFFER, static_cast<GLuint>(savedRenderbuffer));
    GLenum status = 0;
    {
        ffglex::ScopedFBOBinding bind(target.fbo);
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, rbo);
        status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
        if (status != GL_FRAMEBUFFER_COMPLETE) {
            // GL detaches a deleted renderbuffer only from the framebuffer bound at that moment,
            // and this binding has ended by the time of the delete. Detaching here leaves the
            // target as it was, usable without depth.
            glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, 0);
        }
    }
    if (status != GL_FRAMEBUFFER_COMPLETE) {
        glDeleteRenderbuffers(1, &rbo);
        return false;
    }
    target.rbo = rbo;
    return true;
}

void ClearTarget(const ffglex::RenderTarget& target) {
    if (!target.Valid()) {
        return;
    }
    static const GLfloat kTransparent[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    ffglex::ScopedFBOBinding bind(target.fbo);
    // Takes its colour as an argument, so the context's clear colour is left untouched. Only draw
    // buffer 0 is cleared, and the current scissor and colour mask still apply.
    glClearBufferfv(GL_COLOR, 0, kTransparent);
}

}  // namespace fx
