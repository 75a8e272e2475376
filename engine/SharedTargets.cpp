// Process-wide registry of shared RGBA8 targets (see SharedTargets.h). No lock: the
// host calls every instance from its render thread; only creation is thread-safe.
#include "engine/SharedTargets.h"

#include <algorithm>
#include <vector>

#include "platform/CurrentContext.h"

namespace fx {
namespace {

// Made when the library loads, before any host call, and destroyed when it unloads, like
// the set of live instances plugMain keeps: a registry left on the heap would be lost to the
// host's process with every unload of the library. Entries go with their last holder.
std::vector<SharedTarget*> g_registry;

std::vector<SharedTarget*>& Registry()
{
    return g_registry;
}

bool Matches(const SharedTarget& e, void* context, int w, int h)
{
    return e.context == context && e.width == w && e.height == h && e.format == GL_RGBA8 &&
           e.target.Valid();
}

}  // namespace

bool AcquireSharedTarget(SharedTarget*& holder, int w, int h)
{
    void* context = platform::CurrentGLContext();
    if (holder != nullptr && Matches(*holder, context, w, h)) {
        return true;
    }
    ReleaseSharedTarget(holder);

    std::vector<SharedTarget*>& registry = Registry();
    for (SharedTarget* e : registry) {
        if (Matches(*e, context, w, h)) {
            ++e->references;
            holder = e;
            return true;
        }
    }

    SharedTarget* made = new SharedTarget();
    made->context = context;
    made->width = w;
    made->height = h;
    made->format = GL_RGBA8;
    made->references = 1;
    if (!made->target.Create(w, h, GL_RGBA8)) {
        made->target.Release();
        delete made;
        return false;
    }
    registry.push_back(made);
    holder = made;
    return true;
}

void ReleaseSharedTarget(SharedTarget*& holder)
{
    SharedTarget* e = holder;
    holder = nullptr;
    if (e == nullptr) {
        return;
    }
    if (--e->references >= 1) {
        return;
    }
    std::vector<SharedTarget*>& registry = Registry();
    auto it = std::find(registry.begin(), registry.end(), e);
    if (it != registry.end()) {
        registry.erase(it);
    }
    e->target.Release();
    delete e;
}

std::size_t SharedTargetCount()
{
    return Registry().size();
}

}  // namespace fx
