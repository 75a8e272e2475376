// The quiet exit: the quiet map and its spread, the marking of quiet pixels in the main
// pass's own target, and the exact copy of that target into the host's framebuffer.
#include "engine/quiet/QuietExit.h"

#include <climits>
#include <cmath>

#include "engine/DepthSkip.h"
#include "engine/PassRunner.h"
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

// Whether the framebuffer the host draws into takes an 8-bit picture copied texel for texel
// exactly as the main pass would have written it: one linear, unsigned normalised colour
// buffer of 8 bits a channel (state queries only).
bool HostTakesExactCopy() {
    GLint framebuffer = 0;
    GLint drawBuffer = GL_NONE;
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &framebuffer);
    glGetIntegerv(GL_DRAW_BUFFER0, &drawBuffer);
    GLenum attachment = static_cast<GLenum>(drawBuffer);
    if (framebuffer == 0) {
        // The default framebuffer names its buffers; GL_BACK and GL_FRONT stand for the left ones.
        if (attachment == GL_BACK) {
            attachment = GL_BACK_LEFT;
        } else if (attachment == GL_FRONT) {
            attachment = GL_FRONT_LEFT;
        }
        if (attachment != GL_BACK_LEFT && attachment != GL_FRONT_LEFT) {
            return false;
        }
    } else if (attachment < GL_COLOR_ATTACHMENT0 || attachment > GL_COLOR_ATTACHMENT15) {
        return false;
    }
    GLint objectType = GL_NONE;
    glGetFramebufferAttachmentParameteriv(GL_DRAW_FRAMEBUFFER, attachment, GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE,
                                          &objectType);
    if (objectType == GL_NONE) {
        return false;
    }
    GLint componentType = GL_NONE, redBits = 0, encoding = GL_NONE;
    glGetFramebufferAttachmentParameteriv(GL_DRAW_FRAMEBUFFER, attachment, GL_FRAMEBUFFER_ATTACHMENT_COMPONENT_TYPE,
                                          &componentType);
    glGetFramebufferAttachmentParameteriv(GL_DRAW_FRAMEBUFFER, attachment, GL_FRAMEBUFFER_ATTACHMENT_RED_SIZE,
                                          &redBits);
    glGetFramebufferAttachmentParameteriv(GL_DRAW_FRAMEBUFFER, attachment, GL_FRAMEBUFFER_ATTACHMENT_COLOR_ENCODING,
                                          &encoding);
    return componentType == GL_UNSIGNED_NORMALIZED && redBits == 8 && encoding == GL_LINEAR;
}

}  // namespace

namespace fx {

bool QuietExitState::Compile() {
    const std::string passVS = shaders::kPassVS;
    return mapProgram.Compile(passVS, shaders::kQuietFS) && spreadProgram.Compile(passVS, shaders::kQuietSpreadFS) &&
           markProgram.Compile(passVS, shaders::kQuietMarkFS) && copyOutProgram.Compile(passVS, shaders::kCopyOutFS);
}

void QuietExitState::Release() {
    for (ffglex::FFGLShader* program : {&mapProgram, &spreadProgram, &markProgram, &copyOutProgram}) {
        program->FreeGLResources();
    }
    maps.Release();
}

}  // namespace fx

// ---- Quiet map, quiet marking, copy out ---------------------------------------------
struct FXBase::QuietPasses : FXBase::PassReads {
    static constexpr PassDecl kQuietMap =
        PassDecl::Named(
            "quiet map",
            [](const PassContext& c) {
                return fx::PassProgram{c.pipe.quiet.mapProgram, c.pipe.quiet.mapHandles};
            },
            [](const PassContext& c) -> const ffglex::RenderTarget* { return &c.pipe.quiet.maps.member[0]; })
            .Reads(fx::kUnitCurrent, "maskField", MaskField)
            .Reads(fx::kUnitHistory, "inputTexture", CurrentInput)
            .Sets("maxUV", MaxUV)
            .Sets("bodyRule", [](const PassContext& c) { return fx::Int1(c.f.bodyRule); })
            .Sets("threshold", [](const PassContext& c) { return fx::Float1(E(c).quietThreshold); })
            .Sets("mapSize", [](const PassContext& c) { return fx::Float2(c.pipe.quiet.maps.size); });

    // Round 0 spreads the map along x into member 1, round 1 along y back into member 0.
    static constexpr PassDecl kQuietSpread =
        PassDecl::Named(
            "quiet spread",
            [](const PassContext& c) {
                return fx::PassProgram{c.pipe.quiet.spreadProgram, c.pipe.quiet.spreadHandles};
            },
            [](const PassContext& c) -> const ffglex::RenderTarget* {
                return &c.pipe.quiet.maps.member[c.round == 0 ? 1 : 0];
            })
            .Reads(fx::kUnitCurrent, "src",
                   [](const PassContext& c) { return c.pipe.quiet.maps.member[c.round == 0 ? 0 : 1].texture; })
            .Sets("horizontal", [](const PassContext& c) { return fx::Int1(c.round == 0 ? 1 : 0); })
            .Sets("radius",
                  [](const PassContext& c) { return fx::Int1(c.round == 0 ? c.f.quietRadiusX : c.f.quietRadiusY); });

