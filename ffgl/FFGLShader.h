// The program object: compiles and links GLSL texts, reports failures with the texts
// hosts and users know, resolves its uniforms when it is linked and sends a uniform's value
// only when it changed. Holders in one context that ask for the same texts share one
// program (LinkedProgram.h), and with it the record of the values it holds.
#pragma once

#include <GL/glew.h>

#include "ffgl/LinkedProgram.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace ffglex {

class FFGLShader {
public:
    FFGLShader() = default;
    ~FFGLShader();
    FFGLShader(const FFGLShader&) = delete;
    FFGLShader& operator=(const FFGLShader&) = delete;
    FFGLShader(FFGLShader&& other) noexcept;
    FFGLShader& operator=(FFGLShader&& other) noexcept;

    // Compiles and links; on failure prints "Vertex Shader error: ", "Geometry Shader
    // error: " or "Fragment Shader error: " with the driver's log and leaves no GL object.
    // A live program of the current context made from the same texts is taken instead,
    // once it has shown itself to be that program. A shader that is already ready is
    // released first.
    bool Compile(const std::string& vertexText, const std::string& fragmentText);
    bool Compile(const std::string& vertexText, const std::string& geometryText,
                 const std::string& fragmentText);
    // Drops this object's hold on the program; the program goes when its last holder does.
    void FreeGLResources();

    GLuint GetGLID() const { return program_; }
    bool IsReady() const { return program_ != 0; }
    // The number of holders of this program, this one included (0 when not ready).
    int Holders() const { return linked_ != nullptr ? linked_->holders : 0; }

    // A uniform of this program, for the setters below; kNoUniform when the program has
    // no active uniform of that name. Active uniforms are resolved when the program is
    // linked; a name asked for that is not among them is looked up once.
    using Handle = int;
    static constexpr Handle kNoUniform = -1;
    Handle Resolve(const char* name);
    // -1 when the program has no active uniform of that name.
    GLint FindUniform(const char* name);

    // The handles of names a caller sets together every frame (a pass declaration's samplers
    // and uniforms, the parameter uniforms), kept per list so that later frames look no name
    // up. A list is known by an address of the caller's choosing, an entry by its index and
    // the address of its name: names must be texts that neither move nor change while the
    // program lives (literals, a parameter's name). An entry whose name address differs from
    // the one it was resolved for is resolved again.
    class NameList {
    public:
        Handle At(int index, const char* name)
        {
            if (index >= 0 && index < kListEntries && names_[index] == name) return handles_[index];
            return Resolve(index, name);
        }
        // The handles by entry index, as last resolved (kNoUniform where none was).
        const Handle* Handles() const { return handles_; }
        // Free for the list's user to note what it last sent through the list (a version
        // of its values); 0 while the list is new, again when the program is linked anew,
        // and again when another holder of the program has set values in it since: the
        // program then holds that holder's values, whatever this one noted.
        std::uint64_t stamp = 0;

    private:
        friend class FFGLShader;
        Handle Resolve(int index, const char* name);
        void Reset(FFGLShader* owner, const void* key);

        static constexpr int kListEntries = 48;
        FFGLShader* owner_ = nullptr;
        const void* key_ = nullptr;
        const char* names_[kListEntries] = {};
        Handle handles_[kListEntries] = {};
    };
    // The list known by `key` (made empty when it is new; a holder keeps a few).
    NameList& List(const void* key)
    {
        TakeTurn();
        for (NameList& list : lists_) {
            if (list.key_ == key) return list;
        }
        return NewList(key);
    }

    // Setters act on the program current in GL: bind this program before calling them.
    // A value equal (bit for bit) to the one the program holds for that uniform, as last
    // sent by any of its holders, is not sent again.
    void Set(const char* name, float x);
    void Set(const char* name, float x, float y);
    void Set(const char* name, float x, float y, float z);
    void Set(const char* name, float x, float y, float z, float w);
    void SetInt(const char* name, int value);
    // By handle: an unchanged value (the common case, every frame) costs a few compares here.
    void SetAt(Handle u, int count, float x, float y = 0.0f, float z = 0.0f, float w = 0.0f)
    {
        if (linked_ == nullptr || static_cast<size_t>(u) >= linked_->slots.size() || count < 1 || count > 4) return;
        Slot& slot = linked_->slots[static_cast<size_t>(u)];
        // All four words are kept and compared, also those beyond `count` (callers pass 0
        // there): equal words and count mean the same value in force.
        const std::uint32_t bits[4] = {Bits(x), Bits(y), Bits(z), Bits(w)};
        if (slot.count == count && !slot.isInt && std::memcmp(slot.bits, bits, sizeof bits) == 0) {
            return;
        }
        Send(slot, count, bits);
    }
    void SetIntAt(Handle u, int value)
    {
        if (linked_ == nullptr || static_cast<size_t>(u) >= linked_->slots.size()) return;
        Slot& slot = linked_->slots[static_cast<size_t>(u)];
        const std::uint32_t bits = static_cast<std::uint32_t>(value);
        if (slot.count == 1 && slot.isInt && slot.bits[0] == bits) return;
        SendInt(slot, value);
    }
    // Points a sampler at a texture unit without binding the program (glProgramUniform).
    void SetSamplerUnit(const char* name, int unit);
    void SetSamplerUnit(Handle u, int unit);

private:
    // A uniform's location and the value the program holds for it (shared by its holders).
    using Slot = LinkedProgram::Slot;
    // Names seen before, by the address the caller passed: most callers pass the same
    // constant text every frame. A hit is still checked against the name itself.
    struct Seen {
        const char* text = nullptr;
        Handle uniform = kNoUniform;
    };
    static constexpr int kSeenSlots = 128;

    NameList& NewList(const void* key);
    // Notes this holder as the last to touch the program's values; coming after another
    // holder, its lists' stamps no longer say what the program holds.
    void TakeTurn()
    {
        if (linked_ != nullptr && linked_->lastHolder != this) TakeTurnFromAnother();
    }
    void TakeTurnFromAnother();
    void ForgetLookups();
    void ResolveActiveUniforms();
    void AddUniform(std::string name, GLint location);
    Handle Lookup(const char* name);
    // Notes a value as the one last sent to the slot.
    static void Record(Slot& u, int count, bool isInt, const std::uint32_t bits[4]);
    // True when the value differs from the one last sent (and records it).
    bool Changed(Slot& u, int count, bool isInt, const std::uint32_t bits[4]);
    static std::uint32_t Bits(float v)
    {
        std::uint32_t b;
        std::memcpy(&b, &v, sizeof b);
        return b;
    }
    // Records and sends a value that differs from the last one sent (nothing without a location).
    void Send(Slot& u, int count, const std::uint32_t bits[4]);
    void SendInt(Slot& u, int value);

    GLuint program_ = 0;
    // The program this holder shares with others (names and slots by handle); null when
    // not ready.
    LinkedProgram* linked_ = nullptr;
    Seen seen_[kSeenSlots];
    // Name lists, handed out in turn when more keys come than fit (made on first use).
    static constexpr int kLists = 6;
    std::vector<NameList> lists_;
    int nextList_ = 0;
};

}  // namespace ffglex
