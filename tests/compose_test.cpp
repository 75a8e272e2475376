// Program composition: the text rules of the composer and the safe-math rewrite on its
// real output, and the composed programs of Verdane and of test effects compiled in the
// headless context and by glslangValidator as GLSL 4.10 fragment shaders.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "diag/DiagTesting.h"
#include "engine/Compose.h"
#include "engine/FXBase.h"
#include "plugin/Verdane.h"
#include "shaders/ShaderSources.h"
#include "tests/support/GpuEval.h"
#include "tests/support/ProbeEffect.h"

namespace {

using testsupport::ProbeEffect;
using testsupport::ProbeOptions;

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
}

// Calls of a name as the rewrite sees them: not preceded by an identifier character or a
// period, followed by spaces or tabs and "(".
size_t CountCalls(const std::string& text, const std::string& name) {
    size_t n = 0;
    for (size_t pos = text.find(name); pos != std::string::npos; pos = text.find(name, pos + 1)) {
        const char before = pos ? text[pos - 1] : ' ';
        if (std::isalnum(static_cast<unsigned char>(before)) || before == '_' || before == '.') continue;
        size_t i = pos + name.size();
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        if (i < text.size() && text[i] == '(') ++n;
    }
    return n;
}

const char* const kRiskyNames[] = {"smoothstep", "normalize", "sqrt", "pow", "atan", "log2", "log"};

// ---- ReplaceCalls and RewriteSafeMath ----

TEST(ReplaceCalls, CallsOnlyWithTheirLeftBoundary) {
    struct Case {
        const char* text;
        const char* name;
        const char* replacement;
        const char* expected;
    };
    const Case cases[] = {
        {"a = smoothstep(0.0, 1.0, x);", "smoothstep", "fxSmoothstep", "a = fxSmoothstep(0.0, 1.0, x);"},
        {"smoothstep \t(e0, e1, x)", "smoothstep", "fxSmoothstep", "fxSmoothstep \t(e0, e1, x)"},
        // A line break ends the call test.
        {"pow\n(x, y) + pow \n(x, y)", "pow", "fxPow", "pow\n(x, y) + pow \n(x, y)"},
        // Names that end or start with the built-in's name, members, digits before it.
        {"mypow(x) + _pow(y) + v.pow(2) + powx(3) + pow2(4) + 2pow(5)", "pow", "fxPow",
         "mypow(x) + _pow(y) + v.pow(2) + powx(3) + pow2(4) + 2pow(5)"},
        {"smoothstepper(x); float smoothstep_k = 1.0; mysmoothstep(x);", "smoothstep", "fxSmoothstep",
         "smoothstepper(x); float smoothstep_k = 1.0; mysmoothstep(x);"},
        {"inversesqrt(x) + sqrt(y)", "sqrt", "fxSqrt", "inversesqrt(x) + fxSqrt(y)"},
        {"log2(x) + log(y) + log (z)", "log", "fxLog", "log2(x) + fxLog(y) + fxLog (z)"},
        {"pow(pow(x, 2.0), 3.0)", "pow", "fxPow", "fxPow(fxPow(x, 2.0), 3.0)"},
        {"(pow(a,b))*-pow(c,d)", "pow", "fxPow", "(fxPow(a,b))*-fxPow(c,d)"},
        // Comments are rewritten too; that changes nothing in the program.
        {"// atan(y, x) here", "atan", "fxAtan", "// fxAtan(y, x) here"},
        // Not a call: the text ends, or something else follows.
        {"x = pow", "pow", "fxPow", "x = pow"},
        {"x = pow ", "pow", "fxPow", "x = pow "},
        {"pow;pow[1]", "pow", "fxPow", "pow;pow[1]"},
        // The search continues after the inserted text, so a replacement that itself
        // contains a call of the name is not rewritten again (and the scan ends).
        {"a pow(b) pow(c)", "pow", "pow(pow", "a pow(pow(b) pow(pow(c)"},
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        fx::ReplaceCalls(text, c.name, c.replacement);
        EXPECT_EQ(text, c.expected) << "input: " << c.text;
    }
    // An empty name matches nothing (it would otherwise match before every parenthesis
    // again and again).
    std::string text = "f(x) + g (y)";
    fx::ReplaceCalls(text, "", "fx");
    EXPECT_EQ(text, "f(x) + g (y)");
}

