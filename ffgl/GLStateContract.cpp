// The GL state contract table and what is driven by it (see GLStateContract.h).
#include "ffgl/GLStateContract.h"

#include <cstdio>
#include <cstdlib>

namespace glcontract {
namespace {

// Guards against a driver reporting absurd limits; the loops below stay bounded.
constexpr GLint kMaxUnitsChecked = 256;
// Shared cap for buffer indices, draw buffers and viewports. State at an index of 128 or above is
// neither read nor, for the indexed buffers, reset.
constexpr GLint kMaxIndexedChecked = 128;
// glGetError can keep returning an error, for example when no context is current, so draining
// needs an end of its own.
constexpr int kMaxErrorDrain = 64;

// For names with a single value: a name that yields more, such as GL_VIEWPORT, would write past
// `v`. GL leaves `v` untouched when it rejects a name, so the result is then 0 and an error is
// left pending.
GLint GetInt(GLenum pname) {
    GLint v = 0;
    glGetIntegerv(pname, &v);
    return v;
}

// Clamps a driver limit to 0..cap so that it can serve as a loop bound. With a cap of 256, 192
// stays 192, 1000 becomes 256 and -1 becomes 0, which makes the loop run zero times.
GLint Limit(GLenum pname, GLint cap) {
    GLint v = GetInt(pname);
    if (v < 0) v = 0;
    return v < cap ? v : cap;
}

// The combined limit covers the units of all shader stages together, which is the range
// glActiveTexture accepts.
GLint TextureUnits() { return Limit(GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS, kMaxUnitsChecked); }
GLint DrawBuffers() { return Limit(GL_MAX_DRAW_BUFFERS, kMaxIndexedChecked); }

// GL may hold several error flags and each glGetError clears one, so a single call is not enough.
// The counter is tested first, which limits this to 64 calls.
void DrainErrors() {
    for (int i = 0; i < kMaxErrorDrain && glGetError() != GL_NO_ERROR; ++i) {}
}

// Builds the name of one reading among several of a row: "GL_BLEND", "draw buffer" and 3 give
// "GL_BLEND (draw buffer 3)".
std::string Indexed(const char* what, const char* kind, GLint i) {
    return std::string(what) + " (" + kind + " " + std::to_string(i) + ")";
}

// Names the values that the kEnum and kError rows are likely to meet. 0 comes out as GL_ZERO, a
// number it shares with GL_NO_ERROR, so FormatValues handles "no error" before it calls this.
std::string EnumName(GLint v) {
    switch (static_cast<GLenum>(v)) {
        case GL_ZERO: return "GL_ZERO";
        case GL_ONE: return "GL_ONE";
        case GL_FUNC_ADD: return "GL_FUNC_ADD";
        case GL_FUNC_SUBTRACT: return "GL_FUNC_SUBTRACT";
        case GL_FUNC_REVERSE_SUBTRACT: return "GL_FUNC_REVERSE_SUBTRACT";
        case GL_MIN: return "GL_MIN";
        case GL_MAX: return "GL_MAX";
        case GL_SRC_ALPHA: return "GL_SRC_ALPHA";
        case GL_ONE_MINUS_SRC_ALPHA: return "GL_ONE_MINUS_SRC_ALPHA";
        case GL_SRC_COLOR: return "GL_SRC_COLOR";
        case GL_ONE_MINUS_SRC_COLOR: return "GL_ONE_MINUS_SRC_COLOR";
        case GL_DST_ALPHA: return "GL_DST_ALPHA";
        case GL_ONE_MINUS_DST_ALPHA: return "GL_ONE_MINUS_DST_ALPHA";
        case GL_DST_COLOR: return "GL_DST_COLOR";
        case GL_ONE_MINUS_DST_COLOR: return "GL_ONE_MINUS_DST_COLOR";
        case GL_CCW: return "GL_CCW";
        case GL_CW: return "GL_CW";
        case GL_FILL: return "GL_FILL";
        case GL_LINE: return "GL_LINE";
        case GL_POINT: return "GL_POINT";
        case GL_INVALID_ENUM: return "GL_INVALID_ENUM";
        case GL_INVALID_VALUE: return "GL_INVALID_VALUE";
        case GL_INVALID_OPERATION: return "GL_INVALID_OPERATION";
        case GL_INVALID_FRAMEBUFFER_OPERATION: return "GL_INVALID_FRAMEBUFFER_OPERATION";
        case GL_OUT_OF_MEMORY: return "GL_OUT_OF_MEMORY";
        default: break;
    }
    // Texture units are consecutive enums: GL_TEXTURE0 is 0x84C0, so 0x84C3 gives "GL_TEXTURE3".
    // The range ends at the same cap as the unit loops.
    if (v >= static_cast<GLint>(GL_TEXTURE0) && v < static_cast<GLint>(GL_TEXTURE0) + kMaxUnitsChecked)
        return "GL_TEXTURE" + std::to_string(v - static_cast<GLint>(GL_TEXTURE0));
    // Any other value is shown as hex, so a state without a name here can still be looked up:
    // 32769 gives "0x8001". The longest result is "0x", eight digits and the terminator, 11
    // characters.
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%04X", static_cast<unsigned>(v));
    return buf;
}

// GLEW keeps entry points as pointers that stay null when the context lacks them. Readers that
// test this fall back to the global value alone. The scissor row relies on it too, through
// QuerySwitch.
bool HasIndexedBlend() { return glIsEnabledi != nullptr && glGetIntegeri_v != nullptr; }

// ---- Readers and writers shared by several rows ----------------------------------------

std::vector<GLint> Zero(const HostBindings&) { return {0}; }
// The switch readers turn GL's answer into exactly 0 or 1, so these expected values can be
// compared with plain equality.
std::vector<GLint> Off(const HostBindings&) { return {0}; }
std::vector<GLint> On(const HostBindings&) { return {1}; }

// The GL name is a template argument and its text a parameter, because a number cannot be turned
// back into its spelling for the report.
template <GLenum kPname>
void ReadInt(const char* name, std::vector<Reading>* out) {
    out->push_back({name, {GetInt(kPname)}});
}

// A texture target on every unit; the active unit is moved to read and put back.
template <GLenum kTarget, GLenum kBinding>
struct TextureRow {
    // Declared without a value here; QV_TEXTURE_ROW specialises it for each pair of target and
    // binding, so a new pair has to go through that macro.
    static const char* const kName;
    // A texture binding query answers for the active unit alone, hence the walk over the units.
    // Each one becomes a reading of its own, so a report can say which unit was left bound.
    static void Query(std::vector<Reading>* out) {
        const GLint active = GetInt(GL_ACTIVE_TEXTURE);
        const GLint units = TextureUnits();
        for (GLint u = 0; u < units; ++u) {
            glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(u));
            out->push_back({std::string(kName) + " on unit " + std::to_string(u), {GetInt(kBinding)}});
        }
        // Without this the query itself would leave the last unit active, and so break the
        // GL_ACTIVE_TEXTURE row for whoever runs next.
        glActiveTexture(static_cast<GLenum>(active));
    }
    // Unbinds this target alone, since a unit holds a separate binding for each texture target;
    // the other targets are left to their own rows.
    static void Restore(const HostBindings&) {
        const GLint active = GetInt(GL_ACTIVE_TEXTURE);
        const GLint units = TextureUnits();
        for (GLint u = 0; u < units; ++u) {
            glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(u));
            glBindTexture(kTarget, 0);
        }
        // RestoreAll has already run the GL_ACTIVE_TEXTURE row when it gets here, so the unit must
        // be put back or that reset would be undone.
        glActiveTexture(static_cast<GLenum>(active));
    }
};

