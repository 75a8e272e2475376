// The scoped binding of one pass outside a frame, and the fixed units of the composed
// programs' samplers.
#include "engine/PassBinding.h"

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