TEST(RewriteSafeMath, AllSevenRules) {
    const std::string in =
        "smoothstep(a, b, c) normalize(v) sqrt(x) pow(x, y) atan(y, x) atan(t) log2(x) log(x) inversesqrt(x) "
        "fxPow(x, y) fxLog2(x) exp(x)";
    const std::string out =
        "fxSmoothstep(a, b, c) fxNormalize(v) fxSqrt(x) fxPow(x, y) fxAtan(y, x) fxAtan(t) fxLog2(x) fxLog(x) "
        "inversesqrt(x) fxPow(x, y) fxLog2(x) exp(x)";
    EXPECT_EQ(fx::RewriteSafeMath(in), out);
}

// ---- Composition ----

const char kGlobals[] = "vec2 fxUV = vec2(0.0);\nvec2 fxUV0 = vec2(0.0);\n";
const char kMainPrelude[] =
    "vec2 fxUV = vec2(0.0);\nvec2 fxUV0 = vec2(0.0);\nuniform sampler2D revealField;\nuniform sampler2D "
    "inertiaField;\nuniform float "
    "fxInertiaPre;\n";

std::string Switches(int g, int s, int m, int b) {
    return "#define FX_GENERIC_INERTIA " + std::to_string(g) + "\n#define FX_MAKE_3D " + std::to_string(s) +
           "\n#define FX_MOTION_REVEAL " + std::to_string(m) + "\n#define FX_BRAND " + std::to_string(b) + "\n";
}
// The engine's numbers every program defines after its switches (without the quiet exit).
const char kEngineNumbers[] = "#define INERTIA_SHIFT_LIMIT 0.02\n";

TEST(ComposePrograms, PiecesInOrder) {
    const std::string effect =
        "\nuniform float gain;\nvec4 fxPre(vec2 uv) { return vec4(uv, 0.0, 1.0); }\n"
        "vec4 fxState(vec2 uv) { return vec4(gain); }\n"
        "void main()\n{\n    fragColor = srcPM(i_uv / maxUV) * smoothstep(0.0, 1.0, gain);\n}\n";
    fx::ComposeInputs in;
    in.effectSource = effect;
    in.genericInertia = true;
    in.motionReveal = true;
    in.preOn = true;
    in.stateOn = true;
    const fx::ComposedPrograms out = fx::ComposePrograms(in);

    std::string mainEffect = effect;
    mainEffect.replace(mainEffect.find("void main()"), 11, "void fxMainQel()");
    mainEffect.replace(mainEffect.find("i_uv"), 4, "fxUV");
    EXPECT_EQ(out.mainSource, Switches(1, 0, 1, 0) + kEngineNumbers + kMainPrelude + shaders::kSafeMath +
                                  fx::RewriteSafeMath(shaders::kCommonLib + mainEffect + shaders::kWrapperMain));

    std::string sideEffect = effect;
    sideEffect.replace(sideEffect.find("void main()"), 11, "void fxUnusedMainQel()");
    const std::string head = kEngineNumbers + std::string(kGlobals) + "uniform sampler2D revealField;\n";
    EXPECT_EQ(out.preSource, "#define FX_PRE 1\n" + head + shaders::kSafeMath +
                                 fx::RewriteSafeMath(shaders::kCommonLib + sideEffect + shaders::kPreMain));
    EXPECT_EQ(out.stateSource, "#define FX_STATE 1\n" + head + shaders::kSafeMath +
                                   fx::RewriteSafeMath(shaders::kCommonLib + sideEffect + shaders::kStateMain));

    // The side programs never test the main program's switches.
    for (const std::string* side : {&out.preSource, &out.stateSource})
        for (const char* sw : {"FX_GENERIC_INERTIA", "FX_MAKE_3D", "FX_MOTION_REVEAL", "FX_BRAND"})
            EXPECT_EQ(side->find(sw), std::string::npos) << sw;

    // Switched off, the side programs are not composed.
    in.preOn = false;
    in.stateOn = false;
    const fx::ComposedPrograms mainOnly = fx::ComposePrograms(in);
    EXPECT_TRUE(mainOnly.preSource.empty());
    EXPECT_TRUE(mainOnly.stateSource.empty());
    EXPECT_EQ(mainOnly.mainSource, out.mainSource);
}

