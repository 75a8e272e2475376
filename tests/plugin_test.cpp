// Tests of the plug-in shell: QelVerdane.so loaded as a host loads it (exports, identity,
// the 23 parameters, a live instance against the prototype), the parameter half of
// FXBase::ComposeEffect with small test effects, and the Material / Render_Scale mappings.
#include <dlfcn.h>
#include "tests/support/FFMixedValues.h"
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/EngineParams.h"
#include "engine/FXBase.h"
#include "ffgl/FFGLTypes.h"
#include "host/gl/HostTargets.h"
#include "host/client/PluginInstance.h"
#include "host/gl/StateContract.h"
#include "tests/support/GLContext.h"
#include "tests/support/ProbeEffect.h"

namespace {

using testsupport::Bits;
using testsupport::FloatBits;
using testsupport::P;
using testsupport::ProbeEffect;
using testsupport::ProbeOptions;
using testsupport::U;

// Checks run at three levels that build on each other: raw calls through the loaded library, an
// engine effect composed in memory, and plain value-mapping functions. The library tests share one
// handle and one entry point, both set before the first test of a suite, and they address
// parameters by index, so the order of the expected table is part of what they rely on. Tests that
// make an instance first need a current GL context, then instantiate, set values, process if they
// compare pictures, and de-instantiate. The composition and mapping tests use no loaded library.
const std::string kLibrary = std::string(QV_BINARY_DIR) + "/QelVerdane.so";

// The library as a host sees it: only through dlopen and plugMain.
class PluginLibrary : public ::testing::Test {
protected:
    // Runs once per suite, and again for the fixture derived from this one. Opening the same
    // library twice yields the same handle, and nothing closes it, so the static pointers stay
    // valid for the whole process. RTLD_NOW makes an unresolved symbol fail here rather than at a
    // later call. A failure only leaves a null pointer behind; SetUp reports it.
    static void SetUpTestSuite() {
        handle_ = dlopen(kLibrary.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle_ != nullptr) main_ = reinterpret_cast<FF_Main_FuncPtr>(dlsym(handle_, "plugMain"));
    }
    // A fatal failure here keeps the test body from running, so no test calls through a null entry
    // point.
    void SetUp() override {
        ASSERT_NE(handle_, nullptr) << dlerror();
        ASSERT_NE(main_, nullptr);
    }
    // The reply is one mixed value, and the code of the call decides which member holds it: CallU
    // is for numbers, status and float bits, CallP for strings and structures. A null instance
    // asks about the prototype.
    static FFUInt32 CallU(FFUInt32 code, FFMixed in, FFInstanceID instance = nullptr) {
        return main_(code, in, instance).UIntValue;
    }
    static void* CallP(FFUInt32 code, FFMixed in, FFInstanceID instance = nullptr) {
        return main_(code, in, instance).PointerValue;
    }
    static std::string DisplayName(FFUInt32 index, FFInstanceID instance) {
        // The plug-in is told 63 bytes of the zeroed 64, so the last byte stays zero and the text
        // is terminated even if the reply fills all the room it was given.
        char buffer[64] = {0};
        GetStringStruct request{index, {buffer, sizeof(buffer) - 1}};
        // A text no parameter uses stands for a refused call, so the comparison in the test fails
        // and shows the cause.
        if (CallU(FF_GET_PARAMETER_DISPLAY_NAME, P(&request), instance) != FF_SUCCESS) return "<fail>";
        return buffer;
    }
    static void* handle_;
    static FF_Main_FuncPtr main_;
};
void* PluginLibrary::handle_ = nullptr;
FF_Main_FuncPtr PluginLibrary::main_ = nullptr;

TEST_F(PluginLibrary, ExportsOnlyTheTwoEntryPoints) {
    EXPECT_NE(dlsym(handle_, "SetLogCallback"), nullptr);
    // A lookup by name can prove that a symbol exists but not that no others do, so the dynamic
    // symbol table is listed with nm. The quotes keep a build path with spaces in one piece.
    const std::string command = "nm -D --defined-only '" + kLibrary + "'";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> functions;
    char line[512];
    while (std::fgets(line, sizeof(line), pipe) != nullptr) {
        char address[64], type[8], name[400];
        // Each field width is one less than its buffer, leaving room for the terminator. Only code
        // symbols count: T is a global function, W a weak one, i an indirect one. Exported data
        // would not enter the set.
        if (std::sscanf(line, "%63s %7s %399s", address, type, name) == 3 &&
            (std::strcmp(type, "T") == 0 || std::strcmp(type, "W") == 0 || std::strcmp(type, "i") == 0)) {
            functions.insert(name);
        }
    }
    // A non-zero status means nm itself failed, which must not be mistaken for a wrong export
    // list.
    ASSERT_EQ(pclose(pipe), 0);
    EXPECT_EQ(functions, (std::set<std::string>{"SetLogCallback", "plugMain"}));
}

TEST_F(PluginLibrary, IdentityAndCapabilities) {
    EXPECT_EQ(CallU(FF_INITIALISE_V2, U(0)), FF_SUCCESS);
    auto* info = static_cast<const PluginInfoStruct*>(CallP(FF_GET_INFO, U(0)));
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->APIMajorVersion, 2u);
    EXPECT_EQ(info->APIMinorVersion, 1u);
    // The identifier is four characters without a terminator, so the length is given explicitly.
    EXPECT_EQ(std::string(info->PluginUniqueID, 4), "QVRD");
    // The name field is compared with its padding: 11 characters and 5 zero bytes make 16. Without
    // the explicit length the expected string would end at its first zero byte.
    EXPECT_EQ(std::string(info->PluginName, 16), std::string("Qel Verdane\0\0\0\0\0", 16));
    EXPECT_EQ(info->PluginType, FF_EFFECT);
    auto* ext = static_cast<const PluginExtendedInfoStruct*>(CallP(FF_GET_EXTENDED_INFO, U(0)));
    ASSERT_NE(ext, nullptr);
    EXPECT_EQ(ext->PluginMajorVersion, 1u);
    EXPECT_EQ(ext->PluginMinorVersion, 0u);
    EXPECT_STREQ(ext->Description, "");
    EXPECT_STREQ(ext->About, "");
    EXPECT_EQ(ext->FreeFrameExtendedDataSize, 0u);
    EXPECT_EQ(ext->FreeFrameExtendedDataBlock, nullptr);
    EXPECT_EQ(CallU(FF_GET_PLUGIN_CAPS, U(FF_CAP_SET_TIME)), 1u);
    // Minimum and maximum are both 1, so the host must supply exactly one input.
    EXPECT_EQ(CallU(FF_GET_PLUGIN_CAPS, U(FF_CAP_MINIMUM_INPUT_FRAMES)), 1u);
    EXPECT_EQ(CallU(FF_GET_PLUGIN_CAPS, U(FF_CAP_MAXIMUM_INPUT_FRAMES)), 1u);
    EXPECT_EQ(CallU(FF_GET_PLUGIN_CAPS, U(FF_CAP_TOP_LEFT_TEXTURE_ORIENTATION)), 0u);
}

