// Tests of our FFGL layer through plugMain, with a small effect defined here: record
// layouts, every function code with good and garbage input, the prototype, the time base,
// the GL lifecycle against the host's state contract, program reuse and shader failures.
#include "tests/support/FFMixedValues.h"
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "ffgl/FFGLSDK.h"
#include "ffgl/TimeBase.h"
#include "host/gl/HeadlessGL.h"
#include "host/client/PluginInstance.h"
#include "host/gl/StateContract.h"
#include "platform/Clock.h"
#include "platform/CurrentContext.h"
#include "tests/support/GLContext.h"

extern "C" FFMixed plugMain(FFUInt32 code, FFMixed input, FFInstanceID instance);
extern "C" void SetLogCallback(FFLogCallback callback);

namespace {

using testsupport::Bits;
using testsupport::FloatBits;
using testsupport::IsFailWord;
using testsupport::P;
using testsupport::U;

// ---------------------------------------------------------------------------------------
// The test effect: red = input red x Gain, green = frame / 255, blue = Mode / 4,
// alpha = resolution.x / 255. Its fragment text can be swapped before instantiation.

const char kGoodFragment[] = R"(
void main()
{
    vec4 c = texture(inputTexture, i_uv);
    fragColor = vec4(c.r * Gain, float(frame) / 255.0, Mode / 4.0, resolution.x / 255.0);
}
)";
const char kBrokenFragment[] = "\nvoid main() { fragColor = undeclaredThing; }\n";

std::string g_nextFragment = kGoodFragment;
bool g_failInit = false;
int g_cleanCalls = 0;

class TestEffect : public ffglqs::Effect {
public:
    TestEffect() {
        AddParam(ffglqs::ParamRange::Create("Gain", 0.5f, RangeStruct{0.0f, 1.0f}));
        AddParam(ffglqs::ParamOption::Create("Mode", {{"Zero"}, {"Two"}, {"Four"}}, 1));
        AddParam(ffglqs::Param::Create("Plain_Value", 0.25f));
        for (const auto& p : Params()) {
            std::string shown = p->GetName();
            for (char& ch : shown) ch = ch == '_' ? ' ' : ch;
            p->SetDisplayName(shown);
        }
        fragmentShaderCode = g_nextFragment;
    }
    FFResult Init() override { return g_failInit ? FF_FAIL : FF_SUCCESS; }
    void Clean() override { ++g_cleanCalls; }
    FFResult Render(ProcessOpenGLStruct* pGL) override {
        seenTime = time;
        seenDelta = deltaTime;
        return Effect::Render(pGL);
    }
    GLuint Program() const { return shader.GetGLID(); }
    const ffglqs::Param* Find(const char* name) const { return FindParam(name); }
    void Add(std::shared_ptr<ffglqs::Param> param) { AddParam(std::move(param)); }
    const ffglqs::Param* At(size_t index) const { return Params()[index].get(); }
    ffglqs::Param* Stored(size_t index) { return Params()[index].get(); }
    using ffglqs::Effect::ParamVersion;
    std::string Prelude() const { return BuildFragmentPrelude(); }
    float seenTime = -1.0f;
    float seenDelta = -1.0f;
};

// Registered like a product plug-in; the name is longer than the 16 characters kept.
const CFFGLPluginInfo kTestInfo(ffglqs::CreateInstance<TestEffect>, "TSTXYZ", "Test Effect Name Too Long", 2, 1, 3, 4,
                                FF_EFFECT, "desc", "about");

// ---------------------------------------------------------------------------------------
// plugMain helpers.

FFUInt32 CallU(FFUInt32 code, FFMixed input, FFInstanceID instance = nullptr) {
    return plugMain(code, input, instance).UIntValue;
}
void* CallP(FFUInt32 code, FFMixed input, FFInstanceID instance = nullptr) {
    return plugMain(code, input, instance).PointerValue;
}
std::string DisplayName(FFUInt32 index, FFInstanceID instance) {
    char buffer[64] = {0};
    GetStringStruct request{index, {buffer, sizeof(buffer) - 1}};
    if (CallU(FF_GET_PARAMETER_DISPLAY_NAME, P(&request), instance) != FF_SUCCESS) return "<fail>";
    return buffer;
}

// ---------------------------------------------------------------------------------------
// Record layouts beyond the static_asserts: a process record written byte by byte at the
// offsets a 64-bit host uses reads back through our struct.

TEST(RecordLayout, ProcessRecordAsAHostFillsIt) {
    FFGLTextureStruct texture{4, 4, 8, 8, 77};
    FFGLTextureStruct* list[1] = {&texture};
    alignas(8) unsigned char raw[24] = {0};
    const FFUInt32 count = 1, fbo = 42;
    FFGLTextureStruct** listPointer = list;
    std::memcpy(raw + 0, &count, 4);
    std::memcpy(raw + 8, &listPointer, 8);
    std::memcpy(raw + 16, &fbo, 4);
    ProcessOpenGLStruct record;
    std::memcpy(&record, raw, sizeof(record));
    EXPECT_EQ(record.numInputTextures, 1u);
    EXPECT_EQ(record.inputTextures[0]->Handle, 77u);
    EXPECT_EQ(record.inputTextures[0]->HardwareWidth, 8u);
    EXPECT_EQ(record.HostFBO, 42u);
    EXPECT_EQ(sizeof(ProcessOpenGLStruct), 24u);
}

// ---------------------------------------------------------------------------------------
// Codes answered without an instance.

TEST(Dispatch, IdentityAndCapabilities) {
    auto* info = static_cast<const PluginInfoStruct*>(CallP(FF_GET_INFO, U(0)));
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->APIMajorVersion, 2u);
    EXPECT_EQ(info->APIMinorVersion, 1u);
    EXPECT_EQ(std::string(info->PluginUniqueID, 4), "TSTX");
    EXPECT_EQ(std::string(info->PluginName, 16), "Test Effect Name");
    EXPECT_EQ(info->PluginType, FF_EFFECT);
    auto* ext = static_cast<const PluginExtendedInfoStruct*>(CallP(FF_GET_EXTENDED_INFO, U(0)));
    ASSERT_NE(ext, nullptr);
    EXPECT_EQ(ext->PluginMajorVersion, 3u);
    EXPECT_EQ(ext->PluginMinorVersion, 4u);
    EXPECT_STREQ(ext->Description, "desc");
    EXPECT_STREQ(ext->About, "about");
    EXPECT_EQ(ext->FreeFrameExtendedDataSize, 0u);

    EXPECT_EQ(CallU(FF_INITIALISE_V2, U(0)), FF_SUCCESS);
    struct Cap {
        FFUInt32 code, answer;
    };
    for (Cap c : {Cap{5, 1}, Cap{10, 1}, Cap{11, 1}, Cap{16, 0}, Cap{0, 0}, Cap{7, 0}, Cap{999, 0}}) {
        EXPECT_EQ(CallU(FF_GET_PLUGIN_CAPS, U(c.code)), c.answer) << "capability " << c.code;
    }
    EXPECT_EQ(CallP(FF_GET_PLUGIN_SHORT_NAME, U(0)), nullptr);
}

TEST(Dispatch, ParameterQueriesFromThePrototype) {
    ASSERT_EQ(CallU(FF_GET_NUM_PARAMETERS, U(0)), 3u);
    struct Row {
        const char* name;
        const char* display;
        FFUInt32 type;
        float def, min, max;
        FFUInt32 elements;
    };
    const Row rows[] = {{"Gain", "Gain", FF_TYPE_STANDARD, 0.5f, 0.0f, 1.0f, 0},
                        {"Mode", "Mode", FF_TYPE_OPTION, 1.0f, 0.0f, 2.0f, 3},
                        {"Plain_Value", "Plain Value", FF_TYPE_STANDARD, 0.25f, 0.0f, 1.0f, 0}};
    for (FFUInt32 i = 0; i < 3; ++i) {
        SCOPED_TRACE(rows[i].name);
        EXPECT_STREQ(static_cast<const char*>(CallP(FF_GET_PARAMETER_NAME, U(i))), rows[i].name);
        EXPECT_EQ(DisplayName(i, nullptr), rows[i].display);
        EXPECT_EQ(CallU(FF_GET_PARAMETER_TYPE, U(i)), rows[i].type);
        EXPECT_EQ(Bits(CallU(FF_GET_PARAMETER_DEFAULT, U(i))), rows[i].def);
        GetRangeStruct range{i, {-7.0f, -7.0f}};
        EXPECT_EQ(CallU(FF_GET_RANGE, P(&range)), FF_SUCCESS);
        EXPECT_EQ(range.range.min, rows[i].min);
        EXPECT_EQ(range.range.max, rows[i].max);
        EXPECT_EQ(CallU(FF_GET_NUM_PARAMETER_ELEMENTS, U(i)), rows[i].elements);
        EXPECT_EQ(CallU(FF_GET_PARAMETER_USAGE, U(i)), FF_USAGE_STANDARD);
        EXPECT_EQ(CallU(FF_GET_PARAMETER_VISIBILITY, U(i)), 1u);
        EXPECT_EQ(CallU(FF_GET_NUM_FILE_PARAMETER_EXTENSIONS, U(i)), 0u);
        EXPECT_EQ(CallU(FF_GET_NUM_ELEMENT_SEPARATORS, U(i)), 0u);
    }
    const char* labels[] = {"Zero", "Two", "Four"};
    for (FFUInt32 e = 0; e < 3; ++e) {
        GetParameterElementNameStruct element{1, e};
        EXPECT_STREQ(static_cast<const char*>(CallP(FF_GET_PARAMETER_ELEMENT_NAME, P(&element))), labels[e]);
        EXPECT_EQ(Bits(CallU(FF_GET_PARAMETER_ELEMENT_VALUE, P(&element))), static_cast<float>(e));
    }
}

