// The host's side of the FFGL 2.x binary interface: loads a plug-in library, finds its
// exported plugMain (and SetLogCallback), and wraps the calls the host makes in typed helpers.
// Nothing of the plug-in is linked in; only ffgl/FFGLTypes.h is shared.
#pragma once

#include "ffgl/FFGLTypes.h"
#include "host/client/DynLib.h"

#include <string>
#include <vector>

namespace host {

struct ParamOptionEntry {
    std::string label;
    float value = 0.0f;
};

struct ParamInfo {
    FFUInt32 index = 0;
    std::string name;
    std::string displayName;  // empty when the plug-in does not answer code 51
    std::string group;        // code 50; empty when the plug-in names none or does not answer
    FFUInt32 type = 0;
    float defaultValue = 0.0f;
    bool hasRange = false;
    float min = 0.0f, max = 0.0f;
    std::vector<ParamOptionEntry> options;  // code 31/35/36; empty for non-option kinds
};

struct Capability {
    FFUInt32 code = 0;
    FFUInt32 answer = 0;
};

struct PluginDescription {
    std::string uniqueId;  // up to 4 characters
    std::string name;      // up to 16 characters
    FFUInt32 apiMajor = 0, apiMinor = 0, type = 0;
    bool hasExtendedInfo = false;
    FFUInt32 versionMajor = 0, versionMinor = 0;
    std::string description, about;
    std::vector<Capability> capabilities;
    std::vector<ParamInfo> params;
};

// Short readable name of an FFGL parameter type code ("range", "option", "boolean" ...).
const char* ParamKindName(FFUInt32 type);
// Short readable name of an FFGL plug-in type code.
const char* PluginTypeName(FFUInt32 type);

// Hosts fold consecutive parameters of one group under the group's name. The heading that a
// parameter of `group` starts when it is listed after one of `previous` ("" for the first):
// the group's name when the group changes, kUngroupedHeading when a parameter without a group
// follows a grouped one (so that it is not read as part of that group), and "" for none.
constexpr const char* kUngroupedHeading = "Without a group";
std::string GroupHeading(const std::string& previous, const std::string& group);

class PluginClient {
public:
    // Opens the library and finds plugMain; hands the host's log function to
    // SetLogCallback when the plug-in exports it.
    bool Load(const std::string& path, std::string* error);
    // Speaks to a plugMain linked into this process (tests of the plug-in layer); nothing is
    // loaded, and no log function is handed over.
    void Attach(FF_Main_FuncPtr main);
    bool Loaded() const { return main_ != nullptr; }
    bool HasSetLogCallback() const { return hasLogCallback_; }

    FFMixed Call(FFUInt32 code, FFMixed input, FFInstanceID instance) const;
    FFUInt32 CallValue(FFUInt32 code, FFUInt32 input, FFInstanceID instance = nullptr) const;
    FFUInt32 CallPointer(FFUInt32 code, void* input, FFInstanceID instance = nullptr) const;

    // Code 34.
    bool Initialise() const;
    // Codes 0, 13, 10, 4 and per parameter 5, 15, 6, 41, 31/35/36, 50, 51 in that order.
    // Display names are asked without an instance first and, failing that, of instance (if
    // given); groups only without one, as they belong to the plug-in, not to an instance.
    bool Describe(PluginDescription* out, std::string* error, FFInstanceID instance = nullptr) const;
    // Code 51 alone, for hosts that refresh display names once an instance exists.
    bool DisplayName(FFUInt32 index, FFInstanceID instance, std::string* out) const;
    // Code 50 alone. False when the plug-in does not answer it (plug-ins older than the
    // call fail it, or fail every code they do not know).
    bool Group(FFUInt32 index, std::string* out) const;
    // Code 2.
    void Deinitialise() const;
    void Unload();

private:
    // A get-string call (50, 51) into a cleared buffer of the host's.
    bool ParamText(FFUInt32 code, FFUInt32 index, FFInstanceID instance, std::string* out) const;

    DynLib lib_;
    FF_Main_FuncPtr main_ = nullptr;
    bool hasLogCallback_ = false;
};

// True when a pointer-returning call failed: null, or FF_FAIL in the integer half.
bool IsFailedPointer(FFMixed result);

}  // namespace host