// One expected parameter; its position in the table is the index the host uses. An option has max
// equal to the number of labels less one, since its entries have the values 0, 1, 2 and so on. A
// standard parameter has no labels.
struct ParamRow {
    const char* name;
    const char* display;
    FFUInt32 type;
    float min, max, def;
    std::vector<const char*> labels;
};

// clang-format off
const ParamRow kVerdaneParams[] = {
    {"Palette", "Palette", FF_TYPE_OPTION, 0, 5, 0,
     {"Olive (clip)", "Spring", "Autumn", "Tropical", "Frost", "Neon Jungle"}},
    {"Leaf_Size", "Leaf Size", FF_TYPE_STANDARD, 0.02f, 0.3f, 0.06f, {}},
    {"Density", "Density", FF_TYPE_STANDARD, 0, 1, 1, {}},
    {"Flowers", "Flowers", FF_TYPE_STANDARD, 0, 1, 0.25f, {}},
    {"Spill", "Spill", FF_TYPE_STANDARD, 0, 1, 0.5f, {}},
    {"Ink", "Ink", FF_TYPE_STANDARD, 0, 1, 0.35f, {}},
    {"Sway", "Sway", FF_TYPE_STANDARD, 0, 1, 0.5f, {}},
    {"Sway_Speed", "Sway Speed", FF_TYPE_STANDARD, 0, 4, 1, {}},
    {"Volume_3D", "Volume 3D", FF_TYPE_STANDARD, 0, 1, 0, {}},
    {"Motion_Mode", "Motion Mode", FF_TYPE_OPTION, 0, 1, 0, {"No Motion", "Motion"}},
    {"Motion", "Motion", FF_TYPE_STANDARD, 0, 1, 1, {}},
    {"Motion_Sens", "Motion Sens", FF_TYPE_STANDARD, 0, 1, 0.6f, {}},
    {"Motion_Decay", "Motion Decay", FF_TYPE_STANDARD, 0, 0.99f, 0.92f, {}},
    {"Debris", "Debris", FF_TYPE_STANDARD, 0, 1, 0.35f, {}},
    {"Collide", "Collide", FF_TYPE_STANDARD, 0, 1, 1, {}},
    {"Ground", "Ground", FF_TYPE_STANDARD, 0, 1, 1, {}},
    {"Material", "Material", FF_TYPE_OPTION, 0, 11, 0,
     {"None", "Auto", "Fragment", "Solid", "Leaf Paper", "Water", "Viscous", "Gas Fire", "Light", "Sparks",
      "Sand Dust", "Digital"}},
    {"Edge_Smooth", "Edge Smooth", FF_TYPE_STANDARD, 0, 1, 0.8f, {}},
    {"Inertia", "Inertia", FF_TYPE_STANDARD, 0, 2, 1, {}},
    {"Scope", "Scope", FF_TYPE_OPTION, 0, 1, 1, {"Full Frame", "Person"}},
    {"Mask_Source", "Mask Source", FF_TYPE_OPTION, 0, 1, 0, {"Alpha (Kelmatte)", "Luma Key"}},
    {"Luma_Key", "Luma Key", FF_TYPE_STANDARD, 0, 1, 0.12f, {}},
    {"Render_Scale", "Render Scale", FF_TYPE_OPTION, 0, 3, 0, {"Auto", "Full", "75%", "50%"}},
};
// clang-format on

