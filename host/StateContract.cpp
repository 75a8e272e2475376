// Captures, compares and restores the GL state of the host/plug-in contract.
#include "host/StateContract.h"

#include <cstdio>
#include <map>
#include <ostream>

namespace host {
namespace {

using Format = StateEntry::Format;

// A cube-map-array or multisample query only makes sense on contexts that have them; every
// target listed here exists in OpenGL 4.1 core.
struct TextureTarget {
    // Passed to glBindTexture when RestoreContractState clears the unit. The binding enum beside
    // it is what CaptureState queries, and the name labels the entry in both the captured and the
    // expected snapshot.
    GLenum target;
    GLenum binding;
    const char* bindingName;
};
// CaptureState, ContractState and RestoreContractState all walk this table, so a new row is read,
// expected to be 0 and unbound without further edits. Each row costs one query and one bind per
// texture unit.
constexpr TextureTarget kTextureTargets[] = {
    {GL_TEXTURE_1D, GL_TEXTURE_BINDING_1D, "GL_TEXTURE_BINDING_1D"},
    {GL_TEXTURE_2D, GL_TEXTURE_BINDING_2D, "GL_TEXTURE_BINDING_2D"},
    {GL_TEXTURE_3D, GL_TEXTURE_BINDING_3D, "GL_TEXTURE_BINDING_3D"},
    {GL_TEXTURE_1D_ARRAY, GL_TEXTURE_BINDING_1D_ARRAY, "GL_TEXTURE_BINDING_1D_ARRAY"},
    {GL_TEXTURE_2D_ARRAY, GL_TEXTURE_BINDING_2D_ARRAY, "GL_TEXTURE_BINDING_2D_ARRAY"},
    {GL_TEXTURE_RECTANGLE, GL_TEXTURE_BINDING_RECTANGLE, "GL_TEXTURE_BINDING_RECTANGLE"},
    {GL_TEXTURE_CUBE_MAP, GL_TEXTURE_BINDING_CUBE_MAP, "GL_TEXTURE_BINDING_CUBE_MAP"},
    {GL_TEXTURE_CUBE_MAP_ARRAY, GL_TEXTURE_BINDING_CUBE_MAP_ARRAY, "GL_TEXTURE_BINDING_CUBE_MAP_ARRAY"},
    {GL_TEXTURE_BUFFER, GL_TEXTURE_BINDING_BUFFER, "GL_TEXTURE_BINDING_BUFFER"},
    {GL_TEXTURE_2D_MULTISAMPLE, GL_TEXTURE_BINDING_2D_MULTISAMPLE, "GL_TEXTURE_BINDING_2D_MULTISAMPLE"},
    {GL_TEXTURE_2D_MULTISAMPLE_ARRAY, GL_TEXTURE_BINDING_2D_MULTISAMPLE_ARRAY,
     "GL_TEXTURE_BINDING_2D_MULTISAMPLE_ARRAY"},
};

// Same layout as TextureTarget, but these bindings belong to the context rather than to a texture
// unit, so each is read and cleared once.
struct BufferTarget {
    GLenum target;
    GLenum binding;
    const char* bindingName;
};
// The element array binding belongs to the bound vertex array and is handled apart.
constexpr BufferTarget kBufferTargets[] = {
    {GL_ARRAY_BUFFER, GL_ARRAY_BUFFER_BINDING, "GL_ARRAY_BUFFER_BINDING"},
    {GL_UNIFORM_BUFFER, GL_UNIFORM_BUFFER_BINDING, "GL_UNIFORM_BUFFER_BINDING"},
    {GL_PIXEL_PACK_BUFFER, GL_PIXEL_PACK_BUFFER_BINDING, "GL_PIXEL_PACK_BUFFER_BINDING"},
    {GL_PIXEL_UNPACK_BUFFER, GL_PIXEL_UNPACK_BUFFER_BINDING, "GL_PIXEL_UNPACK_BUFFER_BINDING"},
    {GL_DRAW_INDIRECT_BUFFER, GL_DRAW_INDIRECT_BUFFER_BINDING, "GL_DRAW_INDIRECT_BUFFER_BINDING"},
    {GL_TRANSFORM_FEEDBACK_BUFFER, GL_TRANSFORM_FEEDBACK_BUFFER_BINDING,
     "GL_TRANSFORM_FEEDBACK_BUFFER_BINDING"},
    {GL_COPY_READ_BUFFER, GL_COPY_READ_BUFFER_BINDING, "GL_COPY_READ_BUFFER_BINDING"},
    {GL_COPY_WRITE_BUFFER, GL_COPY_WRITE_BUFFER_BINDING, "GL_COPY_WRITE_BUFFER_BINDING"},
    // glGet of the target enum itself gives the buffer bound to the texture-buffer target.
    {GL_TEXTURE_BUFFER, GL_TEXTURE_BUFFER, "GL_TEXTURE_BUFFER (buffer binding)"},
};

struct Capability {
    GLenum cap;
    const char* name;
};
// Plain on/off switches that the contract wants off. Blending and the scissor test are missing
// here because they also have a state per draw buffer or per viewport, and are read with an index
// further down.
constexpr Capability kOffCapabilities[] = {
    {GL_CULL_FACE, "GL_CULL_FACE"},
    {GL_DEPTH_TEST, "GL_DEPTH_TEST"},
    {GL_STENCIL_TEST, "GL_STENCIL_TEST"},
};

// Guards against a driver reporting absurd limits; the loops below stay bounded.
constexpr GLint kMaxUnitsChecked = 256;
// Shared by the uniform and transform feedback slots, the draw buffers and the viewports. The
// captured and the expected list must apply the same cap, or one would hold entries that the other
// lacks.
constexpr GLint kMaxIndexedChecked = 128;
// glGetError hands back one recorded error per call, so clearing takes a loop. The bound ends that
// loop even if the driver keeps answering with an error.
constexpr int kMaxErrorDrain = 64;

// For states with a single value. A pname that returns several, such as GL_VIEWPORT, would write
// past v and needs its own array. If the query fails, v stays 0.
GLint GetInt(GLenum pname) {
    GLint v = 0;
    glGetIntegerv(pname, &v);
    return v;
}

// Clamps a driver limit to 0..cap for use as a loop count. With a cap of 256, a reported 96 stays
// 96, 1000 becomes 256 and -1 becomes 0, which skips the loop.
GLint Limit(GLenum pname, GLint cap) {
    GLint v = GetInt(pname);
    if (v < 0) v = 0;
    return v < cap ? v : cap;
}

// Turns an enum value into text for the report lines. Zero comes out as "GL_ZERO", which suits
// blend factors but not error codes, so FormatValues handles GL_NO_ERROR, also 0, before calling
// this.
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
    // Texture unit enums are consecutive, so the unit number is the distance from GL_TEXTURE0:
    // 0x84C3 - 0x84C0 gives "GL_TEXTURE3".
    if (v >= static_cast<GLint>(GL_TEXTURE0) && v < static_cast<GLint>(GL_TEXTURE0) + kMaxUnitsChecked)
        return "GL_TEXTURE" + std::to_string(v - static_cast<GLint>(GL_TEXTURE0));
    // Room for "0x", the eight hex digits of a 32-bit value and the terminator, 11 characters in
    // all. Values with no name above are still reported this way, for example 0x0405.
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%04X", static_cast<unsigned>(v));
    return buf;
}

// Only the format of e is used; the values come separately, so CompareStates can print the found
// values in the format of the expected entry. Four kBool values 1, 0, 1, 1 become "(on, off, on,
// on)", a single value gets no brackets, and an empty list gives an empty string.
std::string FormatValues(const StateEntry& e, const std::vector<GLint>& values) {
    std::string out;
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) out += ", ";
        switch (e.format) {
            case Format::kBool: out += values[i] ? "on" : "off"; break;
            case Format::kEnum: out += EnumName(values[i]); break;
            case Format::kInt: out += std::to_string(values[i]); break;
            case Format::kError:
                out += values[i] == GL_NO_ERROR ? std::string("GL_NO_ERROR") : EnumName(values[i]);
                break;
        }
    }
    return values.size() > 1 ? "(" + out + ")" : out;
}

