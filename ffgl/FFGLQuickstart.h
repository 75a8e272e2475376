// ffglqs::Plugin and ffglqs::Effect: the plug-in base that owns the main program and the
// quad, builds the fragment header with one uniform per parameter, runs the time update
// and uploads the standard and parameter uniforms every frame before Render.
#pragma once

#include <GL/glew.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ffgl/FFGLPluginManager.h"
#include "ffgl/FFGLScreenQuad.h"
#include "ffgl/FFGLShader.h"
#include "ffgl/GLStateContract.h"
#include "ffgl/ProgramUniforms.h"
#include "ffgl/TimeBase.h"

namespace ffglqs {

// Vertex stage of every program the layer builds for an effect: passes the input's
// texture coordinate, scaled to its visible part, to the fragment stage as i_uv.
extern const char kEffectVertexShader[];
// The fragment header every effect program starts with (standard uniforms, i_uv, input).
extern const char kEffectFragmentHeader[];

class Plugin : public CFFGLPlugin {
public:
    Plugin();
    ~Plugin() override;

    // Compiles the main program, makes the quad and runs Init(); on any failure releases
    // everything again and fails. The viewport is kept only on success.
    FFResult InitGL(const FFGLViewportStruct* viewport) override;
    // Releases the main program and the quad, then runs Clean(); safe to call repeatedly.
    FFResult DeInitGL() override;
    // Time update, main program current with its uniforms set, Update(), Render(), program 0.
    FFResult ProcessOpenGL(ProcessOpenGLStruct* pGL) override;
    FFResult SetTime(double seconds) override;
    FFResult Resize(const FFGLViewportStruct* viewport) override;
    FFResult SetBeatInfo(float newBpm, float newBarPhase) override;

    // Hooks, in this order: GL setup (after program and quad exist), per-frame update
    // (before Render), render, GL release.
    virtual FFResult Init();
    virtual void Update();
    virtual FFResult Render(ProcessOpenGLStruct* pGL) = 0;
    virtual void Clean();

protected:
    void AddParam(std::shared_ptr<Param> param);
    // The same, with the group it is shown under: hosts that ask for groups fold the
    // consecutive parameters of one group under its name.
    void AddParam(std::shared_ptr<Param> param, const std::string& group);
    // Exact name; null when no such parameter is published.
    std::shared_ptr<Param> GetParam(const std::string& name) const;
    // The same search for the frame's reads: no string is built and no ownership is shared.
    // Inline, so that a literal name's length and key are worked out when the code is compiled.
    const Param* FindParam(const char* name) const {
        if (name == nullptr) return nullptr;
        const size_t length = std::strlen(name);
        return FindParam(name, length, NameKey(name, length));
    }
    const std::vector<std::shared_ptr<Param>>& Params() const { return params_; }
    // This instance's parameter value version: moves on whenever one of its parameters' stored
    // values changes, and only then. A reader that sent every value at one version knows that
    // none changed while it stands; it is never 0, so 0 can stand for "never sent".
    std::uint64_t ParamVersion() const {
        std::uint64_t version = 1;
        for (const auto& param : params_) version += param->Changes();
        return version;
    }
    // The uniforms of a program built on this plug-in's prelude, resolved once when the
    // program is linked (kNoUniform where the program has none).
    ProgramUniforms ResolveProgramUniforms(ffglex::FFGLShader& program) const;
    // The one upload of the standard and parameter uniforms into such a program, bound now:
    // the clock, the resolution given and the beat every time (a value the program holds
    // already is not sent again), the parameter values only when the program does not hold
    // this instance's values at their current version.
    void SendUniforms(ffglex::FFGLShader& program, const ProgramUniforms& u, float resolutionW,
                      float resolutionH) const;
    // The header plus one uniform line per parameter, ending with a line break.
    std::string BuildFragmentPrelude() const;

    // Host data and clock of this instance.
    double hostTime = 0.0;
    float bpm = 120.0f;
    float barPhase = 0.0f;
    FFGLViewportStruct currentViewport{0, 0, 0, 0};
    float time = 0.0f;
    float deltaTime = 0.0f;
    float lastTime = 0.0f;
    int frame = 0;
    std::int64_t startStamp = 0;
    std::int64_t clockLap = 0;  // whole wall-clock periods of `time` so far

    ffglex::FFGLScreenQuad quad;
    ffglex::FFGLShader shader;
    // The effect's composed fragment text; the prelude is put in front of it at InitGL.
    std::string fragmentShaderCode;
    // The main program's uniforms, resolved when InitGL linked it.
    const ProgramUniforms& MainUniforms() const { return mainUniforms_; }
    // The host's framebuffers and viewport as the frame's guard read them when
    // ProcessOpenGL began: Render takes them from here rather than asking GL again. Outside
    // a frame (no guard) they are read now.
    glcontract::HostBindings HostAtFrame() const;
    // Render has put back every state the guard would after the frame (the rows marked
    // restoredAfterFrame): the guard leaves them alone. Nothing outside a frame.
    void HostStateRestored();

private:
    // A name's first eight bytes (zeros after its end) mixed with its length: equal names
    // have equal keys, so a search compares whole names only where the keys agree.
    static std::uint64_t NameKey(const char* name, size_t length) {
        std::uint64_t head = 0;
        std::memcpy(&head, name, length < sizeof head ? length : sizeof head);
        return head ^ (static_cast<std::uint64_t>(length) * 0x9E3779B97F4A7C15ull);
    }
    const Param* FindParam(const char* name, size_t length, std::uint64_t key) const;

    // NameKey of each parameter's name, in the order of params_ (FindParam's first test).
    std::vector<std::uint64_t> nameKeys_;
    // No two parameters share a name (the usual case; FindParam then searches from the end).
    bool namesDistinct_ = true;
    // How one or more consecutive parameters reach the shader as a single uniform.
    struct UniformSlot {
        enum Kind { kFloat, kBool, kVec3, kVec4 } kind;
        unsigned int firstParam;
    };
    std::vector<UniformSlot> ParamUniformSlots() const;
    void UploadUniforms();

    std::vector<UniformSlot> slots_;
    ProgramUniforms mainUniforms_;
    // The event parameters, listed at InitGL: reset after every frame.
    std::vector<Param*> events_;
    // The guard of the frame in ProcessOpenGL, null between frames.
    glcontract::FrameGuard* frameGuard_ = nullptr;
};

// A plug-in with one input that, unless replaced, draws the input through the main program.
class Effect : public Plugin {
public:
    Effect();
    FFResult Render(ProcessOpenGLStruct* pGL) override;
};

}  // namespace ffglqs
