// Verdane's definition: nine parameters of its own (in the groups Leaves, Wind and Look)
// ahead of the engine's, the pre-pass that stores each leaf cell's direction, and its
// fragment source handed to the composer.
#include "plugin/Verdane.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <string>

#include "engine/EngineParams.h"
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
// The wind of main: two waves that move a lookup sideways by at most their sum times its
// height.
constexpr float kWindSway = 0.004f;
constexpr float kWindRipple = 0.0015f;
constexpr float kWindReachPerHeight = kWindSway + kWindRipple;
// The leaf shader's cell table (see VerdaneFS): per layer, cells over 1.1 picture heights
// and, for the finest layer, widths, each with a margin of 8 cells; the layers' cells are
// Leaf_Size times these. Below the smallest Leaf_Size (or for a value that is no number)
// the table stays at that size, and its layout is not whole. The table starts 0.05 of the
// picture before its edges: the wrapper's inertia shift (0.02 times Inertia) and the wind
// stay inside that up to the largest Inertia offered.
constexpr double kLayerCell[4] = {1.0, 0.75, 0.55, 0.5};
constexpr double kTableReach = 1.1;
constexpr int kTableMargin = 8;
constexpr double kSmallestTableLeaf = 0.02;
constexpr float kLargestTableInertia = 2.0f;
constexpr float kLeafSizeDefault = 0.06f;

RangeStruct Limits(float minimum, float maximum) { return RangeStruct{minimum, maximum}; }

// The groups of the effect's own parameters; Volume_3D shares the engine's Look.
constexpr char kGroupLeaves[] = "Leaves";
constexpr char kGroupWind[] = "Wind";

}  // namespace

Verdane::Verdane() {
    using ffglqs::ParamOption;
    using ffglqs::ParamRange;
    AddParam(ParamOption::Create(
                 "Palette", {{"Olive (clip)"}, {"Spring"}, {"Autumn"}, {"Tropical"}, {"Frost"}, {"Neon Jungle"}}, 0),
             kGroupLeaves);
    AddParam(ParamRange::Create("Leaf_Size", kLeafSizeDefault, Limits(0.02f, 0.3f)), kGroupLeaves);
    AddParam(ParamRange::Create("Density", 1.0f, Limits(0.0f, 1.0f)), kGroupLeaves);
    AddParam(ParamRange::Create("Flowers", 0.25f, Limits(0.0f, 1.0f)), kGroupLeaves);
    AddParam(ParamRange::Create("Spill", 0.5f, Limits(0.0f, 1.0f)), kGroupLeaves);
    AddParam(ParamRange::Create("Ink", 0.35f, Limits(0.0f, 1.0f)), kGroupLeaves);
    AddParam(ParamRange::Create("Sway", 0.5f, Limits(0.0f, 1.0f)), kGroupWind);
    AddParam(ParamRange::Create("Sway_Speed", 1.0f, Limits(0.0f, 4.0f)), kGroupWind);
    AddParam(ParamRange::Create("Volume_3D", 0.0f, Limits(0.0f, 1.0f)), fx::kGroupLook);
    EnablePre(kPreScale, kPrePixelBudget);
    EnableQuietExit(kQuietThreshold, kWindReachPerHeight);
    EnableCellTable();
    DefineShaderNumber("QUIET_THRESHOLD", kQuietThreshold);
    DefineShaderNumber("WIND_SWAY", kWindSway);
    DefineShaderNumber("WIND_RIPPLE", kWindRipple);
    for (int layer = 1; layer < 4; ++layer) {
        DefineShaderNumber("LAYER_CELL_" + std::to_string(layer), static_cast<float>(kLayerCell[layer]));
    }
    // Last: the composer looks at the parameters published so far.
    ComposeEffect(shaders::kVerdaneFS, kStudio3D, kDefaultMaterial, kMaskPreset);
    leafSize_ = GetParam("Leaf_Size");
}

Verdane::~Verdane() = default;

fx::CellTableLayout Verdane::CellTableLayoutFor(double aspect) const {
    const float value = leafSize_ ? leafSize_->GetValue() : kLeafSizeDefault;
    const double leaf = value >= kSmallestTableLeaf ? static_cast<double>(value) : kSmallestTableLeaf;
    const double wide = std::isfinite(aspect) && aspect > 0.0 ? aspect : 1.0;
    fx::CellTableLayout layout;
    int start = 0;
    for (int layer = 0; layer < 4; ++layer) {
        const double rows = std::ceil(kTableReach / (leaf * kLayerCell[layer])) + kTableMargin;
        layout.bandStart[layer] = static_cast<float>(start);
        layout.bandRows[layer] = static_cast<float>(rows);
        start += static_cast<int>(rows);
    }
    // The columns the picture needs; a strip may need more than the widest table has, and
    // the engine then cuts the layout.
    const double columns = std::ceil(kTableReach * wide / (leaf * kLayerCell[3])) + kTableMargin;
    layout.size = fx::Size2{static_cast<int>(std::min(columns, static_cast<double>(INT_MAX))), start};
    // A host may send values past the offered ranges. A value that is no number keeps the
    // usual program, as before.
    const float inertia = engineParams.inertia.Value();
    layout.whole = !(value < static_cast<float>(kSmallestTableLeaf)) && !(inertia > kLargestTableInertia);
    return layout;
}
