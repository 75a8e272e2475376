// Program object: compile and link with the error texts users grep for, uniform lookups
// cached per name, and release only in the context the program was made in.
#include "ffgl/FFGLShader.h"

#include <cstdio>
#include <atomic>
#include <utility>
#include <vector>

#include "platform/CurrentContext.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace ffglex {
namespace {

// The link log is cut here: the message must stay one readable report.
constexpr size_t kMaxLinkLog = 1023;

// Programs compiled and not yet freed, over all holders (for tests and diagnostics).
std::atomic<int> g_livePrograms{0};

void Report(const char* prefix, const std::string& log) {
    std::string text = prefix + log;
#if defined(_WIN32)
    OutputDebugStringA((text + "\n").c_str());
#endif
    std::fputs(text.c_str(), stdout);
    if (text.empty() || text.back() != '\n') std::fputc('\n', stdout);
    std::fflush(stdout);
}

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
        } else {
            glDetachShader(program, vertex);
            if (geometry != 0) glDetachShader(program, geometry);
            glDetachShader(program, fragment);
        }
    }
    // The linked program keeps what it needs; the stage objects are not needed again.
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
        context_ = std::exchange(other.context_, nullptr);
        locations_ = std::move(other.locations_);
        other.locations_.clear();
    }
    return *this;
}

bool FFGLShader::Compile(const std::string& vertexText, const std::string& fragmentText) {
    return Compile(vertexText, std::string(), fragmentText);
}

bool FFGLShader::Compile(const std::string& vertexText, const std::string& geometryText,
                         const std::string& fragmentText) {
    FreeGLResources();
    // Every holder compiles its own program. Sharing one program among instances by the
    // context's address handed out dead names after a host destroyed a context and made a
    // new one at the same address; drivers keep their own caches of compiled shaders, so a
    // second compile of the same texts costs little.
    const GLuint program = BuildProgram(vertexText, geometryText, fragmentText);
    if (program == 0) return false;
    program_ = program;
    context_ = platform::CurrentGLContext();
    g_livePrograms.fetch_add(1);
    return true;
}

void FFGLShader::FreeGLResources() {
    locations_.clear();
    if (program_ == 0) return;
    const GLuint program = std::exchange(program_, 0);
    g_livePrograms.fetch_sub(1);
    // Program names are per context: in any other context the same number may name
    // someone else's program, so a holder deletes only in the context it compiled in.
    if (std::exchange(context_, nullptr) == platform::CurrentGLContext()) glDeleteProgram(program);
}

GLint FFGLShader::FindUniform(const char* name) {
    if (program_ == 0 || name == nullptr) return -1;
    auto it = locations_.find(name);
    if (it != locations_.end()) return it->second;
    const GLint location = glGetUniformLocation(program_, name);
    locations_.emplace(name, location);
    return location;
}

void FFGLShader::Set(const char* name, float x) {
    const GLint location = FindUniform(name);
    if (location >= 0) glUniform1f(location, x);
}
void FFGLShader::Set(const char* name, float x, float y) {
    const GLint location = FindUniform(name);
    if (location >= 0) glUniform2f(location, x, y);
}
void FFGLShader::Set(const char* name, float x, float y, float z) {
    const GLint location = FindUniform(name);
    if (location >= 0) glUniform3f(location, x, y, z);
}
void FFGLShader::Set(const char* name, float x, float y, float z, float w) {
    const GLint location = FindUniform(name);
    if (location >= 0) glUniform4f(location, x, y, z, w);
}
void FFGLShader::SetInt(const char* name, int value) {
    const GLint location = FindUniform(name);
    if (location >= 0) glUniform1i(location, value);
}

void FFGLShader::SetSamplerUnit(const char* name, int unit) {
    const GLint location = FindUniform(name);
    if (location >= 0) glProgramUniform1i(program_, location, unit);
}

int LiveProgramCount() { return g_livePrograms.load(); }

}  // namespace ffglex
