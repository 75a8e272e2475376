// ffglqs::Plugin: the GL lifecycle around an effect, the fragment header with the
// parameter uniforms, and the per-frame uniform upload. ffglqs::Effect: the default
// one-input render.
#include "ffgl/FFGLQuickstart.h"

#include <cstring>

#include "ffgl/GLStateContract.h"
#include "ffgl/Scoped.h"

namespace ffglqs {

const char kEffectVertexShader[] = R"(#version 410 core
uniform vec2 maxUV;
layout(location = 0) in vec4 vPosition;
layout(location = 1) in vec2 vUV;
out vec2 i_uv;
void main()
{
    gl_Position = vPosition;
    i_uv = vUV * maxUV;
}
)";

const char kEffectFragmentHeader[] = R"(#version 410 core
out vec4 fragColor;
uniform vec2 resolution;
uniform float time;
uniform float deltaTime;
uniform int frame;
uniform float bpm;
uniform float phase;
in vec2 i_uv;
uniform sampler2D inputTexture;
)";

namespace {

// Unit the default effect render samples the host's input on.
constexpr GLuint kInputUnit = 0;

bool IsFloatKind(FFUInt32 type) {
    switch (type) {
        case FF_TYPE_BUFFER:
        case FF_TYPE_TEXT:
        case FF_TYPE_FILE:
        case FF_TYPE_BOOLEAN:
        case FF_TYPE_EVENT: return false;
        default: return true;
    }
}

}  // namespace

Plugin::Plugin() : startStamp(ffglex::WallClockNanos()) {}

Plugin::~Plugin() = default;

FFResult Plugin::Init() { return FF_SUCCESS; }
void Plugin::Update() {}
void Plugin::Clean() {}

void Plugin::AddParam(std::shared_ptr<Param> param) {
    if (!param) return;
    const std::string& name = param->GetName();
    if (FindParam(name.c_str()) != nullptr) namesDistinct_ = false;
    nameKeys_.push_back(NameKey(name.data(), name.size()));
    params_.push_back(std::move(param));
}

void Plugin::AddParam(std::shared_ptr<Param> param, const std::string& group) {
    if (param) param->SetGroup(group);
    AddParam(std::move(param));
}

std::shared_ptr<Param> Plugin::GetParam(const std::string& name) const {
    for (const auto& param : params_) {
        if (param->GetName() == name) return param;
    }
    return nullptr;
}

const Param* Plugin::FindParam(const char* name, size_t length, std::uint64_t key) const {
    const std::uint64_t* keys = nameKeys_.data();
    const size_t count = nameKeys_.size();
    const auto matches = [&](size_t i) {
        const std::string& candidate = params_[i]->GetName();
        return candidate.size() == length && std::memcmp(candidate.data(), name, length) == 0;
    };
    // Equal keys of names no longer than eight bytes hold the whole names.
    const auto rest = [&](size_t i) {
        const std::string& candidate = params_[i]->GetName();
        return length <= 8 ? candidate.size() == length
                           : candidate.size() == length && std::memcmp(candidate.data() + 8, name + 8, length - 8) == 0;
    };
    if (count != params_.size()) {
        // A parameter added past AddParam has no key: compare every name.
        for (size_t i = 0; i < params_.size(); ++i) {
            if (matches(i)) return params_[i].get();
        }
        return nullptr;
    }
    if (namesDistinct_) {
        // At most one parameter has the name: the search may start at the end, where the
        // engine's parameters (read every frame) follow the effect's own.
        for (size_t i = count; i-- > 0;) {
            if (keys[i] == key && rest(i)) return params_[i].get();
        }
        return nullptr;
    }
    for (size_t i = 0; i < count; ++i) {
        if (keys[i] == key && rest(i)) return params_[i].get();
    }
    return nullptr;
}

