// intelstats: what Intel's GL compiler makes of each of the plug-in's programs, as JSON lines.
// Run under Mesa's iris driver on the DRM shim that fakes an i915 device (intel-stats.sh sets
// that up), it compiles and links every program of a dumped directory in a debug context and
// collects what the compiler tells the GL debug output: per stage, each SIMD width it kept
// (instructions, loops, cycles, spills, fills, sends) and why it dropped the others. Each
// program is then drawn once into a small framebuffer with as many colour outputs as it
// writes, so that a stage the driver compiles again for the real state at draw time (iris
// compiles at link with a guessed state) is reported as the GPU would run it.
//
//   intelstats DIR     DIR/<slug>.vert + DIR/<slug>.frag [+ DIR/<slug>.geom] per program
//                      (DIR/index.tsv, the dump's table of contents, is not needed)
//
// One line per program and stage:
//   {"program":"main","stage":"fragment","renderer":"...","compiled":"link",
//    "simd":[{"width":"SIMD8","instructions":1533,"loops":0,"cycles":..,"spills":0,"fills":0,
//             "sends":..,"scheduler":"..","bytes":..}],
//    "kept":["SIMD8"],"dropped":[{"width":"SIMD16","why":".."}],"notes":[".."]}
// "compiled" is "draw" when the draw compiled the stage again; the line then holds that
// compile, and its notes say why. A program that does not compile or link is one line with
// "error" and the GL log.
//
// Exit status: 0 every program compiled and every stage was reported; 1 a program failed, or
// a stage compiled without the compiler saying what it made (not the Intel driver, or a
// shader cache answered); 2 no programs, bad input or no GL context.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/glcorearb.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitBadInput = 2;
// The draw that makes the driver compile for the real state: nothing needs to be seen.
constexpr int kTargetSize = 4;

// ---- GL entry points, all through eglGetProcAddress: the tool runs against the driver
// build's own libEGL (no GL dispatch library in between) as well as against the system's.
#define QV_GL_FUNCTIONS(X)                                     \
    X(PFNGLGETSTRINGPROC, GetString)                           \
    X(PFNGLGETERRORPROC, GetError)                             \
    X(PFNGLENABLEPROC, Enable)                                 \
    X(PFNGLFINISHPROC, Finish)                                 \
    X(PFNGLVIEWPORTPROC, Viewport)                             \
    X(PFNGLDEBUGMESSAGECALLBACKPROC, DebugMessageCallback)     \
    X(PFNGLDEBUGMESSAGECONTROLPROC, DebugMessageControl)       \
    X(PFNGLCREATESHADERPROC, CreateShader)                     \
    X(PFNGLSHADERSOURCEPROC, ShaderSource)                     \
    X(PFNGLCOMPILESHADERPROC, CompileShader)                   \
    X(PFNGLGETSHADERIVPROC, GetShaderiv)                       \
    X(PFNGLGETSHADERINFOLOGPROC, GetShaderInfoLog)             \
    X(PFNGLDELETESHADERPROC, DeleteShader)                     \
    X(PFNGLCREATEPROGRAMPROC, CreateProgram)                   \
    X(PFNGLATTACHSHADERPROC, AttachShader)                     \
    X(PFNGLLINKPROGRAMPROC, LinkProgram)                       \
    X(PFNGLGETPROGRAMIVPROC, GetProgramiv)                     \
    X(PFNGLGETPROGRAMINFOLOGPROC, GetProgramInfoLog)           \
    X(PFNGLDELETEPROGRAMPROC, DeleteProgram)                   \
    X(PFNGLUSEPROGRAMPROC, UseProgram)                         \
    X(PFNGLGETACTIVEUNIFORMPROC, GetActiveUniform)             \
    X(PFNGLGETUNIFORMLOCATIONPROC, GetUniformLocation)         \
    X(PFNGLUNIFORM1IPROC, Uniform1i)                           \
    X(PFNGLGENVERTEXARRAYSPROC, GenVertexArrays)               \
    X(PFNGLBINDVERTEXARRAYPROC, BindVertexArray)               \
    X(PFNGLDELETEVERTEXARRAYSPROC, DeleteVertexArrays)         \
    X(PFNGLGENTEXTURESPROC, GenTextures)                       \
    X(PFNGLBINDTEXTUREPROC, BindTexture)                       \
    X(PFNGLTEXIMAGE2DPROC, TexImage2D)                         \
    X(PFNGLDELETETEXTURESPROC, DeleteTextures)                 \
    X(PFNGLGENFRAMEBUFFERSPROC, GenFramebuffers)               \
    X(PFNGLBINDFRAMEBUFFERPROC, BindFramebuffer)               \
    X(PFNGLFRAMEBUFFERTEXTURE2DPROC, FramebufferTexture2D)     \
    X(PFNGLCHECKFRAMEBUFFERSTATUSPROC, CheckFramebufferStatus) \
    X(PFNGLDRAWBUFFERSPROC, DrawBuffers)                       \
    X(PFNGLDELETEFRAMEBUFFERSPROC, DeleteFramebuffers)         \
    X(PFNGLDRAWARRAYSPROC, DrawArrays)

