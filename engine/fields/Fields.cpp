// The field passes: mask downsample, blur and smoothing into the mask field, the motion
// history, the physics step and the inertia low-pass; and the targets they draw into.
#include "engine/fields/Fields.h"

#include <algorithm>

#include "shaders/ShaderSources.h"

namespace fx {

// Stops at the first program that fails, so a false return can leave earlier ones compiled. The
// motion and inertia programs are built only when their switches are on, the same switches that
// decide in EnsureTargets whether their targets exist.
bool Fields::Compile() {
    const std::string passVS = shaders::kPassVS;
    if (!mask_.Compile(passVS, shaders::kMaskFS) || !blur_.Compile(passVS, shaders::kBlurFS)) {
        return false;
    }
    if (motionHistory_ && !motion_.Compile(passVS, shaders::kMotionFS)) {
        return false;
    }
    // With inertia_ off the last term is true without compiling anything. RunPhysics then skips
    // the low-pass, because its target is not made either.
    return phys_.Compile(passVS, shaders::kPhysFS) && smooth_.Compile(passVS, shaders::kSmoothFS) &&
           (!inertia_ || inertiaProgram_.Compile(passVS, shaders::kInertiaFS));
}

// Makes every field target at w by h, or keeps them all. True with `made` false means that nothing
// was touched and the histories still hold. True with `made` true means new targets, with the
// warm-ups of the histories in use restarted.
bool Fields::EnsureTargets(int w, int h, bool& made) {
    FieldState& s = s_;
    made = false;
    // Every field target counts, not only the first two: a creation that failed part-way
    // leaves some made and some missing, and a return to the recorded size must not skip
    // the missing ones (passes would draw into framebuffer 0 and read texture 0).
    const bool allExist = s.fieldA.Valid() && s.fieldB.Valid() && s.maskSmooth.Exists() &&
                          (!motionHistory_ || s.motionHist.Exists()) && s.phys.Exists() && s.physV.Exists() &&
                          s.physStep[0].Valid() && s.physStep[1].Valid() && (!inertia_ || s.inertiaTarget.Valid());
    // Say the recorded height is 144 and a change to 160 makes fieldA but fails on fieldB. Going
    // back to 144 matches s.size again, yet fieldB is not valid, so everything is rebuilt.
    if (Size2{w, h} == s.size && allExist) {
        return true;
    }
    // Any failure returns at once with the old recorded size, so the next frame starts
    // over and no pass ever draws into a target that does not exist.
    s.fieldA.Release();
    if (!s.fieldA.Create(w, h, GL_RGBA16F)) {
        return false;
    }
    s.fieldB.Release();
    if (!s.fieldB.Create(w, h, GL_RGBA16F)) {
        return false;
    }
    if (!s.maskSmooth.Create(w, h, GL_RGBA16F)) {
        return false;
    }
    // The smoothing pair is not cleared here as the motion history is below. The restarted
    // warm-up, sent as `warm`, tells the smoothing shader that its previous texture is not yet a
    // real history.
    s.smoothingWarm.Restart();

    if (motionHistory_) {
        if (!s.motionHist.Create(w, h, GL_RGBA16F)) {
            return false;
        }
        // New texture storage has undefined contents, and the first motion pass already reads the
        // newest member as its previous frame. Clearing both members makes this hold whichever one
        // the pair's index points at.
        ClearTarget(s.motionHist.member[0]);
        ClearTarget(s.motionHist.member[1]);
        s.motionWarm.Restart();
    }

    // Each round finishes member k of both physics pairs before physStep[k] is built on them,
    // since that target draws into their textures.
    for (int k = 0; k < 2; ++k) {
        s.phys.member[k].Release();
        if (!s.phys.member[k].Create(w, h, GL_RGBA16F)) {
            return false;
        }
        s.physV.member[k].Release();
        if (!s.physV.member[k].Create(w, h, GL_RGBA16F)) {
            return false;
        }
        // The low-pass needs one target, not a pair: its pass reads the physics field and never
        // its own last result. It is therefore made in the first round only.
        if (k == 0 && inertia_) {
            s.inertiaTarget.Release();
            if (!s.inertiaTarget.Create(w, h, GL_RGBA16F)) {
                return false;
            }
        }
        ClearTarget(s.phys.member[k]);
        ClearTarget(s.physV.member[k]);
        // The same k must be used in all three places. kPhysics picks its target from phys.index
        // alone and then flips both pairs, so phys and physV have to stay in step.
        if (!MakeTwoOutputTarget(s.physStep[k], s.physV.member[k], s.phys.member[k])) {
            return false;
        }
    }
    s.physicsWarm.Restart();
    s.size = Size2{w, h};
    made = true;
    return true;
}

// The warm-up counters are left as they are. With the targets gone EnsureTargets cannot return
// early, and its rebuild restarts them.
void Fields::Release() {
    for (HeldProgram<>* program : {&mask_, &smooth_, &motion_, &phys_, &inertiaProgram_}) {
        program->Release();
    }
    blur_.Release();
    FieldState& s = s_;
    for (ffglex::RenderTarget* target : {&s.fieldA, &s.fieldB, &s.inertiaTarget, &s.physStep[0], &s.physStep[1]}) {
        target->Release();
    }
    for (TargetPair* pair : {&s.maskSmooth, &s.motionHist, &s.phys, &s.physV}) {
        pair->Release();
    }
    s.size = Size2{};
}

// ---- Mask field, motion history, physics and inertia -----------------------------
struct Fields::Passes : StageReads<StageContext<Fields>> {
    using Context = StageContext<Fields>;
    using PassDecl = PassDeclOf<Context>;
    // Both reach the same FieldState. S gives a read-only view for textures and uniforms; W gives
    // the writable one needed for Older(), the flips and the warm-ups.
    static const FieldState& S(const Context& c) { return c.m.s_; }
    static FieldState& W(const Context& c) { return c.m.s_; }