// Defines the row's name and a constexpr function returning its Entry. The name is made with # and
// ##, which take the argument as spelled, so reports show the GL name and not its number. The two
// flags put the row in the contract but leave it out of the restore after each frame.
#define QV_TEXTURE_ROW(target, binding)                                                                                \
    template <>                                                                                                        \
    const char* const TextureRow<target, binding>::kName = #binding;                                                   \
    constexpr Entry Texture_##binding() {                                                                              \
        return {                                                                                                       \
            #binding, Format::kInt, &TextureRow<target, binding>::Query, &Zero, &TextureRow<target, binding>::Restore, \
            true,     false};                                                                                          \
    }
// A target added here also needs its Texture_ call in kEntries; the macro only defines the
// function that makes the row.
QV_TEXTURE_ROW(GL_TEXTURE_1D, GL_TEXTURE_BINDING_1D)
QV_TEXTURE_ROW(GL_TEXTURE_2D, GL_TEXTURE_BINDING_2D)
QV_TEXTURE_ROW(GL_TEXTURE_3D, GL_TEXTURE_BINDING_3D)
QV_TEXTURE_ROW(GL_TEXTURE_1D_ARRAY, GL_TEXTURE_BINDING_1D_ARRAY)
QV_TEXTURE_ROW(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_BINDING_2D_ARRAY)
QV_TEXTURE_ROW(GL_TEXTURE_RECTANGLE, GL_TEXTURE_BINDING_RECTANGLE)
QV_TEXTURE_ROW(GL_TEXTURE_CUBE_MAP, GL_TEXTURE_BINDING_CUBE_MAP)
QV_TEXTURE_ROW(GL_TEXTURE_CUBE_MAP_ARRAY, GL_TEXTURE_BINDING_CUBE_MAP_ARRAY)
QV_TEXTURE_ROW(GL_TEXTURE_BUFFER, GL_TEXTURE_BINDING_BUFFER)
QV_TEXTURE_ROW(GL_TEXTURE_2D_MULTISAMPLE, GL_TEXTURE_BINDING_2D_MULTISAMPLE)
QV_TEXTURE_ROW(GL_TEXTURE_2D_MULTISAMPLE_ARRAY, GL_TEXTURE_BINDING_2D_MULTISAMPLE_ARRAY)
#undef QV_TEXTURE_ROW

