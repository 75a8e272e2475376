// Program composition: assembles the main-pass, pre-pass, state and cell-table fragment texts
// from the fixed pieces in shaders/ around an effect's source, and routes the
// numerically risky built-ins to the safe-math library. Pure text, no GL.
#include "engine/Compose.h"

#include <charconv>

#include "engine/Sizes.h"
#include "shaders/ShaderSources.h"

namespace fx {
namespace {

// The entry point is recognised only in this exact spelling; a differently spaced
// `main` is left alone so that the program fails loudly instead of half-working.
constexpr const char kEffectEntry[] = "void main()";
constexpr const char kMainRename[] = "void fxMainQel()";
constexpr const char kUnusedMainRename[] = "void fxUnusedMainQel()";

// ASCII only: a locale-aware test could accept bytes GLSL never treats as letters.
bool IsIdentifierOrMemberChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
}

void ReplaceFirst(std::string& text, const std::string& what, const std::string& with) {
    const std::string::size_type pos = text.find(what);
    if (pos != std::string::npos) text.replace(pos, what.size(), with);
}

// Plain replacement without identifier boundaries: the effect's own mentions of the
// kit coordinate, wherever they stand, must read the wrapper's displaced coordinate.
void ReplaceAll(std::string& text, const std::string& what, const std::string& with) {
    std::string::size_type pos = 0;
    while ((pos = text.find(what, pos)) != std::string::npos) {
        text.replace(pos, what.size(), with);
        pos += with.size();
    }
}

// The wrapper sets both before the effect runs; the constant initialiser only keeps
// compilers that check each function on its own from warning that the effect reads
// them uninitialised, so that a clean program compiles with an empty log.
constexpr const char kWrapperGlobals[] = "vec2 fxUV = vec2(0.0);\nvec2 fxUV0 = vec2(0.0);\n";

const char* SwitchValue(bool on) { return on ? "1" : "0"; }

std::string NumberLines(const ComposeInputs& in) {
    std::string s;
    for (const ShaderNumber& n : ComposedNumbers(in))
        s += "#define " + n.first + " " + GlslFloatLiteral(n.second) + "\n";
    return s;
}

std::string MainPrelude(const ComposeInputs& in) {
    std::string s;
    // The trip-count diagnostic's variant (diag/TripCounts.h); the usual text has no line for it.
    if (in.tripCounts) s += "#define FX_TRIP_COUNTS 1\n";
    s += "#define FX_GENERIC_INERTIA ";
    s += SwitchValue(in.genericInertia);
    s += "\n#define FX_MAKE_3D ";
    s += SwitchValue(in.make3D);
    s += "\n#define FX_MOTION_REVEAL ";
    s += SwitchValue(in.motionReveal);
    s += "\n#define FX_BRAND ";
    s += SwitchValue(in.brand);
    s += "\n";
    s += NumberLines(in);
    s += kWrapperGlobals;
    s += "uniform sampler2D revealField;\nuniform sampler2D inertiaField;\nuniform float fxInertiaPre;\n";
    if (in.quietExit) {
        s += "#define FX_QUIET_EXIT 1\nuniform sampler2D quietField;\nuniform float fxQuietOn;\n";
    }
    return s;
}

// The pre-pass and state heads declare the wrapper globals only so that the
// effect's never-called main and the library compile in those programs.
std::string PassHead(const char* passSwitch, const ComposeInputs& in) {
    std::string s = "#define ";
    s += passSwitch;
    s += " 1\n";
    s += NumberLines(in);
    s += kWrapperGlobals;
    s += "uniform sampler2D revealField;\n";
    return s;
}

std::string ComposeSidePass(const ComposeInputs& in, const char* passSwitch, const char* passMain) {
    std::string effect = in.effectSource;
    ReplaceFirst(effect, kEffectEntry, kUnusedMainRename);
    std::string body = shaders::kCommonLib;
    body += effect;
    body += passMain;
    // The safe-math library stays outside the rewrite so its own raw calls stay raw.
    return PassHead(passSwitch, in) + shaders::kSafeMath + RewriteSafeMath(body);
}

}  // namespace

std::vector<ShaderNumber> ComposedNumbers(const ComposeInputs& in) {
    std::vector<ShaderNumber> numbers;
    numbers.emplace_back("INERTIA_SHIFT_LIMIT", static_cast<float>(kMaxInertiaShift));
    numbers.insert(numbers.end(), in.numbers.begin(), in.numbers.end());
    return numbers;
}

std::string GlslFloatLiteral(float value) {
    // The shortest round trip, and the same text whatever locale the host has set.
    char text[32] = {};
    const std::to_chars_result r = std::to_chars(text, text + sizeof text - 1, value);
    std::string s(text, r.ptr);
    if (s.find_first_of(".en") == std::string::npos) s += ".0";  // n: inf and nan stay as they are
    return s;
}

void ReplaceCalls(std::string& text, const std::string& name, const std::string& replacement) {
    if (name.empty()) return;
    std::string::size_type pos = text.find(name);
    while (pos != std::string::npos) {
        const bool leftOk = pos == 0 || !IsIdentifierOrMemberChar(text[pos - 1]);
        bool isCall = false;
        if (leftOk) {
            std::string::size_type i = pos + name.size();
            // A line break ends the test: only spaces and tabs may stand before the parenthesis.
            while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
            isCall = i < text.size() && text[i] == '(';
        }
        if (isCall) {
            text.replace(pos, name.size(), replacement);
            pos = text.find(name, pos + replacement.size());
        } else {
            pos = text.find(name, pos + 1);
        }
    }
}

std::string RewriteSafeMath(const std::string& text) {
    // Fixed order; the boundary and call tests keep log out of log2 and sqrt out of
    // inversesqrt, so the order does not change the result.
    static const char* const kRules[][2] = {
        {"smoothstep", "fxSmoothstep"},
        {"normalize", "fxNormalize"},
        {"sqrt", "fxSqrt"},
        {"pow", "fxPow"},
        {"atan", "fxAtan"},
        {"log2", "fxLog2"},
        {"log", "fxLog"},
    };
    std::string out = text;
    for (const auto& rule : kRules) ReplaceCalls(out, rule[0], rule[1]);
    return out;
}

ComposedPrograms ComposePrograms(const ComposeInputs& in) {
    ComposedPrograms out;

    std::string effect = in.effectSource;
    ReplaceFirst(effect, kEffectEntry, kMainRename);
    ReplaceAll(effect, "i_uv", "fxUV");
    std::string body = shaders::kCommonLib;
    body += effect;
    body += shaders::kWrapperMain;
    out.mainSource = MainPrelude(in) + shaders::kSafeMath + RewriteSafeMath(body);

    // Side passes start again from the effect's own text: the main program's
    // renaming of i_uv must not reach them.
    if (in.preOn) out.preSource = ComposeSidePass(in, "FX_PRE", shaders::kPreMain);
    if (in.stateOn) out.stateSource = ComposeSidePass(in, "FX_STATE", shaders::kStateMain);
    if (in.cellTableOn) {
        out.cellTableSource = ComposeSidePass(in, "FX_CELL_TABLE", shaders::kCellTableMain);
        out.cutMainSource = "#define FX_CELL_TABLE_CUT 1\n" + out.mainSource;
    }
    return out;
}

}  // namespace fx
