// Linux and other EGL/GLX systems: hosts may run us under EGL (headless, Wayland) or GLX.
#include "platform/CurrentContext.h"

#include <EGL/egl.h>
#if defined(QV_HAVE_GLX)
#include <GL/glx.h>
#endif

namespace platform {

void* NativeGLContext() {
    EGLContext egl = eglGetCurrentContext();
    if (egl != EGL_NO_CONTEXT) return egl;
#if defined(QV_HAVE_GLX)
    // Only asked when no EGL context is current: a GLX host is the other common case.
    return glXGetCurrentContext();
#else
    return nullptr;
#endif
}

}  // namespace platform
