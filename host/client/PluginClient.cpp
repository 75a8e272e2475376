// Typed wrappers around a plug-in's plugMain, in the order a real host queries a plug-in.
#include "host/client/PluginClient.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace host {
namespace {

// Plug-in texts are NUL-terminated by contract; a bound keeps a broken one from running away.
constexpr size_t kMaxPluginText = 4096;
// Holds up to 255 characters of text plus the terminating zero.
constexpr FFUInt32 kParamTextBuffer = 256;
// Capabilities a host asks about before instantiating (set time, input limits, orientation).
constexpr FFUInt32 kQueriedCaps[] = {FF_CAP_SET_TIME, FF_CAP_MINIMUM_INPUT_FRAMES, FF_CAP_MAXIMUM_INPUT_FRAMES,
                                     FF_CAP_TOP_LEFT_TEXTURE_ORIENTATION};
// More would be a broken answer, not a real parameter list.
constexpr FFUInt32 kMaxParams = 4096;
// An option count above this leaves the parameter's option list empty, whereas too many parameters
// make Describe fail.
constexpr FFUInt32 kMaxOptions = 4096;

// Float answers travel as raw bits in the integer half of the result, so they are copied, not
// converted: 0x3F800000 becomes 1.0, where a cast would give 1065353216.
float BitsToFloat(FFUInt32 bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// Copies the text, so the result does not depend on the plug-in's memory. Null gives an empty
// string, and a text without a terminator is cut at kMaxPluginText characters.
std::string BoundedText(const void* p) {
    if (!p) return {};
    const char* s = static_cast<const char*>(p);
    size_t n = 0;
    while (n < kMaxPluginText && s[n] != '\0') ++n;
    return std::string(s, n);
}

// For fixed-size fields that may be full and then carry no terminator: a four-character id in a
// four-byte field is read whole, without running into the next field.
std::string FixedText(const char* s, size_t size) {
    size_t n = 0;
    while (n < size && s[n] != '\0') ++n;
    return std::string(s, n);
}

// Null is replaced by an empty text because printing a null pointer with %s is undefined.
void FF_CALL HostLog(char* text) { std::fprintf(stderr, "plug-in log: %s\n", text ? text : ""); }

}  // namespace

const char* ParamKindName(FFUInt32 type) {
    switch (type) {
        case FF_TYPE_BOOLEAN: return "boolean";
        case FF_TYPE_EVENT: return "event";
        case FF_TYPE_RED: return "red";
        case FF_TYPE_GREEN: return "green";
        case FF_TYPE_BLUE: return "blue";
        case FF_TYPE_XPOS: return "x position";
        case FF_TYPE_YPOS: return "y position";
        case FF_TYPE_STANDARD: return "range";
        case FF_TYPE_OPTION: return "option";
        case FF_TYPE_BUFFER: return "buffer";
        case FF_TYPE_INTEGER: return "integer";
        case FF_TYPE_FILE: return "file";
        case FF_TYPE_TEXT: return "text";
        case FF_TYPE_HUE: return "hue";
        case FF_TYPE_SATURATION: return "saturation";
        case FF_TYPE_BRIGHTNESS: return "brightness";
        case FF_TYPE_ALPHA: return "alpha";
        default: return "unknown";
    }
}

const char* PluginTypeName(FFUInt32 type) {
    switch (type) {
        case FF_EFFECT: return "effect";
        case FF_SOURCE: return "source";
        case FF_MIXER: return "mixer";
        default: return "unknown";
    }
}

// From "" to "Colour" the heading is "Colour", from "Colour" to "Colour" there is none, and from
// "Colour" to "" it is kUngroupedHeading.
std::string GroupHeading(const std::string& previous, const std::string& group) {
    if (group == previous) return {};
    return group.empty() ? kUngroupedHeading : group;
}

bool IsFailedPointer(FFMixed result) {
    if (result.PointerValue == nullptr) return true;
    // Compares the whole pointer, not just its low half, so on a 64-bit host a real address that
    // merely ends in the same 32 bits as FF_FAIL is not mistaken for a failure.
    return reinterpret_cast<std::uintptr_t>(result.PointerValue) == FF_FAIL;
}

// Drops whatever was loaded or attached before, so a failed Load leaves the client unloaded and
// not on the previous plug-in.
bool PluginClient::Load(const std::string& path, std::string* error) {
    Unload();
    if (!lib_.Open(path, error)) return false;
    main_ = reinterpret_cast<FF_Main_FuncPtr>(lib_.Symbol("plugMain"));
    if (!main_) {
        if (error) *error = path + " exports no plugMain: not an FFGL plug-in";
        // Closes the library again, so that Loaded() being false also means no library is held
        // open.
        lib_.Close();
        return false;
    }
    using SetLogFn = void(FF_CALL*)(FFLogCallback);
    // This export is optional: without it the load still succeeds. The log function is handed over
    // before any plugMain call is made through this client.
    auto setLog = reinterpret_cast<SetLogFn>(lib_.Symbol("SetLogCallback"));
    hasLogCallback_ = setLog != nullptr;
    if (setLog) setLog(&HostLog);
    return true;
}

void PluginClient::Attach(FF_Main_FuncPtr main) {
    Unload();
    // Must follow Unload, which clears main_.
    main_ = main;
}

void PluginClient::Unload() {
    // The entry point lies inside the library, so it is forgotten before the library closes. No
    // FF_DEINITIALISE is sent here; a caller that needs it calls Deinitialise first, because
    // afterwards Call no longer reaches the plug-in.
    main_ = nullptr;
    hasLogCallback_ = false;
    lib_.Close();
}

FFMixed PluginClient::Call(FFUInt32 code, FFMixed input, FFInstanceID instance) const {
    // With nothing loaded, the call answers as a failing plug-in would, so the wrappers need no
    // check of their own.
    if (!main_) {
        FFMixed fail;
        // Clears the upper half first; otherwise IsFailedPointer, which looks at the full pointer,
        // could miss the FF_FAIL.
        fail.PointerValue = nullptr;
        fail.UIntValue = FF_FAIL;
        return fail;
    }
    return main_(code, input, instance);
}

FFUInt32 PluginClient::CallValue(FFUInt32 code, FFUInt32 input, FFInstanceID instance) const {
    FFMixed in;
    in.PointerValue = nullptr;  // clear the upper half: some plug-ins read the whole union
    in.UIntValue = input;
    return Call(code, in, instance).UIntValue;
}

// Passes the address of a caller's struct, which the plug-in reads and may fill in during the
// call; only the integer half of the answer is returned, as a status.
FFUInt32 PluginClient::CallPointer(FFUInt32 code, void* input, FFInstanceID instance) const {
    FFMixed in;
    in.PointerValue = input;
    return Call(code, in, instance).UIntValue;
}

bool PluginClient::Initialise() const { return CallValue(FF_INITIALISE_V2, 0) == FF_SUCCESS; }

void PluginClient::Deinitialise() const { CallValue(FF_DEINITIALISE, 0); }

// On failure *out keeps its earlier value, so callers can pass a field that is already empty and
// ignore the result.
bool PluginClient::ParamText(FFUInt32 code, FFUInt32 index, FFInstanceID instance, std::string* out) const {
    char buffer[kParamTextBuffer] = {};
    GetStringStruct request{};
    request.parameterNumber = index;
    request.stringBuffer.address = buffer;
    // One byte short of the buffer: the plug-in writes no terminator of its own.
    request.stringBuffer.maxToWrite = kParamTextBuffer - 1;
    if (CallPointer(code, &request, instance) != FF_SUCCESS) return false;
    *out = FixedText(buffer, kParamTextBuffer - 1);
    return true;
}

bool PluginClient::DisplayName(FFUInt32 index, FFInstanceID instance, std::string* out) const {
    return ParamText(FF_GET_PARAMETER_DISPLAY_NAME, index, instance, out);
}

bool PluginClient::Group(FFUInt32 index, std::string* out) const {
    return ParamText(FF_GET_PARAMETER_GROUP, index, nullptr, out);
}

// Resets *out first and fills it as answers arrive, so after a failure it holds only the part read
// so far. The information record, the parameter count and each parameter's name are required;
// other answers may be missing.
bool PluginClient::Describe(PluginDescription* out, std::string* error, FFInstanceID instance) const {
    auto fail = [error](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    *out = PluginDescription{};
    FFMixed none;
    none.PointerValue = nullptr;

    const FFMixed infoResult = Call(FF_GET_INFO, none, nullptr);
    if (IsFailedPointer(infoResult)) return fail("the plug-in gives no information record (code 0)");
    const auto* info = static_cast<const PluginInfoStruct*>(infoResult.PointerValue);
    out->apiMajor = info->APIMajorVersion;
    out->apiMinor = info->APIMinorVersion;
    out->uniqueId = FixedText(info->PluginUniqueID, sizeof info->PluginUniqueID);
    out->name = FixedText(info->PluginName, sizeof info->PluginName);
    out->type = info->PluginType;

    // A plug-in without an extended record is still described: hasExtendedInfo stays false and the
    // versions and texts keep their defaults.
    const FFMixed extResult = Call(FF_GET_EXTENDED_INFO, none, nullptr);
    if (!IsFailedPointer(extResult)) {
        const auto* ext = static_cast<const PluginExtendedInfoStruct*>(extResult.PointerValue);
        out->hasExtendedInfo = true;
        out->versionMajor = ext->PluginMajorVersion;
        out->versionMinor = ext->PluginMinorVersion;
        out->description = BoundedText(ext->Description);
        out->about = BoundedText(ext->About);
    }

    // Answers are stored as they come, with no judgement here, so a refusal appears as its raw
    // code.
    for (FFUInt32 cap : kQueriedCaps) out->capabilities.push_back({cap, CallValue(FF_GET_PLUGIN_CAPS, cap)});

    const FFUInt32 count = CallValue(FF_GET_NUM_PARAMETERS, 0);
    // Tested before the limit, so that a refusal gets its own message and is not reported as a
    // huge parameter count.
    if (count == FF_FAIL) return fail("the plug-in does not say how many parameters it has (code 4)");
    if (count > kMaxParams) return fail("the plug-in claims " + std::to_string(count) + " parameters");

    for (FFUInt32 i = 0; i < count; ++i) {
        ParamInfo p;
        p.index = i;
        FFMixed in;
        in.PointerValue = nullptr;
        in.UIntValue = i;
        const FFMixed nameResult = Call(FF_GET_PARAMETER_NAME, in, nullptr);
        if (IsFailedPointer(nameResult))
            return fail("the plug-in gives no name for parameter " + std::to_string(i) + " (code 5)");
        p.name = BoundedText(nameResult.PointerValue);
        p.type = CallValue(FF_GET_PARAMETER_TYPE, i);
        p.defaultValue = BitsToFloat(CallValue(FF_GET_PARAMETER_DEFAULT, i));

        GetRangeStruct range{};
        range.parameterNumber = i;
        // When the plug-in gives no range, hasRange stays false and the zeros in min and max mean
        // nothing.
        if (CallPointer(FF_GET_RANGE, &range) == FF_SUCCESS) {
            p.hasRange = true;
            p.min = range.range.min;
            p.max = range.range.max;
        }

        const FFUInt32 elements = CallValue(FF_GET_NUM_PARAMETER_ELEMENTS, i);
        // The element count is asked for every kind but used only for options. FF_FAIL must be
        // ruled out, since it would otherwise be taken as a number of elements.
        if (p.type == FF_TYPE_OPTION && elements != FF_FAIL && elements <= kMaxOptions) {
            for (FFUInt32 e = 0; e < elements; ++e) {
                // One request, naming parameter and element, serves both the label and the value
                // call.
                GetParameterElementNameStruct element{i, e};
                FFMixed elementIn;
                elementIn.PointerValue = &element;
                const FFMixed labelResult = Call(FF_GET_PARAMETER_ELEMENT_NAME, elementIn, nullptr);
                ParamOptionEntry entry;
                // An unnamed element is kept with an empty label, so that position e in options
                // remains element e of the plug-in.
                entry.label = IsFailedPointer(labelResult) ? std::string() : BoundedText(labelResult.PointerValue);
                entry.value = BitsToFloat(Call(FF_GET_PARAMETER_ELEMENT_VALUE, elementIn, nullptr).UIntValue);
                p.options.push_back(entry);
            }
        }

        // A plug-in that does not answer leaves p.group empty: no group.
        Group(i, &p.group);
        // The instance is asked only if the call without one failed and an instance was given; if
        // both fail, displayName stays empty.
        if (!DisplayName(i, nullptr, &p.displayName) && instance) DisplayName(i, instance, &p.displayName);
        // Added in index order with none skipped, so params[i] describes parameter i.
        out->params.push_back(std::move(p));
    }
    return true;
}

}  // namespace host
