// Program object: compile and link with the error texts users grep for, uniform lookups
// cached per name, and a per-context registry so identical texts share one live program.
#include "ffgl/FFGLShader.h"

#include <cstdio>
#include <mutex>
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

struct LiveProgram {
    void* context;
    std::string vertex, geometry, fragment;
    GLuint program;
    int references;
};

std::mutex& RegistryMutex() {
    static std::mutex m;
    return m;
}
std::vector<LiveProgram>& Registry() {
    static std::vector<LiveProgram> registry;
    return registry;
}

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
    void* context = platform::CurrentGLContext();
    std::lock_guard<std::mutex> lock(RegistryMutex());
    for (LiveProgram& live : Registry()) {
        if (live.context == context && live.vertex == vertexText && live.geometry == geometryText &&
            live.fragment == fragmentText) {
            ++live.references;
            program_ = live.program;
            return true;
        }
    }
    GLuint program = BuildProgram(vertexText, geometryText, fragmentText);
    if (program == 0) return false;
    Registry().push_back(LiveProgram{context, vertexText, geometryText, fragmentText, program, 1});
    program_ = program;
    return true;
}

void FFGLShader::FreeGLResources() {
    locations_.clear();
    if (program_ == 0) return;
    const GLuint program = std::exchange(program_, 0);
    std::lock_guard<std::mutex> lock(RegistryMutex());
    std::vector<LiveProgram>& registry = Registry();
    for (size_t i = 0; i < registry.size(); ++i) {
        if (registry[i].program != program) continue;
        // Program names are per context, but a holder only ever frees in the context it
        // compiled in, which is where its entry's name is live.
        if (registry[i].context != platform::CurrentGLContext()) continue;
        if (--registry[i].references <= 0) {
            glDeleteProgram(program);
            registry.erase(registry.begin() + static_cast<std::ptrdiff_t>(i));
        }
        return;
    }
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

int LiveProgramCount() {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    return static_cast<int>(Registry().size());
}

}  // namespace ffglex
