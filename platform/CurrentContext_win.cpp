// Windows: hosts give us a WGL context.
#include "platform/CurrentContext.h"

#include <windows.h>

namespace platform {

void* NativeGLContext() { return wglGetCurrentContext(); }

}  // namespace platform
