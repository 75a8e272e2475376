// Reliability of QelVerdane.so as a host meets it: loaded by path and driven only through
// plugMain, with the host's strict GL state check after every call of 17, 18 and 19; GL
// objects and process memory after instances come and go; resize and instance churn;
// hostile values and records. Every frame is read back from a float framebuffer so that a
// NaN or an invalid premultiplied pixel cannot hide behind 8-bit rounding.
#include "tests/support/FFMixedValues.h"
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <vector>

#include "ffgl/FFGLTypes.h"
#include "host/gl/HeadlessGL.h"
#include "host/client/PluginInstance.h"
#include "tests/support/GLContext.h"
#include "tests/support/HostSurface.h"
#include "host/client/PluginClient.h"
#include "host/gl/StateContract.h"

namespace {

using testsupport::FloatBits;
using testsupport::P;
using testsupport::U;

const std::string kLibrary = std::string(QV_BINARY_DIR) + "/QelVerdane.so";

// A premultiplied pixel read from a float framebuffer may exceed its alpha by float rounding
// of the few operations after the shader's own guard (composite over, bilinear blit);
// 8-bit storage rounds rgb and a monotonically, so it cannot break rgb <= a.
constexpr float kPremulTolerance = 1e-5f;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// A moving keyed disc with a darker rim, premultiplied, with hardware padding around it
// filled with opaque magenta that must never be sampled as picture.
std::vector<std::uint8_t> MakeFigure(int w, int h, int hwW, int hwH, int frame) {
    std::vector<std::uint8_t> px(static_cast<size_t>(hwW) * hwH * 4, 0);
    for (int y = 0; y < hwH; ++y) {
        for (int x = 0; x < hwW; ++x) {
            std::uint8_t* p = &px[(static_cast<size_t>(y) * hwW + x) * 4];
            if (x >= w || y >= h) {
                p[0] = 255, p[1] = 0, p[2] = 255, p[3] = 255;
                continue;
            }
            const float cx = 0.5f + 0.15f * std::sin(0.4f * frame), cy = 0.5f;
            const float dx = (x + 0.5f) / w - cx, dy = (y + 0.5f) / h - cy;
            const float r = std::sqrt(dx * dx + dy * dy);
            if (r < 0.3f || (w == 1 && h == 1)) {
                const std::uint8_t shade = r < 0.2f ? 200 : 90;
                p[0] = shade, p[1] = static_cast<std::uint8_t>(shade / 2), p[2] = 40, p[3] = 255;
            }
        }
    }
    return px;
}

// The host's side of one instance (padded by `pad`), with a moving figure for its input.
struct Surface : testsupport::HostSurface {
    int frame = 0;

    void NextPicture() {
        const std::vector<std::uint8_t> px = MakeFigure(w, h, hwW, hwH, frame++);
        glBindTexture(GL_TEXTURE_2D, input);
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, hwW, hwH, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
        glBindTexture(GL_TEXTURE_2D, 0);
    }
    // Binds the host framebuffer over the whole output and fills it with a sentinel that no
    // valid premultiplied frame contains (rgb above alpha), so untouched pixels show.
    void BindAndClear() const {
        glBindFramebuffer(GL_FRAMEBUFFER, fbo);
        glViewport(0, 0, w, h);
        glClearColor(0.75f, 0.5f, 0.25f, 0.125f);
        glClear(GL_COLOR_BUFFER_BIT);
        glClearColor(0, 0, 0, 0);
    }
    bool IsSentinel(const std::vector<float>& px) const {
        for (size_t i = 0; i < px.size(); i += 4)
            if (px[i] != 0.75f || px[i + 1] != 0.5f || px[i + 2] != 0.25f || px[i + 3] != 0.125f) return false;
        return true;
    }
};

// Empty when every pixel is finite premultiplied colour, 0 <= rgb <= a <= 1; otherwise the
// first offending pixel.
std::string InvalidPixel(const std::vector<float>& px, int w) {
    for (size_t i = 0; i < px.size(); i += 4) {
        const float r = px[i], g = px[i + 1], b = px[i + 2], a = px[i + 3];
        const bool ok = std::isfinite(r) && std::isfinite(g) && std::isfinite(b) && std::isfinite(a) && r >= 0 &&
                        g >= 0 && b >= 0 && a <= 1.0f && r <= a + kPremulTolerance && g <= a + kPremulTolerance &&
                        b <= a + kPremulTolerance;
        if (!ok) {
            const size_t n = i / 4;
            char text[160];
            std::snprintf(text, sizeof text, "pixel (%zu, %zu) = (%g, %g, %g, %g)", n % w, n / w, r, g, b, a);
            return text;
        }
    }
    return "";
}

size_t Alpha(const std::vector<float>& px) {
    size_t n = 0;
    for (size_t i = 3; i < px.size(); i += 4) n += px[i] > 0.0f;
    return n;
}

// Every texture named, counted by size and kind ("32x18 RGBA8" -> count).
std::map<std::string, int> TextureSizes(const std::vector<GLuint>& names) {
    std::map<std::string, int> sizes;
    for (GLuint t : names) {
        GLint w = 0, h = 0, format = 0;
        glBindTexture(GL_TEXTURE_2D, t);
        glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &w);
        glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &h);
        glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &format);
        ++sizes[std::to_string(w) + "x" + std::to_string(h) + (format == GL_RGBA8 ? " RGBA8" : " float")];
    }
    glBindTexture(GL_TEXTURE_2D, 0);
    glGetError();  // a name of another target kind answers GL_INVALID_OPERATION: not ours to report
    return sizes;
}