TEST(ComposePrograms, SwitchLines) {
    for (int bits = 0; bits < 16; ++bits) {
        fx::ComposeInputs in;
        in.effectSource = "\nvoid main() { fragColor = vec4(0.0); }\n";
        in.genericInertia = bits & 1;
        in.make3D = bits & 2;
        in.motionReveal = bits & 4;
        in.brand = bits & 8;
        const std::string main = fx::ComposePrograms(in).mainSource;
        const std::string expected = Switches(bits & 1 ? 1 : 0, bits & 2 ? 1 : 0, bits & 4 ? 1 : 0, bits & 8 ? 1 : 0);
        EXPECT_EQ(main.compare(0, expected.size(), expected), 0) << "bits " << bits << ":\n" << main.substr(0, 120);
    }
}

// Numbers the C++ and the shaders share reach every composed program as #defines, after
// the switch lines, written as float literals that read back exactly and in any locale.
TEST(ComposePrograms, SharedNumbersAreDefinedInEveryProgram) {
    const struct {
        float value;
        const char* literal;
    } literals[] = {{0.004f, "0.004"}, {0.55f, "0.55"},  {1.0f, "1.0"},      {-2.5f, "-2.5"},
                    {100.0f, "100.0"}, {1e-7f, "1e-07"}, {0.0015f, "0.0015"}};
    for (const auto& c : literals) EXPECT_EQ(fx::GlslFloatLiteral(c.value), c.literal) << c.value;

    fx::ComposeInputs in;
    in.effectSource = "\nvoid main() { fragColor = vec4(WIDTH_A, WIDTH_B, 0.0, 1.0); }\n";
    in.preOn = in.stateOn = in.cellTableOn = true;
    in.numbers = {{"WIDTH_A", 0.25f}, {"WIDTH_B", 3.0f}};
    const fx::ComposedPrograms out = fx::ComposePrograms(in);
    const std::string lines = std::string(kEngineNumbers) + "#define WIDTH_A 0.25\n#define WIDTH_B 3.0\n";
    EXPECT_EQ(out.mainSource.find(Switches(0, 0, 0, 0) + lines), 0u);
    EXPECT_EQ(out.preSource.find("#define FX_PRE 1\n" + lines), 0u);
    EXPECT_EQ(out.stateSource.find("#define FX_STATE 1\n" + lines), 0u);
    EXPECT_EQ(out.cellTableSource.find("#define FX_CELL_TABLE 1\n" + lines), 0u);
    EXPECT_NE(out.cutMainSource.find(lines), std::string::npos);
}

