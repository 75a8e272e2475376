// Program object: compile and link with the error texts users grep for (or take the
// context's live program of the same texts), its uniforms resolved by name, and values sent
// only when the program does not hold them already.
#include "ffgl/FFGLShader.h"

#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace ffglex {
namespace {

// The link log is cut here: the message must stay one readable report.
constexpr size_t kMaxLinkLog = 1023;

// Sends one message to stdout and, on Windows, to the debugger too. The debugger copy gets a line
// break in every case, the stdout copy only when the text lacks one, so a log ending in a break
// adds no blank line.
void Report(const char* prefix, const std::string& log) {
    std::string text = prefix + log;
#if defined(_WIN32)
    OutputDebugStringA((text + "\n").c_str());
#endif
    std::fputs(text.c_str(), stdout);
    if (text.empty() || text.back() != '\n') std::fputc('\n', stdout);
    // Flushed at once, so the report is not left in the stream's buffer if the host stops soon
    // after.
    std::fflush(stdout);
}

std::string ShaderLog(GLuint shaderObject) {
    GLint length = 0;
    // GL counts the terminating zero in this length and gives 0 when there is no log. For the log
    // "abc" it reports 4: four characters are read, then the trailing zero is popped and three
    // remain.
    glGetShaderiv(shaderObject, GL_INFO_LOG_LENGTH, &length);
    std::string log(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length > 0) glGetShaderInfoLog(shaderObject, length, nullptr, &log[0]);
    if (!log.empty() && log.back() == '\0') log.pop_back();
    return log;
}

// Returns a compiled stage object that the caller must delete, or 0 after reporting the failure; a
// failed object is already deleted here.
GLuint CompileStage(GLenum stage, const std::string& text, const char* errorPrefix) {
    GLuint object = glCreateShader(stage);
    if (object == 0) {
        Report(errorPrefix, "could not create shader object");
        return 0;
    }
    const char* source = text.c_str();
    glShaderSource(object, 1, &source, nullptr);
    glCompileShader(object);
    GLint ok = GL_FALSE;
    glGetShaderiv(object, GL_COMPILE_STATUS, &ok);
    if (ok != GL_TRUE) {
        Report(errorPrefix, ShaderLog(object));
        glDeleteShader(object);
        return 0;
    }
    return object;
}

// Compiles the stages in turn and links them. An empty geometry text means the program has no
// geometry stage. On each failure path the stage objects made so far are deleted, so the caller
// gets either a linked program or 0 with nothing to release.
GLuint BuildProgram(const std::string& vs, const std::string& gs, const std::string& fs) {
    GLuint vertex = CompileStage(GL_VERTEX_SHADER, vs, "Vertex Shader error: ");
    if (vertex == 0) return 0;
    GLuint geometry = 0;
    if (!gs.empty()) {
        geometry = CompileStage(GL_GEOMETRY_SHADER, gs, "Geometry Shader error: ");
        if (geometry == 0) {
            glDeleteShader(vertex);
            return 0;
        }
    }
    GLuint fragment = CompileStage(GL_FRAGMENT_SHADER, fs, "Fragment Shader error: ");
    if (fragment == 0) {
        glDeleteShader(vertex);
        if (geometry != 0) glDeleteShader(geometry);
        return 0;
    }
    GLuint program = glCreateProgram();
    if (program != 0) {
        glAttachShader(program, vertex);
        if (geometry != 0) glAttachShader(program, geometry);
        glAttachShader(program, fragment);
        glLinkProgram(program);
        GLint linked = GL_FALSE;
        glGetProgramiv(program, GL_LINK_STATUS, &linked);
        if (linked != GL_TRUE) {
            // The size passed to GL includes the terminating zero, so 1024 bytes hold at most 1023
            // characters of log and the text is terminated even when cut.
            char log[kMaxLinkLog + 1] = {0};
            glGetProgramInfoLog(program, static_cast<GLsizei>(sizeof(log)), nullptr, log);
            Report("Fragment Shader error: ", log);
            glDeleteProgram(program);
            program = 0;
        }
    }
    // The stage objects stay attached to a linked program, which deletes them with itself:
    // their texts are how the program shows what it is before another holder takes it.
    glDeleteShader(vertex);
    if (geometry != 0) glDeleteShader(geometry);
    glDeleteShader(fragment);
    return program;
}

}  // namespace

