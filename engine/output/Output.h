// Where the main pass draws and how its picture reaches the host: directly, through the
// scene target scaled up by the blit, or copied texel for texel (the debris path is the
// debris system's).
#pragma once

#include "engine/FrameContext.h"
#include "engine/PassHandles.h"
#include "engine/SharedTargets.h"
#include "engine/Sizes.h"

namespace fx {

class Output {
public:
    // The blit's fragment text (a test seam can give another); set before the first frame.
    void Configure(const char* blitFragment) { blitFragment_ = blitFragment; }

    // The exact copy's program, with the quiet exit; false when it fails.
    bool CompileCopy();
    void Release();

    // Before the frame's first draw, on a frame without debris: the one place that decides
    // the output path (blit below full size, the copy when the main pass may skip quiet pixels
    // and the host takes an exact copy, else direct) and makes what it needs (the blit program
    // on first need, the shared scene target). Sets the path, the main pass's targets and the
    // scene in the frame's values.
    void Choose(const FrameContext& frame);
    // The scene target scaled up into the host viewport, or copied into it texel for texel.
    void RunBlit(const FrameContext& frame);
    void RunCopyOut(const FrameContext& frame);

    const SharedTarget* const& SceneTarget() const { return scene_; }
    const Size2& SceneSize() const { return sceneSize_; }

private:
    struct Passes;
    bool CopyPathUsable(const FrameValues& f) const;

    const char* blitFragment_ = nullptr;
    HeldProgram<> blit_;  // compiled on first need
    HeldProgram<> copyOut_;
    // The scene target, held through the shared registry.
    SharedTarget* scene_ = nullptr;
    Size2 sceneSize_;
};

}  // namespace fx
