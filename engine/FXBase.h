// FXBase: the multi-pass effect engine every effect derives from.
//
// How an effect uses it. The effect's constructor publishes its own parameters, switches
// engine features on (EnablePre, EnableState, EnableHistory, EnableQuietExit,
// EnableCellTable) and calls ComposeEffect last, which appends the engine parameters and
// composes the main, pre, state and cell-table program texts.
// No GL call is made before the host instantiates.
//
// Modules. Each feature is a class in its own directory that owns its programs (a
// HeldProgram each: the program with the handles of the declarations that run it), its
// targets and clocks, its pass declarations (a nested Passes, constants read by the one
// runner, RunPassInFrame), its Compile, Ensure and Release, and its stages:
//   fields/   Fields        mask field, motion history, physics, inertia, the field targets
//   reveal/   Reveal        input stabiliser and reveal history
//   flow/     FlowMap       flow map
//   quiet/    QuietExit     quiet map, quiet marking
//   cells/    CellTable     cell table and its layout
//   history/  History       echo ring and state passes
//   effect/   EffectPasses  pre pass with its root marks, main pass, the program for a cut table
//   output/   Output        output path choice, blit, copy out
//   debris/   DebrisSystem  debris simulation, atlas, tile lists and draw
// A feature never includes another's header and never sees FXBase. It is given a FrameContext
// (FrameContext.h): the frame's values (FrameValues.h: the input, sizes and parameters read at
// the frame's start, and what each stage made for the stages after it, by meaning: the mask
// field, the flow and quiet maps, the cell layout and table, the pre, echo and state targets,
// the output path with the main pass's targets and resolution), the frame's bindings, the
// quad, the one record of failures (FeatureFailures.h), the speed-ups, and FrameHost: what the
// plug-in lends (composed programs compiled and sent their standard and parameter uniforms,
// the effect's cell layout, the hooks around the main draw). What the features share lives in
// engine/ itself: the pass declarations and runner (PassDecl.h), targets and pairs (Targets.h),
// the field map (FieldMap.h), the shared target registry.
//
// The stage list (Pipeline.cpp), which FXBase keeps with the settings, in order. Before the
// frame opens: read the input; the field targets; the frame's values (every parameter
// through its handle, the step times, the beat clock, the debris material); then every object
// the frame draws with (MakeFrameObjects): the cell table, the stabiliser's and reveal's
// targets and program, the flow and quiet maps, the echo ring and state pair, the output path
// (debris, blit, copy or direct, with the scene target, the debris targets and the blit
// program), the program for a cut table and the pre target. Then the frame's bindings open
// (OpenFrame) and the stages draw (DrawFrame): stabiliser and reveal history; mask field;
// motion history; flow map; physics and the inertia low-pass; quiet map; OnFieldsReady; echo
// captures; cell table; root marks and pre pass; state passes; quiet marking and main pass
// (into the scene target on the copy path); blit, copy out or debris. Nothing is made or
// deleted between the open and the close of the frame, so the bindings never have to forget.
//
// Uniforms. Every handle is resolved once for each link of its program, never looked up in
// the frame: a declaration's in the PassHandles held beside its program (at its first run
// after the link), a composed program's standard, parameter and engine uniforms in its
// ProgramUniforms (when it is compiled), the debris programs' when they are linked. Every
// pass is declared whole: its inputs and uniforms are in its declaration's table (a composed
// program's shared ones added by ComposedFrame), a uniform of a feature that may be off sent
// only in the frames it is on. A value reaches GL only when
// the program does not hold it already (FFGLShader's one compare), and the parameter values
// only when the program does not hold this instance's values at their current version
// (Plugin::SendUniforms).
//
// Hooks for effects: OnFieldsReady, OnBeforeMainDraw, OnAfterMainDraw and, with a brand
// overlay, OnBrandUniforms and OnAfterBrandDraw; all empty here.
//
// What is owned and what is borrowed. The features own their targets and hold their
// programs, which the instances of one context share when the context proves a program is
// the one asked for (ffgl/LinkedProgram.h); they let go of both only in ReleasePasses. The
// scene target, debrisScene and the cell table are references into the process-wide shared
// target registry. The host's input texture and framebuffer are borrowed: named in
// FrameValues and never deleted.
//
// Speed-ups. The quiet exit and its map, the depth test behind an exact copy, the cell
// table, the root marks, the flow map and the debris draw's tile lists change no frame; each
// can be switched off by name (SetSpeedUps, SpeedUps.h), apart from the failures below.
//
// Failures. A lazily compiled program that fails (reveal, blit, debris, the main program
// for a cut cell table) or one made with the others that fails (the quiet exit's, the root
// marks', the flow map's) stays off until ReleasePasses; an optional target that cannot be
// made (echo, pre, state, the quiet and flow maps) is off for the frame and tried again on
// the next. Both are kept in one record, FeatureFailures (one bit per feature, Feature). The
// stabiliser, reveal history and scene target fall back within their own stage (the host
// input, no reveal pass, the direct path) and are tried again next frame. Only missing field
// targets or cell table fail the frame (before it opens); a program the frame cannot do
// without (fields, stabiliser, pre, state, echo, cell table) fails InitPasses.
//
// The state it gives back. After RenderFrame (and InitPasses and ReleasePasses) the host's
// context is as the host gave it: no program in use, unit 0 active, no texture bound on the
// units the passes used, the host's framebuffers and viewport in force, and nothing else
// changed (blending, stencil, scissor and culling are never touched; the depth test is on
// only around the quiet marking and the main pass in the engine's own target, and a depth
// function or range other than the defaults is put back).
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "diag/PerfMonitor.h"
#include "engine/Compose.h"
#include "engine/EngineParams.h"
#include "engine/FeatureFailures.h"
#include "engine/FrameBindings.h"
#include "engine/FrameContext.h"
#include "engine/SpeedUps.h"
#include "engine/cells/CellTable.h"
#include "engine/debris/Debris.h"
#include "engine/effect/EffectPasses.h"
#include "engine/fields/Fields.h"
#include "engine/flow/FlowMap.h"
#include "engine/history/History.h"
#include "engine/output/Output.h"
#include "engine/quiet/QuietExit.h"
#include "engine/reveal/Reveal.h"
#include "ffgl/FFGLSDK.h"