struct GL {
#define QV_GL_MEMBER(type, name) type name = nullptr;
    QV_GL_FUNCTIONS(QV_GL_MEMBER)
#undef QV_GL_MEMBER
    // GL 4.3: the fragment outputs' locations. Without it every program gets one target.
    PFNGLGETPROGRAMINTERFACEIVPROC GetProgramInterfaceiv = nullptr;
    PFNGLGETPROGRAMRESOURCEIVPROC GetProgramResourceiv = nullptr;
};
GL gl;

bool LoadGL(std::string* missing) {
#define QV_GL_LOAD(type, name)                                       \
    gl.name = reinterpret_cast<type>(eglGetProcAddress("gl" #name)); \
    if (!gl.name) *missing += " gl" #name;
    QV_GL_FUNCTIONS(QV_GL_LOAD)
#undef QV_GL_LOAD
    gl.GetProgramInterfaceiv =
        reinterpret_cast<PFNGLGETPROGRAMINTERFACEIVPROC>(eglGetProcAddress("glGetProgramInterfaceiv"));
    gl.GetProgramResourceiv =
        reinterpret_cast<PFNGLGETPROGRAMRESOURCEIVPROC>(eglGetProcAddress("glGetProgramResourceiv"));
    return missing->empty();
}

// ---- the context: surfaceless EGL, desktop OpenGL 4.1 core with debug output ---------------

bool HasExtension(const char* list, const char* name) {
    if (!list) return false;
    const size_t n = std::strlen(name);
    for (const char* p = list; (p = std::strstr(p, name)) != nullptr; p += n) {
        if ((p == list || p[-1] == ' ') && (p[n] == '\0' || p[n] == ' ')) return true;
    }
    return false;
}

bool MakeContext(std::string* error) {
    auto fail = [error](const char* what) {
        char buf[128];
        std::snprintf(buf, sizeof buf, "%s failed (EGL error 0x%04X)", what, static_cast<unsigned>(eglGetError()));
        *error = buf;
        return false;
    };
    const char* clientExts = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    EGLDisplay display = EGL_NO_DISPLAY;
    if (HasExtension(clientExts, "EGL_MESA_platform_surfaceless")) {
        auto getPlatformDisplay =
            reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
        if (getPlatformDisplay)
            display = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    }
    if (display == EGL_NO_DISPLAY) display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
    if (display == EGL_NO_DISPLAY) return fail("eglGetDisplay");
    EGLint major = 0, minor = 0;
    if (!eglInitialize(display, &major, &minor)) return fail("eglInitialize");
    if (!eglBindAPI(EGL_OPENGL_API)) return fail("eglBindAPI(EGL_OPENGL_API)");
    EGLConfig config = nullptr;  // EGL_NO_CONFIG_KHR
    if (!HasExtension(eglQueryString(display, EGL_EXTENSIONS), "EGL_KHR_no_config_context")) {
        const EGLint configAttribs[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_SURFACE_TYPE, EGL_DONT_CARE, EGL_NONE};
        EGLint count = 0;
        if (!eglChooseConfig(display, configAttribs, &config, 1, &count) || count < 1)
            return fail("eglChooseConfig (desktop OpenGL)");
    }
    // The plug-in's version and profile; the debug flag is what makes the driver report its
    // compiles at all.
    // clang-format off
    const EGLint contextAttribs[] = {EGL_CONTEXT_MAJOR_VERSION, 4,
                                     EGL_CONTEXT_MINOR_VERSION, 1,
                                     EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
                                     EGL_CONTEXT_OPENGL_DEBUG, EGL_TRUE,
                                     EGL_NONE};
    // clang-format on
    EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, contextAttribs);
    if (context == EGL_NO_CONTEXT) return fail("eglCreateContext (OpenGL 4.1 core, debug)");
    if (!eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) return fail("eglMakeCurrent (surfaceless)");
    return true;
}

// ---- what the driver says ----------------------------------------------------------------

struct Message {
    GLenum source, type;
    std::string text;
};
std::vector<Message> gMessages;

void APIENTRY OnDebugMessage(GLenum source, GLenum type, GLuint, GLenum, GLsizei length, const GLchar* text,
                             const void*) {
    std::string s(text, length >= 0 ? static_cast<size_t>(length) : std::strlen(text));
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    gMessages.push_back({source, type, s});
}

std::vector<Message> TakeMessages() {
    std::vector<Message> out;
    out.swap(gMessages);
    return out;
}

// One width's code, from the compiler's summary line.
struct WidthStats {
    std::string width;  // "SIMD8", "SIMD16", "SIMD32", or "vec4"
    unsigned instructions = 0, loops = 0, cycles = 0, spills = 0, fills = 0, sends = 0, bytes = 0;
    std::string scheduler;
};

// One compile of one stage: the widths it kept, what it said on the way.
struct StageCompile {
    std::string stage;  // "vertex", "geometry", "fragment", ...
    std::vector<WidthStats> kept;
    std::vector<std::string> notes;
};

std::string StageOfAbbrev(const std::string& abbrev) {
    if (abbrev == "VS") return "vertex";
    if (abbrev == "TCS") return "tess-control";
    if (abbrev == "TES") return "tess-evaluation";
    if (abbrev == "GS") return "geometry";
    if (abbrev == "FS") return "fragment";
    if (abbrev == "CS") return "compute";
    return abbrev;
}

// "FS SIMD8 shader: 1533 inst, 0 loops, 9852 cycles, 0:0 spills:fills, 40 sends, scheduled
// with mode top-down, Promoted 3 constants, compacted 24528 to 19216 bytes." (scalar), or
// "GS vec4 shader: 120 inst, 0 loops, 480 cycles, 0:0 spills:fills, 6 sends, compacted 1920
// to 1440 bytes." (vec4).
bool ParseSummary(const std::string& text, std::string* stage, WidthStats* w) {
    char abbrev[8] = {0};
    unsigned simd = 0;
    int used = 0;
    const char* rest = nullptr;
    if (std::sscanf(text.c_str(), "%7s SIMD%u shader: %n", abbrev, &simd, &used) == 2 && used > 0) {
        w->width = "SIMD" + std::to_string(simd);
    } else if (std::sscanf(text.c_str(), "%7s vec4 shader: %n", abbrev, &used) == 1 && used > 0) {
        w->width = "vec4";
    } else {
        return false;
    }
    rest = text.c_str() + used;
    if (std::sscanf(rest, "%u inst, %u loops, %u cycles, %u:%u spills:fills, %u sends", &w->instructions, &w->loops,
                    &w->cycles, &w->spills, &w->fills, &w->sends) != 6)
        return false;
    *stage = StageOfAbbrev(abbrev);
    const char* mode = std::strstr(rest, "scheduled with mode ");
    if (mode) {
        mode += std::strlen("scheduled with mode ");
        w->scheduler.assign(mode, std::strcspn(mode, ","));
    }
    const char* compacted = std::strstr(rest, "compacted ");
    unsigned before = 0, after = 0;
    if (compacted && std::sscanf(compacted, "compacted %u to %u bytes", &before, &after) == 2) w->bytes = after;
    return true;
}

// The stage a recompile note names ("Recompiling fragment shader for program GLSL3:"), in the
// names used here; "" for any other message.
std::string StageOfRecompile(const std::string& text) {
    static const char kLead[] = "Recompiling ";
    if (text.compare(0, sizeof kLead - 1, kLead) != 0) return "";
    const std::string rest = text.substr(sizeof kLead - 1);
    const std::string::size_type end = rest.find(" shader");
    if (end == std::string::npos) return "";
    const std::string stage = rest.substr(0, end);
    if (stage == "tessellation control") return "tess-control";
    if (stage == "tessellation evaluation") return "tess-evaluation";
    return stage;
}

// Splits a run of messages into compiles. A compile is what the compiler says before its
// summaries (a width that failed or was not worth it) and then one summary per width kept;
// the messages before a summary belong to the compile it closes. The driver says why it
// compiled a stage again only after that compile ("Recompiling fragment shader ...", then
// one indented line per state that changed): those go to the stage's last compile.
std::vector<StageCompile> SplitCompiles(const std::vector<Message>& messages, std::vector<std::string>* errors) {
    std::vector<StageCompile> compiles;
    std::vector<std::string> pending;
    bool open = false;                   // the last compile may still take summaries of more widths
    StageCompile* recompiled = nullptr;  // the compile whose reasons are being listed
    for (const Message& m : messages) {
        if (m.type == GL_DEBUG_TYPE_ERROR) {
            errors->push_back(m.text);
            continue;
        }
        const std::string recompileStage = StageOfRecompile(m.text);
        if (!recompileStage.empty()) {
            recompiled = nullptr;
            for (StageCompile& c : compiles)
                if (c.stage == recompileStage) recompiled = &c;
            if (recompiled) {
                recompiled->notes.push_back(m.text);
                continue;
            }
        } else if (recompiled && m.text.compare(0, 2, "  ") == 0) {
            recompiled->notes.push_back(m.text);
            continue;
        }
        recompiled = nullptr;
        std::string stage;
        WidthStats w;
        if (ParseSummary(m.text, &stage, &w)) {
            bool sameCompile = open && compiles.back().stage == stage &&
                               std::none_of(compiles.back().kept.begin(), compiles.back().kept.end(),
                                            [&](const WidthStats& k) { return k.width == w.width; });
            if (!sameCompile) {
                compiles.push_back({stage, {}, {}});
                compiles.back().notes.swap(pending);
            }
            compiles.back().kept.push_back(w);
            open = true;
        } else {
            pending.push_back(m.text);
            open = false;
        }
    }
    // What came after the last summary belongs to no compile (API notes, a draw's warnings).
    if (!pending.empty()) {
        if (compiles.empty()) compiles.push_back({"", {}, {}});
        for (std::string& p : pending) compiles.back().notes.push_back(p);
    }
    return compiles;
}

struct Dropped {
    std::string width, why;
};

unsigned WidthNumber(const std::string& width) {
    return width.compare(0, 4, "SIMD") == 0 ? static_cast<unsigned>(std::atoi(width.c_str() + 4)) : 0;
}

// Why a fragment compile kept only the widths it did. The compiler tries SIMD8, then SIMD16,
// then SIMD32, and says why when a width fails or is not worth it; it says nothing when it
// does not try a width at all (after a narrower one spilled or failed), which is told here.
std::vector<Dropped> DroppedWidths(const StageCompile& c) {
    std::vector<Dropped> out;
    if (c.stage != "fragment") return out;
    auto kept = [&](unsigned n) {
        return std::any_of(c.kept.begin(), c.kept.end(),
                           [n](const WidthStats& w) { return WidthNumber(w.width) == n; });
    };
    bool spilled = std::any_of(c.kept.begin(), c.kept.end(), [](const WidthStats& w) { return w.spills > 0; });
    unsigned limit = 32;
    std::string limitWhy;
    std::string failed[33];
    for (const std::string& note : c.notes) {
        unsigned n = 0;
        int used = 0;
        if (std::sscanf(note.c_str(), "SIMD%u shader failed to compile: %n", &n, &used) == 1 && used > 0 && n <= 32) {
            // The reason comes as "SIMD16 FS compile failed: Failure to register allocate. ..."
            failed[n] = note.substr(static_cast<size_t>(used));
            const std::string::size_type lead = failed[n].find(" compile failed: ");
            if (lead != std::string::npos) failed[n].erase(0, lead + std::strlen(" compile failed: "));
        } else if (std::sscanf(note.c_str(), "SIMD%u shader inefficient", &n) == 1 && n <= 32)
            failed[n] = "slower than the narrower widths kept";
        else if (std::sscanf(note.c_str(), "Shader dispatch width limited to SIMD%u: %n", &n, &used) == 1 && used > 0 &&
                 n < limit) {
            limit = n;
            limitWhy = note.substr(static_cast<size_t>(used));
        }
    }
    for (unsigned n : {16u, 32u}) {
        if (kept(n)) continue;
        std::string why;
        if (!failed[n].empty())
            why = failed[n];
        else if (n > limit)
            why = "limited to SIMD" + std::to_string(limit) + ": " + limitWhy;
        else if (spilled)
            why = "not tried: a narrower width spilled";
        else if (n == 32 && !kept(16) && !failed[16].empty())
            why = "not tried: SIMD16 failed";
        else
            why = "not reported";
        while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
        out.push_back({"SIMD" + std::to_string(n), why});
    }
    return out;
}

// ---- JSON --------------------------------------------------------------------------------

std::string Json(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

std::string JsonList(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + Json(items[i]);
    return out + "]";
}

std::string WidthJson(const WidthStats& w) {
    std::ostringstream o;
    o << "{\"width\":" << Json(w.width) << ",\"instructions\":" << w.instructions << ",\"loops\":" << w.loops
      << ",\"cycles\":" << w.cycles << ",\"spills\":" << w.spills << ",\"fills\":" << w.fills
      << ",\"sends\":" << w.sends;
    if (!w.scheduler.empty()) o << ",\"scheduler\":" << Json(w.scheduler);
    if (w.bytes) o << ",\"bytes\":" << w.bytes;
    o << "}";
    return o.str();
}

// ---- the programs ------------------------------------------------------------------------

struct ProgramFiles {
    std::string slug;
    std::string vertex, geometry, fragment;  // geometry empty when there is none
};

bool ReadFile(const std::string& path, std::string* text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    *text = s.str();
    return true;
}

bool EndsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Every <slug>.vert of DIR with its .frag (and .geom when there is one), by slug.
bool ReadPrograms(const std::string& dir, std::vector<ProgramFiles>* programs, std::string* error) {
    DIR* d = opendir(dir.c_str());
    if (!d) {
        *error = "cannot read the directory " + dir;
        return false;
    }
    std::vector<std::string> slugs;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (EndsWith(name, ".vert")) slugs.push_back(name.substr(0, name.size() - 5));
    }
    closedir(d);
    std::sort(slugs.begin(), slugs.end());
    for (const std::string& slug : slugs) {
        ProgramFiles p;
        p.slug = slug;
        const std::string base = dir + "/" + slug;
        if (!ReadFile(base + ".vert", &p.vertex) || !ReadFile(base + ".frag", &p.fragment)) {
            *error = base + ".vert has no readable " + slug + ".frag beside it";
            return false;
        }
        ReadFile(base + ".geom", &p.geometry);
        programs->push_back(std::move(p));
    }
    if (programs->empty()) {
        *error = "no <slug>.vert files in " + dir;
        return false;
    }
    return true;
}

struct Failure {
    std::string what, log;
};

GLuint CompileStage(GLenum type, const std::string& text, Failure* failure, const char* stage) {
    GLuint shader = gl.CreateShader(type);
    const char* src = text.c_str();
    gl.ShaderSource(shader, 1, &src, nullptr);
    gl.CompileShader(shader);
    GLint ok = GL_FALSE, length = 0;
    gl.GetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        gl.GetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
        std::string log(static_cast<size_t>(std::max(length, 1)), '\0');
        gl.GetShaderInfoLog(shader, length, nullptr, &log[0]);
        log.resize(std::strlen(log.c_str()));
        *failure = {std::string("compile ") + stage, log};
        gl.DeleteShader(shader);
        return 0;
    }
    return shader;
}

