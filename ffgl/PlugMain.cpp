// plugMain: the one entry point hosts call. Every host-supplied pointer, index and
// instance is checked before use, so garbage input answers FF_FAIL instead of crashing
// the host, and no exception ever leaves the library.
#include <GL/glew.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "ffgl/FFGLPluginInfo.h"
#include "ffgl/FFGLPluginManager.h"
#include "ffgl/FFGLTypes.h"
#include "ffgl/GlewLoader.h"

namespace {

// Also guards g_logCallback. The mutex is not recursive, so code that runs while it is held, the
// factory and the prototype's destructor included, must not come back into a function here that
// locks it.
std::mutex g_mutex;  // guards the prototype and the set of live instances
// Owned here. Null until a call first needs it and again after FF_DEINITIALISE; the next call that
// needs it makes a new one.
CFFGLPlugin* g_prototype = nullptr;
// The addresses handed to the host as instance IDs. The set owns nothing: an address goes in once
// its instance is ready for calls and comes out before teardown begins, so membership is what
// makes an ID usable.
std::unordered_set<const void*> g_instances;
FFLogCallback g_logCallback = nullptr;

// The two fields share storage, so the order matters: clearing the pointer after writing the
// number would wipe the answer, and not clearing it would leave the other four bytes undefined for
// a host that reads all eight.
FFMixed Result(FFUInt32 value) {
    FFMixed r;
    r.PointerValue = nullptr;  // clear the upper half on 64-bit
    r.UIntValue = value;
    return r;
}

// The cast only fits the address into the field's non-const type; it passes on no permission to
// write through it.
FFMixed Pointer(const void* pointer) {
    FFMixed r;
    r.PointerValue = const_cast<void*>(pointer);
    return r;
}

// Pointer-returning calls fail with a null pointer: a host that checks for null must not
// be handed 0xFFFFFFFF as an address.
FFMixed NullPointer() { return Pointer(nullptr); }

// Instantiation is the exception: hosts compare its answer with FF_FAIL (upper half zero),
// so a null would pass as an instance.
FFMixed InstantiateFailed() { return Result(FF_FAIL); }

// A float travels as its bit pattern in the integer field, not as a converted number: 0.5f goes
// out as 0x3F000000, where a plain cast to an integer would give 0.
FFMixed FloatBits(float value) {
    FFUInt32 bits = 0;
    std::memcpy(&bits, &value, sizeof(bits));
    return Result(bits);
}

// The inverse of FloatBits: 0x3F800000 comes back as 1.0f. Copying the bytes avoids reading an
// integer through a float pointer, which the language leaves undefined.
float FloatFromBits(FFUInt32 bits) {
    float value = 0.0f;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

// Answers "no instance" calls; made through the factory on first need.
CFFGLPlugin* Prototype() {
    // Held over both the test and the creation, so two first calls cannot each make a prototype.
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_prototype == nullptr) {
        const CFFGLPluginInfo* info = FFGLRegisteredPlugin();
        // A failure stores nothing, so the next call that needs the prototype tries again, unlike
        // LoadGLOnce, which remembers its failure.
        if (info == nullptr || info->GetFactory() == nullptr) return nullptr;
        CFFGLPlugin* made = nullptr;
        if (info->GetFactory()(&made) != FF_SUCCESS) return nullptr;
        g_prototype = made;
    }
    return g_prototype;
}

// Deleting null does nothing, so a repeated FF_DEINITIALISE is harmless. Live instances are not
// touched; they go one by one through DeInstantiateGL.
void DeletePrototype() {
    std::lock_guard<std::mutex> lock(g_mutex);
    delete g_prototype;
    g_prototype = nullptr;
}

// A live GL instance, or null for null, unknown or already deleted instance values.
CFFGLPlugin* LiveInstance(FFInstanceID id) {
    if (id == nullptr) return nullptr;
    std::lock_guard<std::mutex> lock(g_mutex);
    // The ID is compared as a bare address and cast only once found, so a stale or made-up value
    // is never dereferenced.
    if (g_instances.count(id) == 0) return nullptr;
    return static_cast<CFFGLPlugin*>(id);
}

// Parameter descriptions come from the prototype, so they are available before any instance
// exists. Null means either no prototype or no such parameter; callers answer both as the same
// failure.
ffglqs::Param* PrototypeParam(FFUInt32 index) {
    CFFGLPlugin* proto = Prototype();
    return proto != nullptr ? proto->ParamAt(index) : nullptr;
}

// No host record or buffer lives this low: the first 64 KiB of an address space are never
// mapped (Windows reserves them, Linux systems keep them free, macOS's zero page is larger),
// and a host that passes an index where a record belongs sends a small number. Such an
// address is refused instead of followed.
constexpr std::uintptr_t kLowestHostAddress = 0x10000;

bool Followable(const void* address, std::size_t alignment) {
    const auto value = reinterpret_cast<std::uintptr_t>(address);
    return value >= kLowestHostAddress && value % alignment == 0;
}

// The get-string record of codes 50 and 51, or null when the input cannot be one.
const GetStringStruct* StringRequest(FFMixed input) {
    if (!Followable(input.PointerValue, alignof(GetStringStruct))) return nullptr;
    return static_cast<const GetStringStruct*>(input.PointerValue);
}

// Copies at most maxToWrite bytes and no terminator: hosts clear their buffer first. Never
// more than the text itself, whatever maxToWrite claims, so a host's bound larger than its
// buffer costs nothing past the text.
FFMixed CopyString(const GetStringStruct* request, const std::string& text) {
    if (request == nullptr || !Followable(request->stringBuffer.address, 1) || request->stringBuffer.maxToWrite == 0) {
        return Result(FF_FAIL);
    }
    const size_t count = text.size() < request->stringBuffer.maxToWrite
                             ? text.size()
                             : static_cast<size_t>(request->stringBuffer.maxToWrite);
    std::memcpy(request->stringBuffer.address, text.data(), count);
    return Result(FF_SUCCESS);
}

// A new instance from the factory with every parameter at the prototype's default, or null.
CFFGLPlugin* MakeInstance() {
    // Comes first because a prototype exists only after the registered factory has worked once;
    // that is why GetFactory() is called below without another null check.
    CFFGLPlugin* proto = Prototype();
    const CFFGLPluginInfo* info = FFGLRegisteredPlugin();
    if (proto == nullptr || info == nullptr) return nullptr;
    CFFGLPlugin* instance = nullptr;
    if (info->GetFactory()(&instance) != FF_SUCCESS || instance == nullptr) return nullptr;
    // Defaults go in through SetFloatParameter, the same way as a host's own changes. Parameters
    // are matched by index; one the prototype lacks keeps what its constructor gave it.
    for (unsigned int i = 0; i < instance->GetNumParams(); ++i) {
        if (ffglqs::Param* source = proto->ParamAt(i)) instance->SetFloatParameter(i, source->GetDefault());
    }
    return instance;
}

// Builds the instance, loads GL, initialises, and registers last, so an instance that fails on the
// way never has its address in g_instances.
FFMixed InstantiateGL(const FFGLViewportStruct* viewport) {
    if (viewport == nullptr) return InstantiateFailed();
    CFFGLPlugin* instance = MakeInstance();
    if (instance == nullptr) return InstantiateFailed();
    // Loading waits until here because GLEW needs a current GL context, which the calls answered
    // by the prototype do not need. InitGL has not run yet, so deleting the instance is the whole
    // clean-up.
    if (!ffglex::LoadGLOnce()) {
        delete instance;
        return InstantiateFailed();
    }
    if (instance->InitGL(viewport) != FF_SUCCESS) {
        // InitGL already released; releasing again before deletion is part of the contract
        // effects are written against, so their release hooks must tolerate it.
        instance->DeInitGL();
        delete instance;
        return InstantiateFailed();
    }
    // Taken only now, so InitGL runs without the lock. From the insertion on, LiveInstance accepts
    // this address.
    std::lock_guard<std::mutex> lock(g_mutex);
    g_instances.insert(instance);
    return Pointer(instance);
}

// Expects an instance that LiveInstance has just confirmed; the pointer is dead on return.
FFMixed DeInstantiateGL(CFFGLPlugin* instance) {
    {
        // Leaving the set first means a second FF_DEINSTANTIATE_GL with the same ID finds nothing
        // and fails instead of deleting twice. The inner block drops the lock before the effect's
        // own teardown runs.
        std::lock_guard<std::mutex> lock(g_mutex);
        g_instances.erase(instance);
    }
    // Skipped when the host has already sent FF_DISCONNECT, so the instance is not disconnected
    // twice.
    if (instance->IsConnected()) instance->Disconnect();
    instance->DeInitGL();
    delete instance;
    return Result(FF_SUCCESS);
}

// Works in two steps: with a null events array it only counts, so the host can size its array;
// with an array it fills it and clears what it reported.
FFMixed GetEvents(CFFGLPlugin* instance, GetParamEventsStruct* request) {
    if (request == nullptr) return Result(FF_FAIL);
    const unsigned int count = instance->GetNumParams();
    if (request->events == nullptr) {
        FFUInt32 pending = 0;
        for (unsigned int i = 0; i < count; ++i) {
            if (instance->ParamAt(i)->GetPendingEvents() != 0) ++pending;
        }
        // Counting clears no flags, so the fill call that follows still finds these events.
        request->numEvents = pending;
        return Result(FF_SUCCESS);
    }
    // numEvents is the array's capacity on the way in and the number written on the way out. With
    // parameters 1 and 3 pending and room for one, parameter 1 is written and cleared, numEvents
    // stays 1, and parameter 3 waits for the next call.
    FFUInt32 written = 0;
    for (unsigned int i = 0; i < count && written < request->numEvents; ++i) {
        ffglqs::Param* param = instance->ParamAt(i);
        if (param->GetPendingEvents() == 0) continue;
        request->events[written].ParameterNumber = i;
        // The flags must be copied before ClearPendingEvents wipes them.
        request->events[written].eventFlags = param->GetPendingEvents();
        param->ClearPendingEvents();
        ++written;
    }
    request->numEvents = written;
    return Result(FF_SUCCESS);
}

FFMixed Dispatch(FFUInt32 code, FFMixed input, FFInstanceID instanceID) {
    const FFUInt32 index = input.UIntValue;
    switch (code) {
        // ---- Calls answered without an instance (from the prototype) ----
        case FF_GET_INFO: {
            const PluginInfoStruct* info = FFGLRegisteredPluginInfo();
            return info != nullptr ? Pointer(info) : NullPointer();
        }
        case FF_INITIALISE_V2: return Result(Prototype() != nullptr ? FF_SUCCESS : FF_FAIL);
        case FF_DEINITIALISE: DeletePrototype(); return Result(FF_SUCCESS);
        case FF_GET_NUM_PARAMETERS: {
            CFFGLPlugin* proto = Prototype();
            return proto != nullptr ? Result(proto->GetNumParams()) : Result(FF_FAIL);
        }
        case FF_GET_PARAMETER_NAME: {
            ffglqs::Param* param = PrototypeParam(index);
            return param != nullptr ? Pointer(param->GetName().c_str()) : NullPointer();
        }
        case FF_GET_PARAMETER_DEFAULT: {
            ffglqs::Param* param = PrototypeParam(index);
            if (param == nullptr || param->GetType() == FF_TYPE_TEXT) return Result(FF_FAIL);
            return FloatBits(param->GetDefault());
        }
        case FF_GET_PLUGIN_CAPS: {
            CFFGLPlugin* proto = Prototype();
            if (proto == nullptr) return Result(FF_FAIL);
            switch (index) {
                case FF_CAP_SET_TIME: return Result(FF_SUPPORTED);
                case FF_CAP_MINIMUM_INPUT_FRAMES: return Result(static_cast<FFUInt32>(proto->GetMinInputs()));
                case FF_CAP_MAXIMUM_INPUT_FRAMES: return Result(static_cast<FFUInt32>(proto->GetMaxInputs()));
                default: return Result(FF_UNSUPPORTED);
            }
        }
        case FF_GET_EXTENDED_INFO: {
            const CFFGLPluginInfo* info = FFGLRegisteredPlugin();
            return info != nullptr ? Pointer(info->GetPluginExtendedInfo()) : NullPointer();
        }
        case FF_GET_PARAMETER_TYPE: {
            ffglqs::Param* param = PrototypeParam(index);
            return param != nullptr ? Result(param->GetType()) : Result(FF_FAIL);
        }
        case FF_GET_NUM_PARAMETER_ELEMENTS: {
            ffglqs::Param* param = PrototypeParam(index);
            return param != nullptr ? Result(param->GetNumElements()) : Result(FF_FAIL);
        }
        case FF_GET_PARAMETER_USAGE:
            return PrototypeParam(index) != nullptr ? Result(FF_USAGE_STANDARD) : Result(FF_FAIL);
        case FF_GET_PLUGIN_SHORT_NAME: return NullPointer();
        case FF_GET_PARAMETER_ELEMENT_NAME: {
            auto* request = static_cast<const GetParameterElementNameStruct*>(input.PointerValue);
            if (request == nullptr) return NullPointer();
            ffglqs::Param* param = PrototypeParam(request->ParameterNumber);
            const std::string* name = param != nullptr ? param->GetElementName(request->ElementNumber) : nullptr;
            return name != nullptr ? Pointer(name->c_str()) : NullPointer();
        }
        case FF_GET_PARAMETER_ELEMENT_VALUE: {
            auto* request = static_cast<const GetParameterElementValueStruct*>(input.PointerValue);
            if (request == nullptr) return Result(FF_FAIL);
            ffglqs::Param* param = PrototypeParam(request->ParameterNumber);
            float value = 0.0f;
            if (param == nullptr || !param->GetElementValue(request->ElementNumber, &value)) {
                return Result(FF_FAIL);
            }
            return FloatBits(value);
        }
        case FF_GET_RANGE: {
            auto* request = static_cast<GetRangeStruct*>(input.PointerValue);
            if (request == nullptr) return Result(FF_FAIL);
            ffglqs::Param* param = PrototypeParam(request->parameterNumber);
            if (param == nullptr) return Result(FF_FAIL);
            request->range = param->GetRange();
            return Result(FF_SUCCESS);
        }
        case FF_GET_THUMBNAIL: return Result(FF_FAIL);
        case FF_GET_NUM_FILE_PARAMETER_EXTENSIONS:
        case FF_GET_NUM_ELEMENT_SEPARATORS:
            // No file parameters and no separators in this layer.
            return PrototypeParam(index) != nullptr ? Result(0) : Result(FF_FAIL);
        case FF_GET_FILE_PARAMETER_EXTENSION: return NullPointer();
        case FF_GET_SEPARATOR_ELEMENT_INDEX: return Result(FF_FAIL);
        case FF_GET_PARAMETER_GROUP: {
            const GetStringStruct* request = StringRequest(input);
            if (request == nullptr) return Result(FF_FAIL);
            ffglqs::Param* param = PrototypeParam(request->parameterNumber);
            if (param == nullptr) return Result(FF_FAIL);
            return CopyString(request, param->GetGroup());
        }

        // ---- Calls answered by a live instance, or by the prototype before any exists ----
        case FF_GET_PARAMETER_VISIBILITY:
        case FF_GET_PARAMETER_DISPLAY_NAME: {
            // Hosts ask for display names while listing parameters, before instantiating.
            CFFGLPlugin* target = LiveInstance(instanceID);
            if (target == nullptr) target = Prototype();
            if (target == nullptr) return Result(FF_FAIL);
            if (code == FF_GET_PARAMETER_VISIBILITY) {
                ffglqs::Param* param = target->ParamAt(index);
                if (param == nullptr) return Result(FF_FAIL);
                return Result(param->IsVisible() ? FF_TRUE : FF_FALSE);
            }
            const GetStringStruct* request = StringRequest(input);
            if (request == nullptr) return Result(FF_FAIL);
            ffglqs::Param* param = target->ParamAt(request->parameterNumber);
            if (param == nullptr) return Result(FF_FAIL);
            return CopyString(request, param->GetDisplayName());
        }

        case FF_INSTANTIATE_GL: return InstantiateGL(static_cast<const FFGLViewportStruct*>(input.PointerValue));

        default: break;
    }

    // ---- Calls that need a live instance ----
    CFFGLPlugin* instance = nullptr;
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
        case FF_ENABLE_PLUGIN_CAP:
            instance = LiveInstance(instanceID);
            if (instance == nullptr) {
                return code == FF_GET_PARAMETER_DISPLAY ? NullPointer() : Result(FF_FAIL);
            }
            break;
        default:
            // Retired CPU calls (1, 3, 11, 12, 14) and every unknown code.
            return Result(FF_FAIL);
    }