// Entries keep the order in which they are added, and CompareStates reports in the order of the
// expected snapshot. The name is the key that matches two snapshots, so it must be unique within
// one and spelled the same in both.
void Add(GLStateSnapshot& s, std::string name, Format f, std::vector<GLint> values) {
    s.entries.push_back(StateEntry{std::move(name), f, std::move(values)});
}

// Builds names such as "GL_TEXTURE_BINDING_2D on unit 3". CaptureState and ContractState both go
// through here, which keeps their keys identical.
std::string UnitName(const char* what, GLint unit) {
    return std::string(what) + " on unit " + std::to_string(unit);
}

// Builds names such as "GL_BLEND (draw buffer 2)". The kind tells what the index counts, since
// buffer slots, draw buffers and viewports all use this form.
std::string IndexedName(const char* what, const char* kind, GLint i) {
    return std::string(what) + " (" + kind + " " + std::to_string(i) + ")";
}

// GLEW leaves a function pointer null when the driver does not supply the function. CaptureState
// and ContractState ask the same question, so the per-draw-buffer entries are either in both
// snapshots or in neither.
bool HasBlendIndexed() { return glIsEnabledi != nullptr && glGetIntegeri_v != nullptr; }

}  // namespace

// Linear search that returns the first match, or null when the state was not captured. The pointer
// refers into entries and is valid only until that vector is changed or destroyed.
const StateEntry* GLStateSnapshot::Find(const std::string& name) const {
    for (const auto& e : entries)
        if (e.name == name) return &e;
    return nullptr;
}

