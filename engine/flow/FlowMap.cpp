// The flow map: the mask field reduced, in two passes (along x into the rows, then along y),
// to a texel per block that tells whether any body is near.
#include "engine/flow/FlowMap.h"

#include "engine/PassRunner.h"
#include "shaders/ShaderSources.h"

namespace fx {

bool FlowMapState::Compile() { return program.Compile(shaders::kPassVS, shaders::kFlowMapFS); }

void FlowMapState::Release() {
    program.FreeGLResources();
    maps.Release();
}

}  // namespace fx

// ---- Flow map -----------------------------------------------------------------------
struct FXBase::FlowPasses : FXBase::PassReads {
    // Round 0 reduces the field along x into the rows, round 1 the rows along y into the map.
    static constexpr PassDecl kFlowMap =
        PassDecl::Named(
            "flow map",
            [](const PassContext& c) {
                return fx::PassProgram{c.pipe.flow.program, c.pipe.flow.handles};
            },
            [](const PassContext& c) -> const ffglex::RenderTarget* {
                return c.round == 0 ? &c.pipe.flow.Rows() : &c.pipe.flow.Map();
            })
            .Reads(fx::kUnitCurrent, "src",
                   [](const PassContext& c) { return c.round == 0 ? MaskField(c) : c.pipe.flow.Rows().texture; })
            .Sets("fieldTexel", FieldTexel)
            .Sets("mapStep", [](const PassContext&) { return fx::Int1(fx::kFlowMapStep); })
            .Sets("round", [](const PassContext& c) { return fx::Int1(c.round); });
};

void FXBase::RunFlowMap(FrameValues& f) {
    f.flowMapOn = false;
    if (!GetSpeedUps().flowMap || pipe.failures.Off(Feature::kFlowMap)) {
        return;
    }
    // The rows keep the field's height, which the map's blocks may round away: a field one
    // row taller can leave the map's size as it was.
    const Size2 size = fx::FieldMapSize(f.fieldH, fx::kFlowMapStep);
    f.flowMapOn = BuildFieldMap(pipe.flow.maps, {size, GL_RGBA8, Size2{size.w, f.fieldH}, GL_RGBA16F},
                                Feature::kFlowMap, f, {{&FlowPasses::kFlowMap, 0}, {&FlowPasses::kFlowMap, 1}});
}