TEST_F(PluginLibrary, TheTwentyThreeParameters) {
    constexpr FFUInt32 kCount = sizeof(kVerdaneParams) / sizeof(kVerdaneParams[0]);
    static_assert(kCount == 23, "nine effect and fourteen engine parameters");
    ASSERT_EQ(CallU(FF_GET_NUM_PARAMETERS, U(0)), kCount);
    for (FFUInt32 i = 0; i < kCount; ++i) {
        const ParamRow& row = kVerdaneParams[i];
        SCOPED_TRACE(row.name);
        EXPECT_STREQ(static_cast<const char*>(CallP(FF_GET_PARAMETER_NAME, U(i))), row.name);
        EXPECT_EQ(DisplayName(i, nullptr), row.display);
        EXPECT_EQ(CallU(FF_GET_PARAMETER_TYPE, U(i)), row.type);
        EXPECT_EQ(Bits(CallU(FF_GET_PARAMETER_DEFAULT, U(i))), row.def);
        GetRangeStruct range{i, {-1, -1}};
        ASSERT_EQ(CallU(FF_GET_RANGE, P(&range)), FF_SUCCESS);
        EXPECT_EQ(range.range.min, row.min);
        EXPECT_EQ(range.range.max, row.max);
        ASSERT_EQ(CallU(FF_GET_NUM_PARAMETER_ELEMENTS, U(i)), row.labels.size());
        for (FFUInt32 e = 0; e < row.labels.size(); ++e) {
            GetParameterElementNameStruct element{i, e};
            EXPECT_STREQ(static_cast<const char*>(CallP(FF_GET_PARAMETER_ELEMENT_NAME, P(&element))), row.labels[e]);
            EXPECT_EQ(Bits(CallU(FF_GET_PARAMETER_ELEMENT_VALUE, P(&element))), static_cast<float>(e));
        }
    }
    EXPECT_EQ(CallP(FF_GET_PARAMETER_NAME, U(kCount)), nullptr);
}

// The groups hosts fold the parameters under, each a run of consecutive parameters.
struct GroupRow {
    const char* group;
    std::vector<const char*> names;
};
const GroupRow kVerdaneGroups[] = {
    {"Leaves", {"Palette", "Leaf_Size", "Density", "Flowers", "Spill", "Ink"}},
    {"Wind", {"Sway", "Sway_Speed"}},
    {"Look", {"Volume_3D"}},
    {"Motion", {"Motion_Mode", "Motion", "Motion_Sens", "Motion_Decay"}},
    {"Debris", {"Debris", "Collide", "Ground", "Material"}},
    {"Figure", {"Edge_Smooth", "Inertia", "Scope", "Mask_Source", "Luma_Key"}},
    {"Output", {"Render_Scale"}},
};

// Bytes past what a call may write keep this value.
constexpr char kGuard = '#';
constexpr size_t kGroupBuffer = 64;

TEST_F(PluginLibrary, EveryParameterIsInItsGroup) {
    FFUInt32 index = 0;
    for (const GroupRow& row : kVerdaneGroups) {
        for (const char* name : row.names) {
            SCOPED_TRACE(name);
            EXPECT_STREQ(static_cast<const char*>(CallP(FF_GET_PARAMETER_NAME, U(index))), name);
            char buffer[kGroupBuffer];
            std::memset(buffer, 0, sizeof(buffer));
            GetStringStruct request{index, {buffer, static_cast<FFUInt32>(sizeof(buffer) - 1)}};
            ASSERT_EQ(CallU(FF_GET_PARAMETER_GROUP, P(&request)), FF_SUCCESS);
            EXPECT_STREQ(buffer, row.group);
            // Groups belong to the plug-in: an instance value, even a garbage one, changes nothing.
            int garbage = 0;
            std::memset(buffer, 0, sizeof(buffer));
            ASSERT_EQ(CallU(FF_GET_PARAMETER_GROUP, P(&request), &garbage), FF_SUCCESS);
            EXPECT_STREQ(buffer, row.group);
            ++index;
        }
    }
    EXPECT_EQ(index, CallU(FF_GET_NUM_PARAMETERS, U(0)));
}

