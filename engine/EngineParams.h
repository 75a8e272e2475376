// The engine parameters: their groups, names, limits and defaults (each written once, here),
// the typed handles the frame reads them through (resolved once, when the effect is
// composed), and the two value mappings the engine applies to them every frame: which debris
// material row `Material` selects, and which internal render scale `Render_Scale` picks.
#pragma once

#include <memory>
#include <vector>

#include "ffgl/FFGLParams.h"

namespace fx {

// The groups hosts show the engine's parameters under (Studio_3D in Look, the motion set in
// Motion, Debris to Material in Debris, Edge_Smooth to Luma_Key in Figure, Render_Scale in
// Output). An effect parameter that belongs with them names the same group, so that it reads
// as one heading wherever the two meet.
constexpr char kGroupLook[] = "Look";
constexpr char kGroupMotion[] = "Motion";
constexpr char kGroupDebris[] = "Debris";
constexpr char kGroupFigure[] = "Figure";
constexpr char kGroupOutput[] = "Output";

// A range parameter of the engine as hosts see it: name, limits and default.
struct RangeParamSpec {
    const char* name;
    float minimum;
    float maximum;
    float value;
};
// An option parameter of the engine: name and the entry it starts at (its entries' labels are
// listed where ComposeEffect publishes it).
struct OptionParamSpec {
    const char* name;
    unsigned int value;
};

// The engine parameters, in the order ComposeEffect publishes them behind the effect's own.
// Motion: published unless the effect has a Motion_Sens of its own.
constexpr OptionParamSpec kMotionModeParam{"Motion_Mode", 0};  // "No Motion"
constexpr RangeParamSpec kMotionParam{"Motion", 0.0f, 1.0f, 1.0f};
constexpr RangeParamSpec kMotionSensParam{"Motion_Sens", 0.0f, 1.0f, 0.6f};
constexpr RangeParamSpec kMotionDecayParam{"Motion_Decay", 0.0f, 0.99f, 0.92f};
// Look: published for an effect composed with studio3D.
constexpr RangeParamSpec kStudio3DParam{"Studio_3D", 0.0f, 1.0f, 0.0f};
// Debris.
constexpr RangeParamSpec kDebrisParam{"Debris", 0.0f, 1.0f, 0.35f};
constexpr RangeParamSpec kCollideParam{"Collide", 0.0f, 1.0f, 1.0f};
constexpr RangeParamSpec kGroundParam{"Ground", 0.0f, 1.0f, 1.0f};
constexpr OptionParamSpec kMaterialParam{"Material", 0};  // "None"
// Figure. Scope and Mask_Source start where the effect's mask preset says: preset 2 at
// "Full Frame", preset 1 at "Luma Key", the defaults here otherwise.
constexpr RangeParamSpec kEdgeSmoothParam{"Edge_Smooth", 0.0f, 1.0f, 0.8f};
constexpr RangeParamSpec kInertiaParam{"Inertia", 0.0f, 2.0f, 1.0f};
constexpr unsigned int kScopeFullFrame = 0;
constexpr OptionParamSpec kScopeParam{"Scope", 1};  // "Person"
constexpr unsigned int kMaskSourceLumaKey = 1;
constexpr OptionParamSpec kMaskSourceParam{"Mask_Source", 0};  // "Alpha (Kelmatte)"
constexpr RangeParamSpec kLumaKeyParam{"Luma_Key", 0.0f, 1.0f, 0.12f};
// Output.
constexpr OptionParamSpec kRenderScaleParam{"Render_Scale", 0};  // "Auto"
// Not the engine's: an effect with an echo ring may publish it to set the ring's delay.
constexpr char kDelayParamName[] = "Delay";

// One parameter the frame reads, found by name once. Unresolved (the effect does not
// publish it), it reads as its fallback, the parameter's default.
class EngineParam {
public:
    explicit EngineParam(float fallback = 0.0f) : fallback_(fallback) {}
    explicit EngineParam(const RangeParamSpec& spec) : fallback_(spec.value) {}
    explicit EngineParam(const OptionParamSpec& spec) : fallback_(static_cast<float>(spec.value)) {}

    float Value() const { return param_ != nullptr ? param_->GetValue() : fallback_; }
    bool Published() const { return param_ != nullptr; }
    // The first published parameter of this name (the one a host's value for the name
    // reaches the shaders through), or none.
    void Resolve(const std::vector<std::shared_ptr<ffglqs::Param>>& published, const char* name);

private:
    std::shared_ptr<ffglqs::Param> param_;
    float fallback_;
};

// The handles of every parameter the frame reads, resolved together by ComposeEffect once
// it has published the engine's parameters.
struct EngineParams {
    EngineParam motionMode{kMotionModeParam};
    EngineParam motion{kMotionParam};
    EngineParam motionSens{kMotionSensParam};
    EngineParam motionDecay{kMotionDecayParam};
    EngineParam debris{kDebrisParam};
    EngineParam collide{kCollideParam};
    EngineParam ground{kGroundParam};
    EngineParam material{kMaterialParam};
    EngineParam edgeSmooth{kEdgeSmoothParam};
    EngineParam inertia{kInertiaParam};
    EngineParam scope{kScopeParam};
    EngineParam maskSource{kMaskSourceParam};
    EngineParam lumaKey{kLumaKeyParam};
    EngineParam renderScale{kRenderScaleParam};
    EngineParam delay;

    void Resolve(const std::vector<std::shared_ptr<ffglqs::Param>>& published);
};

// Rows of the debris material table.
constexpr int kMaterialRowCount = 10;

// defaultMaterial as ComposeEffect stores it: clamped to the rows that exist.
int ClampMaterialRow(int row);

// `Material` rounded: 0 "None" -> -1 (no debris); 1 "Auto" -> defaultMaterial; m >= 2 ->
// row m - 2; the row clamped to 0..9.
int ResolveMaterialRow(float materialValue, int defaultMaterial);

// Render scale factor for a W x H host viewport. `present` is false when the effect does
// not publish Render_Scale, which then counts as "Auto".
float RenderScaleFor(float renderScaleValue, bool present, int width, int height);

}  // namespace fx