    switch (code) {
        case FF_GET_PARAMETER_DISPLAY: {
            const char* text = instance->GetParameterDisplay(index);
            return text != nullptr ? Pointer(text) : NullPointer();
        }
        case FF_SET_PARAMETER: {
            auto* request = static_cast<const SetParameterStruct*>(input.PointerValue);
            if (request == nullptr) return Result(FF_FAIL);
            return Result(instance->SetFloatParameter(request->ParameterNumber,
                                                      FloatFromBits(request->NewParameterValue.UIntValue)));
        }
        case FF_GET_PARAMETER: {
            float value = 0.0f;
            if (instance->GetFloatParameter(index, &value) != FF_SUCCESS) return Result(FF_FAIL);
            return FloatBits(value);
        }
        case FF_GET_INPUT_STATUS:
            if (index >= static_cast<FFUInt32>(instance->GetMaxInputs())) return Result(FF_FAIL);
            return Result(FF_INPUT_IN_USE);
        case FF_PROCESS_OPENGL:
            return Result(instance->ProcessOpenGL(static_cast<ProcessOpenGLStruct*>(input.PointerValue)));
        case FF_DEINSTANTIATE_GL: return DeInstantiateGL(instance);
        case FF_SET_TIME: {
            auto* seconds = static_cast<const double*>(input.PointerValue);
            // A NaN or infinite time would poison every clock derived from it.
            if (seconds == nullptr || !std::isfinite(*seconds)) return Result(FF_FAIL);
            return Result(instance->SetTime(*seconds));
        }
        case FF_CONNECT: return Result(instance->Connect());
        case FF_DISCONNECT: return Result(instance->Disconnect());
        case FF_RESIZE: return Result(instance->Resize(static_cast<const FFGLViewportStruct*>(input.PointerValue)));
        case FF_SET_PARAMETER_ELEMENT_VALUE:
            // Option entries carry their index; hosts cannot redefine them.
            return Result(FF_FAIL);
        case FF_SET_BEAT_INFO: {
            auto* beat = static_cast<const SetBeatinfoStruct*>(input.PointerValue);
            if (beat == nullptr) return Result(FF_FAIL);
            return Result(instance->SetBeatInfo(beat->bpm, beat->barPhase));
        }
        case FF_SET_HOST_INFO:
        case FF_SET_SAMPLE_RATE: return Result(FF_SUCCESS);
        case FF_GET_PARAMETER_EVENTS:
            return GetEvents(instance, static_cast<GetParamEventsStruct*>(input.PointerValue));
        case FF_ENABLE_PLUGIN_CAP: return Result(index == FF_CAP_SET_TIME ? FF_SUCCESS : FF_FAIL);
        default: return Result(FF_FAIL);
    }
}

}  // namespace

