// A read-back for the diagnosis modes that wait for the GPU (the trip counts, the debris tile
// lists): pixels of a framebuffer into client memory, with the host's read and pack state as
// it was before.
#pragma once

#include <GL/glew.h>

namespace diag {

// Reads w x h pixels at (x, y) of `framebuffer`'s `readBuffer` (GL_COLOR_ATTACHMENT0, or the
// draw buffer a pass drew into) as format and type, tightly packed, into `out`. The read
// framebuffer binding, that framebuffer's read buffer, the pixel pack buffer, the pack
// alignment, row length and skips are put back afterwards.
void ReadPixelsKeepingState(GLuint framebuffer, GLenum readBuffer, int x, int y, int w, int h, GLenum format,
                            GLenum type, void* out);

}  // namespace diag
