// libFuzzer target over plugMain with GL: each input is a short sequence of host calls
// (every function code) on GL instances at tiny sizes (at most 16 x 16), with records,
// indices, parameter values, sizes and texture records from the input. The instances live
// across inputs as a host's layers do, so frames land on targets that exist. A frame costs
// tens of milliseconds on a software rasteriser (most of it in the 480-texel-wide analysis
// field), and an instance lifecycle (de-instantiate, instantiate, the leak check) about a
// hundred, while the other calls cost microseconds; so inputs may render (at most
// kMaxFramesPerInput frames) and go through lifecycles only while those have taken at most
// kExpensiveShare of the run's time, and the rest of the time drives every other call on the
// GL instances: thousands of inputs a minute, on a slow machine as on a fast one. An input
// run alone may always do everything. After an input with a lifecycle every instance is
// de-instantiated, no GL object of the plug-in may remain, and new instances are made. After
// every call of 17, 18 and 19 on an instance the host's GL state contract must hold, and
// every frame the plug-in answers with success must be valid premultiplied colour without
// NaN. The calls that need no GL get their thorough run in plugmain_calls_fuzz.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/FuzzInput.h"
#include "host/gl/HeadlessGL.h"
#include "host/gl/StateContract.h"

namespace {

using fuzz::Call;
using fuzz::Fail;
using fuzz::P;
using fuzz::Reader;
using fuzz::U;

// The host's framebuffer and input: tiny, the input with hardware padding like many
// hosts'. The analysis field is always 480 texels wide and as high as the viewport's
// aspect asks (30 for 16 x 1, 480 for a square, 4096 at most), so the instances start with
// a wide viewport; taller ones come from the inputs' instantiate and resize calls.
constexpr int kOutW = 16, kOutH = 16;
constexpr int kInW = 14, kInH = 3, kInHwW = 16, kInHwH = 4;
constexpr int kMaxInstances = 2;
constexpr int kMaxCallsPerInput = 32;
constexpr int kMaxFramesPerInput = 2;
constexpr double kExpensiveShare = 0.8;
constexpr int kInputsPerLifecycle = 8;  // of those that may be expensive
const FFGLViewportStruct kStartViewport{0, 0, kOutW, 1};

struct Host {
    host::HeadlessGL gl;
    GLuint input = 0, output = 0, fbo = 0;
    host::LiveObjects baseline;
    FFInstanceID instances[kMaxInstances] = {};
    int frames = 0;          // of the current input
    bool mayRender = false;  // the current input may render frames
    bool lifecycle = false;  // the current input may de-instantiate and instantiate
    bool changed = false;    // it did
    std::uint64_t inputs = 0, framesDrawn = 0, lifecycles = 0;
    std::chrono::steady_clock::time_point start{};
    double expensiveSeconds = 0;  // in inputs that rendered or went through a lifecycle

    void Create() {
        std::string why;
        if (!gl.Create(&why)) Fail("no GL context: " + why);
        std::vector<std::uint8_t> px(static_cast<size_t>(kInHwW) * kInHwH * 4, 0);
        for (int y = 0; y < kInH; ++y)
            for (int x = 0; x < kInW; ++x) {
                std::uint8_t* p = &px[(static_cast<size_t>(y) * kInHwW + x) * 4];
                const std::uint8_t a = (x > 3 && x < 10) ? 255 : 0;
                p[0] = a / 2, p[1] = a / 3, p[2] = a / 4, p[3] = a;
            }
        glGenTextures(1, &input);
        glBindTexture(GL_TEXTURE_2D, input);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, kInHwW, kInHwH, 0, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glGenTextures(1, &output);
        glBindTexture(GL_TEXTURE_2D, output);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, kOutW, kOutH, 0, GL_RGBA, GL_FLOAT, nullptr);
        glBindTexture(GL_TEXTURE_2D, 0);
        glGenFramebuffers(1, &fbo);
        glBindFramebuffer(GL_FRAMEBUFFER, fbo);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, output, 0);
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        plugMain(FF_INITIALISE_V2, U(0), nullptr);
        // Whatever lives now is the host's; every object the instances make must go with them.
        baseline = host::ListLiveObjects();
        MakeInstances();
    }
    void MakeInstances() {
        for (FFInstanceID& slot : instances) {
            FFGLViewportStruct vp = kStartViewport;
            slot = fuzz::Instantiated(GLCall(FF_INSTANTIATE_GL, P(&vp), nullptr));
            if (slot == nullptr) Fail("an instance could not be made");
        }
    }
    // De-instantiates every instance; then nothing of them may be left.
    void TearDownAndCheck() {
        for (FFInstanceID& slot : instances) {
            if (slot != nullptr) GLCall(FF_DEINSTANTIATE_GL, U(0), slot);
            slot = nullptr;
        }
        const std::vector<std::string> left = host::NewObjects(baseline, host::ListLiveObjects());
        if (!left.empty()) Fail("GL objects left after every instance was de-instantiated: " + left[0]);
    }
    void BindHost() const {
        glBindFramebuffer(GL_FRAMEBUFFER, fbo);
        glViewport(0, 0, kOutW, kOutH);
    }
    // A GL call (17, 18, 19) with the host framebuffer bound, checked against the contract.
    FFMixed GLCall(FFUInt32 code, FFMixed in, FFInstanceID instance) const {
        BindHost();
        glClearColor(0.75f, 0.5f, 0.25f, 0.125f);
        glClear(GL_COLOR_BUFFER_BIT);
        const host::HostBindings bindings = host::CaptureHostBindings();
        const FFMixed r = Call(code, in, instance);
        const std::vector<std::string> broken = host::CheckContract(bindings);
        if (!broken.empty()) Fail("GL state contract broken after code " + std::to_string(code) + ": " + broken[0]);
        return r;
    }
    void CheckFrame() const {
        float px[kOutW * kOutH * 4];
        glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
        glReadPixels(0, 0, kOutW, kOutH, GL_RGBA, GL_FLOAT, px);
        for (int i = 0; i < kOutW * kOutH * 4; i += 4) {
            const float r = px[i], g = px[i + 1], b = px[i + 2], a = px[i + 3];
            constexpr float kTol = 1e-5f;  // float rounding after the shader's own guard
            const bool ok = std::isfinite(r) && std::isfinite(g) && std::isfinite(b) && std::isfinite(a) && r >= 0 &&
                            g >= 0 && b >= 0 && a <= 1.0f && r <= a + kTol && g <= a + kTol && b <= a + kTol;
            if (!ok) {
                char text[128];
                std::snprintf(text, sizeof text, "invalid output pixel %d: (%g, %g, %g, %g)", i / 4, r, g, b, a);
                Fail(text);
            }
        }
    }
    // A live instance of this input, or null (also for an empty slot).
    FFInstanceID PickInstance(Reader& in) {
        const std::uint8_t k = in.Byte() % (kMaxInstances + 1);
        return k == kMaxInstances ? nullptr : instances[k];
    }
};