TEST(ComposePrograms, EntryPointAndCoordinateRenaming) {
    const std::string effect =
        "\n// void main() is written below\n"
        "float my_i_uv2 = 1.0;  // reads i_uv\n"
        "void main()\n{\n    fragColor = vec4(i_uv, my_i_uv2, 1.0);\n}\n";
    fx::ComposeInputs in;
    in.effectSource = effect;
    in.preOn = true;
    const fx::ComposedPrograms out = fx::ComposePrograms(in);

    // Only the first "void main()" changes, even in a comment; the real one stays.
    EXPECT_NE(out.mainSource.find("// void fxMainQel() is written below\n"), std::string::npos);
    EXPECT_NE(out.mainSource.find("float my_fxUV2 = 1.0;  // reads fxUV\nvoid main()\n{\n"
                                  "    fragColor = vec4(fxUV, my_fxUV2, 1.0);"),
              std::string::npos);
    EXPECT_EQ(Count(out.mainSource, "void main()"), 2u);  // the effect's and the wrapper's
    // The pre-pass copy starts from the untouched source.
    EXPECT_NE(out.preSource.find("// void fxUnusedMainQel() is written below\n"
                                 "float my_i_uv2 = 1.0;  // reads i_uv\nvoid main()"),
              std::string::npos);

    // A source whose entry point is spelled differently keeps its main.
    in.effectSource = "\nvoid main( )\n{\n}\n";
    EXPECT_EQ(Count(fx::ComposePrograms(in).mainSource, "fxMainQel()"), 1u);  // the wrapper's call only
}

// Exposes the composed texts of a real effect.
class VerdaneProbe : public Verdane {
public:
    std::string Prelude() const { return BuildFragmentPrelude(); }
    const std::string& MainText() const { return fragmentShaderCode; }
    const std::string& PreText() const { return preSource; }
};

TEST(ComposePrograms, VerdaneSafeMathReachesTheCompiler) {
    const VerdaneProbe v;
    const std::string safeMath = shaders::kSafeMath;
    for (const std::string* text : {&v.MainText(), &v.PreText()}) {
        const size_t libAt = text->find(safeMath);
        ASSERT_NE(libAt, std::string::npos);
        const std::string body = text->substr(libAt + safeMath.size());
        // No raw call of a risky built-in is left after the safe-math library...
        for (const char* name : kRiskyNames) EXPECT_EQ(CountCalls(body, name), 0u) << name;
        // ...while the library's own raw calls stay raw.
        EXPECT_NE(text->find("return pow(max(x, 1e-30), y);"), std::string::npos);
        EXPECT_NE(text->find("return atan(y, x);"), std::string::npos);
    }
    // Every smoothstep call of the library, the effect and the wrapper arrives as fxSmoothstep.
    const std::string sources = std::string(shaders::kCommonLib) + shaders::kVerdaneFS + shaders::kWrapperMain;
    const size_t calls = CountCalls(sources, "smoothstep");
    EXPECT_GE(calls, 10u);
    EXPECT_EQ(Count(v.MainText(), "fxSmoothstep(") - Count(safeMath, "fxSmoothstep("), calls);
}

TEST(ComposePrograms, VerdaneTextsAreStable) {
    const VerdaneProbe a;
    const VerdaneProbe b;
    EXPECT_EQ(a.MainText(), b.MainText());
    EXPECT_EQ(a.PreText(), b.PreText());
    // Switches for Verdane: generic inertia and motion reveal on, studio and brand off.
    EXPECT_EQ(a.MainText().compare(0, Switches(1, 0, 1, 0).size(), Switches(1, 0, 1, 0)), 0);
    EXPECT_EQ(a.PreText().compare(0, 17, "#define FX_PRE 1\n"), 0);
    // The source holds exactly one entry point and never names the inertia machinery.
    const std::string src = shaders::kVerdaneFS;
    EXPECT_EQ(Count(src, "void main()"), 1u);
    EXPECT_EQ(src.find("bodyVel"), std::string::npos);
    EXPECT_EQ(src.find("inertia"), std::string::npos);
}

// ---- Compilation ----

