// The depth test the engine turns on for a while to keep a pass away from pixels it marked
// in one of its own targets, and gives back as the host left it.
#pragma once

#include <GL/glew.h>

namespace fx {

// The depth test that keeps a pass away from pixels marked in one of the engine's own
// targets, with the default function and range while it lasts; a host that left others
// gets them back. Only for a host that leaves depth writes on (WritesDepth).
class DepthSkip {
public:
    DepthSkip() {
        glGetIntegerv(GL_DEPTH_FUNC, &hostFunc_);
        glGetFloatv(GL_DEPTH_RANGE, hostRange_);
        func_ = static_cast<GLenum>(hostFunc_);
        Func(GL_LESS);
        ownRange_ = hostRange_[0] != 0.0f || hostRange_[1] != 1.0f;
        if (ownRange_) {
            glDepthRange(0.0, 1.0);
        }
        glEnable(GL_DEPTH_TEST);
    }
    ~DepthSkip() {
        glDisable(GL_DEPTH_TEST);
        Func(static_cast<GLenum>(hostFunc_));
        if (ownRange_) {
            glDepthRange(hostRange_[0], hostRange_[1]);
        }
    }
    DepthSkip(const DepthSkip&) = delete;
    DepthSkip& operator=(const DepthSkip&) = delete;

    void Func(GLenum func) {
        if (func != func_) {
            glDepthFunc(func);
            func_ = func;
        }
    }

    static bool WritesDepth() {
        GLboolean writes = GL_FALSE;
        glGetBooleanv(GL_DEPTH_WRITEMASK, &writes);
        return writes == GL_TRUE;
    }

private:
    GLint hostFunc_ = GL_LESS;
    GLfloat hostRange_[2] = {0.0f, 1.0f};
    GLenum func_ = GL_LESS;
    bool ownRange_ = false;
};

}  // namespace fx
