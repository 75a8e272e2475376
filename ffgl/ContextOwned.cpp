// The context check of the owners of GL names, and its one message to the host's log.
#include "ffgl/ContextOwned.h"

#include <atomic>
#include <cstring>
#include <string>

#include "ffgl/FFGLPluginInfo.h"
#include "platform/CurrentContext.h"

namespace ffglex {
namespace {

std::atomic<bool> g_told{false};

void TellHostOnce() {
    if (g_told.exchange(true)) return;
    FFLogCallback log = HostLogCallback();
    if (log == nullptr) return;
    std::string text;
    if (const PluginInfoStruct* info = FFGLRegisteredPluginInfo()) {
        char name[sizeof info->PluginName + 1] = {};
        std::memcpy(name, info->PluginName, sizeof info->PluginName);
        text = std::string(name) + ": ";
    }
    text += "GL objects released while another GL context was current were left to their own context";
    log(&text[0]);
}

}  // namespace

bool MayDeleteNamesOf(void* context) {
    if (context == platform::CurrentGLContext()) return true;
    TellHostOnce();
    return false;
}

}  // namespace ffglex