// Distinct texture units for the program's samplers: they all start on unit 0, and a draw with
// samplers of different types on one unit is refused.
void SpreadSamplers(GLuint program) {
    GLint count = 0;
    gl.GetProgramiv(program, GL_ACTIVE_UNIFORMS, &count);
    GLint unit = 0;
    for (GLint i = 0; i < count; ++i) {
        char name[256];
        GLint size = 0;
        GLenum type = 0;
        gl.GetActiveUniform(program, static_cast<GLuint>(i), sizeof name, nullptr, &size, &type, name);
        const bool sampler =
            (type >= GL_SAMPLER_1D && type <= GL_SAMPLER_2D_SHADOW) ||
            (type >= GL_SAMPLER_1D_ARRAY && type <= GL_SAMPLER_CUBE_SHADOW) ||
            (type >= GL_INT_SAMPLER_1D && type <= GL_UNSIGNED_INT_SAMPLER_BUFFER) || type == GL_SAMPLER_2D_RECT ||
            type == GL_SAMPLER_2D_RECT_SHADOW || type == GL_SAMPLER_BUFFER || type == GL_INT_SAMPLER_2D_RECT ||
            type == GL_UNSIGNED_INT_SAMPLER_2D_RECT ||
            (type >= GL_SAMPLER_2D_MULTISAMPLE && type <= GL_UNSIGNED_INT_SAMPLER_2D_MULTISAMPLE_ARRAY);
        if (!sampler) continue;
        std::string base = name;
        if (EndsWith(base, "[0]")) base.resize(base.size() - 3);
        for (GLint e = 0; e < size; ++e) {
            std::string element = size > 1 ? base + "[" + std::to_string(e) + "]" : base;
            GLint location = gl.GetUniformLocation(program, element.c_str());
            if (location >= 0) gl.Uniform1i(location, unit++);
        }
    }
}

