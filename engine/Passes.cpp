// The passes of FXBase's frame pipeline, each declared once: its target, viewport,
// program, textures on their units and uniforms side by side, run through PassBinding.
// The order in which they run and the conditions are RenderFrame's (Pipeline.cpp).
#include <algorithm>
#include <cmath>

#include "engine/FXBase.h"
#include "shaders/ShaderSources.h"

using fx::FrameValues;
using fx::PassBinding;
using fx::PassTexture;
using fx::Size2;

namespace fx {

void PointSamplersAtUnits(ffglex::FFGLShader& program)
{
    static const PassTexture kFixed[] = {
        {kUnitInput, "inputTexture", 0},       {kUnitMaskField, "maskField", 0},
        {kUnitMotionField, "motionField", 0},  {kUnitPreTex, "preTex", 0},
        {kUnitPhysField, "physField", 0},      {kUnitRevealField, "revealField", 0},
        {kUnitStateTex, "stateTex", 0},        {kUnitEcho0, "echoTex0", 0},
        {kUnitEcho0 + 1, "echoTex1", 0},       {kUnitEcho0 + 2, "echoTex2", 0},
        {kUnitEcho0 + 3, "echoTex3", 0},       {kUnitInertiaField, "inertiaField", 0},
    };
    for (const PassTexture& t : kFixed) {
        program.SetSamplerUnit(t.sampler, static_cast<int>(t.unit));
    }
}

PassBinding::PassBinding(const ffglex::RenderTarget* target, GLint x, GLint y, GLsizei w, GLsizei h,
                         ffglex::FFGLShader& program, std::initializer_list<PassTexture> textures)
    : shader_(program)
{
    if (target != nullptr) {
        framebuffer_.emplace(target->fbo);
    }
    glViewport(x, y, w, h);
    program_.emplace(program.GetGLID());
    for (const PassTexture& t : textures) {
        Bind(t);
    }
}

PassBinding::PassBinding(const ffglex::RenderTarget& target, ffglex::FFGLShader& program,
                         std::initializer_list<PassTexture> textures)
    : PassBinding(&target, 0, 0, target.width, target.height, program, textures)
{
}

void PassBinding::Bind(const PassTexture& t)
{
    if (count_ >= kMaxTextures) {
        return;
    }
    // A missing texture (name 0) still points the sampler at its own unit, with nothing
    // bound there, so it reads 0; left alone, the sampler would read whatever unit it was
    // last set to, by default unit 0, the host's input.
    glActiveTexture(GL_TEXTURE0 + t.unit);
    glBindTexture(GL_TEXTURE_2D, t.texture);
    shader_.SetInt(t.sampler, static_cast<int>(t.unit));
    units_[count_++] = t.unit;
    glActiveTexture(GL_TEXTURE0);
}

PassBinding::~PassBinding()
{
    // Textures first, each from the unit it was bound on, in reverse order; then the
    // program and the framebuffer scopes end (members, declared in the opposite order).
    for (int i = count_ - 1; i >= 0; --i) {
        glActiveTexture(GL_TEXTURE0 + units_[i]);
        glBindTexture(GL_TEXTURE_2D, 0);
    }
    glActiveTexture(GL_TEXTURE0);
}

}  // namespace fx

namespace {

constexpr GLint kUnit0 = 0;
constexpr GLint kUnit1 = 1;
constexpr GLint kUnit2 = 2;
// Edge_Smooth at or below this switches the stabiliser and the mask smoothing off.
constexpr float kSmoothingOn = 0.001f;
// Reveal thresholds: 0.14 at sensitivity 0 down to 0.03 at sensitivity 1.
constexpr float kRevealThrBase = 0.14f;
constexpr float kRevealThrSlope = 0.11f;
// The echo ring restarts after a pause of the host clock longer than this.
constexpr double kEchoRestartGap = 1.5;
constexpr float kMinEchoDelay = 0.02f;
// The state restarts after a pause longer than this.
constexpr double kStateRestartGap = 1.0;

}  // namespace