TEST(Dispatch, GetStringCopiesAtMostMaxToWriteWithoutTerminator) {
    char buffer[8];
    std::memset(buffer, '#', sizeof(buffer));
    GetStringStruct request{2, {buffer, 5}};  // "Plain Value" cut to "Plain"
    ASSERT_EQ(CallU(FF_GET_PARAMETER_DISPLAY_NAME, P(&request)), FF_SUCCESS);
    EXPECT_EQ(std::string(buffer, 8), "Plain###");
    GetStringStruct group{0, {buffer, 5}};
    EXPECT_EQ(CallU(FF_GET_PARAMETER_GROUP, P(&group)), FF_SUCCESS);  // empty group: nothing copied
    EXPECT_EQ(std::string(buffer, 8), "Plain###");
    GetStringStruct zero{0, {buffer, 0}};
    EXPECT_EQ(CallU(FF_GET_PARAMETER_DISPLAY_NAME, P(&zero)), FF_FAIL);
    EXPECT_EQ(CallU(FF_GET_PARAMETER_GROUP, P(&zero)), FF_FAIL);
    GetStringStruct noAddress{0, {nullptr, 5}};
    EXPECT_EQ(CallU(FF_GET_PARAMETER_DISPLAY_NAME, P(&noAddress)), FF_FAIL);
}

TEST(Dispatch, GarbageInputFailsWithoutCrashing) {
    int garbageObject = 12345;
    FFInstanceID garbage = &garbageObject;
    // Retired CPU codes and unknown codes.
    for (FFUInt32 code : {1u, 3u, 11u, 12u, 14u, 24u, 30u, 52u, 1000u, 0xFFFFFFFFu}) {
        EXPECT_EQ(CallU(code, U(0)), FF_FAIL) << "code " << code;
        EXPECT_EQ(CallU(code, U(0), garbage), FF_FAIL) << "code " << code;
    }
    // Out-of-range parameter indices on the no-instance codes.
    for (FFUInt32 code :
         {FF_GET_PARAMETER_DEFAULT, FF_GET_PARAMETER_TYPE, FF_GET_NUM_PARAMETER_ELEMENTS, FF_GET_PARAMETER_USAGE,
          FF_GET_NUM_FILE_PARAMETER_EXTENSIONS, FF_GET_NUM_ELEMENT_SEPARATORS, FF_GET_PARAMETER_VISIBILITY}) {
        EXPECT_EQ(CallU(code, U(3)), FF_FAIL) << "code " << code;
        EXPECT_EQ(CallU(code, U(0xFFFFFFFFu)), FF_FAIL) << "code " << code;
    }
    EXPECT_EQ(CallP(FF_GET_PARAMETER_NAME, U(3)), nullptr);
    // Null records.
    for (FFUInt32 code : {FF_GET_RANGE, FF_GET_PARAMETER_ELEMENT_VALUE, FF_GET_PARAMETER_GROUP,
                          FF_GET_PARAMETER_DISPLAY_NAME, FF_GET_THUMBNAIL, FF_GET_SEPARATOR_ELEMENT_INDEX}) {
        EXPECT_EQ(CallU(code, P(nullptr)), FF_FAIL) << "code " << code;
    }
    EXPECT_EQ(CallP(FF_GET_PARAMETER_ELEMENT_NAME, P(nullptr)), nullptr);
    EXPECT_EQ(CallP(FF_GET_FILE_PARAMETER_EXTENSION, P(nullptr)), nullptr);
    // Bad indices inside records.
    GetRangeStruct badRange{3, {0, 0}};
    EXPECT_EQ(CallU(FF_GET_RANGE, P(&badRange)), FF_FAIL);
    GetParameterElementNameStruct badElement{1, 3};
    EXPECT_EQ(CallP(FF_GET_PARAMETER_ELEMENT_NAME, P(&badElement)), nullptr);
    EXPECT_EQ(CallU(FF_GET_PARAMETER_ELEMENT_VALUE, P(&badElement)), FF_FAIL);
    GetParameterElementNameStruct notAnOption{0, 0};
    EXPECT_EQ(CallP(FF_GET_PARAMETER_ELEMENT_NAME, P(&notAnOption)), nullptr);
    char buffer[8] = {0};
    GetStringStruct badString{3, {buffer, 8}};
    EXPECT_EQ(CallU(FF_GET_PARAMETER_DISPLAY_NAME, P(&badString)), FF_FAIL);
    GetThumbnailStruct thumb{16, 16, buffer};
    EXPECT_EQ(CallU(FF_GET_THUMBNAIL, P(&thumb)), FF_FAIL);
    // Instance codes with a null or unknown instance.
    SetParameterStruct set{0, U(0)};
    double seconds = 1.0;
    SetBeatinfoStruct beat{120.0f, 0.0f};
    FFGLViewportStruct viewport{0, 0, 4, 4};
    ProcessOpenGLStruct process{0, nullptr, 0};
    GetParamEventsStruct events{0, nullptr};
    struct Case {
        FFUInt32 code;
        FFMixed input;
    };
    const Case instanceCases[] = {{FF_SET_PARAMETER, P(&set)},
                                  {FF_GET_PARAMETER, U(0)},
                                  {FF_GET_INPUT_STATUS, U(0)},
                                  {FF_PROCESS_OPENGL, P(&process)},
                                  {FF_DEINSTANTIATE_GL, U(0)},
                                  {FF_SET_TIME, P(&seconds)},
                                  {FF_CONNECT, U(0)},
                                  {FF_DISCONNECT, U(0)},
                                  {FF_RESIZE, P(&viewport)},
                                  {FF_SET_BEAT_INFO, P(&beat)},
                                  {FF_SET_HOST_INFO, U(0)},
                                  {FF_SET_SAMPLE_RATE, U(44100)},
                                  {FF_GET_PARAMETER_EVENTS, P(&events)},
                                  {FF_ENABLE_PLUGIN_CAP, U(5)},
                                  {FF_SET_PARAMETER_ELEMENT_VALUE, P(nullptr)}};
    for (const Case& c : instanceCases) {
        EXPECT_EQ(CallU(c.code, c.input, nullptr), FF_FAIL) << "code " << c.code << " null instance";
        EXPECT_EQ(CallU(c.code, c.input, garbage), FF_FAIL) << "code " << c.code << " unknown instance";
    }
    EXPECT_EQ(CallP(FF_GET_PARAMETER_DISPLAY, U(0), nullptr), nullptr);
    EXPECT_TRUE(IsFailWord(plugMain(FF_INSTANTIATE_GL, P(nullptr), nullptr))) << "FF_FAIL, upper half zero";
    EXPECT_EQ(garbageObject, 12345);
    SetLogCallback(nullptr);  // accepted and stored; never called
}

void FF_CALL FirstHostLog(char*) {}
void FF_CALL SecondHostLog(char*) {}

// The exported SetLogCallback keeps the host's function in the process-wide slot; a later
// call replaces it and null empties it.
TEST(Dispatch, SetLogCallbackStoresTheHostsFunction) {
    SetLogCallback(&FirstHostLog);
    EXPECT_EQ(ffglex::HostLogCallback(), &FirstHostLog);
    SetLogCallback(&SecondHostLog);
    EXPECT_EQ(ffglex::HostLogCallback(), &SecondHostLog);
    SetLogCallback(nullptr);
    EXPECT_EQ(ffglex::HostLogCallback(), nullptr);
}

TEST(Dispatch, DeinitialiseDropsThePrototypeAndItComesBack) {
    EXPECT_EQ(CallU(FF_DEINITIALISE, U(0)), FF_SUCCESS);
    EXPECT_EQ(CallU(FF_DEINITIALISE, U(0)), FF_SUCCESS);
    EXPECT_EQ(CallU(FF_GET_NUM_PARAMETERS, U(0)), 3u);
}

