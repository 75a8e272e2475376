// GPU evaluation harness: see GpuEval.h.
#include "tests/support/GpuEval.h"

#include <cstdlib>
#include <memory>
#include <utility>

#include "engine/Compose.h"
#include "tests/support/GLContext.h"
#include "shaders/ShaderSources.h"

namespace gpueval {
namespace {

// A triangle that covers the target; uv is exact at every texel centre, so texel x
// of an N-wide target sees uv.x = (x + 0.5) / N.
constexpr const char kVertexShader[] = R"(#version 410 core
uniform vec2 maxUV;
out vec2 i_uv;
void main()
{
    vec2 p = vec2(gl_VertexID == 1 ? 3.0 : -1.0, gl_VertexID == 2 ? 3.0 : -1.0);
    i_uv = (p * 0.5 + 0.5) * maxUV;
    gl_Position = vec4(p, 0.0, 1.0);
}
)";

// GL_INFO_LOG_LENGTH counts the terminating NUL, so a length of 120 makes a string of 119
// characters and the driver's NUL lands on the string's own terminator. A length of 0 or 1 means
// there is no text and gives an empty string.
std::string ShaderLog(GLuint shader) {
    GLint len = 0;
    glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &len);
    std::string log(static_cast<size_t>(len > 1 ? len - 1 : 0), '\0');
    if (len > 1) glGetShaderInfoLog(shader, len, nullptr, &log[0]);
    return log;
}

std::string ProgramLog(GLuint program) {
    GLint len = 0;
    glGetProgramiv(program, GL_INFO_LOG_LENGTH, &len);
    std::string log(static_cast<size_t>(len > 1 ? len - 1 : 0), '\0');
    if (len > 1) glGetProgramInfoLog(program, len, nullptr, &log[0]);
    return log;
}

// Returns the shader (0 on failure) and appends its log.
GLuint CompileStage(GLenum stage, const std::string& text, std::string& log) {
    GLuint s = glCreateShader(stage);
    const char* src = text.c_str();
    // The null length array tells GL that the source ends at its NUL. GL copies the text during
    // this call, so `src` need not outlive it.
    glShaderSource(s, 1, &src, nullptr);
    glCompileShader(s);
    GLint ok = GL_FALSE;
    glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
    // Appended before the status is tested, so the warnings of a successful compile reach the
    // caller as well as the errors of a failed one.
    log += ShaderLog(s);
    if (!ok) {
        glDeleteShader(s);
        return 0;
    }
    return s;
}

}  // namespace

// The variable only takes effect if this call comes before anything else has created the shared
// context, and the final 0 keeps a value already set in the environment. Later calls just make the
// same context current again, or report the first failure again.
bool EnsureContext(std::string* error) {
    // A shader cache hit returns no compile log at all; tests that check logs must see the
    // compiler's real output. Set before the driver is loaded by the first context.
#ifndef _WIN32
    setenv("MESA_SHADER_CACHE_DISABLE", "true", 0);
#endif
    return testsupport::SharedGL(error) != nullptr;
}

std::string KitHeader(const std::vector<std::string>& floatUniforms) {
    std::string s =
        "#version 410 core\n"
        "out vec4 fragColor;\n"
        "uniform vec2 resolution;\n"
        "uniform float time;\n"
        "uniform float deltaTime;\n"
        "uniform int frame;\n"
        "uniform float bpm;\n"
        "uniform float phase;\n"
        "in vec2 i_uv;\n"
        "uniform sampler2D inputTexture;\n";
    for (const std::string& n : floatUniforms) s += "uniform float " + n + ";\n";
    return s;
}

const std::vector<std::string>& LibraryParams() {
    static const std::vector<std::string> kParams = {"Scope", "Mask_Source", "Luma_Key", "Inertia"};
    return kParams;
}

std::string LibraryProgram(const std::vector<std::string>& floatUniforms, const std::string& extra,
                           const std::string& body) {
    // Only the library, `extra` and `body` pass through the rewrite. The header and kSafeMath are
    // put in front as they are, which keeps #version first and the declarations ahead of their
    // uses.
    std::string rewritten = std::string(shaders::kCommonLib) + "\n" + extra + "\n" + body + "\n";
    return KitHeader(floatUniforms) + shaders::kSafeMath + fx::RewriteSafeMath(rewritten);
}

// `rgba` must hold w * h * 4 floats, bottom row first, because GL reads that many from the pointer
// unchecked. A context must be current here and in the destructor.
Texture::Texture(int w, int h, const std::vector<float>& rgba, bool linear) {
    glGenTextures(1, &name_);
    glBindTexture(GL_TEXTURE_2D, name_);
    const GLint filter = linear ? GL_LINEAR : GL_NEAREST;
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, w, h, 0, GL_RGBA, GL_FLOAT, rgba.data());
    glBindTexture(GL_TEXTURE_2D, 0);
}

Texture::~Texture() {
    if (name_) glDeleteTextures(1, &name_);
}

Texture::Texture(Texture&& o) noexcept : name_(std::exchange(o.name_, 0u)) {}

