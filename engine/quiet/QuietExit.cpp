// The quiet exit: the quiet map and its spread, and the marking of quiet pixels in the main
// pass's own target.
#include "engine/quiet/QuietExit.h"

#include <cmath>

#include "shaders/ShaderSources.h"

namespace {

// Quiet map: beyond these the map would cost more than it saves.
constexpr double kMaxQuietInertia = 100.0;
constexpr int kMaxQuietRadius = 64;
// Field texels per quiet-map texel on each axis: a coarser map costs less to make and to
// spread, and leaves the main pass a little more to draw around the figure.
constexpr int kQuietMapStep = 2;
// How maskAt makes the figure's mask, decided as the shader decides it: the whole picture
// for Scope "Full Frame" (never quiet), the luma key for Mask_Source rounding to 1, else
// alpha. Values the shader could read differently (not finite) count as the whole picture.
int BodyRule(const fx::FrameValues& f) {
    if (!f.scopeOn || !std::isfinite(f.maskMode) || !std::isfinite(f.lumaKey) || std::fabs(f.maskMode) > 1.0e6f) {
        return 2;
    }
    return static_cast<int>(f.maskMode + 0.5f) == 1 ? 1 : 0;
}

}  // namespace

namespace fx {

bool QuietExit::Compile() {
    const std::string passVS = shaders::kPassVS;
    return map_.Compile(passVS, shaders::kQuietFS) && spread_.Compile(passVS, shaders::kQuietSpreadFS) &&
           mark_.Compile(passVS, shaders::kQuietMarkFS);
}

void QuietExit::Release() {
    for (HeldProgram<>* program : {&map_, &spread_, &mark_}) {
        program->Release();
    }
    maps_.Release();
}

// ---- Quiet map, quiet marking ----------------------------------------------------------
struct QuietExit::Passes : StageReads<StageContext<QuietExit>> {
    using Context = StageContext<QuietExit>;
    using PassDecl = PassDeclOf<Context>;

    static constexpr PassDecl kQuietMap =
        PassDecl::Named("quiet map", Held<&QuietExit::map_>,
                        [](const Context& c) -> const ffglex::RenderTarget* { return &c.m.maps_.member[0]; })
            .Reads(kUnitCurrent, "maskField", MaskField)
            .Reads(kUnitHistory, "inputTexture", CurrentInput)
            .Sets("maxUV", MaxUV)
            .Sets("bodyRule", [](const Context& c) { return Int1(c.f.bodyRule); })
            .Sets("threshold", [](const Context& c) { return Float1(c.m.threshold_); })
            .Sets("mapSize", [](const Context& c) { return Float2(c.m.maps_.size); });

    // Round 0 spreads the map along x into member 1, round 1 along y back into member 0.
    static constexpr PassDecl kQuietSpread =
        PassDecl::Named(
            "quiet spread", Held<&QuietExit::spread_>,
            [](const Context& c) -> const ffglex::RenderTarget* { return &c.m.maps_.member[c.round == 0 ? 1 : 0]; })
            .Reads(kUnitCurrent, "src", [](const Context& c) { return c.m.maps_.member[c.round == 0 ? 0 : 1].texture; })
            .Sets("horizontal", [](const Context& c) { return Int1(c.round == 0 ? 1 : 0); })
            .Sets("radius", [](const Context& c) { return Int1(c.round == 0 ? c.f.quietRadiusX : c.f.quietRadiusY); });

    // Marks the quiet pixels of the main pass's target with the nearest depth, after
    // clearing its depth to the farthest.
    static constexpr PassDecl kQuietMark =
        PassDecl::Named("quiet marking", Held<&QuietExit::mark_>, [](const Context& c) {
            return c.f.mainTarget;
        }).Reads(kUnitCurrent, "quietField", [](const Context& c) {
              return c.m.maps_.member[0].texture;
          }).BeforeDraw(ClearDepthToFarthest);
};

void QuietExit::Ensure(const FrameContext& frame) {
    FrameValues& f = frame.f;
    f.quietOn = false;
    f.quietSkip = false;
    if (!frame.speedUps.quietExit || frame.failures.Off(Feature::kQuiet)) {
        return;
    }
    // How far a lookup can stray from the pixel: the wrapper's inertia shift (at most
    // 0.02 uv times Inertia) and the effect's own moves, which grow with the height of
    // the shifted point. One texel more on each side for rounding.
    const double inertia = genericInertia_ ? static_cast<double>(f.inertia) : 0.0;
    if (!(inertia < kMaxQuietInertia) || !std::isfinite(reach_)) {
        return;  // no claim for an unbounded shift; the effect runs everywhere
    }
    const double shift = inertia > 0.0 ? kMaxInertiaShift * inertia : 0.0;
    const double reach = shift + static_cast<double>(reach_) * (1.0 + shift);
    f.quietRadiusX = static_cast<int>(std::ceil(reach * kFieldWidth)) + 1;
    f.quietRadiusY = static_cast<int>(std::ceil(reach * f.fieldH)) + 1;
    if (f.quietRadiusX > kMaxQuietRadius || f.quietRadiusY > kMaxQuietRadius) {
        return;
    }
    const Size2 size = FieldMapSize(f.fieldH, frame.speedUps.quietMap ? kQuietMapStep : 1);
    // The reach in map texels, rounded up (it already holds a texel for rounding).
    const auto inMapTexels = [](int fieldTexels, int mapSide, int fieldSide) {
        return (fieldTexels * mapSide + fieldSide - 1) / fieldSide;
    };
    f.quietRadiusX = inMapTexels(f.quietRadiusX, size.w, kFieldWidth);
    f.quietRadiusY = inMapTexels(f.quietRadiusY, size.h, f.fieldH);
    f.bodyRule = BodyRule(f);
    f.quietOn = EnsureFieldMap(maps_, {size, GL_RGBA8, size, GL_RGBA8}, Feature::kQuiet, frame);
    f.quietSkip = frame.speedUps.depthTest && f.quietOn && !f.revealMode && !make3D_ && mark_.IsReady();
}

void QuietExit::RunMap(const FrameContext& frame) {
    if (!frame.f.quietOn) {
        return;
    }
    RunStagePass(Passes::kQuietMap, *this, frame);
    RunStagePass(Passes::kQuietSpread, *this, frame, 0);
    RunStagePass(Passes::kQuietSpread, *this, frame, 1);
    frame.f.quietMap = maps_.member[0].texture;
}

void QuietExit::RunMarking(const FrameContext& frame, std::optional<DepthSkip>& skip) {
    const ffglex::RenderTarget* target = frame.f.ownMainTarget;
    if (target == nullptr || target->rbo == 0 || !frame.f.quietSkip || !DepthSkip::WritesDepth()) {
        return;
    }
    // The marks pass where they are nearer than the cleared depth, the main pass's quad
    // (halfway) later only where nothing was marked.
    skip.emplace();
    RunStagePass(Passes::kQuietMark, *this, frame);
}

}  // namespace fx