TEST_F(PluginLibrary, GroupQueryWritesAtMostMaxToWriteAndNoTerminator) {
    // Ink's group is "Leaves" (6 bytes). A host clears its buffer and gives maxToWrite as
    // the room it has; whatever it claims, nothing lands past the name or past maxToWrite.
    const std::string group = "Leaves";
    const FFUInt32 length = static_cast<FFUInt32>(group.size());
    struct Case {
        FFUInt32 maxToWrite;
        FFUInt32 result;
        size_t written;  // bytes of the name at the buffer's start; the rest keep the guard
    };
    const Case cases[] = {
        {0, FF_FAIL, 0},
        {1, FF_SUCCESS, 1},
        {length - 1, FF_SUCCESS, length - 1},
        {length, FF_SUCCESS, length},
        {length + 1, FF_SUCCESS, length},   // room for a terminator, but none is written
        {0xFFFFFFFFu, FF_SUCCESS, length},  // a bound beyond the buffer: only the name is copied
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.maxToWrite);
        char buffer[kGroupBuffer];
        std::memset(buffer, kGuard, sizeof(buffer));
        GetStringStruct request{5, {buffer, c.maxToWrite}};
        EXPECT_EQ(CallU(FF_GET_PARAMETER_GROUP, P(&request)), c.result);
        EXPECT_EQ(std::string(buffer, c.written), group.substr(0, c.written));
        EXPECT_EQ(std::string(buffer + c.written, sizeof(buffer) - c.written),
                  std::string(sizeof(buffer) - c.written, kGuard));
    }
}

TEST_F(PluginLibrary, GroupQueryRefusesRecordsItCannotFollow) {
    const FFUInt32 count = CallU(FF_GET_NUM_PARAMETERS, U(0));
    char buffer[kGroupBuffer];
    std::memset(buffer, kGuard, sizeof(buffer));
    const std::string untouched(sizeof(buffer), kGuard);
    // A null record, and small numbers that a host confusing the record with an index sends.
    for (std::uintptr_t address : {std::uintptr_t{0}, std::uintptr_t{5}, std::uintptr_t{count}, std::uintptr_t{0x1234},
                                   std::uintptr_t{0xFFFF}}) {
        SCOPED_TRACE(address);
        EXPECT_EQ(CallU(FF_GET_PARAMETER_GROUP, P(reinterpret_cast<const void*>(address))), FF_FAIL);
    }
    // A record with a buffer that is null or one of those small numbers, or with a parameter
    // number past the last.
    struct Case {
        FFUInt32 parameter;
        char* address;
    };
    const Case cases[] = {
        {0, nullptr}, {0, reinterpret_cast<char*>(std::uintptr_t{64})}, {count, buffer}, {0xFFFFFFFFu, buffer}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.parameter);
        GetStringStruct request{c.parameter, {c.address, static_cast<FFUInt32>(sizeof(buffer))}};
        EXPECT_EQ(CallU(FF_GET_PARAMETER_GROUP, P(&request)), FF_FAIL);
    }
    // A record that is not where records sit (off its alignment).
    alignas(GetStringStruct) unsigned char bytes[sizeof(GetStringStruct) + 8] = {};
    GetStringStruct shifted{0, {buffer, static_cast<FFUInt32>(sizeof(buffer))}};
    std::memcpy(bytes + 4, &shifted, sizeof(shifted));
    EXPECT_EQ(CallU(FF_GET_PARAMETER_GROUP, P(bytes + 4)), FF_FAIL);
    EXPECT_EQ(std::string(buffer, sizeof(buffer)), untouched);
}

