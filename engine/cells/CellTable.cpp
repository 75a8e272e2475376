// The cell table: its layout and shared target, the pass that fills it, the main program for
// a table cut short, and the root marks that keep the pre pass to the texels it is read at.
#include "engine/cells/CellTable.h"

#include "engine/DepthSkip.h"
#include "engine/PassRunner.h"
#include "shaders/ShaderSources.h"

namespace {

// Four points per cell-table texel, drawn with the quad's (attribute-less) vertex array,
// always within the frame's bindings.
struct RootPoints {
    const ffglex::FFGLScreenQuad& quad;
    GLsizei count;
    GLuint VertexArray() const { return quad.VertexArray(); }
    void DrawBound() const {
        if (quad.VertexArray() != 0) {
            glDrawArrays(GL_POINTS, 0, count);
        }
    }
};

fx::UniformValue BandStart(const fx::CellTableLayout& l) {
    return fx::Float4(l.bandStart[0], l.bandStart[1], l.bandStart[2], l.bandStart[3]);
}

fx::UniformValue BandRows(const fx::CellTableLayout& l) {
    return fx::Float4(l.bandRows[0], l.bandRows[1], l.bandRows[2], l.bandRows[3]);
}

}  // namespace

namespace fx {

void CellTableState::Release() {
    for (ffglex::FFGLShader* p : {&program, &rootMarksProgram, &cutMainProgram}) {
        p->FreeGLResources();
    }
    uniforms = cutMainUniforms = ComposedUniforms{};
    ReleaseSharedTarget(table);
    layout = CellTableLayout{};
}

}  // namespace fx

// ---- Cell table and root marks -----------------------------------------------------
struct FXBase::CellPasses : FXBase::PassReads {
    // The effect's per-cell table, at the main pass's resolution, before the pre pass.
    static constexpr PassDecl kCellTable =
        PassDecl::Named(
            "cell table",
            [](const PassContext& c) {
                return fx::PassProgram{c.pipe.cells.program, c.pipe.cells.handles};
            },
            [](const PassContext& c) -> const ffglex::RenderTarget* { return &c.pipe.cells.table->target; })
            .Reads(fx::kUnitMaskField, "maskField", MaskField)
            .Sets("cellTableSize", [](const PassContext& c) { return fx::Float2(c.pipe.cells.layout.size); })
            .Sets("cellBandStart", [](const PassContext& c) { return BandStart(c.pipe.cells.layout); })
            .Sets("cellBandRows", [](const PassContext& c) { return BandRows(c.pipe.cells.layout); })
            .BeforeDraw([](const PassContext& c, ffglex::FFGLShader& program) {
                const Size2 r = E(c).MainResolution(c.f);
                const fx::ComposedUniforms& u = c.pipe.cells.uniforms;
                E(c).SendUniforms(program, u.standard, static_cast<float>(r.w), static_cast<float>(r.h));
                E(c).SetEffectPassUniforms(program, u.standard, u.engine, c.f, c.f.beatClock, WithPre(c));
            });

    // The cell table's roots marked in the pre target's depth (nearest), which was cleared
    // to the farthest: the pre pass then draws only at the texels the main pass reads.
    static constexpr PassDecl kRootMarks =
        PassDecl::Named(
            "root marks",
            [](const PassContext& c) {
                return fx::PassProgram{c.pipe.cells.rootMarksProgram, c.pipe.cells.rootMarksHandles};
            },
            [](const PassContext& c) -> const ffglex::RenderTarget* { return &c.pipe.pre.target; })
            .Reads(fx::kUnitCellTable, "cellTable",
                   [](const PassContext& c) { return c.pipe.cells.table->target.texture; })
            .Sets("resolution", [](const PassContext& c) { return fx::Float2(E(c).MainResolution(c.f)); })
            .Sets("preSize", [](const PassContext& c) { return fx::Float2(c.pipe.pre.size); })
            .BeforeDraw(ClearDepthToFarthest);
};

