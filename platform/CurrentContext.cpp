// The current context's identity as the rest of the plug-in sees it: the platform's handle,
// unless a test forces one (see CurrentContext.h).
#include "platform/CurrentContext.h"

#include <atomic>

namespace platform {
namespace {

std::atomic<void*> g_forcedIdentity{nullptr};

}  // namespace

void* CurrentGLContext() {
    void* forced = g_forcedIdentity.load(std::memory_order_relaxed);
    return forced != nullptr ? forced : NativeGLContext();
}

void ForceContextIdentityForTesting(void* identity) { g_forcedIdentity.store(identity); }

}  // namespace platform
