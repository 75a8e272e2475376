// The passes of FXBase's frame pipeline. Each is declared once, as data (FXBase::Passes):
// program, target, inputs on their units, uniforms bound to the frame's values, and how its
// history moves on. RunPass is the one runner of the recipe. The stage functions below
// decide whether a pass runs this frame and make its targets; RenderFrame (Pipeline.cpp)
// runs the stages in their fixed order.
#include <algorithm>
#include <climits>
#include <cmath>
#include <optional>

#include "engine/FXBase.h"
#include "shaders/ShaderSources.h"

using fx::Feature;
using fx::FrameValues;
using fx::PassContext;
using fx::PassDecl;
using fx::Size2;
using fx::UniformValue;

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
        {kUnitQuietField, "quietField", 0},    {kUnitCellTable, "cellTable", 0},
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

void PassBinding::Bind(const PassTexture& t)
{
    Bind(t, shader_.Resolve(t.sampler));
}

void PassBinding::Bind(const PassTexture& t, ffglex::FFGLShader::Handle sampler)
{
    if (count_ >= kMaxTextures) {
        return;
    }
    // A missing texture (name 0) still points the sampler at its own unit, with nothing
    // bound there, so it reads 0; left alone, the sampler would read whatever unit it was
    // last set to, by default unit 0, the host's input.
    glActiveTexture(GL_TEXTURE0 + t.unit);
    glBindTexture(GL_TEXTURE_2D, t.texture);
    shader_.SetIntAt(sampler, static_cast<int>(t.unit));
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

// Quiet map: beyond these the map would cost more than it saves.
constexpr double kMaxQuietInertia = 100.0;
constexpr int kMaxQuietRadius = 64;
// Field texels per quiet-map texel on each axis: a coarser map costs less to make and to
// spread, and leaves the main pass a little more to draw around the figure.
constexpr int kQuietMapStep = 2;
// Field texels per flow-map texel on each axis: finer maps cost more than they leave out.
constexpr int kFlowMapStep = 4;

// A map of the field with one texel per `step` x `step` field texels, the last ones partial.
Size2 FieldMapSize(int fieldH, int step)
{
    return {(fx::kFieldWidth + step - 1) / step, (fieldH + step - 1) / step};
}

// The depth test that keeps a pass away from pixels marked in one of the engine's own
// targets, with the default function and range while it lasts; a host that left others
// gets them back. Only for a host that leaves depth writes on (WritesDepth).
class DepthSkip {
public:
    DepthSkip()
    {
        glGetIntegerv(GL_DEPTH_FUNC, &hostFunc_);
        glGetFloatv(GL_DEPTH_RANGE, hostRange_);
        func_ = static_cast<GLenum>(hostFunc_);
        Func(GL_LESS);
        ownRange_ = hostRange_[0] != 0.0f || hostRange_[1] != 1.0f;
        if (ownRange_) {
            glDepthRange(0.0, 1.0);
        }
        glEnable(GL_DEPTH_TEST);
    }
    ~DepthSkip()
    {
        glDisable(GL_DEPTH_TEST);
        Func(static_cast<GLenum>(hostFunc_));
        if (ownRange_) {
            glDepthRange(hostRange_[0], hostRange_[1]);
        }
    }
    DepthSkip(const DepthSkip&) = delete;
    DepthSkip& operator=(const DepthSkip&) = delete;

    void Func(GLenum func)
    {
        if (func != func_) {
            glDepthFunc(func);
            func_ = func;
        }
    }

    static bool WritesDepth()
    {
        GLboolean writes = GL_FALSE;
        glGetBooleanv(GL_DEPTH_WRITEMASK, &writes);
        return writes == GL_TRUE;
    }

private:
    GLint hostFunc_ = GL_LESS;
    GLfloat hostRange_[2] = {0.0f, 1.0f};
    GLenum func_ = GL_LESS;
    bool ownRange_ = false;
};

// Four points per cell-table texel, drawn with the quad's (attribute-less) vertex array.
struct RootPoints {
    const ffglex::FFGLScreenQuad& quad;
    GLsizei count;
    GLuint VertexArray() const { return quad.VertexArray(); }
    void DrawBound() const
    {
        if (quad.VertexArray() != 0) {
            glDrawArrays(GL_POINTS, 0, count);
        }
    }
    void Draw() const
    {
        if (quad.VertexArray() != 0) {
            glBindVertexArray(quad.VertexArray());
            glDrawArrays(GL_POINTS, 0, count);
            glBindVertexArray(0);
        }
    }
};

// Before a marking pass: the target's depth starts at the farthest.
void ClearDepthToFarthest(const PassContext&, ffglex::FFGLShader&)
{
    static const GLfloat kFarthest = 1.0f;
    glClearBufferfv(GL_DEPTH, 0, &kFarthest);
}

// How maskAt makes the figure's mask, decided as the shader decides it: the whole picture
// for Scope "Full Frame" (never quiet), the luma key for Mask_Source rounding to 1, else
// alpha. Values the shader could read differently (not finite) count as the whole picture.
int BodyRule(const FrameValues& f)
{
    if (!f.scopeOn || !std::isfinite(f.maskMode) || !std::isfinite(f.lumaKey) || std::fabs(f.maskMode) > 1.0e6f) {
        return 2;
    }
    return static_cast<int>(f.maskMode + 0.5f) == 1 ? 1 : 0;
}

// Keys of the name lists the uniforms beyond the pass tables go through (their addresses).
constexpr char kMainUniformList = 0;
constexpr char kEffectPassUniformList = 0;
constexpr char kComposedUniformList = 0;

constexpr const char* kEchoSamplers[fx::kMaxEchoSlots] = {"echoTex0", "echoTex1", "echoTex2", "echoTex3"};

UniformValue Texel(const Size2& s)
{
    return fx::Float2(1.0f / static_cast<float>(s.w), 1.0f / static_cast<float>(s.h));
}

UniformValue MaxUV(const PassContext& c)
{
    return fx::Float2(c.f.maxU, c.f.maxV);
}

UniformValue FieldTexel(const PassContext& c)
{
    return fx::Float2(fx::kFieldTexelX, c.f.FieldTexelY());
}

// Whether the framebuffer the host draws into takes an 8-bit picture copied texel for texel
// exactly as the main pass would have written it: one linear, unsigned normalised colour
// buffer of 8 bits a channel (state queries only).
bool HostTakesExactCopy()
{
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

const ffglex::RenderTarget* HostFramebuffer(const PassContext&)
{
    return nullptr;
}

GLuint CurrentInput(const PassContext& c)
{
    return c.f.input;
}

GLuint MaskField(const PassContext& c)
{
    return c.pipe.maskSmooth.Newest().texture;
}

GLuint PhysField(const PassContext& c)
{
    return c.pipe.phys.Newest().texture;
}

UniformValue BandStart(const fx::CellTableLayout& l)
{
    return fx::Float4(l.bandStart[0], l.bandStart[1], l.bandStart[2], l.bandStart[3]);
}

UniformValue BandRows(const fx::CellTableLayout& l)
{
    return fx::Float4(l.bandRows[0], l.bandRows[1], l.bandRows[2], l.bandRows[3]);
}

// Slot of the echo ring shown as echo i: newest first; with fewer slots than four the
// oldest repeats.
int EchoSlot(const fx::PipelineState& p, int i, int count)
{
    return ((p.echoWriteIndex - 1 - std::min(i, count - 1)) % count + count) % count;
}

}  // namespace

// The declarations. A nested class of FXBase, so that they can name what the engine keeps.
struct FXBase::Passes {
    static FXBase& E(const PassContext& c) { return c.engine; }
    static int EchoCount(const PassContext& c) { return std::clamp(E(c).historyCount, 0, fx::kMaxEchoSlots); }
    static bool WithPre(const PassContext& c) { return E(c).preOn && !c.pipe.failures.Off(Feature::kPre); }
    static GLuint MotionFieldIfOn(const PassContext& c)
    {
        return E(c).motionHistoryOn ? c.pipe.motionHist.Newest().texture : fx::kNotBound;
    }

    static bool EchoOn(const PassContext& c) { return EchoCount(c) > 0 && !c.pipe.failures.Off(Feature::kEcho); }
    static GLuint EchoTexture(const PassContext& c, int i)
    {
        return EchoOn(c) ? c.pipe.echo[EchoSlot(c.pipe, i, EchoCount(c))].texture : fx::kNotBound;
    }
    static bool StateOn(const PassContext& c) { return E(c).stateOn && !c.pipe.failures.Off(Feature::kState); }
    template <fx::TargetPair fx::PipelineState::*M>
    static fx::TargetPair& Pair(const PassContext& c) { return c.pipe.*M; }
    template <fx::WarmUp fx::PipelineState::*M>
    static fx::WarmUp& Warm(const PassContext& c) { return c.pipe.*M; }

    // ---- Input stabilisation, reveal history, mask field, motion history ------------
    static constexpr PassDecl kStabiliser =
        PassDecl::Named("stabiliser",
            [](const PassContext& c) -> ffglex::FFGLShader& { return c.pipe.stabProgram; },
            [](const PassContext& c) -> const ffglex::RenderTarget* { return &c.pipe.stabInput.Older(); })
        .Reads(fx::kUnitCurrent, "inputTexture", [](const PassContext& c) { return c.f.hostInput; })
        .Reads(fx::kUnitHistory, "prevTex", [](const PassContext& c) { return c.pipe.stabInput.Newest().texture; })
        .Sets("amin", [](const PassContext& c) { return fx::Float1(c.f.amin); })
        .Sets("warm", [](const PassContext& c) { return fx::Float1(c.pipe.stabWarm.Uniform()); })
        .Sets("maxUV", MaxUV)
        .Flips(Pair<&fx::PipelineState::stabInput>)
        .WarmsUp(Warm<&fx::PipelineState::stabWarm>);

    static constexpr PassDecl kReveal =
        PassDecl::Named("reveal history",
            [](const PassContext& c) -> ffglex::FFGLShader& { return c.pipe.revealProgram; },
            [](const PassContext& c) -> const ffglex::RenderTarget* { return &c.pipe.revealHist.Older(); })
        .Reads(fx::kUnitCurrent, "curTex", [](const PassContext& c) { return c.pipe.stabInput.Newest().texture; })
        .Reads(fx::kUnitHistory, "prevTex", [](const PassContext& c) { return c.pipe.stabInput.Older().texture; })
        .Reads(fx::kUnitThird, "histTex", [](const PassContext& c) { return c.pipe.revealHist.Newest().texture; })
        .Sets("texel", [](const PassContext& c) { return Texel(c.pipe.stabSize); })
        .Sets("thr", [](const PassContext& c) { return fx::Float1(kRevealThrBase - kRevealThrSlope * c.f.revealMotionSens); })
        .Sets("decay", [](const PassContext& c) { return fx::Float1(fx::FrameDecay(c.f.revealMotionDecay, c.f.previousStepDt)); })
        // Both histories must be warm: the reveal compares two stabilised frames.
        .Sets("warm", [](const PassContext& c) { return fx::Float1(c.pipe.revealWarm.Done() && c.pipe.stabWarm.Done() ? 1.0f : 0.0f); })
        .Flips(Pair<&fx::PipelineState::revealHist>)
        .WarmsUp(Warm<&fx::PipelineState::revealWarm>);

    static constexpr PassDecl kMaskDownsample =
        PassDecl::Named("mask downsample",
            [](const PassContext& c) -> ffglex::FFGLShader& { return c.pipe.maskProgram; },
            [](const PassContext& c) -> const ffglex::RenderTarget* { return &c.pipe.fieldA; })
        .Reads(fx::kUnitCurrent, "inputTexture", CurrentInput)
        .Sets("maxUV", MaxUV)
        .Sets("fieldTexel", FieldTexel)
        .Sets("maskMode", [](const PassContext& c) { return fx::Float1(c.f.maskMode); })
        .Sets("lumaKey", [](const PassContext& c) { return fx::Float1(c.f.lumaKey); });

    static constexpr PassDecl kBlurHorizontal =
        PassDecl::Named("field blur, horizontal",
            [](const PassContext& c) -> ffglex::FFGLShader& { return c.pipe.blurProgram; },
            [](const PassContext& c) -> const ffglex::RenderTarget* { return &c.pipe.fieldB; })
        .Reads(fx::kUnitCurrent, "src", [](const PassContext& c) { return c.pipe.fieldA.texture; })
        .Sets("dir", [](const PassContext&) { return fx::Float2(fx::kFieldTexelX, 0.0f); })
        .Sets("passIndex", [](const PassContext&) { return fx::Float1(0.0f); });

    static constexpr PassDecl kBlurVertical =
        PassDecl::Named("field blur, vertical",
            [](const PassContext& c) -> ffglex::FFGLShader& { return c.pipe.blurProgram; },
            [](const PassContext& c) -> const ffglex::RenderTarget* { return &c.pipe.fieldA; })
        .Reads(fx::kUnitCurrent, "src", [](const PassContext& c) { return c.pipe.fieldB.texture; })
        .Sets("dir", [](const PassContext& c) { return fx::Float2(0.0f, c.f.FieldTexelY()); })
        .Sets("passIndex", [](const PassContext&) { return fx::Float1(1.0f); });

    static constexpr PassDecl kMaskSmoothing =
        PassDecl::Named("mask smoothing",
            [](const PassContext& c) -> ffglex::FFGLShader& { return c.pipe.smoothProgram; },
            [](const PassContext& c) -> const ffglex::RenderTarget* { return &c.pipe.maskSmooth.Older(); })
        .Reads(fx::kUnitCurrent, "curTex", [](const PassContext& c) { return c.pipe.fieldA.texture; })
        .Reads(fx::kUnitHistory, "prevTex", MaskField)
        .Sets("amin", [](const PassContext& c) { return fx::Float1(c.f.edgeSmooth > kSmoothingOn ? c.f.amin : 1.0f); })
        .Sets("warm", [](const PassContext& c) { return fx::Float1(c.pipe.smoothingWarm.Uniform()); })
        .Flips(Pair<&fx::PipelineState::maskSmooth>)
        .WarmsUp(Warm<&fx::PipelineState::smoothingWarm>);

    static constexpr PassDecl kMotionHistory =
        PassDecl::Named("motion history",
            [](const PassContext& c) -> ffglex::FFGLShader& { return c.pipe.motionProgram; },
            [](const PassContext& c) -> const ffglex::RenderTarget* { return &c.pipe.motionHist.Older(); })
        .Reads(fx::kUnitCurrent, "inputTexture", CurrentInput)
        .Reads(fx::kUnitHistory, "prevTex", [](const PassContext& c) { return c.pipe.motionHist.Newest().texture; })
        .Sets("maxUV", MaxUV)
        .Sets("fieldTexel", FieldTexel)
        .Sets("sens", [](const PassContext& c) { return fx::Float1(c.f.fieldMotionSens); })
        // The previous frame's step: this frame's physics step comes later.
        .Sets("decay", [](const PassContext& c) { return fx::Float1(fx::FrameDecay(c.f.fieldMotionDecay, c.f.previousStepDt)); })
        .Sets("warm", [](const PassContext& c) { return fx::Float1(c.pipe.motionWarm.Uniform()); })
        .Flips(Pair<&fx::PipelineState::motionHist>)
        .WarmsUp(Warm<&fx::PipelineState::motionWarm>);

    // ---- Body velocity and inertia --------------------------------------------------
    // Round 0 reduces the field along x into the rows, round 1 the rows along y into the map.
    static constexpr PassDecl kFlowMap =
        PassDecl::Named("flow map",
            [](const PassContext& c) -> ffglex::FFGLShader& { return c.pipe.flowMapProgram; },
            [](const PassContext& c) -> const ffglex::RenderTarget* { return c.round == 0 ? &c.pipe.flowRows : &c.pipe.flowMap; })
        .Reads(fx::kUnitCurrent, "src", [](const PassContext& c) { return c.round == 0 ? MaskField(c) : c.pipe.flowRows.texture; })
        .Sets("fieldTexel", FieldTexel)
        .Sets("mapStep", [](const PassContext&) { return fx::Int1(kFlowMapStep); })
        .Sets("round", [](const PassContext& c) { return fx::Int1(c.round); });

    // One draw writes both pairs' older members: the spring velocity and this frame's
    // signal (physV), the body velocity and the displacement (phys). They flip after it.
    static constexpr PassDecl kPhysics =
        PassDecl::Named("physics",
            [](const PassContext& c) -> ffglex::FFGLShader& { return c.pipe.physProgram; },
            [](const PassContext& c) -> const ffglex::RenderTarget* { return &c.pipe.physStep[c.pipe.phys.index ^ 1]; })
        .Reads(fx::kUnitCurrent, "fieldTex", MaskField)
        .Reads(fx::kUnitHistory, "physTex", PhysField)
        .Reads(fx::kUnitThird, "physVTex", [](const PassContext& c) { return c.pipe.physV.Newest().texture; })
        .Reads(fx::kUnitFourth, "flowMap", [](const PassContext& c) { return c.f.flowMapOn ? c.pipe.flowMap.texture : 0u; })
        .Sets("fieldTexel", FieldTexel)
        .Sets("flowMapStep", [](const PassContext& c) { return fx::Int1(c.f.flowMapOn ? kFlowMapStep : 0); })
        .Sets("dt", [](const PassContext& c) { return fx::Float1(c.f.stepDt); })
        .Sets("warm", [](const PassContext& c) { return fx::Float1(c.pipe.physicsWarm.Uniform()); })
        .Sets("inertia", [](const PassContext& c) { return fx::Float1(c.f.inertia); })
        .Flips(Pair<&fx::PipelineState::phys>)
        .Flips(Pair<&fx::PipelineState::physV>)
        .WarmsUp(Warm<&fx::PipelineState::physicsWarm>);

    static constexpr PassDecl kInertia =
        PassDecl::Named("inertia low-pass",
            [](const PassContext& c) -> ffglex::FFGLShader& { return c.pipe.inertiaProgram; },
            [](const PassContext& c) -> const ffglex::RenderTarget* { return &c.pipe.inertiaTarget; })
        .Reads(fx::kUnitCurrent, "physTex", PhysField)
        .Sets("aspYX", [](const PassContext& c) { return fx::Float1(static_cast<float>(c.f.hostViewport[3]) / static_cast<float>(std::max(c.f.hostViewport[2], 1))); });

    // ---- Quiet map: where the main pass may skip the effect ------------------------
    static constexpr PassDecl kQuietMap =
        PassDecl::Named("quiet map",
            [](const PassContext& c) -> ffglex::FFGLShader& { return c.pipe.quietProgram; },
            [](const PassContext& c) -> const ffglex::RenderTarget* { return &c.pipe.quietMap[0]; })
        .Reads(fx::kUnitCurrent, "maskField", MaskField)
        .Reads(fx::kUnitHistory, "inputTexture", CurrentInput)
        .Sets("maxUV", MaxUV)
        .Sets("bodyRule", [](const PassContext& c) { return fx::Int1(c.f.bodyRule); })
        .Sets("threshold", [](const PassContext& c) { return fx::Float1(E(c).quietThreshold); })
        .Sets("mapSize", [](const PassContext& c) { return fx::Float2(c.pipe.quietSize); });

    // Round 0 spreads the map along x into member 1, round 1 along y back into member 0.
    static constexpr PassDecl kQuietSpread =
        PassDecl::Named("quiet spread",
            [](const PassContext& c) -> ffglex::FFGLShader& { return c.pipe.quietSpreadProgram; },
            [](const PassContext& c) -> const ffglex::RenderTarget* { return &c.pipe.quietMap[c.round == 0 ? 1 : 0]; })
        .Reads(fx::kUnitCurrent, "src", [](const PassContext& c) { return c.pipe.quietMap[c.round == 0 ? 0 : 1].texture; })
        .Sets("horizontal", [](const PassContext& c) { return fx::Int1(c.round == 0 ? 1 : 0); })
        .Sets("radius", [](const PassContext& c) { return fx::Int1(c.round == 0 ? c.f.quietRadiusX : c.f.quietRadiusY); });

    // ---- Effect passes --------------------------------------------------------------
    static constexpr PassDecl kEchoCapture =
        PassDecl::Named("echo capture",
            [](const PassContext& c) -> ffglex::FFGLShader& { return c.pipe.copyProgram; },
            [](const PassContext& c) -> const ffglex::RenderTarget* { return &c.pipe.echo[c.round]; })
        .Reads(fx::kUnitInput, "inputTexture", CurrentInput)
        .Sets("maxUV", MaxUV);

    static constexpr PassDecl kPre =
        PassDecl::Named("pre",
            [](const PassContext& c) -> ffglex::FFGLShader& { return c.pipe.preProgram; },
            [](const PassContext& c) -> const ffglex::RenderTarget* { return &c.pipe.preTarget; })
        .Reads(fx::kUnitInput, "inputTexture", CurrentInput)
        .Reads(fx::kUnitMaskField, "maskField", MaskField)
        .Reads(fx::kUnitPhysField, "physField", PhysField)
        .Reads(fx::kUnitMotionField, "motionField", MotionFieldIfOn)
        .BeforeDraw([](const PassContext& c, ffglex::FFGLShader& program) { E(c).SetComposedUniforms(program, static_cast<float>(c.f.render.w), static_cast<float>(c.f.render.h)); E(c).SetEffectPassUniforms(program, c.f, c.f.beatClockBeforeMain, true); });

    // The effect's per-cell table, at the main pass's resolution, before the pre pass.
    static constexpr PassDecl kCellTable =
        PassDecl::Named("cell table",
            [](const PassContext& c) -> ffglex::FFGLShader& { return c.pipe.cellTableProgram; },
            [](const PassContext& c) -> const ffglex::RenderTarget* { return &c.pipe.cellTable->target; })
        .Reads(fx::kUnitMaskField, "maskField", MaskField)
        .Sets("cellTableSize", [](const PassContext& c) { return fx::Float2(c.pipe.cellLayout.size); })
        .Sets("cellBandStart", [](const PassContext& c) { return BandStart(c.pipe.cellLayout); })
        .Sets("cellBandRows", [](const PassContext& c) { return BandRows(c.pipe.cellLayout); })
        .BeforeDraw([](const PassContext& c, ffglex::FFGLShader& program) { const Size2 r = E(c).MainResolution(c.f); E(c).SetComposedUniforms(program, static_cast<float>(r.w), static_cast<float>(r.h)); E(c).SetEffectPassUniforms(program, c.f, c.f.beatClock, WithPre(c)); });

    // Round n of the state iterations reads round n - 1's result.
    static constexpr PassDecl kState =
        PassDecl::Named("state",
            [](const PassContext& c) -> ffglex::FFGLShader& { return c.pipe.stateProgram; },
            [](const PassContext& c) -> const ffglex::RenderTarget* { return &c.pipe.state.Older(); })
        .Reads(fx::kUnitInput, "inputTexture", CurrentInput)
        .Reads(fx::kUnitMaskField, "maskField", MaskField)
        .Reads(fx::kUnitStateTex, "stateTex", [](const PassContext& c) { return c.pipe.state.Newest().texture; })
        .Reads(fx::kUnitPhysField, "physField", PhysField)
        .Reads(fx::kUnitMotionField, "motionField", MotionFieldIfOn)
        .Reads(fx::kUnitPreTex, "preTex", [](const PassContext& c) { return WithPre(c) ? c.pipe.preTarget.texture : fx::kNotBound; })
        .Sets("stateIter", [](const PassContext& c) { return fx::Int1(c.round); })
        .Sets("stateTexel", [](const PassContext& c) { return Texel(c.pipe.stateSize); })
        .Sets("stateDt", [](const PassContext& c) { return fx::Float1(c.pipe.stateDt); })
        .BeforeDraw([](const PassContext& c, ffglex::FFGLShader& program) { E(c).SetComposedUniforms(program, static_cast<float>(c.f.hostViewport[2]), static_cast<float>(c.f.hostViewport[3])); E(c).SetEffectPassUniforms(program, c.f, c.f.beatClockBeforeMain, WithPre(c)); })
        .Flips(Pair<&fx::PipelineState::state>);

    // The main pass: the composed program over the host framebuffer, or into the scene
    // target (blit) or debrisScene (debris) at the render size.
    static const ffglex::RenderTarget* MainTarget(const PassContext& c)
    {
        switch (c.f.path) {
            case fx::OutputPath::kBlit: return &c.pipe.sceneTarget->target;
            case fx::OutputPath::kDebris: return E(c).debris.SceneTarget();
            // The copy path draws at the host's viewport into the scene target, which RunMain
            // binds: the same window position as in the host framebuffer, so the same
            // interpolated coordinates.
            case fx::OutputPath::kCopy:
            case fx::OutputPath::kDirect: break;
        }
        return nullptr;
    }

    // The engine's target the main pass draws into, if any.
    static const ffglex::RenderTarget* OwnMainTarget(const PassContext& c)
    {
        return c.f.path == fx::OutputPath::kCopy ? &c.pipe.sceneTarget->target : MainTarget(c);
    }

    // The cell table's roots marked in the pre target's depth (nearest), which was cleared
    // to the farthest: the pre pass then draws only at the texels the main pass reads.
    static constexpr PassDecl kRootMarks =
        PassDecl::Named("root marks",
            [](const PassContext& c) -> ffglex::FFGLShader& { return c.pipe.rootMarksProgram; },
            [](const PassContext& c) -> const ffglex::RenderTarget* { return &c.pipe.preTarget; })
        .Reads(fx::kUnitCellTable, "cellTable", [](const PassContext& c) { return c.pipe.cellTable->target.texture; })
        .Sets("resolution", [](const PassContext& c) { return fx::Float2(E(c).MainResolution(c.f)); })
        .Sets("preSize", [](const PassContext& c) { return fx::Float2(c.pipe.preSize); })
        .BeforeDraw(ClearDepthToFarthest);

    // Marks the quiet pixels of the main pass's target with the nearest depth, after
    // clearing its depth to the farthest.
    static constexpr PassDecl kQuietMark =
        PassDecl::Named("quiet marking",
            [](const PassContext& c) -> ffglex::FFGLShader& { return c.pipe.quietMarkProgram; },
            MainTarget)
        .Reads(fx::kUnitCurrent, "quietField", [](const PassContext& c) { return c.pipe.quietMap[0].texture; })
        .BeforeDraw(ClearDepthToFarthest);

    static constexpr PassDecl kMain =
        PassDecl::Named("main",
            [](const PassContext& c) -> ffglex::FFGLShader& { return c.pipe.cellLayout.whole || !c.pipe.cutMainProgram.IsReady() ? E(c).shader : c.pipe.cutMainProgram; },
            MainTarget)
        .Reads(fx::kUnitInput, "inputTexture", CurrentInput)
        .Reads(fx::kUnitMaskField, "maskField", MaskField)
        .Reads(fx::kUnitMotionField, "motionField", MotionFieldIfOn)
        .Reads(fx::kUnitPhysField, "physField", PhysField)
        .Reads(fx::kUnitInertiaField, "inertiaField", [](const PassContext& c) { return E(c).genericInertiaOn && c.f.bigOutput ? c.pipe.inertiaTarget.texture : fx::kNotBound; })
        // Without a reveal history (its program or targets failed) unit 6 stays empty.
        .Reads(fx::kUnitRevealField, "revealField", [](const PassContext& c) { return E(c).motionRevealOn ? c.pipe.revealHist.Newest().texture : fx::kNotBound; })
        .Reads(fx::kUnitEcho0, kEchoSamplers[0], [](const PassContext& c) { return EchoTexture(c, 0); })
        .Reads(fx::kUnitEcho0 + 1, kEchoSamplers[1], [](const PassContext& c) { return EchoTexture(c, 1); })
        .Reads(fx::kUnitEcho0 + 2, kEchoSamplers[2], [](const PassContext& c) { return EchoTexture(c, 2); })
        .Reads(fx::kUnitEcho0 + 3, kEchoSamplers[3], [](const PassContext& c) { return EchoTexture(c, 3); })
        .Reads(fx::kUnitStateTex, "stateTex", [](const PassContext& c) { return StateOn(c) ? c.pipe.state.Newest().texture : fx::kNotBound; })
        .Reads(fx::kUnitQuietField, "quietField", [](const PassContext& c) { return c.f.quietOn ? c.pipe.quietMap[0].texture : fx::kNotBound; })
        .Reads(fx::kUnitCellTable, "cellTable", [](const PassContext& c) { return E(c).cellTableOn ? c.pipe.cellTable->target.texture : fx::kNotBound; })
        // A pre target that could not be made leaves unit 4 empty (directions read 0).
        .Reads(fx::kUnitPreTex, "preTex", [](const PassContext& c) { return !E(c).preOn ? fx::kNotBound : WithPre(c) ? c.pipe.preTarget.texture : 0u; })
        .BeforeDraw([](const PassContext& c, ffglex::FFGLShader& program) { E(c).SetMainUniforms(program, c.f); })
        .AfterDraw([](const PassContext& c) { E(c).OnAfterMainDraw(); if (E(c).brandOverlayOn) { E(c).OnAfterBrandDraw(); } });

    // The scene target into the host viewport: scaled up (blit) or, on the copy path, texel
    // for texel.
    static constexpr PassDecl kBlit =
        PassDecl::Named("blit",
            [](const PassContext& c) -> ffglex::FFGLShader& { return c.f.path == fx::OutputPath::kCopy ? c.pipe.copyOutProgram : c.pipe.blitProgram; },
            HostFramebuffer)
        .Reads(fx::kUnitCurrent, "src", [](const PassContext& c) { return c.pipe.sceneTarget->target.texture; });

};

// Inlined into each stage below, where `d` is one of the tables above.
FX_PASS_INLINE void FXBase::RunPass(const PassDecl& d, const FrameValues& f, int round)
{
    const PassContext c{*this, pipe, f, round};
    fx::RunDeclaredPass(d, c, f.hostViewport, quad, &pipe.bindings);
    for (const PassDecl::PairFn pair : d.flips) {
        if (pair != nullptr) {
            pair(c).Flip();
        }
    }
    if (d.warmUp != nullptr) {
        d.warmUp(c).Step();
    }
}

// ---- Stages ---------------------------------------------------------------------------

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

    const bool reveal = f.revealMode && PrepareReveal();
    RunPass(Passes::kStabiliser, f);
    f.input = pipe.stabInput.Newest().texture;
    if (reveal) {
        RunPass(Passes::kReveal, f);
    }
}

