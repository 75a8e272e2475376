// Process-wide registry of targets shared by the instances that render in one GL context
// at one size and format (the blit's and the copy's scene target, the debris scene, the
// effect's cell table). Sound because every holder clears or fills the target and
// consumes its content within one render call.
#pragma once

#include <cstddef>

#include <GL/glew.h>

#include "engine/FrameBindings.h"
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

// Makes `holder` hold an entry of the current context with size w x h and the format,
// sharing an existing one when possible. Keeps the holder's entry when it already fits.
// False when a new target cannot be created (the holder then holds nothing). RGBA8
// targets (pictures) come with a depth buffer when the driver makes one. When it deleted
// or made a target, `frame` (open or not) forgets what it bound.
bool AcquireSharedTarget(FrameBindings& frame, SharedTarget*& holder, int w, int h, GLenum format = GL_RGBA8);

// Drops the holder's entry (the holder becomes null); the last holder frees it. Within a
// frame, the frame's bindings are told when the target was deleted.
void ReleaseSharedTarget(SharedTarget*& holder);
void ReleaseSharedTarget(FrameBindings& frame, SharedTarget*& holder);

// Number of live entries, for tests and diagnostics.
std::size_t SharedTargetCount();

}  // namespace fx
