// The registry of linked programs by context and texts, and the proof a program gives of
// itself before it is shared. No lock: the host calls every instance from its render thread.
#include "ffgl/LinkedProgram.h"

#include <algorithm>
#include <atomic>
#include <cstddef>

#include "ffgl/ContextOwned.h"
#include "platform/CurrentContext.h"

namespace ffglex {
namespace {

// Made when the library loads and gone when it unloads, like the shared targets' registry.
std::vector<LinkedProgram*> g_registry;
std::atomic<int> g_livePrograms{0};

// The attached shader's text, read back from GL.
bool ShaderTextIs(GLuint shader, const std::string& text) {
    GLint length = 0;
    glGetShaderiv(shader, GL_SHADER_SOURCE_LENGTH, &length);
    // The length counts the terminating zero; a shader given no text answers 0.
    if (length != static_cast<GLint>(text.size() + 1)) return false;
    std::string read(static_cast<size_t>(length), '\0');
    GLsizei written = 0;
    glGetShaderSource(shader, length, &written, &read[0]);
    return static_cast<size_t>(written) == text.size() && read.compare(0, text.size(), text) == 0;
}

void Unregister(LinkedProgram* program) {
    auto it = std::find(g_registry.begin(), g_registry.end(), program);
    if (it != g_registry.end()) g_registry.erase(it);
}

}  // namespace

bool ProgramShowsTexts(GLuint name, const std::string& vertex, const std::string& geometry,
                       const std::string& fragment) {
    if (name == 0 || glIsProgram(name) != GL_TRUE) return false;
    GLint linked = GL_FALSE;
    glGetProgramiv(name, GL_LINK_STATUS, &linked);
    if (linked != GL_TRUE) return false;
    GLuint shaders[4] = {0, 0, 0, 0};
    GLsizei count = 0;
    glGetAttachedShaders(name, 4, &count, shaders);
    const GLsizei stages = geometry.empty() ? 2 : 3;
    if (count != stages) return false;
    unsigned seen = 0;
    for (GLsizei i = 0; i < count; ++i) {
        GLint type = 0;
        glGetShaderiv(shaders[i], GL_SHADER_TYPE, &type);
        const std::string* text = nullptr;
        unsigned bit = 0;
        switch (type) {
            case GL_VERTEX_SHADER:
                text = &vertex;
                bit = 1u;
                break;
            case GL_GEOMETRY_SHADER:
                text = geometry.empty() ? nullptr : &geometry;
                bit = 2u;
                break;
            case GL_FRAGMENT_SHADER:
                text = &fragment;
                bit = 4u;
                break;
            default: break;
        }
        // Each stage once, with exactly the text asked for.
        if (text == nullptr || (seen & bit) != 0 || !ShaderTextIs(shaders[i], *text)) return false;
        seen |= bit;
    }
    return true;
}

LinkedProgram* HoldLiveProgram(const std::string& vertex, const std::string& geometry, const std::string& fragment) {
    void* context = platform::CurrentGLContext();
    if (context == nullptr) return nullptr;
    for (size_t i = 0; i < g_registry.size();) {
        LinkedProgram* p = g_registry[i];
        if (p->context != context || p->fragment != fragment || p->vertex != vertex || p->geometry != geometry) {
            ++i;
            continue;
        }
        // A context's address is no proof of the context: the host may have destroyed the
        // one the program was made in and made this one at the same address, where the
        // name is dead or names someone else's program.
        if (!ProgramShowsTexts(p->name, vertex, geometry, fragment)) {
            p->orphaned = true;
            g_registry.erase(g_registry.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        ++p->holders;
        return p;
    }
    return nullptr;
}

LinkedProgram* RegisterProgram(GLuint name, const std::string& vertex, const std::string& geometry,
                               const std::string& fragment) {
    LinkedProgram* p = new LinkedProgram();
    p->name = name;
    p->context = platform::CurrentGLContext();
    p->vertex = vertex;
    p->geometry = geometry;
    p->fragment = fragment;
    p->holders = 1;
    g_livePrograms.fetch_add(1);
    // Without a context to tell it by, a program is its holder's alone.
    if (p->context != nullptr) g_registry.push_back(p);
    return p;
}

void LetGoOfProgram(LinkedProgram* program) {
    if (program == nullptr || --program->holders > 0) return;
    Unregister(program);
    g_livePrograms.fetch_sub(1);
    // Program names are per context: in any other context, and in a context re-made at this
    // one's address that no longer shows the program, the number may name someone else's.
    if (!program->orphaned && MayDeleteNamesOf(program->context) &&
        ProgramShowsTexts(program->name, program->vertex, program->geometry, program->fragment)) {
        glDeleteProgram(program->name);
    }
    delete program;
}

int LiveProgramCount() { return g_livePrograms.load(); }

}  // namespace ffglex