// A buffer target's generic binding (glGet of GL_TEXTURE_BUFFER itself gives the buffer bound
// to the texture-buffer target).
#define QV_BUFFER_ROW(target, binding, label)                         \
    constexpr Entry Buffer_##target() {                               \
        return {label,                                                \
                Format::kInt,                                         \
                [](std::vector<Reading>* out) {                       \
                    out->push_back({label, {GetInt(binding)}});       \
                },                                                    \
                &Zero,                                                \
                [](const HostBindings&) { glBindBuffer(target, 0); }, \
                true,                                                 \
                false};                                               \
    }
QV_BUFFER_ROW(GL_ARRAY_BUFFER, GL_ARRAY_BUFFER_BINDING, "GL_ARRAY_BUFFER_BINDING")
QV_BUFFER_ROW(GL_UNIFORM_BUFFER, GL_UNIFORM_BUFFER_BINDING, "GL_UNIFORM_BUFFER_BINDING")
QV_BUFFER_ROW(GL_PIXEL_PACK_BUFFER, GL_PIXEL_PACK_BUFFER_BINDING, "GL_PIXEL_PACK_BUFFER_BINDING")
QV_BUFFER_ROW(GL_PIXEL_UNPACK_BUFFER, GL_PIXEL_UNPACK_BUFFER_BINDING, "GL_PIXEL_UNPACK_BUFFER_BINDING")
QV_BUFFER_ROW(GL_DRAW_INDIRECT_BUFFER, GL_DRAW_INDIRECT_BUFFER_BINDING, "GL_DRAW_INDIRECT_BUFFER_BINDING")
QV_BUFFER_ROW(GL_TRANSFORM_FEEDBACK_BUFFER, GL_TRANSFORM_FEEDBACK_BUFFER_BINDING,
              "GL_TRANSFORM_FEEDBACK_BUFFER_BINDING")
QV_BUFFER_ROW(GL_COPY_READ_BUFFER, GL_COPY_READ_BUFFER_BINDING, "GL_COPY_READ_BUFFER_BINDING")
QV_BUFFER_ROW(GL_COPY_WRITE_BUFFER, GL_COPY_WRITE_BUFFER_BINDING, "GL_COPY_WRITE_BUFFER_BINDING")
QV_BUFFER_ROW(GL_TEXTURE_BUFFER, GL_TEXTURE_BUFFER, "GL_TEXTURE_BUFFER (buffer binding)")
#undef QV_BUFFER_ROW

// Indexed buffer bindings (uniform blocks, transform feedback streams), one reading per index.
template <GLenum kTarget, GLenum kMax>
void QueryIndexedBuffers(const char* name, std::vector<Reading>* out) {
    // GL_MAX_UNIFORM_BUFFER_BINDINGS or the transform feedback limit, depending on the
    // instantiation; the cap applies to both.
    const GLint slots = Limit(kMax, kMaxIndexedChecked);
    for (GLint i = 0; i < slots; ++i) {
        GLint v = 0;
        // Anything but GL_UNIFORM_BUFFER is read as transform feedback, so the template fits these
        // two targets only. A third would need its own binding name here and in
        // RestoreIndexedBuffers.
        glGetIntegeri_v(kTarget == GL_UNIFORM_BUFFER ? GL_UNIFORM_BUFFER_BINDING : GL_TRANSFORM_FEEDBACK_BUFFER_BINDING,
                        static_cast<GLuint>(i), &v);
        // One reading per index, named for example "GL_UNIFORM_BUFFER_BINDING (index 2)".
        out->push_back({Indexed(name, "index", i), {v}});
    }
}
template <GLenum kTarget, GLenum kMax>
void RestoreIndexedBuffers(const HostBindings&) {
    // Saved before the loop because the loop overwrites it: with buffer 7 on the generic binding,
    // the first glBindBufferBase leaves 0 there, and the last call of this function brings 7 back.
    const GLint generic =
        GetInt(kTarget == GL_UNIFORM_BUFFER ? GL_UNIFORM_BUFFER_BINDING : GL_TRANSFORM_FEEDBACK_BUFFER_BINDING);
    const GLint slots = Limit(kMax, kMaxIndexedChecked);
    for (GLint i = 0; i < slots; ++i) glBindBufferBase(kTarget, static_cast<GLuint>(i), 0);
    // glBindBufferBase also sets the generic binding, which is a row of its own.
    glBindBuffer(kTarget, static_cast<GLuint>(generic));
}