void FXBase::RunStabiliser(FrameValues& f)
{
    const bool runs = (f.scopeOn && f.edgeSmooth > kSmoothingOn) || f.revealMode;
    if (!runs) {
        pipe.stabActive = false;
        pipe.revealActive = false;
        return;
    }
    // A history is only as old as its last run: a restart begins with a warm-up.
    if (!pipe.stabActive) {
        pipe.stabWarm.Restart();
        pipe.revealWarm.Restart();
    }
    if (f.revealMode && !pipe.revealActive) {
        // The old trail is stale: warm 0 only holds new motion back, the history pass would
        // still fade the old trail in. A restart starts from an empty history.
        pipe.revealWarm.Restart();
        fx::ClearTarget(pipe.revealHist.member[0]);
        fx::ClearTarget(pipe.revealHist.member[1]);
    }
    pipe.stabActive = true;
    pipe.revealActive = f.revealMode;

    // The copy covers the whole input texture, capped at the render size when reduced.
    Size2 size{std::max(1, f.inputHardwareW), std::max(1, f.inputHardwareH)};
    if (f.renderScale < 0.999f) {
        size.w = std::min(size.w, f.render.w);
        size.h = std::min(size.h, f.render.h);
    }
    if (size != pipe.stabSize || !pipe.stabInput.Exists()) {
        pipe.stabInput.member[0].Release();
        const bool first = pipe.stabInput.member[0].Create(size.w, size.h, GL_RGBA8);
        pipe.stabInput.member[1].Release();
        const bool second = first && pipe.stabInput.member[1].Create(size.w, size.h, GL_RGBA8);
        pipe.revealHist.Release();
        pipe.stabSize = size;
        pipe.stabWarm.Restart();
        pipe.revealWarm.Restart();
        if (!second) {
            return;  // the host input is used as it is; the next frame tries again
        }
    }

    const bool reveal = f.revealMode && PrepareReveal(f);

    {
        ffglex::FFGLShader& program = pipe.stabProgram;
        PassBinding pass(pipe.stabInput.Older(), program,
                         {{kUnit0, "inputTexture", f.hostInput},
                          {kUnit1, "prevTex", pipe.stabInput.Newest().texture}});
        program.Set("amin", f.amin);
        program.Set("warm", pipe.stabWarm.Uniform());
        program.Set("maxUV", f.maxU, f.maxV);
        quad.Draw();
    }
    pipe.stabInput.Flip();
    pipe.stabWarm.Step();
    f.input = pipe.stabInput.Newest().texture;

    if (reveal) {
        RunRevealHistory(f);
    }
}

bool FXBase::PrepareReveal(const FrameValues& f)
{
    if (!pipe.revealProgram.IsReady()) {
        if (pipe.revealCompileFailed) {
            return false;
        }
        if (!pipe.revealProgram.Compile(shaders::kPassVS, shaders::kRevealFS)) {
            pipe.revealCompileFailed = true;  // not tried again before ReleasePasses
            return false;
        }
    }
    if (!pipe.revealHist.Exists()) {
        const bool made = pipe.revealHist.Create(pipe.stabSize.w, pipe.stabSize.h, GL_RGBA8);
        pipe.revealWarm.Restart();
        if (!made) {
            pipe.revealHist.Release();
            return false;
        }
    }
    return true;
}

void FXBase::RunRevealHistory(const FrameValues& f)
{
    ffglex::FFGLShader& program = pipe.revealProgram;
    {
        PassBinding pass(pipe.revealHist.Older(), program,
                         {{kUnit0, "curTex", pipe.stabInput.Newest().texture},
                          {kUnit1, "prevTex", pipe.stabInput.Older().texture},
                          {kUnit2, "histTex", pipe.revealHist.Newest().texture}});
        program.Set("texel", 1.0f / static_cast<float>(pipe.stabSize.w),
                    1.0f / static_cast<float>(pipe.stabSize.h));
        program.Set("thr", kRevealThrBase - kRevealThrSlope * ParamOr("Motion_Sens", 0.6f));
        program.Set("decay", fx::FrameDecay(ParamOr("Motion_Decay", 0.92f), pipe.stepDt));
        // Both histories must be warm: the reveal compares two stabilised frames.
        program.Set("warm", pipe.revealWarm.Done() && pipe.stabWarm.Done() ? 1.0f : 0.0f);
        quad.Draw();
    }
    pipe.revealHist.Flip();
    pipe.revealWarm.Step();
}

