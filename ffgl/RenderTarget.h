// A framebuffer with one 2D colour texture: the unit every engine pass draws into.
// Move-only owner: the GL names are deleted once, by Release or the destructor.
#pragma once

#include <GL/glew.h>

namespace ffglex {

struct RenderTarget {
    GLint width = 0;
    GLint height = 0;
    GLenum format = 0;  // GL_RGBA8, GL_RGBA16F, GL_RGBA32F, GL_RG32F or GL_RGBA32UI
    GLuint fbo = 0;
    GLuint rbo = 0;  // never made here; deleted on release if someone attached one
    GLuint texture = 0;
    void* context = nullptr;  // the GL context the names were made in

    RenderTarget() = default;
    ~RenderTarget();
    RenderTarget(const RenderTarget&) = delete;
    RenderTarget& operator=(const RenderTarget&) = delete;
    RenderTarget(RenderTarget&& other) noexcept;
    RenderTarget& operator=(RenderTarget&& other) noexcept;

    // Makes the framebuffer and its texture (one level, linear, clamp to edge; nearest for
    // the unsigned-integer GL_RGBA32UI), cleared to transparent black (zero). Fails if
    // the target already exists, the size or format is unusable, or the framebuffer is
    // not complete; on failure nothing is left behind. The framebuffer and texture
    // bindings in force before the call are in force again after it.
    bool Create(int w, int h, GLenum fmt);
    // Deletes whatever exists and zeroes names and size; harmless when nothing exists. In a
    // context other than the one the names were made in, they are only forgotten.
    void Release();
    bool Valid() const { return fbo != 0; }
};

}  // namespace ffglex
