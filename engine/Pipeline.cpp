// FXBase's GL lifecycle and frame: InitPasses compiles the features' programs, RenderFrame
// runs the stages of one host frame in their fixed order, ReleasePasses deletes every GL
// object the pipeline made. Each feature's passes and stages are in its own directory.
#include <algorithm>
#include <climits>
#include <iterator>

#include "diag/PassCounts.h"
#include "diag/PassTimer.h"
#include "diag/TripCounts.h"
#include "engine/EngineParams.h"
#include "engine/PassRunner.h"
#include "shaders/ShaderSources.h"

using fx::FrameValues;

namespace {

int ClampToInt(FFUInt32 v) { return static_cast<int>(std::min<FFUInt32>(v, static_cast<FFUInt32>(INT_MAX))); }

}  // namespace

class FXBase::OpenFrame {
public:
    // The host's draw framebuffer and viewport as the SDK layer's guard read them when the
    // host's call began (the frame's one reading of them), and the main program, which that
    // layer keeps in use around the render.
    OpenFrame(FXBase& fx, FrameValues& f) : fx_(fx), f_(f) {
        const glcontract::HostBindings host = fx.HostAtFrame();
        std::copy(std::begin(host.viewport), std::end(host.viewport), f.hostViewport);
        fx.pipe.bindings.Begin(static_cast<GLuint>(host.drawFramebuffer), f.hostViewport, fx.shader.GetGLID());
        fx.perf.BeginFramePerf();
    }
    // The one putting back of the frame: the guard is told, and does not set the same
    // states again.
    ~OpenFrame() {
        fx_.pipe.bindings.PutBack(fx_.shader.GetGLID());
        fx_.HostStateRestored();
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
    bool drawn_ = false;
};

const char* FXBase::BlitFragmentSource() const { return shaders::kBlitFS; }

bool FXBase::CompileComposed(ffglex::FFGLShader& program, const std::string& source, fx::ComposedUniforms& uniforms) {
    if (!program.Compile(ffglqs::kEffectVertexShader, BuildFragmentPrelude() + source)) {
        return false;
    }
    uniforms = fx::ComposedUniforms{ResolveProgramUniforms(program), fx::ResolveEngineUniforms(program)};
    return true;
}

FFResult FXBase::InitPasses() {
    fx::PipelineState& p = pipe;
    // The SDK layer has linked the main program and resolved its standard uniforms.
    p.main.uniforms = fx::ResolveEngineUniforms(shader);
    if (!p.fields.Compile(motionHistoryOn, genericInertiaOn) || !p.reveal.Compile()) {
        return FF_FAIL;
    }
    if (stateOn && !CompileComposed(p.history.stateProgram, stateSource, p.history.stateUniforms)) {
        return FF_FAIL;
    }
    if (preOn && !CompileComposed(p.pre.program, preSource, p.pre.uniforms)) {
        return FF_FAIL;
    }
    if (historyCount > 0 && !p.history.copyProgram.Compile(shaders::kPassVS, shaders::kCopyFS)) {
        return FF_FAIL;
    }
    // Without its program the physics pass computes the flow everywhere.
    if (!p.flow.Compile()) {
        p.failures.FailUntilRelease(fx::Feature::kFlowMap);
    }
    // Without its programs the quiet exit stays off: the effect then runs everywhere.
    if (quietExitOn && !p.quiet.Compile()) {
        p.failures.FailUntilRelease(fx::Feature::kQuiet);
    }
    // The effect's main pass reads its cell table: without the table's program it cannot run.
    if (cellTableOn && !CompileComposed(p.cells.program, cellTableSource, p.cells.uniforms)) {
        return FF_FAIL;
    }
    // Without its program the pre pass draws everywhere.
    if (cellTableOn && preOn && !p.cells.rootMarksProgram.Compile(shaders::kRootMarksVS, shaders::kRootMarksFS)) {
        p.failures.FailUntilRelease(fx::Feature::kRootMarks);
    }
    // Every sampler of the composed programs points at its own fixed unit from the start:
    // a sampler a frame leaves unbound then reads an empty unit (0), never the input on unit 0.
    for (ffglex::FFGLShader* program : {&shader, &p.pre.program, &p.history.stateProgram, &p.cells.program}) {
        if (program->IsReady()) {
            fx::PointSamplersAtUnits(*program);
        }
    }
    return FF_SUCCESS;
}

void FXBase::ReleasePasses() {
    // Each feature's programs and targets; pair indices and warm-up counters stay, and
    // re-creating a family sets its counter again. A later InitPasses and frame start from
    // scratch.
    fx::PipelineState& p = pipe;
    p.fields.Release();
    p.reveal.Release();
    p.flow.Release();
    p.quiet.Release();
    p.cells.Release();
    p.history.Release();
    p.pre.Release();
    p.main.Release();
    p.output.Release();
    debris.Release();  // programs, debrisScene and the eleven targets; the piece clocks survive
    perf.ReleaseQueries();
    p.failures.Clear();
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
    f.previousStepDt = pipe.stepDt;
    pipe.stepDt = fx::StepDt(pipe.hasPhysicsTime, pipe.physicsTime, hostTime);
    pipe.physicsTime = hostTime;
    pipe.hasPhysicsTime = true;
    f.stepDt = pipe.stepDt;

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
    f.beatClockBeforeMain = static_cast<float>(pipe.barCount) + barPhase;
    pipe.barCount = fx::NextBarCount(pipe.barCount, pipe.lastPhase, barPhase);
    pipe.lastPhase = barPhase;
    f.beatClock = static_cast<float>(pipe.barCount) + barPhase;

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

FFResult FXBase::RenderFrame(ProcessOpenGLStruct* pGL) {
    FrameValues f;
    if (!ReadInput(pGL, f)) {
        return FF_FAIL;  // nothing touched
    }
    f.fieldH = fx::FieldHeight(static_cast<int>(currentViewport.width), static_cast<int>(currentViewport.height));
    if (!EnsureFieldTargets(fx::kFieldWidth, f.fieldH)) {
        return FF_FAIL;  // nothing drawn; retried next frame
    }

    OpenFrame open(*this, f);
    pipe.failures.BeginFrame();
    ReadFrameSettings(f);
    if (cellTableOn && !EnsureCellTable(f)) {
        return FF_FAIL;  // the main pass needs it; retried next frame
    }

    diag::BeginPassTime(diag::kSlotStab);
    RunStabiliser(f);

    diag::BeginPassTime(diag::kSlotFields);
    RunMaskField(f);
    if (motionHistoryOn) {
        RunMotionHistory(f);
    }
    RunFlowMap(f);
    RunPhysics(f);
    if (quietExitOn) {
        RunQuietMap(f);
    }
    pipe.bindings.HostViewport();
    OnFieldsReady();

    diag::BeginPassTime(diag::kSlotHist);
    if (historyCount > 0) {
        RunEcho(f);
        pipe.bindings.HostViewport();
    }

    diag::BeginPassTime(diag::kSlotPre);
    // The output path sets the main pass's picture, which the cell table is made for, and
    // the table's roots tell the pre pass where it is read.
    pipe.bindings.HostFramebuffer();
    f.path = ChooseOutputPath(f);
    if (cellTableOn) {
        RunCellTable(f);
    }
    if (preOn) {
        if (EnsurePreTarget(f)) {
            std::optional<fx::DepthSkip> rootsOnly;
            RunRootMarks(f, rootsOnly);
            RunPre(f);
        }
        pipe.bindings.HostViewport();
    }

    diag::BeginPassTime(diag::kSlotState);
    if (stateOn) {
        RunState(f);
        pipe.bindings.HostViewport();
    }

    diag::BeginPassTime(diag::kSlotMain);
    {
        // On the copy path the passes that draw into the host framebuffer draw into the
        // scene target instead.
        std::optional<fx::OutputRedirect> intoScene;
        if (f.path == fx::OutputPath::kCopy) {
            intoScene.emplace(pipe.bindings, pipe.output.sceneTarget->target);
        }
        std::optional<fx::DepthSkip> skipQuiet;
        RunQuietMarking(f, skipQuiet);
        RunMain(f);
        if (tripCountsOn) {
            diag::RecordTripCounts();  // what the main pass drew, before anything draws over it
        }
    }

    diag::BeginPassTime(diag::kSlotBlit);
    if (f.path == fx::OutputPath::kBlit) {
        RunBlit(f);
    } else if (f.path == fx::OutputPath::kCopy) {
        RunCopyOut(f);
    }

    diag::BeginPassTime(diag::kSlotDebris);
    if (f.path == fx::OutputPath::kDebris) {
        RunDebris(f);
    }

    open.Drawn();
    return FF_SUCCESS;
}
