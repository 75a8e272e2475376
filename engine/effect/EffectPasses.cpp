// The effect's composed passes: the pre pass and the main pass, and the uniforms the
// composed programs share beyond their declarations.
#include "engine/effect/EffectPasses.h"

#include "engine/PassRunner.h"

namespace {

constexpr const char* kEchoSamplers[fx::kMaxEchoSlots] = {"echoTex0", "echoTex1", "echoTex2", "echoTex3"};

}  // namespace

namespace fx {

void PreState::Release() {
    program.FreeGLResources();
    uniforms = ComposedUniforms{};
    target.Release();
    size = Size2{};
}

void MainState::Release() { uniforms = EngineUniforms{}; }

EngineUniforms ResolveEngineUniforms(ffglex::FFGLShader& program) {
    EngineUniforms u;
    u.fieldTexel = program.Resolve("fieldTexel");
    u.beatClock = program.Resolve("beatClock");
    u.preTexel = program.Resolve("preTexel");
    u.fxInertiaPre = program.Resolve("fxInertiaPre");
    u.fxQuietOn = program.Resolve("fxQuietOn");
    u.echoAge = program.Resolve("echoAge");
    u.echoCount = program.Resolve("echoCount");
    u.cellBandStart = program.Resolve("cellBandStart");
    u.cellBandRows = program.Resolve("cellBandRows");
    u.stateTexel = program.Resolve("stateTexel");
    u.stateDt = program.Resolve("stateDt");
    return u;
}

}  // namespace fx

// ---- Pre pass and main pass ----------------------------------------------------------
struct FXBase::EffectPasses : FXBase::PassReads {
    static GLuint EchoTexture(const PassContext& c, int i) {
        return EchoOn(c) ? c.pipe.history.echo[fx::EchoSlot(c.pipe.history, i, EchoCount(c))].texture : fx::kNotBound;
    }

    // The usual main program, or the one built for a cell table cut short.
    static fx::PassProgram MainProgram(const PassContext& c) {
        const bool usual = c.pipe.cells.layout.whole || !c.pipe.cells.cutMainProgram.IsReady();
        return usual ? fx::PassProgram{E(c).shader, c.pipe.main.handles}
                     : fx::PassProgram{c.pipe.cells.cutMainProgram, c.pipe.cells.cutMainHandles};
    }

    static constexpr PassDecl kPre =
        PassDecl::Named(
            "pre",
            [](const PassContext& c) {
                return fx::PassProgram{c.pipe.pre.program, c.pipe.pre.handles};
            },
            [](const PassContext& c) -> const ffglex::RenderTarget* { return &c.pipe.pre.target; })
            .Reads(fx::kUnitInput, "inputTexture", CurrentInput)
            .Reads(fx::kUnitMaskField, "maskField", MaskField)
            .Reads(fx::kUnitPhysField, "physField", PhysField)
            .Reads(fx::kUnitMotionField, "motionField", MotionFieldIfOn)
            .BeforeDraw([](const PassContext& c, ffglex::FFGLShader& program) {
                const fx::ComposedUniforms& u = c.pipe.pre.uniforms;
                E(c).SendUniforms(program, u.standard, static_cast<float>(c.f.render.w),
                                  static_cast<float>(c.f.render.h));
                E(c).SetEffectPassUniforms(program, u.standard, u.engine, c.f, c.f.beatClockBeforeMain, true);
            });

