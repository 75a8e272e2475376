// dlopen half of the plug-in loader.
#include "host/client/DynLib.h"

#include <dlfcn.h>

namespace host {

bool DynLib::Open(const std::string& path, std::string* error) {
    Close();
    // dlopen treats a name without a slash as a search through the system's library
    // paths; a host loading "QelVerdane.so" means the file in front of it.
    const std::string resolved = path.find('/') == std::string::npos ? "./" + path : path;
    // RTLD_LOCAL keeps one plug-in's symbols from resolving another's.
    handle_ = dlopen(resolved.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        const char* why = dlerror();
        if (error) *error = why ? why : ("cannot load " + path);
        return false;
    }
    return true;
}

void* DynLib::Symbol(const char* name) const {
    if (!handle_ || !name) return nullptr;
    return dlsym(handle_, name);
}

void DynLib::Close() {
    if (handle_) {
        dlclose(handle_);
        handle_ = nullptr;
    }
}

}  // namespace host
