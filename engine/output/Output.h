// Where the main pass draws and how its picture reaches the host: directly, through the
// scene target scaled up by the blit, copied texel for texel, or under the debris.
#pragma once

#include "engine/SharedTargets.h"
#include "engine/Sizes.h"
#include "engine/PassHandles.h"
#include "ffgl/FFGLShader.h"

namespace fx {

// kCopy: the main pass draws into the scene target at the host viewport's size, where it
// can skip quiet pixels, and an exact copy puts the picture into the host framebuffer.
enum class OutputPath { kDirect, kBlit, kDebris, kCopy };

struct OutputState {
    ffglex::FFGLShader blitProgram;  // compiled on first need
    PassHandles blitHandles;
    // The scene target, held through the shared registry.
    SharedTarget* sceneTarget = nullptr;
    Size2 sceneSize;

    void Release();
};

}  // namespace fx