void FXBase::RunMaskField(const FrameValues& f)
{
    {
        ffglex::FFGLShader& program = pipe.maskProgram;
        PassBinding pass(pipe.fieldA, program, {{kUnit0, "inputTexture", f.input}});
        program.Set("maxUV", f.maxU, f.maxV);
        program.Set("fieldTexel", fx::kFieldTexelX, f.FieldTexelY());
        program.Set("maskMode", f.maskMode);
        program.Set("lumaKey", f.lumaKey);
        quad.Draw();
    }
    {
        ffglex::FFGLShader& program = pipe.blurProgram;
        PassBinding pass(pipe.fieldB, program, {{kUnit0, "src", pipe.fieldA.texture}});
        program.Set("dir", fx::kFieldTexelX, 0.0f);
        program.Set("passIndex", 0.0f);
        quad.Draw();
    }
    {
        ffglex::FFGLShader& program = pipe.blurProgram;
        PassBinding pass(pipe.fieldA, program, {{kUnit0, "src", pipe.fieldB.texture}});
        program.Set("dir", 0.0f, f.FieldTexelY());
        program.Set("passIndex", 1.0f);
        quad.Draw();
    }
    {
        ffglex::FFGLShader& program = pipe.smoothProgram;
        PassBinding pass(pipe.maskSmooth.Older(), program,
                         {{kUnit0, "curTex", pipe.fieldA.texture},
                          {kUnit1, "prevTex", pipe.maskSmooth.Newest().texture}});
        program.Set("amin", f.edgeSmooth > kSmoothingOn ? f.amin : 1.0f);
        program.Set("warm", pipe.smoothingWarm.Uniform());
        quad.Draw();
    }
    pipe.maskSmooth.Flip();
    pipe.smoothingWarm.Step();
}

void FXBase::RunMotionHistory(const FrameValues& f)
{
    {
        ffglex::FFGLShader& program = pipe.motionProgram;
        PassBinding pass(pipe.motionHist.Older(), program,
                         {{kUnit0, "inputTexture", f.input},
                          {kUnit1, "prevTex", pipe.motionHist.Newest().texture}});
        program.Set("maxUV", f.maxU, f.maxV);
        program.Set("fieldTexel", fx::kFieldTexelX, f.FieldTexelY());
        program.Set("sens", ParamOr("Motion_Sens", 0.5f));
        // stepDt is still the previous frame's here: the physics step comes later.
        program.Set("decay", fx::FrameDecay(ParamOr("Motion_Decay", 0.9f), pipe.stepDt));
        program.Set("warm", pipe.motionWarm.Uniform());
        quad.Draw();
    }
    pipe.motionHist.Flip();
    pipe.motionWarm.Step();
}

void FXBase::RunPhysics(FrameValues& f)
{
    const double now = hostTime;
    pipe.stepDt = fx::StepDt(pipe.hasPhysicsTime, pipe.physicsTime, now);
    pipe.physicsTime = now;
    pipe.hasPhysicsTime = true;
    f.inertia = ParamOr("Inertia", 1.0f);

    // Both stages read the same textures (the index flips only after stage 1): stage 0
    // keeps the spring velocity and this frame's signal, stage 1 velocity and displacement.
    for (int stage = 0; stage < 2; ++stage) {
        ffglex::FFGLShader& program = pipe.physProgram;
        ffglex::RenderTarget& target = stage == 0 ? pipe.physV.Older() : pipe.phys.Older();
        PassBinding pass(target, program,
                         {{kUnit0, "fieldTex", pipe.maskSmooth.Newest().texture},
                          {kUnit1, "physTex", pipe.phys.Newest().texture},
                          {kUnit2, "physVTex", pipe.physV.Newest().texture}});
        program.Set("fieldTexel", fx::kFieldTexelX, f.FieldTexelY());
        program.Set("dt", pipe.stepDt);
        program.Set("warm", pipe.physicsWarm.Uniform());
        program.Set("inertia", f.inertia);
        program.Set("stage", static_cast<float>(stage));
        quad.Draw();
    }
    pipe.phys.Flip();
    pipe.physV.Flip();
    pipe.physicsWarm.Step();

    if (f.bigOutput && f.inertia > 0.0f && pipe.inertiaTarget.Valid()) {
        ffglex::FFGLShader& program = pipe.inertiaProgram;
        PassBinding pass(pipe.inertiaTarget, program,
                         {{kUnit0, "physTex", pipe.phys.Newest().texture}});
        program.Set("aspYX", static_cast<float>(f.hostViewport[3]) /
                                 static_cast<float>(std::max(f.hostViewport[2], 1)));
        quad.Draw();
    }
}

