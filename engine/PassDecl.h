// A pass declared as data: its program, the target it draws into, its inputs by unit, its
// uniforms bound to the frame's values, and how its history moves on after the draw.
// FXBase::RunPass is the one runner of the recipe; the stages of RenderFrame decide when a
// pass runs and make its targets, then hand its declaration to the runner.
#pragma once

#include <GL/glew.h>

#include "engine/PipelineState.h"

class FXBase;

namespace fx {

// What a declaration's functions see: the engine, this frame's values and, for passes run
// more than once a frame (physics stages, state iterations, echo slots), the round.
struct PassContext {
    FXBase& engine;
    PipelineState& pipe;
    const FrameValues& f;
    int round;
};

// A uniform's value: 1 to 4 floats, or one int.
struct UniformValue {
    float v[4];
    int count;
    bool isInt;
};
inline UniformValue Float1(float x) { return {{x, 0.0f, 0.0f, 0.0f}, 1, false}; }
inline UniformValue Float2(float x, float y) { return {{x, y, 0.0f, 0.0f}, 2, false}; }
inline UniformValue Float4(float x, float y, float z, float w) { return {{x, y, z, w}, 4, false}; }
inline UniformValue Int1(int x) { return {{static_cast<float>(x), 0.0f, 0.0f, 0.0f}, 1, true}; }

// The texture an input reads; kNotBound leaves the unit and its sampler alone.
constexpr GLuint kNotBound = ~0u;

struct PassInput {
    GLuint unit;
    const char* sampler;
    GLuint (*texture)(const PassContext&);
};

struct PassUniform {
    const char* name;
    UniformValue (*value)(const PassContext&);
};

struct PassDecl {
    static constexpr int kMaxInputs = 16;
    static constexpr int kMaxUniforms = 8;

    const char* name;
    ffglex::FFGLShader& (*program)(const PassContext&);
    // The target drawn into over its whole extent; null draws into the framebuffer bound
    // at the call (the host's) over the host's viewport.
    const ffglex::RenderTarget* (*target)(const PassContext&);
    PassInput inputs[kMaxInputs];      // ends at the first entry without a sampler
    PassUniform uniforms[kMaxUniforms];  // ends at the first entry without a name
    // Uniforms beyond the table (the composed programs' standard and parameter uniforms),
    // and work right around the draw (the effect's hooks); may be null.
    void (*beforeDraw)(const PassContext&, ffglex::FFGLShader&);
    void (*afterDraw)(const PassContext&);
    // After the draw: the pair whose index flips and the warm-up counter that steps.
    TargetPair PipelineState::*flips;
    WarmUp PipelineState::*warmUp;
};

}  // namespace fx