// A live instance made by instantiate, in a headless context: its values start at the
// prototype's defaults, its display names match, and sets behave as the host expects.
TEST_F(PluginLibrary, LiveInstanceMatchesThePrototype) {
    ASSERT_NE(testsupport::SharedGL(), nullptr);
    glViewport(0, 0, 64, 36);
    const host::HostBindings bindings = host::CaptureHostBindings();
    FFGLViewportStruct viewport{0, 0, 64, 36};
    FFInstanceID id = CallP(FF_INSTANTIATE_GL, P(&viewport));
    ASSERT_NE(id, nullptr) << "the composed Verdane program must compile and link";
    for (const std::string& line : host::CheckContract(bindings)) ADD_FAILURE() << "instantiate: " << line;
    const FFUInt32 count = CallU(FF_GET_NUM_PARAMETERS, U(0));
    for (FFUInt32 i = 0; i < count; ++i) {
        EXPECT_EQ(CallU(FF_GET_PARAMETER, U(i), id), CallU(FF_GET_PARAMETER_DEFAULT, U(i))) << i;
        EXPECT_EQ(DisplayName(i, id), DisplayName(i, nullptr)) << i;
    }
    struct Set {
        FFUInt32 index;
        float value, expected;
    };
    const Set sets[] = {
        {0, 5.0f, 5.0f},   // Palette "Neon Jungle"
        {20, 5.0f, 0.0f},  // Mask_Source index 5 selects entry 0
        {1, 0.5f, 0.5f},   // Leaf_Size beyond its maximum is stored unchanged
        {16, 4.0f, 4.0f},  // Material "Leaf Paper"
    };
    for (const Set& s : sets) {
        SetParameterStruct record{s.index, U(FloatBits(s.value))};
        ASSERT_EQ(CallU(FF_SET_PARAMETER, P(&record), id), FF_SUCCESS);
        EXPECT_EQ(Bits(CallU(FF_GET_PARAMETER, U(s.index), id)), s.expected) << s.index;
    }
    EXPECT_EQ(CallU(FF_DEINSTANTIATE_GL, U(0), id), FF_SUCCESS);
    for (const std::string& line : host::CheckContract(bindings)) ADD_FAILURE() << "de-instantiate: " << line;
}

// Hosts that map a knob or a controller across an option's range send fractions. The value
// is kept as sent, the host's display shows the nearest entry, and every reader rounds:
// the picture and the output path are those of the nearest entry.
class OptionFractions : public PluginLibrary {
protected:
    static constexpr int kW = 64, kH = 36;
    // What one run leaves to compare: the picture, and a count that tells which path ran even
    // where pictures might agree.
    struct Frame {
        std::vector<unsigned char> rgba;
        size_t objects = 0;  // GL objects alive after the frames (debris makes its own)
    };

    // A fresh instance with the given values renders three frames of a box figure, into the
    // host's own targets (as ffglhost makes them).
    Frame Render(const std::vector<std::pair<FFUInt32, float>>& values) {
        // An opaque box of 24 x 24 pixels with a gradient in red and green. The largest values are
        // 60 + 4 * 43 = 232 and 40 + 5 * 29 = 185, so the casts to 8 bits never wrap.
        host::Image picture;
        picture.Allocate(kW, kH);
        for (int y = 6; y < 30; ++y) {
            for (int x = 20; x < 44; ++x) {
                std::uint8_t* t = picture.Pixel(x, y);
                t[0] = static_cast<std::uint8_t>(60 + 4 * x);
                t[1] = static_cast<std::uint8_t>(40 + 5 * y);
                t[2] = 90;
                t[3] = 255;
            }
        }
        host::HostTargets targets;
        std::string error;
        EXPECT_TRUE(targets.Make(kW, kH, 0, &error)) << error;
        targets.Upload(picture);  // opaque: premultiplied as it stands
        targets.Bind();
        // Counted after the host's own targets are made, so that they cancel out of the difference
        // taken below.
        const host::LiveObjects before = host::ListLiveObjects();

        FFGLViewportStruct viewport{0, 0, kW, kH};
        FFInstanceID id = CallP(FF_INSTANTIATE_GL, P(&viewport));
        // A function that returns a value cannot use the fatal ASSERT macros, so a missing
        // instance is recorded here and the block below is skipped, giving an empty frame.
        EXPECT_NE(id, nullptr);
        Frame frame;
        if (id != nullptr) {
            // No wind: the shader clock is each instance's own wall clock.
            SetParameterStruct still{6, U(FloatBits(0.0f))};
            EXPECT_EQ(CallU(FF_SET_PARAMETER, P(&still), id), FF_SUCCESS);
            // Applied after Sway is set to 0, so a caller that passes index 6 would bring the
            // movement back.
            for (const auto& v : values) {
                SetParameterStruct record{v.first, U(FloatBits(v.second))};
                EXPECT_EQ(CallU(FF_SET_PARAMETER, P(&record), id), FF_SUCCESS);
            }
            host::ProcessRecord process(targets.InputRecord(), targets.Framebuffer());
            // Three frames at 0, 1/30 and 2/30 of a second. Every run sends the same times, which
            // the comparison of separate instances depends on.
            for (int k = 0; k < 3; ++k) {
                double seconds = k / 30.0;
                CallU(FF_SET_TIME, P(&seconds), id);
                targets.Bind();
                glClearColor(0.2f, 0.4f, 0.6f, 0.8f);  // a sentinel the effect must cover
                glClear(GL_COLOR_BUFFER_BIT);
                // Puts the clear colour back to zero before the effect runs, so the sentinel
                // colour stays confined to the host's own clear.
                glClearColor(0, 0, 0, 0);
                EXPECT_EQ(CallU(FF_PROCESS_OPENGL, P(process.Get()), id), FF_SUCCESS);
            }
            // Must come before de-instantiation, which releases the objects being counted.
            frame.objects = host::ListLiveObjects().Total() - before.Total();
            frame.rgba = targets.ReadBack().rgba;
            EXPECT_EQ(CallU(FF_DEINSTANTIATE_GL, U(0), id), FF_SUCCESS);
        }
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        return frame;
    }
};

