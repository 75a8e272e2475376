// What the frame pipeline of FXBase keeps: its internal programs, render targets,
// history counters and clocks (PipelineState, across frames), the values computed once
// per frame and shared by the passes (FrameValues), and the binding every pass runs in.
#pragma once

#include <GL/glew.h>

#include <initializer_list>
#include <optional>

#include "engine/SharedTargets.h"
#include "engine/Sizes.h"
#include "engine/Targets.h"
#include "ffgl/FFGLShader.h"
#include "ffgl/RenderTarget.h"
#include "ffgl/Scoped.h"

namespace fx {

constexpr int kMaxEchoSlots = 4;

// Fixed texture units of the composed programs (shared with the shader library).
enum TextureUnit : GLuint {
    kUnitInput = 0,
    kUnitMaskField = 1,
    kUnitMotionField = 3,
    kUnitPreTex = 4,
    kUnitPhysField = 5,
    kUnitRevealField = 6,
    kUnitStateTex = 8,
    kUnitEcho0 = 9,
    kUnitInertiaField = 15,
};

// Sets every sampler of a composed program to its fixed unit above (once, after linking).
void PointSamplersAtUnits(ffglex::FFGLShader& program);

// Where the main pass draws and how its picture reaches the host framebuffer.
enum class OutputPath { kDirect, kBlit, kDebris };

// Values computed once per frame and read by several passes.
struct FrameValues {
    GLuint hostInput = 0;     // the host's input texture (borrowed, never deleted)
    GLuint input = 0;         // current input: the host's, or the stabilised copy
    int inputHardwareW = 1;   // size of the whole input texture
    int inputHardwareH = 1;
    float maxU = 1.0f;        // visible part of the input texture
    float maxV = 1.0f;
    GLint hostViewport[4] = {0, 0, 0, 0};
    int fieldH = kMinFieldHeight;
    float renderScale = 1.0f;
    Size2 render;
    bool bigOutput = false;

    float maskMode = 0.0f;
    float lumaKey = 0.12f;
    float edgeSmooth = 0.8f;
    float amin = 1.0f;
    bool scopeOn = true;
    bool revealMode = false;
    float inertia = 1.0f;

    OutputPath path = OutputPath::kDirect;

    float FieldTexelY() const { return 1.0f / static_cast<float>(fieldH); }
};

// The pipeline's state across frames. Programs and targets are made lazily and freed
// only by ReleasePasses; pair indices and warm-up counters survive a release on purpose.
struct PipelineState {
    // Programs, all over kPassVS except pre and state (composed, SDK vertex shader).
    ffglex::FFGLShader maskProgram;
    ffglex::FFGLShader blurProgram;
    ffglex::FFGLShader motionProgram;
    ffglex::FFGLShader stateProgram;
    ffglex::FFGLShader preProgram;
    ffglex::FFGLShader copyProgram;
    ffglex::FFGLShader physProgram;
    ffglex::FFGLShader stabProgram;
    ffglex::FFGLShader smoothProgram;
    ffglex::FFGLShader inertiaProgram;
    ffglex::FFGLShader revealProgram;  // compiled on first need
    ffglex::FFGLShader blitProgram;    // compiled on first need
    // A failed lazy compile is not retried until ReleasePasses.
    bool revealCompileFailed = false;
    bool blitCompileFailed = false;

    // Field-resolution targets.
    ffglex::RenderTarget fieldA;
    ffglex::RenderTarget fieldB;
    TargetPair maskSmooth;
    TargetPair motionHist;
    TargetPair phys;
    TargetPair physV;
    ffglex::RenderTarget inertiaTarget;
    Size2 fieldSize;

    // Input-resolution targets.
    TargetPair stabInput;
    TargetPair revealHist;
    Size2 stabSize;

    // Effect targets.
    ffglex::RenderTarget echo[kMaxEchoSlots];
    double echoCaptureTime[kMaxEchoSlots] = {0.0, 0.0, 0.0, 0.0};
    int echoWriteIndex = 0;
    bool hasEchoCapture = false;
    double lastEchoCapture = 0.0;
    Size2 echoSize;

    ffglex::RenderTarget preTarget;
    Size2 preSize;

    TargetPair state;
    Size2 stateSize;
    bool hasStateTime = false;
    double stateTime = 0.0;
    float stateDt = kDefaultStepDt;

    // Output: the blit's scene target, held through the shared registry.
    SharedTarget* sceneTarget = nullptr;
    Size2 sceneSize;

    WarmUp smoothingWarm;
    WarmUp motionWarm;
    WarmUp physicsWarm;
    WarmUp stabWarm;
    WarmUp revealWarm;

    // Clocks and flags that live across frames.
    float stepDt = kDefaultStepDt;
    bool hasPhysicsTime = false;
    double physicsTime = 0.0;
    int barCount = 0;
    float lastPhase = 0.0f;
    bool stabActive = false;
    bool revealActive = false;
};

// A texture a pass reads: bound on `unit`, its sampler uniform set to that unit.
// A texture name of 0 binds nothing (the sampler then reads 0).
struct PassTexture {
    GLuint unit;
    const char* sampler;
    GLuint texture;
};

// The fixed recipe of one pass, as scopes: bind the target (or stay on the framebuffer
// bound now, the host's), set the viewport, bind the program and the textures. Leaving
// the scope unbinds every texture from its unit, makes unit 0 active, unbinds the
// program and puts the host's framebuffers back, in that order.
class PassBinding {
public:
    PassBinding(const ffglex::RenderTarget* target, GLint x, GLint y, GLsizei w, GLsizei h,
                ffglex::FFGLShader& program, std::initializer_list<PassTexture> textures);
    // Draws into a target over its whole extent.
    PassBinding(const ffglex::RenderTarget& target, ffglex::FFGLShader& program,
                std::initializer_list<PassTexture> textures);
    ~PassBinding();
    PassBinding(const PassBinding&) = delete;
    PassBinding& operator=(const PassBinding&) = delete;

    // Binds one more texture after construction (the main pass's optional inputs).
    void Bind(const PassTexture& t);

private:
    static constexpr int kMaxTextures = 16;
    std::optional<ffglex::ScopedFBOBinding> framebuffer_;
    std::optional<ffglex::ScopedShaderBinding> program_;
    ffglex::FFGLShader& shader_;
    GLuint units_[kMaxTextures] = {};
    int count_ = 0;
};

}  // namespace fx