Host* g_host = nullptr;

// One call: the GL codes with their records here, every other code as the GL-free target
// builds it.
void OneCall(Reader& in) {
    Host& h = *g_host;
    const std::uint8_t op = in.Byte();
    FFInstanceID instance = h.PickInstance(in);
    const FFUInt32 code = op < 200 ? op % 56u : in.U32();  // now and then any code at all

    switch (code) {
        case FF_INSTANTIATE_GL: {
            int slot = -1;
            for (int i = kMaxInstances - 1; i >= 0; --i)
                if (h.instances[i] == nullptr) slot = i;  // the first free one
            if (slot < 0 || !h.lifecycle) return;
            h.changed = true;
            FFGLViewportStruct vp{in.Side(0) % 4, in.Side(0) % 4, in.Side(kOutW), in.Side(1)};
            const FFMixed r = h.GLCall(code, P(in.Null() ? nullptr : &vp), nullptr);
            h.instances[slot] = fuzz::Instantiated(r);
            return;
        }
        case FF_DEINSTANTIATE_GL: {
            for (auto& slot : h.instances)
                if (slot != nullptr && slot == instance) {
                    if (!h.lifecycle) return;
                    h.changed = true;
                    h.GLCall(code, U(0), instance);
                    slot = nullptr;
                    return;
                }
            if (instance == nullptr && Call(code, U(0), nullptr).UIntValue != FF_FAIL)
                Fail("de-instantiation without an instance succeeded");
            return;
        }
        case FF_PROCESS_OPENGL: {
            if (!h.mayRender || h.frames >= kMaxFramesPerInput) return;
            ++h.frames;
            FFGLTextureStruct tex{in.Side(kInW), in.Side(kInH), in.Side(kInHwW), in.Side(kInHwH),
                                  in.Byte() % 4 == 0 ? 0u : h.input};
            // Keep the picture inside the texture that exists: a record that claims more than
            // the texture holds is a host lie about memory we cannot check.
            FFGLTextureStruct* list[2] = {in.Byte() % 8 == 0 ? nullptr : &tex, &tex};
            ProcessOpenGLStruct rec{in.Byte() % 3u, in.Byte() % 8 == 0 ? nullptr : list, h.fbo};
            if (instance == nullptr) {
                // Fails before any GL, as the GL-free target checks thoroughly.
                if (Call(code, P(&rec), nullptr).UIntValue != FF_FAIL) Fail("a frame without an instance succeeded");
                return;
            }
            const FFMixed r = h.GLCall(code, P(in.Null() ? nullptr : &rec), instance);
            if (r.UIntValue == FF_SUCCESS) {
                h.CheckFrame();
                ++h.framesDrawn;
            }
            return;
        }
        default: fuzz::RecordCall(in, code, instance, kOutW, 1); return;
    }
}

}  // namespace

void ReportFrames() {
    std::fprintf(stderr, "plugmain_gl_fuzz: %llu frames drawn, %llu inputs with instance lifecycles\n",
                 static_cast<unsigned long long>(g_host->framesDrawn),
                 static_cast<unsigned long long>(g_host->lifecycles));
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_host = new Host;
    g_host->Create();
    g_host->start = std::chrono::steady_clock::now();
    // Registered after the counter's report, so printed before it.
    fuzz::CallCounter::Get().Start("plugmain_gl_fuzz");
    std::atexit(ReportFrames);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    Host& h = *g_host;
    fuzz::CallCounter::Get().AddInput();
    Reader in(data, size);
    h.frames = 0;
    // The first input, and so an input run alone, may always render and have a lifecycle.
    const auto t0 = std::chrono::steady_clock::now();
    const double elapsed = std::chrono::duration<double>(t0 - h.start).count();
    h.mayRender = h.expensiveSeconds <= kExpensiveShare * elapsed;
    h.lifecycle = h.mayRender && h.inputs % kInputsPerLifecycle == 0;
    ++h.inputs;
    h.changed = false;
    // Every input starts from the wide viewport; a taller one lasts until the input ends.
    for (FFInstanceID slot : h.instances) {
        FFGLViewportStruct vp = kStartViewport;
        Call(FF_RESIZE, P(&vp), slot);
    }
    for (int calls = 0; calls < kMaxCallsPerInput && !in.Empty(); ++calls) OneCall(in);
    if (h.changed) {
        ++h.lifecycles;
        h.TearDownAndCheck();
        h.MakeInstances();
    }
    if (h.changed || h.frames > 0)
        h.expensiveSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return 0;
}
