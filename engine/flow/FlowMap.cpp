// The flow map: the mask field reduced, in two passes (along x into the rows, then along y),
// to a texel per block that tells whether any body is near.
#include "engine/flow/FlowMap.h"

#include "shaders/ShaderSources.h"

namespace fx {

bool FlowMap::Compile() { return program_.Compile(shaders::kPassVS, shaders::kFlowMapFS); }

void FlowMap::Release() {
    program_.Release();
    maps_.Release();
}

// ---- Flow map -----------------------------------------------------------------------
struct FlowMap::Passes : StageReads<StageContext<FlowMap>> {
    using Context = StageContext<FlowMap>;
    using PassDecl = PassDeclOf<Context>;

    // Round 0 reduces the field along x into the rows, round 1 the rows along y into the map.
    static constexpr PassDecl kFlowMap =
        PassDecl::Named(
            "flow map", Held<&FlowMap::program_>,
            [](const Context& c) -> const ffglex::RenderTarget* { return &c.m.maps_.member[c.round == 0 ? 1 : 0]; })
            .Reads(kUnitCurrent, "src",
                   [](const Context& c) { return c.round == 0 ? MaskField(c) : c.m.maps_.member[1].texture; })
            .Sets("fieldTexel", FieldTexel)
            .Sets("mapStep", [](const Context&) { return Int1(kFlowMapStep); })
            .Sets("round", [](const Context& c) { return Int1(c.round); });
};

void FlowMap::Ensure(const FrameContext& frame) {
    FrameValues& f = frame.f;
    f.flowMapOn = false;
    if (!frame.speedUps.flowMap || frame.failures.Off(Feature::kFlowMap)) {
        return;
    }
    // The rows keep the field's height, which the map's blocks may round away: a field one
    // row taller can leave the map's size as it was.
    const Size2 size = FieldMapSize(f.fieldH, kFlowMapStep);
    f.flowMapOn =
        EnsureFieldMap(maps_, {size, GL_RGBA8, Size2{size.w, f.fieldH}, GL_RGBA16F}, Feature::kFlowMap, frame);
}

void FlowMap::Run(const FrameContext& frame) {
    if (!frame.f.flowMapOn) {
        return;
    }
    RunStagePass(Passes::kFlowMap, *this, frame, 0);
    RunStagePass(Passes::kFlowMap, *this, frame, 1);
    frame.f.flowMap = maps_.member[0].texture;
}

}  // namespace fx
