// GPU evaluation harness for tests: compiles a small fragment program around the
// engine's shader library, draws it into a 32-bit float target and reads the values
// back, so GLSL can be compared with the same formulas computed on the CPU.
#pragma once

#include <GL/glew.h>

#include <string>
#include <vector>

namespace gpueval {

// Makes the process's headless GL 4.1 context current (created once). False, with a
// reason, when no context can be made on this machine.
bool EnsureContext(std::string* error);

// The kit's fragment header as the SDK writes it (version, fragColor, the standard
// uniforms, i_uv, inputTexture), then one "uniform float" line per given name.
std::string KitHeader(const std::vector<std::string>& floatUniforms);

// The engine parameters the common library reads as uniforms.
const std::vector<std::string>& LibraryParams();

// A complete test program: kit header with `floatUniforms`, the safe-math library,
// then, through the safe-math rewrite, the common library, `extra` (e.g. an effect's
// functions) and `body` (which must define main). Mirrors the composer's order.
std::string LibraryProgram(const std::vector<std::string>& floatUniforms, const std::string& extra,
                           const std::string& body);

// An RGBA32F texture of w x h texels from w*h*4 floats, rows bottom-up; nearest or
// linear filtering, clamp to edge. Owns its name.
class Texture {
public:
    Texture() = default;
    Texture(int w, int h, const std::vector<float>& rgba, bool linear);
    ~Texture();
    Texture(Texture&& o) noexcept;
    Texture& operator=(Texture&& o) noexcept;
    Texture(const Texture&) = delete;
    Texture& operator=(const Texture&) = delete;
    GLuint Name() const { return name_; }

private:
    GLuint name_ = 0;
};

// One fragment program drawn over a full-target triangle. The vertex stage passes
// i_uv = uv * maxUV like the SDK's effect vertex shader (maxUV defaults to (1, 1)).
class Program {
public:
    Program() = default;
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // Compiles and links with the harness's vertex shader, or with `vertexSource` when
    // given (it must write i_uv). Returns whether the program linked; `log` receives
    // every compile and link log the driver wrote, also on success (empty when clean).
    bool Build(const std::string& fragmentSource, std::string* log, const char* vertexSource = nullptr);
    GLuint Name() const { return program_; }

    void Set(const char* name, float x);
    void Set(const char* name, float x, float y);
    void Set(const char* name, float x, float y, float z, float w);
    void SetInt(const char* name, int v);
    // Binds `tex` on `unit` (replacing what was bound there) and points the sampler
    // uniform at it for the next Run. The texture must outlive the Run.
    void BindTexture(const char* sampler, int unit, const Texture& tex);

    // Draws into a fresh w x h RGBA32F target and returns its w*h*4 floats, rows
    // bottom-up. Empty on a framebuffer failure.
    std::vector<float> Run(int w, int h);

private:
    struct Binding {
        int unit;
        GLuint texture;
    };
    GLuint program_ = 0;
    GLuint vao_ = 0;
    std::vector<Binding> bindings_;
};

}  // namespace gpueval