// Has to run before the plug-in is called: the result is what the contract later expects to find
// again, so a capture taken afterwards would accept whatever the plug-in left behind.
HostBindings CaptureHostBindings() {
    HostBindings h;
    h.drawFramebuffer = GetInt(GL_DRAW_FRAMEBUFFER_BINDING);
    h.readFramebuffer = GetInt(GL_READ_FRAMEBUFFER_BINDING);
    glGetIntegerv(GL_VIEWPORT, h.viewport);
    return h;
}

// Needs a current context. The order matters in two places: the error is read before any other GL
// call, and the active unit is saved before the loop over the units changes it.
GLStateSnapshot CaptureState() {
    GLStateSnapshot s;
    // First, before any query of ours could disturb it.
    Add(s, "pending GL error", Format::kError, {static_cast<GLint>(glGetError())});
    // Later errors are the plug-in's too (GL keeps only some); drain them so the next
    // call starts clean.
    for (int i = 0; i < kMaxErrorDrain && glGetError() != GL_NO_ERROR; ++i) {
    }

    Add(s, "GL_CURRENT_PROGRAM", Format::kInt, {GetInt(GL_CURRENT_PROGRAM)});
    // Kept in a local because it is needed twice: reported as the plug-in left it, and set again
    // after the unit loop.
    const GLint activeTexture = GetInt(GL_ACTIVE_TEXTURE);
    Add(s, "GL_ACTIVE_TEXTURE", Format::kEnum, {activeTexture});
    // Also decides below whether the element array binding can be read as the context's own.
    const GLint vao = GetInt(GL_VERTEX_ARRAY_BINDING);
    Add(s, "GL_VERTEX_ARRAY_BINDING", Format::kInt, {vao});

    const GLint units = Limit(GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS, kMaxUnitsChecked);
    for (GLint u = 0; u < units; ++u) {
        // Texture and sampler binding queries answer for the active unit, so each unit has to be
        // selected before it is read. With 80 units and 11 targets plus the sampler, this makes
        // 960 entries.
        glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(u));
        for (const auto& t : kTextureTargets)
            Add(s, UnitName(t.bindingName, u), Format::kInt, {GetInt(t.binding)});
        // ContractState has no entry for samplers, so this one shows up when two captures are
        // compared, not in CheckContract.
        Add(s, UnitName("GL_SAMPLER_BINDING", u), Format::kInt, {GetInt(GL_SAMPLER_BINDING)});
    }
    // Without this the capture itself would leave the last unit active and so break the contract
    // it is there to check.
    glActiveTexture(static_cast<GLenum>(activeTexture));

    for (const auto& b : kBufferTargets) Add(s, b.bindingName, Format::kInt, {GetInt(b.binding)});
    // With a vertex array bound this would read that array's element buffer, which is not
    // the host's business; the vertex array itself is already reported.
    if (vao == 0)
        Add(s, "GL_ELEMENT_ARRAY_BUFFER_BINDING (vertex array 0)", Format::kInt,
            {GetInt(GL_ELEMENT_ARRAY_BUFFER_BINDING)});
    // The indexed slots are separate from the generic GL_UNIFORM_BUFFER_BINDING read from the
    // table above: clearing the generic binding leaves a buffer in a slot, so each slot needs its
    // own query.
    const GLint uboSlots = Limit(GL_MAX_UNIFORM_BUFFER_BINDINGS, kMaxIndexedChecked);
    for (GLint i = 0; i < uboSlots; ++i) {
        GLint v = 0;
        glGetIntegeri_v(GL_UNIFORM_BUFFER_BINDING, static_cast<GLuint>(i), &v);
        Add(s, IndexedName("GL_UNIFORM_BUFFER_BINDING", "index", i), Format::kInt, {v});
    }
    // These slots belong to the transform feedback object that is bound at this moment, whose name
    // is reported after them.
    const GLint tfSlots = Limit(GL_MAX_TRANSFORM_FEEDBACK_BUFFERS, kMaxIndexedChecked);
    for (GLint i = 0; i < tfSlots; ++i) {
        GLint v = 0;
        glGetIntegeri_v(GL_TRANSFORM_FEEDBACK_BUFFER_BINDING, static_cast<GLuint>(i), &v);
        Add(s, IndexedName("GL_TRANSFORM_FEEDBACK_BUFFER_BINDING", "index", i), Format::kInt, {v});
    }
    Add(s, "GL_TRANSFORM_FEEDBACK_BINDING", Format::kInt, {GetInt(GL_TRANSFORM_FEEDBACK_BINDING)});

    // Two slots because a compatibility context returns a front and a back mode; a single GLint
    // would be overrun there.
    GLint polygonMode[2] = {0, 0};
    glGetIntegerv(GL_POLYGON_MODE, polygonMode);
    // Core contexts have one mode for both faces; some drivers fill only the first slot.
    Add(s, "GL_POLYGON_MODE", Format::kEnum, {polygonMode[0]});
    for (const auto& c : kOffCapabilities)
        Add(s, c.name, Format::kBool, {glIsEnabled(c.cap) ? 1 : 0});
    Add(s, "GL_FRONT_FACE", Format::kEnum, {GetInt(GL_FRONT_FACE)});
    GLboolean depthMask = GL_TRUE;
    // Read as a boolean and stored as 1 or 0, so that it compares equal to the on and off values
    // of ContractState.
    glGetBooleanv(GL_DEPTH_WRITEMASK, &depthMask);
    Add(s, "GL_DEPTH_WRITEMASK", Format::kBool, {depthMask ? 1 : 0});

    const GLint drawBuffers = Limit(GL_MAX_DRAW_BUFFERS, kMaxIndexedChecked);
    // The queries without an index answer for draw buffer 0, which is why the indexed loop below
    // starts at 1.
    Add(s, "GL_BLEND", Format::kBool, {glIsEnabled(GL_BLEND) ? 1 : 0});
    Add(s, "GL_BLEND_EQUATION_RGB", Format::kEnum, {GetInt(GL_BLEND_EQUATION_RGB)});
    Add(s, "GL_BLEND_EQUATION_ALPHA", Format::kEnum, {GetInt(GL_BLEND_EQUATION_ALPHA)});
    Add(s, "GL_BLEND_SRC_RGB", Format::kEnum, {GetInt(GL_BLEND_SRC_RGB)});
    Add(s, "GL_BLEND_SRC_ALPHA", Format::kEnum, {GetInt(GL_BLEND_SRC_ALPHA)});
    Add(s, "GL_BLEND_DST_RGB", Format::kEnum, {GetInt(GL_BLEND_DST_RGB)});
    Add(s, "GL_BLEND_DST_ALPHA", Format::kEnum, {GetInt(GL_BLEND_DST_ALPHA)});
    GLboolean mask[4] = {GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE};
    glGetBooleanv(GL_COLOR_WRITEMASK, mask);
    Add(s, "GL_COLOR_WRITEMASK", Format::kBool, {mask[0], mask[1], mask[2], mask[3]});
    if (HasBlendIndexed()) {
        // Draw buffers above 0 carry their own blend and mask state (glEnablei, glColorMaski).
        for (GLint i = 1; i < drawBuffers; ++i) {
            const GLuint ui = static_cast<GLuint>(i);
            Add(s, IndexedName("GL_BLEND", "draw buffer", i), Format::kBool,
                {glIsEnabledi(GL_BLEND, ui) ? 1 : 0});
            // Each pair holds the RGB value first and the alpha value second. ContractState builds
            // its pairs the same way, and CompareStates compares them position by position.
            GLint eq[2] = {0, 0}, src[2] = {0, 0}, dst[2] = {0, 0};
            glGetIntegeri_v(GL_BLEND_EQUATION_RGB, ui, &eq[0]);
            glGetIntegeri_v(GL_BLEND_EQUATION_ALPHA, ui, &eq[1]);
            glGetIntegeri_v(GL_BLEND_SRC_RGB, ui, &src[0]);
            glGetIntegeri_v(GL_BLEND_SRC_ALPHA, ui, &src[1]);
            glGetIntegeri_v(GL_BLEND_DST_RGB, ui, &dst[0]);
            glGetIntegeri_v(GL_BLEND_DST_ALPHA, ui, &dst[1]);
            Add(s, IndexedName("GL_BLEND_EQUATION", "draw buffer", i), Format::kEnum, {eq[0], eq[1]});
            Add(s, IndexedName("GL_BLEND_SRC", "draw buffer", i), Format::kEnum, {src[0], src[1]});
            Add(s, IndexedName("GL_BLEND_DST", "draw buffer", i), Format::kEnum, {dst[0], dst[1]});
            GLboolean m[4] = {GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE};
            glGetBooleani_v(GL_COLOR_WRITEMASK, ui, m);
            Add(s, IndexedName("GL_COLOR_WRITEMASK", "draw buffer", i), Format::kBool,
                {m[0], m[1], m[2], m[3]});
        }
    }

    Add(s, "GL_SCISSOR_TEST", Format::kBool, {glIsEnabled(GL_SCISSOR_TEST) ? 1 : 0});
    // The scissor test has one switch per viewport. The query without an index covers viewport 0,
    // so the loop starts at 1.
    const GLint viewports = Limit(GL_MAX_VIEWPORTS, kMaxIndexedChecked);
    for (GLint i = 1; i < viewports; ++i)
        Add(s, IndexedName("GL_SCISSOR_TEST", "viewport", i), Format::kBool,
            {glIsEnabledi(GL_SCISSOR_TEST, static_cast<GLuint>(i)) ? 1 : 0});

    Add(s, "GL_DRAW_FRAMEBUFFER_BINDING", Format::kInt, {GetInt(GL_DRAW_FRAMEBUFFER_BINDING)});
    Add(s, "GL_READ_FRAMEBUFFER_BINDING", Format::kInt, {GetInt(GL_READ_FRAMEBUFFER_BINDING)});
    GLint viewport[4] = {0, 0, 0, 0};
    glGetIntegerv(GL_VIEWPORT, viewport);
    Add(s, "GL_VIEWPORT", Format::kInt, {viewport[0], viewport[1], viewport[2], viewport[3]});

    // The pixel store values are extra: ContractState does not list them, so CheckContract passes
    // over them, while a comparison of two captures reports a change.
    Add(s, "GL_UNPACK_ALIGNMENT", Format::kInt, {GetInt(GL_UNPACK_ALIGNMENT)});
    Add(s, "GL_PACK_ALIGNMENT", Format::kInt, {GetInt(GL_PACK_ALIGNMENT)});
    return s;
}

