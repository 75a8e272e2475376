// The field passes: mask downsample, blur and smoothing into the mask field, the motion
// history, the physics step and the inertia low-pass; and the targets they draw into.
#include "engine/fields/Fields.h"

#include "engine/PassRunner.h"
#include "engine/flow/FlowMap.h"
#include "shaders/ShaderSources.h"

namespace fx {

bool FieldState::Compile(bool motionHistory, bool inertia) {
    const std::string passVS = shaders::kPassVS;
    if (!maskProgram.Compile(passVS, shaders::kMaskFS) || !blurProgram.Compile(passVS, shaders::kBlurFS)) {
        return false;
    }
    if (motionHistory && !motionProgram.Compile(passVS, shaders::kMotionFS)) {
        return false;
    }
    return physProgram.Compile(passVS, shaders::kPhysFS) && smoothProgram.Compile(passVS, shaders::kSmoothFS) &&
           (!inertia || inertiaProgram.Compile(passVS, shaders::kInertiaFS));
}

bool FieldState::EnsureTargets(int w, int h, bool motionHistory, bool inertia, bool& made) {
    made = false;
    // Every field target counts, not only the first two: a creation that failed part-way
    // leaves some made and some missing, and a return to the recorded size must not skip
    // the missing ones (passes would draw into framebuffer 0 and read texture 0).
    const bool allExist = fieldA.Valid() && fieldB.Valid() && maskSmooth.Exists() &&
                          (!motionHistory || motionHist.Exists()) && phys.Exists() && physV.Exists() &&
                          physStep[0].Valid() && physStep[1].Valid() && (!inertia || inertiaTarget.Valid());
    if (Size2{w, h} == size && allExist) {
        return true;
    }
    // Any failure returns at once with the old recorded size, so the next frame starts
    // over and no pass ever draws into a target that does not exist.
    fieldA.Release();
    if (!fieldA.Create(w, h, GL_RGBA16F)) {
        return false;
    }
    fieldB.Release();
    if (!fieldB.Create(w, h, GL_RGBA16F)) {
        return false;
    }
    if (!maskSmooth.Create(w, h, GL_RGBA16F)) {
        return false;
    }
    smoothingWarm.Restart();

    if (motionHistory) {
        if (!motionHist.Create(w, h, GL_RGBA16F)) {
            return false;
        }
        ClearTarget(motionHist.member[0]);
        ClearTarget(motionHist.member[1]);
        motionWarm.Restart();
    }

    for (int k = 0; k < 2; ++k) {
        phys.member[k].Release();
        if (!phys.member[k].Create(w, h, GL_RGBA16F)) {
            return false;
        }
        physV.member[k].Release();
        if (!physV.member[k].Create(w, h, GL_RGBA16F)) {
            return false;
        }
        if (k == 0 && inertia) {
            inertiaTarget.Release();
            if (!inertiaTarget.Create(w, h, GL_RGBA16F)) {
                return false;
            }
        }
        ClearTarget(phys.member[k]);
        ClearTarget(physV.member[k]);
        if (!MakeTwoOutputTarget(physStep[k], physV.member[k], phys.member[k])) {
            return false;
        }
    }
    physicsWarm.Restart();
    size = Size2{w, h};
    made = true;
    return true;
}

void FieldState::Release() {
    for (ffglex::FFGLShader* program :
         {&maskProgram, &blurProgram, &smoothProgram, &motionProgram, &physProgram, &inertiaProgram}) {
        program->FreeGLResources();
    }
    for (ffglex::RenderTarget* target : {&fieldA, &fieldB, &inertiaTarget, &physStep[0], &physStep[1]}) {
        target->Release();
    }
    for (TargetPair* pair : {&maskSmooth, &motionHist, &phys, &physV}) {
        pair->Release();
    }
    size = Size2{};
}

}  // namespace fx

