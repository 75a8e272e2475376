// Registration of the plug-in's identity and factory: one static CFFGLPluginInfo object
// in the plug-in's own source, built when the library loads, before any host call.
#pragma once

#include <new>
#include <string>

#include "ffgl/FFGLPluginManager.h"
#include "ffgl/FFGLTypes.h"

// Makes one instance; FF_SUCCESS with *instance set, or FF_FAIL.
typedef FFResult (*FPCREATEINSTANCEGL)(CFFGLPlugin** instance);

class CFFGLPluginInfo {
public:
    // The identifier keeps at most 4 characters and the name at most 16 (no terminator).
    CFFGLPluginInfo(FPCREATEINSTANCEGL factory, const char* uniqueID, const char* name, unsigned int apiMajor,
                    unsigned int apiMinor, unsigned int pluginMajor, unsigned int pluginMinor, unsigned int pluginType,
                    const char* description, const char* about, unsigned int extendedDataSize = 0,
                    void* extendedDataBlock = nullptr);
    ~CFFGLPluginInfo();
    CFFGLPluginInfo(const CFFGLPluginInfo&) = delete;
    CFFGLPluginInfo& operator=(const CFFGLPluginInfo&) = delete;

    const PluginInfoStruct* GetPluginInfo() const { return &info_; }
    const PluginExtendedInfoStruct* GetPluginExtendedInfo() const { return &extended_; }
    FPCREATEINSTANCEGL GetFactory() const { return factory_; }

private:
    FPCREATEINSTANCEGL factory_;
    PluginInfoStruct info_;
    PluginExtendedInfoStruct extended_;
    std::string description_;
    std::string about_;
};

// The registered identity, or null when the library registered none.
const PluginInfoStruct* FFGLRegisteredPluginInfo();
const CFFGLPluginInfo* FFGLRegisteredPlugin();

namespace ffglqs {

// Factory for CFFGLPluginInfo: constructs a T, reporting failure instead of throwing.
template <class T>
FFResult CreateInstance(CFFGLPlugin** instance) {
    if (instance == nullptr) return FF_FAIL;
    try {
        *instance = new T();
    } catch (...) {
        *instance = nullptr;
        return FF_FAIL;
    }
    return FF_SUCCESS;
}

}  // namespace ffglqs

namespace ffglex {
// The log function the host handed over with SetLogCallback, or null.
FFLogCallback HostLogCallback();
// Test seam for driving plugMain without a GL context: an instance made as the instantiate
// call makes it (factory, parameters at their defaults) and answered as live, but without
// the GL set-up. It never becomes GL ready: its process calls fail, and de-instantiating it
// releases nothing. Null when the factory fails.
FFInstanceID InstantiateWithoutGLForTest();
}  // namespace ffglex