// Builds the expected side under the same names as CaptureState. It reads driver limits to know
// how many entries to make, so it needs the same current context as the capture.
GLStateSnapshot ContractState(const HostBindings& host) {
    GLStateSnapshot s;
    const GLint zero = 0, on = 1, off = 0;
    Add(s, "pending GL error", Format::kError, {static_cast<GLint>(GL_NO_ERROR)});
    Add(s, "GL_CURRENT_PROGRAM", Format::kInt, {zero});
    Add(s, "GL_ACTIVE_TEXTURE", Format::kEnum, {static_cast<GLint>(GL_TEXTURE0)});
    Add(s, "GL_VERTEX_ARRAY_BINDING", Format::kInt, {zero});
    const GLint units = Limit(GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS, kMaxUnitsChecked);
    for (GLint u = 0; u < units; ++u)
        for (const auto& t : kTextureTargets) Add(s, UnitName(t.bindingName, u), Format::kInt, {zero});
    for (const auto& b : kBufferTargets) Add(s, b.bindingName, Format::kInt, {zero});
    // Listed whether or not a vertex array is bound, because this function does not look at the
    // current bindings. CompareStates skips the entry when the capture left it out.
    Add(s, "GL_ELEMENT_ARRAY_BUFFER_BINDING (vertex array 0)", Format::kInt, {zero});
    const GLint uboSlots = Limit(GL_MAX_UNIFORM_BUFFER_BINDINGS, kMaxIndexedChecked);
    for (GLint i = 0; i < uboSlots; ++i)
        Add(s, IndexedName("GL_UNIFORM_BUFFER_BINDING", "index", i), Format::kInt, {zero});
    const GLint tfSlots = Limit(GL_MAX_TRANSFORM_FEEDBACK_BUFFERS, kMaxIndexedChecked);
    for (GLint i = 0; i < tfSlots; ++i)
        Add(s, IndexedName("GL_TRANSFORM_FEEDBACK_BUFFER_BINDING", "index", i), Format::kInt, {zero});
    Add(s, "GL_TRANSFORM_FEEDBACK_BINDING", Format::kInt, {zero});
    Add(s, "GL_POLYGON_MODE", Format::kEnum, {static_cast<GLint>(GL_FILL)});
    for (const auto& c : kOffCapabilities) Add(s, c.name, Format::kBool, {off});
    Add(s, "GL_FRONT_FACE", Format::kEnum, {static_cast<GLint>(GL_CCW)});
    Add(s, "GL_DEPTH_WRITEMASK", Format::kBool, {on});
    // Add with factors one and zero gives source * 1 + destination * 0, so the source replaces the
    // destination. These are the GL defaults.
    const GLint add = static_cast<GLint>(GL_FUNC_ADD), one = static_cast<GLint>(GL_ONE),
                glZero = static_cast<GLint>(GL_ZERO);
    Add(s, "GL_BLEND", Format::kBool, {off});
    Add(s, "GL_BLEND_EQUATION_RGB", Format::kEnum, {add});
    Add(s, "GL_BLEND_EQUATION_ALPHA", Format::kEnum, {add});
    Add(s, "GL_BLEND_SRC_RGB", Format::kEnum, {one});
    Add(s, "GL_BLEND_SRC_ALPHA", Format::kEnum, {one});
    Add(s, "GL_BLEND_DST_RGB", Format::kEnum, {glZero});
    Add(s, "GL_BLEND_DST_ALPHA", Format::kEnum, {glZero});
    Add(s, "GL_COLOR_WRITEMASK", Format::kBool, {on, on, on, on});
    if (HasBlendIndexed()) {
        const GLint drawBuffers = Limit(GL_MAX_DRAW_BUFFERS, kMaxIndexedChecked);
        for (GLint i = 1; i < drawBuffers; ++i) {
            Add(s, IndexedName("GL_BLEND", "draw buffer", i), Format::kBool, {off});
            Add(s, IndexedName("GL_BLEND_EQUATION", "draw buffer", i), Format::kEnum, {add, add});
            Add(s, IndexedName("GL_BLEND_SRC", "draw buffer", i), Format::kEnum, {one, one});
            Add(s, IndexedName("GL_BLEND_DST", "draw buffer", i), Format::kEnum, {glZero, glZero});
            Add(s, IndexedName("GL_COLOR_WRITEMASK", "draw buffer", i), Format::kBool, {on, on, on, on});
        }
    }
    Add(s, "GL_SCISSOR_TEST", Format::kBool, {off});
    const GLint viewports = Limit(GL_MAX_VIEWPORTS, kMaxIndexedChecked);
    for (GLint i = 1; i < viewports; ++i)
        Add(s, IndexedName("GL_SCISSOR_TEST", "viewport", i), Format::kBool, {off});
    // The host may be drawing into a framebuffer of its own, so the captured names are expected
    // here and not 0.
    Add(s, "GL_DRAW_FRAMEBUFFER_BINDING", Format::kInt, {host.drawFramebuffer});
    Add(s, "GL_READ_FRAMEBUFFER_BINDING", Format::kInt, {host.readFramebuffer});
    Add(s, "GL_VIEWPORT", Format::kInt,
        {host.viewport[0], host.viewport[1], host.viewport[2], host.viewport[3]});
    return s;
}

