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
    bool Compile(const std::string& vertexText, const std::string& geometryText, const std::string& fragmentText);
    // Drops this object's hold on the program; the program goes when its last holder does.
    void FreeGLResources();

    GLuint GetGLID() const { return program_; }
    bool IsReady() const { return program_ != 0; }
    // The number of holders of this program, this one included (0 when not ready).
    int Holders() const { return linked_ != nullptr ? linked_->holders : 0; }

    // Which link of this holder the program is: a new value with every Compile (also one
    // that takes another holder's program), 0 while not ready. Handles resolved for one link
    // are good for that link only.
    std::uint64_t Link() const { return link_; }

    // A uniform of this program, for the setters below; kNoUniform when the program has
    // no active uniform of that name. Resolve once, when the program is linked, and keep the
    // handle (in a struct of the caller's beside the program): a name is looked for among
    // all of the program's names. A name that is not an active uniform's (a struct member,
    // an array element past the first) is asked of GL once.
    using Handle = int;
    static constexpr Handle kNoUniform = -1;
    Handle Resolve(const char* name);
    // -1 when the program has no active uniform of that name.
    GLint FindUniform(const char* name);

    // Free for the holder's user to note what it last sent (a version of its values): 0 while
    // the program is new, again when it is linked anew, and again when another holder of the
    // program has set values in it since (the program then holds that holder's values).
    std::uint64_t SentStamp() {
        TakeTurn();
        return stamp_;
    }
    void NoteSent(std::uint64_t stamp) {
        TakeTurn();
        stamp_ = stamp;
    }

    // Setters act on the program current in GL: bind this program before calling them.
    // A value equal (bit for bit) to the one the program holds for that uniform, as last
    // sent by any of its holders, is not sent again.
    // By name: the name is looked up at every call (tests, values set once).
    void Set(const char* name, float x);
    void Set(const char* name, float x, float y);
    void Set(const char* name, float x, float y, float z);
    void Set(const char* name, float x, float y, float z, float w);
    void SetInt(const char* name, int value);
    // By handle: an unchanged value (the common case, every frame) costs a few compares here.
    void SetAt(Handle u, int count, float x, float y = 0.0f, float z = 0.0f, float w = 0.0f) {
        if (count < 1 || count > 4) return;
        // All four words are kept and compared, also those beyond `count` (callers pass 0
        // there): equal words and count mean the same value in force.
        const std::uint32_t bits[4] = {Bits(x), Bits(y), Bits(z), Bits(w)};
        Slot* slot = ChangedSlot(u, count, false, bits);
        if (slot != nullptr) Send(*slot, count, bits);
    }
    void SetIntAt(Handle u, int value) {
        const std::uint32_t bits[4] = {static_cast<std::uint32_t>(value), 0, 0, 0};
        Slot* slot = ChangedSlot(u, 1, true, bits);
        if (slot != nullptr) SendInt(*slot, value);
    }
    // Points a sampler at a texture unit without binding the program (glProgramUniform).
    void SetSamplerUnit(const char* name, int unit);
    void SetSamplerUnit(Handle u, int unit);

private:
    // A uniform's location and the value the program holds for it (shared by its holders).
    using Slot = LinkedProgram::Slot;

    // The one compare of a value with the one the program holds: the uniform's slot when
    // they differ (a value is to be sent), null when they are equal or there is no such
    // uniform.
    Slot* ChangedSlot(Handle u, int count, bool isInt, const std::uint32_t bits[4]) {
        if (linked_ == nullptr || static_cast<size_t>(u) >= linked_->slots.size()) return nullptr;
        Slot& slot = linked_->slots[static_cast<size_t>(u)];
        if (slot.count == count && slot.isInt == isInt && std::memcmp(slot.bits, bits, sizeof slot.bits) == 0) {
            return nullptr;
        }
        return &slot;
    }
    // Notes this holder as the last to touch the program's values; coming after another
    // holder, its stamp no longer says what the program holds.
    void TakeTurn() {
        if (linked_ != nullptr && linked_->lastHolder != this) {
            linked_->lastHolder = this;
            stamp_ = 0;
        }
    }
    // Takes `linked` as this holder's program, under a new link.
    void Hold(LinkedProgram* linked);
    void ResolveActiveUniforms();
    void AddUniform(std::string name, GLint location);
    // Notes a value as the one the program holds for the slot.
    static void Record(Slot& u, int count, bool isInt, const std::uint32_t bits[4]);
    static std::uint32_t Bits(float v) {
        std::uint32_t b;
        std::memcpy(&b, &v, sizeof b);
        return b;
    }
    // Records and sends a value that differs from the one held (nothing without a location).
    void Send(Slot& u, int count, const std::uint32_t bits[4]);
    void SendInt(Slot& u, int value);

    GLuint program_ = 0;
    // The program this holder shares with others (names and slots by handle); null when
    // not ready.
    LinkedProgram* linked_ = nullptr;
    std::uint64_t link_ = 0;
    // Links this holder has made, so that every link gets its own value.
    std::uint64_t links_ = 0;
    std::uint64_t stamp_ = 0;
};

}  // namespace ffglex
