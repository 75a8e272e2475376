// A GL context without a window: OpenGL 4.1 core, current on the calling thread, GLEW
// loaded. The host runs plug-ins in it and every GPU test renders in it; the platform
// half lives in HeadlessGL_posix.cpp (EGL, Mesa surfaceless) or HeadlessGL_win.cpp.
#pragma once

#include <memory>
#include <string>

namespace host {

class HeadlessGL {
public:
    HeadlessGL();
    ~HeadlessGL();
    HeadlessGL(const HeadlessGL&) = delete;
    HeadlessGL& operator=(const HeadlessGL&) = delete;

    // Makes an OpenGL 4.1 core context current on this thread and initialises GLEW
    // (once per process). On failure returns false and, if error is given, says why.
    bool Create(std::string* error);
    // Makes this context current again (after another context was used on this thread).
    void MakeCurrent();

private:
    // Platform half; defined per platform.
    struct Native;
    std::unique_ptr<Native> native_;
};

// Loads the GL entry points through GLEW once per process, with the current context.
// Exposed for the platform halves; returns false with a reason when entry points are missing.
bool InitGlewOnce(std::string* error);

}  // namespace host
