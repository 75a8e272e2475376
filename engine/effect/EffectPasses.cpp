// The effect's composed passes: the pre pass with the root marks that keep it to the texels
// the main pass reads, and the main pass with the uniforms it takes beyond its declaration.
#include "engine/effect/EffectPasses.h"

#include "engine/TextureUnits.h"
#include "shaders/ShaderSources.h"

namespace {

// Entry i is bound at unit kUnitEcho0 + i by the matching Reads line of kMain, so a larger
// kMaxEchoSlots needs further names here and further Reads there.
constexpr const char* kEchoSamplers[fx::kMaxEchoSlots] = {"echoTex0", "echoTex1", "echoTex2", "echoTex3"};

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

}  // namespace

namespace fx {

bool EffectPasses::Compile(ffglex::FFGLShader& mainProgram, const std::string& preSource,
                           const std::string& cutMainSource, FrameHost& host, FeatureFailures& failures) {
    // The SDK layer has linked the main program.
    main_ = &mainProgram;
    PointSamplersAtUnits(mainProgram);
    cutMainSource_ = cutMainSource;
    if (settings_.preOn && !host.CompileComposed(pre_.program, preSource, preUniforms_)) {
        return false;
    }
    // Without its program the pre pass draws everywhere.
    if (settings_.cellTableOn && settings_.preOn && !rootMarks_.Compile(shaders::kRootMarksVS, shaders::kRootMarksFS)) {
        failures.FailUntilRelease(Feature::kRootMarks);
    }
    return true;
}

void EffectPasses::Release() {
    for (HeldProgram<>* p : {&pre_, &rootMarks_, &cutMain_}) {
        p->Release();
    }
    preUniforms_ = cutMainUniforms_ = ffglqs::ProgramUniforms{};
    preTarget_.Release();
    preSize_ = Size2{};
}

// ---- Root marks, pre pass and main pass ---------------------------------------------------
struct EffectPasses::Passes : StageReads<StageContext<EffectPasses>> {
    using Context = StageContext<EffectPasses>;
    using PassDecl = PassDeclOf<Context>;

    // When the main pass's uniforms of a feature are sent: the feature is on (and, for the
    // echo and state targets, made this frame; the pre target's are ComposedFrame's).
    static bool InertiaOn(const Context& c) { return c.m.settings_.genericInertia; }
    static bool QuietExitOn(const Context& c) { return c.m.settings_.quietExit; }
    static bool EchoOn(const Context& c) { return c.f.echoCount > 0; }
    static bool CellTableOn(const Context& c) { return c.m.settings_.cellTableOn; }
    static bool StateOn(const Context& c) { return c.f.stateOn; }
    static GLuint EchoTexture(const Context& c, int i) { return EchoOn(c) ? c.f.echo[i] : kNotBound; }

    // The usual main program, or the one built for a cell table cut short.
    static PassProgram MainProgram(const Context& c) {
        const bool usual = c.f.cellLayout.whole || !c.m.cutMain_.IsReady();
        return usual ? PassProgram{*c.m.main_, c.m.mainHandles_} : c.m.cutMain_.Run();
    }

    // The cell table's roots marked in the pre target's depth (nearest), which was cleared
    // to the farthest: the pre pass then draws only at the texels the main pass reads.
    static constexpr PassDecl kRootMarks =
        PassDecl::Named("root marks", Held<&EffectPasses::rootMarks_>,
                        [](const Context& c) -> const ffglex::RenderTarget* { return &c.m.preTarget_; })
            .Reads(kUnitCellTable, "cellTable", [](const Context& c) { return c.f.cellTable; })
            .Sets("resolution", [](const Context& c) { return Float2(c.f.resolution); })
            .Sets("preSize", [](const Context& c) { return Float2(c.m.preSize_); })
            .BeforeDraw(ClearDepthToFarthest);

