// FrameBindings: one GL call per state that changes between the passes of a frame.
#include "engine/FrameBindings.h"

namespace fx {

void FrameBindings::Begin(GLuint hostDrawFramebuffer, const GLint hostViewport[4], GLuint programInUse) {
    Forget();
    usedUnits_ = 0;
    open_ = true;
    hostDraw_ = hostDrawFramebuffer;
    output_ = hostDrawFramebuffer;
    for (int i = 0; i < 4; ++i) {
        hostViewport_[i] = hostViewport[i];
    }
    // Set after Forget, which would clear programKnown_ again.
    programKnown_ = true;
    program_ = programInUse;
}

// Drops only what is believed bound; usedUnits_ stays, so PutBack still unbinds the units recorded
// before a call in mid-frame.
void FrameBindings::Forget() {
    drawKnown_ = viewportKnown_ = programKnown_ = vaoKnown_ = activeKnown_ = false;
    knownUnits_ = 0;
}

void FrameBindings::PutBack(GLuint program) {
    // Takes the lowest set bit each turn, then clears it: 0b1010 unbinds unit 1, then unit 3.
    for (UnitMask used = usedUnits_; used != 0; used &= used - 1) {
        Texture(static_cast<GLuint>(__builtin_ctzll(used)), 0);
    }
    usedUnits_ = 0;
    // An unknown active unit is set to 0 even if it may already be 0.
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
    open_ = false;
}

}  // namespace fx