// Driven by the expected list: entries found only in actual are ignored, which lets a capture hold
// more than the contract asks for. An empty result means that nothing differed.
std::vector<std::string> CompareStates(const GLStateSnapshot& expected, const GLStateSnapshot& actual) {
    // Holds pointers into actual.entries, which stays unchanged for the whole call. If a name
    // occurred twice, the later entry would win.
    std::map<std::string, const StateEntry*> byName;
    for (const auto& e : actual.entries) byName[e.name] = &e;
    std::vector<std::string> lines;
    for (const auto& want : expected.entries) {
        auto it = byName.find(want.name);
        if (it == byName.end()) {
            // Only the element array binding is left out on purpose (a vertex array was
            // bound); that is reported under GL_VERTEX_ARRAY_BINDING already.
            if (want.name.rfind("GL_ELEMENT_ARRAY_BUFFER_BINDING", 0) == 0) continue;
            lines.push_back(want.name + " was not read, should be " + FormatValues(want, want.values));
            continue;
        }
        // The whole vectors are compared, so a different number of values counts as a difference
        // too. One changed component prints the full group, for example "GL_BLEND_SRC (draw buffer
        // 1) is (GL_SRC_ALPHA, GL_ONE), should be (GL_ONE, GL_ONE)".
        const StateEntry& got = *it->second;
        if (got.values != want.values)
            lines.push_back(want.name + " is " + FormatValues(want, got.values) + ", should be " +
                            FormatValues(want, want.values));
    }
    return lines;
}