// ---------------------------------------------------------------------------------------
// Parameter objects.

TEST(Params, OptionIndexBeyondTheEntriesSelectsTheFirstAndRangesAreNotClamped) {
    ffglqs::ParamOption option("Opt", {{"a"}, {"b"}, {"c"}}, 2);
    EXPECT_EQ(option.GetValue(), 2.0f);
    struct Case {
        float set, expected;
    };
    for (Case c : {Case{1.0f, 1.0f}, Case{2.0f, 2.0f}, Case{3.0f, 0.0f}, Case{5.0f, 0.0f}, Case{-1.0f, 0.0f},
                   Case{NAN, 0.0f}, Case{1e30f, 0.0f}}) {
        option.SetValue(c.set);
        EXPECT_EQ(option.GetValue(), c.expected) << "set " << c.set;
    }
    ffglqs::ParamRange range("R", 0.06f, RangeStruct{0.02f, 0.3f});
    range.SetValue(5.0f);
    EXPECT_EQ(range.GetValue(), 5.0f);
    range.SetValue(-2.0f);
    EXPECT_EQ(range.GetValue(), -2.0f);
    EXPECT_EQ(range.GetDefault(), 0.06f);
}

// The frame's reads search by exact name: no prefix, no longer name, a name that shares its
// first eight bytes with another, and with a name published twice the first of the two.
TEST(Params, SearchByNameIsExactAndFindsTheFirstOfEqualNames) {
    TestEffect effect;
    effect.Add(ffglqs::Param::Create("Plain_Valve", 0.5f));
    struct Case {
        const char* name;
        int index;  // -1: none
    };
    const Case cases[] = {{"Gain", 0},   {"Mode", 1},  {"Plain_Value", 2}, {"Plain_Valve", 3},   {"Gai", -1},
                          {"Gain_", -1}, {"gain", -1}, {"Plain_Val", -1},  {"Plain_Values", -1}, {"", -1}};
    for (const Case& c : cases) {
        const ffglqs::Param* found = effect.Find(c.name);
        EXPECT_EQ(found, c.index < 0 ? nullptr : effect.At(static_cast<size_t>(c.index))) << c.name;
    }
    EXPECT_EQ(effect.Find(nullptr), nullptr);
    effect.Add(ffglqs::Param::Create("Mode", 0.75f));
    EXPECT_EQ(effect.Find("Mode"), effect.At(1));
    EXPECT_EQ(effect.Find("Plain_Valve"), effect.At(3));
}

// Readers skip the parameter uniforms while the version stands: it must move with every
// stored change (-0 after 0 included), may stay when a value is stored again, and belongs to
// one instance: another instance's changes leave it alone.
TEST(Params, ValueVersionMovesWithEveryStoredChangeOfItsInstance) {
    TestEffect effect;
    TestEffect other;
    ffglqs::Param* range = effect.Stored(0);
    ffglqs::Param* option = effect.Stored(1);
    const float nan = std::nanf("");
    struct Case {
        ffglqs::Param* param;
        float value;
        bool moves;
    };
    const Case cases[] = {
        {range, 0.5f, false},  {range, 0.25f, true},  {range, 0.0f, true},  {range, -0.0f, true},
        {range, -0.0f, false}, {range, 7.0f, true},   {range, nan, true},   {range, nan, false},
        {option, 2.0f, true},  {option, 2.0f, false}, {option, 5.0f, true}, {option, 9.0f, false},
    };
    for (const Case& c : cases) {
        const std::uint64_t before = effect.ParamVersion();
        const std::uint64_t othersBefore = other.ParamVersion();
        c.param->SetValue(c.value);
        EXPECT_EQ(effect.ParamVersion() != before, c.moves) << c.param->GetName() << " := " << c.value;
        EXPECT_NE(effect.ParamVersion(), 0u);
        EXPECT_EQ(other.ParamVersion(), othersBefore) << "another instance's version moved";
    }
}

TEST(Params, FragmentPreludeHasTheHeaderAndOneUniformPerParameter) {
    TestEffect effect;
    const std::string expected =
        "#version 410 core\nout vec4 fragColor;\nuniform vec2 resolution;\nuniform float time;\n"
        "uniform float deltaTime;\nuniform int frame;\nuniform float bpm;\nuniform float phase;\n"
        "in vec2 i_uv;\nuniform sampler2D inputTexture;\n"
        "uniform float Gain;\nuniform float Mode;\nuniform float Plain_Value;\n";
    EXPECT_EQ(effect.Prelude(), expected);
}

// The other uniform forms the layer knows: bool, a colour triple, a colour quad, no line for buffers.
class KindsEffect : public ffglqs::Effect {
public:
    KindsEffect() {
        AddParam(ffglqs::Param::Create("Flag", FF_TYPE_BOOLEAN, 1.0f));
        AddParam(ffglqs::Param::Create("Tint", FF_TYPE_RED, 1.0f));
        AddParam(ffglqs::Param::Create("TintG", FF_TYPE_GREEN, 1.0f));
        AddParam(ffglqs::Param::Create("TintB", FF_TYPE_BLUE, 1.0f));
        AddParam(ffglqs::Param::Create("Buf", FF_TYPE_BUFFER, 0.0f));
        AddParam(ffglqs::Param::Create("Hue", FF_TYPE_HUE, 0.0f));
        AddParam(ffglqs::Param::Create("Sat", FF_TYPE_SATURATION, 0.0f));
        AddParam(ffglqs::Param::Create("Bri", FF_TYPE_BRIGHTNESS, 0.0f));
        AddParam(ffglqs::Param::Create("Alp", FF_TYPE_ALPHA, 0.0f));
        AddParam(ffglqs::Param::Create("Lone", FF_TYPE_RED, 0.0f));
    }
    std::string Uniforms() const {
        const std::string text = BuildFragmentPrelude();
        return text.substr(std::strlen(ffglqs::kEffectFragmentHeader));
    }
};

TEST(Params, OtherUniformForms) {
    KindsEffect effect;
    EXPECT_EQ(effect.Uniforms(), "uniform bool Flag;\nuniform vec3 Tint;\nuniform vec4 Hue;\nuniform float Lone;\n");
}

// ---------------------------------------------------------------------------------------
// Time base.

TEST(TimeBase, DemoClockFollowsHostTimeModulo4096WithLimitedSteps) {
    struct Case {
        const char* what;
        float lastTime;
        double hostTime;
        float time, delta;
    };
    const Case cases[] = {
        {"4.5 s past the wrap", 4.0f, 4096.0 + 4.5, 4.5f, 0.25f},
        {"one frame forward", 10.0f, 10.0 + 1.0 / 60.0, static_cast<float>(10.0 + 1.0 / 60.0),
         static_cast<float>(10.0 + 1.0 / 60.0) - 10.0f},
        {"wrap from just below 4096", 4095.99f, 4096.0 + 0.01, static_cast<float>(0.01), 0.0f},
        {"forward jump of 2 s", 100.0f, 102.0, 102.0f, 0.25f},
        {"backward jump", 50.0f, 20.0, 20.0f, 0.0f},
        {"no change", 3.0f, 3.0, 3.0f, 0.0f},
        {"exactly 0.25 s", 1.0f, 1.25, 1.25f, 0.25f},
    };
    for (const Case& c : cases) {
        ffglex::ClockState clock;
        clock.hostTime = c.hostTime;
        clock.lastTime = c.lastTime;
        clock.frame = 7;
        ffglex::AdvanceClock(clock, true, 123456789);
        EXPECT_EQ(clock.frame, 8) << c.what;
        EXPECT_FLOAT_EQ(clock.time, c.time) << c.what;
        EXPECT_FLOAT_EQ(clock.deltaTime, c.delta) << c.what;
        EXPECT_EQ(clock.lastTime, clock.time) << c.what;
    }
}

TEST(TimeBase, WallClockCountsFromConstructionAndIgnoresHostTime) {
    ffglex::ClockState clock;
    clock.startStamp = 5000000000LL;
    clock.hostTime = 999.0;
    ffglex::AdvanceClock(clock, false, clock.startStamp + 1500000000LL);
    EXPECT_FLOAT_EQ(clock.time, 1.5f);
    EXPECT_FLOAT_EQ(clock.deltaTime, 1.5f);
    clock.hostTime = 2.0;
    ffglex::AdvanceClock(clock, false, clock.startStamp + 1250000000LL);
    // Not limited, even backwards.
    EXPECT_FLOAT_EQ(clock.time, 1.25f);
    EXPECT_FLOAT_EQ(clock.deltaTime, -0.25f);
    EXPECT_EQ(clock.frame, 2);
}