void FXBase::RunEcho(const FrameValues& f)
{
    const int count = std::clamp(historyCount, 0, fx::kMaxEchoSlots);
    const Size2 size = fx::BudgetedSize(f.hostViewport[2], f.hostViewport[3], historyScale);
    bool fresh = false;
    if (size != pipe.echoSize || !pipe.echo[0].Valid()) {
        for (ffglex::RenderTarget& slot : pipe.echo) {
            slot.Release();
        }
        bool made = true;
        for (int k = 0; k < count && made; ++k) {
            made = pipe.echo[k].Create(size.w, size.h, GL_RGBA8);
        }
        pipe.echoSize = made ? size : Size2{};
        fresh = true;
    }

    const double now = hostTime;
    if (!pipe.hasEchoCapture || now < pipe.lastEchoCapture || now - pipe.lastEchoCapture > kEchoRestartGap) {
        fresh = true;
    }
    float delay = historyDelay;
    if (GetParam("Delay")) {
        const float d = ParamOr("Delay", historyDelay);
        delay = d >= kMinEchoDelay ? d : kMinEchoDelay;  // also catches NaN
    }
    if (pipe.echoSize.w == 0 || (!fresh && now - pipe.lastEchoCapture < delay)) {
        return;
    }

    // A fresh ring is filled with the current frame in every slot.
    const int first = fresh ? 0 : pipe.echoWriteIndex;
    const int last = fresh ? count - 1 : pipe.echoWriteIndex;
    for (int k = first; k <= last; ++k) {
        ffglex::FFGLShader& program = pipe.copyProgram;
        PassBinding pass(pipe.echo[k], program, {{kUnit0, "inputTexture", f.input}});
        program.Set("maxUV", f.maxU, f.maxV);
        quad.Draw();
        pipe.echoCaptureTime[k] = now;
    }
    pipe.echoWriteIndex = fresh ? 0 : (pipe.echoWriteIndex + 1) % count;
    pipe.lastEchoCapture = now;
    pipe.hasEchoCapture = true;
}

void FXBase::RunPre(const FrameValues& f)
{
    const bool fixed = preFixedSize.width > 0 && preFixedSize.height > 0;
    const Size2 size = fx::PreSize(f.render.w, f.render.h, preScale, prePixelBudget,
                                   Size2{preFixedSize.width, preFixedSize.height});
    if (size != pipe.preSize || !pipe.preTarget.Valid()) {
        pipe.preTarget.Release();
        // Full floats only for a fixed-size pre target, whose cost does not grow.
        if (!pipe.preTarget.Create(size.w, size.h, fixed ? GL_RGBA32F : GL_RGBA16F)) {
            pipe.preSize = Size2{};
            return;
        }
        pipe.preSize = size;
    }

    ffglex::FFGLShader& program = pipe.preProgram;
    PassBinding pass(pipe.preTarget, program,
                     {{fx::kUnitInput, "inputTexture", f.input},
                      {fx::kUnitMaskField, "maskField", pipe.maskSmooth.Newest().texture},
                      {fx::kUnitPhysField, "physField", pipe.phys.Newest().texture}});
    if (motionHistoryOn) {
        pass.Bind({fx::kUnitMotionField, "motionField", pipe.motionHist.Newest().texture});
    }
    SetComposedUniforms(program, static_cast<float>(f.render.w), static_cast<float>(f.render.h));
    SetEffectPassUniforms(program, f, true);
    quad.Draw();
}