bool FXBase::PrepareReveal()
{
    if (!pipe.revealProgram.IsReady()) {
        if (pipe.failures.Off(Feature::kRevealProgram)) {
            return false;
        }
        if (!pipe.revealProgram.Compile(shaders::kPassVS, shaders::kRevealFS)) {
            pipe.failures.FailUntilRelease(Feature::kRevealProgram);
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

void FXBase::RunMaskField(const FrameValues& f)
{
    RunPass(Passes::kMaskDownsample, f);
    RunPass(Passes::kBlurHorizontal, f);
    RunPass(Passes::kBlurVertical, f);
    RunPass(Passes::kMaskSmoothing, f);
}

void FXBase::RunMotionHistory(const FrameValues& f)
{
    RunPass(Passes::kMotionHistory, f);
}

void FXBase::RunFlowMap(FrameValues& f)
{
    f.flowMapOn = false;
    if (!GetSpeedUps().flowMap || pipe.failures.Off(Feature::kFlowMap)) {
        return;
    }
    // The rows keep the field's height, which the map's blocks may round away: a field one
    // row taller can leave the map's size as it was.
    const Size2 size = FieldMapSize(f.fieldH, kFlowMapStep);
    if (!pipe.flowMap.Valid() || !pipe.flowRows.Valid() || pipe.flowMap.width != size.w ||
        pipe.flowMap.height != size.h || pipe.flowRows.height != f.fieldH) {
        pipe.flowMap.Release();
        pipe.flowRows.Release();
        if (!pipe.flowMap.Create(size.w, size.h, GL_RGBA8) || !pipe.flowRows.Create(size.w, f.fieldH, GL_RGBA16F)) {
            pipe.failures.FailThisFrame(Feature::kFlowMap);
            return;
        }
    }
    RunPass(Passes::kFlowMap, f, 0);
    RunPass(Passes::kFlowMap, f, 1);
    f.flowMapOn = true;
}

void FXBase::RunPhysics(const FrameValues& f)
{
    RunPass(Passes::kPhysics, f);

    if (f.bigOutput && f.inertia > 0.0f && pipe.inertiaTarget.Valid()) {
        RunPass(Passes::kInertia, f);
    }
}

void FXBase::RunQuietMap(FrameValues& f)
{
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
    const Size2 size = FieldMapSize(f.fieldH, GetSpeedUps().quietMap ? kQuietMapStep : 1);
    // The reach in map texels, rounded up (it already holds a texel for rounding).
    const auto inMapTexels = [](int fieldTexels, int mapSide, int fieldSide) {
        return (fieldTexels * mapSide + fieldSide - 1) / fieldSide;
    };
    f.quietRadiusX = inMapTexels(f.quietRadiusX, size.w, fx::kFieldWidth);
    f.quietRadiusY = inMapTexels(f.quietRadiusY, size.h, f.fieldH);
    if (size != pipe.quietSize || !pipe.quietMap[0].Valid() || !pipe.quietMap[1].Valid()) {
        pipe.quietMap[0].Release();
        pipe.quietMap[1].Release();
        if (!pipe.quietMap[0].Create(size.w, size.h, GL_RGBA8) || !pipe.quietMap[1].Create(size.w, size.h, GL_RGBA8)) {
            pipe.quietSize = Size2{};
            pipe.failures.FailThisFrame(Feature::kQuiet);
            return;
        }
        pipe.quietSize = size;
    }
    f.bodyRule = BodyRule(f);
    RunPass(Passes::kQuietMap, f);
    RunPass(Passes::kQuietSpread, f, 0);
    RunPass(Passes::kQuietSpread, f, 1);
    f.quietOn = true;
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
        if (!made) {
            pipe.failures.FailThisFrame(Feature::kEcho);
        }
        fresh = true;
    }

    const double now = hostTime;
    if (!pipe.hasEchoCapture || now < pipe.lastEchoCapture || now - pipe.lastEchoCapture > kEchoRestartGap) {
        fresh = true;
    }
    float delay = historyDelay;
    if (FindParam("Delay") != nullptr) {
        const float d = ParamOr("Delay", historyDelay);
        delay = d >= kMinEchoDelay ? d : kMinEchoDelay;  // also catches NaN
    }
    if (pipe.failures.Off(Feature::kEcho) || (!fresh && now - pipe.lastEchoCapture < delay)) {
        return;
    }

    // A fresh ring is filled with the current frame in every slot.
    const int first = fresh ? 0 : pipe.echoWriteIndex;
    const int last = fresh ? count - 1 : pipe.echoWriteIndex;
    for (int k = first; k <= last; ++k) {
        RunPass(Passes::kEchoCapture, f, k);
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
            pipe.failures.FailThisFrame(Feature::kPre);
            return;
        }
        pipe.preSize = size;
        if (cellTableOn) {
            fx::AttachDepth(pipe.preTarget);  // without it the pass draws everywhere
        }
    }
    if (!RootMarksUsable()) {
        RunPass(Passes::kPre, f);
        return;
    }
    // The marks are nearest; the quad, halfway, passes only where it is further than them.
    DepthSkip depth;
    const fx::CellTableLayout& l = pipe.cellLayout;
    const PassContext c{*this, pipe, f, 0};
    fx::RunDeclaredPass(Passes::kRootMarks, c, f.hostViewport, RootPoints{quad, 4 * l.size.w * l.size.h},
                        &pipe.bindings);
    depth.Func(GL_GREATER);
    RunPass(Passes::kPre, f);
}

bool FXBase::RootMarksUsable() const
{
    return GetSpeedUps().rootMarks && cellTableOn && pipe.cellLayout.whole && pipe.rootMarksProgram.IsReady() &&
           !pipe.failures.Off(Feature::kRootMarks) &&
           pipe.cellTable != nullptr && pipe.preTarget.rbo != 0 && DepthSkip::WritesDepth();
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
            pipe.failures.FailThisFrame(Feature::kState);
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

    if (pipe.failures.Off(Feature::kState)) {
        return;
    }
    for (int n = 0; n < stateIterations; ++n) {
        RunPass(Passes::kState, f, n);
    }
}

fx::OutputPath FXBase::ChooseOutputPath(const FrameValues& f)
{
    // Debris first, at any render scale: Material other than "None", Debris above 0.001
    // and its targets made. The debris draw then takes the place of the blit.
    if (f.debrisWanted && EnsureDebrisTargets(f.render.w, f.render.h)) {
        return fx::OutputPath::kDebris;
    }

    if (f.renderScale < 0.999f) {
        if (!pipe.blitProgram.IsReady() && !pipe.failures.Off(Feature::kBlitProgram)) {
            if (!pipe.blitProgram.Compile(shaders::kPassVS, BlitFragmentSource())) {
                pipe.failures.FailUntilRelease(Feature::kBlitProgram);
            }
        }
        if (pipe.blitProgram.IsReady() && fx::AcquireSharedTarget(pipe.sceneTarget, f.render.w, f.render.h)) {
            pipe.sceneSize = f.render;
            return fx::OutputPath::kBlit;
        }
        // Without blit program or scene target the frame still succeeds at full size.
        pipe.sceneSize = Size2{};
        return fx::OutputPath::kDirect;
    }

    // At full size the main pass draws into the scene target when it can skip quiet pixels
    // there and the host framebuffer takes the exact copy. The target reaches from the
    // window origin to the viewport's far corner, so the pass draws where it would in the
    // host framebuffer.
    const int* vp = f.hostViewport;
    if (QuietSkipUsable(f) && vp[0] >= 0 && vp[1] >= 0 && vp[0] <= INT_MAX - vp[2] && vp[1] <= INT_MAX - vp[3] &&
        HostTakesExactCopy()) {
        const Size2 size{vp[0] + vp[2], vp[1] + vp[3]};
        if (fx::AcquireSharedTarget(pipe.sceneTarget, size.w, size.h) && pipe.sceneTarget->target.rbo != 0) {
            pipe.sceneSize = size;
            return fx::OutputPath::kCopy;
        }
        fx::ReleaseSharedTarget(pipe.sceneTarget);
    }
    pipe.sceneSize = Size2{};
    return fx::OutputPath::kDirect;
}

bool FXBase::QuietSkipUsable(const FrameValues& f) const
{
    return GetSpeedUps().depthTest && f.quietOn && !f.revealMode && !make3DOn && pipe.quietMarkProgram.IsReady() &&
           pipe.copyOutProgram.IsReady();
}

void FXBase::RunCopyOut(const FrameValues& f)
{
    RunPass(Passes::kBlit, f);
}

Size2 FXBase::MainResolution(const FrameValues& f) const
{
    // The main pass sees the render size on the blit and debris paths, the host's
    // viewport (its instance viewport) on the direct path and the copy that stands in for it.
    if (f.path == fx::OutputPath::kBlit || f.path == fx::OutputPath::kDebris) {
        return f.render;
    }
    const auto clampSize = [](FFUInt32 v) { return static_cast<int>(std::min<FFUInt32>(v, 1u << 30)); };
    return Size2{clampSize(currentViewport.width), clampSize(currentViewport.height)};
}

bool FXBase::EnsureCellTable(const FrameValues& f)
{
    // Wide enough for the wider of the two pictures the main pass may be given.
    const auto aspectOf = [](double w, double h) { return h >= 1.0 ? w / h : w; };
    const double aspect = std::max(aspectOf(f.render.w, f.render.h),
                                   aspectOf(static_cast<double>(currentViewport.width),
                                            static_cast<double>(currentViewport.height)));
    // The layout follows the aspect and the effect's parameters only: while neither moved,
    // the last one stands.
    const std::uint64_t version = ffglqs::ParamValueVersion();
    if (pipe.cellLayoutVersion != version || pipe.cellLayoutAspect != aspect) {
        pipe.cellLayoutFor = CellTableLayoutFor(aspect);
        pipe.cellLayoutVersion = version;
        pipe.cellLayoutAspect = aspect;
    }
    // Without the speed-up the table is the smallest: one texel a band, so the main pass
    // computes nearly every cell itself.
    fx::CellTableLayout layout = GetSpeedUps().cellTable ? pipe.cellLayoutFor : fx::SmallestCellTableLayout();
    layout.whole = layout.whole && layout.size.w <= fx::kMaxCellTableSide && layout.size.h <= fx::kMaxCellTableSide;
    if (!layout.whole) {
        PrepareCutMain();
    }
    // Sizes grow in steps of 32, so that a parameter moving slowly does not make a new
    // table every frame.
    static_assert(fx::kMaxCellTableSide % 32 == 0, "the widest table is a whole step");
    const auto side = [](int n) { return (std::clamp(n, 1, fx::kMaxCellTableSide) + 31) / 32 * 32; };
    layout.size = Size2{side(layout.size.w), side(layout.size.h)};
    if (!fx::AcquireSharedTarget(pipe.cellTable, layout.size.w, layout.size.h, GL_RGBA32F)) {
        pipe.cellLayout = fx::CellTableLayout{};
        return false;
    }
    pipe.cellLayout = layout;
    return true;
}

void FXBase::PrepareCutMain()
{
    if (pipe.cutMainProgram.IsReady() || pipe.failures.Off(Feature::kCutMainProgram)) {
        return;
    }
    // Without this program the main pass runs the usual one, and cells past the cut go
    // missing.
    if (!CompileComposed(pipe.cutMainProgram, cutMainSource)) {
        pipe.failures.FailUntilRelease(Feature::kCutMainProgram);
        return;
    }
    fx::PointSamplersAtUnits(pipe.cutMainProgram);
}

void FXBase::RunCellTable(const FrameValues& f)
{
    RunPass(Passes::kCellTable, f);
}

void FXBase::RunMain(const FrameValues& f)
{
    const PassContext c{*this, pipe, f, 0};
    const ffglex::RenderTarget* target = Passes::OwnMainTarget(c);
    // The passes that draw into the host framebuffer draw into the scene target instead.
    struct CopyTarget {
        CopyTarget(fx::FrameBindings& b, const ffglex::RenderTarget* t) : bindings(b)
        {
            bindings.RedirectOutput(t->fbo);
        }
        ~CopyTarget() { bindings.OutputToHost(); }
        fx::FrameBindings& bindings;
    };
    std::optional<CopyTarget> copyTarget;
    if (f.path == fx::OutputPath::kCopy) {
        copyTarget.emplace(pipe.bindings, target);
    }
    if (target == nullptr || target->rbo == 0 || !QuietSkipUsable(f) || !DepthSkip::WritesDepth()) {
        RunPass(Passes::kMain, f);
        return;
    }
    // The marks pass where they are nearer than the cleared depth, the main pass's quad
    // (halfway) only where nothing was marked.
    DepthSkip depth;
    RunPass(Passes::kQuietMark, f);
    RunPass(Passes::kMain, f);
}

void FXBase::RunBlit(const FrameValues& f)
{
    RunPass(Passes::kBlit, f);
}

// ---- Uniforms beyond the tables ---------------------------------------------------------

void FXBase::SetMainUniforms(ffglex::FFGLShader& program, const FrameValues& f)
{
    ffglex::FFGLShader::NameList& names = program.List(&kMainUniformList);
    if (&program != &shader) {
        // The SDK's upload before the frame reaches only its own program.
        SetComposedUniforms(program, static_cast<float>(currentViewport.width),
                            static_cast<float>(currentViewport.height));
    }
    if (f.path != fx::OutputPath::kDirect) {
        // The shared target holds whatever another holder drew last.
        static const GLfloat kTransparent[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        glClearBufferfv(GL_COLOR, 0, kTransparent);
    }
    if (f.path == fx::OutputPath::kBlit || f.path == fx::OutputPath::kDebris) {
        // The copy path keeps the resolution of the direct path it stands in for.
        program.SetAt(names.At(0, "resolution"), 2, static_cast<float>(f.render.w), static_cast<float>(f.render.h));
    }
    if (genericInertiaOn) {
        program.SetAt(names.At(1, "fxInertiaPre"), 1, f.bigOutput ? 1.0f : 0.0f);
    }
    if (quietExitOn) {
        program.SetAt(names.At(2, "fxQuietOn"), 1, f.quietOn ? 1.0f : 0.0f);
    }
    const bool withPre = preOn && !pipe.failures.Off(Feature::kPre);
    SetEffectPassUniforms(program, f, f.beatClock, withPre);
    const int count = std::clamp(historyCount, 0, fx::kMaxEchoSlots);
    if (count > 0 && !pipe.failures.Off(Feature::kEcho)) {
        float age[fx::kMaxEchoSlots] = {0.0f, 0.0f, 0.0f, 0.0f};
        for (int i = 0; i < fx::kMaxEchoSlots; ++i) {
            const double a = hostTime - pipe.echoCaptureTime[EchoSlot(pipe, i, count)];
            age[i] = a > 0.0 ? static_cast<float>(a) : 0.0f;
        }
        program.SetAt(names.At(3, "echoAge"), 4, age[0], age[1], age[2], age[3]);
        program.SetIntAt(names.At(4, "echoCount"), count);
    }
    if (cellTableOn) {
        const fx::CellTableLayout& l = pipe.cellLayout;
        program.SetAt(names.At(5, "cellBandStart"), 4, l.bandStart[0], l.bandStart[1], l.bandStart[2], l.bandStart[3]);
        program.SetAt(names.At(6, "cellBandRows"), 4, l.bandRows[0], l.bandRows[1], l.bandRows[2], l.bandRows[3]);
    }
    if (stateOn && !pipe.failures.Off(Feature::kState)) {
        program.SetAt(names.At(7, "stateTexel"), 2, 1.0f / static_cast<float>(pipe.stateSize.w),
                      1.0f / static_cast<float>(pipe.stateSize.h));
        program.SetAt(names.At(8, "stateDt"), 1, pipe.stateDt);
    }
    if (brandOverlayOn) {
        OnBrandUniforms(program.GetGLID());
    }
    OnBeforeMainDraw();
}

void FXBase::SetEffectPassUniforms(ffglex::FFGLShader& program, const FrameValues& f, float beatClock,
                                   bool withPreTexel)
{
    ffglex::FFGLShader::NameList& names = program.List(&kEffectPassUniformList);
    program.SetAt(names.At(0, "maxUV"), 2, f.maxU, f.maxV);
    program.SetAt(names.At(1, "fieldTexel"), 2, fx::kFieldTexelX, f.FieldTexelY());
    program.SetAt(names.At(2, "beatClock"), 1, beatClock);
    if (withPreTexel) {
        program.SetAt(names.At(3, "preTexel"), 2, 1.0f / static_cast<float>(pipe.preSize.w),
                      1.0f / static_cast<float>(pipe.preSize.h));
    }
}

void FXBase::SetComposedUniforms(ffglex::FFGLShader& program, float resolutionW, float resolutionH)
{
    ffglex::FFGLShader::NameList& names = program.List(&kComposedUniformList);
    program.SetAt(names.At(0, "time"), 1, time);
    program.SetAt(names.At(1, "deltaTime"), 1, deltaTime);
    program.SetIntAt(names.At(2, "frame"), frame);
    program.SetAt(names.At(3, "resolution"), 2, resolutionW, resolutionH);
    program.SetAt(names.At(4, "bpm"), 1, bpm);
    program.SetAt(names.At(5, "phase"), 1, barPhase);
    // The parameter uniforms keep what was last sent through this list while no parameter
    // value changed; nothing else sets them in this program.
    const std::uint64_t version = ffglqs::ParamValueVersion();
    if (names.stamp == version) {
        return;
    }
    names.stamp = version;
    // A parameter's name lives as long as the parameter: its address stays valid.
    int index = 6;
    for (const auto& param : Params()) {
        const FFUInt32 type = param->GetType();
        if (type == FF_TYPE_BOOLEAN || type == FF_TYPE_EVENT) {
            program.SetIntAt(names.At(index, param->GetName().c_str()), param->GetValue() > 0.5f ? 1 : 0);
        } else if (type == FF_TYPE_STANDARD || type == FF_TYPE_OPTION) {
            program.SetAt(names.At(index, param->GetName().c_str()), 1, param->GetValue());
        }
        ++index;
    }
}
