// What the passes of one frame have bound: program, draw framebuffer, viewport, vertex array,
// active unit and the 2D texture of each unit. A pass sets only what differs from the pass
// before it, instead of binding and unbinding everything around every draw; the frame puts
// the host's state back once, at its end.
//
// Only what this frame set is known. The frame starts knowing nothing but the program the
// SDK layer bound (the host may change anything between frames). Anything unknown is set
// unconditionally.
//
// Deleting a GL object unbinds it, and its name may come back for the next object made: a
// binding remembered from before would then skip binding the new object under the old name.
// The engine's frame therefore makes every object it draws with before Begin. Whatever makes
// or deletes framebuffers, textures, renderbuffers, programs or vertex arrays between Begin
// and PutBack anyway (an effect's hook, a test driving the stages) calls Forget() afterwards
// (EnsureSize and AcquireSharedTarget do it for the targets made through them, harmlessly
// before Begin); a frame that makes and deletes nothing pays nothing for it.
#pragma once

#include <GL/glew.h>

#include <cstdint>

namespace fx {

// A texture an input of a pass reads when it reads none: the unit and its sampler are left
// alone (name 0, by contrast, empties the unit).
constexpr GLuint kNotBound = ~0u;

class FrameBindings {
public:
    // Opens a frame: the host's draw framebuffer and viewport as found at the call, and the
    // program in use now.
    void Begin(GLuint hostDrawFramebuffer, const GLint hostViewport[4], GLuint programInUse);
    bool Open() const { return open_; }
    // GL objects were made or deleted: everything this frame bound becomes unknown, and is
    // bound again by the next pass that uses it. Makes no GL call.
    void Forget();

    void DrawFramebuffer(GLuint fbo) {
        if (!drawKnown_ || draw_ != fbo) {
            glBindFramebuffer(GL_DRAW_FRAMEBUFFER, fbo);
            drawKnown_ = true;
            draw_ = fbo;
        }
    }
    void HostFramebuffer() { DrawFramebuffer(hostDraw_); }
    // The framebuffer passes without a target of their own draw into: the host's, unless
    // the engine sends the output into one of its own targets for a while.
    void OutputFramebuffer() { DrawFramebuffer(output_); }
    void RedirectOutput(GLuint fbo) { output_ = fbo; }
    void OutputToHost() { output_ = hostDraw_; }
    void Viewport(GLint x, GLint y, GLsizei w, GLsizei h) {
        if (!viewportKnown_ || viewport_[0] != x || viewport_[1] != y || viewport_[2] != w || viewport_[3] != h) {
            SetViewport(x, y, w, h);
        }
    }
    void HostViewport() { Viewport(hostViewport_[0], hostViewport_[1], hostViewport_[2], hostViewport_[3]); }
    void Program(GLuint program) {
        if (!programKnown_ || program_ != program) {
            glUseProgram(program);
            programKnown_ = true;
            program_ = program;
        }
    }
    // Binds a 2D texture on a unit (0 empties it). No pass uses units from kUnits up: they
    // are left alone.
    void Texture(GLuint unit, GLuint texture) {
        if (unit >= kUnits) {
            return;
        }
        if ((knownUnits_ & Bit(unit)) == 0 || texture_[unit] != texture) {
            BindTexture(unit, texture);
        }
    }
    void VertexArray(GLuint vao) {
        if (!vaoKnown_ || vao_ != vao) {
            glBindVertexArray(vao);
            vaoKnown_ = true;
            vao_ = vao;
        }
    }

    // Puts back what the host expects, as a pass of its own would leave it: the host's draw
    // framebuffer and viewport, no 2D texture on any unit this frame bound, unit 0 active,
    // no vertex array, `program` in use. Closes the frame.
    void PutBack(GLuint program);

private:
    static constexpr GLuint kUnits = 64;
    using UnitMask = std::uint64_t;
    static UnitMask Bit(GLuint unit) { return UnitMask{1} << unit; }

    void SetViewport(GLint x, GLint y, GLsizei w, GLsizei h) {
        glViewport(x, y, w, h);
        viewportKnown_ = true;
        viewport_[0] = x;
        viewport_[1] = y;
        viewport_[2] = w;
        viewport_[3] = h;
    }
    void BindTexture(GLuint unit, GLuint texture) {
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

    bool open_ = false;
    GLuint hostDraw_ = 0;
    GLuint output_ = 0;
    GLint hostViewport_[4] = {0, 0, 0, 0};

    bool drawKnown_ = false;
    GLuint draw_ = 0;
    bool viewportKnown_ = false;
    GLint viewport_[4] = {0, 0, 0, 0};
    bool programKnown_ = false;
    GLuint program_ = 0;
    bool vaoKnown_ = false;
    GLuint vao_ = 0;
    bool activeKnown_ = false;
    GLuint active_ = 0;
    // Units whose texture is known (texture_[u]), and units this frame may have left a
    // texture on (unbound again at PutBack).
    UnitMask knownUnits_ = 0;
    UnitMask usedUnits_ = 0;
    GLuint texture_[kUnits] = {};
};

}  // namespace fx