std::vector<Plugin::UniformSlot> Plugin::ParamUniformSlots() const {
    std::vector<UniformSlot> slots;
    const unsigned int count = static_cast<unsigned int>(params_.size());
    auto typeAt = [&](unsigned int i) { return i < count ? params_[i]->GetType() : FF_TYPE_TEXT; };
    for (unsigned int i = 0; i < count; ++i) {
        const FFUInt32 type = typeAt(i);
        // Colour parameters travel as one vector when the host's usual triple or quad is complete.
        if (type == FF_TYPE_RED && typeAt(i + 1) == FF_TYPE_GREEN && typeAt(i + 2) == FF_TYPE_BLUE) {
            slots.push_back({UniformSlot::kVec3, i});
            i += 2;
        } else if (type == FF_TYPE_HUE && typeAt(i + 1) == FF_TYPE_SATURATION && typeAt(i + 2) == FF_TYPE_BRIGHTNESS &&
                   typeAt(i + 3) == FF_TYPE_ALPHA) {
            slots.push_back({UniformSlot::kVec4, i});
            i += 3;
        } else if (type == FF_TYPE_BOOLEAN || type == FF_TYPE_EVENT) {
            slots.push_back({UniformSlot::kBool, i});
        } else if (IsFloatKind(type)) {
            slots.push_back({UniformSlot::kFloat, i});
        }
    }
    return slots;
}

std::string Plugin::BuildFragmentPrelude() const {
    std::string text = kEffectFragmentHeader;
    static const char* const kTypeNames[] = {"float", "bool", "vec3", "vec4"};
    for (const UniformSlot& slot : ParamUniformSlots()) {
        text += "uniform ";
        text += kTypeNames[slot.kind];
        text += ' ';
        text += params_[slot.firstParam]->GetName();
        text += ";\n";
    }
    return text;
}

FFResult Plugin::InitGL(const FFGLViewportStruct* viewport) {
    if (viewport == nullptr) return FF_FAIL;
    if (!shader.Compile(kEffectVertexShader, BuildFragmentPrelude() + fragmentShaderCode) || !quad.Initialise()) {
        DeInitGL();
        return FF_FAIL;
    }
    // Uniforms are resolved once here, never in the frame.
    slots_ = ParamUniformSlots();
    mainUniforms_ = ResolveProgramUniforms(shader);
    events_.clear();
    for (const auto& param : params_) {
        if (param->GetType() == FF_TYPE_EVENT) events_.push_back(param.get());
    }
    if (Init() != FF_SUCCESS) {
        DeInitGL();
        return FF_FAIL;
    }
    currentViewport = *viewport;
    return FF_SUCCESS;
}

FFResult Plugin::DeInitGL() {
    shader.FreeGLResources();
    quad.Release();
    slots_.clear();
    events_.clear();
    mainUniforms_ = ProgramUniforms{};
    Clean();
    return FF_SUCCESS;
}

FFResult Plugin::SetTime(double seconds) {
    hostTime = seconds;
    return FF_SUCCESS;
}

FFResult Plugin::Resize(const FFGLViewportStruct* viewport) {
    if (viewport == nullptr) return FF_FAIL;
    currentViewport = *viewport;
    return FF_SUCCESS;
}

FFResult Plugin::SetBeatInfo(float newBpm, float newBarPhase) {
    bpm = newBpm;
    barPhase = newBarPhase;
    return FF_SUCCESS;
}

ProgramUniforms Plugin::ResolveProgramUniforms(ffglex::FFGLShader& program) const {
    ProgramUniforms u;
    u.time = program.Resolve("time");
    u.deltaTime = program.Resolve("deltaTime");
    u.frame = program.Resolve("frame");
    u.resolution = program.Resolve("resolution");
    u.bpm = program.Resolve("bpm");
    u.phase = program.Resolve("phase");
    u.maxUV = program.Resolve("maxUV");
    u.inputTexture = program.Resolve("inputTexture");
    for (const UniformSlot& slot : slots_)
        u.params.push_back(program.Resolve(params_[slot.firstParam]->GetName().c_str()));
    return u;
}