std::vector<GLuint> NewTextures(const host::LiveObjects& before) {
    const host::LiveObjects now = host::ListLiveObjects();
    std::vector<GLuint> fresh;
    for (GLuint t : now.textures) {
        bool old = false;
        for (GLuint b : before.textures) old = old || b == t;
        if (!old) fresh.push_back(t);
    }
    return fresh;
}

// The resident size, after the allocator has handed its free memory back to the system.
long ResidentPages() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident;
}

// The software driver's rasteriser threads keep freed memory in arenas of their own, so
// the resident size swings by several MiB from cycle to cycle and hides what the plug-in
// keeps: the suite runs the driver on the calling thread (unless the environment says
// otherwise), before any context is made.
const bool kDriverOnCallingThread = [] { return setenv("LP_NUM_THREADS", "0", 0) == 0; }();

// One GL context for the suite and the library opened once, as a host keeps it.
class Reliability : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string why;
        if (!testsupport::SharedGL(&why)) {
            setupError_ = "no GL context: " + why;
            return;
        }
        client_ = new host::PluginClient;
        if (!client_->Load(kLibrary, &why) || !client_->Initialise()) {
            setupError_ = "cannot load " + kLibrary + ": " + why;
            return;
        }
        desc_ = new host::PluginDescription;
        if (!client_->Describe(desc_, &why)) setupError_ = "describe: " + why;
    }
    static void TearDownTestSuite() {
        if (client_ != nullptr) client_->Deinitialise();
        delete desc_;
        delete client_;
        desc_ = nullptr, client_ = nullptr;
    }
    void SetUp() override {
        ASSERT_EQ(setupError_, "");
        testsupport::SharedGL();
    }

    // Runs one host call with the host's framebuffer bound and checks the contract after it.
    template <class Call>
    static auto Checked(const std::string& what, Call call) {
        const host::HostBindings bindings = host::CaptureHostBindings();
        const auto result = call();
        const std::vector<std::string> broken = host::CheckContract(bindings);
        for (const auto& line : broken) ADD_FAILURE() << "after " << what << ": " << line;
        if (!broken.empty()) host::RestoreContractState(bindings);
        return result;
    }

    // A session over the library, instantiated at the surface's size (not alive on failure).
    static host::PluginInstance Instantiate(Surface& s) {
        s.BindAndClear();
        host::PluginInstance instance(*client_);
        Checked("instantiate", [&] { return instance.Instantiate(s.w, s.h); });
        return instance;
    }
    static void Deinstantiate(host::PluginInstance& instance, const Surface& s) {
        s.BindAndClear();
        EXPECT_TRUE(Checked("de-instantiate", [&] { return instance.Release(); }));
    }
    // One host frame as ffglhost sends it: time, beat, then process with a fresh picture.
    static FFUInt32 Process(host::PluginInstance& instance, Surface& s, const FFGLTextureStruct* record = nullptr) {
        instance.SendClock(s.frame / 30.0, 120.0);
        s.NextPicture();
        const FFGLTextureStruct input{static_cast<FFUInt32>(s.w), static_cast<FFUInt32>(s.h),
                                      static_cast<FFUInt32>(s.hwW), static_cast<FFUInt32>(s.hwH), s.input};
        host::ProcessRecord process(record != nullptr ? *record : input, s.fbo);
        s.BindAndClear();
        return Checked("process", [&] { return instance.Process(process.Get()); }) ? FF_SUCCESS : FF_FAIL;
    }
    // Process, then the frame must be valid premultiplied colour over the whole output.
    static void ProcessValid(host::PluginInstance& instance, Surface& s, const std::string& context) {
        ASSERT_EQ(Process(instance, s), FF_SUCCESS) << context;
        const std::vector<float> px = s.Read();
        EXPECT_EQ(InvalidPixel(px, s.w), "") << context;
    }

    static FFUInt32 Index(const std::string& name) {
        for (const auto& p : desc_->params)
            if (p.name == name) return p.index;
        ADD_FAILURE() << "no parameter " << name;
        return 0xFFFF;
    }
    static float OptionValue(const std::string& name, const std::string& label) {
        for (const auto& p : desc_->params)
            if (p.name == name)
                for (const auto& o : p.options)
                    if (o.label == label) return o.value;
        ADD_FAILURE() << "no option " << label << " of " << name;
        return 0.0f;
    }
    static FFUInt32 SetRaw(host::PluginInstance& instance, FFUInt32 index, float value) {
        return instance.SetParameter(index, value) ? FF_SUCCESS : FF_FAIL;
    }
    static void Set(host::PluginInstance& instance, const std::string& name, float value) {
        EXPECT_EQ(SetRaw(instance, Index(name), value), FF_SUCCESS) << name;
    }
    static void SetOption(host::PluginInstance& instance, const std::string& name, const std::string& label) {
        Set(instance, name, OptionValue(name, label));
    }

    static host::PluginClient* client_;
    static host::PluginDescription* desc_;
    static std::string setupError_;
};
host::PluginClient* Reliability::client_ = nullptr;
host::PluginDescription* Reliability::desc_ = nullptr;
std::string Reliability::setupError_;

