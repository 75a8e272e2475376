// Identifies the GL context current on the calling thread, so that GL objects made in
// one host context (programs, shared targets) are never handed to another.
#pragma once

namespace platform {

// An opaque handle of the current GL context, or null when none is current. A handle is
// only an address: a context made after another was destroyed may get the same one.
void* CurrentGLContext();

// The platform's own answer (EGL, GLX or WGL), without the test override below.
void* NativeGLContext();

// Tests only: makes CurrentGLContext answer `identity` whatever context is current, so that
// a test can make a new context collide with a destroyed one's address; null ends it.
void ForceContextIdentityForTesting(void* identity);

}  // namespace platform
