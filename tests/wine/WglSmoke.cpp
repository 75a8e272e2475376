// Proves the Windows chain below the plug-in: host::HeadlessGL makes its hidden-window WGL
// 4.1 core context under Wine, GLEW loads, and a cleared framebuffer reads back as cleared.
// Exit code 0 and one line "wgl-smoke: ok <GL version>" on success.
#include "host/gl/HeadlessGL.h"

#include <GL/glew.h>

#include <cstdio>
#include <string>

namespace {

constexpr int kSize = 4;
// A colour whose 8-bit values are exact: 0.25 -> 64, 0.5 -> 128 (rounded), 1 -> 255.
constexpr float kClear[4] = {0.25f, 0.5f, 1.0f, 1.0f};
constexpr unsigned char kExpected[4] = {64, 128, 255, 255};

}  // namespace

int main() {
    // Declared at the top of main so it outlives every GL call below. Create has to come first:
    // main loads no entry points itself, yet glGenFramebuffers and its kin are GLEW function
    // pointers.
    host::HeadlessGL gl;
    std::string error;
    if (!gl.Create(&error)) {
        std::printf("wgl-smoke: context failed: %s\n", error.c_str());
        return 1;
    }
    // A query that fails writes nothing, so the zeros remain and the check below rejects the
    // context.
    GLint major = 0, minor = 0, profile = 0;
    glGetIntegerv(GL_MAJOR_VERSION, &major);
    glGetIntegerv(GL_MINOR_VERSION, &minor);
    glGetIntegerv(GL_CONTEXT_PROFILE_MASK, &profile);
    const char* version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
    // Folds the version into one number: 4.1 gives 41 and passes, 3.3 gives 33 and fails. This
    // relies on a single-digit minor version.
    if (major * 10 + minor < 41 || (profile & GL_CONTEXT_CORE_PROFILE_BIT) == 0) {
        std::printf("wgl-smoke: got OpenGL %d.%d profile 0x%x, want 4.1 core or later\n", major, minor, profile);
        return 1;
    }

    GLuint tex = 0, fbo = 0;
    // Renders into a texture because pixels of a hidden window's own framebuffer may be undefined
    // when read back.
    glGenTextures(1, &tex);
    glBindTexture(GL_TEXTURE_2D, tex);
    // The null pointer allocates storage without filling it; the clear below gives the texels
    // their first defined values.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, kSize, kSize, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
        std::printf("wgl-smoke: framebuffer incomplete\n");
        return 1;
    }
    glViewport(0, 0, kSize, kSize);
    glClearColor(kClear[0], kClear[1], kClear[2], kClear[3]);
    glClear(GL_COLOR_BUFFER_BIT);
    // Zeroed so that a read which writes nothing fails at byte 0, where 0 - 64 is -64. RGBA rows
    // are multiples of four bytes, so the default pack alignment adds no padding.
    unsigned char px[kSize * kSize * 4] = {};
    glReadPixels(0, 0, kSize, kSize, GL_RGBA, GL_UNSIGNED_BYTE, px);
    for (int i = 0; i < kSize * kSize * 4; ++i) {
        // Both operands promote to int, so the difference can go negative. One step of slack
        // allows 127 as well as 128 for 0.5, as 0.5 * 255 is 127.5.
        const int diff = px[i] - kExpected[i % 4];
        if (diff > 1 || diff < -1) {
            std::printf("wgl-smoke: pixel byte %d is %d, want %d\n", i, px[i], kExpected[i % 4]);
            return 1;
        }
    }
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &fbo);
    glDeleteTextures(1, &tex);
    // GL errors stay recorded until read, so this also catches one raised by an earlier call.
    const GLenum err = glGetError();
    if (err != GL_NO_ERROR) {
        std::printf("wgl-smoke: GL error 0x%04x\n", err);
        return 1;
    }
    std::printf("wgl-smoke: ok %s\n", version ? version : "?");
    return 0;
}