// A switch read globally and, where it exists per draw buffer or viewport, per index above 0.
template <GLenum kCap, GLenum kIndexLimit>
void QuerySwitch(const char* name, const char* kind, std::vector<Reading>* out) {
    // The plain query answers for index 0, which is why the loop below starts at 1. With 8 draw
    // buffers this gives 8 readings: "GL_BLEND" and then draw buffers 1 to 7.
    out->push_back({name, {glIsEnabled(kCap) ? 1 : 0}});
    if (!HasIndexedBlend()) return;
    // The limit comes from the instantiation: draw buffers for blending, viewports for the scissor
    // test.
    const GLint n = Limit(kIndexLimit, kMaxIndexedChecked);
    for (GLint i = 1; i < n; ++i)
        out->push_back({Indexed(name, kind, i), {glIsEnabledi(kCap, static_cast<GLuint>(i)) ? 1 : 0}});
}

// A blend setting read globally and per draw buffer above 0.
template <GLenum kPname>
void QueryBlendValue(const char* name, std::vector<Reading>* out) {
    // As with the switches, the unindexed value stands for draw buffer 0 and the loop adds the
    // others. A setting changed for draw buffer 2 alone would not show in this first reading.
    out->push_back({name, {GetInt(kPname)}});
    if (!HasIndexedBlend()) return;
    const GLint n = DrawBuffers();
    // Each value starts at 0 again, so a failed read cannot repeat the value of the draw buffer
    // before it.
    for (GLint i = 1; i < n; ++i) {
        GLint v = 0;
        glGetIntegeri_v(kPname, static_cast<GLuint>(i), &v);
        out->push_back({Indexed(name, "draw buffer", i), {v}});
    }
}

// The blend rows expect GL's defaults: add, source factor one, destination factor zero, which
// together write the source colour unchanged.
std::vector<GLint> Add(const HostBindings&) { return {static_cast<GLint>(GL_FUNC_ADD)}; }
std::vector<GLint> One(const HostBindings&) { return {static_cast<GLint>(GL_ONE)}; }
// The same number as Zero, spelled as a blend factor; the row's kEnum format prints it as
// "GL_ZERO".
std::vector<GLint> GlZero(const HostBindings&) { return {static_cast<GLint>(GL_ZERO)}; }
// Sets the RGB and alpha equations on every draw buffer, so the two rows that share it repeat the
// same call in a full restore, with no further effect.
void RestoreBlendEquation(const HostBindings&) { glBlendEquation(GL_FUNC_ADD); }
// Serves four rows, since one call sets source and destination factors for both RGB and alpha.
void RestoreBlendFunc(const HostBindings&) { glBlendFunc(GL_ONE, GL_ZERO); }

// The lambda is there because a query takes only the output list, while QueryBlendValue also needs
// the name. It captures nothing, so it converts to the plain function pointer the row holds.
#define QV_BLEND_ROW(pname, expected, restore)                               \
    constexpr Entry Blend_##pname() {                                        \
        return {#pname,    Format::kEnum, [](std::vector<Reading>* out) { QueryBlendValue<pname>(#pname, out); }, \
                &expected, &restore,      true,                              \
                false};                                                      \
    }
QV_BLEND_ROW(GL_BLEND_EQUATION_RGB, Add, RestoreBlendEquation)
QV_BLEND_ROW(GL_BLEND_EQUATION_ALPHA, Add, RestoreBlendEquation)
QV_BLEND_ROW(GL_BLEND_SRC_RGB, One, RestoreBlendFunc)
QV_BLEND_ROW(GL_BLEND_SRC_ALPHA, One, RestoreBlendFunc)
QV_BLEND_ROW(GL_BLEND_DST_RGB, GlZero, RestoreBlendFunc)
QV_BLEND_ROW(GL_BLEND_DST_ALPHA, GlZero, RestoreBlendFunc)
#undef QV_BLEND_ROW

void QueryColourMask(std::vector<Reading>* out) {
    // The four channels go into one reading, in the order red, green, blue, alpha. Every reading
    // of this row needs all four, because Check compares it whole with {1, 1, 1, 1}.
    GLboolean m[4] = {GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE};
    glGetBooleanv(GL_COLOR_WRITEMASK, m);
    out->push_back({"GL_COLOR_WRITEMASK", {m[0], m[1], m[2], m[3]}});
    if (!HasIndexedBlend()) return;
    const GLint n = DrawBuffers();
    for (GLint i = 1; i < n; ++i) {
        GLboolean mi[4] = {GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE};
        glGetBooleani_v(GL_COLOR_WRITEMASK, static_cast<GLuint>(i), mi);
        out->push_back({Indexed("GL_COLOR_WRITEMASK", "draw buffer", i), {mi[0], mi[1], mi[2], mi[3]}});
    }
}

// ---- The table --------------------------------------------------------------------------

