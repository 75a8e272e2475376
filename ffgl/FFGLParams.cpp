// Parameter objects. Values are stored as given: the range only tells the host what to
// offer, and hosts may rely on out-of-range values reaching the shader unchanged.
#include "ffgl/FFGLParams.h"

#include <cmath>
#include <utility>

namespace ffglqs {

std::shared_ptr<Param> Param::Create(std::string name, float value) {
    return std::make_shared<Param>(std::move(name), FF_TYPE_STANDARD, value);
}

std::shared_ptr<Param> Param::Create(std::string name, FFUInt32 type, float value) {
    return std::make_shared<Param>(std::move(name), type, value);
}

Param::Param(std::string name, FFUInt32 type, float value)
    : name_(std::move(name)), displayName_(name_), type_(type), value_(value), default_(value) {}

void Param::SetDisplayName(const std::string& displayName, bool notifyHost) {
    displayName_ = displayName;
    if (notifyHost) RaiseEvent(FF_EVENT_FLAG_DISPLAY_NAME);
}

void Param::SetVisibility(bool visible, bool notifyHost) {
    visible_ = visible;
    if (notifyHost) RaiseEvent(FF_EVENT_FLAG_VISIBILITY);
}

std::shared_ptr<ParamRange> ParamRange::Create(std::string name, float value, RangeStruct range) {
    return std::make_shared<ParamRange>(std::move(name), value, range);
}

ParamRange::ParamRange(std::string name, float value, RangeStruct range)
    : Param(std::move(name), FF_TYPE_STANDARD, value), range_(range) {}

std::shared_ptr<ParamOption> ParamOption::Create(std::string name, std::vector<Option> options,
                                                 unsigned int defaultIndex) {
    return std::make_shared<ParamOption>(std::move(name), std::move(options), defaultIndex);
}

ParamOption::ParamOption(std::string name, std::vector<Option> options, unsigned int defaultIndex)
    : Param(std::move(name), FF_TYPE_OPTION, defaultIndex < options.size() ? static_cast<float>(defaultIndex) : 0.0f),
      options_(std::move(options)) {}

void ParamOption::SetValue(float value) {
    // The value is stored as the host sent it: a knob or a controller mapped across the
    // entries sends fractions, and each reader rounds to the nearest entry itself. A value
    // whose nearest entry lies beyond the last (and NaN or a negative value) selects entry 0;
    // the comparisons are false for NaN, and nothing is converted to an integer here.
    const float entries = static_cast<float>(options_.size());
    const bool usable = value >= 0.0f && value < entries - 0.5f;
    Param::SetValue(usable ? value : 0.0f);
}

unsigned int ParamOption::EntryFor(float value) {
    // Stored values are finite and in 0..entries - 0.5, so the sum converts safely.
    return value >= 0.0f && value < 4.0e9f ? static_cast<unsigned int>(value + 0.5f) : 0u;
}

RangeStruct ParamOption::GetRange() const {
    const float last = options_.empty() ? 0.0f : static_cast<float>(options_.size() - 1);
    return RangeStruct{0.0f, last};
}

const std::string* ParamOption::GetElementName(unsigned int index) const {
    return index < options_.size() ? &options_[index].name : nullptr;
}

bool ParamOption::GetElementValue(unsigned int index, float* value) const {
    if (index >= options_.size() || value == nullptr) return false;
    *value = static_cast<float>(index);
    return true;
}

}  // namespace ffglqs
