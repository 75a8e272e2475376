// Program object: compile and link with the error texts users grep for (or take the
// context's live program of the same texts), uniform lookups cached per name, and values
// sent only when the program does not hold them already.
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

// The prefix must bring its own trailing space. A line break goes to stdout just when the text
// lacks one.
void Report(const char* prefix, const std::string& log) {
    std::string text = prefix + log;
#if defined(_WIN32)
    OutputDebugStringA((text + "\n").c_str());
#endif
    std::fputs(text.c_str(), stdout);
    if (text.empty() || text.back() != '\n') std::fputc('\n', stdout);
    std::fflush(stdout);
}

// GL counts the terminating zero in the log length, so the string is sized for it and the zero is
// popped afterwards: a reported length of 1 ends as an empty string.
std::string ShaderLog(GLuint shaderObject) {
    GLint length = 0;
    glGetShaderiv(shaderObject, GL_INFO_LOG_LENGTH, &length);
    std::string log(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length > 0) glGetShaderInfoLog(shaderObject, length, nullptr, &log[0]);
    if (!log.empty() && log.back() == '\0') log.pop_back();
    return log;
}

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

// An empty gs means no geometry stage. The early returns delete the stages compiled so far, and
// CompileStage deletes the one that failed, so a result of 0 leaves no GL object behind.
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

FFGLShader& FFGLShader::operator=(FFGLShader&& other) noexcept {
    if (this != &other) {
        FreeGLResources();
        program_ = std::exchange(other.program_, 0);
        linked_ = std::exchange(other.linked_, nullptr);
        // Handles are indexes into the shared record, which moves along by pointer, so the
        // remembered lookups stay valid in the new holder.
        for (int i = 0; i < kSeenSlots; ++i) {
            seen_[i] = std::exchange(other.seen_[i], Seen{});
        }
        // Lists point at their holder: the moved program starts them over.
        lists_.clear();
        other.lists_.clear();
        nextList_ = 0;
        other.nextList_ = 0;
    }
    return *this;
}

bool FFGLShader::Compile(const std::string& vertexText, const std::string& fragmentText) {
    return Compile(vertexText, std::string(), fragmentText);
}

bool FFGLShader::Compile(const std::string& vertexText, const std::string& geometryText,
                         const std::string& fragmentText) {
    // Letting go first means a failed compile leaves this object not ready, even if it held a
    // working program before.
    FreeGLResources();
    LinkedProgram* linked = HoldLiveProgram(vertexText, geometryText, fragmentText);
    if (linked == nullptr) {
        const GLuint program = BuildProgram(vertexText, geometryText, fragmentText);
        if (program == 0) return false;
        linked = RegisterProgram(program, vertexText, geometryText, fragmentText);
        // Both members must be set before ResolveActiveUniforms, which reads the program's name
        // and fills the tables of the shared record.
        linked_ = linked;
        program_ = program;
        ResolveActiveUniforms();
        return true;
    }
    // A program taken over already has its tables filled by the holder that linked it; resolving
    // again would clear the recorded values and the names under the other holders' handles.
    linked_ = linked;
    program_ = linked->name;
    return true;
}

void FFGLShader::ResolveActiveUniforms() {
    std::vector<std::string>& names = linked_->uniformNames;
    std::vector<Slot>& slots = linked_->slots;
    names.clear();
    slots.clear();
    GLint count = 0, longest = 0;
    glGetProgramiv(program_, GL_ACTIVE_UNIFORMS, &count);
    glGetProgramiv(program_, GL_ACTIVE_UNIFORM_MAX_LENGTH, &longest);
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
        // For gain[0] the bracket is at 4 and 4 + 3 equals the length 7, so gain is entered before
        // gain[0]. For lights[0].color the bracket is at 6, and 9 is not 15, so just the full name
        // is entered.
        if (bracket != std::string::npos && bracket + 3 == text.size()) {
            AddUniform(text.substr(0, bracket), location);
        }
        AddUniform(std::move(text), location);
    }
}