    static constexpr PassDecl kPre =
        ComposedFrame(PassDecl::Named("pre", Held<&EffectPasses::pre_>,
                                      [](const Context& c) -> const ffglex::RenderTarget* { return &c.m.preTarget_; }),
                      BeatClockBeforeMain)
            .Reads(kUnitInput, "inputTexture", CurrentInput)
            .Reads(kUnitMaskField, "maskField", MaskField)
            .Reads(kUnitPhysField, "physField", PhysField)
            .Reads(kUnitMotionField, "motionField", [](const Context& c) { return c.f.motionField; })
            .BeforeDraw([](const Context& c, ffglex::FFGLShader& program) {
                c.frame.host.SendComposedUniforms(program, c.m.preUniforms_, c.f.render);
            });

    static constexpr PassDecl kMain =
        ComposedFrame(PassDecl::Named("main", MainProgram, [](const Context& c) { return c.f.mainTarget; }), BeatClock)
            .Reads(kUnitInput, "inputTexture", CurrentInput)
            .Reads(kUnitMaskField, "maskField", MaskField)
            .Reads(kUnitMotionField, "motionField", [](const Context& c) { return c.f.motionField; })
            .Reads(kUnitPhysField, "physField", PhysField)
            .Reads(kUnitInertiaField, "inertiaField", [](const Context& c) { return c.f.inertiaField; })
            // Without a reveal history (its program or targets failed) unit 6 stays empty.
            .Reads(kUnitRevealField, "revealField", [](const Context& c) { return c.f.revealField; })
            .Reads(kUnitEcho0, kEchoSamplers[0], [](const Context& c) { return EchoTexture(c, 0); })
            .Reads(kUnitEcho0 + 1, kEchoSamplers[1], [](const Context& c) { return EchoTexture(c, 1); })
            .Reads(kUnitEcho0 + 2, kEchoSamplers[2], [](const Context& c) { return EchoTexture(c, 2); })
            .Reads(kUnitEcho0 + 3, kEchoSamplers[3], [](const Context& c) { return EchoTexture(c, 3); })
            .Reads(kUnitStateTex, "stateTex", [](const Context& c) { return c.f.stateOn ? c.f.state : kNotBound; })
            .Reads(kUnitQuietField, "quietField",
                   [](const Context& c) { return c.f.quietOn ? c.f.quietMap : kNotBound; })
            .Reads(kUnitCellTable, "cellTable",
                   [](const Context& c) { return c.m.settings_.cellTableOn ? c.f.cellTable : kNotBound; })
            // A pre target that could not be made leaves unit 4 empty (directions read 0).
            .Reads(kUnitPreTex, "preTex",
                   [](const Context& c) { return !c.m.settings_.preOn ? kNotBound
                                                 : c.f.preOn          ? c.f.pre
                                                                      : 0u; })
            // The frame's resolution: the SDK layer sent the instance's viewport, which the
            // blit and debris paths replace by the render size.
            .Sets("resolution", [](const Context& c) { return Float2(c.f.resolution); })
            // What each feature made for the main pass this frame.
            .SetsWhen("fxInertiaPre", InertiaOn, [](const Context& c) { return Float1(c.f.bigOutput ? 1.0f : 0.0f); })
            .SetsWhen("fxQuietOn", QuietExitOn, [](const Context& c) { return Float1(c.f.quietOn ? 1.0f : 0.0f); })
            .SetsWhen(
                "echoAge", EchoOn,
                [](const Context& c) { return Float4(c.f.echoAge[0], c.f.echoAge[1], c.f.echoAge[2], c.f.echoAge[3]); })
            .SetsWhen("echoCount", EchoOn, [](const Context& c) { return Int1(c.f.echoCount); })
            .SetsWhen("cellBandStart", CellTableOn, [](const Context& c) { return BandStart(c.f.cellLayout); })
            .SetsWhen("cellBandRows", CellTableOn, [](const Context& c) { return BandRows(c.f.cellLayout); })
            .SetsWhen("stateTexel", StateOn, [](const Context& c) { return Texel(c.f.stateSize); })
            .SetsWhen("stateDt", StateOn, [](const Context& c) { return Float1(c.f.stateDt); })
            .BeforeDraw([](const Context& c, ffglex::FFGLShader& program) { c.m.BeforeMainDraw(c.frame, program); })
            .AfterDraw([](const Context& c) { c.frame.host.AfterMainDraw(); });
};

void EffectPasses::Ensure(const FrameContext& frame) {
    FrameValues& f = frame.f;
    if (settings_.cellTableOn && !f.cellLayout.whole && !cutMain_.IsReady() &&
        !frame.failures.Off(Feature::kCutMainProgram)) {
        // Without this program the main pass runs the usual one, and cells past the cut go
        // missing.
        if (!frame.host.CompileComposed(cutMain_.program, cutMainSource_, cutMainUniforms_)) {
            frame.failures.FailUntilRelease(Feature::kCutMainProgram);
        }
    }

    f.preOn = false;
    if (!settings_.preOn) {
        return;
    }
    const Size2 fixedSize = settings_.preFixedSize;
    const bool fixed = fixedSize.w > 0 && fixedSize.h > 0;
    const Size2 size = fx::PreSize(f.render.w, f.render.h, settings_.preScale, settings_.prePixelBudget, fixedSize);
    const Ensured made = EnsureSize(frame.bindings, preSize_, size, preTarget_.Valid(), [&] {
        preTarget_.Release();
        // Full floats only for a fixed-size pre target, whose cost does not grow.
        return preTarget_.Create(size.w, size.h, fixed ? GL_RGBA32F : GL_RGBA16F);
    });
    if (made == Ensured::kFailed) {
        frame.failures.FailThisFrame(Feature::kPre);
        return;
    }
    if (made == Ensured::kMade && settings_.cellTableOn) {
        AttachDepth(preTarget_);  // without it the pass draws everywhere
    }
    f.preOn = true;
    f.pre = preTarget_.texture;
    f.preSize = preSize_;
}

bool EffectPasses::RootMarksUsable(const FrameContext& frame) const {
    const FrameValues& f = frame.f;
    return frame.speedUps.rootMarks && settings_.cellTableOn && f.cellLayout.whole && rootMarks_.IsReady() &&
           !frame.failures.Off(Feature::kRootMarks) && f.cellTable != 0 && preTarget_.rbo != 0 &&
           DepthSkip::WritesDepth();
}

void EffectPasses::RunRootMarks(const FrameContext& frame, std::optional<DepthSkip>& skip) {
    if (!RootMarksUsable(frame)) {
        return;
    }
    // The marks are nearest; the pre pass's quad, halfway, then passes only where it is
    // further than them.
    skip.emplace();
    const CellTableLayout& l = frame.f.cellLayout;
    const StageContext<EffectPasses> c{*this, frame, frame.f, 0};
    RunPassInFrame(Passes::kRootMarks, c, frame.f.hostViewport, RootPoints{frame.quad, 4 * l.size.w * l.size.h},
                   frame.bindings);
    skip->Func(GL_GREATER);
}

void EffectPasses::RunPre(const FrameContext& frame) {
    if (!frame.f.preOn) {
        return;
    }
    std::optional<DepthSkip> rootsOnly;
    RunRootMarks(frame, rootsOnly);
    RunStagePass(Passes::kPre, *this, frame);
}

void EffectPasses::RunMain(const FrameContext& frame) { RunStagePass(Passes::kMain, *this, frame); }

void EffectPasses::BeforeMainDraw(const FrameContext& frame, ffglex::FFGLShader& program) const {
    const FrameValues& f = frame.f;
    if (&program != main_) {
        // The SDK's upload before the frame reaches only its own program.
        frame.host.SendComposedUniforms(program, cutMainUniforms_, f.resolution);
    }
    if (f.path != OutputPath::kDirect) {
        // The shared target holds whatever another holder drew last.
        static const GLfloat kTransparent[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        glClearBufferfv(GL_COLOR, 0, kTransparent);
    }
    frame.host.BeforeMainDraw(program.GetGLID());
}

}  // namespace fx