FFGLShader::~FFGLShader() { FreeGLResources(); }

FFGLShader::FFGLShader(FFGLShader&& other) noexcept { *this = std::move(other); }

// Takes over the other holder's program without compiling or linking. This holder's own program is
// let go first, and moving an object onto itself changes nothing.
FFGLShader& FFGLShader::operator=(FFGLShader&& other) noexcept {
    if (this != &other) {
        FreeGLResources();
        LinkedProgram* linked = std::exchange(other.linked_, nullptr);
        // The other holder's link pointer is already null here, so this only zeroes its program
        // name, link number and stamp; the program being moved is not let go.
        other.FreeGLResources();
        if (linked != nullptr) {
            // Handles kept for the other holder's link are not this one's.
            if (linked->lastHolder == &other) linked->lastHolder = nullptr;
            Hold(linked);
        }
    }
    return *this;
}

bool FFGLShader::Compile(const std::string& vertexText, const std::string& fragmentText) {
    return Compile(vertexText, std::string(), fragmentText);
}

bool FFGLShader::Compile(const std::string& vertexText, const std::string& geometryText,
                         const std::string& fragmentText) {
    // The old program goes before the new one is tried: after a failed compile this object holds
    // nothing, not the previous program.
    FreeGLResources();
    LinkedProgram* linked = HoldLiveProgram(vertexText, geometryText, fragmentText);
    if (linked != nullptr) {
        // No uniform listing is needed on this path: names and slots live in the shared
        // LinkedProgram, where the holder that built it put them.
        Hold(linked);
        return true;
    }
    const GLuint program = BuildProgram(vertexText, geometryText, fragmentText);
    if (program == 0) return false;
    // Must come before ResolveActiveUniforms, which reads both the program name and the linked
    // record that Hold sets.
    Hold(RegisterProgram(program, vertexText, geometryText, fragmentText));
    ResolveActiveUniforms();
    return true;
}

void FFGLShader::Hold(LinkedProgram* linked) {
    linked_ = linked;
    program_ = linked->name;
    // Each hold takes a new link number, even when the same program is taken again.
    link_ = ++links_;
    // Parameter versions are never 0, so a zero stamp matches none of them and the next
    // SendUniforms uploads every parameter value.
    stamp_ = 0;
}

void FFGLShader::ResolveActiveUniforms() {
    std::vector<std::string>& names = linked_->uniformNames;
    std::vector<Slot>& slots = linked_->slots;
    names.clear();
    slots.clear();
    GLint count = 0, longest = 0;
    glGetProgramiv(program_, GL_ACTIVE_UNIFORMS, &count);
    glGetProgramiv(program_, GL_ACTIVE_UNIFORM_MAX_LENGTH, &longest);
    // The reported longest name counts its terminating zero; the minimum of 1 keeps the buffer
    // usable when there are no uniforms.
    std::vector<char> name(static_cast<size_t>(longest > 0 ? longest : 1) + 1, '\0');
    for (GLint i = 0; i < count; ++i) {
        GLsizei length = 0;
        GLint size = 0;
        GLenum type = 0;
        glGetActiveUniform(program_, static_cast<GLuint>(i), static_cast<GLsizei>(name.size()), &length, &size, &type,
                           name.data());
        std::string text(name.data(), static_cast<size_t>(length));
        const GLint location = glGetUniformLocation(program_, text.c_str());
        if (location < 0) continue;  // block members and built-ins have no location
        // An array is listed as "name[0]"; its first element is also set by plain "name".
        const size_t bracket = text.size() > 3 ? text.rfind("[0]") : std::string::npos;
        // Only a closing "[0]" counts. For "lights[0]" the bracket is at 6 and 6 + 3 equals the
        // size 9, so "lights" is added as well; for "s[0].x" it is at 1, and 4 is not 6, so the
        // name is added only as listed.
        if (bracket != std::string::npos && bracket + 3 == text.size()) {
            AddUniform(text.substr(0, bracket), location);
        }
        AddUniform(std::move(text), location);
    }
}

// Names and slots are parallel lists: both grow together, because a handle is the index into both.
void FFGLShader::AddUniform(std::string name, GLint location) {
    Slot slot;
    slot.location = location;
    linked_->uniformNames.push_back(std::move(name));
    linked_->slots.push_back(slot);
}

