// History textures of the frame pipeline: ping-pong pairs whose index is never reset,
// and the warm-up counters that make a fresh history count for nothing for two frames.
#pragma once

#include <GL/glew.h>

#include "engine/FrameBindings.h"
#include "engine/Sizes.h"
#include "ffgl/RenderTarget.h"

namespace fx {

// Frames a restarted history is ignored for: the third frame is the first that uses it.
constexpr int kWarmUpFrames = 2;

// One counter per history family (smoothing, motion, physics, stabiliser, reveal).
struct WarmUp {
    int counter = 0;

    void Restart() { counter = kWarmUpFrames; }
    bool Done() const { return counter <= 0; }
    // The `warm` uniform: 0 while the history is fresh, 1 once it may be used.
    float Uniform() const { return Done() ? 1.0f : 0.0f; }
    // After each draw of the family's pass.
    void Step() {
        if (counter > 0) {
            --counter;
        }
    }
};

// Two targets of one size and format. A pass reads Newest() (the previous result) and
// writes Older(); Flip() then makes the written one the newest. The index survives
// re-creation on purpose: nothing downstream may assume member 0 is the newest.
struct TargetPair {
    ffglex::RenderTarget member[2];
    int index = 0;

    ffglex::RenderTarget& Newest() { return member[index]; }
    ffglex::RenderTarget& Older() { return member[index ^ 1]; }
    const ffglex::RenderTarget& Newest() const { return member[index]; }
    const ffglex::RenderTarget& Older() const { return member[index ^ 1]; }
    void Flip() { index ^= 1; }
    bool Exists() const { return member[0].Valid() && member[1].Valid(); }

    // Releases both and creates member 0, then member 1, stopping at the first failure
    // (what was made stays until the next Create or Release).
    bool Create(int w, int h, GLenum format);
    void Release();
};

// How a stage's own targets came out of EnsureSize.
enum class Ensured { kKept, kMade, kFailed };

// The one rule for the targets a stage makes for itself: they stand while the size
// recorded for them is the size asked for and they all exist; otherwise `make` releases
// them and makes them again at that size. A failure leaves the recorded size empty, so that
// the next frame tries again; the stage then does without them for this frame. Whenever
// `make` ran, the open `frame` forgets what it bound: the names it deleted may be back.
template <class Make>
Ensured EnsureSize(FrameBindings& frame, Size2& recorded, Size2 size, bool allExist, Make make) {
    if (size == recorded && allExist) {
        return Ensured::kKept;
    }
    const bool made = make();
    frame.Forget();
    if (!made) {
        recorded = Size2{};
        return Ensured::kFailed;
    }
    recorded = size;
    return Ensured::kMade;
}

// A framebuffer that draws into two existing targets of one size at once, `first` as
// colour output 0 and `second` as output 1. It owns only its framebuffer (texture 0); the
// textures stay their targets'. Fails (leaving nothing) when either is missing, the sizes
// differ or the framebuffer is not complete; the bindings in force before stay in force.
bool MakeTwoOutputTarget(ffglex::RenderTarget& out, const ffglex::RenderTarget& first,
                         const ffglex::RenderTarget& second);

// Fills a target with transparent black without touching the clear colour or the
// viewport the caller has set (glClearBufferfv needs neither).
void ClearTarget(const ffglex::RenderTarget& target);

// Gives a target a depth buffer (a renderbuffer the target owns, deleted with it), so that
// a pass can keep later draws away from pixels it marks. False, with the target left as it
// was, when the driver cannot make or attach one.
bool AttachDepth(ffglex::RenderTarget& target);

}  // namespace fx