class FXBase : public ffglqs::Effect, private fx::FrameHost {
public:
    FXBase();
    ~FXBase() override;

    // The speed-ups in use, all on unless switched off; a change counts from the next frame.
    const fx::SpeedUps& GetSpeedUps() const { return speedUps_; }
    void SetSpeedUps(const fx::SpeedUps& speedUps) { speedUps_ = speedUps; }

    // The numbers the effect defined for its programs (the composer puts the engine's
    // ahead of them).
    const std::vector<fx::ShaderNumber>& EffectNumbers() const { return effectNumbers_; }

protected:
    // ---- Engine settings an effect may change before ComposeEffect -------------------
    struct PixelSize {
        int width = 0;
        int height = 0;
    };

    // Pre-pass into preTex, sized by scale and pixel budget, or fixed when both sizes > 0.
    void EnablePre(float scale = 0.5f, double pixelBudget = 1036800.0, int fixedWidth = 0, int fixedHeight = 0);
    // State pass (fxState) run `iterations` times per frame into a ping-pong pair.
    void EnableState(float scale = 1.0f, int iterations = 1);
    // Echo ring of `count` (0..4) past input frames captured every `delay` seconds.
    void EnableHistory(int count, float scale = 0.5f, float delay = 0.1f);

    // Quiet exit: the effect draws exactly transparent wherever both the wide mask
    // (maskField.b) and the figure's own mask (maskAt) are below `threshold` at its lookup
    // point, and its own moves of the lookup point stay within `reachPerHeight` times the
    // point's height (uv). The engine then maps, once per frame on the GPU, where no
    // lookup within reach can find the figure, and the main pass skips the effect and the
    // inertia reads there.
    void EnableQuietExit(float threshold, float reachPerHeight);

    // Cell table: a four-channel full-float target the effect fills once per frame, before
    // the pre pass, through fxCellTable(ivec2 texel); the main pass reads it as cellTable
    // and relies on it (a frame without it fails). Its size and bands come from the
    // effect's CellTableLayoutFor, asked again when a parameter value or the picture's
    // aspect moved. A texel with x > 0 is a cell in use whose root point is in zw (picture
    // space: x scaled by the aspect); the pre pass is then drawn only at the pre texels of
    // those roots, the only ones the effect may read.
    void EnableCellTable();
    // The table for a picture of this aspect (width over height) with the effect's current
    // parameters, at the size it needs. Sizes beyond kMaxCellTableSide are cut there, and
    // such a layout, like one the effect says is not whole, runs the main pass through its
    // program built with FX_CELL_TABLE_CUT.
    fx::CellTableLayout CellTableLayoutFor(double aspect) const override;

    // A number the effect's GLSL and its C++ both need: every composed program gets
    // `#define name value`, so the shader reads the value the C++ uses.
    void DefineShaderNumber(const std::string& name, float value);

    // Publishes the engine parameters behind the effect's own, each in its group (the
    // effect's own keep the groups the effect gave them), sets every display name and
    // composes the program texts. Called once, last, from the effect's constructor.
    void ComposeEffect(const std::string& effectSource, bool studio3D, int defaultMaterialArg, int maskPreset);

    bool preOn = false;
    float preScale = 0.5f;
    double prePixelBudget = 1036800.0;
    PixelSize preFixedSize;

    bool stateOn = false;
    float stateScale = 1.0f;
    int stateIterations = 1;

    bool cellTableOn = false;

