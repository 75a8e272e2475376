// Parameter access by host index and the per-instance entry operations shared by all plug-ins.
#include "ffgl/FFGLPluginManager.h"

#include <cstdio>

CFFGLPluginManager::~CFFGLPluginManager() = default;

ffglqs::Param* CFFGLPluginManager::ParamAt(unsigned int index) const {
    // The pointer is borrowed: params_ keeps the ownership.
    return index < params_.size() ? params_[index].get() : nullptr;
}

CFFGLPlugin::~CFFGLPlugin() = default;

FFResult CFFGLPlugin::SetFloatParameter(unsigned int index, float value) {
    ffglqs::Param* param = ParamAt(index);
    if (param == nullptr) return FF_FAIL;
    // The call is virtual, so an option parameter may store 0 in place of an unusable value, and
    // the host still gets FF_SUCCESS.
    param->SetValue(value);
    return FF_SUCCESS;
}

FFResult CFFGLPlugin::GetFloatParameter(unsigned int index, float* value) const {
    ffglqs::Param* param = ParamAt(index);
    if (param == nullptr || value == nullptr) return FF_FAIL;
    *value = param->GetValue();
    return FF_SUCCESS;
}

const char* CFFGLPlugin::GetParameterDisplay(unsigned int index) {
    ffglqs::Param* param = ParamAt(index);
    if (param == nullptr) return nullptr;
    const float value = param->GetValue();
    if (param->GetType() == FF_TYPE_OPTION) {
        // A stored 1.6 gives 1.6 + 0.5 = 2.1, hence the label of entry 2. An option without
        // entries yields a null label and so an empty text.
        const std::string* label = param->GetElementName(ffglqs::ParamOption::EntryFor(value));
        displayText_ = label != nullptr ? *label : std::string();
    } else {
        char text[32];
        // Very large values, such as 1e30, need more than 31 characters and are cut off at the
        // buffer's end.
        std::snprintf(text, sizeof(text), "%.3f", static_cast<double>(value));
        displayText_ = text;
    }
    return displayText_.c_str();
}

FFResult CFFGLPlugin::Connect() {
    connected_ = true;
    return FF_SUCCESS;
}

FFResult CFFGLPlugin::Disconnect() {
    // Plugin::ProcessOpenGL calls Connect when this flag is false, so a later frame sets it again.
    connected_ = false;
    return FF_SUCCESS;
}
