// The host's own GL objects for one layer: the input texture it lends to the plug-in (padded
// as some hosts pad theirs) and the framebuffer the plug-in draws into. Owned here, made and
// deleted as a pair; the plug-in only ever borrows them through the process record.
#pragma once

#include "ffgl/FFGLTypes.h"
#include "host/media/Image.h"

#include <GL/glew.h>

#include <string>

namespace host {

class HostTargets {
public:
    HostTargets() = default;
    ~HostTargets() { Release(); }
    HostTargets(HostTargets&& other) noexcept { *this = std::move(other); }
    HostTargets& operator=(HostTargets&& other) noexcept;
    HostTargets(const HostTargets&) = delete;
    HostTargets& operator=(const HostTargets&) = delete;

    // Makes the targets for a picture of width x height in an input texture pad pixels wider
    // and higher (the padding filled with an opaque colour a plug-in should never show).
    // Replaces targets made before. False, with the reason, when the framebuffer is incomplete.
    bool Make(int width, int height, int pad, std::string* error);
    void Release();
    bool Made() const { return fbo_ != 0; }

    int Width() const { return width_; }
    int Height() const { return height_; }
    GLuint Framebuffer() const { return fbo_; }
    GLuint InputTexture() const { return inputTexture_; }
    // The input as the process record describes it: picture size, texture size, name.
    FFGLTextureStruct InputRecord() const;

    // Puts a premultiplied picture of the current size into the input texture.
    void Upload(const Image& premultiplied);
    // Binds the framebuffer for drawing and reading and sets the viewport over it, as a host
    // does before a call.
    void Bind() const;
    // Reads the framebuffer back, top row first.
    Image ReadBack() const;

private:
    GLuint inputTexture_ = 0;
    GLuint outputTexture_ = 0;
    GLuint fbo_ = 0;
    int width_ = 0, height_ = 0, pad_ = 0;
};

}  // namespace host
