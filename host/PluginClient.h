// The host's side of the FFGL 2.x binary interface: loads a plug-in library, finds its
// exported plugMain (and SetLogCallback), and wraps the calls the host makes in typed helpers.
// Nothing of the plug-in is linked in; only ffgl/FFGLTypes.h is shared.
#pragma once

#include "ffgl/FFGLTypes.h"
#include "host/DynLib.h"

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
    // Codes 0, 13, 10, 4 and per parameter 5, 15, 6, 41, 31/35/36, 51 in that order. Display
    // names are asked without an instance first and, failing that, of instance (if given).
    bool Describe(PluginDescription* out, std::string* error, FFInstanceID instance = nullptr) const;
    // Code 51 alone, for hosts that refresh display names once an instance exists.
    bool DisplayName(FFUInt32 index, FFInstanceID instance, std::string* out) const;
    // Code 2.
    void Deinitialise() const;
    void Unload();

private:
    DynLib lib_;
    FF_Main_FuncPtr main_ = nullptr;
    bool hasLogCallback_ = false;
};

// True when a pointer-returning call failed: null, or FF_FAIL in the integer half.
bool IsFailedPointer(FFMixed result);

}  // namespace host