TEST_F(OptionFractions, StoredAsSentDisplayedAndReadAsTheNearestEntry) {
    ASSERT_NE(testsupport::SharedGL(), nullptr);
    FFGLViewportStruct viewport{0, 0, kW, kH};
    FFInstanceID id = CallP(FF_INSTANTIATE_GL, P(&viewport));
    ASSERT_NE(id, nullptr);
    auto display = [&](FFUInt32 index) {
        const char* text = static_cast<const char*>(CallP(FF_GET_PARAMETER_DISPLAY, U(index), id));
        return text != nullptr ? std::string(text) : std::string("<null>");
    };
    const float nan = std::nanf("");
    struct Case {
        FFUInt32 index;
        float sent, stored;
        const char* label;
    };
    const Case cases[] = {
        {0, 2.6f, 2.6f, "Tropical"},  // Palette: nearest entry 3
        {0, 2.4f, 2.4f, "Autumn"},
        {0, 5.49f, 5.49f, "Neon Jungle"},
        {0, 5.6f, 0.0f, "Olive (clip)"},  // nearest entry 6 is beyond the last: entry 0
        {0, -0.2f, 0.0f, "Olive (clip)"},
        {0, nan, 0.0f, "Olive (clip)"},
        {19, 0.7f, 0.7f, "Person"},  // Scope
        {19, 0.3f, 0.3f, "Full Frame"},
        {16, 0.6f, 0.6f, "Auto"},              // Material
        {22, 1.5f, 1.5f, "75%"},               // Render_Scale
        {20, 1.6f, 0.0f, "Alpha (Kelmatte)"},  // Mask_Source: nearest entry 2 does not exist
    };
    for (const Case& c : cases) {
        SetParameterStruct record{c.index, U(FloatBits(c.sent))};
        ASSERT_EQ(CallU(FF_SET_PARAMETER, P(&record), id), FF_SUCCESS);
        EXPECT_EQ(Bits(CallU(FF_GET_PARAMETER, U(c.index), id)), c.stored) << c.index << " sent " << c.sent;
        EXPECT_EQ(display(c.index), c.label) << c.index << " sent " << c.sent;
    }
    EXPECT_EQ(CallU(FF_DEINSTANTIATE_GL, U(0), id), FF_SUCCESS);
}

