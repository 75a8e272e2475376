// The host's input texture and framebuffer (see HostTargets.h).
#include "host/gl/HostTargets.h"

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace host {
namespace {

// The padding outside the picture is opaque magenta: a plug-in that ignores maxUV shows it.
constexpr std::uint8_t kPadColour[4] = {255, 0, 255, 255};

}  // namespace

// Release leaves this object's three names at 0, so the swaps hand those zeros to other, whose
// destructor then deletes nothing. The move constructor relies on the same path, starting from
// zeroed members. Sizes are merely copied, since they own nothing.
HostTargets& HostTargets::operator=(HostTargets&& other) noexcept {
    if (this != &other) {
        Release();
        std::swap(inputTexture_, other.inputTexture_);
        std::swap(outputTexture_, other.outputTexture_);
        std::swap(fbo_, other.fbo_);
        width_ = other.width_;
        height_ = other.height_;
        pad_ = other.pad_;
    }
    return *this;
}

// Needs a current GL context and a non-null error, which is written without a check on failure.
bool HostTargets::Make(int width, int height, int pad, std::string* error) {
    Release();
    width_ = width;
    height_ = height;
    pad_ = pad;
    const int hw = width + pad, hh = height + pad;
    // The whole padded texture is filled, and Upload later overwrites just the picture, so the
    // padding keeps its colour. For 640x480 with pad 16 that is 656 x 496 x 4 = 1301504 bytes; the
    // cast makes the product size_t rather than int.
    std::vector<std::uint8_t> fill(static_cast<size_t>(hw) * hh * 4);
    for (size_t i = 0; i < fill.size(); i += 4) std::memcpy(&fill[i], kPadColour, 4);
    glGenTextures(1, &inputTexture_);
    glBindTexture(GL_TEXTURE_2D, inputTexture_);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, hw, hh, 0, GL_RGBA, GL_UNSIGNED_BYTE, fill.data());
    // The default minifying filter expects mipmaps. With level 0 alone the texture would be
    // incomplete and would not sample properly.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glGenTextures(1, &outputTexture_);
    glBindTexture(GL_TEXTURE_2D, outputTexture_);
    // Null data reserves storage without filling it, so the contents are undefined until something
    // is drawn.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glBindTexture(GL_TEXTURE_2D, 0);
    glGenFramebuffers(1, &fbo_);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, outputTexture_, 0);
    const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    // The framebuffer status alone would not name a rejected texture size, so the GL error is
    // checked too. Release then deletes whatever was made, and Made() reports false.
    if (status != GL_FRAMEBUFFER_COMPLETE || glGetError() != GL_NO_ERROR) {
        *error = "cannot make the host's " + std::to_string(width) + "x" + std::to_string(height) + " framebuffer";
        Release();
        return false;
    }
    return true;
}

// Zeroing the names makes a second call harmless. The context that owns the objects must be
// current when there is something to delete.
void HostTargets::Release() {
    if (fbo_) glDeleteFramebuffers(1, &fbo_);
    if (outputTexture_) glDeleteTextures(1, &outputTexture_);
    if (inputTexture_) glDeleteTextures(1, &inputTexture_);
    fbo_ = outputTexture_ = inputTexture_ = 0;
}

// For a 640x480 picture with pad 16 the record gives 640x480 inside 656x496, so the picture ends
// at u = 640/656, about 0.976.
FFGLTextureStruct HostTargets::InputRecord() const {
    FFGLTextureStruct input{};
    input.Width = static_cast<FFUInt32>(width_);
    input.Height = static_cast<FFUInt32>(height_);
    input.HardwareWidth = static_cast<FFUInt32>(width_ + pad_);
    input.HardwareHeight = static_cast<FFUInt32>(height_ + pad_);
    input.Handle = inputTexture_;
    return input;
}

// The picture goes in at texel (0, 0), leaving the padding at the high end of both axes. The 2D
// binding of the active texture unit ends up as 0.
void HostTargets::Upload(const Image& premultiplied) {
    // GL rows run bottom up: flip a copy so the picture stands upright in the texture.
    Image rows = premultiplied;
    FlipRows(&rows);
    glBindTexture(GL_TEXTURE_2D, inputTexture_);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, rows.width, rows.height, GL_RGBA, GL_UNSIGNED_BYTE, rows.rgba.data());
    glBindTexture(GL_TEXTURE_2D, 0);
}

// The viewport covers the picture size without the padding, because the output texture has none.
void HostTargets::Bind() const {
    glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
    glViewport(0, 0, width_, height_);
}

// Just the read binding changes, so the draw framebuffer stays as it was; fbo_ remains bound for
// reading. The flip undoes GL's bottom-up row order.
Image HostTargets::ReadBack() const {
    Image img;
    img.Allocate(width_, height_);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo_);
    glReadPixels(0, 0, width_, height_, GL_RGBA, GL_UNSIGNED_BYTE, img.rgba.data());
    FlipRows(&img);
    return img;
}

}  // namespace host