const Entry kEntries[] = {
    {"pending GL error", Format::kError,
     [](std::vector<Reading>* out) {
         // This row stands first so that it sees the error the frame left, before the queries of
         // later rows can raise one. Reading clears it: a second check straight after would not
         // report the same error again.
         out->push_back({"pending GL error", {static_cast<GLint>(glGetError())}});
         // Later errors are the caller's too (GL keeps only some): drain them so the next
         // call starts clean.
         DrainErrors();
     },
     [](const HostBindings&) { return std::vector<GLint>{static_cast<GLint>(GL_NO_ERROR)}; },
     [](const HostBindings&) { DrainErrors(); }, true, false},
    {"GL_CURRENT_PROGRAM", Format::kInt,
     [](std::vector<Reading>* out) { ReadInt<GL_CURRENT_PROGRAM>("GL_CURRENT_PROGRAM", out); },
     [](const HostBindings& host) { return std::vector<GLint>{host.program}; },
     [](const HostBindings&) { glUseProgram(0); }, true, true},
    {"GL_ACTIVE_TEXTURE", Format::kEnum,
     [](std::vector<Reading>* out) { ReadInt<GL_ACTIVE_TEXTURE>("GL_ACTIVE_TEXTURE", out); },
     [](const HostBindings&) { return std::vector<GLint>{static_cast<GLint>(GL_TEXTURE0)}; },
     [](const HostBindings&) { glActiveTexture(GL_TEXTURE0); }, true, true},
    {"GL_VERTEX_ARRAY_BINDING", Format::kInt,
     [](std::vector<Reading>* out) { ReadInt<GL_VERTEX_ARRAY_BINDING>("GL_VERTEX_ARRAY_BINDING", out); }, &Zero,
     [](const HostBindings&) { glBindVertexArray(0); }, true, true},
    Texture_GL_TEXTURE_BINDING_1D(),
    Texture_GL_TEXTURE_BINDING_2D(),
    Texture_GL_TEXTURE_BINDING_3D(),
    Texture_GL_TEXTURE_BINDING_1D_ARRAY(),
    Texture_GL_TEXTURE_BINDING_2D_ARRAY(),
    Texture_GL_TEXTURE_BINDING_RECTANGLE(),
    Texture_GL_TEXTURE_BINDING_CUBE_MAP(),
    Texture_GL_TEXTURE_BINDING_CUBE_MAP_ARRAY(),
    Texture_GL_TEXTURE_BINDING_BUFFER(),
    Texture_GL_TEXTURE_BINDING_2D_MULTISAMPLE(),
    Texture_GL_TEXTURE_BINDING_2D_MULTISAMPLE_ARRAY(),
    // Sampler objects are not textures: outside the contract, but a full restore clears them.
    {"GL_SAMPLER_BINDING", Format::kInt,
     [](std::vector<Reading>* out) {
         // GL_SAMPLER_BINDING is also answered for the active unit, so the unit is moved and put
         // back as in the texture rows.
         const GLint active = GetInt(GL_ACTIVE_TEXTURE);
         const GLint units = TextureUnits();
         for (GLint u = 0; u < units; ++u) {
             glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(u));
             out->push_back({"GL_SAMPLER_BINDING on unit " + std::to_string(u), {GetInt(GL_SAMPLER_BINDING)}});
         }
         glActiveTexture(static_cast<GLenum>(active));
     },
     &Zero,
     [](const HostBindings&) {
         // glBindSampler takes the unit number itself, not a GL_TEXTURE0-based enum, so the active
         // unit need not move here.
         const GLint units = TextureUnits();
         for (GLint u = 0; u < units; ++u) glBindSampler(static_cast<GLuint>(u), 0);
     },
     false, false},
    Buffer_GL_ARRAY_BUFFER(),
    Buffer_GL_UNIFORM_BUFFER(),
    Buffer_GL_PIXEL_PACK_BUFFER(),
    Buffer_GL_PIXEL_UNPACK_BUFFER(),
    Buffer_GL_DRAW_INDIRECT_BUFFER(),
    Buffer_GL_TRANSFORM_FEEDBACK_BUFFER(),
    Buffer_GL_COPY_READ_BUFFER(),
    Buffer_GL_COPY_WRITE_BUFFER(),
    Buffer_GL_TEXTURE_BUFFER(),
    // The element array binding belongs to the bound vertex array: it is the host's business
    // only with vertex array 0 bound (a bound array is reported by its own row).
    {"GL_ELEMENT_ARRAY_BUFFER_BINDING (vertex array 0)", Format::kInt,
     [](std::vector<Reading>* out) {
         // Adding no reading makes the row pass, since Check compares only what a query reports.
         if (GetInt(GL_VERTEX_ARRAY_BINDING) != 0) return;
         out->push_back(
             {"GL_ELEMENT_ARRAY_BUFFER_BINDING (vertex array 0)", {GetInt(GL_ELEMENT_ARRAY_BUFFER_BINDING)}});
     },
     &Zero,
     [](const HostBindings&) {
         // Binding 0 with an array bound would strip that array of its index buffer. In RestoreAll
         // the GL_VERTEX_ARRAY_BINDING row comes earlier and binds array 0, so keep that row above
         // this one.
         if (GetInt(GL_VERTEX_ARRAY_BINDING) == 0) glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
     },
     true, false},
    {"GL_UNIFORM_BUFFER_BINDING (indexed)", Format::kInt,
     [](std::vector<Reading>* out) {
         QueryIndexedBuffers<GL_UNIFORM_BUFFER, GL_MAX_UNIFORM_BUFFER_BINDINGS>("GL_UNIFORM_BUFFER_BINDING", out);
     },
     &Zero, &RestoreIndexedBuffers<GL_UNIFORM_BUFFER, GL_MAX_UNIFORM_BUFFER_BINDINGS>, true, false},
    {"GL_TRANSFORM_FEEDBACK_BUFFER_BINDING (indexed)", Format::kInt,
     [](std::vector<Reading>* out) {
         QueryIndexedBuffers<GL_TRANSFORM_FEEDBACK_BUFFER, GL_MAX_TRANSFORM_FEEDBACK_BUFFERS>(
             "GL_TRANSFORM_FEEDBACK_BUFFER_BINDING", out);
     },
     &Zero, &RestoreIndexedBuffers<GL_TRANSFORM_FEEDBACK_BUFFER, GL_MAX_TRANSFORM_FEEDBACK_BUFFERS>, true, false},
    {"GL_TRANSFORM_FEEDBACK_BINDING", Format::kInt,
     [](std::vector<Reading>* out) { ReadInt<GL_TRANSFORM_FEEDBACK_BINDING>("GL_TRANSFORM_FEEDBACK_BINDING", out); },
     &Zero, [](const HostBindings&) { glBindTransformFeedback(GL_TRANSFORM_FEEDBACK, 0); }, true, false},
    {"GL_POLYGON_MODE", Format::kEnum,
     [](std::vector<Reading>* out) {
         // Two slots, because GL may write a front and a back mode; GetInt has room for one value
         // only.
         GLint mode[2] = {0, 0};
         glGetIntegerv(GL_POLYGON_MODE, mode);
         // Core contexts have one mode for both faces; some drivers fill only the first slot.
         out->push_back({"GL_POLYGON_MODE", {mode[0]}});
     },
     [](const HostBindings&) { return std::vector<GLint>{static_cast<GLint>(GL_FILL)}; },
     [](const HostBindings&) { glPolygonMode(GL_FRONT_AND_BACK, GL_FILL); }, true, false},
    {"GL_CULL_FACE", Format::kBool,
     [](std::vector<Reading>* out) {
         out->push_back({"GL_CULL_FACE", {glIsEnabled(GL_CULL_FACE) ? 1 : 0}});
     },
     &Off, [](const HostBindings&) { glDisable(GL_CULL_FACE); }, true, false},
    {"GL_DEPTH_TEST", Format::kBool,
     [](std::vector<Reading>* out) {
         out->push_back({"GL_DEPTH_TEST", {glIsEnabled(GL_DEPTH_TEST) ? 1 : 0}});
     },
     &Off, [](const HostBindings&) { glDisable(GL_DEPTH_TEST); }, true, false},
    {"GL_STENCIL_TEST", Format::kBool,
     [](std::vector<Reading>* out) {
         out->push_back({"GL_STENCIL_TEST", {glIsEnabled(GL_STENCIL_TEST) ? 1 : 0}});
     },
     &Off, [](const HostBindings&) { glDisable(GL_STENCIL_TEST); }, true, false},
    {"GL_FRONT_FACE", Format::kEnum, [](std::vector<Reading>* out) { ReadInt<GL_FRONT_FACE>("GL_FRONT_FACE", out); },
     [](const HostBindings&) { return std::vector<GLint>{static_cast<GLint>(GL_CCW)}; },
     [](const HostBindings&) { glFrontFace(GL_CCW); }, true, false},
    {"GL_DEPTH_WRITEMASK", Format::kBool,
     [](std::vector<Reading>* out) {
         // Boolean state is read into a GLboolean and then turned into 0 or 1, the form that On
         // and the kBool format work with.
         GLboolean mask = GL_TRUE;
         glGetBooleanv(GL_DEPTH_WRITEMASK, &mask);
         out->push_back({"GL_DEPTH_WRITEMASK", {mask ? 1 : 0}});
     },
     &On, [](const HostBindings&) { glDepthMask(GL_TRUE); }, true, false},
    // The non-indexed calls set every draw buffer at once.
    {"GL_BLEND", Format::kBool,
     [](std::vector<Reading>* out) { QuerySwitch<GL_BLEND, GL_MAX_DRAW_BUFFERS>("GL_BLEND", "draw buffer", out); },
     &Off, [](const HostBindings&) { glDisable(GL_BLEND); }, true, false},
    Blend_GL_BLEND_EQUATION_RGB(),
    Blend_GL_BLEND_EQUATION_ALPHA(),
    Blend_GL_BLEND_SRC_RGB(),
    Blend_GL_BLEND_SRC_ALPHA(),
    Blend_GL_BLEND_DST_RGB(),
    Blend_GL_BLEND_DST_ALPHA(),
    {"GL_COLOR_WRITEMASK", Format::kBool, &QueryColourMask,
     [](const HostBindings&) {
         // One value per channel, matching the readings of QueryColourMask; a single 1 would
         // differ in length and count as a breach.
         return std::vector<GLint>{1, 1, 1, 1};
     },
     [](const HostBindings&) { glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE); }, true, false},
    {"GL_SCISSOR_TEST", Format::kBool,
     [](std::vector<Reading>* out) {
         // The scissor test can be switched per viewport, so the readings above index 0 are named
         // "viewport". The plain glDisable in this row's restore turns it off for all of them.
         QuerySwitch<GL_SCISSOR_TEST, GL_MAX_VIEWPORTS>("GL_SCISSOR_TEST", "viewport", out);
     },
     &Off, [](const HostBindings&) { glDisable(GL_SCISSOR_TEST); }, true, false},
    {"GL_DRAW_FRAMEBUFFER_BINDING", Format::kInt,
     [](std::vector<Reading>* out) { ReadInt<GL_DRAW_FRAMEBUFFER_BINDING>("GL_DRAW_FRAMEBUFFER_BINDING", out); },
     [](const HostBindings& host) { return std::vector<GLint>{host.drawFramebuffer}; },
     [](const HostBindings& host) {
         // Goes back to the framebuffer captured from the host, not to 0, since a host may have
         // its own framebuffer bound. Draw and read have separate rows because the two bindings
         // can differ.
         glBindFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(host.drawFramebuffer));
     },
     true, true},
    {"GL_READ_FRAMEBUFFER_BINDING", Format::kInt,
     [](std::vector<Reading>* out) { ReadInt<GL_READ_FRAMEBUFFER_BINDING>("GL_READ_FRAMEBUFFER_BINDING", out); },
     [](const HostBindings& host) { return std::vector<GLint>{host.readFramebuffer}; },
     [](const HostBindings& host) {
         glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(host.readFramebuffer));
     },
     true, true},
    {"GL_VIEWPORT", Format::kInt,
     [](std::vector<Reading>* out) {
         // x, y, width and height form one reading, so a report shows the whole rectangle, for
         // example "(0, 0, 1920, 1080)".
         GLint v[4] = {0, 0, 0, 0};
         glGetIntegerv(GL_VIEWPORT, v);
         out->push_back({"GL_VIEWPORT", {v[0], v[1], v[2], v[3]}});
     },
     [](const HostBindings& host) {
         return std::vector<GLint>{host.viewport[0], host.viewport[1], host.viewport[2], host.viewport[3]};
     },
     [](const HostBindings& host) {
         glViewport(host.viewport[0], host.viewport[1], host.viewport[2], host.viewport[3]);
     },
     true, true},
    // Pixel-store alignment: outside the contract (hosts set their own before transfers),
    // read for comparisons only.
    {"GL_UNPACK_ALIGNMENT", Format::kInt,
     [](std::vector<Reading>* out) { ReadInt<GL_UNPACK_ALIGNMENT>("GL_UNPACK_ALIGNMENT", out); },
     [](const HostBindings&) { return std::vector<GLint>{4}; }, [](const HostBindings&) {}, false, false},
    {"GL_PACK_ALIGNMENT", Format::kInt,
     [](std::vector<Reading>* out) { ReadInt<GL_PACK_ALIGNMENT>("GL_PACK_ALIGNMENT", out); },
     [](const HostBindings&) { return std::vector<GLint>{4}; }, [](const HostBindings&) {}, false, false},
};

