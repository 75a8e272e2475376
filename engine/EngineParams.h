// The engine parameters' groups, and the two value mappings the engine applies to its
// parameters every frame: which debris material row `Material` selects, and which internal
// render scale `Render_Scale` picks.
#pragma once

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