void FXBase::RunState(const FrameValues& f)
{
    const Size2 size = fx::BudgetedSize(f.hostViewport[2], f.hostViewport[3], stateScale);
    bool fresh = false;
    if (size != pipe.stateSize || !pipe.state.member[0].Valid()) {
        if (pipe.state.Create(size.w, size.h, GL_RGBA16F)) {
            pipe.stateSize = size;
            fresh = true;
        } else {
            pipe.stateSize = Size2{};
        }
    }

    // The state clock advances also when no pass runs.
    const double now = hostTime;
    const double d = now - pipe.stateTime;
    if (fresh || !pipe.hasStateTime || d < 0.0 || d > kStateRestartGap) {
        pipe.stateDt = fx::kDefaultStepDt;
        fx::ClearTarget(pipe.state.member[0]);
        fx::ClearTarget(pipe.state.member[1]);
    } else {
        pipe.stateDt = static_cast<float>(std::clamp(d, fx::kMinStepDt, fx::kMaxStepDt));
    }
    pipe.stateTime = now;
    pipe.hasStateTime = true;

    if (pipe.stateSize.w <= 0) {
        return;
    }
    // Each iteration reads the previous one's result.
    for (int n = 0; n < stateIterations; ++n) {
        {
            ffglex::FFGLShader& program = pipe.stateProgram;
            PassBinding pass(pipe.state.Older(), program,
                             {{fx::kUnitInput, "inputTexture", f.input},
                              {fx::kUnitMaskField, "maskField", pipe.maskSmooth.Newest().texture},
                              {fx::kUnitStateTex, "stateTex", pipe.state.Newest().texture},
                              {fx::kUnitPhysField, "physField", pipe.phys.Newest().texture}});
            if (motionHistoryOn) {
                pass.Bind({fx::kUnitMotionField, "motionField", pipe.motionHist.Newest().texture});
            }
            const bool withPre = preOn && pipe.preSize.w > 0;
            if (withPre) {
                pass.Bind({fx::kUnitPreTex, "preTex", pipe.preTarget.texture});
            }
            SetComposedUniforms(program, static_cast<float>(f.hostViewport[2]),
                                static_cast<float>(f.hostViewport[3]));
            SetEffectPassUniforms(program, f, withPre);
            program.SetInt("stateIter", n);
            program.Set("stateTexel", 1.0f / static_cast<float>(pipe.stateSize.w),
                        1.0f / static_cast<float>(pipe.stateSize.h));
            program.Set("stateDt", pipe.stateDt);
            quad.Draw();
        }
        pipe.state.Flip();
    }
}

fx::OutputPath FXBase::ChooseOutputPath(const FrameValues& f)
{
    // Debris first, at any render scale: Material other than "None", Debris above 0.001
    // and its targets made. The debris draw then takes the place of the blit.
    if (fx::DebrisSystem::Wanted(ParamOr("Material", 0.0f), ParamOr("Debris", 0.0f)) &&
        EnsureDebrisTargets(f.render.w, f.render.h)) {
        return fx::OutputPath::kDebris;
    }

    if (f.renderScale < 0.999f) {
        if (!pipe.blitProgram.IsReady() && !pipe.blitCompileFailed) {
            if (!pipe.blitProgram.Compile(shaders::kPassVS, BlitFragmentSource())) {
                pipe.blitCompileFailed = true;  // not tried again before ReleasePasses
            }
        }
        if (pipe.blitProgram.IsReady() &&
            fx::AcquireSharedTarget(pipe.sceneTarget, f.render.w, f.render.h)) {
            pipe.sceneSize = f.render;
            return fx::OutputPath::kBlit;
        }
        // Without blit program or scene target the frame still succeeds at full size.
        pipe.sceneSize = Size2{};
    }
    return fx::OutputPath::kDirect;
}