    // Marks the quiet pixels of the main pass's target with the nearest depth, after
    // clearing its depth to the farthest.
    static constexpr PassDecl kQuietMark =
        PassDecl::Named(
            "quiet marking",
            [](const PassContext& c) {
                return fx::PassProgram{c.pipe.quiet.markProgram, c.pipe.quiet.markHandles};
            },
            MainTarget)
            .Reads(fx::kUnitCurrent, "quietField",
                   [](const PassContext& c) { return c.pipe.quiet.maps.member[0].texture; })
            .BeforeDraw(ClearDepthToFarthest);

    // The scene target into the host framebuffer, texel for texel, at the host's viewport.
    static constexpr PassDecl kCopyOut =
        PassDecl::Named(
            "copy out",
            [](const PassContext& c) {
                return fx::PassProgram{c.pipe.quiet.copyOutProgram, c.pipe.quiet.copyOutHandles};
            },
            HostFramebuffer)
            .Reads(fx::kUnitCurrent, "src",
                   [](const PassContext& c) { return c.pipe.output.sceneTarget->target.texture; });
};

void FXBase::RunQuietMap(FrameValues& f) {
    f.quietOn = false;
    if (!GetSpeedUps().quietExit || pipe.failures.Off(Feature::kQuiet)) {
        return;
    }
    // How far a lookup can stray from the pixel: the wrapper's inertia shift (at most
    // 0.02 uv times Inertia) and the effect's own moves, which grow with the height of
    // the shifted point. One texel more on each side for rounding.
    const double inertia = genericInertiaOn ? static_cast<double>(f.inertia) : 0.0;
    if (!(inertia < kMaxQuietInertia) || !std::isfinite(quietReach)) {
        return;  // no claim for an unbounded shift; the effect runs everywhere
    }
    const double shift = inertia > 0.0 ? fx::kMaxInertiaShift * inertia : 0.0;
    const double reach = shift + static_cast<double>(quietReach) * (1.0 + shift);
    f.quietRadiusX = static_cast<int>(std::ceil(reach * fx::kFieldWidth)) + 1;
    f.quietRadiusY = static_cast<int>(std::ceil(reach * f.fieldH)) + 1;
    if (f.quietRadiusX > kMaxQuietRadius || f.quietRadiusY > kMaxQuietRadius) {
        return;
    }
    const Size2 size = fx::FieldMapSize(f.fieldH, GetSpeedUps().quietMap ? kQuietMapStep : 1);
    // The reach in map texels, rounded up (it already holds a texel for rounding).
    const auto inMapTexels = [](int fieldTexels, int mapSide, int fieldSide) {
        return (fieldTexels * mapSide + fieldSide - 1) / fieldSide;
    };
    f.quietRadiusX = inMapTexels(f.quietRadiusX, size.w, fx::kFieldWidth);
    f.quietRadiusY = inMapTexels(f.quietRadiusY, size.h, f.fieldH);
    f.bodyRule = BodyRule(f);
    f.quietOn =
        BuildFieldMap(pipe.quiet.maps, {size, GL_RGBA8, size, GL_RGBA8}, Feature::kQuiet, f,
                      {{&QuietPasses::kQuietMap, 0}, {&QuietPasses::kQuietSpread, 0}, {&QuietPasses::kQuietSpread, 1}});
}

bool FXBase::QuietSkipUsable(const FrameValues& f) const {
    return GetSpeedUps().depthTest && f.quietOn && !f.revealMode && !make3DOn && pipe.quiet.markProgram.IsReady() &&
           pipe.quiet.copyOutProgram.IsReady();
}

bool FXBase::CopyPathUsable(const FrameValues& f) const {
    const int* vp = f.hostViewport;
    return QuietSkipUsable(f) && vp[0] >= 0 && vp[1] >= 0 && vp[0] <= INT_MAX - vp[2] && vp[1] <= INT_MAX - vp[3] &&
           HostTakesExactCopy();
}

void FXBase::RunQuietMarking(const FrameValues& f, std::optional<fx::DepthSkip>& skip) {
    const PassContext c{*this, pipe, f, 0};
    const ffglex::RenderTarget* target = PassReads::OwnMainTarget(c);
    if (target == nullptr || target->rbo == 0 || !QuietSkipUsable(f) || !fx::DepthSkip::WritesDepth()) {
        return;
    }
    // The marks pass where they are nearer than the cleared depth, the main pass's quad
    // (halfway) later only where nothing was marked.
    skip.emplace();
    RunPass(QuietPasses::kQuietMark, f);
}

void FXBase::RunCopyOut(const FrameValues& f) { RunPass(QuietPasses::kCopyOut, f); }
