// The one registered plug-in identity of this library.
#include "ffgl/FFGLPluginInfo.h"

#include <cstring>

namespace {

// Constant-initialised, so it is null before any static constructor runs.
const CFFGLPluginInfo* g_registered = nullptr;

// Copies at most `size` characters, padding with NUL: hosts read these fields unterminated.
void CopyFixed(char* destination, size_t size, const char* text) {
    // Filling the whole field first supplies the padding, and a null text leaves the field
    // entirely NUL.
    std::memset(destination, 0, size);
    if (text == nullptr) return;
    const size_t length = std::strlen(text);
    // With the 16-byte name field, a 20-character name keeps its first 16 characters and no
    // terminator, while a 5-character name is followed by 11 NULs.
    std::memcpy(destination, text, length < size ? length : size);
}

}  // namespace

CFFGLPluginInfo::CFFGLPluginInfo(FPCREATEINSTANCEGL factory, const char* uniqueID, const char* name,
                                 unsigned int apiMajor, unsigned int apiMinor, unsigned int pluginMajor,
                                 unsigned int pluginMinor, unsigned int pluginType, const char* description,
                                 const char* about, unsigned int extendedDataSize, void* extendedDataBlock)
    : factory_(factory),
      info_{},
      extended_{},
      description_(description != nullptr ? description : ""),
      about_(about != nullptr ? about : "") {
    info_.APIMajorVersion = apiMajor;
    info_.APIMinorVersion = apiMinor;
    CopyFixed(info_.PluginUniqueID, sizeof(info_.PluginUniqueID), uniqueID);
    CopyFixed(info_.PluginName, sizeof(info_.PluginName), name);
    info_.PluginType = pluginType;
    extended_.PluginMajorVersion = pluginMajor;
    extended_.PluginMinorVersion = pluginMinor;
    extended_.Description = description_.c_str();
    extended_.About = about_.c_str();
    extended_.FreeFrameExtendedDataSize = extendedDataSize;
    extended_.FreeFrameExtendedDataBlock = extendedDataBlock;
    g_registered = this;
}

CFFGLPluginInfo::~CFFGLPluginInfo() {
    // An object that has since been replaced must not unregister its successor, so it clears the
    // pointer only if it is still the registered one.
    if (g_registered == this) g_registered = nullptr;
}

const PluginInfoStruct* FFGLRegisteredPluginInfo() {
    return g_registered != nullptr ? g_registered->GetPluginInfo() : nullptr;
}

const CFFGLPluginInfo* FFGLRegisteredPlugin() { return g_registered; }