// An instance left running for days: 60 frames at 60 fps at each age. Every step of `time`
// is the wall clock's within 5 %, and no frame repeats the one before.
TEST(TimeBase, WallClockStepsEvenlyAtAnyAge) {
    constexpr std::int64_t kHour = 3600LL * 1000000000LL;
    const std::int64_t ages[] = {0, kHour, 10 * kHour, 24 * kHour, 100 * kHour, 1000 * kHour};
    for (const std::int64_t age : ages) {
        ffglex::ClockState clock;
        clock.startStamp = 1765000000LL * 1000000000LL;  // a real-time stamp of December 2025
        for (int k = 0; k <= 60; ++k) {
            const std::int64_t now = clock.startStamp + age + k * 1000000000LL / 60;
            const float before = clock.time;
            const std::int64_t lapBefore = clock.lap;
            ffglex::AdvanceClock(clock, false, now);
            if (k == 0) continue;
            ASSERT_EQ(clock.lap, lapBefore) << "no period ends in these frames";
            EXPECT_NEAR(clock.deltaTime, 1.0 / 60.0, 0.05 / 60.0) << "age " << age / kHour << " h, frame " << k;
            EXPECT_EQ(clock.deltaTime, clock.time - before);
            EXPECT_NE(clock.time, before) << "age " << age / kHour << " h, frame " << k << " repeats";
        }
    }
}

// In the first hour `time` is the instance's age in float seconds, computed as it always
// was, so frames of a young instance are the same as before the period was introduced.
TEST(TimeBase, WallClockOfTheFirstHourIsTheAgeItself) {
    const std::int64_t ages[] = {0, 1, 16666667, 999999999999LL, 2047999999999LL, 3599999999999LL};
    for (const std::int64_t age : ages) {
        ffglex::ClockState clock;
        clock.startStamp = 42;
        ffglex::AdvanceClock(clock, false, clock.startStamp + age);
        float expected = static_cast<float>(age);
        expected /= 1000000.0f;
        expected /= 1000.0f;
        EXPECT_EQ(clock.time, expected) << age;
        EXPECT_EQ(clock.lap, 0);
    }
}

// Where the time starts again: deltaTime is 0 on that frame only, and both wind terms of
// the effect's main (sin 1.3 t and sin 3.1 t) go on as if the time had never wrapped.
TEST(TimeBase, WallClockPeriodEndsWithAZeroStepAndTheWindJoinsUp) {
    const std::int64_t period = ffglex::kWallClockPeriodNanos;
    EXPECT_GE(period, 3600LL * 1000000000LL) << "at least an hour";
    for (const std::int64_t lap : {1LL, 2LL, 881LL}) {  // 881 periods: 1000 h
        ffglex::ClockState clock;
        clock.startStamp = 5;
        int zeroSteps = 0;
        for (int k = -30; k <= 30; ++k) {
            const std::int64_t age = lap * period + k * 1000000000LL / 60 + 1;
            ffglex::AdvanceClock(clock, false, clock.startStamp + age);
            if (k == -30) continue;
            ASSERT_TRUE(std::isfinite(clock.time));
            EXPECT_GE(clock.time, 0.0f);
            EXPECT_LT(clock.time, 4096.0f);
            if (clock.deltaTime == 0.0f) {
                ++zeroSteps;
                EXPECT_EQ(k, 0) << "the step is 0 on the wrap frame only";
                EXPECT_EQ(clock.lap, lap);
            } else {
                EXPECT_NEAR(clock.deltaTime, 1.0 / 60.0, 0.05 / 60.0) << k;
            }
            const double exact = static_cast<double>(age) * 1e-9;
            for (const double w : {1.3, 3.1}) {
                EXPECT_NEAR(std::sin(w * clock.time), std::sin(w * exact), 2e-3) << "wind " << w << ", frame " << k;
            }
        }
        EXPECT_EQ(zeroSteps, 1) << "lap " << lap;
    }
}

// The frame count goes on past 2^31 frames as a defined wrap to 0, never negative, in both
// clock modes.
TEST(TimeBase, FrameCountWrapsToZeroAfterTheLargestInt) {
    ffglex::ClockState clock;
    clock.frame = std::numeric_limits<int>::max() - 1;
    std::vector<int> seen;
    for (int k = 0; k < 3; ++k) {
        ffglex::AdvanceClock(clock, k == 1, 0);
        seen.push_back(clock.frame);
    }
    EXPECT_EQ(seen, (std::vector<int>{std::numeric_limits<int>::max(), 0, 1}));
}

// Runs twice under ctest: with FX_DEMO_CLOCK unset and set (ffgl_test_demo_clock).
TEST(TimeBase, DemoClockSwitchIsReadOnceFromTheEnvironment) {
    const bool set = std::getenv("FX_DEMO_CLOCK") != nullptr;
    EXPECT_EQ(ffglex::DemoClockEnabled(), set);
    if (set) {
        unsetenv("FX_DEMO_CLOCK");
    } else {
        setenv("FX_DEMO_CLOCK", "1", 1);
    }
    EXPECT_EQ(ffglex::DemoClockEnabled(), set) << "read once per process";
    ffglex::testing::OverrideDemoClock(set ? 0 : 1);
    EXPECT_EQ(ffglex::DemoClockEnabled(), !set);
    ffglex::testing::OverrideDemoClock(-1);
    EXPECT_EQ(ffglex::DemoClockEnabled(), set);
    if (set) {
        setenv("FX_DEMO_CLOCK", "1", 1);
    } else {
        unsetenv("FX_DEMO_CLOCK");
    }
}

// ---------------------------------------------------------------------------------------
// GLEW is loaded once per process: a failed load (no context current) is not retried, so a
// later instantiate fails even with a good context. Needs a process of its own, in which
// nothing touched GL before: ctest runs it as ffgl_test_glew_once with QV_FRESH_PROCESS set.

TEST(GlewOnce, FailedLoadIsNotRetried) {
    if (std::getenv("QV_FRESH_PROCESS") == nullptr) GTEST_SKIP() << "runs as ffgl_test_glew_once";
    FFGLViewportStruct viewport{0, 0, 4, 4};
    EXPECT_TRUE(IsFailWord(plugMain(FF_INSTANTIATE_GL, P(&viewport), nullptr))) << "no GL context is current";
    host::HeadlessGL gl;
    std::string error;
    ASSERT_TRUE(gl.Create(&error)) << error;
    const int cleanBefore = g_cleanCalls;
    EXPECT_TRUE(IsFailWord(plugMain(FF_INSTANTIATE_GL, P(&viewport), nullptr))) << "the failed load is not tried again";
    EXPECT_EQ(g_cleanCalls, cleanBefore) << "GL set-up never started";
}

// ---------------------------------------------------------------------------------------
// The GL lifecycle in a headless context, with the host's framebuffer bound.

constexpr int kOut = 4;       // host output size
constexpr int kInput = 4;     // visible input size
constexpr int kHardware = 8;  // input texture size: maxUV = 0.5

class GLLifecycle : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(testsupport::SharedGL(), nullptr);
        g_nextFragment = kGoodFragment;
        g_failInit = false;
        g_cleanCalls = 0;
        // Host output: an RGBA8 texture on the host's framebuffer.
        glGenTextures(1, &outTex_);
        glBindTexture(GL_TEXTURE_2D, outTex_);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, kOut, kOut, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        glGenFramebuffers(1, &hostFbo_);
        glBindFramebuffer(GL_FRAMEBUFFER, hostFbo_);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, outTex_, 0);
        // Input: an 8 x 8 texture of which the lower-left 4 x 4 is the picture; red encodes
        // the texel, at most 100/255 so that a gain of 2 stays below 1.
        std::vector<unsigned char> pixels(kHardware * kHardware * 4, 255);
        for (int y = 0; y < kHardware; ++y) {
            for (int x = 0; x < kHardware; ++x) pixels[(y * kHardware + x) * 4] = InputRed(x, y);
        }
        glGenTextures(1, &inTex_);
        glBindTexture(GL_TEXTURE_2D, inTex_);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, kHardware, kHardware, 0, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
        glBindTexture(GL_TEXTURE_2D, 0);
        glViewport(0, 0, kOut, kOut);
        host_ = host::CaptureHostBindings();
        ASSERT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    }
    void TearDown() override {
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glDeleteFramebuffers(1, &hostFbo_);
        glDeleteTextures(1, &outTex_);
        glDeleteTextures(1, &inTex_);
        platform::testing::UseSystemClock();
        ffglex::testing::OverrideDemoClock(-1);
    }

    static unsigned char InputRed(int x, int y) {
        return static_cast<unsigned char>(10 + 6 * (y * kHardware + x) % 91);
    }

    void ExpectContract(const char* after) {
        for (const std::string& line : host::CheckContract(host_)) ADD_FAILURE() << after << ": " << line;
    }
    FFInstanceID Instantiate(int w = kOut, int h = kOut) {
        FFGLViewportStruct viewport{0, 0, static_cast<GLuint>(w), static_cast<GLuint>(h)};
        const FFMixed answer = plugMain(FF_INSTANTIATE_GL, P(&viewport), nullptr);
        ExpectContract("instantiate");
        if (IsFailWord(answer)) return nullptr;
        EXPECT_NE(answer.PointerValue, nullptr) << "a failed instantiation answers FF_FAIL, not null";
        return answer.PointerValue;
    }
    FFUInt32 Process(FFInstanceID id) {
        host::ProcessRecord process({kInput, kInput, kHardware, kHardware, inTex_}, hostFbo_);
        const FFUInt32 result = CallU(FF_PROCESS_OPENGL, P(process.Get()), id);
        ExpectContract("process");
        return result;
    }
    void DeInstantiate(FFInstanceID id) {
        EXPECT_EQ(CallU(FF_DEINSTANTIATE_GL, U(0), id), FF_SUCCESS);
        ExpectContract("de-instantiate");
    }
    std::vector<unsigned char> ReadOutput() {
        std::vector<unsigned char> out(kOut * kOut * 4);
        glReadPixels(0, 0, kOut, kOut, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
        return out;
    }
    static TestEffect* AsEffect(FFInstanceID id) { return dynamic_cast<TestEffect*>(static_cast<CFFGLPlugin*>(id)); }

    GLuint outTex_ = 0, hostFbo_ = 0, inTex_ = 0;
    host::HostBindings host_;
};