    bool quietExitOn = false;
    float quietThreshold = 0.0f;
    float quietReach = 0.0f;

    int historyCount = 0;
    float historyScale = 0.5f;
    float historyDelay = 0.1f;

private:
    std::vector<fx::ShaderNumber> effectNumbers_;
    fx::SpeedUps speedUps_;

protected:
    // ---- Flags ComposeEffect sets from what it finds --------------------------------
    bool motionHistoryOn = false;
    bool motionRevealOn = false;
    bool genericInertiaOn = false;
    bool make3DOn = false;        // FX_MAKE_3D: Studio_3D is published
    bool brandOverlayOn = false;  // never set in this system (FX_BRAND 0)
    bool tripCountsOn = false;    // FX_TRIP_COUNTS: the main programs write trip counts
    int defaultMaterial = 0;      // debris row used by Material "Auto", 0..9
    // The parameters the frame reads, looked up once, at the end of ComposeEffect.
    fx::EngineParams engineParams;

    // ---- Composed texts (the main text lives in fragmentShaderCode) ------------------
    std::string preSource;
    std::string stateSource;
    std::string cellTableSource;
    std::string cutMainSource;

    // ---- Frame pipeline (Pipeline.cpp) ---------------------------------------------
public:
    // The SDK's GL-setup, render and GL-release hooks.
    FFResult Init() override { return InitPasses(); }
    FFResult Render(ProcessOpenGLStruct* pGL) override { return RenderFrame(pGL); }
    void Clean() override { ReleasePasses(); }

    // Hooks for other effects, empty here (called as RenderFrame describes). A hook leaves
    // the program, framebuffer, viewport, vertex array, active unit and unit textures as it
    // found them: the passes after it bind only what differs from what the frame set last.
    // A hook that makes or deletes GL objects calls bindings.Forget() afterwards.
    virtual void OnBeforeMainDraw() {}
    virtual void OnAfterMainDraw() {}
    virtual void OnFieldsReady() {}
    virtual void OnBrandUniforms(GLuint program) {}
    virtual void OnAfterBrandDraw() {}

protected:
    // Compiles every feature's programs and the composed ones; no target is made here.
    // FF_FAIL at the first failure of a program the frame cannot do without.
    FFResult InitPasses();
    // Deletes every GL object the pipeline made; harmless when repeated.
    void ReleasePasses();
    // One host frame: analysis fields, effect passes, output to the bound framebuffer.
    FFResult RenderFrame(ProcessOpenGLStruct* pGL);
    // RenderFrame's frame from its first made object on (Pipeline.cpp): however RenderFrame
    // returns, its end puts the host's state back once the bindings opened, and ends the
    // perf frame.
    class OpenFrame;
    // (Re)creates the field-resolution targets when their size changes.
    bool EnsureFieldTargets(int w, int h);

    // Fragment text of the output blit; a test seam for the fallback to the direct path.
    virtual const char* BlitFragmentSource() const;

    // ---- What lives across frames beside the features ---------------------------------
    // What the passes of the current frame have bound (nothing is kept across frames), the
    // one record of failures, and the clocks.
    fx::FrameBindings bindings;
    fx::FeatureFailures failures;
    float stepDt = fx::kDefaultStepDt;
    bool hasPhysicsTime = false;
    double physicsTime = 0.0;
    int barCount = 0;
    float lastPhase = 0.0f;
    diag::PerfMonitor perf;

    // ---- The features, each owning its programs, targets and stages ------------------
    fx::Fields fields;
    fx::Reveal reveal;
    fx::FlowMap flow;
    fx::QuietExit quiet;
    fx::CellTable cells;
    fx::History history;
    fx::EffectPasses effectPasses;
    fx::Output output;
    fx::DebrisSystem debris;

private:
    // The frame's values at its start: the input, the sizes, every parameter through its
    // handle, the step times and the beat clock.
    bool ReadInput(const ProcessOpenGLStruct* pGL, fx::FrameValues& f) const;
    void ReadFrameSettings(fx::FrameValues& f);
    // Before the frame's first draw, every object it draws with: false when the frame
    // cannot run (the cell table).
    bool MakeFrameObjects(const fx::FrameContext& frame);
    // The stages that draw, in order.
    void DrawFrame(const fx::FrameContext& frame);
    void ChooseOutputPath(const fx::FrameContext& frame);

    // What the features may ask of the plug-in (fx::FrameHost).
    bool CompileComposed(ffglex::FFGLShader& program, const std::string& source,
                         ffglqs::ProgramUniforms& standard) override;
    void SendComposedUniforms(ffglex::FFGLShader& program, const ffglqs::ProgramUniforms& standard,
                              fx::Size2 resolution) override;
    std::uint64_t ParameterVersion() const override { return ParamVersion(); }
    void BeforeMainDraw(GLuint program) override;
    void AfterMainDraw() override;
};
