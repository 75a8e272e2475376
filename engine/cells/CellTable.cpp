// The cell table: its layout and shared target, and the pass that fills it.
#include "engine/cells/CellTable.h"

#include <algorithm>

namespace fx {

bool CellTable::Compile(const std::string& source, FrameHost& host) {
    return host.CompileComposed(program_.program, source, uniforms_);
}

void CellTable::Release() {
    program_.Release();
    uniforms_ = ffglqs::ProgramUniforms{};
    ReleaseSharedTarget(table_);
    layout_ = CellTableLayout{};
}

// ---- Cell table ----------------------------------------------------------------------
struct CellTable::Passes : StageReads<StageContext<CellTable>> {
    using Context = StageContext<CellTable>;
    using PassDecl = PassDeclOf<Context>;

    // The effect's per-cell table, at the main pass's resolution, before the pre pass.
    static constexpr PassDecl kCellTable =
        ComposedFrame(
            PassDecl::Named("cell table", Held<&CellTable::program_>,
                            [](const Context& c) -> const ffglex::RenderTarget* { return &c.m.table_->target; }),
            BeatClock)
            .Reads(kUnitMaskField, "maskField", MaskField)
            .Sets("cellTableSize", [](const Context& c) { return Float2(c.m.layout_.size); })
            .Sets("cellBandStart", [](const Context& c) { return BandStart(c.m.layout_); })
            .Sets("cellBandRows", [](const Context& c) { return BandRows(c.m.layout_); })
            .BeforeDraw([](const Context& c, ffglex::FFGLShader& program) {
                c.frame.host.SendComposedUniforms(program, c.m.uniforms_, c.f.resolution);
            });
};

bool CellTable::Ensure(const FrameContext& frame) {
    FrameValues& f = frame.f;
    // Wide enough for the wider of the two pictures the main pass may be given.
    const auto aspectOf = [](double w, double h) { return h >= 1.0 ? w / h : w; };
    const double aspect =
        std::max(aspectOf(f.render.w, f.render.h), aspectOf(f.instanceViewport.w, f.instanceViewport.h));
    // The layout follows the aspect and the effect's parameters only: while neither moved,
    // the last one stands.
    const std::uint64_t version = frame.host.ParameterVersion();
    if (layoutVersion_ != version || layoutAspect_ != aspect) {
        layoutFor_ = frame.host.CellTableLayoutFor(aspect);
        layoutVersion_ = version;
        layoutAspect_ = aspect;
    }
    // Without the speed-up the table is the smallest: one texel a band, so the main pass
    // computes nearly every cell itself.
    CellTableLayout layout = frame.speedUps.cellTable ? layoutFor_ : SmallestCellTableLayout();
    layout.whole = layout.whole && layout.size.w <= kMaxCellTableSide && layout.size.h <= kMaxCellTableSide;
    // Sizes grow in steps of 32, so that a parameter moving slowly does not make a new
    // table every frame.
    static_assert(kMaxCellTableSide % 32 == 0, "the widest table is a whole step");
    const auto side = [](int n) { return (std::clamp(n, 1, kMaxCellTableSide) + 31) / 32 * 32; };
    layout.size = Size2{side(layout.size.w), side(layout.size.h)};
    if (!AcquireSharedTarget(frame.bindings, table_, layout.size.w, layout.size.h, GL_RGBA32F)) {
        layout_ = CellTableLayout{};
        return false;
    }
    layout_ = layout;
    f.cellLayout = layout;
    f.cellTable = table_->target.texture;
    return true;
}

void CellTable::Run(const FrameContext& frame) { RunStagePass(Passes::kCellTable, *this, frame); }

}  // namespace fx
