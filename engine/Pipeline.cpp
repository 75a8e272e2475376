// FXBase's GL lifecycle and frame: InitPasses compiles the features' programs, RenderFrame
// makes every object the frame draws with and then runs the features' stages in their fixed
// order, ReleasePasses deletes every GL object the pipeline made.
#include <algorithm>
#include <climits>
#include <iterator>

#include "diag/PassCounts.h"
#include "diag/PassTimer.h"
#include "diag/TripCounts.h"
#include "engine/EngineParams.h"
#include "engine/FXBase.h"
#include "engine/TextureUnits.h"
#include "shaders/ShaderSources.h"

using fx::FrameValues;

namespace {

int ClampToInt(FFUInt32 v) { return static_cast<int>(std::min<FFUInt32>(v, static_cast<FFUInt32>(INT_MAX))); }

}  // namespace

class FXBase::OpenFrame {
public:
    // The frame's performance record begins with the objects it makes.
    OpenFrame(FXBase& fx, const FrameValues& f) : fx_(fx), f_(f) { fx.perf.BeginFramePerf(); }
    // Opens the frame's bindings on the host's draw framebuffer and viewport as the SDK
    // layer's guard read them when the host's call began (the frame's one reading of them),
    // with the main program, which that layer keeps in use around the render.
    void Open(GLuint hostDrawFramebuffer) {
        fx_.bindings.Begin(hostDrawFramebuffer, f_.hostViewport, fx_.shader.GetGLID());
        open_ = true;
    }
    // The one putting back of the frame, once it opened: the guard is told, and does not set
    // the same states again. Before that the makers left the host's state as they found it.
    ~OpenFrame() {
        if (open_) {
            fx_.bindings.PutBack(fx_.shader.GetGLID());
            fx_.HostStateRestored();
        }
        if (drawn_) {
            diag::PrintPassTimes();
            diag::WritePassCounts();
        }
        fx_.perf.EndFramePerf(f_.hostViewport[2], f_.hostViewport[3], f_.renderScale);
    }
    // Every stage ran: the pass times and counts of a whole frame are reported.
    void Drawn() { drawn_ = true; }
    OpenFrame(const OpenFrame&) = delete;
    OpenFrame& operator=(const OpenFrame&) = delete;

private:
    FXBase& fx_;
    const FrameValues& f_;
    bool open_ = false;
    bool drawn_ = false;
};

const char* FXBase::BlitFragmentSource() const { return shaders::kBlitFS; }

bool FXBase::CompileComposed(ffglex::FFGLShader& program, const std::string& source,
                             ffglqs::ProgramUniforms& standard) {
    if (!program.Compile(ffglqs::kEffectVertexShader, BuildFragmentPrelude() + source)) {
        return false;
    }
    standard = ResolveProgramUniforms(program);
    // Every sampler points at its own fixed unit from the start: a sampler a frame leaves
    // unbound then reads an empty unit (0), never the input on unit 0.
    fx::PointSamplersAtUnits(program);
    return true;
}

void FXBase::SendComposedUniforms(ffglex::FFGLShader& program, const ffglqs::ProgramUniforms& standard,
                                  fx::Size2 resolution) {
    SendUniforms(program, standard, static_cast<float>(resolution.w), static_cast<float>(resolution.h));
}

void FXBase::BeforeMainDraw(GLuint program) {
    if (brandOverlayOn) {
        OnBrandUniforms(program);
    }
    OnBeforeMainDraw();
}

void FXBase::AfterMainDraw() {
    OnAfterMainDraw();
    if (brandOverlayOn) {
        OnAfterBrandDraw();
    }
}

FFResult FXBase::InitPasses() {
    // Every feature is told the engine's settings before it compiles.
    fields.Configure(motionHistoryOn, genericInertiaOn);
    reveal.Configure(motionRevealOn);
    quiet.Configure(quietThreshold, quietReach, genericInertiaOn, make3DOn);
    history.Configure(
        fx::History::Settings{historyCount, historyScale, historyDelay, stateOn, stateScale, stateIterations});
    fx::EffectPasses::Settings effect;
    effect.preOn = preOn;
    effect.preScale = preScale;
    effect.prePixelBudget = prePixelBudget;
    effect.preFixedSize = fx::Size2{preFixedSize.width, preFixedSize.height};
    effect.cellTableOn = cellTableOn;
    effect.genericInertia = genericInertiaOn;
    effect.quietExit = quietExitOn;
    effectPasses.Configure(effect);
    output.Configure(BlitFragmentSource());

    if (!fields.Compile() || !reveal.Compile() || !history.Compile(stateSource, *this) ||
        !effectPasses.Compile(shader, preSource, cutMainSource, *this, failures)) {
        return FF_FAIL;
    }
    // Without its program the physics pass computes the flow everywhere.
    if (!flow.Compile()) {
        failures.FailUntilRelease(fx::Feature::kFlowMap);
    }
    // Without its programs the quiet exit stays off: the effect then runs everywhere.
    if (quietExitOn && (!quiet.Compile() || !output.CompileCopy())) {
        failures.FailUntilRelease(fx::Feature::kQuiet);
    }
    // The effect's main pass reads its cell table: without the table's program it cannot run.
    if (cellTableOn && !cells.Compile(cellTableSource, *this)) {
        return FF_FAIL;
    }
    return FF_SUCCESS;
}