// The two vectors grow together: a handle is a uniform's index in both. Appending keeps earlier
// handles valid, but a Slot reference must not be held across this call, because the vector can
// move.
void FFGLShader::AddUniform(std::string name, GLint location) {
    Slot slot;
    slot.location = location;
    linked_->uniformNames.push_back(std::move(name));
    linked_->slots.push_back(slot);
}

// The remembered handles belong to the program being let go and would pick unrelated slots of the
// next one. NameList references handed out earlier end here too.
void FFGLShader::ForgetLookups() {
    for (Seen& s : seen_) s = Seen{};
    lists_.clear();
    nextList_ = 0;
}

// May be called repeatedly: linked_ is null after the first call. It is cleared before the hold is
// given up, since the record may go with its last holder.
void FFGLShader::FreeGLResources() {
    ForgetLookups();
    program_ = 0;
    if (linked_ == nullptr) return;
    LinkedProgram* linked = std::exchange(linked_, nullptr);
    // The holder's address may come back with another holder: the turn is not left to it.
    if (linked->lastHolder == this) linked->lastHolder = nullptr;
    LetGoOfProgram(linked);
}

// Needs a non-null linked_, which TakeTurn has checked. The handles in the lists stay right, as
// the program is the same; just the notes about its values are void.
void FFGLShader::TakeTurnFromAnother() {
    linked_->lastHolder = this;
    for (NameList& list : lists_) list.stamp = 0;
}

// Searches this holder's table by text address, then the shared record's names, then asks GL.
// Needs a ready program and a non-null name, as Resolve ensures.
FFGLShader::Handle FFGLShader::Lookup(const char* name) {
    const std::vector<std::string>& names = linked_->uniformNames;
    const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(name);
    // The low three address bits are dropped before the modulo: 0x1408 >> 3 is 641, and 641 % 128
    // gives home slot 1. Probing runs on from there and wraps at the end.
    const int first = static_cast<int>((address >> 3) % kSeenSlots);
    int freeSlot = -1;
    for (int probe = 0; probe < kSeenSlots; ++probe) {
        Seen& s = seen_[(first + probe) % kSeenSlots];
        if (s.text == name) {
            // The same address may hold another text now (a caller's reused buffer).
            const char* known = s.uniform >= 0 ? names[static_cast<size_t>(s.uniform)].c_str() : nullptr;
            if (known != nullptr && std::strcmp(known, name) == 0) return s.uniform;
            freeSlot = (first + probe) % kSeenSlots;
            break;
        }
        // An empty slot ends the search: entries are overwritten singly but emptied all together,
        // so a known address cannot lie beyond a gap.
        if (s.text == nullptr) {
            freeSlot = (first + probe) % kSeenSlots;
            break;
        }
    }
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
        // names refers to the shared vector, which AddUniform has just extended, so its last index
        // is the new handle.
        found = static_cast<Handle>(names.size() - 1);
    }
    if (freeSlot < 0) freeSlot = first;  // full: the newest name takes its home slot
    seen_[freeSlot] = Seen{name, found};
    return found;
}

// Lookup returns an entry even for a name GL does not know; its negative location is turned into
// kNoUniform here, so callers need not look into the slot.
FFGLShader::Handle FFGLShader::Resolve(const char* name) {
    if (linked_ == nullptr || name == nullptr) return kNoUniform;
    const Handle u = Lookup(name);
    return linked_->slots[static_cast<size_t>(u)].location >= 0 ? u : kNoUniform;
}

GLint FFGLShader::FindUniform(const char* name) {
    const Handle u = Resolve(name);
    return u == kNoUniform ? -1 : linked_->slots[static_cast<size_t>(u)].location;
}

// Null names make At resolve a non-null name anew. The handles need kNoUniform written in, because
// their initial 0 would be a valid handle.
void FFGLShader::NameList::Reset(FFGLShader* owner, const void* key) {
    owner_ = owner;
    key_ = key;
    stamp = 0;
    for (int i = 0; i < kListEntries; ++i) {
        names_[i] = nullptr;
        handles_[i] = kNoUniform;
    }
}

