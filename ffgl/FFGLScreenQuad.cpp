// The shared full-screen quad: uv (0,0) at the bottom-left, (1,1) at the top-right.
#include "ffgl/FFGLScreenQuad.h"

#include "ffgl/ContextOwned.h"
#include "platform/CurrentContext.h"

namespace ffglex {
namespace {

// Per vertex: u, v, x, y, z. Two counter-clockwise triangles covering clip space.
constexpr float kQuadVertices[] = {
    0.0f, 0.0f, -1.0f, -1.0f, 0.0f,  //
    1.0f, 0.0f, 1.0f,  -1.0f, 0.0f,  //
    1.0f, 1.0f, 1.0f,  1.0f,  0.0f,  //
    0.0f, 0.0f, -1.0f, -1.0f, 0.0f,  //
    1.0f, 1.0f, 1.0f,  1.0f,  0.0f,  //
    0.0f, 1.0f, -1.0f, 1.0f,  0.0f,  //
};
constexpr GLsizei kQuadVertexCount = 6;
constexpr uintptr_t kPositionOffset = 2 * sizeof(float);
constexpr uintptr_t kUVOffset = 0;

}  // namespace

FFGLScreenQuad::~FFGLScreenQuad() { Release(); }

bool FFGLScreenQuad::Initialise() {
    if (vao_ != 0) return true;
    context_ = platform::CurrentGLContext();
    glGenVertexArrays(1, &vao_);
    glGenBuffers(1, &vbo_);
    if (vao_ == 0 || vbo_ == 0) {
        Release();
        return false;
    }
    glBindVertexArray(vao_);
    glBindBuffer(GL_ARRAY_BUFFER, vbo_);
    glBufferData(GL_ARRAY_BUFFER, sizeof(kQuadVertices), kQuadVertices, GL_STATIC_DRAW);
    glEnableVertexAttribArray(kPositionLocation);
    glVertexAttribPointer(kPositionLocation, 3, GL_FLOAT, GL_FALSE, kStride,
                          reinterpret_cast<const void*>(kPositionOffset));
    glEnableVertexAttribArray(kUVLocation);
    glVertexAttribPointer(kUVLocation, 2, GL_FLOAT, GL_FALSE, kStride, reinterpret_cast<const void*>(kUVOffset));
    // The vertex array remembers the buffer; the host expects neither left bound.
    glBindVertexArray(0);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    return true;
}

void FFGLScreenQuad::Draw() const {
    if (vao_ == 0) return;
    glBindVertexArray(vao_);
    glDrawArrays(GL_TRIANGLES, 0, kQuadVertexCount);
    glBindVertexArray(0);
}

void FFGLScreenQuad::DrawBound() const {
    if (vao_ != 0) glDrawArrays(GL_TRIANGLES, 0, kQuadVertexCount);
}

void FFGLScreenQuad::Release() {
    // A vertex array is never shared between contexts: in another one its number is
    // someone else's.
    if ((vao_ != 0 || vbo_ != 0) && MayDeleteNamesOf(context_)) {
        if (vao_ != 0) glDeleteVertexArrays(1, &vao_);
        if (vbo_ != 0) glDeleteBuffers(1, &vbo_);
    }
    vao_ = 0;
    vbo_ = 0;
    context_ = nullptr;
}

}  // namespace ffglex
