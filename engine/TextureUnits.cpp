// The fixed units of the composed programs' samplers.
#include "engine/TextureUnits.h"

namespace fx {

// Walks one table of unit and sampler name pairs, so a new fixed sampler needs a row here as well
// as its enum value.
void PointSamplersAtUnits(ffglex::FFGLShader& program) {
    struct Fixed {
        GLuint unit;
        const char* sampler;
    };
    // The echoes take four consecutive units, 9 to 12; a fifth would land on 13, the cell table's.
    static const Fixed kFixed[] = {
        {kUnitInput, "inputTexture"},    {kUnitMaskField, "maskField"}, {kUnitMotionField, "motionField"},
        {kUnitPreTex, "preTex"},         {kUnitPhysField, "physField"}, {kUnitRevealField, "revealField"},
        {kUnitStateTex, "stateTex"},     {kUnitEcho0, "echoTex0"},      {kUnitEcho0 + 1, "echoTex1"},
        {kUnitEcho0 + 2, "echoTex2"},    {kUnitEcho0 + 3, "echoTex3"},  {kUnitInertiaField, "inertiaField"},
        {kUnitQuietField, "quietField"}, {kUnitCellTable, "cellTable"},
    };
    for (const Fixed& t : kFixed) {
        // GL sets sampler uniforms as signed ints, hence the cast.
        program.SetSamplerUnit(t.sampler, static_cast<int>(t.unit));
    }
}

}  // namespace fx
