// WGL half of the headless context: a hidden window whose pixel format carries OpenGL, a
// legacy context only to reach wglCreateContextAttribsARB, then the OpenGL 4.1 core context
// that plug-ins get. Nothing is ever shown; the window exists because WGL draws through a DC.
#include "host/gl/HeadlessGL.h"

#include <windows.h>

#include <GL/glew.h>
#include <GL/wglew.h>

#include <cstdio>
#include <memory>
#include <string>

namespace host {

struct HeadlessGL::Native {
    HWND window = nullptr;
    HDC dc = nullptr;
    HGLRC context = nullptr;

    Native() = default;
    Native(const Native&) = delete;
    Native& operator=(const Native&) = delete;
    // Also tears down a half-made context when Create fails part way.
    ~Native() {
        if (context) {
            if (wglGetCurrentContext() == context) wglMakeCurrent(nullptr, nullptr);
            wglDeleteContext(context);
        }
        if (dc) ReleaseDC(window, dc);
        if (window) DestroyWindow(window);
    }
};

namespace {

constexpr int kGLMajor = 4;
constexpr int kGLMinor = 1;
constexpr BYTE kColorBits = 32;
constexpr BYTE kDepthBits = 24;
constexpr BYTE kStencilBits = 8;
// The window is never shown; a small client area keeps the default framebuffer cheap.
constexpr int kWindowSize = 16;
constexpr wchar_t kWindowClass[] = L"QelVerdaneHeadlessGL";

std::string Win32ErrorText(const char* what) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "%s failed (Windows error %lu)", what, static_cast<unsigned long>(GetLastError()));
    return buf;
}

// Registered once per process and never unregistered: other contexts may still use it.
bool EnsureWindowClass(HINSTANCE instance) {
    WNDCLASSEXW existing{};
    existing.cbSize = sizeof existing;
    if (GetClassInfoExW(instance, kWindowClass, &existing)) return true;
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    // Own DC: the pixel format set once stays with the window for the context's life.
    wc.style = CS_OWNDC;
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = instance;
    wc.lpszClassName = kWindowClass;
    return RegisterClassExW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

}  // namespace

HeadlessGL::HeadlessGL() = default;

HeadlessGL::~HeadlessGL() = default;

bool HeadlessGL::Create(std::string* error) {
    if (native_ && native_->context) {
        MakeCurrent();
        return true;
    }
    auto n = std::make_unique<Native>();
    // Whatever fails below, the partial window and contexts go with n.
    auto fail = [error](const std::string& why) {
        if (error) *error = why;
        return false;
    };

    HINSTANCE instance = GetModuleHandleW(nullptr);
    if (!EnsureWindowClass(instance)) return fail(Win32ErrorText("RegisterClassExW"));
    n->window = CreateWindowExW(0, kWindowClass, L"Qel Verdane GL", WS_OVERLAPPEDWINDOW, 0, 0, kWindowSize, kWindowSize,
                                nullptr, nullptr, instance, nullptr);
    if (!n->window) return fail(Win32ErrorText("CreateWindowExW (hidden GL window)"));
    n->dc = GetDC(n->window);
    if (!n->dc) return fail(Win32ErrorText("GetDC"));

    PIXELFORMATDESCRIPTOR pfd{};
    pfd.nSize = sizeof pfd;
    pfd.nVersion = 1;
    pfd.dwFlags = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | PFD_DOUBLEBUFFER;
    pfd.iPixelType = PFD_TYPE_RGBA;
    pfd.cColorBits = kColorBits;
    pfd.cDepthBits = kDepthBits;
    pfd.cStencilBits = kStencilBits;
    pfd.iLayerType = PFD_MAIN_PLANE;
    const int format = ChoosePixelFormat(n->dc, &pfd);
    if (format == 0) return fail(Win32ErrorText("ChoosePixelFormat"));
    if (!SetPixelFormat(n->dc, format, &pfd)) return fail(Win32ErrorText("SetPixelFormat"));

    // wglCreateContextAttribsARB is an extension function: it can only be looked up while
    // some context is current, so a legacy one is made first and dropped afterwards.
    HGLRC legacy = wglCreateContext(n->dc);
    if (!legacy) return fail(Win32ErrorText("wglCreateContext (legacy)"));
    if (!wglMakeCurrent(n->dc, legacy)) {
        std::string why = Win32ErrorText("wglMakeCurrent (legacy)");
        wglDeleteContext(legacy);
        return fail(why);
    }
    auto createContextAttribs = reinterpret_cast<PFNWGLCREATECONTEXTATTRIBSARBPROC>(
        reinterpret_cast<void*>(wglGetProcAddress("wglCreateContextAttribsARB")));
    if (createContextAttribs) {
        const int attribs[] = {WGL_CONTEXT_MAJOR_VERSION_ARB,
                               kGLMajor,
                               WGL_CONTEXT_MINOR_VERSION_ARB,
                               kGLMinor,
                               WGL_CONTEXT_PROFILE_MASK_ARB,
                               WGL_CONTEXT_CORE_PROFILE_BIT_ARB,
                               0};
        n->context = createContextAttribs(n->dc, nullptr, attribs);
    }
    wglMakeCurrent(nullptr, nullptr);
    wglDeleteContext(legacy);
    if (!createContextAttribs) return fail("the driver offers no wglCreateContextAttribsARB (no OpenGL 3.2+ contexts)");
    if (!n->context) return fail(Win32ErrorText("wglCreateContextAttribsARB (OpenGL 4.1 core)"));
    if (!wglMakeCurrent(n->dc, n->context)) return fail(Win32ErrorText("wglMakeCurrent"));

    native_ = std::move(n);
    return InitGlewOnce(error);
}

void HeadlessGL::MakeCurrent() {
    if (native_ && native_->context) wglMakeCurrent(native_->dc, native_->context);
}

}  // namespace host