// Changes nothing but the pending errors, which the capture consumes. A second call straight
// afterwards therefore no longer reports the error but still reports the other broken states.
std::vector<std::string> CheckContract(const HostBindings& host) {
    // Captured first: working out the expected list reads limits, which must not hide an error.
    const GLStateSnapshot actual = CaptureState();
    return CompareStates(ContractState(host), actual);
}

// Sets the states outright without checking which ones are wrong, so it can be called whether or
// not the contract was broken. Each texture unit alone takes 12 binds, one per target and one for
// the sampler.
void RestoreContractState(const HostBindings& host) {
    for (int i = 0; i < kMaxErrorDrain && glGetError() != GL_NO_ERROR; ++i) {
    }
    glUseProgram(0);
    const GLint units = Limit(GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS, kMaxUnitsChecked);
    for (GLint u = 0; u < units; ++u) {
        glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(u));
        for (const auto& t : kTextureTargets) glBindTexture(t.target, 0);
        glBindSampler(static_cast<GLuint>(u), 0);
    }
    // The loop leaves the last unit active, so this has to come after it.
    glActiveTexture(GL_TEXTURE0);
    // Must come before the element array buffer is unbound. That binding is stored in the bound
    // vertex array, so the other order would strip the index buffer from the plug-in's own object.
    glBindVertexArray(0);
    for (const auto& b : kBufferTargets) glBindBuffer(b.target, 0);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    // Comes before the transform feedback slots are cleared, because those belong to the bound
    // object. With the default object bound first, the plug-in's own object keeps its buffers.
    glBindTransformFeedback(GL_TRANSFORM_FEEDBACK, 0);
    const GLint uboSlots = Limit(GL_MAX_UNIFORM_BUFFER_BINDINGS, kMaxIndexedChecked);
    for (GLint i = 0; i < uboSlots; ++i) glBindBufferBase(GL_UNIFORM_BUFFER, static_cast<GLuint>(i), 0);
    const GLint tfSlots = Limit(GL_MAX_TRANSFORM_FEEDBACK_BUFFERS, kMaxIndexedChecked);
    for (GLint i = 0; i < tfSlots; ++i)
        glBindBufferBase(GL_TRANSFORM_FEEDBACK_BUFFER, static_cast<GLuint>(i), 0);
    // glBindBufferBase also sets the generic binding; clear it last.
    glBindBuffer(GL_UNIFORM_BUFFER, 0);
    glBindBuffer(GL_TRANSFORM_FEEDBACK_BUFFER, 0);
    // Core contexts accept no other face value here, which matches the single mode that
    // CaptureState reports.
    glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
    for (const auto& c : kOffCapabilities) glDisable(c.cap);
    glFrontFace(GL_CCW);
    glDepthMask(GL_TRUE);
    // The non-indexed calls set every draw buffer and every viewport at once.
    glDisable(GL_BLEND);
    glBlendEquation(GL_FUNC_ADD);
    glBlendFunc(GL_ONE, GL_ZERO);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glDisable(GL_SCISSOR_TEST);
    // Draw and read are bound separately because the host may have had two different framebuffers
    // set. GL_FRAMEBUFFER would set both to the same one.
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, static_cast<GLuint>(host.drawFramebuffer));
    glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(host.readFramebuffer));
    glViewport(host.viewport[0], host.viewport[1], host.viewport[2], host.viewport[3]);
    // Drops errors raised by the calls above, for instance by a target that the context refuses,
    // so that they are not blamed on the next plug-in call.
    for (int i = 0; i < kMaxErrorDrain && glGetError() != GL_NO_ERROR; ++i) {
    }
}

