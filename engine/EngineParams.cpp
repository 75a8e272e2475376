// The engine parameters' handles, and the value mappings of Material and Render_Scale.
#include "engine/EngineParams.h"

#include <cmath>

namespace fx {
namespace {

// 3840 x 2160: "Auto" keeps about this many pixels on larger outputs.
constexpr double kAutoPixelTarget = 8294400.0;
// The automatic factor must drop below this before it is used, so outputs a little above
// 4K still render at full size.
constexpr double kAutoScaleThreshold = 0.92;
constexpr float kScaleFull = 1.0f;
constexpr float kScale75 = 0.75f;
constexpr float kScale50 = 0.5f;
// Option values never come near this; beyond it (or NaN) a value selects the first entry.
constexpr float kLargestIndex = 1.0e6f;

// Nearest integer, halves away from zero; unusable values count as 0.
int RoundIndex(float value) {
    if (!(std::fabs(value) < kLargestIndex)) return 0;
    return static_cast<int>(std::lround(value));
}

}  // namespace

void EngineParam::Resolve(const std::vector<std::shared_ptr<ffglqs::Param>>& published, const char* name) {
    param_ = nullptr;
    for (const auto& param : published) {
        if (param && param->GetName() == name) {
            param_ = param;
            return;
        }
    }
}

void EngineParams::Resolve(const std::vector<std::shared_ptr<ffglqs::Param>>& published) {
    motionMode.Resolve(published, kMotionModeParam.name);
    motion.Resolve(published, kMotionParam.name);
    motionSens.Resolve(published, kMotionSensParam.name);
    motionDecay.Resolve(published, kMotionDecayParam.name);
    debris.Resolve(published, kDebrisParam.name);
    collide.Resolve(published, kCollideParam.name);
    ground.Resolve(published, kGroundParam.name);
    material.Resolve(published, kMaterialParam.name);
    edgeSmooth.Resolve(published, kEdgeSmoothParam.name);
    inertia.Resolve(published, kInertiaParam.name);
    scope.Resolve(published, kScopeParam.name);
    maskSource.Resolve(published, kMaskSourceParam.name);
    lumaKey.Resolve(published, kLumaKeyParam.name);
    renderScale.Resolve(published, kRenderScaleParam.name);
    delay.Resolve(published, kDelayParamName);
}

int ClampMaterialRow(int row) {
    if (row < 0) return 0;
    if (row > kMaterialRowCount - 1) return kMaterialRowCount - 1;
    return row;
}

int ResolveMaterialRow(float materialValue, int defaultMaterial) {
    const int m = RoundIndex(materialValue);
    if (m <= 0) return -1;  // "None"
    if (m == 1) return ClampMaterialRow(defaultMaterial);
    return ClampMaterialRow(m - 2);
}

float RenderScaleFor(float renderScaleValue, bool present, int width, int height) {
    const int k = present ? RoundIndex(renderScaleValue) : 0;
    switch (k) {
        case 1: return kScaleFull;
        case 2: return kScale75;
        case 3: return kScale50;
        default: break;
    }
    const double pixels = static_cast<double>(width) * static_cast<double>(height);
    if (pixels > 1.0) {
        const double s = std::sqrt(kAutoPixelTarget / pixels);
        if (s < kAutoScaleThreshold) return static_cast<float>(s);
    }
    return kScaleFull;
}

}  // namespace fx