bool FXBase::EnsureCellTable(const FrameValues& f) {
    // Wide enough for the wider of the two pictures the main pass may be given.
    const auto aspectOf = [](double w, double h) { return h >= 1.0 ? w / h : w; };
    const double aspect =
        std::max(aspectOf(f.render.w, f.render.h),
                 aspectOf(static_cast<double>(currentViewport.width), static_cast<double>(currentViewport.height)));
    // The layout follows the aspect and the effect's parameters only: while neither moved,
    // the last one stands.
    const std::uint64_t version = ParamVersion();
    if (pipe.cells.layoutVersion != version || pipe.cells.layoutAspect != aspect) {
        pipe.cells.layoutFor = CellTableLayoutFor(aspect);
        pipe.cells.layoutVersion = version;
        pipe.cells.layoutAspect = aspect;
    }
    // Without the speed-up the table is the smallest: one texel a band, so the main pass
    // computes nearly every cell itself.
    fx::CellTableLayout layout = GetSpeedUps().cellTable ? pipe.cells.layoutFor : fx::SmallestCellTableLayout();
    layout.whole = layout.whole && layout.size.w <= fx::kMaxCellTableSide && layout.size.h <= fx::kMaxCellTableSide;
    if (!layout.whole) {
        PrepareCutMain();
    }
    // Sizes grow in steps of 32, so that a parameter moving slowly does not make a new
    // table every frame.
    static_assert(fx::kMaxCellTableSide % 32 == 0, "the widest table is a whole step");
    const auto side = [](int n) { return (std::clamp(n, 1, fx::kMaxCellTableSide) + 31) / 32 * 32; };
    layout.size = Size2{side(layout.size.w), side(layout.size.h)};
    if (!fx::AcquireSharedTarget(pipe.bindings, pipe.cells.table, layout.size.w, layout.size.h, GL_RGBA32F)) {
        pipe.cells.layout = fx::CellTableLayout{};
        return false;
    }
    pipe.cells.layout = layout;
    return true;
}

void FXBase::PrepareCutMain() {
    if (pipe.cells.cutMainProgram.IsReady() || pipe.failures.Off(Feature::kCutMainProgram)) {
        return;
    }
    // Without this program the main pass runs the usual one, and cells past the cut go
    // missing.
    const bool compiled = CompileComposed(pipe.cells.cutMainProgram, cutMainSource, pipe.cells.cutMainUniforms);
    pipe.bindings.Forget();  // a program made, or a failed one deleted
    if (!compiled) {
        pipe.failures.FailUntilRelease(Feature::kCutMainProgram);
        return;
    }
    fx::PointSamplersAtUnits(pipe.cells.cutMainProgram);
}

void FXBase::RunCellTable(const FrameValues& f) { RunPass(CellPasses::kCellTable, f); }

bool FXBase::RootMarksUsable() const {
    return GetSpeedUps().rootMarks && cellTableOn && pipe.cells.layout.whole && pipe.cells.rootMarksProgram.IsReady() &&
           !pipe.failures.Off(Feature::kRootMarks) && pipe.cells.table != nullptr && pipe.pre.target.rbo != 0 &&
           fx::DepthSkip::WritesDepth();
}

void FXBase::RunRootMarks(const FrameValues& f, std::optional<fx::DepthSkip>& skip) {
    if (!RootMarksUsable()) {
        return;
    }
    // The marks are nearest; the pre pass's quad, halfway, then passes only where it is
    // further than them.
    skip.emplace();
    const fx::CellTableLayout& l = pipe.cells.layout;
    const PassContext c{*this, pipe, f, 0};
    fx::RunPassInFrame(CellPasses::kRootMarks, c, f.hostViewport, RootPoints{quad, 4 * l.size.w * l.size.h},
                       pipe.bindings);
    skip->Func(GL_GREATER);
}