void FXBase::ReleasePasses() {
    // Each feature's programs and targets; pair indices and warm-up counters stay, and
    // re-creating a family sets its counter again. A later InitPasses and frame start from
    // scratch.
    fields.Release();
    reveal.Release();
    flow.Release();
    quiet.Release();
    cells.Release();
    history.Release();
    effectPasses.Release();
    output.Release();
    debris.Release();  // programs, debrisScene and the eleven targets; the piece clocks survive
    perf.ReleaseQueries();
    failures.Clear();
}

bool FXBase::EnsureFieldTargets(int w, int h) {
    bool made = false;
    if (!fields.EnsureTargets(w, h, made)) {
        return false;
    }
    if (made) {
        hasPhysicsTime = false;  // new targets: the physics starts from rest
    }
    return true;
}

bool FXBase::ReadInput(const ProcessOpenGLStruct* pGL, FrameValues& f) const {
    if (pGL == nullptr || pGL->numInputTextures == 0 || pGL->inputTextures == nullptr ||
        pGL->inputTextures[0] == nullptr) {
        return false;
    }
    const FFGLTextureStruct& in = *pGL->inputTextures[0];
    // An empty picture, no hardware size (maxUV would divide by zero, or be 0 and the
    // shaders divide by it) or no texture at all is no input: fail the frame as for none.
    if (in.Width == 0 || in.Height == 0 || in.HardwareWidth == 0 || in.HardwareHeight == 0 || in.Handle == 0) {
        return false;
    }
    f.hostInput = in.Handle;
    f.input = in.Handle;
    f.inputHardwareW = ClampToInt(in.HardwareWidth);
    f.inputHardwareH = ClampToInt(in.HardwareHeight);
    f.maxU = static_cast<float>(in.Width) / static_cast<float>(in.HardwareWidth);
    f.maxV = static_cast<float>(in.Height) / static_cast<float>(in.HardwareHeight);
    return true;
}

void FXBase::ReadFrameSettings(FrameValues& f) {
    const fx::EngineParams& params = engineParams;
    f.hostTime = hostTime;
    const auto clampSize = [](FFUInt32 v) { return static_cast<int>(std::min<FFUInt32>(v, 1u << 30)); };
    f.instanceViewport = fx::Size2{clampSize(currentViewport.width), clampSize(currentViewport.height)};
    f.scopeOn = params.scope.Value() >= 0.5f;
    f.maskMode = f.scopeOn ? params.maskSource.Value() : 2.0f;  // "Full Frame": the whole picture
    f.lumaKey = params.lumaKey.Value();

    const int vw = f.hostViewport[2];
    const int vh = f.hostViewport[3];
    f.renderScale = fx::RenderScaleFor(params.renderScale.Value(), params.renderScale.Published(), vw, vh);
    f.render = fx::RenderSize(vw, vh, f.renderScale);
    f.bigOutput =
        genericInertiaOn && static_cast<double>(f.render.w) * static_cast<double>(f.render.h) > fx::kBigOutputPixels;

    // The smoothing, the motion decays and amin use the previous frame's step; the physics
    // and the debris this frame's, known from the host's clock now.
    f.previousStepDt = stepDt;
    stepDt = fx::StepDt(hasPhysicsTime, physicsTime, hostTime);
    physicsTime = hostTime;
    hasPhysicsTime = true;
    f.stepDt = stepDt;

    f.edgeSmooth = params.edgeSmooth.Value();
    f.amin = fx::SmoothingAmin(f.edgeSmooth, f.previousStepDt);
    if (motionRevealOn) {
        f.revealMode = params.motionMode.Value() > 0.5f && params.motion.Value() > 0.001f;
    }
    if (motionHistoryOn || f.revealMode) {
        f.motionSens = params.motionSens.Value();
        f.motionDecay = params.motionDecay.Value();
    }
    f.inertia = params.inertia.Value();

    // The pre and state passes send the bar count the previous frame left; the main pass
    // counts a phase that fell by more than half a bar as the next bar.
    f.beatClockBeforeMain = static_cast<float>(barCount) + barPhase;
    barCount = fx::NextBarCount(barCount, lastPhase, barPhase);
    lastPhase = barPhase;
    f.beatClock = static_cast<float>(barCount) + barPhase;

    // Debris: the material is resolved to its row once, here.
    const float material = params.material.Value();
    f.debrisAmount = params.debris.Value();
    f.debrisWanted = fx::DebrisSystem::Wanted(material, f.debrisAmount);
    if (f.debrisWanted) {
        f.materialRow = fx::ResolveMaterialRow(material, defaultMaterial);
        f.collide = params.collide.Value();
        f.ground = params.ground.Value();
    }
}

