// Program composition: turns an effect's single GLSL source into the texts of the
// main-pass, pre-pass and state programs, and routes numerically risky built-ins
// to their safe forms. Pure text work, done once per instance at construction.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace fx {

// A number C++ and GLSL both need: written once in C++ and handed to every composed program
// as `#define name literal`.
using ShaderNumber = std::pair<std::string, float>;

// What the composer needs to know, settled before composition starts.
struct ComposeInputs {
    std::string effectSource;
    bool genericInertia = false;        // FX_GENERIC_INERTIA
    bool make3D = false;                // FX_MAKE_3D
    bool motionReveal = false;          // FX_MOTION_REVEAL
    bool brand = false;                 // FX_BRAND
    bool quietExit = false;             // FX_QUIET_EXIT (defined only when on)
    bool preOn = false;                 // compose the pre-pass program
    bool stateOn = false;               // compose the state program
    bool cellTableOn = false;           // compose the cell-table program
    bool tripCounts = false;            // FX_TRIP_COUNTS in the main programs (defined only when on)
    std::vector<ShaderNumber> numbers;  // the effect's, defined after the engine's
};

// The composed texts (without the SDK header and parameter uniforms, which the
// SDK layer prepends when it builds a program). Empty when not composed.
struct ComposedPrograms {
    std::string mainSource;
    std::string preSource;
    std::string stateSource;
    std::string cellTableSource;
    // The main text for a cell-table layout that is not whole: FX_CELL_TABLE_CUT ahead of it.
    std::string cutMainSource;
};

ComposedPrograms ComposePrograms(const ComposeInputs& in);

// The numbers every composed program defines, in order, after its switch lines: the
// engine's (the wrapper's inertia shift limit), then the effect's.
std::vector<ShaderNumber> ComposedNumbers(const ComposeInputs& in);

// Replaces every call of the built-in `name` in `text` by `replacement`, in place.
void ReplaceCalls(std::string& text, const std::string& name, const std::string& replacement);

// The shortest GLSL float literal that reads back as `value` (always with a point or an
// exponent, so that it is never an integer literal).
std::string GlslFloatLiteral(float value);

// Applies the seven safe-math rules in their fixed order and returns the result.
std::string RewriteSafeMath(const std::string& text);

}  // namespace fx