// The handler used until SetBreachHandler installs another: it prints and aborts in builds without
// NDEBUG, and is null in the others.
BreachHandler DefaultHandler() {
#ifndef NDEBUG
    return [](const std::vector<std::string>& lines) {
        for (const auto& line : lines)
            std::fprintf(stderr, "GL state contract broken after a frame: %s\n", line.c_str());
        // Comes after the loop so that every broken row is printed before the process ends.
        std::abort();
    };
#else
    // With a null handler FrameGuard::Check returns before it makes any GL query, so these builds
    // do not pay for the reads each frame.
    return nullptr;
#endif
}

// One handler for the whole process, shared by all FrameGuard objects. Null switches their check
// off; the free function Check does not look at it.
BreachHandler g_breachHandler = DefaultHandler();

}  // namespace

// Hands out the table itself, not a copy, so the pointer stays good for the life of the program.
// `count` is written without a test and must not be null.
const Entry* Entries(std::size_t* count) {
    *count = sizeof kEntries / sizeof kEntries[0];
    return kEntries;
}

// Call this before the frame binds a framebuffer or sets a viewport, as these values are what the
// rows later expect and put back. The current program is not captured here; FrameGuard::Check
// fills that field in on its own copy.
HostBindings CaptureHostBindings() {
    HostBindings h;
    h.drawFramebuffer = GetInt(GL_DRAW_FRAMEBUFFER_BINDING);
    h.readFramebuffer = GetInt(GL_READ_FRAMEBUFFER_BINDING);
    glGetIntegerv(GL_VIEWPORT, h.viewport);
    return h;
}

