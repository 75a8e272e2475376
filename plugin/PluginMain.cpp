// The plug-in's identity and factory, registered when the library loads.
#include "ffgl/FFGLSDK.h"
#include "plugin/Verdane.h"

namespace {

constexpr unsigned int kApiMajor = 2;
constexpr unsigned int kApiMinor = 1;
constexpr unsigned int kPluginMajor = 1;
constexpr unsigned int kPluginMinor = 0;

const CFFGLPluginInfo kPluginInfo(ffglqs::CreateInstance<Verdane>, "QVRD", "Qel Verdane", kApiMajor,
                                  kApiMinor, kPluginMajor, kPluginMinor, FF_EFFECT, "", "");

}  // namespace
