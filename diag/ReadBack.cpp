// The read-back of the diagnosis modes: only they wait for the GPU so.
#include "diag/ReadBack.h"

namespace diag {

void ReadPixelsKeepingState(GLuint framebuffer, GLenum readBuffer, int x, int y, int w, int h, GLenum format,
                            GLenum type, void* out) {
    GLint readFramebuffer = 0, packBuffer = 0, hostReadBuffer = GL_NONE;
    GLint alignment = 4, rowLength = 0, skipPixels = 0, skipRows = 0;
    glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &readFramebuffer);
    glGetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &packBuffer);
    glGetIntegerv(GL_PACK_ALIGNMENT, &alignment);
    glGetIntegerv(GL_PACK_ROW_LENGTH, &rowLength);
    glGetIntegerv(GL_PACK_SKIP_PIXELS, &skipPixels);
    glGetIntegerv(GL_PACK_SKIP_ROWS, &skipRows);

    glBindFramebuffer(GL_READ_FRAMEBUFFER, framebuffer);
    // The read buffer is state of the bound framebuffer, not of the context, so it is asked only
    // after the bind.
    glGetIntegerv(GL_READ_BUFFER, &hostReadBuffer);
    glReadBuffer(readBuffer);
    // With a pack buffer bound, glReadPixels would take `out` as an offset into it, not as an
    // address.
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    // Rows are packed without padding, so `out` needs room for w * h pixels: at alignment 4, a row
    // of three GL_RGB byte pixels would take 12 bytes, not 9.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    glPixelStorei(GL_PACK_SKIP_PIXELS, 0);
    glPixelStorei(GL_PACK_SKIP_ROWS, 0);
    glReadPixels(x, y, w, h, format, type, out);

    glPixelStorei(GL_PACK_SKIP_ROWS, skipRows);
    glPixelStorei(GL_PACK_SKIP_PIXELS, skipPixels);
    glPixelStorei(GL_PACK_ROW_LENGTH, rowLength);
    glPixelStorei(GL_PACK_ALIGNMENT, alignment);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, static_cast<GLuint>(packBuffer));
    // Put back while `framebuffer` is still bound; after the next line it would change the host's
    // framebuffer.
    glReadBuffer(static_cast<GLenum>(hostReadBuffer));
    glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(readFramebuffer));
}

}  // namespace diag
