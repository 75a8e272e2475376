// Umbrella header of our FFGL 2.x layer: everything an effect or the engine needs to
// talk to the host (plug-in classes, parameters, program object, targets, scopes, quad).
#pragma once

#include <GL/glew.h>

#include "ffgl/FFGLTypes.h"
#include "ffgl/FFGLParams.h"
#include "ffgl/FFGLPluginInfo.h"
#include "ffgl/FFGLPluginManager.h"
#include "ffgl/FFGLQuickstart.h"
#include "ffgl/FFGLScreenQuad.h"
#include "ffgl/FFGLShader.h"
#include "ffgl/RenderTarget.h"
#include "ffgl/Scoped.h"
