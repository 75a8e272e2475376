// GLEW is loaded once per process. On a headless EGL context glewInit reports
// GLEW_ERROR_NO_GLX_DISPLAY although the core entry points were loaded; that one result
// counts as success when the entry points we use are really there.
#include "ffgl/GlewLoader.h"

#include <GL/glew.h>

#include <mutex>

namespace ffglex {
namespace {

constexpr GLenum kGlewNoGlxDisplay = 4;  // GLEW_ERROR_NO_GLX_DISPLAY
// glewInit can leave errors from its probing; a handful is all it ever leaves.
constexpr int kMaxErrorsToClear = 16;

bool EntryPointsPresent() {
    return glCreateProgram != nullptr && glGenFramebuffers != nullptr && glGenVertexArrays != nullptr &&
           glQueryCounter != nullptr && glUniform1f != nullptr && glBindFramebuffer != nullptr &&
           glActiveTexture != nullptr;
}

bool Load() {
    glewExperimental = GL_TRUE;
    const GLenum result = glewInit();
    for (int i = 0; i < kMaxErrorsToClear && glGetError() != GL_NO_ERROR; ++i) {}
    if (result == GLEW_OK) return EntryPointsPresent();
    return result == kGlewNoGlxDisplay && EntryPointsPresent();
}

}  // namespace

bool LoadGLOnce() {
    static std::once_flag once;
    static bool loaded = false;
    std::call_once(once, [] { loaded = Load(); });
    return loaded;
}

}  // namespace ffglex