struct Variant {
    const char* name;
    const char* renderScale;  // option label
    const char* material;     // option label; "None" keeps debris off
    const char* scope;
    const char* maskSource;
    bool motion;
    int pad;
    const char* expectTexture;  // a texture size only this path makes, or ""
};

// Every output path, every mask mode and the motion mode, over one 64 x 12 host (a wide
// strip keeps the 480-wide analysis field low: 480 x 90). The blit's
// RGBA8 scene target (render size) and the debris state (96 x 1) prove the path was taken;
// the full-frame scope keeps the stabiliser's render-sized RGBA8 copies out of the census.
const Variant kVariants[] = {
    {"direct person alpha", "Full", "None", "Person", "Alpha (Kelmatte)", false, 3, ""},
    {"direct person luma", "Full", "None", "Person", "Luma Key", false, 0, ""},
    {"direct full frame", "Full", "None", "Full Frame", "Alpha (Kelmatte)", false, 0, ""},
    {"blit 50% full frame", "50%", "None", "Full Frame", "Luma Key", false, 0, "32x16 RGBA8"},
    {"blit 75% full frame", "75%", "None", "Full Frame", "Alpha (Kelmatte)", false, 5, "48x16 RGBA8"},
    {"blit 75% person motion", "75%", "None", "Person", "Luma Key", true, 0, ""},
    {"debris person", "Full", "Auto", "Person", "Alpha (Kelmatte)", false, 0, "96x1 float"},
    {"debris 50% luma motion", "50%", "Sparks", "Person", "Luma Key", true, 2, "96x1 float"},
    {"direct full frame motion", "Auto", "None", "Full Frame", "Luma Key", true, 0, ""},
};

TEST_F(Reliability, StateContractHoldsOnEveryPathMaskModeAndMotionMode) {
    for (const Variant& v : kVariants) {
        SCOPED_TRACE(v.name);
        Surface s;
        s.Create(64, 12, v.pad);
        const host::LiveObjects before = host::ListLiveObjects();
        host::PluginInstance instance = Instantiate(s);
        ASSERT_TRUE(instance.Alive());
        SetOption(instance, "Render_Scale", v.renderScale);
        SetOption(instance, "Material", v.material);
        Set(instance, "Debris", 1.0f);
        SetOption(instance, "Scope", v.scope);
        SetOption(instance, "Mask_Source", v.maskSource);
        SetOption(instance, "Motion_Mode", v.motion ? "Motion" : "No Motion");
        size_t drawn = 0;
        for (int f = 0; f < 4; ++f) {
            ProcessValid(instance, s, "frame " + std::to_string(f));
            drawn = std::max(drawn, Alpha(s.Read()));
        }
        EXPECT_GT(drawn, 0u) << "the effect drew something over the figure";
        if (*v.expectTexture != '\0') {
            const auto sizes = TextureSizes(NewTextures(before));
            EXPECT_EQ(sizes.count(v.expectTexture), 1u) << "no " << v.expectTexture << " texture: path not taken";
        }
        Deinstantiate(instance, s);
        s.Release();
    }
}

