// The program object: compiles and links GLSL texts, reports failures with the texts
// hosts and users know, caches uniform locations per name. Each holder owns its program.
#pragma once

#include <GL/glew.h>

#include <string>
#include <unordered_map>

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

    // -1 when the program has no active uniform of that name; looked up once per name.
    GLint FindUniform(const char* name);
    // Setters act on the program current in GL: bind this program before calling them.
    void Set(const char* name, float x);
    void Set(const char* name, float x, float y);
    void Set(const char* name, float x, float y, float z);
    void Set(const char* name, float x, float y, float z, float w);
    void SetInt(const char* name, int value);
    // Points a sampler at a texture unit without binding the program (glProgramUniform).
    void SetSamplerUnit(const char* name, int unit);

private:
    GLuint program_ = 0;
    void* context_ = nullptr;  // the GL context the program was made in
    std::unordered_map<std::string, GLint> locations_;
};

// Number of programs compiled and not yet freed (for tests and diagnostics).
int LiveProgramCount();

}  // namespace ffglex