    static constexpr PassDecl kMain =
        PassDecl::Named("main", MainProgram, MainTarget)
            .Reads(fx::kUnitInput, "inputTexture", CurrentInput)
            .Reads(fx::kUnitMaskField, "maskField", MaskField)
            .Reads(fx::kUnitMotionField, "motionField", MotionFieldIfOn)
            .Reads(fx::kUnitPhysField, "physField", PhysField)
            .Reads(fx::kUnitInertiaField, "inertiaField",
                   [](const PassContext& c) {
                       return E(c).genericInertiaOn && c.f.bigOutput ? c.pipe.fields.inertiaTarget.texture
                                                                     : fx::kNotBound;
                   })
            // Without a reveal history (its program or targets failed) unit 6 stays empty.
            .Reads(fx::kUnitRevealField, "revealField",
                   [](const PassContext& c) {
                       return E(c).motionRevealOn ? c.pipe.reveal.revealHist.Newest().texture : fx::kNotBound;
                   })
            .Reads(fx::kUnitEcho0, kEchoSamplers[0], [](const PassContext& c) { return EchoTexture(c, 0); })
            .Reads(fx::kUnitEcho0 + 1, kEchoSamplers[1], [](const PassContext& c) { return EchoTexture(c, 1); })
            .Reads(fx::kUnitEcho0 + 2, kEchoSamplers[2], [](const PassContext& c) { return EchoTexture(c, 2); })
            .Reads(fx::kUnitEcho0 + 3, kEchoSamplers[3], [](const PassContext& c) { return EchoTexture(c, 3); })
            .Reads(
                fx::kUnitStateTex, "stateTex",
                [](const PassContext& c) { return StateOn(c) ? c.pipe.history.state.Newest().texture : fx::kNotBound; })
            .Reads(
                fx::kUnitQuietField, "quietField",
                [](const PassContext& c) { return c.f.quietOn ? c.pipe.quiet.maps.member[0].texture : fx::kNotBound; })
            .Reads(fx::kUnitCellTable, "cellTable",
                   [](const PassContext& c) {
                       return E(c).cellTableOn ? c.pipe.cells.table->target.texture : fx::kNotBound;
                   })
            // A pre target that could not be made leaves unit 4 empty (directions read 0).
            .Reads(fx::kUnitPreTex, "preTex",
                   [](const PassContext& c) {
                       return !E(c).preOn ? fx::kNotBound : WithPre(c) ? c.pipe.pre.target.texture : 0u;
                   })
            .BeforeDraw([](const PassContext& c, ffglex::FFGLShader& program) { E(c).SetMainUniforms(program, c.f); })
            .AfterDraw([](const PassContext& c) {
                E(c).OnAfterMainDraw();
                if (E(c).brandOverlayOn) {
                    E(c).OnAfterBrandDraw();
                }
            });
};

bool FXBase::EnsurePreTarget(const FrameValues& f) {
    const bool fixed = preFixedSize.width > 0 && preFixedSize.height > 0;
    const Size2 size =
        fx::PreSize(f.render.w, f.render.h, preScale, prePixelBudget, Size2{preFixedSize.width, preFixedSize.height});
    const fx::Ensured made = fx::EnsureSize(pipe.bindings, pipe.pre.size, size, pipe.pre.target.Valid(), [&] {
        pipe.pre.target.Release();
        // Full floats only for a fixed-size pre target, whose cost does not grow.
        return pipe.pre.target.Create(size.w, size.h, fixed ? GL_RGBA32F : GL_RGBA16F);
    });
    if (made == fx::Ensured::kFailed) {
        pipe.failures.FailThisFrame(Feature::kPre);
        return false;
    }
    if (made == fx::Ensured::kMade && cellTableOn) {
        fx::AttachDepth(pipe.pre.target);  // without it the pass draws everywhere
    }
    return true;
}

void FXBase::RunPre(const FrameValues& f) { RunPass(EffectPasses::kPre, f); }

fx::Size2 FXBase::MainResolution(const FrameValues& f) const {
    // The main pass sees the render size on the blit and debris paths, the host's
    // viewport (its instance viewport) on the direct path and the copy that stands in for it.
    if (f.path == fx::OutputPath::kBlit || f.path == fx::OutputPath::kDebris) {
        return f.render;
    }
    const auto clampSize = [](FFUInt32 v) { return static_cast<int>(std::min<FFUInt32>(v, 1u << 30)); };
    return Size2{clampSize(currentViewport.width), clampSize(currentViewport.height)};
}

void FXBase::RunMain(const FrameValues& f) { RunPass(EffectPasses::kMain, f); }