void FXBase::ChooseOutputPath(const fx::FrameContext& ctx) {
    FrameValues& f = ctx.f;
    // Debris first, at any render scale; then the blit, the copy or the direct path.
    if (!debris.EnsureForFrame(ctx)) {
        output.Choose(ctx);
    }
    // The main pass sees the render size on the blit and debris paths, the host's
    // viewport (its instance viewport) on the direct path and the copy that stands in for it.
    f.resolution = f.path == fx::OutputPath::kBlit || f.path == fx::OutputPath::kDebris ? f.render : f.instanceViewport;
}

bool FXBase::MakeFrameObjects(const fx::FrameContext& ctx) {
    // The table's layout follows the picture's aspect, not the path.
    if (cellTableOn && !cells.Ensure(ctx)) {
        return false;  // the main pass needs it; retried next frame
    }
    reveal.Ensure(ctx);
    flow.Ensure(ctx);
    if (quietExitOn) {
        quiet.Ensure(ctx);
    }
    history.Ensure(ctx,
                   engineParams.delay.Published() ? std::optional<float>(engineParams.delay.Value()) : std::nullopt);
    // The output path sets the main pass's picture, which the cell table is made for, and
    // the table's roots tell the pre pass where it is read.
    ChooseOutputPath(ctx);
    effectPasses.Ensure(ctx);
    return true;
}

void FXBase::DrawFrame(const fx::FrameContext& ctx) {
    FrameValues& f = ctx.f;
    diag::BeginPassTime(diag::kSlotStab);
    reveal.Run(ctx);

    diag::BeginPassTime(diag::kSlotFields);
    fields.RunMaskField(ctx);
    if (motionHistoryOn) {
        fields.RunMotionHistory(ctx);
    }
    flow.Run(ctx);
    fields.RunPhysics(ctx);
    if (quietExitOn) {
        quiet.RunMap(ctx);
    }
    bindings.HostViewport();
    OnFieldsReady();

    diag::BeginPassTime(diag::kSlotHist);
    if (historyCount > 0) {
        history.RunEcho(ctx);
        bindings.HostViewport();
    }

    diag::BeginPassTime(diag::kSlotPre);
    bindings.HostFramebuffer();
    if (cellTableOn) {
        cells.Run(ctx);
    }
    if (preOn) {
        effectPasses.RunPre(ctx);
        bindings.HostViewport();
    }

    diag::BeginPassTime(diag::kSlotState);
    if (stateOn) {
        history.RunState(ctx);
        bindings.HostViewport();
    }

    diag::BeginPassTime(diag::kSlotMain);
    {
        // On the copy path the passes that draw into the host framebuffer draw into the
        // scene target instead.
        std::optional<fx::OutputRedirect> intoScene;
        if (f.path == fx::OutputPath::kCopy) {
            intoScene.emplace(bindings, *f.ownMainTarget);
        }
        std::optional<fx::DepthSkip> skipQuiet;
        if (quietExitOn) {
            quiet.RunMarking(ctx, skipQuiet);
        }
        effectPasses.RunMain(ctx);
        if (tripCountsOn) {
            diag::RecordTripCounts();  // what the main pass drew, before anything draws over it
        }
    }

    diag::BeginPassTime(diag::kSlotBlit);
    if (f.path == fx::OutputPath::kBlit) {
        output.RunBlit(ctx);
    } else if (f.path == fx::OutputPath::kCopy) {
        output.RunCopyOut(ctx);
    }

    diag::BeginPassTime(diag::kSlotDebris);
    if (f.path == fx::OutputPath::kDebris) {
        debris.RunFrame(ctx);
    }
}

FFResult FXBase::RenderFrame(ProcessOpenGLStruct* pGL) {
    FrameValues f;
    if (!ReadInput(pGL, f)) {
        return FF_FAIL;  // nothing touched
    }
    f.fieldH = fx::FieldHeight(static_cast<int>(currentViewport.width), static_cast<int>(currentViewport.height));
    if (!EnsureFieldTargets(fx::kFieldWidth, f.fieldH)) {
        return FF_FAIL;  // nothing drawn; retried next frame
    }
    const glcontract::HostBindings host = HostAtFrame();
    std::copy(std::begin(host.viewport), std::end(host.viewport), f.hostViewport);
    failures.BeginFrame();
    ReadFrameSettings(f);

    // Every object the frame draws with is made before its first draw: the frame's bindings
    // then open knowing nothing but the program in use, and no name a maker deleted or made
    // can be mistaken for one they bound.
    const fx::FrameContext ctx{f, bindings, quad, failures, GetSpeedUps(), *this};
    OpenFrame open(*this, f);
    if (!MakeFrameObjects(ctx)) {
        return FF_FAIL;  // nothing drawn; retried next frame
    }
    open.Open(static_cast<GLuint>(host.drawFramebuffer));
    DrawFrame(ctx);
    open.Drawn();
    return FF_SUCCESS;
}