// ---- Mask field, motion history, physics and inertia -----------------------------
struct FXBase::FieldPasses : FXBase::PassReads {
    static constexpr PassDecl kMaskDownsample =
        PassDecl::Named(
            "mask downsample",
            [](const PassContext& c) {
                return fx::PassProgram{c.pipe.fields.maskProgram, c.pipe.fields.maskHandles};
            },
            [](const PassContext& c) -> const ffglex::RenderTarget* { return &c.pipe.fields.fieldA; })
            .Reads(fx::kUnitCurrent, "inputTexture", CurrentInput)
            .Sets("maxUV", MaxUV)
            .Sets("fieldTexel", FieldTexel)
            .Sets("maskMode", [](const PassContext& c) { return fx::Float1(c.f.maskMode); })
            .Sets("lumaKey", [](const PassContext& c) { return fx::Float1(c.f.lumaKey); });

    static constexpr PassDecl kBlurHorizontal =
        PassDecl::Named(
            "field blur, horizontal",
            [](const PassContext& c) {
                return fx::PassProgram{c.pipe.fields.blurProgram, c.pipe.fields.blurHorizontalHandles};
            },
            [](const PassContext& c) -> const ffglex::RenderTarget* { return &c.pipe.fields.fieldB; })
            .Reads(fx::kUnitCurrent, "src", [](const PassContext& c) { return c.pipe.fields.fieldA.texture; })
            .Sets("dir", [](const PassContext&) { return fx::Float2(fx::kFieldTexelX, 0.0f); })
            .Sets("passIndex", [](const PassContext&) { return fx::Float1(0.0f); });

    static constexpr PassDecl kBlurVertical =
        PassDecl::Named(
            "field blur, vertical",
            [](const PassContext& c) {
                return fx::PassProgram{c.pipe.fields.blurProgram, c.pipe.fields.blurVerticalHandles};
            },
            [](const PassContext& c) -> const ffglex::RenderTarget* { return &c.pipe.fields.fieldA; })
            .Reads(fx::kUnitCurrent, "src", [](const PassContext& c) { return c.pipe.fields.fieldB.texture; })
            .Sets("dir", [](const PassContext& c) { return fx::Float2(0.0f, c.f.FieldTexelY()); })
            .Sets("passIndex", [](const PassContext&) { return fx::Float1(1.0f); });

    static constexpr PassDecl kMaskSmoothing =
        PassDecl::Named(
            "mask smoothing",
            [](const PassContext& c) {
                return fx::PassProgram{c.pipe.fields.smoothProgram, c.pipe.fields.smoothHandles};
            },
            [](const PassContext& c) -> const ffglex::RenderTarget* { return &c.pipe.fields.maskSmooth.Older(); })
            .Reads(fx::kUnitCurrent, "curTex", [](const PassContext& c) { return c.pipe.fields.fieldA.texture; })
            .Reads(fx::kUnitHistory, "prevTex", MaskField)
            .Sets("amin",
                  [](const PassContext& c) { return fx::Float1(c.f.edgeSmooth > fx::kSmoothingOn ? c.f.amin : 1.0f); })
            .Sets("warm", [](const PassContext& c) { return fx::Float1(c.pipe.fields.smoothingWarm.Uniform()); })
            .Flips([](const PassContext& c) -> fx::TargetPair& { return c.pipe.fields.maskSmooth; })
            .WarmsUp([](const PassContext& c) -> fx::WarmUp& { return c.pipe.fields.smoothingWarm; });

    static constexpr PassDecl kMotionHistory =
        PassDecl::Named(
            "motion history",
            [](const PassContext& c) {
                return fx::PassProgram{c.pipe.fields.motionProgram, c.pipe.fields.motionHandles};
            },
            [](const PassContext& c) -> const ffglex::RenderTarget* { return &c.pipe.fields.motionHist.Older(); })
            .Reads(fx::kUnitCurrent, "inputTexture", CurrentInput)
            .Reads(fx::kUnitHistory, "prevTex",
                   [](const PassContext& c) { return c.pipe.fields.motionHist.Newest().texture; })
            .Sets("maxUV", MaxUV)
            .Sets("fieldTexel", FieldTexel)
            .Sets("sens", [](const PassContext& c) { return fx::Float1(c.f.motionSens); })
            // The previous frame's step: this frame's physics step comes later.
            .Sets("decay",
                  [](const PassContext& c) { return fx::Float1(fx::FrameDecay(c.f.motionDecay, c.f.previousStepDt)); })
            .Sets("warm", [](const PassContext& c) { return fx::Float1(c.pipe.fields.motionWarm.Uniform()); })
            .Flips([](const PassContext& c) -> fx::TargetPair& { return c.pipe.fields.motionHist; })
            .WarmsUp([](const PassContext& c) -> fx::WarmUp& { return c.pipe.fields.motionWarm; });

