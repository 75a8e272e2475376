// Process-wide registry of RGBA8 targets shared by the instances that render in one GL
// context at one size (the blit's scene target, the debris scene). Sound because every
// holder clears the target and consumes its content within one render call.
#pragma once

#include <cstddef>

#include <GL/glew.h>

#include "ffgl/RenderTarget.h"

namespace fx {

struct SharedTarget {
    void* context = nullptr;  // the GL context current when the entry was made
    int width = 0;
    int height = 0;
    GLenum format = GL_RGBA8;
    int references = 0;  // holders; the entry lives while at least 1
    // Its context is gone: a host destroyed it while a holder still held the entry. A new
    // context may come back at the same address, so such an entry is never handed out
    // again, and its names, dead with their context, are never deleted in another.
    bool orphaned = false;
    ffglex::RenderTarget target;
};

// Makes `holder` hold an entry of the current context with size w x h, sharing an
// existing one when possible. Keeps the holder's entry when it already fits. False
// when a new target cannot be created (the holder then holds nothing).
bool AcquireSharedTarget(SharedTarget*& holder, int w, int h);

// Drops the holder's entry (the holder becomes null); the last holder frees it.
void ReleaseSharedTarget(SharedTarget*& holder);

// Number of live entries, for tests and diagnostics.
std::size_t SharedTargetCount();

}  // namespace fx
