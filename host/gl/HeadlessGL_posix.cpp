// EGL half of the headless context: Mesa's surfaceless platform (falling back to the default
// display), desktop OpenGL 4.1 core, made current without any surface.
#include "host/gl/HeadlessGL.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/glew.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace host {

// Create builds everything in a local Native: it opens and initialises a display, checks its
// extensions, makes the context and makes it current. Only then does that Native move into
// native_, so a set native_ means the context was once made current. GLEW is loaded last, because
// it looks up GL functions through the current context. MakeCurrent binds the same context again
// later, and the destructor unbinds and destroys it. This struct frees nothing by itself, so a
// failure after the context exists must destroy it by hand.
struct HeadlessGL::Native {
    EGLDisplay display = EGL_NO_DISPLAY;
    EGLContext context = EGL_NO_CONTEXT;
};

namespace {

constexpr EGLint kGLMajor = 4;
constexpr EGLint kGLMinor = 1;

// A null list counts as an extension that is missing, so callers can pass the result of
// eglQueryString straight in, even when the query failed.
bool HasExtension(const char* list, const char* name) {
    if (!list) return false;
    const size_t n = std::strlen(name);
    // Stepping a whole name past a partial hit skips no match: a match must start the list or
    // follow a space, and the names looked up here contain no space.
    for (const char* p = list; (p = std::strstr(p, name)) != nullptr; p += n) {
        // Whole words only: EGL_KHR_context is not EGL_KHR_context_flush.
        const bool startOk = (p == list || p[-1] == ' ');
        const bool endOk = (p[n] == '\0' || p[n] == ' ');
        if (startOk && endOk) return true;
    }
    return false;
}

// eglGetError reports the last EGL call on this thread and then resets the error, so this must run
// straight after the failed call.
std::string EglErrorText(const char* what) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%s failed (EGL error 0x%04X)", what, static_cast<unsigned>(eglGetError()));
    return buf;
}

// Extensions queried on EGL_NO_DISPLAY belong to the EGL library rather than to a display. A
// library without client extensions returns null here, and the default display is used.
EGLDisplay OpenDisplay() {
    const char* clientExts = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    if (HasExtension(clientExts, "EGL_MESA_platform_surfaceless") &&
        HasExtension(clientExts, "EGL_EXT_platform_base")) {
        auto getPlatformDisplay =
            reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
        if (getPlatformDisplay) {
            EGLDisplay d = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
            if (d != EGL_NO_DISPLAY) return d;
        }
    }
    return eglGetDisplay(EGL_DEFAULT_DISPLAY);
}

}  // namespace

HeadlessGL::HeadlessGL() = default;

HeadlessGL::~HeadlessGL() {
    if (!native_) return;
    // EGL only defers the destruction of a context that is still current, so it is unbound first.
    // The test looks at the calling thread alone.
    if (native_->context != EGL_NO_CONTEXT) {
        if (eglGetCurrentContext() == native_->context)
            eglMakeCurrent(native_->display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        eglDestroyContext(native_->display, native_->context);
    }
    // The display stays initialised: EGL displays are process-wide and not reference
    // counted, so terminating it would pull the ground from under other live contexts.
}

bool HeadlessGL::Create(std::string* error) {
    // A second call makes no new context; it makes the existing one current and leaves error
    // untouched.
    if (native_ && native_->context != EGL_NO_CONTEXT) {
        MakeCurrent();
        return true;
    }
    auto fail = [error](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    auto n = std::make_unique<Native>();
    n->display = OpenDisplay();
    if (n->display == EGL_NO_DISPLAY) return fail(EglErrorText("eglGetDisplay"));
    EGLint major = 0, minor = 0;
    if (!eglInitialize(n->display, &major, &minor)) return fail(EglErrorText("eglInitialize"));
    const char* exts = eglQueryString(n->display, EGL_EXTENSIONS);
    if (!HasExtension(exts, "EGL_KHR_surfaceless_context"))
        return fail(
            "the EGL display cannot make a context current without a surface "
            "(EGL_KHR_surfaceless_context missing)");
    // EGL creates contexts for the API bound on the thread, which starts as OpenGL ES, so desktop
    // OpenGL must be bound before eglCreateContext.
    if (!eglBindAPI(EGL_OPENGL_API)) return fail(EglErrorText("eglBindAPI(EGL_OPENGL_API)"));

    EGLConfig config = nullptr;  // EGL_NO_CONFIG_KHR
    // A context may be made without a config only under this extension; otherwise a real one has
    // to be chosen.
    if (!HasExtension(exts, "EGL_KHR_no_config_context")) {
        // EGL_SURFACE_TYPE defaults to window support, which a surfaceless display may lack, hence
        // the explicit EGL_DONT_CARE.
        const EGLint configAttribs[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_SURFACE_TYPE, EGL_DONT_CARE, EGL_NONE};
        EGLint count = 0;
        // eglChooseConfig also succeeds when nothing matches, so the count is checked as well.
        if (!eglChooseConfig(n->display, configAttribs, &config, 1, &count) || count < 1)
            return fail(EglErrorText("eglChooseConfig (desktop OpenGL)"));
    }
    const EGLint contextAttribs[] = {EGL_CONTEXT_MAJOR_VERSION,
                                     kGLMajor,
                                     EGL_CONTEXT_MINOR_VERSION,
                                     kGLMinor,
                                     EGL_CONTEXT_OPENGL_PROFILE_MASK,
                                     EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
                                     EGL_NONE};
    n->context = eglCreateContext(n->display, config, EGL_NO_CONTEXT, contextAttribs);
    if (n->context == EGL_NO_CONTEXT) return fail(EglErrorText("eglCreateContext (OpenGL 4.1 core)"));
    if (!eglMakeCurrent(n->display, EGL_NO_SURFACE, EGL_NO_SURFACE, n->context)) {
        // The text is taken before eglDestroyContext, which would replace the error code of the
        // failed call.
        std::string why = EglErrorText("eglMakeCurrent (surfaceless)");
        eglDestroyContext(n->display, n->context);
        return fail(why);
    }
    // Ownership passes on before GLEW is loaded, so the destructor frees the context even if that
    // step fails.
    native_ = std::move(n);
    return InitGlewOnce(error);
}

void HeadlessGL::MakeCurrent() {
    if (native_ && native_->context != EGL_NO_CONTEXT)
        eglMakeCurrent(native_->display, EGL_NO_SURFACE, EGL_NO_SURFACE, native_->context);
}

}  // namespace host