// Validates a fragment text with glslangValidator; returns its output on failure.
bool ValidateWithGlslang(const std::string& text, const std::string& name, std::string* output) {
    const std::string dir = testing::TempDir();
    const std::string file = dir + "qv_compose_" + name + ".frag";
    const std::string log = dir + "qv_compose_" + name + ".log";
    std::ofstream(file, std::ios::binary) << text;
    const std::string cmd = "glslangValidator \"" + file + "\" > \"" + log + "\" 2>&1";
    const int rc = std::system(cmd.c_str());
    std::ifstream in(log);
    output->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

// Every preprocessor line starts a line of its own.
void ExpectDirectivesOnOwnLines(const std::string& text, const std::string& name) {
    for (size_t pos = text.find('#'); pos != std::string::npos; pos = text.find('#', pos + 1))
        EXPECT_TRUE(pos == 0 || text[pos - 1] == '\n') << name << " at " << pos << ": " << text.substr(pos, 40);
}

// Every composed program must compile without a word from the driver.
void ExpectCompiles(const std::string& text, const std::string& name) {
    SCOPED_TRACE(name);
    ExpectDirectivesOnOwnLines(text, name);
    gpueval::Program prog;
    std::string log;
    EXPECT_TRUE(prog.Build(text, &log, ffglqs::kEffectVertexShader)) << log;
    EXPECT_EQ(log, "");
    std::string output;
    EXPECT_TRUE(ValidateWithGlslang(text, name, &output)) << output;
}

class ComposeCompile : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        ASSERT_TRUE(gpueval::EnsureContext(&why)) << why;
    }
};

TEST_F(ComposeCompile, VerdaneMainAndPrePrograms) {
    const VerdaneProbe v;
    const std::string prelude = v.Prelude();
    // The SDK header and the 23 parameter uniforms, in parameter order.
    const std::vector<std::string> params = {
        "Palette",   "Leaf_Size",   "Density", "Flowers",     "Spill",        "Ink",      "Sway",        "Sway_Speed",
        "Volume_3D", "Motion_Mode", "Motion",  "Motion_Sens", "Motion_Decay", "Debris",   "Collide",     "Ground",
        "Material",  "Edge_Smooth", "Inertia", "Scope",       "Mask_Source",  "Luma_Key", "Render_Scale"};
    EXPECT_EQ(prelude, gpueval::KitHeader(params));
    ExpectCompiles(prelude + v.MainText(), "verdane_main");
    ExpectCompiles(prelude + v.PreText(), "verdane_pre");
}

// The trip-count diagnostic's main program is the usual text behind one line of its own, so
// that switched off the programs are the same to the byte; switched on, it compiles cleanly.
TEST_F(ComposeCompile, VerdaneTripCountsAddOneLineInFront) {
    const VerdaneProbe usual;
    diag::testing::ResetTripCounts((testing::TempDir() + "qv_compose_trips.jsonl").c_str());
    const VerdaneProbe trips;
    diag::testing::ResetTripCounts(nullptr);
    EXPECT_EQ(usual.MainText().find("#define FX_TRIP_COUNTS"), std::string::npos);
    EXPECT_EQ(trips.MainText(), "#define FX_TRIP_COUNTS 1\n" + usual.MainText());
    EXPECT_EQ(trips.PreText(), usual.PreText());
    ExpectCompiles(trips.Prelude() + trips.MainText(), "verdane_main_trips");
}

// The test effect (built the way an effect definition is) of one case.
ProbeOptions ProbeWith(const std::string& source, bool studio3D, bool ownMotionSens, bool pre, bool state) {
    ProbeOptions o;
    o.source = source;
    o.studio3D = studio3D;
    o.ownMotionSens = ownMotionSens;
    o.pre = pre;
    o.state = state;
    return o;
}