TEST_F(GLLifecycle, ProcessDrawsWithStandardAndParameterUniformsAndKeepsTheContract) {
    FFInstanceID id = Instantiate();
    ASSERT_NE(id, nullptr);
    // Gain 2 lies beyond its published maximum of 1: it must reach the shader unchanged.
    SetParameterStruct gain{0, U(FloatBits(2.0f))};
    ASSERT_EQ(CallU(FF_SET_PARAMETER, P(&gain), id), FF_SUCCESS);
    SetParameterStruct mode{1, U(FloatBits(2.0f))};
    ASSERT_EQ(CallU(FF_SET_PARAMETER, P(&mode), id), FF_SUCCESS);
    ASSERT_EQ(Process(id), FF_SUCCESS);
    ASSERT_EQ(Process(id), FF_SUCCESS);

    const std::vector<unsigned char> out = ReadOutput();
    for (int y = 0; y < kOut; ++y) {
        for (int x = 0; x < kOut; ++x) {
            // Pixel (x, y) of the output samples texel (x, y) of the 8 x 8 input: maxUV is 0.5.
            const float red = std::round(InputRed(x, y) / 255.0f * 2.0f * 255.0f);
            const unsigned char* px = &out[(y * kOut + x) * 4];
            EXPECT_NEAR(px[0], red, 1.0) << x << "," << y;
            EXPECT_NEAR(px[1], 2.0, 1.0) << "frame 2";
            EXPECT_NEAR(px[2], 0.5 * 255.0, 1.0) << "Mode 2 / 4";
            EXPECT_NEAR(px[3], kOut, 1.0) << "resolution.x";
        }
    }
    // An option index beyond its entries selects entry 0.
    mode.NewParameterValue = U(FloatBits(5.0f));
    ASSERT_EQ(CallU(FF_SET_PARAMETER, P(&mode), id), FF_SUCCESS);
    EXPECT_EQ(Bits(CallU(FF_GET_PARAMETER, U(1), id)), 0.0f);
    EXPECT_EQ(Bits(CallU(FF_GET_PARAMETER, U(0), id)), 2.0f);
    ASSERT_EQ(Process(id), FF_SUCCESS);
    EXPECT_NEAR(ReadOutput()[2], 0.0, 1.0);
    DeInstantiate(id);
}

// A program made again starts with its uniforms at zero: the parameter values must reach it
// although none changed since the last upload.
TEST_F(GLLifecycle, ParameterUniformsReachAProgramMadeAgain) {
    FFInstanceID id = Instantiate();
    ASSERT_NE(id, nullptr);
    SetParameterStruct gain{0, U(FloatBits(2.0f))};
    ASSERT_EQ(CallU(FF_SET_PARAMETER, P(&gain), id), FF_SUCCESS);
    FFGLViewportStruct viewport{0, 0, kOut, kOut};
    for (int round = 0; round < 3; ++round) {
        if (round > 0) {
            ASSERT_EQ(AsEffect(id)->DeInitGL(), FF_SUCCESS);
            ASSERT_EQ(AsEffect(id)->InitGL(&viewport), FF_SUCCESS);
        }
        for (int frame = 0; frame < 2; ++frame) {
            ASSERT_EQ(Process(id), FF_SUCCESS);
            const std::vector<unsigned char> out = ReadOutput();
            EXPECT_NEAR(out[0], std::round(InputRed(0, 0) / 255.0f * 2.0f * 255.0f), 1.0) << "round " << round;
            EXPECT_NEAR(out[2], 0.25 * 255.0, 1.0) << "Mode 1 / 4, round " << round;
        }
    }
    DeInstantiate(id);
}

TEST_F(GLLifecycle, InstanceCodesOnALiveInstance) {
    FFInstanceID id = Instantiate();
    ASSERT_NE(id, nullptr);
    // Prototype answers equal the live instance's own.
    auto* live = static_cast<CFFGLPlugin*>(id);
    ASSERT_EQ(live->GetNumParams(), CallU(FF_GET_NUM_PARAMETERS, U(0)));
    for (FFUInt32 i = 0; i < live->GetNumParams(); ++i) {
        ffglqs::Param* p = live->ParamAt(i);
        EXPECT_STREQ(static_cast<const char*>(CallP(FF_GET_PARAMETER_NAME, U(i))), p->GetName().c_str());
        EXPECT_EQ(Bits(CallU(FF_GET_PARAMETER_DEFAULT, U(i))), p->GetValue());
        EXPECT_EQ(Bits(CallU(FF_GET_PARAMETER, U(i), id)), p->GetDefault());
        EXPECT_EQ(CallU(FF_GET_PARAMETER_TYPE, U(i)), p->GetType());
        GetRangeStruct range{i, {0, 0}};
        ASSERT_EQ(CallU(FF_GET_RANGE, P(&range)), FF_SUCCESS);
        EXPECT_EQ(range.range.min, p->GetRange().min);
        EXPECT_EQ(range.range.max, p->GetRange().max);
        EXPECT_EQ(DisplayName(i, nullptr), DisplayName(i, id));
    }
    EXPECT_STREQ(static_cast<const char*>(CallP(FF_GET_PARAMETER_DISPLAY, U(1), id)), "Two");
    EXPECT_STREQ(static_cast<const char*>(CallP(FF_GET_PARAMETER_DISPLAY, U(0), id)), "0.500");
    EXPECT_EQ(CallP(FF_GET_PARAMETER_DISPLAY, U(3), id), nullptr);
    EXPECT_EQ(CallU(FF_GET_PARAMETER, U(3), id), FF_FAIL);
    SetParameterStruct badSet{3, U(0)};
    EXPECT_EQ(CallU(FF_SET_PARAMETER, P(&badSet), id), FF_FAIL);
    EXPECT_EQ(CallU(FF_SET_PARAMETER, P(nullptr), id), FF_FAIL);
    EXPECT_EQ(CallU(FF_GET_INPUT_STATUS, U(0), id), FF_INPUT_IN_USE);
    EXPECT_EQ(CallU(FF_GET_INPUT_STATUS, U(1), id), FF_FAIL);
    EXPECT_EQ(CallU(FF_ENABLE_PLUGIN_CAP, U(FF_CAP_SET_TIME), id), FF_SUCCESS);
    EXPECT_EQ(CallU(FF_ENABLE_PLUGIN_CAP, U(FF_CAP_TOP_LEFT_TEXTURE_ORIENTATION), id), FF_FAIL);
    EXPECT_EQ(CallU(FF_SET_HOST_INFO, U(0), id), FF_SUCCESS);
    EXPECT_EQ(CallU(FF_SET_SAMPLE_RATE, U(48000), id), FF_SUCCESS);
    SetParameterElementValueStruct element{1, 0, U(0)};
    EXPECT_EQ(CallU(FF_SET_PARAMETER_ELEMENT_VALUE, P(&element), id), FF_FAIL);
    EXPECT_EQ(CallU(FF_CONNECT, U(0), id), FF_SUCCESS);
    EXPECT_TRUE(live->IsConnected());
    EXPECT_EQ(CallU(FF_DISCONNECT, U(0), id), FF_SUCCESS);
    EXPECT_FALSE(live->IsConnected());
    // Null records and bad values on live-instance codes.
    for (FFUInt32 code : {FF_SET_TIME, FF_RESIZE, FF_SET_BEAT_INFO, FF_GET_PARAMETER_EVENTS, FF_PROCESS_OPENGL}) {
        EXPECT_EQ(CallU(code, P(nullptr), id), FF_FAIL) << "code " << code;
    }
    const double nan = NAN;
    EXPECT_EQ(CallU(FF_SET_TIME, P(&nan), id), FF_FAIL);
    ProcessOpenGLStruct noInput{0, nullptr, hostFbo_};
    EXPECT_EQ(CallU(FF_PROCESS_OPENGL, P(&noInput), id), FF_FAIL);
    ExpectContract("process without input");

    // Events: a display-name change raised with notification shows up once.
    GetParamEventsStruct events{0, nullptr};
    ASSERT_EQ(CallU(FF_GET_PARAMETER_EVENTS, P(&events), id), FF_SUCCESS);
    EXPECT_EQ(events.numEvents, 0u);
    live->ParamAt(2)->SetDisplayName("Renamed", true);
    live->ParamAt(0)->SetVisibility(false, true);
    ASSERT_EQ(CallU(FF_GET_PARAMETER_EVENTS, P(&events), id), FF_SUCCESS);
    EXPECT_EQ(events.numEvents, 2u);
    ParamEventStruct list[2] = {};
    GetParamEventsStruct fetch{1, list};
    ASSERT_EQ(CallU(FF_GET_PARAMETER_EVENTS, P(&fetch), id), FF_SUCCESS);
    ASSERT_EQ(fetch.numEvents, 1u);
    EXPECT_EQ(list[0].ParameterNumber, 0u);
    EXPECT_EQ(list[0].eventFlags, FF_EVENT_FLAG_VISIBILITY);
    fetch.numEvents = 2;
    ASSERT_EQ(CallU(FF_GET_PARAMETER_EVENTS, P(&fetch), id), FF_SUCCESS);
    ASSERT_EQ(fetch.numEvents, 1u);
    EXPECT_EQ(list[0].ParameterNumber, 2u);
    EXPECT_EQ(list[0].eventFlags, FF_EVENT_FLAG_DISPLAY_NAME);
    EXPECT_EQ(CallU(FF_GET_PARAMETER_VISIBILITY, U(0), id), 0u);
    EXPECT_EQ(DisplayName(2, id), "Renamed");
    EXPECT_EQ(DisplayName(2, nullptr), "Plain Value");
    DeInstantiate(id);
    // The instance is gone: its value is now an unknown instance.
    EXPECT_EQ(CallU(FF_GET_PARAMETER, U(0), id), FF_FAIL);
}

