// RenderTarget: creation with completeness check and exact restoration of the bindings
// the host (or the pass) had, and release that zeroes everything.
#include "ffgl/RenderTarget.h"

#include "ffgl/ContextOwned.h"
#include "platform/CurrentContext.h"

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace ffglex {
namespace {

bool PixelTypeFor(GLenum fmt, GLenum* type) {
    switch (fmt) {
        case GL_RGBA8: *type = GL_UNSIGNED_BYTE; return true;
        case GL_RGBA16F:
        case GL_RGBA32F:
        case GL_RG32F: *type = GL_FLOAT; return true;
        case GL_RGBA32UI: *type = GL_UNSIGNED_INT; return true;
        default: return false;
    }
}

bool IsInteger(GLenum fmt) { return fmt == GL_RGBA32UI; }

#if defined(QV_GARBAGE_TEXTURES)
// Test builds only: new storage starts as finite, non-zero garbage, as on drivers that
// recycle memory, so that a target read before it is written shows in the picture.
std::vector<std::uint8_t> GarbagePixels(int w, int h, GLenum fmt) {
    const size_t texels = static_cast<size_t>(w) * static_cast<size_t>(h);
    std::vector<std::uint8_t> bytes;
    std::uint32_t state = 0x9e3779b9u ^ static_cast<std::uint32_t>(w * 7919 + h);
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    };
    if (fmt == GL_RGBA8) {
        bytes.resize(texels * 4);
        for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(1 + next() % 255);
    } else if (fmt == GL_RGBA32UI) {
        std::vector<std::uint32_t> words(texels * 4);
        for (std::uint32_t& v : words) v = next();
        bytes.resize(words.size() * sizeof(std::uint32_t));
        std::memcpy(bytes.data(), words.data(), bytes.size());
    } else {
        std::vector<float> values(texels * 4);
        // Values well outside 0..1 and of both signs, all finite.
        for (float& v : values) v = static_cast<float>(static_cast<int>(next() % 2001) - 1000) * 0.037f + 0.013f;
        bytes.resize(values.size() * sizeof(float));
        std::memcpy(bytes.data(), values.data(), bytes.size());
    }
    return bytes;
}
#endif

}  // namespace

RenderTarget::~RenderTarget() { Release(); }

RenderTarget::RenderTarget(RenderTarget&& other) noexcept { *this = std::move(other); }

RenderTarget& RenderTarget::operator=(RenderTarget&& other) noexcept {
    if (this != &other) {
        Release();
        width = std::exchange(other.width, 0);
        height = std::exchange(other.height, 0);
        format = std::exchange(other.format, 0);
        fbo = std::exchange(other.fbo, 0);
        rbo = std::exchange(other.rbo, 0);
        texture = std::exchange(other.texture, 0);
        context = std::exchange(other.context, nullptr);
    }
    return *this;
}

bool RenderTarget::Create(int w, int h, GLenum fmt) {
    // The engine always releases before it creates; a second create would leak.
    if (fbo != 0 || texture != 0) return false;
    GLenum pixelType = 0;
    if (w <= 0 || h <= 0 || !PixelTypeFor(fmt, &pixelType)) return false;
    // A size beyond the driver's limit would leave a GL error in the host's context, and
    // some drivers crash on the allocation instead: refuse it before any object exists.
    GLint maxSide = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxSide);
    if (w > maxSide || h > maxSide) return false;

    GLint savedDraw = 0, savedRead = 0, savedTexture = 0;
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &savedDraw);
    glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &savedRead);
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &savedTexture);

    context = platform::CurrentGLContext();
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    // An integer texture cannot be filtered: with linear filters it would be incomplete and
    // read as 0 even by texelFetch.
    const GLint filter = IsInteger(fmt) ? GL_NEAREST : GL_LINEAR;
    const GLenum pixelFormat = IsInteger(fmt) ? GL_RGBA_INTEGER : GL_RGBA;
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    // One level only: without this the texture would wait for mipmaps that never come.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_BASE_LEVEL, 0);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
    // With a pixel-unpack buffer bound, a null data pointer is an offset into that buffer:
    // a host that left one bound would have its bytes read (or an error raised). The
    // storage is specified from client memory, with the host's binding put back after.
    GLint savedUnpackBuffer = 0;
    glGetIntegerv(GL_PIXEL_UNPACK_BUFFER_BINDING, &savedUnpackBuffer);
    if (savedUnpackBuffer != 0) glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
#if defined(QV_GARBAGE_TEXTURES)
    {
        GLint savedAlignment = 4, savedRowLength = 0;
        glGetIntegerv(GL_UNPACK_ALIGNMENT, &savedAlignment);
        glGetIntegerv(GL_UNPACK_ROW_LENGTH, &savedRowLength);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        const std::vector<std::uint8_t> garbage = GarbagePixels(w, h, fmt);
        glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(fmt), w, h, 0, pixelFormat, pixelType, garbage.data());
        glPixelStorei(GL_UNPACK_ALIGNMENT, savedAlignment);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, savedRowLength);
    }
#else
    glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(fmt), w, h, 0, pixelFormat, pixelType, nullptr);
#endif
    if (savedUnpackBuffer != 0) glBindBuffer(GL_PIXEL_UNPACK_BUFFER, static_cast<GLuint>(savedUnpackBuffer));
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(savedTexture));

    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
    const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
    if (status == GL_FRAMEBUFFER_COMPLETE) {
        // New storage holds whatever the driver's memory held: drivers that recycle memory
        // hand out old pictures or NaNs. Every target starts transparent black, so no pass
        // ever reads what it did not write (this needs neither viewport nor clear colour).
        static const GLfloat kTransparent[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        static const GLuint kZero[4] = {0u, 0u, 0u, 0u};
        if (IsInteger(fmt)) {
            glClearBufferuiv(GL_COLOR, 0, kZero);
        } else {
            glClearBufferfv(GL_COLOR, 0, kTransparent);
        }
    }
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(savedDraw));
    glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(savedRead));

    if (status != GL_FRAMEBUFFER_COMPLETE) {
        Release();
        return false;
    }
    width = w;
    height = h;
    format = fmt;
    return true;
}

void RenderTarget::Release() {
    if ((fbo != 0 || rbo != 0 || texture != 0) && MayDeleteNamesOf(context)) {
        if (fbo != 0) glDeleteFramebuffers(1, &fbo);
        if (rbo != 0) glDeleteRenderbuffers(1, &rbo);
        if (texture != 0) glDeleteTextures(1, &texture);
    }
    fbo = rbo = texture = 0;
    context = nullptr;
    width = height = 0;
    format = 0;
}

}  // namespace ffglex