// Pictures of separate instances are compared, so the shader clock must follow the host's
// time: ctest runs this as plugin_test_option_pictures with FX_DEMO_CLOCK set.
TEST_F(OptionFractions, PictureAndPathAreTheNearestEntrys) {
    if (std::getenv("FX_DEMO_CLOCK") == nullptr) GTEST_SKIP() << "runs as plugin_test_option_pictures";
    ASSERT_NE(testsupport::SharedGL(), nullptr);
    // Index, fractional value, the entry it is nearest to, and a different entry whose
    // picture (or path) must differ, so that an equality is not a coincidence.
    struct Case {
        const char* what;
        FFUInt32 index;
        float fraction, nearest, other;
    };
    const Case cases[] = {
        {"Palette 2.6 shows Tropical", 0, 2.6f, 3.0f, 2.0f},
        {"Scope 0.7 is Person", 19, 0.7f, 1.0f, 0.0f},
        {"Mask_Source 0.6 keys by luma", 20, 0.6f, 1.0f, 0.0f},
        {"Render_Scale 1.5 renders at 75 %", 22, 1.5f, 2.0f, 1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Frame fraction = Render({{c.index, c.fraction}});
        const Frame nearest = Render({{c.index, c.nearest}});
        const Frame other = Render({{c.index, c.other}});
        EXPECT_TRUE(fraction.rgba == nearest.rgba);
        EXPECT_FALSE(nearest.rgba == other.rgba) << "the fixture cannot tell the entries apart";
    }
    // Material 0.6 is "Auto": the debris path runs and makes its programs and targets.
    const Frame none = Render({{16, 0.4f}});
    const Frame fraction = Render({{16, 0.6f}});
    const Frame autoMaterial = Render({{16, 1.0f}});
    EXPECT_TRUE(fraction.rgba == autoMaterial.rgba);
    EXPECT_EQ(fraction.objects, autoMaterial.objects);
    EXPECT_GT(fraction.objects, none.objects) << "Material 0.6 must select debris";
}

// ---------------------------------------------------------------------------------------
// ComposeEffect, parameter half, with the probe effect of tests/support.

// Options of a probe whose main pass draws nothing (and mentions no inertia).
ProbeOptions Blank() {
    ProbeOptions o;
    o.source = "\nvoid main() { fragColor = vec4(0.0); }\n";
    return o;
}

const std::vector<std::string> kAlwaysPublished = {"Debris",  "Collide", "Ground",      "Material", "Edge_Smooth",
                                                   "Inertia", "Scope",   "Mask_Source", "Luma_Key", "Render_Scale"};

// The first list is taken by value, so the caller's own list is not changed.
std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(ComposeEffect, MotionSetOnlyWithoutAnOwnMotionSens) {
    struct Case {
        std::vector<std::string> own;
        bool motion;
    };
    const Case cases[] = {{{}, true},
                          {{"Motion_Sens"}, false},
                          {{"Motion_Sensitivity"}, true},  // only the exact name counts
                          {{"Motion_Sen"}, true}};
    for (const Case& c : cases) {
        ProbeOptions o = Blank();
        o.ownParams = c.own;
        ProbeEffect effect(o);
        const std::vector<std::string> motion = {"Motion_Mode", "Motion", "Motion_Sens", "Motion_Decay"};
        const std::vector<std::string> expected =
            Concat(Concat(c.own, c.motion ? motion : std::vector<std::string>{}), kAlwaysPublished);
        EXPECT_EQ(effect.Names(), expected) << (c.own.empty() ? "no own" : c.own[0]);
        EXPECT_EQ(effect.motionRevealOn, c.motion);
        EXPECT_EQ(effect.motionHistoryOn, c.motion);
        const std::string reveal = std::string("#define FX_MOTION_REVEAL ") + (c.motion ? "1" : "0");
        EXPECT_NE(effect.MainText().find(reveal), std::string::npos);
    }
}

TEST(ComposeEffect, EngineParametersComeInTheirGroupsWhateverTheEffect) {
    // The effect's own parameters keep what the effect gave them (none here); the engine's
    // always have theirs, Studio_3D included when it is published.
    const std::vector<std::pair<std::string, std::string>> engine = {
        {"Motion_Mode", "Motion"}, {"Motion", "Motion"},      {"Motion_Sens", "Motion"}, {"Motion_Decay", "Motion"},
        {"Studio_3D", "Look"},     {"Debris", "Debris"},      {"Collide", "Debris"},     {"Ground", "Debris"},
        {"Material", "Debris"},    {"Edge_Smooth", "Figure"}, {"Inertia", "Figure"},     {"Scope", "Figure"},
        {"Mask_Source", "Figure"}, {"Luma_Key", "Figure"},    {"Render_Scale", "Output"}};
    ProbeOptions o = Blank();
    o.studio3D = true;
    o.ownParams = {"My_Own_Thing"};
    ProbeEffect studio(o);
    EXPECT_EQ(studio.Group("My_Own_Thing"), "");
    for (const auto& [name, group] : engine) EXPECT_EQ(studio.Group(name), group) << name;
    // With a Motion_Sens of its own the motion set is the effect's, and so is its group.
    ProbeOptions own = Blank();
    own.ownMotionSens = true;
    ProbeEffect ownMotion(own);
    EXPECT_EQ(ownMotion.Group("Motion_Sens"), "");
    EXPECT_EQ(ownMotion.Group("Debris"), "Debris");
}

TEST(ComposeEffect, GenericInertiaBySubstringSearch) {
    struct Case {
        const char* source;
        bool generic;
    };
    // The generic inertia is switched off when the source contains "bodyVel" or "inertia". It is a
    // plain case-sensitive search: a mention in a comment counts, as does a longer name such as
    // inertiaField, while "Inertia" and "BODYVEL" do not. Editing a shader comment can therefore
    // change the effect.
    const Case cases[] = {
        {"\nvoid main() { fragColor = vec4(0.0); }\n", true},
        {"\n// follows bodyVel\nvoid main() { fragColor = vec4(0.0); }\n", false},
        {"\nuniform sampler2D inertiaField;\nvoid main() { fragColor = vec4(0.0); }\n", false},
        {"\n// Inertia and BODYVEL in other cases do not count\nvoid main() { fragColor = vec4(0.0); }\n", true},
    };
    for (const Case& c : cases) {
        ProbeOptions o = Blank();
        o.source = c.source;
        ProbeEffect effect(o);
        EXPECT_EQ(effect.genericInertiaOn, c.generic) << c.source;
    }
}

TEST(ComposeEffect, DefaultsByMaskPresetMaterialClampAndStudio) {
    struct Case {
        int maskPreset;
        float scope, maskSource;
    };
    // Preset 0 starts with Person and alpha, preset 1 with Person and the luma key, preset 2 with
    // the full frame and alpha.
    for (Case c : {Case{0, 1, 0}, Case{1, 1, 1}, Case{2, 0, 0}}) {
        ProbeOptions o = Blank();
        o.maskPreset = c.maskPreset;
        ProbeEffect effect(o);
        EXPECT_EQ(effect.Default("Scope"), c.scope) << c.maskPreset;
        EXPECT_EQ(effect.Default("Mask_Source"), c.maskSource) << c.maskPreset;
    }
    struct Material {
        int given, stored;
    };
    // The default material is a row from 0 to 9 and is clamped to the nearer end: 12 becomes 9 and
    // -3 becomes 0. It is not an option value, which counts "None" and "Auto" as well.
    for (Material m : {Material{12, 9}, Material{-3, 0}, Material{2, 2}, Material{9, 9}}) {
        ProbeOptions o = Blank();
        o.defaultMaterial = m.given;
        EXPECT_EQ(ProbeEffect(o).defaultMaterial, m.stored) << m.given;
    }
    ProbeOptions o = Blank();
    o.studio3D = true;
    o.ownParams = {"My_Own_Thing"};
    ProbeEffect studio(o);
    const std::vector<std::string> names = studio.Names();
    ASSERT_GE(names.size(), 6u);
    // Index 0 is the effect's own parameter and 1 to 4 are the motion set, so Studio_3D comes at
    // 5, just ahead of the parameters that are always published.
    EXPECT_EQ(names[5], "Studio_3D");
    EXPECT_EQ(names[6], "Debris");
    EXPECT_EQ(studio.Default("Studio_3D"), 0.0f);
    // With no display name given, underscores turn into spaces.
    EXPECT_EQ(studio.Display("My_Own_Thing"), "My Own Thing");
    EXPECT_EQ(studio.Display("Studio_3D"), "Studio 3D");
    EXPECT_NE(studio.MainText().find("#define FX_MAKE_3D 1"), std::string::npos);
    EXPECT_TRUE(studio.preSource.empty()) << "no pre-pass unless enabled";
}

// ---------------------------------------------------------------------------------------
// Value mappings.

TEST(EngineParams, RenderScale) {
    struct Case {
        float value;
        bool present;
        int w, h;
        float expected;
    };
    const Case cases[] = {
        {0, true, 1920, 1080, 1.0f},
        {0, true, 3840, 2160, 1.0f},
        {0, true, 7680, 4320, 0.5f},
        {1, true, 7680, 4320, 1.0f},
        {2, true, 640, 360, 0.75f},
        {3, true, 640, 360, 0.5f},
        {2.5f, true, 640, 360, 0.5f},
        {1.49f, true, 640, 360, 1.0f},
        {0, false, 7680, 4320, 0.5f},
        {3, false, 640, 360, 1.0f},
        {0, true, 1, 1, 1.0f},
        {0, true, 0, 0, 1.0f},
        // Just above 4K the factor (0.96) is not yet below 0.92: full size.
        {0, true, 4000, 2240, 1.0f},
    };
    for (const Case& c : cases) {
        EXPECT_FLOAT_EQ(fx::RenderScaleFor(c.value, c.present, c.w, c.h), c.expected)
            << c.value << " " << c.w << "x" << c.h;
    }
    // Above the threshold the factor keeps about 8,294,400 pixels.
    const float s = fx::RenderScaleFor(0, true, 5000, 4000);
    EXPECT_FLOAT_EQ(s, static_cast<float>(std::sqrt(8294400.0 / 20000000.0)));
}

TEST(EngineParams, MaterialRow) {
    struct Case {
        float value;
        int defaultMaterial, row;
    };
    const Case cases[] = {{0, 2, -1}, {0.4f, 2, -1}, {1, 2, 2},  {4, 7, 2},   {2, 0, 0},   {11, 0, 9},
                          {1, 9, 9},  {0.5f, 3, 3},  {13, 0, 9}, {-1, 0, -1}, {1.6f, 5, 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(fx::ResolveMaterialRow(c.value, c.defaultMaterial), c.row)
            << c.value << " default " << c.defaultMaterial;
    }
}

}  // namespace