TEST_F(Reliability, DeinstantiateLeavesNoObjectAndSharedTargetsGoWithTheLastHolder) {
    Surface s;
    s.Create(64, 12);
    const host::LiveObjects before = host::ListLiveObjects();

    // One instance through every path, so every kind of object the engine makes exists.
    host::PluginInstance a = Instantiate(s);
    ASSERT_TRUE(a.Alive());
    for (const Variant& v : kVariants) {
        SetOption(a, "Render_Scale", v.renderScale);
        SetOption(a, "Material", v.material);
        SetOption(a, "Scope", v.scope);
        SetOption(a, "Mask_Source", v.maskSource);
        SetOption(a, "Motion_Mode", v.motion ? "Motion" : "No Motion");
        ProcessValid(a, s, v.name);
    }
    Deinstantiate(a, s);
    for (const auto& line : host::NewObjects(before, host::ListLiveObjects()))
        ADD_FAILURE() << "still alive after de-instantiate: " << line;

    // Two holders of one 32 x 16 scene target (full-frame scope: no other RGBA8 texture of
    // that size).
    host::PluginInstance holders[2] = {Instantiate(s), Instantiate(s)};
    for (host::PluginInstance& i : holders) {
        ASSERT_TRUE(i.Alive());
        SetOption(i, "Render_Scale", "50%");
        SetOption(i, "Scope", "Full Frame");
        ProcessValid(i, s, "50%");
    }
    EXPECT_EQ(TextureSizes(NewTextures(before))["32x16 RGBA8"], 1) << "one scene target for both instances";
    Deinstantiate(holders[0], s);
    EXPECT_EQ(TextureSizes(NewTextures(before))["32x16 RGBA8"], 1) << "the other holder keeps it";
    ProcessValid(holders[1], s, "after the first holder left");
    Deinstantiate(holders[1], s);
    for (const auto& line : host::NewObjects(before, host::ListLiveObjects()))
        ADD_FAILURE() << "still alive after the last holder left: " << line;
    s.Release();
}

TEST_F(Reliability, FiveHundredInstanceCyclesKeepMemoryFlat) {
    Surface s;
    // A wide strip: the analysis field is always 480 texels wide and as high as the output's
    // aspect asks (480 x 30 here, 480 x 480 for a square), and it dominates a tiny frame.
    s.Create(96, 6);
    const host::LiveObjects before = host::ListLiveObjects();
    // An anchor instance keeps the programs alive, so the cycles reuse them (identical texts
    // in one context) instead of paying the software compiler each time, whose JIT memory is
    // the driver's to keep. Program release is checked by the de-instantiate test above;
    // here every target, quad, query and the instance's own memory come and go 500 times.
    host::PluginInstance anchor = Instantiate(s);
    ASSERT_TRUE(anchor.Alive());
    auto cycle = [&] {
        host::PluginInstance instance = Instantiate(s);
        ASSERT_TRUE(instance.Alive());
        ProcessValid(instance, s, "cycle");
        Deinstantiate(instance, s);
    };
    // The first cycles fill the driver's caches and the allocator's pools.
    constexpr int kWarmUp = 20, kCycles = 500;
    for (int i = 0; i < kWarmUp; ++i) cycle();
    const long warm = ResidentPages();
    for (int i = kWarmUp; i < kCycles && !HasFatalFailure(); ++i) cycle();
    const long end = ResidentPages();
    const long pageKiB = sysconf(_SC_PAGESIZE) / 1024;
    // One cycle allocates some 25 targets (the 480 x 30 half-float fields alone are 112 KiB
    // each) and the instance's objects; a leak of any target over 480 cycles would be tens
    // of MiB. 4 MiB leaves room for allocator and driver fragmentation: under 9 KiB a cycle.
    constexpr long kToleranceKiB = 4096;
    std::printf("RSS after %d cycles: %ld KiB, after %d: %ld KiB\n", kWarmUp, warm * pageKiB, kCycles, end * pageKiB);
    if (kAddressSanitizer) {
        // AddressSanitizer holds freed blocks in its quarantine (up to 256 MiB), so the
        // resident size grows by design; LeakSanitizer checks the heap at exit instead.
        std::printf("resident size not compared under AddressSanitizer\n");
    } else {
        EXPECT_LT((end - warm) * pageKiB, kToleranceKiB)
            << "RSS grew from " << warm * pageKiB << " KiB to " << end * pageKiB << " KiB";
    }
    Deinstantiate(anchor, s);
    for (const auto& line : host::NewObjects(before, host::ListLiveObjects()))
        ADD_FAILURE() << "still alive after the cycles: " << line;
    s.Release();
}