TEST_F(GLLifecycle, TimeUniformsFollowTheInstanceClock) {
    ffglex::testing::OverrideDemoClock(0);
    platform::testing::SetClockNanos(1000000000000LL);
    FFInstanceID first = Instantiate();
    platform::testing::AdvanceClockNanos(1000000000LL);  // one second later
    FFInstanceID second = Instantiate();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    platform::testing::AdvanceClockNanos(500000000LL);
    const double hostSeconds = 77.0;
    EXPECT_EQ(CallU(FF_SET_TIME, P(&hostSeconds), first), FF_SUCCESS);
    ASSERT_EQ(Process(first), FF_SUCCESS);
    ASSERT_EQ(Process(second), FF_SUCCESS);
    EXPECT_FLOAT_EQ(AsEffect(first)->seenTime, 1.5f) << "host time is not used by the wall clock";
    EXPECT_FLOAT_EQ(AsEffect(second)->seenTime, 0.5f);

    // With the demo clock the host time drives it, modulo 4096 s.
    ffglex::testing::OverrideDemoClock(1);
    const double wrapped = 4096.0 + 4.5;
    EXPECT_EQ(CallU(FF_SET_TIME, P(&wrapped), second), FF_SUCCESS);
    ASSERT_EQ(Process(second), FF_SUCCESS);
    EXPECT_FLOAT_EQ(AsEffect(second)->seenTime, 4.5f);
    EXPECT_FLOAT_EQ(AsEffect(second)->seenDelta, 0.25f);
    DeInstantiate(first);
    DeInstantiate(second);
}

// Instances of one context with the same texts share one program: each sees its own
// parameter values in its frames while they take turns, and the program goes with the last.
TEST_F(GLLifecycle, InstancesOfOneContextShareOneProgram) {
    const int before = ffglex::LiveProgramCount();
    FFInstanceID a = Instantiate();
    FFInstanceID b = Instantiate();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    const GLuint program = AsEffect(a)->Program();
    EXPECT_EQ(AsEffect(b)->Program(), program);
    EXPECT_EQ(ffglex::LiveProgramCount(), before + 1);
    const float gains[2] = {2.0f, 0.5f};
    const FFInstanceID ids[2] = {a, b};
    for (int i = 0; i < 2; ++i) {
        SetParameterStruct gain{0, U(FloatBits(gains[i]))};
        ASSERT_EQ(CallU(FF_SET_PARAMETER, P(&gain), ids[i]), FF_SUCCESS);
    }
    // No value changes between the turns: what one instance sent is in the program when the
    // other draws, and must not pass for the other's.
    for (int turn = 0; turn < 6; ++turn) {
        const int i = turn % 2;
        ASSERT_EQ(Process(ids[i]), FF_SUCCESS);
        EXPECT_NEAR(ReadOutput()[0], std::round(InputRed(0, 0) / 255.0f * gains[i] * 255.0f), 1.0) << "turn " << turn;
    }
    DeInstantiate(a);
    EXPECT_EQ(glIsProgram(program), GL_TRUE) << "b still holds it";
    ASSERT_EQ(Process(b), FF_SUCCESS);
    EXPECT_NEAR(ReadOutput()[0], std::round(InputRed(0, 0) / 255.0f * gains[1] * 255.0f), 1.0);
    DeInstantiate(b);
    EXPECT_EQ(glIsProgram(program), GL_FALSE);
    EXPECT_EQ(ffglex::LiveProgramCount(), before);
}

TEST_F(GLLifecycle, ShaderErrorFailsInstantiationAndLeavesNothingBehind) {
    const host::LiveObjects before = host::ListLiveObjects();
    g_nextFragment = kBrokenFragment;
    ::testing::internal::CaptureStdout();
    FFInstanceID id = Instantiate();
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(id, nullptr);
    EXPECT_EQ(printed.rfind("Fragment Shader error: ", 0), 0u) << printed;
    EXPECT_GT(printed.size(), std::strlen("Fragment Shader error: ")) << "the driver's log follows";
    EXPECT_EQ(g_cleanCalls, 2) << "released inside InitGL and once more before deletion";
    for (const std::string& line : host::NewObjects(before, host::ListLiveObjects())) ADD_FAILURE() << line;
}

TEST_F(GLLifecycle, FailingSetupHookReleasesTwiceAndFails) {
    const host::LiveObjects before = host::ListLiveObjects();
    g_failInit = true;
    EXPECT_EQ(Instantiate(), nullptr);
    EXPECT_EQ(g_cleanCalls, 2);
    for (const std::string& line : host::NewObjects(before, host::ListLiveObjects())) ADD_FAILURE() << line;
}

TEST_F(GLLifecycle, ResizeAndBeatInfoReachTheUniforms) {
    FFInstanceID id = Instantiate();
    ASSERT_NE(id, nullptr);
    FFGLViewportStruct bigger{0, 0, 40, 30};
    EXPECT_EQ(CallU(FF_RESIZE, P(&bigger), id), FF_SUCCESS);
    SetBeatinfoStruct beat{96.0f, 0.25f};
    EXPECT_EQ(CallU(FF_SET_BEAT_INFO, P(&beat), id), FF_SUCCESS);
    ASSERT_EQ(Process(id), FF_SUCCESS);
    EXPECT_NEAR(ReadOutput()[3], 40.0, 1.0) << "resolution.x from the resize";
    DeInstantiate(id);
}