TEST_F(ComposeCompile, TestEffectsWithEverySwitch) {
    const std::string plain =
        "\nvoid main()\n{\n    vec2 uv = i_uv / maxUV;\n    fragColor = safePM(srcPM(uv) * "
        "vec4(vec3(luma(srcRGB(uv))), 1.0));\n}\n";
    // Reads the spring displacement itself, so generic inertia is off.
    const std::string ownInertia =
        "\nvoid main()\n{\n    vec2 uv = i_uv / maxUV;\n    vec2 d = inertiaP(uv) + bodyVelP(uv);\n"
        "    fragColor = safePM(srcPM(uv - d) + motionAt(uv) * 0.1);\n}\n";
    // Pre and state passes reading every optional input.
    const std::string passes =
        "\nvec4 fxPre(vec2 uv) { return vec4(fbm2(uv * 4.0), fbm3(vec3(uv, time)), snoise(vec3(uv, 1.0)), 0.0); }\n"
        "vec4 fxState(vec2 uv) {\n"
        "    return stateAt(uv) * (1.0 - stateDt) + stateCell(uv) * 0.01 + preAt(uv) * float(stateIter) +\n"
        "           echoAt(1, uv) * echoAge.y * float(echoCount);\n}\n"
        "void main()\n{\n    vec2 uv = i_uv / maxUV;\n    vec3 c = grad4(hash11(uv.x), hex(0x102030), vec3(0.5),\n"
        "                   vec3(hash21(uv)), vec3(hash22(uv), 1.0));\n"
        "    vec3 col = srcRGB(uv);\n    float a = stateCell(uv).a;\n    hudOver(col, a, vec4(c, 1.0) * 0.5);\n"
        "    fragColor = safePM(vec4(col * a, a) + preCell(uv) + echoAt(0, uv) * beatClock * preTexel.x +\n"
        "                       vec4(stateTexel, 0.0, 0.0));\n}\n";
    struct Config {
        const char* name;
        const std::string* source;
        bool studio3D, ownMotionSens, pre, state;
        const char* switches;  // FX_GENERIC_INERTIA, FX_MAKE_3D, FX_MOTION_REVEAL, FX_BRAND
    };
    const Config configs[] = {
        {"studio3d", &plain, true, false, false, false, "1110"},
        {"own_motion_sens", &plain, false, true, false, false, "1000"},
        {"mentions_inertia", &ownInertia, false, false, false, false, "0010"},
        {"everything_off", &ownInertia, false, true, false, false, "0000"},
        {"pre_and_state", &passes, true, false, true, true, "1110"},
    };
    for (const Config& c : configs) {
        const ProbeEffect fx(ProbeWith(*c.source, c.studio3D, c.ownMotionSens, c.pre, c.state));
        const std::string sw = c.switches;
        const std::string expected = Switches(sw[0] - '0', sw[1] - '0', sw[2] - '0', sw[3] - '0');
        EXPECT_EQ(fx.MainText().compare(0, expected.size(), expected), 0) << c.name << ":\n"
                                                                          << fx.MainText().substr(0, 110);
        ExpectCompiles(fx.Prelude() + fx.MainText(), std::string(c.name) + "_main");
        EXPECT_EQ(fx.PreText().empty(), !c.pre) << c.name;
        EXPECT_EQ(fx.StateText().empty(), !c.state) << c.name;
        if (c.pre) ExpectCompiles(fx.Prelude() + fx.PreText(), std::string(c.name) + "_pre");
        if (c.state) ExpectCompiles(fx.Prelude() + fx.StateText(), std::string(c.name) + "_state");
    }
}

TEST_F(ComposeCompile, CommentedEntryPointFailsToCompile) {
    const ProbeEffect fx(ProbeWith("\n// void main() comes below\nvoid main()\n{\n    fragColor = vec4(1.0);\n}\n",
                                   false, false, false, false));
    gpueval::Program prog;
    std::string log;
    EXPECT_FALSE(prog.Build(fx.Prelude() + fx.MainText(), &log, ffglqs::kEffectVertexShader));
    EXPECT_NE(log, "");
    // The validator rejects it as well (so its acceptance above means something).
    std::string output;
    EXPECT_FALSE(ValidateWithGlslang(fx.Prelude() + fx.MainText(), "two_mains", &output));
}

}  // namespace