// Joins the values with commas and adds brackets when there is more than one: {1, 0, 1, 1} as
// kBool gives "(on, off, on, on)", {0} gives "off", and an empty list gives an empty text.
std::string FormatValues(Format format, const std::vector<GLint>& values) {
    std::string out;
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) out += ", ";
        switch (format) {
            case Format::kBool: out += values[i] ? "on" : "off"; break;
            case Format::kEnum: out += EnumName(values[i]); break;
            case Format::kInt: out += std::to_string(values[i]); break;
            case Format::kError:
                // GL_NO_ERROR and GL_ZERO are both 0, so EnumName would print the wrong one of the
                // two here.
                out += values[i] == GL_NO_ERROR ? std::string("GL_NO_ERROR") : EnumName(values[i]);
                break;
        }
    }
    return values.size() > 1 ? "(" + out + ")" : out;
}

// Runs the query of each contract row and compares every reading with the row's one expected list.
// Blending left on for draw buffer 2 gives "GL_BLEND (draw buffer 2) is on, should be off". An
// empty result means nothing differed. The pending GL error is used up by the call.
std::vector<std::string> Check(const HostBindings& host) {
    std::vector<std::string> lines;
    std::vector<Reading> readings;
    for (const Entry& e : kEntries) {
        // Passes over the sampler and pixel-store rows, whose state may differ without being a
        // breach.
        if (!e.contract) continue;
        // Queries append to the list, so readings left from the row before would be compared with
        // this row's expected values.
        readings.clear();
        e.query(&readings);
        const std::vector<GLint> want = e.expected(host);
        for (const Reading& r : readings)
            if (r.values != want)
                lines.push_back(r.name + " is " + FormatValues(e.format, r.values) + ", should be " +
                                FormatValues(e.format, want));
    }
    return lines;
}