// When a factory or an instance throws, the lock guards unwind before the catch, so g_mutex is
// free again for the host's next call.
FF_EXPORT FFMixed FF_CALL plugMain(FFUInt32 code, FFMixed input, FFInstanceID instance) {
    try {
        return Dispatch(code, input, instance);
    } catch (...) {
        // Nothing may unwind into the host.
        return Result(FF_FAIL);
    }
}

FF_EXPORT void FF_CALL SetLogCallback(FFLogCallback callback) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_logCallback = callback;
}

namespace ffglex {
// Follows InstantiateGL without LoadGLOnce and InitGL. The instance joins the same set, so
// plugMain accepts its ID, and FF_DEINSTANTIATE_GL deletes it, calling DeInitGL although InitGL
// never ran.
FFInstanceID InstantiateWithoutGLForTest() {
    try {
        CFFGLPlugin* instance = MakeInstance();
        if (instance == nullptr) return nullptr;
        std::lock_guard<std::mutex> lock(g_mutex);
        g_instances.insert(instance);
        return instance;
    } catch (...) {
        return nullptr;
    }
}

// The host's log function, or null; nothing in this system writes through it.
FFLogCallback HostLogCallback() {
    // Pairs with the lock in SetLogCallback. The caller gets the pointer as it is now; a later
    // change by the host does not reach a copy already taken.
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_logCallback;
}
}  // namespace ffglex
