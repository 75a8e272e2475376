// Process-wide registry of shared targets (see SharedTargets.h). No lock: the
// host calls every instance from its render thread; only creation is thread-safe.
#include "engine/SharedTargets.h"

#include <algorithm>
#include <vector>

#include "engine/Targets.h"
#include "platform/CurrentContext.h"

namespace fx {
namespace {

// Made when the library loads, before any host call, and destroyed when it unloads, like
// the set of live instances plugMain keeps: a registry left on the heap would be lost to the
// host's process with every unload of the library. Entries go with their last holder.
std::vector<SharedTarget*> g_registry;

std::vector<SharedTarget*>& Registry() { return g_registry; }

bool Matches(const SharedTarget& e, void* context, int w, int h, GLenum format) {
    return !e.orphaned && e.context == context && e.width == w && e.height == h && e.format == format &&
           e.target.Valid();
}

// A context's address is no proof of the context: a host may destroy one and make the next
// at the same address, where the entry's names are dead or name someone else's objects.
// Before an entry made for another holder is shared, the current context must show its
// framebuffer with its texture attached, at its size and format (state queries only, no
// wait for the GPU; this runs when a holder first acquires, not every frame).
bool AliveInCurrentContext(const SharedTarget& e) {
    const ffglex::RenderTarget& t = e.target;
    if (glIsFramebuffer(t.fbo) != GL_TRUE || glIsTexture(t.texture) != GL_TRUE) {
        return false;
    }
    GLint savedRead = 0, savedTexture = 0;
    glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &savedRead);
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &savedTexture);
    GLint attachedType = GL_NONE, attached = 0;
    glBindFramebuffer(GL_READ_FRAMEBUFFER, t.fbo);
    glGetFramebufferAttachmentParameteriv(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0,
                                          GL_FRAMEBUFFER_ATTACHMENT_OBJECT_TYPE, &attachedType);
    if (attachedType == GL_TEXTURE) {
        glGetFramebufferAttachmentParameteriv(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0,
                                              GL_FRAMEBUFFER_ATTACHMENT_OBJECT_NAME, &attached);
    }
    glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(savedRead));
    if (attachedType != GL_TEXTURE || static_cast<GLuint>(attached) != t.texture) {
        return false;
    }
    GLint w = 0, h = 0, format = 0;
    glBindTexture(GL_TEXTURE_2D, t.texture);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &w);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &h);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &format);
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(savedTexture));
    return w == e.width && h == e.height && static_cast<GLenum>(format) == e.format;
}

// Drops the holder's entry; true when that deleted the target (its last holder).
bool LetGo(SharedTarget*& holder) {
    SharedTarget* e = holder;
    holder = nullptr;
    if (e == nullptr) {
        return false;
    }
    if (--e->references >= 1) {
        return false;
    }
    std::vector<SharedTarget*>& registry = Registry();
    auto it = std::find(registry.begin(), registry.end(), e);
    if (it != registry.end()) {
        registry.erase(it);
    }
    if (e->orphaned) {
        // The names died with their context; a new context at the same address may use
        // the same numbers for objects of its own.
        e->target.fbo = e->target.rbo = e->target.texture = 0;
    }
    e->target.Release();  // in another context than its own, the names are left alone
    delete e;
    return true;
}

}  // namespace

bool AcquireSharedTarget(FrameBindings& frame, SharedTarget*& holder, int w, int h, GLenum format) {
    void* context = platform::CurrentGLContext();
    if (holder != nullptr && Matches(*holder, context, w, h, format)) {
        return true;
    }
    if (LetGo(holder)) {
        frame.Forget();
    }

    std::vector<SharedTarget*>& registry = Registry();
    for (SharedTarget* e : registry) {
        if (Matches(*e, context, w, h, format)) {
            if (!AliveInCurrentContext(*e)) {
                e->orphaned = true;  // left to its holders, who only drop it
                continue;
            }
            ++e->references;
            holder = e;
            return true;
        }
    }

    SharedTarget* made = new SharedTarget();
    made->context = context;
    made->width = w;
    made->height = h;
    made->format = format;
    made->references = 1;
    const bool created = made->target.Create(w, h, format);
    // The depth buffer lets the main pass skip pixels marked quiet in a picture target; a
    // target without one still serves, the main pass then runs everywhere.
    if (created && format == GL_RGBA8) {
        AttachDepth(made->target);
    }
    frame.Forget();
    if (!created) {
        made->target.Release();
        delete made;
        return false;
    }
    registry.push_back(made);
    holder = made;
    return true;
}

void ReleaseSharedTarget(SharedTarget*& holder) { LetGo(holder); }

void ReleaseSharedTarget(FrameBindings& frame, SharedTarget*& holder) {
    if (LetGo(holder)) {
        frame.Forget();
    }
}

std::size_t SharedTargetCount() { return Registry().size(); }

}  // namespace fx