TEST_F(GLLifecycle, RenderTargetCreateRestoresBindingsAndRefusesASecondCreate) {
    ffglex::RenderTarget target;
    ASSERT_TRUE(target.Create(6, 5, GL_RGBA16F));
    EXPECT_TRUE(target.Valid());
    EXPECT_EQ(target.width, 6);
    EXPECT_EQ(target.height, 5);
    EXPECT_FALSE(target.Create(6, 5, GL_RGBA16F));
    EXPECT_FALSE(ffglex::RenderTarget().Create(0, 5, GL_RGBA8));
    EXPECT_FALSE(ffglex::RenderTarget().Create(4, 4, GL_RGB8));
    ExpectContract("render target create");
    {
        ffglex::ScopedViewport keepViewport;
        ffglex::ScopedFBOBinding bind(target.fbo);
        glViewport(0, 0, 6, 5);
        glClearColor(0.25f, 0.5f, 0.75f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        float texel[4] = {0, 0, 0, 0};
        glReadPixels(2, 2, 1, 1, GL_RGBA, GL_FLOAT, texel);
        EXPECT_FLOAT_EQ(texel[1], 0.5f);
    }
    glClearColor(0, 0, 0, 0);
    ExpectContract("scoped framebuffer");
    ffglex::RenderTarget moved(std::move(target));
    EXPECT_FALSE(target.Valid());
    const GLuint texture = moved.texture;
    moved.Release();
    EXPECT_FALSE(moved.Valid());
    EXPECT_EQ(glIsTexture(texture), GL_FALSE);
    moved.Release();  // harmless twice
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

}  // namespace

// Values are sent only when they change, and the program must still hold the last value set,
// through changes back and forth, through names passed in a reused buffer, for arrays
// named with and without "[0]", and after a relink (whose uniforms start at 0 again).
TEST_F(GLLifecycle, UniformValuesSurviveTheUnchangedValueCache) {
    const char* vs =
        "#version 410 core\nlayout(location = 0) in vec2 p;\nvoid main() { gl_Position = vec4(p, 0.0, 1.0); }\n";
    const char* fs =
        "#version 410 core\nuniform float gain;\nuniform vec2 offset;\nuniform int mode;\nuniform float taps[3];\n"
        "out vec4 c;\nvoid main() { c = vec4(gain + offset.x + offset.y + float(mode) + taps[0] + taps[2]); }\n";
    auto read = [](GLuint program, const char* name) {
        GLfloat v[2] = {-1.0f, -1.0f};
        glGetUniformfv(program, glGetUniformLocation(program, name), v);
        return std::vector<float>{v[0], v[1]};
    };
    auto readInt = [](GLuint program, const char* name) {
        GLint v = -1;
        glGetUniformiv(program, glGetUniformLocation(program, name), &v);
        return v;
    };
    ffglex::FFGLShader shader;
    for (int link = 0; link < 2; ++link) {
        ASSERT_TRUE(shader.Compile(vs, fs));
        const GLuint program = shader.GetGLID();
        glUseProgram(program);
        for (float g : {0.25f, 0.25f, 0.5f, 0.25f, 0.25f}) {
            shader.Set("gain", g);
            EXPECT_EQ(read(program, "gain")[0], g) << "link " << link;
        }
        shader.Set("offset", 1.0f, 2.0f);
        shader.Set("offset", 1.0f, 3.0f);
        EXPECT_EQ(read(program, "offset"), (std::vector<float>{1.0f, 3.0f}));
        // -0 and 0 are different values to send.
        shader.Set("gain", 0.0f);
        shader.Set("gain", -0.0f);
        EXPECT_TRUE(std::signbit(read(program, "gain")[0]));
        for (int m : {3, 3, 4, 3}) shader.SetInt("mode", m);
        EXPECT_EQ(readInt(program, "mode"), 3);
        shader.Set("taps", 5.0f);
        shader.Set("taps[2]", 7.0f);
        EXPECT_EQ(read(program, "taps[0]")[0], 5.0f);
        EXPECT_EQ(read(program, "taps[2]")[0], 7.0f);
        // The same buffer holding another name.
        char name[16];
        std::strcpy(name, "gain");
        shader.Set(name, 0.75f);
        std::strcpy(name, "mode");
        shader.SetInt(name, 9);
        EXPECT_EQ(read(program, "gain")[0], 0.75f);
        EXPECT_EQ(readInt(program, "mode"), 9);
        EXPECT_EQ(shader.FindUniform("missing"), -1);
        shader.Set("missing", 1.0f);
        // An unchanged value is not sent again: a value put in behind the program's back
        // stays (nothing outside the holder does that in the plug-in).
        glUniform1f(glGetUniformLocation(program, "gain"), 0.125f);
        glUniform2f(glGetUniformLocation(program, "offset"), 8.0f, 8.0f);
        glUniform1i(glGetUniformLocation(program, "mode"), 6);
        shader.Set("gain", 0.75f);
        shader.Set("offset", 1.0f, 3.0f);
        shader.SetInt("mode", 9);
        EXPECT_EQ(read(program, "gain")[0], 0.125f);
        EXPECT_EQ(read(program, "offset"), (std::vector<float>{8.0f, 8.0f}));
        EXPECT_EQ(readInt(program, "mode"), 6);
        glUseProgram(0);
        EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
        // The second round relinks: its uniforms start from zero, so the same values must
        // be sent again.
    }
    shader.FreeGLResources();
}

// Every link gets its own Link() value, also one that takes the program of another holder, and
// the handles resolved in it are good for it: a relink to another text may give the same
// names other handles. The sent stamp starts at 0 with every link.
TEST_F(GLLifecycle, HandlesAndStampsBelongToOneLink) {
    const char* vs =
        "#version 410 core\nlayout(location = 0) in vec2 p;\nvoid main() { gl_Position = vec4(p, 0.0, 1.0); }\n";
    const char* fragments[] = {
        "#version 410 core\nuniform float a;\nuniform float b;\nout vec4 c;\nvoid main() { c = vec4(a + b); }\n",
        "#version 410 core\nuniform vec2 a0;\nuniform float a1;\nuniform float b;\nuniform float a;\nuniform float "
        "aa;\nout vec4 c;\nvoid main() { c = vec4(a0.x + a1 + b + a + aa); }\n",
    };
    auto read = [](GLuint program, const char* name) {
        GLfloat v[2] = {-1.0f, -1.0f};
        glGetUniformfv(program, glGetUniformLocation(program, name), v);
        return v[0];
    };
    ffglex::FFGLShader shader;
    EXPECT_EQ(shader.Link(), 0u);
    std::vector<std::uint64_t> links;
    std::vector<ffglex::FFGLShader::Handle> handlesOfA;
    float base = 1.0f;
    for (const char* fs : fragments) {
        ASSERT_TRUE(shader.Compile(vs, fs));
        links.push_back(shader.Link());
        EXPECT_EQ(shader.SentStamp(), 0u) << "a new link starts without a stamp";
        shader.NoteSent(7);
        EXPECT_EQ(shader.SentStamp(), 7u);
        const GLuint program = shader.GetGLID();
        const ffglex::FFGLShader::Handle a = shader.Resolve("a");
        const ffglex::FFGLShader::Handle b = shader.Resolve("b");
        handlesOfA.push_back(a);
        EXPECT_EQ(shader.Resolve("a"), a) << "the same name, the same handle";
        EXPECT_EQ(shader.Resolve("missing"), ffglex::FFGLShader::kNoUniform);
        glUseProgram(program);
        for (int frame = 0; frame < 2; ++frame) {
            shader.SetAt(a, 1, base + static_cast<float>(frame));
            shader.SetAt(b, 1, base + 10.0f + static_cast<float>(frame));
            EXPECT_EQ(read(program, "a"), base + static_cast<float>(frame));
            EXPECT_EQ(read(program, "b"), base + 10.0f + static_cast<float>(frame));
        }
        glUseProgram(0);
        base += 100.0f;
    }
    EXPECT_NE(handlesOfA[0], handlesOfA[1]) << "the fixture must move the handle of a";
    // The same texts again are taken from a second holder: still a link of its own.
    ffglex::FFGLShader second;
    ASSERT_TRUE(second.Compile(vs, fragments[1]));
    EXPECT_EQ(second.GetGLID(), shader.GetGLID());
    EXPECT_EQ(second.SentStamp(), 0u);
    ASSERT_TRUE(shader.Compile(vs, fragments[1]));
    links.push_back(shader.Link());
    EXPECT_EQ(shader.SentStamp(), 0u);
    for (size_t i = 0; i < links.size(); ++i) {
        EXPECT_NE(links[i], 0u);
        for (size_t j = 0; j < i; ++j) EXPECT_NE(links[i], links[j]) << "links " << j << " and " << i;
    }
    shader.FreeGLResources();
    EXPECT_EQ(shader.Link(), 0u);
    second.FreeGLResources();
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

// Holders of one program share the record of what it holds: a value another holder sent in
// between is sent again, and a holder's stamp is void after another holder's turn.
// A name that no longer shows the program (deleted behind the registry's back) is not taken.
TEST_F(GLLifecycle, HoldersOfOneProgramShareWhatItHolds) {
    const std::string vs =
        "#version 410 core\nlayout(location = 0) in vec2 p;\nvoid main() { gl_Position = vec4(p, 0.0, 1.0); }\n";
    const std::string fs =
        "#version 410 core\nuniform float gain;\nuniform int mode;\nout vec4 c;\n"
        "void main() { c = vec4(gain, float(mode), 0.0, 1.0); }\n";
    auto read = [](GLuint program, const char* name) {
        GLfloat v = -1.0f;
        glGetUniformfv(program, glGetUniformLocation(program, name), &v);
        return v;
    };
    auto readInt = [](GLuint program, const char* name) {
        GLint v = -1;
        glGetUniformiv(program, glGetUniformLocation(program, name), &v);
        return v;
    };
    const int before = ffglex::LiveProgramCount();
    ffglex::FFGLShader a, b, other;
    ASSERT_TRUE(a.Compile(vs, fs));
    ASSERT_TRUE(b.Compile(vs, fs));
    ASSERT_TRUE(other.Compile(vs, fs + "// another text\n"));
    const GLuint program = a.GetGLID();
    EXPECT_EQ(b.GetGLID(), program);
    EXPECT_NE(other.GetGLID(), program);
    EXPECT_EQ(a.Holders(), 2);
    EXPECT_EQ(ffglex::LiveProgramCount(), before + 2);
    glUseProgram(program);
    a.Set("gain", 0.25f);
    b.Set("gain", 0.5f);
    a.Set("gain", 0.25f);
    EXPECT_EQ(read(program, "gain"), 0.25f);
    a.SetInt("mode", 3);
    b.SetInt("mode", 4);
    a.SetInt("mode", 3);
    EXPECT_EQ(readInt(program, "mode"), 3);
    // And a value the program holds already is not sent again, whoever sent it.
    glUniform1f(glGetUniformLocation(program, "gain"), 0.125f);
    b.Set("gain", 0.25f);
    EXPECT_EQ(read(program, "gain"), 0.125f);

    a.NoteSent(9);
    EXPECT_EQ(a.SentStamp(), 9u) << "the holder's own turn goes on";
    b.SentStamp();
    EXPECT_EQ(a.SentStamp(), 0u) << "b had a turn";
    a.NoteSent(9);
    b.Set("gain", 0.75f);
    EXPECT_EQ(a.SentStamp(), 0u) << "b sent a value";
    glUseProgram(0);

    a.FreeGLResources();
    EXPECT_EQ(glIsProgram(program), GL_TRUE) << "b still holds it";
    EXPECT_EQ(b.Holders(), 1);
    b.FreeGLResources();
    EXPECT_EQ(glIsProgram(program), GL_FALSE);

    // Deleted behind the registry's back: the next holder makes its own.
    ffglex::FFGLShader c, d;
    ASSERT_TRUE(c.Compile(vs, fs));
    glDeleteProgram(c.GetGLID());
    ASSERT_TRUE(d.Compile(vs, fs));
    EXPECT_EQ(d.Holders(), 1);
    EXPECT_TRUE(ffglex::ProgramShowsTexts(d.GetGLID(), vs, "", fs));
    const GLuint own = d.GetGLID();
    c.FreeGLResources();
    EXPECT_EQ(glIsProgram(own), GL_TRUE) << "c's record no longer names d's program";
    d.FreeGLResources();
    other.FreeGLResources();
    EXPECT_EQ(glIsProgram(own), GL_FALSE);
    EXPECT_EQ(ffglex::LiveProgramCount(), before);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

// A host destroys a context while a holder still has a program in it, makes the next at the
// same address (forced through the context-identity seam) and makes a program of its own
// that gets the same name, from other texts. A new holder of our texts must not take it,
// and our old holder must not delete it: neither when it lets go before anyone asks for its
// texts again, nor after a new holder's proof found the name foreign.
TEST(ProgramRegistry, AHostProgramUnderARecycledNameIsNeitherTakenNorDeleted) {
    const std::string vs =
        "#version 410 core\nlayout(location = 0) in vec2 p;\nvoid main() { gl_Position = vec4(p, 0.0, 1.0); }\n";
    const std::string ours = "#version 410 core\nout vec4 c;\nvoid main() { c = vec4(0.25); }\n";
    const std::string theirs = "#version 410 core\nout vec4 c;\nvoid main() { c = vec4(0.75); }\n";
    static int identity = 0;
    for (const bool askFirst : {false, true}) {
        SCOPED_TRACE(askFirst ? "asked for again, then let go" : "let go before anyone asks");
        platform::ForceContextIdentityForTesting(&identity);
        const int before = ffglex::LiveProgramCount();
        auto old = std::make_unique<ffglex::FFGLShader>();
        GLuint oldName = 0;
        {
            host::HeadlessGL first;
            std::string error;
            ASSERT_TRUE(first.Create(&error)) << error;
            ASSERT_TRUE(old->Compile(vs, ours));
            oldName = old->GetGLID();
        }  // the context goes; the holder never let go
        {
            host::HeadlessGL second;
            std::string error;
            ASSERT_TRUE(second.Create(&error)) << error;
            // The host's programs, made until one takes the old name.
            std::vector<GLuint> made;
            GLuint hostProgram = 0;
            for (int k = 0; k < 16 && hostProgram == 0; ++k) {
                const GLuint v = glCreateShader(GL_VERTEX_SHADER), f = glCreateShader(GL_FRAGMENT_SHADER);
                const char* vt = vs.c_str();
                const char* ft = theirs.c_str();
                glShaderSource(v, 1, &vt, nullptr);
                glShaderSource(f, 1, &ft, nullptr);
                glCompileShader(v);
                glCompileShader(f);
                const GLuint p = glCreateProgram();
                glAttachShader(p, v);
                glAttachShader(p, f);
                glLinkProgram(p);
                glDeleteShader(v);
                glDeleteShader(f);
                if (p == oldName)
                    hostProgram = p;
                else
                    made.push_back(p);
            }
            ASSERT_EQ(hostProgram, oldName) << "the new context gives the host the old program's name";
            if (askFirst) {
                ffglex::FFGLShader fresh;
                ASSERT_TRUE(fresh.Compile(vs, ours));
                EXPECT_NE(fresh.GetGLID(), hostProgram) << "the host's program is not handed out";
                EXPECT_EQ(fresh.Holders(), 1);
                EXPECT_TRUE(ffglex::ProgramShowsTexts(fresh.GetGLID(), vs, "", ours));
                const GLuint freshName = fresh.GetGLID();
                old.reset();
                EXPECT_EQ(glIsProgram(freshName), GL_TRUE) << "the old holder let go of its own record only";
                fresh.FreeGLResources();
                EXPECT_EQ(glIsProgram(freshName), GL_FALSE) << "the new holder's program goes with it";
            } else {
                old.reset();
            }
            EXPECT_EQ(glIsProgram(hostProgram), GL_TRUE);
            EXPECT_TRUE(ffglex::ProgramShowsTexts(hostProgram, vs, "", theirs)) << "the host's program is untouched";
            EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
            glDeleteProgram(hostProgram);
            for (GLuint p : made) glDeleteProgram(p);
        }
        platform::ForceContextIdentityForTesting(nullptr);
        EXPECT_EQ(ffglex::LiveProgramCount(), before);
    }
    ASSERT_NE(testsupport::SharedGL(), nullptr);
}

// The same, but nothing stands at the old name in the new context: the new holder's own
// program of the same texts comes to have the old name. The old holder, whose record failed
// its proof, lets go later and must leave that program alone, although it now shows the texts.
TEST(ProgramRegistry, AStaleHolderLeavesTheNewProgramAtItsOldName) {
    const std::string vs =
        "#version 410 core\nlayout(location = 0) in vec2 p;\nvoid main() { gl_Position = vec4(p, 0.0, 1.0); }\n";
    const std::string ours = "#version 410 core\nout vec4 c;\nvoid main() { c = vec4(0.25); }\n";
    static int identity = 0;
    platform::ForceContextIdentityForTesting(&identity);
    const int before = ffglex::LiveProgramCount();
    auto old = std::make_unique<ffglex::FFGLShader>();
    {
        host::HeadlessGL first;
        std::string error;
        ASSERT_TRUE(first.Create(&error)) << error;
        ASSERT_TRUE(old->Compile(vs, ours));
    }
    {
        host::HeadlessGL second;
        std::string error;
        ASSERT_TRUE(second.Create(&error)) << error;
        ffglex::FFGLShader fresh;
        ASSERT_TRUE(fresh.Compile(vs, ours));
        ASSERT_EQ(fresh.GetGLID(), old->GetGLID()) << "a new context hands out the same names in the same order";
        EXPECT_EQ(fresh.Holders(), 1) << "the dead context's record is not taken";
        old.reset();
        EXPECT_EQ(glIsProgram(fresh.GetGLID()), GL_TRUE);
        EXPECT_TRUE(ffglex::ProgramShowsTexts(fresh.GetGLID(), vs, "", ours));
        const GLuint name = fresh.GetGLID();
        fresh.FreeGLResources();
        EXPECT_EQ(glIsProgram(name), GL_FALSE);
        EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    }
    platform::ForceContextIdentityForTesting(nullptr);
    EXPECT_EQ(ffglex::LiveProgramCount(), before);
    ASSERT_NE(testsupport::SharedGL(), nullptr);
}
