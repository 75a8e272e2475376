// The flow map: which blocks of the field hold any body, so that the physics pass leaves
// the flow out everywhere else.
#pragma once

#include "engine/maps/FieldMap.h"
#include "engine/PassHandles.h"
#include "ffgl/FFGLShader.h"

namespace fx {

// Field texels per flow-map texel on each axis: finer maps cost more than they leave out.
constexpr int kFlowMapStep = 4;

struct FlowMapState {
    ffglex::FFGLShader program;
    PassHandles handles;
    // Member 0 is the map (RGBA8, a texel per block), member 1 its rows (RGBA16F, a texel per
    // block column and field row).
    FieldMap maps;

    ffglex::RenderTarget& Map() { return maps.member[0]; }
    ffglex::RenderTarget& Rows() { return maps.member[1]; }
    const ffglex::RenderTarget& Map() const { return maps.member[0]; }

    bool Compile();
    void Release();
};

}  // namespace fx