void FFGLShader::FreeGLResources() {
    // Cleared before the early return, since the move assignment relies on these resets for a
    // holder whose link is already gone.
    program_ = 0;
    link_ = 0;
    stamp_ = 0;
    if (linked_ == nullptr) return;
    LinkedProgram* linked = std::exchange(linked_, nullptr);
    // The holder's address may come back with another holder: the turn is not left to it.
    if (linked->lastHolder == this) linked->lastHolder = nullptr;
    LetGoOfProgram(linked);
}

// Handles are indices, so they stay valid when a later lookup makes the lists grow. A name GL does
// not know is kept with location -1: asking again finds it in the list and returns kNoUniform
// without another GL call.
FFGLShader::Handle FFGLShader::Resolve(const char* name) {
    if (linked_ == nullptr || name == nullptr) return kNoUniform;
    const std::vector<std::string>& names = linked_->uniformNames;
    Handle found = kNoUniform;
    for (size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) {
            found = static_cast<Handle>(i);
            break;
        }
    }
    if (found == kNoUniform) {
        // Not an active uniform under that exact name (a struct member or an array
        // element other than the first): asked of GL once, remembered with its answer.
        AddUniform(name, glGetUniformLocation(program_, name));
        // The names reference is the list AddUniform has just appended to, so the new entry is the
        // last one.
        found = static_cast<Handle>(names.size() - 1);
    }
    return linked_->slots[static_cast<size_t>(found)].location >= 0 ? found : kNoUniform;
}

GLint FFGLShader::FindUniform(const char* name) {
    const Handle u = Resolve(name);
    return u == kNoUniform ? -1 : linked_->slots[static_cast<size_t>(u)].location;
}

// Notes the value as raw words with its component count and kind, so float and integer values
// share one slot layout.
void FFGLShader::Record(Slot& u, int count, bool isInt, const std::uint32_t bits[4]) {
    u.count = count;
    u.isInt = isInt;
    std::memcpy(u.bits, bits, sizeof u.bits);
}

// Uses glUniform calls, which write to the current program, so this program must be bound.
void FFGLShader::Send(Slot& u, int count, const std::uint32_t bits[4]) {
    if (u.location < 0) return;
    TakeTurn();
    Record(u, count, false, bits);
    float v[4];
    // Copied back bit for bit: GL receives the same float patterns that were recorded.
    std::memcpy(v, bits, sizeof v);
    switch (count) {
        case 1: glUniform1f(u.location, v[0]); break;
        case 2: glUniform2f(u.location, v[0], v[1]); break;
        case 3: glUniform3f(u.location, v[0], v[1], v[2]); break;
        default: glUniform4f(u.location, v[0], v[1], v[2], v[3]); break;
    }
}

void FFGLShader::SendInt(Slot& u, int value) {
    if (u.location < 0) return;
    TakeTurn();
    // The conversion keeps the sign's bits: -1 is recorded as 0xFFFFFFFF, while GL is still given
    // the signed value.
    const std::uint32_t bits[4] = {static_cast<std::uint32_t>(value), 0, 0, 0};
    Record(u, 1, true, bits);
    glUniform1i(u.location, value);
}

// The setters by name search the name list at each call; code that runs every frame can keep the
// handle from Resolve and use SetAt.
void FFGLShader::Set(const char* name, float x) { SetAt(Resolve(name), 1, x); }
void FFGLShader::Set(const char* name, float x, float y) { SetAt(Resolve(name), 2, x, y); }
void FFGLShader::Set(const char* name, float x, float y, float z) { SetAt(Resolve(name), 3, x, y, z); }
void FFGLShader::Set(const char* name, float x, float y, float z, float w) { SetAt(Resolve(name), 4, x, y, z, w); }
void FFGLShader::SetInt(const char* name, int value) { SetIntAt(Resolve(name), value); }

void FFGLShader::SetSamplerUnit(const char* name, int unit) { SetSamplerUnit(Resolve(name), unit); }

void FFGLShader::SetSamplerUnit(Handle handle, int unit) {
    const std::uint32_t bits[4] = {static_cast<std::uint32_t>(unit), 0, 0, 0};
    Slot* u = ChangedSlot(handle, 1, true, bits);
    if (u == nullptr || u->location < 0) return;
    Record(*u, 1, true, bits);
    // Names the program explicitly, so unlike Send and SendInt it works whichever program is
    // bound.
    glProgramUniform1i(program_, u->location, unit);
}

}  // namespace ffglex
