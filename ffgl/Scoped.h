// Scoped GL bindings: each binds on entry and puts the host's expected state back on
// exit, so an early return inside a pass cannot leak a binding into the host's context.
#pragma once

#include <GL/glew.h>

namespace ffglex {

// Binds a framebuffer for drawing and reading; on exit the draw and read bindings in
// force before (normally the host's framebuffer) are bound again, each to its own target.
class ScopedFBOBinding {
public:
    explicit ScopedFBOBinding(GLuint fbo) {
        GLint draw = 0, read = 0;
        glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &draw);
        glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read);
        savedDraw_ = static_cast<GLuint>(draw);
        savedRead_ = static_cast<GLuint>(read);
        glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    }
    ~ScopedFBOBinding() {
        glBindFramebuffer(GL_DRAW_FRAMEBUFFER, savedDraw_);
        glBindFramebuffer(GL_READ_FRAMEBUFFER, savedRead_);
    }
    ScopedFBOBinding(const ScopedFBOBinding&) = delete;
    ScopedFBOBinding& operator=(const ScopedFBOBinding&) = delete;

private:
    GLuint savedDraw_ = 0;
    GLuint savedRead_ = 0;
};

// The host hands us its context with no program in use, and expects it back that way.
class ScopedShaderBinding {
public:
    explicit ScopedShaderBinding(GLuint program) { glUseProgram(program); }
    ~ScopedShaderBinding() { glUseProgram(0); }
    ScopedShaderBinding(const ScopedShaderBinding&) = delete;
    ScopedShaderBinding& operator=(const ScopedShaderBinding&) = delete;
};

// Texture unit 0 is the unit the host expects to be active.
class ScopedSamplerActivation {
public:
    explicit ScopedSamplerActivation(GLuint unit) { glActiveTexture(GL_TEXTURE0 + unit); }
    ~ScopedSamplerActivation() { glActiveTexture(GL_TEXTURE0); }
    ScopedSamplerActivation(const ScopedSamplerActivation&) = delete;
    ScopedSamplerActivation& operator=(const ScopedSamplerActivation&) = delete;
};

// Unbinds on the unit active at exit: declare it after its ScopedSamplerActivation so it
// ends first, while its own unit is still active.
class Scoped2DTextureBinding {
public:
    explicit Scoped2DTextureBinding(GLuint texture) { glBindTexture(GL_TEXTURE_2D, texture); }
    ~Scoped2DTextureBinding() { glBindTexture(GL_TEXTURE_2D, 0); }
    Scoped2DTextureBinding(const Scoped2DTextureBinding&) = delete;
    Scoped2DTextureBinding& operator=(const Scoped2DTextureBinding&) = delete;
};

// Saves the viewport on entry and restores it on exit; passes set their own inside.
class ScopedViewport {
public:
    ScopedViewport() { glGetIntegerv(GL_VIEWPORT, saved_); }
    ~ScopedViewport() { glViewport(saved_[0], saved_[1], saved_[2], saved_[3]); }
    ScopedViewport(const ScopedViewport&) = delete;
    ScopedViewport& operator=(const ScopedViewport&) = delete;

private:
    GLint saved_[4] = {0, 0, 0, 0};
};

}  // namespace ffglex