    static constexpr PassDecl kMaskDownsample =
        PassDecl::Named("mask downsample", Held<&Fields::mask_>,
                        [](const Context& c) -> const ffglex::RenderTarget* { return &S(c).fieldA; })
            .Reads(kUnitCurrent, "inputTexture", CurrentInput)
            .Sets("maxUV", MaxUV)
            .Sets("fieldTexel", FieldTexel)
            .Sets("maskMode", [](const Context& c) { return Float1(c.f.maskMode); })
            .Sets("lumaKey", [](const Context& c) { return Float1(c.f.lumaKey); });

    // A pass cannot safely sample the texture it draws into, so the blur goes from fieldA to
    // fieldB here and back again in the vertical pass.
    static constexpr PassDecl kBlurHorizontal =
        PassDecl::Named("field blur, horizontal", Held<&Fields::blur_, 0>,
                        [](const Context& c) -> const ffglex::RenderTarget* { return &S(c).fieldB; })
            .Reads(kUnitCurrent, "src", [](const Context& c) { return S(c).fieldA.texture; })
            .Sets("dir", [](const Context&) { return Float2(kFieldTexelX, 0.0f); })
            .Sets("passIndex", [](const Context&) { return Float1(0.0f); });

    // Ends in fieldA, where the smoothing pass looks for it, and overwrites the unblurred mask.
    // The vertical texel comes from the frame, while the horizontal one is a constant.
    static constexpr PassDecl kBlurVertical =
        PassDecl::Named("field blur, vertical", Held<&Fields::blur_, 1>,
                        [](const Context& c) -> const ffglex::RenderTarget* { return &S(c).fieldA; })
            .Reads(kUnitCurrent, "src", [](const Context& c) { return S(c).fieldB.texture; })
            .Sets("dir", [](const Context& c) { return Float2(0.0f, c.f.FieldTexelY()); })
            .Sets("passIndex", [](const Context&) { return Float1(1.0f); });

    // Draws into the older member while reading the newest, then flips, so the result becomes the
    // newest. With edgeSmooth at or below kSmoothingOn the pass still runs, with amin at 1,
    // because maskField is taken from this pair in any case.
    static constexpr PassDecl kMaskSmoothing =
        PassDecl::Named("mask smoothing", Held<&Fields::smooth_>,
                        [](const Context& c) -> const ffglex::RenderTarget* { return &W(c).maskSmooth.Older(); })
            .Reads(kUnitCurrent, "curTex", [](const Context& c) { return S(c).fieldA.texture; })
            .Reads(kUnitHistory, "prevTex", [](const Context& c) { return S(c).maskSmooth.Newest().texture; })
            .Sets("amin", [](const Context& c) { return Float1(c.f.edgeSmooth > kSmoothingOn ? c.f.amin : 1.0f); })
            .Sets("warm", [](const Context& c) { return Float1(S(c).smoothingWarm.Uniform()); })
            .Flips([](const Context& c) -> TargetPair& { return W(c).maskSmooth; })
            .WarmsUp([](const Context& c) -> WarmUp& { return W(c).smoothingWarm; });

