// The program object: compiles and links GLSL texts, reports failures with the texts
// hosts and users know, resolves its uniforms when it is linked and sends a uniform's value
// only when it changed. Each holder owns its program, and nothing else sets its uniforms.
#pragma once

#include <GL/glew.h>

#include <cstdint>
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
    // A shader that is already ready is released first.
    bool Compile(const std::string& vertexText, const std::string& fragmentText);
    bool Compile(const std::string& vertexText, const std::string& geometryText,
                 const std::string& fragmentText);
    // Drops this object's hold on the program; the program goes when its last holder does.
    void FreeGLResources();

    GLuint GetGLID() const { return program_; }
    bool IsReady() const { return program_ != 0; }

    // A uniform of this program, for the setters below; kNoUniform when the program has
    // no active uniform of that name. Active uniforms are resolved when the program is
    // linked; a name asked for that is not among them is looked up once.
    using Handle = int;
    static constexpr Handle kNoUniform = -1;
    Handle Resolve(const char* name);
    // -1 when the program has no active uniform of that name.
    GLint FindUniform(const char* name);

    // Setters act on the program current in GL: bind this program before calling them.
    // A value equal (bit for bit) to the one last sent to that uniform is not sent again.
    void Set(const char* name, float x);
    void Set(const char* name, float x, float y);
    void Set(const char* name, float x, float y, float z);
    void Set(const char* name, float x, float y, float z, float w);
    void SetInt(const char* name, int value);
    void SetAt(Handle u, int count, float x, float y = 0.0f, float z = 0.0f, float w = 0.0f);
    void SetIntAt(Handle u, int value);
    // Points a sampler at a texture unit without binding the program (glProgramUniform).
    void SetSamplerUnit(const char* name, int unit);

private:
    struct Uniform {
        std::string name;
        GLint location = -1;
        // The value last sent: `count` floats, or one int when isInt; none while count is 0.
        int count = 0;
        bool isInt = false;
        std::uint32_t bits[4] = {0, 0, 0, 0};
    };
    // Names seen before, by the address the caller passed: most callers pass the same
    // constant text every frame. A hit is still checked against the name itself.
    struct Seen {
        const char* text = nullptr;
        Handle uniform = kNoUniform;
    };
    static constexpr int kSeenSlots = 128;

    void ResolveActiveUniforms();
    Handle Lookup(const char* name);
    // True when the value differs from the one last sent (and records it).
    bool Changed(Uniform& u, int count, bool isInt, const std::uint32_t bits[4]);

    GLuint program_ = 0;
    void* context_ = nullptr;  // the GL context the program was made in
    std::vector<Uniform> uniforms_;
    Seen seen_[kSeenSlots];
};

// Number of programs compiled and not yet freed (for tests and diagnostics).
int LiveProgramCount();

}  // namespace ffglex