// ---- Uniforms beyond the declarations ---------------------------------------------------

void FXBase::SetMainUniforms(ffglex::FFGLShader& program, const FrameValues& f) {
    const bool usual = &program == &shader;
    const ffglqs::ProgramUniforms& standard = usual ? MainUniforms() : pipe.cells.cutMainUniforms.standard;
    const fx::EngineUniforms& engine = usual ? pipe.main.uniforms : pipe.cells.cutMainUniforms.engine;
    if (!usual) {
        // The SDK's upload before the frame reaches only its own program.
        SendUniforms(program, standard, static_cast<float>(currentViewport.width),
                     static_cast<float>(currentViewport.height));
    }
    if (f.path != fx::OutputPath::kDirect) {
        // The shared target holds whatever another holder drew last.
        static const GLfloat kTransparent[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        glClearBufferfv(GL_COLOR, 0, kTransparent);
    }
    if (f.path == fx::OutputPath::kBlit || f.path == fx::OutputPath::kDebris) {
        // The copy path keeps the resolution of the direct path it stands in for.
        program.SetAt(standard.resolution, 2, static_cast<float>(f.render.w), static_cast<float>(f.render.h));
    }
    if (genericInertiaOn) {
        program.SetAt(engine.fxInertiaPre, 1, f.bigOutput ? 1.0f : 0.0f);
    }
    if (quietExitOn) {
        program.SetAt(engine.fxQuietOn, 1, f.quietOn ? 1.0f : 0.0f);
    }
    const bool withPre = preOn && !pipe.failures.Off(Feature::kPre);
    SetEffectPassUniforms(program, standard, engine, f, f.beatClock, withPre);
    const int count = std::clamp(historyCount, 0, fx::kMaxEchoSlots);
    if (count > 0 && !pipe.failures.Off(Feature::kEcho)) {
        float age[fx::kMaxEchoSlots] = {0.0f, 0.0f, 0.0f, 0.0f};
        for (int i = 0; i < fx::kMaxEchoSlots; ++i) {
            const double a = hostTime - pipe.history.echoCaptureTime[fx::EchoSlot(pipe.history, i, count)];
            age[i] = a > 0.0 ? static_cast<float>(a) : 0.0f;
        }
        program.SetAt(engine.echoAge, 4, age[0], age[1], age[2], age[3]);
        program.SetIntAt(engine.echoCount, count);
    }
    if (cellTableOn) {
        const fx::CellTableLayout& l = pipe.cells.layout;
        program.SetAt(engine.cellBandStart, 4, l.bandStart[0], l.bandStart[1], l.bandStart[2], l.bandStart[3]);
        program.SetAt(engine.cellBandRows, 4, l.bandRows[0], l.bandRows[1], l.bandRows[2], l.bandRows[3]);
    }
    if (stateOn && !pipe.failures.Off(Feature::kState)) {
        program.SetAt(engine.stateTexel, 2, 1.0f / static_cast<float>(pipe.history.stateSize.w),
                      1.0f / static_cast<float>(pipe.history.stateSize.h));
        program.SetAt(engine.stateDt, 1, pipe.history.stateDt);
    }
    if (brandOverlayOn) {
        OnBrandUniforms(program.GetGLID());
    }
    OnBeforeMainDraw();
}

void FXBase::SetEffectPassUniforms(ffglex::FFGLShader& program, const ffglqs::ProgramUniforms& standard,
                                   const fx::EngineUniforms& engine, const FrameValues& f, float beatClock,
                                   bool withPreTexel) {
    program.SetAt(standard.maxUV, 2, f.maxU, f.maxV);
    program.SetAt(engine.fieldTexel, 2, fx::kFieldTexelX, f.FieldTexelY());
    program.SetAt(engine.beatClock, 1, beatClock);
    if (withPreTexel) {
        program.SetAt(engine.preTexel, 2, 1.0f / static_cast<float>(pipe.pre.size.w),
                      1.0f / static_cast<float>(pipe.pre.size.h));
    }
}
