// The flow map: which blocks of the field hold any body, so that the physics pass leaves
// the flow out everywhere else.
#pragma once

#include "engine/FieldMap.h"
#include "engine/FrameContext.h"
#include "engine/PassHandles.h"

namespace fx {

class FlowMap {
public:
    bool Compile();
    void Release();

    // Before the frame's first draw: the map's members at the field's size, unless the
    // speed-up is off or failed (flowMapOn in the frame's values).
    void Ensure(const FrameContext& frame);
    // The map's two rounds; leaves the map in the frame's values.
    void Run(const FrameContext& frame);

    // Member 0 is the map (RGBA8, a texel per block), member 1 its rows (RGBA16F, a texel per
    // block column and field row).
    const ffglex::RenderTarget& Map() const { return maps_.member[0]; }
    const ffglex::RenderTarget& Rows() const { return maps_.member[1]; }

private:
    struct Passes;

    HeldProgram<> program_;
    FieldMap maps_;
};

}  // namespace fx