TEST_F(Reliability, ResizeChurnDownToOnePixelAndUpTo4096x2160) {
    struct Step {
        int w, h, frames;
    };
    // Aspect changes both ways, 1 x 1, odd sizes, and one frame at 4096 x 2160 (slow on a
    // software rasteriser, so just one).
    // 1 x 480 asks for the tallest field (capped at 480 x 4096), one frame too.
    const Step steps[] = {{64, 16, 3}, {16, 64, 2}, {1, 1, 2},   {7, 5, 2},   {4096, 2160, 1},
                          {33, 17, 2}, {1, 1, 2},   {64, 16, 3}, {640, 1, 2}, {1, 480, 1}};
    Surface s;
    s.Create(steps[0].w, steps[0].h);
    host::PluginInstance instance = Instantiate(s);
    ASSERT_TRUE(instance.Alive());
    SetOption(instance, "Motion_Mode", "Motion");
    for (const Step& step : steps) {
        const std::string at = std::to_string(step.w) + "x" + std::to_string(step.h);
        s.Create(step.w, step.h, 1);
        FFGLViewportStruct vp{0, 0, static_cast<GLuint>(step.w), static_cast<GLuint>(step.h)};
        s.BindAndClear();
        EXPECT_EQ(Checked("resize", [&] { return client_->Call(FF_RESIZE, P(&vp), instance.Id()); }).UIntValue,
                  FF_SUCCESS);
        for (int f = 0; f < step.frames; ++f) ProcessValid(instance, s, at + " frame " + std::to_string(f));
        // The 75% path re-acquires its scene target on the same size change.
        SetOption(instance, "Render_Scale", s.frame % 2 ? "75%" : "Auto");
    }
    Deinstantiate(instance, s);
    s.Release();
}

TEST_F(Reliability, EightInstancesInOneContextAtMixedSizes) {
    const int sizes[8][2] = {{64, 8}, {96, 12}, {20, 32}, {1, 1}, {50, 20}, {96, 12}, {17, 9}, {128, 16}};
    const host::LiveObjects before = host::ListLiveObjects();
    Surface surfaces[8];
    std::vector<host::PluginInstance> instances;
    for (int i = 0; i < 8; ++i) {
        surfaces[i].Create(sizes[i][0], sizes[i][1], i % 3);
        instances.push_back(Instantiate(surfaces[i]));
        ASSERT_TRUE(instances[i].Alive()) << i;
        // Mixed settings: half blit at 50 %, two with debris, two in motion mode.
        if (i % 2) SetOption(instances[i], "Render_Scale", "50%");
        if (i % 4 == 1) SetOption(instances[i], "Material", "Water");
        if (i % 4 == 2) SetOption(instances[i], "Motion_Mode", "Motion");
    }
    for (int round = 0; round < 2; ++round)
        for (int i = 0; i < 8; ++i) ProcessValid(instances[i], surfaces[i], "instance " + std::to_string(i));
    // Out of order, so a shared target outlives the instance that made it (1 and 5 share one).
    int left = 8;
    for (int i : {1, 0, 3, 7, 5, 2, 6, 4}) {
        Deinstantiate(instances[i], surfaces[i]);
        if (--left % 3 == 1)
            for (int k = 0; k < 8; ++k)
                if (instances[k].Alive()) ProcessValid(instances[k], surfaces[k], "survivor " + std::to_string(k));
    }
    for (Surface& s : surfaces) s.Release();
    for (const auto& line : host::NewObjects(before, host::ListLiveObjects()))
        ADD_FAILURE() << "still alive after de-instantiate: " << line;
}

TEST_F(Reliability, InstanceInAFreshContextAfterTheFirstWasReleased) {
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("context " + std::to_string(round));
        host::HeadlessGL context;
        std::string why;
        ASSERT_TRUE(context.Create(&why)) << why;
        const host::LiveObjects before = host::ListLiveObjects();
        Surface s;
        s.Create(64, 12);
        host::PluginInstance instance = Instantiate(s);
        ASSERT_TRUE(instance.Alive());
        // The blit and debris paths hold shared targets keyed by context.
        SetOption(instance, "Render_Scale", "50%");
        for (int f = 0; f < 2; ++f) ProcessValid(instance, s, "blit");
        SetOption(instance, "Material", "Auto");
        ProcessValid(instance, s, "debris");
        Deinstantiate(instance, s);
        s.Release();
        for (const auto& line : host::NewObjects(before, host::ListLiveObjects()))
            ADD_FAILURE() << "still alive: " << line;
    }  // the context is destroyed here; the next round's is new
    testsupport::SharedGL();
}

// A host that breaks the rule that an instance is released in its own context: A is
// de-instantiated while B's context is current. A's names are numbers that B's objects hold
// too (both contexts count from 1), so deleting them would break B. A must leave them
// alone, say so through the host's log, and B must go on as before. Runs in a process of
// its own (reliability_test_foreign_context): the log hears of it once per process.
std::vector<std::string> g_logLines;
void FF_CALL KeepLogLine(char* text) { g_logLines.emplace_back(text != nullptr ? text : ""); }

