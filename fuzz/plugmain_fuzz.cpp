// libFuzzer target over plugMain: each input is a sequence of host calls (every function code,
// with and without a live GL instance) whose records, indices, counts, parameter values and
// sizes come from the input. Pointers are either valid or null, as a host's are: a call must
// never crash on null, and a pointer that points nowhere would be the host's fault.
// After every call of 17, 18 and 19 the host's GL state contract must hold, and every frame
// the plug-in answers with success must be valid premultiplied colour without NaN; after each
// input every instance is de-instantiated and no GL object of the plug-in may remain.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "ffgl/FFGLTypes.h"
#include "host/HeadlessGL.h"
#include "host/PluginClient.h"
#include "host/PluginInstance.h"
#include "host/StateContract.h"

extern "C" FFMixed plugMain(FFUInt32 code, FFMixed input, FFInstanceID instance);

namespace {

// The host's framebuffer and input: a wide strip, so that the analysis field (always 480
// texels wide, as high as the declared aspect asks: 480 x 20 here) and with it a frame cost
// milliseconds on a software rasteriser; the input has hardware padding like many hosts'.
constexpr int kOutW = 48, kOutH = 2;
constexpr int kInW = 40, kInH = 2, kInHwW = 48, kInHwH = 4;
constexpr int kMaxInstances = 3;
constexpr int kMaxCallsPerInput = 48;

class Reader {
public:
    Reader(const std::uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool Empty() const { return pos_ >= size_; }
    std::uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    std::uint32_t U32() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(Byte()) << (8 * i);
        return v;
    }
    // Mostly small numbers near the interesting edges, sometimes any 32-bit value.
    std::uint32_t Count() {
        const std::uint8_t k = Byte();
        switch (k % 8) {
            case 0: return 0;
            case 1: return 1;
            case 2: return 0xFFFFFFFFu;
            case 3: return 0x80000000u;
            case 4: return U32();
            default: return k / 8u;  // 0 .. 31: covers every parameter index and a few beyond
        }
    }
    float Value() {
        static const float kTable[] = {std::numeric_limits<float>::quiet_NaN(),
                                       std::numeric_limits<float>::infinity(),
                                       -std::numeric_limits<float>::infinity(),
                                       1e30f, -1e30f, -1.0f, 0.0f, 0.5f, 1.0f, 2.0f, 3.0f, 11.0f, 12.0f, 1000.0f,
                                       -0.0f, std::numeric_limits<float>::denorm_min()};
        const std::uint8_t k = Byte();
        if (k < 16 * 12) return kTable[k % 16];
        const std::uint32_t bits = U32();
        float f;
        std::memcpy(&f, &bits, sizeof f);
        return f;
    }
    // A texture or viewport side: 0, 1, odd, the real size, padded, or huge.
    std::uint32_t Side(std::uint32_t real) {
        switch (Byte() % 8) {
            case 0: return 0;
            case 1: return 1;
            case 2: return real + 1 + Byte() % 7;
            case 3: return 0xFFFFFFFFu;
            case 4: return Byte();
            default: return real;
        }
    }

private:
    const std::uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

FFMixed U(FFUInt32 v) {
    FFMixed m;
    m.PointerValue = nullptr;
    m.UIntValue = v;
    return m;
}
FFMixed P(const void* p) {
    FFMixed m;
    m.PointerValue = const_cast<void*>(p);
    return m;
}

void Fail(const std::string& what) {
    std::fprintf(stderr, "plugmain_fuzz: %s\n", what.c_str());
    std::abort();
}

struct Host {
    host::HeadlessGL gl;
    GLuint input = 0, output = 0, fbo = 0;
    host::LiveObjects baseline;
    FFInstanceID instances[kMaxInstances] = {};
    // Kept alive, and never called by an input, for the whole run so that instances made by
    // the inputs reuse its compiled programs (the lazily compiled ones too: it renders once on
    // every path first) instead of compiling each anew on the software rasteriser. The leak
    // baseline is taken after that, so its own targets count as the host's.
    FFInstanceID anchor = nullptr;

