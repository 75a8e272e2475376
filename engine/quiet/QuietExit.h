// The quiet exit: a map of where no lookup of the effect can find the figure, and the marking
// that keeps the main pass away from those pixels with the depth test in its own target.
#pragma once

#include <optional>

#include "engine/DepthSkip.h"
#include "engine/FieldMap.h"
#include "engine/FrameContext.h"
#include "engine/PassHandles.h"

namespace fx {

class QuietExit {
public:
    // The effect's claim (EnableQuietExit): it draws exactly transparent where both masks are
    // below `threshold` at its lookup point, which it moves by at most `reachPerHeight` times
    // the point's height; and whether the engine's inertia shift and the 3D look move it too.
    void Configure(float threshold, float reachPerHeight, bool genericInertia, bool make3D) {
        threshold_ = threshold;
        reach_ = reachPerHeight;
        genericInertia_ = genericInertia;
        make3D_ = make3D;
    }

    bool Compile();
    void Release();

    // Before the frame's first draw: the map's reach and members (quietOn, the radii and the
    // body rule in the frame's values), and whether the main pass may skip quiet pixels by the
    // depth test (quietSkip).
    void Ensure(const FrameContext& frame);
    // The map and its spread; leaves the map in the frame's values.
    void RunMap(const FrameContext& frame);
    // In the main pass's own target (ownMainTarget), when the skip is usable: clears its depth
    // and marks the quiet pixels nearest, leaving the depth test on in `skip` for the main pass.
    void RunMarking(const FrameContext& frame, std::optional<DepthSkip>& skip);

    // Member 0 holds the frame's map, member 1 the half-spread one (RGBA8, both).
    const FieldMap& Maps() const { return maps_; }

private:
    struct Passes;

    float threshold_ = 0.0f;
    float reach_ = 0.0f;
    bool genericInertia_ = false;
    bool make3D_ = false;
    HeldProgram<> map_;
    HeldProgram<> spread_;
    HeldProgram<> mark_;
    FieldMap maps_;
};

}  // namespace fx