void Plugin::SendUniforms(ffglex::FFGLShader& program, const ProgramUniforms& u, float resolutionW,
                          float resolutionH) const {
    program.SetAt(u.time, 1, time);
    program.SetAt(u.deltaTime, 1, deltaTime);
    program.SetIntAt(u.frame, frame);
    program.SetAt(u.resolution, 2, resolutionW, resolutionH);
    program.SetAt(u.bpm, 1, bpm);
    program.SetAt(u.phase, 1, barPhase);
    // The parameter uniforms hold the values of the last upload while no value changed and
    // no other instance sharing the program has set its own since (the stamp is then 0).
    const std::uint64_t version = ParamVersion();
    if (program.SentStamp() == version || u.params.size() != slots_.size()) return;
    program.NoteSent(version);
    for (size_t i = 0; i < slots_.size(); ++i) {
        const UniformSlot& slot = slots_[i];
        const ffglex::FFGLShader::Handle h = u.params[i];
        if (h == ffglex::FFGLShader::kNoUniform) continue;
        auto value = [&](unsigned int k) { return params_[slot.firstParam + k]->GetValue(); };
        switch (slot.kind) {
            case UniformSlot::kFloat: program.SetAt(h, 1, value(0)); break;
            case UniformSlot::kBool: program.SetIntAt(h, value(0) > 0.5f ? 1 : 0); break;
            case UniformSlot::kVec3: program.SetAt(h, 3, value(0), value(1), value(2)); break;
            case UniformSlot::kVec4: program.SetAt(h, 4, value(0), value(1), value(2), value(3)); break;
        }
    }
}

// Only what the program does not hold already reaches GL (the shader keeps the values sent).
void Plugin::UploadUniforms() {
    SendUniforms(shader, mainUniforms_, static_cast<float>(currentViewport.width),
                 static_cast<float>(currentViewport.height));
}

glcontract::HostBindings Plugin::HostAtFrame() const {
    return frameGuard_ != nullptr ? frameGuard_->Host() : glcontract::CaptureHostBindings();
}

void Plugin::HostStateRestored() {
    if (frameGuard_ != nullptr) frameGuard_->RestoredByRender();
}

FFResult Plugin::ProcessOpenGL(ProcessOpenGLStruct* pGL) {
    if (pGL == nullptr || !shader.IsReady()) return FF_FAIL;
    if (!connected_) Connect();

    ffglex::ClockState clock;
    clock.hostTime = hostTime;
    clock.startStamp = startStamp;
    clock.time = time;
    clock.deltaTime = deltaTime;
    clock.lastTime = lastTime;
    clock.frame = frame;
    clock.lap = clockLap;
    const bool demo = ffglex::DemoClockEnabled();
    ffglex::AdvanceClock(clock, demo, demo ? 0 : ffglex::WallClockNanos());
    time = clock.time;
    deltaTime = clock.deltaTime;
    lastTime = clock.lastTime;
    frame = clock.frame;
    clockLap = clock.lap;

    // The host's state comes back after the frame: checked as the render returns (debug
    // builds, tests), then the states the passes change put back whatever the render did,
    // unless the render says it did. The render reads the host's bindings from the guard.
    glcontract::FrameGuard guard;
    FFResult result = FF_FAIL;
    frameGuard_ = &guard;
    {
        ffglex::ScopedShaderBinding bindProgram(shader.GetGLID());
        UploadUniforms();
        Update();
        result = Render(pGL);
        guard.Check(shader.GetGLID());
    }
    frameGuard_ = nullptr;
    guard.End();
    // Event parameters fire for one frame only.
    for (Param* param : events_) param->SetValue(0.0f);
    return result;
}

Effect::Effect() {
    SetMinInputs(1);
    SetMaxInputs(1);
}

FFResult Effect::Render(ProcessOpenGLStruct* pGL) {
    if (pGL == nullptr || pGL->numInputTextures < 1 || pGL->inputTextures == nullptr ||
        pGL->inputTextures[0] == nullptr) {
        return FF_FAIL;
    }
    const FFGLTextureStruct& input = *pGL->inputTextures[0];
    if (input.HardwareWidth == 0 || input.HardwareHeight == 0) return FF_FAIL;
    ffglex::ScopedSamplerActivation activateUnit(kInputUnit);
    ffglex::Scoped2DTextureBinding bindInput(input.Handle);
    shader.SetIntAt(MainUniforms().inputTexture, static_cast<int>(kInputUnit));
    shader.SetAt(MainUniforms().maxUV, 2, static_cast<float>(input.Width) / static_cast<float>(input.HardwareWidth),
                 static_cast<float>(input.Height) / static_cast<float>(input.HardwareHeight));
    quad.Draw();
    return FF_SUCCESS;
}

}  // namespace ffglqs
