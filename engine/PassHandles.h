// What a pass declaration runs: its program, and the handles of the declaration's uniforms
// there, held beside the program in the feature.
#pragma once

#include <cstdint>
#include <string>

#include "ffgl/FFGLShader.h"

namespace fx {

// Room in a declaration's tables.
constexpr int kMaxPassInputs = 16;
constexpr int kMaxPassUniforms = 16;

// The handles of one declaration's uniforms in the program it runs, in the order of its
// table. Held beside the program, one per declaration that runs it, and resolved at the
// declaration's first run after each link of that program (handles resolved for another
// program, or another link of this one, are not taken).
struct PassHandles {
    const ffglex::FFGLShader* program = nullptr;
    std::uint64_t link = 0;
    ffglex::FFGLShader::Handle uniforms[kMaxPassUniforms] = {};
};

// What a declaration runs: the program and the declaration's handles in it.
struct PassProgram {
    ffglex::FFGLShader& program;
    PassHandles& handles;
};

// A feature's program with the handles of each of the `Declarations` declarations that run it.
template <int Declarations = 1>
struct HeldProgram {
    ffglex::FFGLShader program;
    PassHandles handles[Declarations];

    PassProgram Run(int declaration = 0) { return PassProgram{program, handles[declaration]}; }
    bool Compile(const std::string& vertexText, const std::string& fragmentText) {
        return program.Compile(vertexText, fragmentText);
    }
    bool IsReady() const { return program.IsReady(); }
    void Release() { program.FreeGLResources(); }
};

}  // namespace fx
