// History textures of the frame pipeline (see Targets.h).
#include "engine/Targets.h"

#include "ffgl/Scoped.h"

namespace fx {

bool TargetPair::Create(int w, int h, GLenum format)
{
    Release();
    if (!member[0].Create(w, h, format)) {
        return false;
    }
    return member[1].Create(w, h, format);
}

void TargetPair::Release()
{
    member[0].Release();
    member[1].Release();
}

void ClearTarget(const ffglex::RenderTarget& target)
{
    if (!target.Valid()) {
        return;
    }
    static const GLfloat kTransparent[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    ffglex::ScopedFBOBinding bind(target.fbo);
    glClearBufferfv(GL_COLOR, 0, kTransparent);
}

}  // namespace fx