void FXBase::RunMain(const FrameValues& f)
{
    const bool offscreen = f.path != fx::OutputPath::kDirect;
    const ffglex::RenderTarget* target = f.path == fx::OutputPath::kBlit     ? &pipe.sceneTarget->target
                                         : f.path == fx::OutputPath::kDebris ? debris.SceneTarget()
                                                                             : nullptr;
    const GLint* vp = f.hostViewport;
    const GLint x = offscreen ? 0 : vp[0];
    const GLint y = offscreen ? 0 : vp[1];
    const GLsizei w = offscreen ? f.render.w : vp[2];
    const GLsizei h = offscreen ? f.render.h : vp[3];

    ffglex::FFGLShader& program = shader;
    PassBinding pass(target, x, y, w, h, program,
                     {{fx::kUnitInput, "inputTexture", f.input},
                      {fx::kUnitMaskField, "maskField", pipe.maskSmooth.Newest().texture}});
    if (offscreen) {
        // The shared target holds whatever another holder drew last.
        static const GLfloat kTransparent[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        glClearBufferfv(GL_COLOR, 0, kTransparent);
        program.Set("resolution", static_cast<float>(f.render.w), static_cast<float>(f.render.h));
    }

    // A phase that falls by more than half a bar has wrapped into the next bar.
    if (pipe.lastPhase - 0.5f > barPhase) {
        ++pipe.barCount;
    }
    pipe.lastPhase = barPhase;

    const bool withPre = preOn && pipe.preSize.w > 0;
    SetEffectPassUniforms(program, f, withPre);

    if (motionHistoryOn) {
        pass.Bind({fx::kUnitMotionField, "motionField", pipe.motionHist.Newest().texture});
    }
    pass.Bind({fx::kUnitPhysField, "physField", pipe.phys.Newest().texture});
    if (genericInertiaOn) {
        if (f.bigOutput) {
            pass.Bind({fx::kUnitInertiaField, "inertiaField", pipe.inertiaTarget.texture});
        }
        program.Set("fxInertiaPre", f.bigOutput ? 1.0f : 0.0f);
    }
    if (motionRevealOn) {
        // Without a reveal history (its program or targets failed) unit 6 stays empty.
        pass.Bind({fx::kUnitRevealField, "revealField", pipe.revealHist.Newest().texture});
    }

    const int count = std::clamp(historyCount, 0, fx::kMaxEchoSlots);
    if (count > 0 && pipe.echoSize.w > 0) {
        static const char* const kEchoSamplers[fx::kMaxEchoSlots] = {"echoTex0", "echoTex1", "echoTex2",
                                                                     "echoTex3"};
        float age[fx::kMaxEchoSlots] = {0.0f, 0.0f, 0.0f, 0.0f};
        for (int i = 0; i < fx::kMaxEchoSlots; ++i) {
            // Newest first; with fewer slots than four the oldest repeats.
            const int k = ((pipe.echoWriteIndex - 1 - std::min(i, count - 1)) % count + count) % count;
            pass.Bind({fx::kUnitEcho0 + static_cast<GLuint>(i), kEchoSamplers[i], pipe.echo[k].texture});
            const double a = hostTime - pipe.echoCaptureTime[k];
            age[i] = a > 0.0 ? static_cast<float>(a) : 0.0f;
        }
        program.Set("echoAge", age[0], age[1], age[2], age[3]);
        program.SetInt("echoCount", count);
    }
    if (stateOn && pipe.stateSize.w > 0) {
        pass.Bind({fx::kUnitStateTex, "stateTex", pipe.state.Newest().texture});
        program.Set("stateTexel", 1.0f / static_cast<float>(pipe.stateSize.w),
                    1.0f / static_cast<float>(pipe.stateSize.h));
        program.Set("stateDt", pipe.stateDt);
    }
    if (preOn) {
        // A pre target that could not be made leaves unit 4 empty (directions read 0).
        pass.Bind({fx::kUnitPreTex, "preTex", withPre ? pipe.preTarget.texture : 0});
    }

    if (brandOverlayOn) {
        OnBrandUniforms(program.GetGLID());
    }
    OnBeforeMainDraw();
    quad.Draw();
    OnAfterMainDraw();
    if (brandOverlayOn) {
        OnAfterBrandDraw();
    }
}

void FXBase::RunBlit(const FrameValues& f)
{
    const GLint* vp = f.hostViewport;
    ffglex::FFGLShader& program = pipe.blitProgram;
    PassBinding pass(nullptr, vp[0], vp[1], vp[2], vp[3], program,
                     {{kUnit0, "src", pipe.sceneTarget->target.texture}});
    quad.Draw();
}

void FXBase::SetEffectPassUniforms(ffglex::FFGLShader& program, const FrameValues& f, bool withPreTexel)
{
    program.Set("maxUV", f.maxU, f.maxV);
    program.Set("fieldTexel", fx::kFieldTexelX, f.FieldTexelY());
    program.Set("beatClock", static_cast<float>(pipe.barCount) + barPhase);
    if (withPreTexel) {
        program.Set("preTexel", 1.0f / static_cast<float>(pipe.preSize.w),
                    1.0f / static_cast<float>(pipe.preSize.h));
    }
}

void FXBase::SetComposedUniforms(ffglex::FFGLShader& program, float resolutionW, float resolutionH)
{
    program.Set("time", time);
    program.Set("deltaTime", deltaTime);
    program.SetInt("frame", frame);
    program.Set("resolution", resolutionW, resolutionH);
    program.Set("bpm", bpm);
    program.Set("phase", barPhase);
    for (const auto& param : Params()) {
        const FFUInt32 type = param->GetType();
        if (type == FF_TYPE_BOOLEAN || type == FF_TYPE_EVENT) {
            program.SetInt(param->GetName().c_str(), param->GetValue() > 0.5f ? 1 : 0);
        } else if (type == FF_TYPE_STANDARD || type == FF_TYPE_OPTION) {
            program.Set(param->GetName().c_str(), param->GetValue());
        }
    }
}