// The colour outputs the fragment stage writes, by location (one when GL cannot tell).
std::vector<GLenum> DrawBuffersOf(GLuint program) {
    std::vector<GLenum> buffers;
    GLint outputs = 0;
    if (gl.GetProgramInterfaceiv && gl.GetProgramResourceiv)
        gl.GetProgramInterfaceiv(program, GL_PROGRAM_OUTPUT, GL_ACTIVE_RESOURCES, &outputs);
    for (GLint i = 0; i < outputs; ++i) {
        const GLenum props[] = {GL_LOCATION, GL_ARRAY_SIZE};
        GLint values[2] = {-1, 1};
        gl.GetProgramResourceiv(program, GL_PROGRAM_OUTPUT, static_cast<GLuint>(i), 2, props, 2, nullptr, values);
        for (GLint e = 0; values[0] >= 0 && e < std::max(values[1], 1); ++e) {
            size_t location = static_cast<size_t>(values[0] + e);
            if (buffers.size() <= location) buffers.resize(location + 1, GL_NONE);
            buffers[location] = GL_COLOR_ATTACHMENT0 + static_cast<GLenum>(location);
        }
    }
    if (buffers.empty()) buffers.push_back(GL_COLOR_ATTACHMENT0);
    return buffers;
}

// One draw with the program into a small framebuffer of its outputs; "" or what went wrong.
std::string DrawOnce(GLuint program, bool hasGeometry) {
    std::string error;
    const std::vector<GLenum> buffers = DrawBuffersOf(program);
    std::vector<GLuint> textures(buffers.size(), 0);
    GLuint fbo = 0, vao = 0;
    gl.GenFramebuffers(1, &fbo);
    gl.BindFramebuffer(GL_FRAMEBUFFER, fbo);
    gl.GenTextures(static_cast<GLsizei>(textures.size()), textures.data());
    for (size_t i = 0; i < buffers.size(); ++i) {
        if (buffers[i] == GL_NONE) continue;
        gl.BindTexture(GL_TEXTURE_2D, textures[i]);
        gl.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA16F, kTargetSize, kTargetSize, 0, GL_RGBA, GL_HALF_FLOAT, nullptr);
        gl.FramebufferTexture2D(GL_FRAMEBUFFER, buffers[i], GL_TEXTURE_2D, textures[i], 0);
    }
    gl.BindTexture(GL_TEXTURE_2D, 0);
    gl.DrawBuffers(static_cast<GLsizei>(buffers.size()), buffers.data());
    if (gl.CheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
        error = "the framebuffer of " + std::to_string(buffers.size()) + " outputs is incomplete";
    } else {
        GLenum mode = GL_TRIANGLES;
        if (hasGeometry) {
            GLint input = GL_TRIANGLES;
            gl.GetProgramiv(program, GL_GEOMETRY_INPUT_TYPE, &input);
            mode = static_cast<GLenum>(input);
        }
        gl.GenVertexArrays(1, &vao);
        gl.BindVertexArray(vao);
        gl.Viewport(0, 0, kTargetSize, kTargetSize);
        gl.UseProgram(program);
        SpreadSamplers(program);
        gl.DrawArrays(mode, 0, mode == GL_POINTS ? 1 : mode == GL_LINES ? 2 : 3);
        gl.Finish();
        if (GLenum e = gl.GetError()) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "the draw raised GL error 0x%04X", e);
            error = buf;
        }
        gl.UseProgram(0);
        gl.BindVertexArray(0);
        gl.DeleteVertexArrays(1, &vao);
    }
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
    gl.DeleteFramebuffers(1, &fbo);
    gl.DeleteTextures(static_cast<GLsizei>(textures.size()), textures.data());
    return error;
}