// An index outside 0 to 47 still gets its handle, but it is not kept, so At comes back here for it
// every time.
FFGLShader::Handle FFGLShader::NameList::Resolve(int index, const char* name) {
    const Handle handle = owner_ != nullptr ? owner_->Resolve(name) : kNoUniform;
    if (index >= 0 && index < kListEntries && name != nullptr) {
        names_[index] = name;
        handles_[index] = handle;
    }
    return handle;
}

FFGLShader::NameList& FFGLShader::NewList(const void* key) {
    if (lists_.size() < static_cast<size_t>(kLists)) {
        lists_.reserve(kLists);  // lists handed out never move
        lists_.emplace_back();
        lists_.back().Reset(this, key);
        return lists_.back();
    }
    // With all six lists in use they are recycled in rotation, 0 to 5 and then 0 again; a
    // reference kept under the earlier key now serves the new one.
    NameList& list = lists_[static_cast<size_t>(nextList_)];
    nextList_ = (nextList_ + 1) % kLists;
    list.Reset(this, key);
    return list;
}

// The type flag is kept beside the words because integer 0 and float 0.0 are both all zero bits,
// yet go out through different GL calls.
void FFGLShader::Record(Slot& u, int count, bool isInt, const std::uint32_t bits[4]) {
    u.count = count;
    u.isInt = isInt;
    std::memcpy(u.bits, bits, sizeof u.bits);
}

bool FFGLShader::Changed(Slot& u, int count, bool isInt, const std::uint32_t bits[4]) {
    if (u.count == count && u.isInt == isInt && std::memcmp(u.bits, bits, sizeof u.bits) == 0) return false;
    Record(u, count, isInt, bits);
    return true;
}

void FFGLShader::Send(Slot& u, int count, const std::uint32_t bits[4]) {
    if (u.location < 0) return;
    TakeTurn();
    Record(u, count, false, bits);
    float v[4];
    std::memcpy(v, bits, sizeof v);
    switch (count) {
        case 1: glUniform1f(u.location, v[0]); break;
        case 2: glUniform2f(u.location, v[0], v[1]); break;
        case 3: glUniform3f(u.location, v[0], v[1], v[2]); break;
        default: glUniform4f(u.location, v[0], v[1], v[2], v[3]); break;
    }
}

// A negative value is kept as its unsigned equivalent, the form SetIntAt compares: -1 is recorded
// as 0xFFFFFFFF.
void FFGLShader::SendInt(Slot& u, int value) {
    if (u.location < 0) return;
    TakeTurn();
    const std::uint32_t bits[4] = {static_cast<std::uint32_t>(value), 0, 0, 0};
    Record(u, 1, true, bits);
    glUniform1i(u.location, value);
}

// A name without a location resolves to -1, which becomes a huge index in SetAt and SetIntAt and
// fails their range test, so setting an unknown uniform does nothing.
void FFGLShader::Set(const char* name, float x) { SetAt(Resolve(name), 1, x); }
void FFGLShader::Set(const char* name, float x, float y) { SetAt(Resolve(name), 2, x, y); }
void FFGLShader::Set(const char* name, float x, float y, float z) { SetAt(Resolve(name), 3, x, y, z); }
void FFGLShader::Set(const char* name, float x, float y, float z, float w) { SetAt(Resolve(name), 4, x, y, z, w); }
void FFGLShader::SetInt(const char* name, int value) { SetIntAt(Resolve(name), value); }

void FFGLShader::SetSamplerUnit(const char* name, int unit) { SetSamplerUnit(Resolve(name), unit); }

// The sign is tested before the cast to an unsigned index. Changed records the unit as it
// compares, so asking for the same unit again ends without a GL call.
void FFGLShader::SetSamplerUnit(Handle handle, int unit) {
    if (handle < 0 || linked_ == nullptr || static_cast<size_t>(handle) >= linked_->slots.size()) return;
    Slot& u = linked_->slots[static_cast<size_t>(handle)];
    std::uint32_t bits[4] = {static_cast<std::uint32_t>(unit), 0, 0, 0};
    if (!Changed(u, 1, true, bits)) return;
    glProgramUniform1i(program_, u.location, unit);
}

}  // namespace ffglex