// Checks, reports, then repairs. The bindings must be those captured before the call named in the
// message. When nothing is broken it returns at once, without the cost of a restore.
bool ContractWatch::After(const std::string& call, const HostBindings& bindings) {
    const std::vector<std::string> broken = CheckContract(bindings);
    if (broken.empty()) return true;
    for (const auto& line : broken) {
        // In the tolerant mode the whole line is the key, values included but not the call.
        // "GL_BLEND is on, should be off" is printed once however many calls cause it, while the
        // same state with another wrong value is a new line and is printed too.
        if (strict_) {
            err_ << "ffglhost: GL state contract broken after " << call << ": " << line << "\n";
        } else if (reported_.insert(line).second) {
            err_ << "ffglhost: warning: GL state contract broken after " << call << ": " << line << "\n";
        }
    }
    // Counts the silent repeats as well: two states broken in the same way after each of ten calls
    // give 20 violations but two warnings.
    violations_ += broken.size();
    // Done in strict mode too, so whatever runs before the host stops, such as releasing the
    // plug-in, starts from the agreed state.
    RestoreContractState(bindings);
    return !strict_;
}

// Adds up the kinds separately. Texture 3 and buffer 3 are different objects in GL and count as
// two.
size_t LiveObjects::Total() const {
    return textures.size() + framebuffers.size() + renderbuffers.size() + buffers.size() +
           vertexArrays.size() + programs.size() + shaders.size() + queries.size() + samplers.size();
}

