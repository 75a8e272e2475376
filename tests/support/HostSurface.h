// The host's side of one layer in a test that drives a plug-in through plugMain: the RGBA8
// input texture it lends (pad texels wider and higher than the picture, as some hosts pad
// theirs) and its own RGBA32F framebuffer, so that a NaN or a value above its alpha stays
// visible in what is read back.
#pragma once

#include <gtest/gtest.h>

#include <GL/glew.h>

#include <vector>

namespace testsupport {

struct HostSurface {
    int w = 0, h = 0, hwW = 0, hwH = 0;
    GLuint input = 0, output = 0, fbo = 0;

    void Create(int width, int height, int pad = 0) {
        Release();
        w = width, h = height, hwW = width + pad, hwH = height + pad;
        glGenTextures(1, &input);
        glBindTexture(GL_TEXTURE_2D, input);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, hwW, hwH, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glGenTextures(1, &output);
        glBindTexture(GL_TEXTURE_2D, output);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, w, h, 0, GL_RGBA, GL_FLOAT, nullptr);
        glBindTexture(GL_TEXTURE_2D, 0);
        glGenFramebuffers(1, &fbo);
        glBindFramebuffer(GL_FRAMEBUFFER, fbo);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, output, 0);
        EXPECT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
    }
    // The framebuffer as floats, rows bottom-up.
    std::vector<float> Read() const {
        std::vector<float> px(static_cast<size_t>(w) * h * 4);
        glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
        glReadPixels(0, 0, w, h, GL_RGBA, GL_FLOAT, px.data());
        glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        return px;
    }
    void Release() {
        if (fbo) glDeleteFramebuffers(1, &fbo);
        if (output) glDeleteTextures(1, &output);
        if (input) glDeleteTextures(1, &input);
        fbo = output = input = 0;
    }
};

}  // namespace testsupport
