// The effect's cell table: filled once a frame at the main pass's resolution, read by the
// main pass (and by the pre pass's root marks) through the frame's values.
#pragma once

#include <cstdint>

#include "engine/FrameContext.h"
#include "engine/PassHandles.h"
#include "engine/SharedTargets.h"
#include "engine/Sizes.h"

namespace fx {

class CellTable {
public:
    // The composed program that fills the table; false when it fails (the main pass cannot
    // run without the table).
    bool Compile(const std::string& source, FrameHost& host);
    void Release();

    // Before the frame's first draw, once the output path is known: the layout (asked of the
    // effect again when a parameter or the picture's aspect moved) and the shared table at its
    // size; false when the table cannot be made. Leaves the layout and the table in the
    // frame's values.
    bool Ensure(const FrameContext& frame);
    // The table pass, before the pre pass.
    void Run(const FrameContext& frame);

    const SharedTarget* const& Table() const { return table_; }
    const CellTableLayout& Layout() const { return layout_; }

private:
    struct Passes;

    HeldProgram<> program_;  // composed
    ffglqs::ProgramUniforms uniforms_;
    // Filled and read within the frame, so instances of one context and size share it.
    SharedTarget* table_ = nullptr;
    CellTableLayout layout_;  // this frame's, its size the table's
    // The effect's layout as last asked for, with the parameter version and aspect it was
    // asked for (version 0: never).
    CellTableLayout layoutFor_;
    std::uint64_t layoutVersion_ = 0;
    double layoutAspect_ = 0.0;
};

}  // namespace fx
