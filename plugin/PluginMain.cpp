// The plug-in's identity and factory, registered when the library loads.
#include "ffgl/FFGLSDK.h"
#include "plugin/Verdane.h"

#include "QvVersion.h"

namespace {

constexpr unsigned int kApiMajor = 2;
constexpr unsigned int kApiMinor = 1;
// The release's major and minor number (1.0 for 1.0.x): hosts show it beside the name.
constexpr unsigned int kPluginMajor = qv::kVersionMajor;
constexpr unsigned int kPluginMinor = qv::kVersionMinor;

const CFFGLPluginInfo kPluginInfo(ffglqs::CreateInstance<Verdane>, "QVRD", "Qel Verdane", kApiMajor, kApiMinor,
                                  kPluginMajor, kPluginMinor, FF_EFFECT, "", "");

}  // namespace
