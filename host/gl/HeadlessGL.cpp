// Platform-independent half of the headless context: the once-per-process GLEW load.
#include "host/gl/HeadlessGL.h"

#include <GL/glew.h>

#include <mutex>

namespace host {
namespace {

// Enough to rule out a stuck error flag without looping forever on a lost context.
constexpr int kMaxErrorDrain = 64;

bool CoreEntryPointsPresent() {
    return glCreateProgram != nullptr && glGenFramebuffers != nullptr && glGenVertexArrays != nullptr &&
           glQueryCounter != nullptr && glBindFramebuffer != nullptr && glGetStringi != nullptr;
}

}  // namespace

bool InitGlewOnce(std::string* error) {
    static std::once_flag once;
    static GLenum result = GLEW_OK;
    std::call_once(once, [] {
        glewExperimental = GL_TRUE;
        result = glewInit();
    });
    // A GLX-built GLEW on an EGL context cannot find an X display and says so, although it
    // has already loaded the core entry points; that one result is fine if they are there.
    const bool loaded = (result == GLEW_OK || result == GLEW_ERROR_NO_GLX_DISPLAY) && CoreEntryPointsPresent();
    if (!loaded) {
        if (error) {
            const char* why = reinterpret_cast<const char*>(glewGetErrorString(result));
            *error = std::string("GLEW could not load the OpenGL entry points: ") + (why ? why : "unknown error");
        }
        return false;
    }
    // GLEW probes with calls that may leave an error flag behind; nobody should inherit it.
    for (int i = 0; i < kMaxErrorDrain && glGetError() != GL_NO_ERROR; ++i) {}
    return true;
}

}  // namespace host
