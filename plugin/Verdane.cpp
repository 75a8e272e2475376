// Verdane's definition: nine parameters of its own ahead of the engine's, the pre-pass
// that stores each leaf cell's direction, and its fragment source handed to the composer.
#include "plugin/Verdane.h"

#include "shaders/ShaderSources.h"

namespace {

// The pre-pass runs at half the render size, but never above 1440 x 720 worth of pixels.
constexpr float kPreScale = 0.5f;
constexpr double kPrePixelBudget = 1036800.0;
// Debris material row that Material "Auto" uses: Leaf Paper.
constexpr int kDefaultMaterial = 2;
// Scope "Person", Mask_Source "Alpha (Kelmatte)".
constexpr int kMaskPreset = 0;
constexpr bool kStudio3D = false;
// natureMain draws nothing where the wide mask and the figure's mask are both below this.
constexpr float kQuietThreshold = 0.002f;
// The wind of main moves a lookup sideways by at most 0.004 + 0.0015 times its height.
constexpr float kWindReachPerHeight = 0.0055f;

RangeStruct Limits(float minimum, float maximum) { return RangeStruct{minimum, maximum}; }

}  // namespace

Verdane::Verdane() {
    using ffglqs::ParamOption;
    using ffglqs::ParamRange;
    AddParam(ParamOption::Create("Palette",
                                 {{"Olive (clip)"}, {"Spring"}, {"Autumn"}, {"Tropical"}, {"Frost"},
                                  {"Neon Jungle"}},
                                 0));
    AddParam(ParamRange::Create("Leaf_Size", 0.06f, Limits(0.02f, 0.3f)));
    AddParam(ParamRange::Create("Density", 1.0f, Limits(0.0f, 1.0f)));
    AddParam(ParamRange::Create("Flowers", 0.25f, Limits(0.0f, 1.0f)));
    AddParam(ParamRange::Create("Spill", 0.5f, Limits(0.0f, 1.0f)));
    AddParam(ParamRange::Create("Ink", 0.35f, Limits(0.0f, 1.0f)));
    AddParam(ParamRange::Create("Sway", 0.5f, Limits(0.0f, 1.0f)));
    AddParam(ParamRange::Create("Sway_Speed", 1.0f, Limits(0.0f, 4.0f)));
    AddParam(ParamRange::Create("Volume_3D", 0.0f, Limits(0.0f, 1.0f)));
    EnablePre(kPreScale, kPrePixelBudget);
    EnableQuietExit(kQuietThreshold, kWindReachPerHeight);
    // Last: the composer looks at the parameters published so far.
    ComposeEffect(shaders::kVerdaneFS, kStudio3D, kDefaultMaterial, kMaskPreset);
}

Verdane::~Verdane() = default;
