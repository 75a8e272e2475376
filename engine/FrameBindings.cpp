// FrameBindings: one GL call per state that changes between the passes of a frame.
#include "engine/FrameBindings.h"

#include "ffgl/RenderTarget.h"

namespace fx {

void FrameBindings::Begin(GLuint hostDrawFramebuffer, const GLint hostViewport[4], GLuint programInUse)
{
    ForgetAll();
    usedUnits_ = 0;
    open_ = true;
    deletions_ = ffglex::DeletedObjects();
    hostDraw_ = hostDrawFramebuffer;
    output_ = hostDrawFramebuffer;
    for (int i = 0; i < 4; ++i) {
        hostViewport_[i] = hostViewport[i];
    }
    programKnown_ = true;
    program_ = programInUse;
}

void FrameBindings::ForgetAll()
{
    drawKnown_ = viewportKnown_ = programKnown_ = vaoKnown_ = activeKnown_ = false;
    knownUnits_ = 0;
}

void FrameBindings::Revalidate()
{
    const unsigned deletions = ffglex::DeletedObjects();
    if (deletions != deletions_) {
        deletions_ = deletions;
        ForgetAll();
    }
}

void FrameBindings::DrawFramebuffer(GLuint fbo)
{
    Revalidate();
    if (drawKnown_ && draw_ == fbo) {
        return;
    }
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, fbo);
    drawKnown_ = true;
    draw_ = fbo;
}

void FrameBindings::Viewport(GLint x, GLint y, GLsizei w, GLsizei h)
{
    if (viewportKnown_ && viewport_[0] == x && viewport_[1] == y && viewport_[2] == w && viewport_[3] == h) {
        return;
    }
    glViewport(x, y, w, h);
    viewportKnown_ = true;
    viewport_[0] = x;
    viewport_[1] = y;
    viewport_[2] = w;
    viewport_[3] = h;
}

void FrameBindings::Program(GLuint program)
{
    Revalidate();
    if (programKnown_ && program_ == program) {
        return;
    }
    glUseProgram(program);
    programKnown_ = true;
    program_ = program;
}

void FrameBindings::Texture(GLuint unit, GLuint texture)
{
    if (unit >= kUnits) {
        return;  // no pass uses units this high
    }
    Revalidate();
    if ((knownUnits_ & Bit(unit)) != 0 && texture_[unit] == texture) {
        return;
    }
    if (!activeKnown_ || active_ != unit) {
        glActiveTexture(GL_TEXTURE0 + unit);
        activeKnown_ = true;
        active_ = unit;
    }
    glBindTexture(GL_TEXTURE_2D, texture);
    knownUnits_ |= Bit(unit);
    texture_[unit] = texture;
    usedUnits_ |= Bit(unit);
}

void FrameBindings::VertexArray(GLuint vao)
{
    Revalidate();
    if (vaoKnown_ && vao_ == vao) {
        return;
    }
    glBindVertexArray(vao);
    vaoKnown_ = true;
    vao_ = vao;
}

void FrameBindings::PutBack(GLuint program, bool close)
{
    Revalidate();
    for (GLuint unit = 0; unit < kUnits; ++unit) {
        if ((usedUnits_ & Bit(unit)) != 0) {
            Texture(unit, 0);
        }
    }
    usedUnits_ = 0;
    if (!activeKnown_ || active_ != 0) {
        glActiveTexture(GL_TEXTURE0);
        activeKnown_ = true;
        active_ = 0;
    }
    VertexArray(0);
    Program(program);
    OutputToHost();
    HostFramebuffer();
    HostViewport();
    open_ = !close;
}

}  // namespace fx