TEST_F(Reliability, ReleaseWithAnotherContextCurrentLeavesThatContextAlone) {
    if (std::getenv("QV_FRESH_PROCESS") == nullptr) GTEST_SKIP() << "runs as reliability_test_foreign_context";
    void* library = dlopen(kLibrary.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(library, nullptr);
    using SetLogFn = void(FF_CALL*)(FFLogCallback);
    auto setLog = reinterpret_cast<SetLogFn>(dlsym(library, "SetLogCallback"));
    ASSERT_NE(setLog, nullptr);
    setLog(&KeepLogLine);

    std::string why;
    host::HeadlessGL contextA, contextB;
    ASSERT_TRUE(contextA.Create(&why)) << why;
    Surface surfaceA;
    surfaceA.Create(64, 36);
    host::PluginInstance a = Instantiate(surfaceA);
    ASSERT_TRUE(a.Alive());
    SetOption(a, "Render_Scale", "50%");
    SetOption(a, "Material", "Auto");
    for (int f = 0; f < 3; ++f) ProcessValid(a, surfaceA, "A");

    ASSERT_TRUE(contextB.Create(&why)) << why;
    Surface surfaceB;
    surfaceB.Create(64, 36);
    host::PluginInstance b = Instantiate(surfaceB);
    ASSERT_TRUE(b.Alive());
    for (int f = 0; f < 3; ++f) ProcessValid(b, surfaceB, "B before");
    const std::vector<float> before = surfaceB.Read();
    const host::LiveObjects objectsBefore = host::ListLiveObjects();

    Deinstantiate(a, surfaceB);  // B is current
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    const host::LiveObjects objectsAfter = host::ListLiveObjects();
    EXPECT_EQ(objectsAfter.textures, objectsBefore.textures);
    EXPECT_EQ(objectsAfter.framebuffers, objectsBefore.framebuffers);
    EXPECT_EQ(objectsAfter.buffers, objectsBefore.buffers);
    EXPECT_EQ(objectsAfter.vertexArrays, objectsBefore.vertexArrays);
    EXPECT_EQ(objectsAfter.programs, objectsBefore.programs);
    EXPECT_EQ(objectsAfter.queries, objectsBefore.queries);

    // B's next frame, of a figure that has hardly moved: valid, as transparent around the
    // figure as the frame before, and no GL error.
    ProcessValid(b, surfaceB, "B after");
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    const std::vector<float> after = surfaceB.Read();
    EXPECT_FALSE(surfaceB.IsSentinel(after));
    const size_t pixels = after.size() / 4;
    EXPECT_LT(Alpha(after), pixels) << "not opaque";
    EXPECT_NEAR(static_cast<double>(Alpha(after)), static_cast<double>(Alpha(before)), 0.1 * pixels);
    ASSERT_EQ(g_logLines.size(), 1u) << "said once";
    EXPECT_NE(g_logLines[0].find("another GL context"), std::string::npos) << g_logLines[0];

    Deinstantiate(b, surfaceB);
    surfaceB.Release();
    contextA.MakeCurrent();
    surfaceA.Release();
    setLog(nullptr);
    dlclose(library);
}

// ---- Hostile input ----

TEST_F(Reliability, HostileParameterValuesKeepEveryFrameValid) {
    const float kInf = std::numeric_limits<float>::infinity();
    // Below and above every range; 1e30 is also far beyond the last entry of every option.
    const float hostile[] = {std::numeric_limits<float>::quiet_NaN(), kInf, -kInf, 1e30f, -1e30f, -1.0f, 2.5f};
    Surface s;
    s.Create(48, 6, 1);
    host::PluginInstance instance = Instantiate(s);
    ASSERT_TRUE(instance.Alive());
    // Debris on, so the material and debris parameters reach their passes too.
    SetOption(instance, "Material", "Fragment");
    for (const auto& p : desc_->params) {
        for (float value : hostile) {
            const std::string context = p.name + " = " + std::to_string(value);
            EXPECT_EQ(SetRaw(instance, p.index, value), FF_SUCCESS) << context;
            ProcessValid(instance, s, context);
        }
        EXPECT_EQ(SetRaw(instance, p.index, p.defaultValue), FF_SUCCESS);
        if (p.name == "Material") SetOption(instance, "Material", "Fragment");
    }
    // Everything hostile at once.
    for (float value : hostile) {
        for (const auto& p : desc_->params) SetRaw(instance, p.index, value);
        ProcessValid(instance, s, "all = " + std::to_string(value));
    }
    Deinstantiate(instance, s);
    s.Release();
}

TEST_F(Reliability, HostileClockBeatAndViewportKeepEveryFrameValid) {
    const float kNaN = std::numeric_limits<float>::quiet_NaN(), kInf = std::numeric_limits<float>::infinity();
    Surface s;
    s.Create(48, 6);
    host::PluginInstance instance = Instantiate(s);
    ASSERT_TRUE(instance.Alive());
    SetOption(instance, "Material", "Solid");

    double badTimes[] = {std::nan(""), HUGE_VAL, -HUGE_VAL};
    for (double& t : badTimes)
        EXPECT_EQ(client_->CallPointer(FF_SET_TIME, &t, instance.Id()), FF_FAIL) << "a time of " << t;
    // Process sets the time to frame / 30 afterwards; these beats stay for the frame.
    const SetBeatinfoStruct beats[] = {{kNaN, kNaN}, {kInf, -kInf}, {-1e30f, 1e30f}, {0.0f, -3.0f}, {1e30f, 7.5f}};
    for (const SetBeatinfoStruct& beat : beats) {
        const std::string context = "beat " + std::to_string(beat.bpm) + " / " + std::to_string(beat.barPhase);
        s.NextPicture();
        host::ProcessRecord process({48, 6, 48, 6, s.input}, s.fbo);
        EXPECT_EQ(client_->CallPointer(FF_SET_BEAT_INFO, const_cast<SetBeatinfoStruct*>(&beat), instance.Id()),
                  FF_SUCCESS);
        s.BindAndClear();
        ASSERT_EQ(Checked("process", [&] { return client_->Call(FF_PROCESS_OPENGL, P(process.Get()), instance.Id()); })
                      .UIntValue,
                  FF_SUCCESS)
            << context;
        EXPECT_EQ(InvalidPixel(s.Read(), s.w), "") << context;
    }
    // Host times far away, negative and running backwards.
    for (double t : {1e30, -5.0, 1e9, 0.5, 0.25, 4096.0 * 1e6}) {
        s.NextPicture();
        host::ProcessRecord process({48, 6, 48, 6, s.input}, s.fbo);
        EXPECT_EQ(client_->CallPointer(FF_SET_TIME, &t, instance.Id()), FF_SUCCESS);
        s.BindAndClear();
        ASSERT_EQ(client_->CallPointer(FF_PROCESS_OPENGL, process.Get(), instance.Id()), FF_SUCCESS) << "time " << t;
        EXPECT_EQ(InvalidPixel(s.Read(), s.w), "") << "time " << t;
    }
    // Declared viewports the host framebuffer does not match: empty, huge, offset.
    const FFGLViewportStruct viewports[] = {
        {0, 0, 0, 0}, {0, 0, 1, 100000}, {0, 0, 0x7FFFFFFF, 1}, {0, 0, 0xFFFFFFFF, 0xFFFFFFFF}, {5, 7, 48, 6}};
    for (const FFGLViewportStruct& vp : viewports) {
        const std::string context = "declared viewport " + std::to_string(vp.width) + "x" + std::to_string(vp.height);
        EXPECT_EQ(client_->CallPointer(FF_RESIZE, const_cast<FFGLViewportStruct*>(&vp), instance.Id()), FF_SUCCESS);
        ProcessValid(instance, s, context);
    }
    EXPECT_EQ(client_->CallPointer(FF_RESIZE, nullptr, instance.Id()), FF_FAIL);
    Deinstantiate(instance, s);
    s.Release();
}

TEST_F(Reliability, InputSizesOneOddAndPaddedGiveValidFramesOverTheWholeOutput) {
    struct Case {
        int w, h, pad;
    };
    for (const Case c : {Case{1, 1, 0}, Case{1, 1, 7}, Case{7, 5, 0}, Case{13, 9, 3}, Case{31, 3, 1}}) {
        const std::string context = std::to_string(c.w) + "x" + std::to_string(c.h) + " pad " + std::to_string(c.pad);
        Surface s;
        s.Create(c.w, c.h, c.pad);
        host::PluginInstance instance = Instantiate(s);
        ASSERT_TRUE(instance.Alive()) << context;
        for (const char* scale : {"Full", "50%"}) {
            SetOption(instance, "Render_Scale", scale);
            for (int f = 0; f < 3; ++f) {
                ProcessValid(instance, s, context + " " + scale);
                EXPECT_FALSE(s.IsSentinel(s.Read())) << context << ": the output was not written";
            }
        }
        Deinstantiate(instance, s);
        s.Release();
    }
}

TEST_F(Reliability, BrokenProcessRecordsFailAndLeaveTheFramebufferUntouched) {
    Surface s;
    s.Create(48, 6);
    host::PluginInstance instance = Instantiate(s);
    ASSERT_TRUE(instance.Alive());
    ProcessValid(instance, s, "a good frame first");

    struct Case {
        const char* name;
        FFGLTextureStruct record;
    };
    const Case cases[] = {
        {"width 0", {0, 6, 48, 6, s.input}},          {"height 0", {48, 0, 48, 6, s.input}},
        {"hardware width 0", {48, 6, 0, 6, s.input}}, {"hardware height 0", {48, 6, 48, 0, s.input}},
        {"all sizes 0", {0, 0, 0, 0, s.input}},       {"handle 0", {48, 6, 48, 6, 0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Process(instance, s, &c.record), FF_FAIL) << c.name;
        EXPECT_TRUE(s.IsSentinel(s.Read())) << c.name << ": the framebuffer was drawn into";
    }
    // Records with no usable input at all.
    FFGLTextureStruct good{48, 6, 48, 6, s.input};
    FFGLTextureStruct* none[1] = {nullptr};
    FFGLTextureStruct* one[1] = {&good};
    const ProcessOpenGLStruct records[] = {{0, one, s.fbo}, {1, nullptr, s.fbo}, {1, none, s.fbo}, {0, nullptr, 0}};
    for (const ProcessOpenGLStruct& r : records) {
        s.BindAndClear();
        EXPECT_EQ(Checked("process", [&] { return client_->Call(FF_PROCESS_OPENGL, P(&r), instance.Id()); }).UIntValue,
                  FF_FAIL);
        EXPECT_TRUE(s.IsSentinel(s.Read()));
    }
    s.BindAndClear();
    EXPECT_EQ(Checked("process", [&] { return client_->Call(FF_PROCESS_OPENGL, P(nullptr), instance.Id()); }).UIntValue,
              FF_FAIL);
    // A host with more inputs than the effect uses: only the first counts.
    FFGLTextureStruct* two[2] = {&good, nullptr};
    ProcessOpenGLStruct many{2, two, s.fbo};
    s.NextPicture();
    s.BindAndClear();
    EXPECT_EQ(client_->CallPointer(FF_PROCESS_OPENGL, &many, instance.Id()), FF_SUCCESS);
    // And the instance is still healthy.
    ProcessValid(instance, s, "a good frame after the bad ones");
    Deinstantiate(instance, s);
    s.Release();
}

TEST_F(Reliability, OutOfRangeIndicesAndNullRecordsAnswerFailure) {
    Surface s;
    s.Create(48, 6);
    host::PluginInstance instance = Instantiate(s);
    ASSERT_TRUE(instance.Alive());
    const FFUInt32 count = static_cast<FFUInt32>(desc_->params.size());
    for (FFUInt32 index : {count, count + 1, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        SCOPED_TRACE(index);
        for (FFInstanceID id : {static_cast<FFInstanceID>(nullptr), instance.Id()}) {
            EXPECT_EQ(client_->CallValue(FF_GET_PARAMETER_NAME, index, id), 0u);
            EXPECT_EQ(client_->CallValue(FF_GET_PARAMETER_DEFAULT, index, id), FF_FAIL);
            EXPECT_EQ(client_->CallValue(FF_GET_PARAMETER_TYPE, index, id), FF_FAIL);
            EXPECT_EQ(client_->CallValue(FF_GET_NUM_PARAMETER_ELEMENTS, index, id), FF_FAIL);
            EXPECT_EQ(client_->CallValue(FF_GET_PARAMETER_VISIBILITY, index, id), FF_FAIL);
        }
        EXPECT_EQ(client_->CallValue(FF_GET_PARAMETER, index, instance.Id()), FF_FAIL);
        EXPECT_EQ(client_->Call(FF_GET_PARAMETER_DISPLAY, U(index), instance.Id()).PointerValue, nullptr);
        EXPECT_EQ(SetRaw(instance, index, 0.5f), FF_FAIL);
        GetParameterElementNameStruct element{index, 0};
        EXPECT_EQ(client_->Call(FF_GET_PARAMETER_ELEMENT_NAME, P(&element), nullptr).PointerValue, nullptr);
        GetRangeStruct range{index, {0, 0}};
        EXPECT_EQ(client_->CallPointer(FF_GET_RANGE, &range), FF_FAIL);
    }
    // Element numbers beyond the last option entry.
    const FFUInt32 material = Index("Material");
    for (FFUInt32 element : {12u, 13u, 0xFFFFFFFFu}) {
        GetParameterElementNameStruct name{material, element};
        EXPECT_EQ(client_->Call(FF_GET_PARAMETER_ELEMENT_NAME, P(&name), nullptr).PointerValue, nullptr);
        GetParameterElementValueStruct value{material, element};
        EXPECT_EQ(client_->CallPointer(FF_GET_PARAMETER_ELEMENT_VALUE, &value), FF_FAIL);
    }
    // Every code with a null record, with and without the instance: an answer, never a crash.
    for (FFUInt32 code = 0; code < 64; ++code) {
        if (code == FF_DEINSTANTIATE_GL || code == FF_DEINITIALISE) continue;
        for (FFInstanceID id : {static_cast<FFInstanceID>(nullptr), instance.Id()}) {
            s.BindAndClear();
            Checked("code " + std::to_string(code), [&] { return client_->Call(code, P(nullptr), id); });
        }
    }
    ProcessValid(instance, s, "still healthy");
    const FFInstanceID gone = instance.Id();
    Deinstantiate(instance, s);
    // A de-instantiated instance is no longer known.
    EXPECT_EQ(client_->CallValue(FF_DEINSTANTIATE_GL, 0, gone), FF_FAIL);
    EXPECT_EQ(client_->CallPointer(FF_PROCESS_OPENGL, nullptr, gone), FF_FAIL);
    s.Release();
}

}  // namespace