// Compiles, links and draws one program; prints its lines. False when it failed or a stage
// went unreported.
bool MeasureProgram(const ProgramFiles& p, const std::string& renderer) {
    const std::string head = "{\"program\":" + Json(p.slug) + ",\"renderer\":" + Json(renderer);
    Failure failure;
    std::vector<std::pair<GLenum, const std::string*>> stages = {{GL_VERTEX_SHADER, &p.vertex}};
    if (!p.geometry.empty()) stages.push_back({GL_GEOMETRY_SHADER, &p.geometry});
    stages.push_back({GL_FRAGMENT_SHADER, &p.fragment});
    std::vector<std::string> expected;
    GLuint program = gl.CreateProgram();
    std::vector<GLuint> shaders;
    bool ok = true;
    for (const auto& s : stages) {
        const char* name = s.first == GL_VERTEX_SHADER     ? "vertex"
                           : s.first == GL_GEOMETRY_SHADER ? "geometry"
                                                           : "fragment";
        expected.push_back(name);
        GLuint shader = CompileStage(s.first, *s.second, &failure, name);
        if (!shader) {
            ok = false;
            break;
        }
        gl.AttachShader(program, shader);
        shaders.push_back(shader);
    }
    if (ok) {
        gl.LinkProgram(program);
        GLint linked = GL_FALSE, length = 0;
        gl.GetProgramiv(program, GL_LINK_STATUS, &linked);
        if (!linked) {
            gl.GetProgramiv(program, GL_INFO_LOG_LENGTH, &length);
            std::string log(static_cast<size_t>(std::max(length, 1)), '\0');
            gl.GetProgramInfoLog(program, length, nullptr, &log[0]);
            log.resize(std::strlen(log.c_str()));
            failure = {"link", log};
            ok = false;
        }
    }
    for (GLuint s : shaders) gl.DeleteShader(s);
    std::vector<Message> atLink = TakeMessages();
    if (!ok) {
        gl.DeleteProgram(program);
        std::printf("%s,\"error\":%s,\"log\":%s}\n", head.c_str(), Json(failure.what).c_str(),
                    Json(failure.log).c_str());
        return false;
    }
    const std::string drawError = DrawOnce(program, !p.geometry.empty());
    std::vector<Message> atDraw = TakeMessages();
    gl.DeleteProgram(program);

    std::vector<std::string> errors;
    std::vector<StageCompile> linkCompiles = SplitCompiles(atLink, &errors);
    std::vector<StageCompile> drawCompiles = SplitCompiles(atDraw, &errors);
    if (!drawError.empty()) errors.push_back(drawError);
    bool complete = errors.empty();
    for (const std::string& stage : expected) {
        // The stage's last compile: the draw's when it compiled again, else the link's.
        const StageCompile* last = nullptr;
        const char* when = "link";
        for (const StageCompile& c : linkCompiles)
            if (c.stage == stage) last = &c;
        for (const StageCompile& c : drawCompiles)
            if (c.stage == stage) last = &c, when = "draw";
        std::string line = head + ",\"stage\":" + Json(stage);
        if (!last) {
            line += ",\"error\":\"the compiler reported nothing for this stage\"";
            complete = false;
        } else {
            line += ",\"compiled\":" + Json(when) + ",\"simd\":[";
            std::vector<std::string> kept;
            for (size_t i = 0; i < last->kept.size(); ++i) {
                line += (i ? "," : "") + WidthJson(last->kept[i]);
                kept.push_back(last->kept[i].width);
            }
            line += "],\"kept\":" + JsonList(kept) + ",\"dropped\":[";
            std::vector<Dropped> dropped = DroppedWidths(*last);
            for (size_t i = 0; i < dropped.size(); ++i)
                line += std::string(i ? "," : "") + "{\"width\":" + Json(dropped[i].width) +
                        ",\"why\":" + Json(dropped[i].why) + "}";
            line += "],\"notes\":" + JsonList(last->notes);
        }
        if (!errors.empty()) line += ",\"errors\":" + JsonList(errors);
        std::printf("%s}\n", line.c_str());
    }
    return complete;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 || argv[1][0] == '-') {
        std::fprintf(stderr, "usage: intelstats DIR   (DIR/<slug>.vert, .frag, optional .geom per program)\n");
        return kExitBadInput;
    }
    std::string error;
    std::vector<ProgramFiles> programs;
    if (!ReadPrograms(argv[1], &programs, &error)) {
        std::fprintf(stderr, "intelstats: %s\n", error.c_str());
        return kExitBadInput;
    }
    // Every compile is the compiler's own, now, for this context: no shader cache may answer
    // instead, and no driver thread may compile after the messages were read.
    setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    setenv("GALLIUM_THREAD", "0", 1);
    if (!MakeContext(&error)) {
        std::fprintf(stderr, "intelstats: %s\n", error.c_str());
        return kExitBadInput;
    }
    std::string missing;
    if (!LoadGL(&missing)) {
        std::fprintf(stderr, "intelstats: the GL lacks%s\n", missing.c_str());
        return kExitBadInput;
    }
    gl.Enable(GL_DEBUG_OUTPUT);
    gl.Enable(GL_DEBUG_OUTPUT_SYNCHRONOUS);
    gl.DebugMessageCallback(OnDebugMessage, nullptr);
    gl.DebugMessageControl(GL_DONT_CARE, GL_DONT_CARE, GL_DONT_CARE, 0, nullptr, GL_TRUE);
    const GLubyte* rendererText = gl.GetString(GL_RENDERER);
    const std::string renderer = rendererText ? reinterpret_cast<const char*>(rendererText) : "";
    TakeMessages();

    int failed = 0;
    for (const ProgramFiles& p : programs)
        if (!MeasureProgram(p, renderer)) ++failed;
    std::fflush(stdout);
    if (failed) {
        std::fprintf(stderr, "intelstats: %d of %zu programs failed or went unreported\n", failed, programs.size());
        return kExitFailed;
    }
    return kExitOk;
}