// GL cannot list its objects, so each name is tried against each kind: 4096 names make 36864
// queries. Names above maxName go unseen, and so do names that were generated but never bound,
// since for most kinds the object exists only from the first bind.
LiveObjects ListLiveObjects(GLuint maxName) {
    LiveObjects live;
    for (GLuint n = 1; n <= maxName; ++n) {
        if (glIsTexture(n)) live.textures.push_back(n);
        if (glIsFramebuffer(n)) live.framebuffers.push_back(n);
        if (glIsRenderbuffer(n)) live.renderbuffers.push_back(n);
        if (glIsBuffer(n)) live.buffers.push_back(n);
        if (glIsVertexArray(n)) live.vertexArrays.push_back(n);
        if (glIsProgram(n)) live.programs.push_back(n);
        if (glIsShader(n)) live.shaders.push_back(n);
        if (glIsQuery(n)) live.queries.push_back(n);
        if (glIsSampler(n)) live.samplers.push_back(n);
    }
    return live;
}

// Compares names alone, kind by kind. Objects that disappeared are not mentioned, and an empty
// result means that no new name turned up.
std::vector<std::string> NewObjects(const LiveObjects& before, const LiveObjects& after) {
    std::vector<std::string> lines;
    // Collects the names in a that are missing from b. With b = 1 2 and a = 2 5 7, names becomes "
    // 5 7" and the line "textures: 5 7"; the leading space of each name serves as the separator
    // after the colon.
    auto diff = [&lines](const char* kind, const std::vector<GLuint>& b, const std::vector<GLuint>& a) {
        std::string names;
        for (GLuint n : a) {
            bool found = false;
            // A plain scan for each name, so the work grows with the product of the two list
            // lengths.
            for (GLuint m : b) found = found || m == n;
            if (!found) names += " " + std::to_string(n);
        }
        if (!names.empty()) lines.push_back(std::string(kind) + ":" + names);
    };
    // The order of these calls fixes the order of the lines, and a kind without new names adds
    // none. A kind added to LiveObjects needs a line here, in ListLiveObjects and in Total.
    diff("textures", before.textures, after.textures);
    diff("framebuffers", before.framebuffers, after.framebuffers);
    diff("renderbuffers", before.renderbuffers, after.renderbuffers);
    diff("buffers", before.buffers, after.buffers);
    diff("vertex arrays", before.vertexArrays, after.vertexArrays);
    diff("programs", before.programs, after.programs);
    diff("shaders", before.shaders, after.shaders);
    diff("queries", before.queries, after.queries);
    diff("samplers", before.samplers, after.samplers);
    return lines;
}

}  // namespace host