// Resets every row in table order, including the samplers outside the contract; the pixel-store
// rows have empty restores, so alignments stay as they are. Framebuffers and viewport return to
// the values in `host`, while the program becomes 0 whatever `host.program` says.
void RestoreAll(const HostBindings& host) {
    for (const Entry& e : kEntries) e.restore(host);
    // Nothing above should raise an error, but none may be left for the next call to report.
    DrainErrors();
}

// Replaces the handler for all later checks; null turns checking by FrameGuard off.
void SetBreachHandler(BreachHandler handler) { g_breachHandler = handler; }
// Lets a caller keep the present handler and put it back after using its own for a while.
BreachHandler CurrentBreachHandler() { return g_breachHandler; }

// Meant for a moment when a program is still bound: the caller names that program, and the
// GL_CURRENT_PROGRAM row then expects it. All else is compared with the host's captured bindings
// and the fixed defaults.
void FrameGuard::Check(GLuint programInUse) const {
    // A copy, so this call reports to the handler it started with.
    const BreachHandler handler = g_breachHandler;
    if (!handler) return;
    // The program is set on a copy, which leaves host_ as it was captured for End.
    HostBindings during = host_;
    during.program = static_cast<GLint>(programInUse);
    // Qualified because the member function of the same name hides the free one inside this class.
    const std::vector<std::string> lines = glcontract::Check(during);
    if (!lines.empty()) handler(lines);
}

// Puts back the few bindings marked restoredAfterFrame. A second call does nothing, so an explicit
// End can be followed by another one without touching GL again.
void FrameGuard::End() {
    if (ended_) return;
    // Set before the test below, so the guard also counts as ended when the render has already
    // done the restoring.
    ended_ = true;
    if (restoredByRender_) return;
    // The rows to put back, picked from the table once: this runs after every frame.
    struct AfterFrame {
        // Sized for the whole table, so it has room however many rows are marked; `count` tells
        // how many entries are filled.
        void (*restore[sizeof kEntries / sizeof kEntries[0]])(const HostBindings&);
        std::size_t count = 0;
    };
    // Built at the first call and kept, which cannot go stale because kEntries is constant. Later
    // frames walk only the picked functions.
    static const AfterFrame rows = [] {
        AfterFrame r{};
        for (const Entry& e : kEntries)
            if (e.restoredAfterFrame) r.restore[r.count++] = e.restore;
        return r;
    }();
    // Runs in table order: program, active texture, vertex array, draw framebuffer, read
    // framebuffer, viewport. Other contract state, such as blending or texture bindings, is
    // checked but not reset here, so the frame's own code has to leave it at its defaults.
    for (std::size_t i = 0; i < rows.count; ++i) rows.restore[i](host_);
}

}  // namespace glcontract