    void Create() {
        std::string why;
        if (!gl.Create(&why)) Fail("no GL context: " + why);
        std::vector<std::uint8_t> px(static_cast<size_t>(kInHwW) * kInHwH * 4, 0);
        for (int y = 0; y < kInH; ++y)
            for (int x = 0; x < kInW; ++x) {
                std::uint8_t* p = &px[(static_cast<size_t>(y) * kInHwW + x) * 4];
                const std::uint8_t a = (x > 12 && x < 30) ? 255 : 0;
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
        FFGLViewportStruct vp{0, 0, kOutW, kOutH};
        const FFMixed made = GLCall(FF_INSTANTIATE_GL, P(&vp), nullptr);
        if (host::IsFailedPointer(made)) Fail("the anchor instance could not be made");
        anchor = made.PointerValue;
        // Direct, blit at 50 %, motion reveal, then debris.
        const std::pair<const char*, float> paths[] = {
            {"Scope", 1.0f}, {"Render_Scale", 3.0f}, {"Motion_Mode", 1.0f}, {"Material", 1.0f}};
        for (const auto& [name, value] : paths) {
            SetParameterStruct set{};
            set.ParameterNumber = ParamIndex(name);
            std::uint32_t bits;
            std::memcpy(&bits, &value, sizeof bits);
            set.NewParameterValue = U(bits);
            plugMain(FF_SET_PARAMETER, P(&set), anchor);
            host::ProcessRecord rec({kInW, kInH, kInHwW, kInHwH, input}, fbo);
            if (GLCall(FF_PROCESS_OPENGL, P(rec.Get()), anchor).UIntValue != FF_SUCCESS)
                Fail(std::string("the anchor failed to render with ") + name);
        }
        baseline = host::ListLiveObjects();
    }
    static FFUInt32 ParamIndex(const char* name) {
        for (FFUInt32 i = 0; i < 64; ++i) {
            const char* n = static_cast<const char*>(plugMain(FF_GET_PARAMETER_NAME, U(i), nullptr).PointerValue);
            if (n != nullptr && std::strcmp(n, name) == 0) return i;
        }
        Fail(std::string("no parameter ") + name);
        return 0;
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
        const FFMixed r = plugMain(code, in, instance);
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

// One call with a record built for its code: valid or null pointers only.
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
            if (slot < 0) return;
            FFGLViewportStruct vp{in.Side(0) % 16, in.Side(0) % 16, in.Side(kOutW), in.Side(kOutH)};
            const bool null = in.Byte() % 16 == 0;
            const FFMixed r = h.GLCall(code, P(null ? nullptr : &vp), nullptr);
            if (r.PointerValue != nullptr && r.UIntValue != FF_FAIL) h.instances[slot] = r.PointerValue;
            return;
        }
        case FF_DEINSTANTIATE_GL: {
            for (auto& slot : h.instances)
                if (slot != nullptr && slot == instance) {
                    h.GLCall(code, U(0), instance);
                    slot = nullptr;
                    return;
                }
            if (instance == nullptr) h.GLCall(code, U(0), nullptr);  // must just fail
            return;
        }
        case FF_PROCESS_OPENGL: {
            FFGLTextureStruct tex{in.Side(kInW), in.Side(kInH), in.Side(kInHwW), in.Side(kInHwH),
                                  in.Byte() % 4 == 0 ? 0u : h.input};
            // Keep the picture inside the texture that exists: a record that claims more than
            // the texture holds is a host lie about memory we cannot check.
            FFGLTextureStruct* list[2] = {in.Byte() % 8 == 0 ? nullptr : &tex, &tex};
            ProcessOpenGLStruct rec{in.Byte() % 3u, in.Byte() % 8 == 0 ? nullptr : list, h.fbo};
            const bool null = in.Byte() % 16 == 0;
            const FFMixed r = h.GLCall(code, P(null ? nullptr : &rec), instance);
            if (r.UIntValue == FF_SUCCESS) h.CheckFrame();
            return;
        }
        case FF_SET_PARAMETER: {
            SetParameterStruct rec{};
            rec.ParameterNumber = in.Count();
            const float v = in.Value();
            std::uint32_t bits;
            std::memcpy(&bits, &v, sizeof bits);
            rec.NewParameterValue = U(bits);
            plugMain(code, P(in.Byte() % 16 == 0 ? nullptr : &rec), instance);
            return;
        }
        case FF_SET_TIME: {
            double t = in.Byte() % 2 ? static_cast<double>(in.Value()) : in.U32() / 30.0;
            plugMain(code, P(in.Byte() % 16 == 0 ? nullptr : &t), instance);
            return;
        }
        case FF_SET_BEAT_INFO: {
            SetBeatinfoStruct rec{in.Value(), in.Value()};
            plugMain(code, P(in.Byte() % 16 == 0 ? nullptr : &rec), instance);
            return;
        }
        case FF_RESIZE: {
            FFGLViewportStruct vp{in.Side(0), in.Side(0), in.Side(kOutW), in.Side(kOutH)};
            plugMain(code, P(in.Byte() % 16 == 0 ? nullptr : &vp), instance);
            return;
        }
        case FF_SET_HOST_INFO: {
            SetHostinfoStruct rec{in.Byte() % 2 ? "host" : nullptr, in.Byte() % 2 ? "1.0" : nullptr};
            plugMain(code, P(in.Byte() % 16 == 0 ? nullptr : &rec), instance);
            return;
        }
        case FF_GET_PARAMETER_ELEMENT_NAME:
        case FF_GET_PARAMETER_ELEMENT_VALUE: {
            GetParameterElementNameStruct rec{in.Count(), in.Count()};
            const FFMixed r = plugMain(code, P(in.Byte() % 16 == 0 ? nullptr : &rec), instance);
            if (code == FF_GET_PARAMETER_ELEMENT_NAME && r.PointerValue != nullptr &&
                std::strlen(static_cast<const char*>(r.PointerValue)) > 4096)
                Fail("an element name without end");
            return;
        }
        case FF_SET_PARAMETER_ELEMENT_VALUE: {
            SetParameterElementValueStruct rec{in.Count(), in.Count(), U(in.U32())};
            plugMain(code, P(in.Byte() % 16 == 0 ? nullptr : &rec), instance);
            return;
        }
        case FF_GET_RANGE: {
            GetRangeStruct rec{in.Count(), {0, 0}};
            plugMain(code, P(in.Byte() % 16 == 0 ? nullptr : &rec), instance);
            return;
        }
        case FF_GET_THUMBNAIL: {
            std::vector<std::uint8_t> pixels(64 * 64 * 4);
            GetThumbnailStruct rec{64, 64, in.Byte() % 2 ? pixels.data() : nullptr};
            plugMain(code, P(in.Byte() % 16 == 0 ? nullptr : &rec), instance);
            return;
        }
        case FF_GET_FILE_PARAMETER_EXTENSION: {
            GetFileParameterExtensionStruct rec{in.Count(), in.Count()};
            plugMain(code, P(in.Byte() % 16 == 0 ? nullptr : &rec), instance);
            return;
        }
        case FF_GET_SEPARATOR_ELEMENT_INDEX: {
            GetSeparatorElementIndexStruct rec{in.Count(), in.Count()};
            plugMain(code, P(in.Byte() % 16 == 0 ? nullptr : &rec), instance);
            return;
        }
        case FF_GET_PARAMETER_GROUP:
        case FF_GET_PARAMETER_DISPLAY_NAME: {
            // The buffer really holds maxToWrite bytes; the plug-in may fill all of them.
            const FFUInt32 capacity = in.Byte() % 40;
            std::vector<char> buffer(capacity + 1, '\0');
            GetStringStruct rec{in.Count(), {in.Byte() % 8 == 0 ? nullptr : buffer.data(), capacity}};
            plugMain(code, P(in.Byte() % 16 == 0 ? nullptr : &rec), instance);
            if (buffer[capacity] != '\0') Fail("a get-string call wrote past maxToWrite");
            return;
        }
        case FF_GET_PARAMETER_EVENTS: {
            ParamEventStruct events[8];
            GetParamEventsStruct rec{in.Byte() % 9u, in.Byte() % 2 ? events : nullptr};
            plugMain(code, P(in.Byte() % 16 == 0 ? nullptr : &rec), instance);
            if (rec.events != nullptr && rec.numEvents > 8) Fail("more events written than asked for");
            return;
        }
        default: {
            // Every other code takes a number (an index, a capability, a rate) or nothing.
            const FFMixed r = plugMain(code, U(in.Count()), instance);
            if ((code == FF_GET_PARAMETER_NAME || code == FF_GET_PARAMETER_DISPLAY) && r.PointerValue != nullptr &&
                std::strlen(static_cast<const char*>(r.PointerValue)) > 4096)
                Fail("a parameter text without end");
            return;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_host = new Host;
    g_host->Create();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    Host& h = *g_host;
    Reader in(data, size);
    for (int calls = 0; calls < kMaxCallsPerInput && !in.Empty(); ++calls) OneCall(in);
    // The host tears down what it made; then nothing of those instances may be left.
    for (auto& slot : h.instances) {
        if (slot != nullptr) h.GLCall(FF_DEINSTANTIATE_GL, U(0), slot);
        slot = nullptr;
    }
    const std::vector<std::string> left = host::NewObjects(h.baseline, host::ListLiveObjects());
    if (!left.empty()) Fail("GL objects left after every instance was de-instantiated: " + left[0]);
    return 0;
}
