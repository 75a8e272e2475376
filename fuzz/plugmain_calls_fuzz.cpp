// libFuzzer target over the whole plugMain call surface without GL: identity, capabilities,
// parameter queries and texts, every instance call with its records on instances made
// without a GL set-up, null, stale and garbage instance values, unknown codes. No GL
// context exists in this process and GL is never loaded, so a call that reached GL would
// crash here; with no frame to render it runs millions of calls a minute. Besides
// "no crash, no sanitizer report", the answers are checked where the interface fixes them:
// the identity, the parameter count and names, FF_FAIL for every instance call without a
// live instance and for unknown codes, process calls failing on an instance that never got
// GL, de-instantiation succeeding, texts that end, buffers written within their size.
#include <cstdint>
#include <cstring>
#include <string>

#include "ffgl/FFGLPluginInfo.h"
#include "fuzz/FuzzInput.h"

namespace {

using fuzz::Call;
using fuzz::Fail;
using fuzz::P;
using fuzz::Reader;
using fuzz::U;

constexpr int kMaxInstances = 3;
constexpr int kMaxCallsPerInput = 512;
// Making an instance (or the prototype again after de-initialisation) costs as much as
// hundreds of calls: one of them in every kInputsPerConstruction inputs (and in the first, so
// an input run alone always may).
constexpr int kInputsPerConstruction = 8;
constexpr FFUInt32 kParameters = 23;
constexpr FFUInt32 kLastCode = FF_GET_PARAMETER_DISPLAY_NAME;

// The instances live across inputs, as a host's layers do; an input may make a new one in a
// slot that an earlier call emptied by de-instantiating its instance.
struct State {
    FFInstanceID instances[kMaxInstances] = {};
    FFInstanceID stale = nullptr;  // the last de-instantiated instance's value
    int inputsSinceConstruction = kInputsPerConstruction;
    bool MayConstruct() const { return inputsSinceConstruction >= kInputsPerConstruction; }
};

State g_state;

bool IsLive(FFInstanceID id) {
    if (id == nullptr) return false;
    for (FFInstanceID live : g_state.instances)
        if (live == id) return true;
    return false;
}

// Codes answered only by a live instance.
bool NeedsInstance(FFUInt32 code) {
    switch (code) {
        case FF_GET_PARAMETER_DISPLAY:
        case FF_SET_PARAMETER:
        case FF_GET_PARAMETER:
        case FF_GET_INPUT_STATUS:
        case FF_PROCESS_OPENGL:
        case FF_DEINSTANTIATE_GL:
        case FF_SET_TIME:
        case FF_CONNECT:
        case FF_DISCONNECT:
        case FF_RESIZE:
        case FF_SET_PARAMETER_ELEMENT_VALUE:
        case FF_SET_BEAT_INFO:
        case FF_SET_HOST_INFO:
        case FF_SET_SAMPLE_RATE:
        case FF_GET_PARAMETER_EVENTS:
        case FF_ENABLE_PLUGIN_CAP: return true;
        default: return false;
    }
}

// A live instance, null, the value of a de-instantiated one, or any value at all: the
// plug-in must recognise what it made without reading through the value.
FFInstanceID PickInstance(Reader& in) {
    const std::uint8_t k = in.Byte() % 8;
    if (k < kMaxInstances) return g_state.instances[k];
    if (k == 5) return g_state.stale;
    if (k == 6) return reinterpret_cast<FFInstanceID>(static_cast<std::uintptr_t>(in.U64()));
    return nullptr;
}

FFInstanceID MakeInstance() {
    FFInstanceID made = ffglex::InstantiateWithoutGLForTest();
    if (made == nullptr) Fail("an instance could not be made");
    return made;
}

// A process call with a record of any texture and framebuffer names (no GL reads them here).
FFMixed Process(Reader& in, FFInstanceID instance) {
    FFGLTextureStruct tex{in.Side(16), in.Side(16), in.Side(16), in.Side(16), in.U32()};
    FFGLTextureStruct* list[2] = {in.Byte() % 8 == 0 ? nullptr : &tex, &tex};
    ProcessOpenGLStruct rec{in.Byte() % 3u, in.Byte() % 8 == 0 ? nullptr : list, in.U32()};
    return Call(FF_PROCESS_OPENGL, P(in.Null() ? nullptr : &rec), instance);
}

void Expect(bool ok, FFUInt32 code, const char* what) {
    if (!ok) Fail("code " + std::to_string(code) + ": " + what);
}

void OneCall(Reader& in) {
    State& s = g_state;
    const std::uint8_t op = in.Byte();
    FFInstanceID instance = PickInstance(in);
    const FFUInt32 code = op < 224 ? op % 56u : in.U32();  // now and then any code at all
    const bool live = IsLive(instance);

    if (NeedsInstance(code) && !live) {
        // Whatever the record: no live instance, no success (and no pointer).
        const FFMixed r = code == FF_PROCESS_OPENGL ? Process(in, instance) : fuzz::RecordCall(in, code, instance);
        Expect(code == FF_GET_PARAMETER_DISPLAY ? r.PointerValue == nullptr : r.UIntValue == FF_FAIL, code,
               "an instance call without a live instance did not fail");
        return;
    }
    switch (code) {
        case FF_GET_INFO: {
            const auto* info = static_cast<const PluginInfoStruct*>(Call(code, U(in.Count()), instance).PointerValue);
            Expect(
                info != nullptr && std::memcmp(info->PluginUniqueID, "QVRD", 4) == 0 && info->PluginType == FF_EFFECT,
                code, "wrong identity");
            return;
        }
        case FF_DEINITIALISE:
            // The prototype goes; the next query makes it again.
            if (!s.MayConstruct()) return;
            s.inputsSinceConstruction = 0;
            Expect(Call(code, U(in.Count()), instance).UIntValue == FF_SUCCESS, code, "de-initialisation failed");
            return;
        case FF_GET_NUM_PARAMETERS:
            Expect(Call(code, U(in.Count()), instance).UIntValue == kParameters, code, "wrong parameter count");
            return;
        case FF_GET_PARAMETER_NAME: {
            const FFUInt32 index = in.Count();
            const auto* name = static_cast<const char*>(Call(code, U(index), instance).PointerValue);
            fuzz::CheckText(name, "a parameter name");
            Expect((name != nullptr) == (index < kParameters), code, "a name for no parameter, or none for one");
            return;
        }
        case FF_INSTANTIATE_GL: {
            // Without GL only a null viewport is sent through plugMain (it must fail before
            // any GL is loaded); otherwise the instance is made without the GL set-up.
            if (in.Null()) {
                Expect(Call(code, P(nullptr), nullptr).UIntValue == FF_FAIL, code, "instantiated without a viewport");
                return;
            }
            int slot = -1;
            for (int i = kMaxInstances - 1; i >= 0; --i)
                if (s.instances[i] == nullptr) slot = i;
            if (slot < 0 || !s.MayConstruct()) return;
            s.inputsSinceConstruction = 0;
            s.instances[slot] = MakeInstance();
            return;
        }
        case FF_DEINSTANTIATE_GL: {
            Expect(Call(code, U(in.Count()), instance).UIntValue == FF_SUCCESS, code, "de-instantiation failed");
            for (FFInstanceID& slot : s.instances)
                if (slot == instance) slot = nullptr;
            s.stale = instance;
            return;
        }
        case FF_PROCESS_OPENGL:
            // This instance never got GL: whatever the record, the call fails before any GL.
            Expect(Process(in, instance).UIntValue == FF_FAIL, code, "a frame without GL succeeded");
            return;
        default:
            if (code > kLastCode) {
                Expect(Call(code, U(in.Count()), instance).UIntValue == FF_FAIL, code, "an unknown code succeeded");
                return;
            }
            fuzz::RecordCall(in, code, instance);
            return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::CallCounter::Get().Start("plugmain_calls_fuzz");
    for (FFInstanceID& slot : g_state.instances) slot = MakeInstance();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    fuzz::CallCounter::Get().AddInput();
    Reader in(data, size);
    if (!g_state.MayConstruct()) ++g_state.inputsSinceConstruction;
    for (int calls = 0; calls < kMaxCallsPerInput && !in.Empty(); ++calls) OneCall(in);
    return 0;
}