Texture& Texture::operator=(Texture&& o) noexcept {
    // Without this test a self-move would delete the texture and then keep its dead name.
    if (this != &o) {
        if (name_) glDeleteTextures(1, &name_);
        name_ = std::exchange(o.name_, 0u);
    }
    return *this;
}

Program::~Program() {
    if (program_) glDeleteProgram(program_);
    if (vao_) glDeleteVertexArrays(1, &vao_);
}

bool Program::Build(const std::string& fragmentSource, std::string* log, const char* vertexSource) {
    std::string text;
    // Both stages are compiled even if the first fails, so one log shows the errors of both.
    GLuint vs = CompileStage(GL_VERTEX_SHADER, vertexSource ? vertexSource : kVertexShader, text);
    GLuint fs = CompileStage(GL_FRAGMENT_SHADER, fragmentSource, text);
    if (vs && fs) {
        program_ = glCreateProgram();
        glAttachShader(program_, vs);
        glAttachShader(program_, fs);
        glLinkProgram(program_);
        GLint ok = GL_FALSE;
        glGetProgramiv(program_, GL_LINK_STATUS, &ok);
        text += ProgramLog(program_);
        if (!ok) {
            glDeleteProgram(program_);
            program_ = 0;
        }
    }
    // A shader still attached to a program is only marked here, and GL frees it together with the
    // program.
    if (vs) glDeleteShader(vs);
    if (fs) glDeleteShader(fs);
    if (log) *log = text;
    if (!program_) return false;
    // A core profile refuses to draw without a bound vertex array, even though the built-in
    // triangle takes its corners from gl_VertexID and reads no attributes.
    glGenVertexArrays(1, &vao_);
    // Uniforms start at zero, which would collapse every i_uv to (0, 0). A later Set can replace
    // this default.
    Set("maxUV", 1.0f, 1.0f);
    return true;
}

// The value stays in the program until it is set again, so it can be given once before several
// runs. A name the linked program does not use has location -1, which GL ignores silently.
void Program::Set(const char* name, float x) {
    glUseProgram(program_);
    glUniform1f(glGetUniformLocation(program_, name), x);
    glUseProgram(0);
}

void Program::Set(const char* name, float x, float y) {
    glUseProgram(program_);
    glUniform2f(glGetUniformLocation(program_, name), x, y);
    glUseProgram(0);
}

void Program::Set(const char* name, float x, float y, float z, float w) {
    glUseProgram(program_);
    glUniform4f(glGetUniformLocation(program_, name), x, y, z, w);
    glUseProgram(0);
}

void Program::SetInt(const char* name, int v) {
    glUseProgram(program_);
    glUniform1i(glGetUniformLocation(program_, name), v);
    glUseProgram(0);
}

// Keeps one entry per unit: a second call for unit 0 replaces the first texture. Only the GL name
// is stored, so the texture must still be alive when Run draws.
void Program::BindTexture(const char* sampler, int unit, const Texture& tex) {
    SetInt(sampler, unit);
    for (Binding& b : bindings_) {
        if (b.unit == unit) {
            b.texture = tex.Name();
            return;
        }
    }
    bindings_.push_back({unit, tex.Name()});
}

// Draws once into a temporary float target and returns w * h * 4 values, bottom row first, or an
// empty vector if the framebuffer is incomplete. Pixel (x, y) starts at (y * w + x) * 4: in a 3x2
// target, pixel (1, 1) starts at 16 of 24. Values outside 0 to 1 come back unclamped.
std::vector<float> Program::Run(int w, int h) {
    std::vector<float> out;
    GLuint tex = 0;
    GLuint fbo = 0;
    glGenTextures(1, &tex);
    glBindTexture(GL_TEXTURE_2D, tex);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, w, h, 0, GL_RGBA, GL_FLOAT, nullptr);
    glBindTexture(GL_TEXTURE_2D, 0);
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE) {
        glViewport(0, 0, w, h);
        // The new target's contents are undefined, and blending would mix them into the result.
        glDisable(GL_BLEND);
        glUseProgram(program_);
        for (const Binding& b : bindings_) {
            glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(b.unit));
            glBindTexture(GL_TEXTURE_2D, b.texture);
        }
        glBindVertexArray(vao_);
        glDrawArrays(GL_TRIANGLES, 0, 3);
        glBindVertexArray(0);
        out.resize(static_cast<size_t>(w) * static_cast<size_t>(h) * 4u);
        glPixelStorei(GL_PACK_ALIGNMENT, 4);
        glReadPixels(0, 0, w, h, GL_RGBA, GL_FLOAT, out.data());
        // Unbinds every unit used and returns to unit 0, so no input stays bound for later GL code
        // in the shared context.
        for (const Binding& b : bindings_) {
            glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(b.unit));
            glBindTexture(GL_TEXTURE_2D, 0);
        }
        glActiveTexture(GL_TEXTURE0);
        glUseProgram(0);
    }
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &fbo);
    glDeleteTextures(1, &tex);
    return out;
}

}  // namespace gpueval