    // Works from the input picture, not from the mask field, and keeps its own pair, flipped after
    // the draw like the smoothing's.
    static constexpr PassDecl kMotionHistory =
        PassDecl::Named("motion history", Held<&Fields::motion_>,
                        [](const Context& c) -> const ffglex::RenderTarget* { return &W(c).motionHist.Older(); })
            .Reads(kUnitCurrent, "inputTexture", CurrentInput)
            .Reads(kUnitHistory, "prevTex", [](const Context& c) { return S(c).motionHist.Newest().texture; })
            .Sets("maxUV", MaxUV)
            .Sets("fieldTexel", FieldTexel)
            .Sets("sens", [](const Context& c) { return Float1(c.f.motionSens); })
            // The previous frame's step: this frame's physics step comes later.
            .Sets("decay", [](const Context& c) { return Float1(FrameDecay(c.f.motionDecay, c.f.previousStepDt)); })
            .Sets("warm", [](const Context& c) { return Float1(S(c).motionWarm.Uniform()); })
            .Flips([](const Context& c) -> TargetPair& { return W(c).motionHist; })
            .WarmsUp([](const Context& c) -> WarmUp& { return W(c).motionWarm; });

    // One draw writes both pairs' older members: the spring velocity and this frame's
    // signal (physV), the body velocity and the displacement (phys). They flip after it.
    static constexpr PassDecl kPhysics =
        PassDecl::Named(
            "physics", Held<&Fields::phys_>,
            [](const Context& c) -> const ffglex::RenderTarget* { return &S(c).physStep[S(c).phys.index ^ 1]; })
            .Reads(kUnitCurrent, "fieldTex", MaskField)
            .Reads(kUnitHistory, "physTex", [](const Context& c) { return S(c).phys.Newest().texture; })
            .Reads(kUnitThird, "physVTex", [](const Context& c) { return S(c).physV.Newest().texture; })
            .Reads(kUnitFourth, "flowMap", [](const Context& c) { return c.f.flowMapOn ? c.f.flowMap : 0u; })
            .Sets("fieldTexel", FieldTexel)
            .Sets("flowMapStep", [](const Context& c) { return Int1(c.f.flowMapOn ? kFlowMapStep : 0); })
            .Sets("dt", [](const Context& c) { return Float1(c.f.stepDt); })
            .Sets("warm", [](const Context& c) { return Float1(S(c).physicsWarm.Uniform()); })
            .Sets("inertia", [](const Context& c) { return Float1(c.f.inertia); })
            .Flips([](const Context& c) -> TargetPair& { return W(c).phys; })
            .Flips([](const Context& c) -> TargetPair& { return W(c).physV; })
            .WarmsUp([](const Context& c) -> WarmUp& { return W(c).physicsWarm; });

    static constexpr PassDecl kInertia =
        PassDecl::Named("inertia low-pass", Held<&Fields::inertiaProgram_>,
                        [](const Context& c) -> const ffglex::RenderTarget* { return &S(c).inertiaTarget; })
            .Reads(kUnitCurrent, "physTex", PhysField)
            .Sets("aspYX", [](const Context& c) {
                // Height over width: a 1920 by 1080 viewport gives 0.5625. The lower bound of 1
                // keeps a zero width from dividing by zero.
                return Float1(static_cast<float>(c.f.hostViewport[3]) /
                              static_cast<float>(std::max(c.f.hostViewport[2], 1)));
            });
};

// The order is fixed, as each pass reads what the one before it drew: fieldA, fieldB, fieldA
// again, then the smoothing pair.
void Fields::RunMaskField(const FrameContext& frame) {
    RunStagePass(Passes::kMaskDownsample, *this, frame);
    RunStagePass(Passes::kBlurHorizontal, *this, frame);
    RunStagePass(Passes::kBlurVertical, *this, frame);
    RunStagePass(Passes::kMaskSmoothing, *this, frame);
    // Taken after the smoothing pass has flipped its pair; read earlier, this would be the
    // previous frame's mask.
    frame.f.maskField = s_.maskSmooth.Newest().texture;
}

// Call only with motionHistory_ on, since otherwise neither the program nor the pair has been
// made; nothing here checks it.
void Fields::RunMotionHistory(const FrameContext& frame) {
    RunStagePass(Passes::kMotionHistory, *this, frame);
    frame.f.motionField = s_.motionHist.Newest().texture;
}

// Needs this frame's mask field, so RunMaskField comes first. One step updates both physics pairs,
// and only the phys texture is handed on through the frame's values.
void Fields::RunPhysics(const FrameContext& frame) {
    RunStagePass(Passes::kPhysics, *this, frame);
    // Set before the low-pass below, which takes the physics field as its input.
    frame.f.physField = s_.phys.Newest().texture;

    const FrameValues& f = frame.f;
    // The validity test also covers inertia_ being off, when the target is never created and the
    // program never compiled.
    if (f.bigOutput && f.inertia > 0.0f && s_.inertiaTarget.Valid()) {
        RunStagePass(Passes::kInertia, *this, frame);
    }
    // The main pass reads the low-pass on a big output, whether or not it ran this frame.
    frame.f.inertiaField = inertia_ && f.bigOutput ? s_.inertiaTarget.texture : kNotBound;
}

}  // namespace fx
