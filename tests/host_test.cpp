// Tests of the reference host: the headless GL context, the GL state contract checker,
// and ffglhost driving plug-ins through their exported entry point only.
#include "host/HeadlessGL.h"

#include <GL/glew.h>
#include <gtest/gtest.h>

#include <string>

namespace {

host::HeadlessGL& Context() {
    static host::HeadlessGL gl;
    static const bool ok = [] {
        std::string error;
        const bool made = gl.Create(&error);
        if (!made) ADD_FAILURE() << "headless GL: " << error;
        return made;
    }();
    (void)ok;
    return gl;
}

TEST(HeadlessGL, GivesCurrentCoreContextOfAtLeast41) {
    Context().MakeCurrent();
    GLint major = 0, minor = 0, profile = 0;
    glGetIntegerv(GL_MAJOR_VERSION, &major);
    glGetIntegerv(GL_MINOR_VERSION, &minor);
    glGetIntegerv(GL_CONTEXT_PROFILE_MASK, &profile);
    EXPECT_GE(major * 10 + minor, 41);
    EXPECT_TRUE(profile & GL_CONTEXT_CORE_PROFILE_BIT);
    EXPECT_NE(glCreateProgram, nullptr);
    EXPECT_NE(glQueryCounter, nullptr);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST(HeadlessGL, RendersIntoATextureFramebuffer) {
    Context().MakeCurrent();
    GLuint tex = 0, fbo = 0;
    glGenTextures(1, &tex);
    glBindTexture(GL_TEXTURE_2D, tex);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 4, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glBindTexture(GL_TEXTURE_2D, 0);
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
    ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
    glViewport(0, 0, 4, 4);
    glClearColor(0.25f, 0.5f, 0.75f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    unsigned char px[4] = {};
    glReadPixels(1, 2, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, px);
    // 0.25 * 255 = 63.75 and 0.75 * 255 = 191.25: either rounding of the conversion is allowed.
    EXPECT_NEAR(px[0], 64, 1);
    EXPECT_NEAR(px[1], 128, 1);
    EXPECT_NEAR(px[2], 191, 1);
    EXPECT_EQ(px[3], 255);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &fbo);
    glDeleteTextures(1, &tex);
    glClearColor(0, 0, 0, 0);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST(HeadlessGL, SecondContextWorksAndFirstCanBeMadeCurrentAgain) {
    Context().MakeCurrent();
    {
        host::HeadlessGL other;
        std::string error;
        ASSERT_TRUE(other.Create(&error)) << error;
        GLint major = 0;
        glGetIntegerv(GL_MAJOR_VERSION, &major);
        EXPECT_GE(major, 4);
    }
    Context().MakeCurrent();
    GLuint prog = glCreateProgram();
    EXPECT_NE(prog, 0u);
    glDeleteProgram(prog);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

}  // namespace