    // One draw writes both pairs' older members: the spring velocity and this frame's
    // signal (physV), the body velocity and the displacement (phys). They flip after it.
    static constexpr PassDecl kPhysics =
        PassDecl::Named(
            "physics",
            [](const PassContext& c) {
                return fx::PassProgram{c.pipe.fields.physProgram, c.pipe.fields.physHandles};
            },
            [](const PassContext& c) -> const ffglex::RenderTarget* {
                return &c.pipe.fields.physStep[c.pipe.fields.phys.index ^ 1];
            })
            .Reads(fx::kUnitCurrent, "fieldTex", MaskField)
            .Reads(fx::kUnitHistory, "physTex", PhysField)
            .Reads(fx::kUnitThird, "physVTex",
                   [](const PassContext& c) { return c.pipe.fields.physV.Newest().texture; })
            .Reads(fx::kUnitFourth, "flowMap",
                   [](const PassContext& c) { return c.f.flowMapOn ? c.pipe.flow.Map().texture : 0u; })
            .Sets("fieldTexel", FieldTexel)
            .Sets("flowMapStep", [](const PassContext& c) { return fx::Int1(c.f.flowMapOn ? fx::kFlowMapStep : 0); })
            .Sets("dt", [](const PassContext& c) { return fx::Float1(c.f.stepDt); })
            .Sets("warm", [](const PassContext& c) { return fx::Float1(c.pipe.fields.physicsWarm.Uniform()); })
            .Sets("inertia", [](const PassContext& c) { return fx::Float1(c.f.inertia); })
            .Flips([](const PassContext& c) -> fx::TargetPair& { return c.pipe.fields.phys; })
            .Flips([](const PassContext& c) -> fx::TargetPair& { return c.pipe.fields.physV; })
            .WarmsUp([](const PassContext& c) -> fx::WarmUp& { return c.pipe.fields.physicsWarm; });

    static constexpr PassDecl kInertia =
        PassDecl::Named(
            "inertia low-pass",
            [](const PassContext& c) {
                return fx::PassProgram{c.pipe.fields.inertiaProgram, c.pipe.fields.inertiaHandles};
            },
            [](const PassContext& c) -> const ffglex::RenderTarget* { return &c.pipe.fields.inertiaTarget; })
            .Reads(fx::kUnitCurrent, "physTex", PhysField)
            .Sets("aspYX", [](const PassContext& c) {
                return fx::Float1(static_cast<float>(c.f.hostViewport[3]) /
                                  static_cast<float>(std::max(c.f.hostViewport[2], 1)));
            });
};

bool FXBase::EnsureFieldTargets(int w, int h) {
    bool made = false;
    if (!pipe.fields.EnsureTargets(w, h, motionHistoryOn, genericInertiaOn, made)) {
        return false;
    }
    if (made) {
        pipe.hasPhysicsTime = false;  // new targets: the physics starts from rest
    }
    return true;
}

void FXBase::RunMaskField(const FrameValues& f) {
    RunPass(FieldPasses::kMaskDownsample, f);
    RunPass(FieldPasses::kBlurHorizontal, f);
    RunPass(FieldPasses::kBlurVertical, f);
    RunPass(FieldPasses::kMaskSmoothing, f);
}

void FXBase::RunMotionHistory(const FrameValues& f) { RunPass(FieldPasses::kMotionHistory, f); }

void FXBase::RunPhysics(const FrameValues& f) {
    RunPass(FieldPasses::kPhysics, f);

    if (f.bigOutput && f.inertia > 0.0f && pipe.fields.inertiaTarget.Valid()) {
        RunPass(FieldPasses::kInertia, f);
    }
}
