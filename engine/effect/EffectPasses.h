// The effect's own composed passes: the pre pass into its target (drawn only at the cell
// table's roots, marked in its depth, when the table is whole) and the main pass, with the
// main program built for a cell table cut short, compiled on first need.
#pragma once

#include <optional>
#include <string>

#include "engine/DepthSkip.h"
#include "engine/FrameContext.h"
#include "engine/PassHandles.h"
#include "engine/Sizes.h"
#include "ffgl/RenderTarget.h"

namespace fx {

class EffectPasses {
public:
    // The settings of EnablePre and the switches of the effect the main pass follows; set
    // before Compile.
    struct Settings {
        bool preOn = false;
        float preScale = 0.5f;
        double prePixelBudget = 1036800.0;
        Size2 preFixedSize;
        bool cellTableOn = false;
        bool genericInertia = false;
        bool quietExit = false;
    };
    void Configure(const Settings& settings) { settings_ = settings; }

    // The SDK layer's main program, linked; the composed pre program and the root marks'
    // (which may fail: the pre pass then draws everywhere). False when the pre program fails.
    bool Compile(ffglex::FFGLShader& mainProgram, const std::string& preSource, const std::string& cutMainSource,
                 FrameHost& host, FeatureFailures& failures);
    void Release();

    // Before the frame's first draw: the main program for a cut table (on first need) and
    // the pre target at the frame's size (preOn, pre and preSize in the frame's values).
    void Ensure(const FrameContext& frame);
    // The root marks, then the pre pass, when the pre target was made.
    void RunPre(const FrameContext& frame);
    // The main pass into the frame's main target.
    void RunMain(const FrameContext& frame);

    const ffglex::RenderTarget& PreTarget() const { return preTarget_; }
    const Size2& PreSize() const { return preSize_; }

private:
    struct Passes;
    bool RootMarksUsable(const FrameContext& frame) const;
    void RunRootMarks(const FrameContext& frame, std::optional<DepthSkip>& skip);
    // Right before the main draw: the cut program's standard and parameter uniforms, the
    // clear of an engine target, the effect's hooks.
    void BeforeMainDraw(const FrameContext& frame, ffglex::FFGLShader& program) const;

    Settings settings_;
    std::string cutMainSource_;

    HeldProgram<> pre_;  // composed
    ffglqs::ProgramUniforms preUniforms_;
    ffglex::RenderTarget preTarget_;
    Size2 preSize_;
    HeldProgram<> rootMarks_;

    // The main program is the SDK layer's; the engine holds its declaration's handles there.
    ffglex::FFGLShader* main_ = nullptr;
    PassHandles mainHandles_;
    HeldProgram<> cutMain_;  // composed, compiled on first need
    ffglqs::ProgramUniforms cutMainUniforms_;
};

}  // namespace fx
