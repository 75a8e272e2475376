// Identifies the GL context current on the calling thread, so that GL objects made in
// one host context (programs, shared targets) are never handed to another.
#pragma once

namespace platform {

// An opaque handle of the current GL context, or null when none is current.
void* CurrentGLContext();

}  // namespace platform
