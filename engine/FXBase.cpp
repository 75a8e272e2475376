// FXBase, parameter half: the engine defaults, the engine settings an effect can switch
// on, and ComposeEffect, which appends the engine parameters and composes the programs.
#include "engine/FXBase.h"

#include <algorithm>
#include <memory>

#include "diag/TripCounts.h"
#include "engine/Compose.h"
#include "engine/EngineParams.h"

namespace {

using ffglqs::ParamOption;
using ffglqs::ParamRange;

// Largest echo ring the engine keeps.
constexpr int kMaxHistoryCount = 4;

std::shared_ptr<ParamRange> Range(const fx::RangeParamSpec& spec) {
    return ParamRange::Create(spec.name, spec.value, RangeStruct{spec.minimum, spec.maximum});
}

// Works on its own copy, so the parameter's name, which lookups go by, keeps its underscores:
// Motion_Sens is shown as Motion Sens.
std::string DisplayNameFor(std::string name) {
    std::replace(name.begin(), name.end(), '_', ' ');
    return name;
}

}  // namespace

FXBase::FXBase() {
    // The engine reads one input; set again here whatever the SDK base chose.
    SetMinInputs(1);
    SetMaxInputs(1);
    // One record of what failed: debris programs that did not compile are kept there too.
    debris.UseFailureRecord(&failures);
}

FXBase::~FXBase() = default;

void FXBase::EnablePre(float scale, double pixelBudget, int fixedWidth, int fixedHeight) {
    preOn = true;
    preScale = scale;
    prePixelBudget = pixelBudget;
    preFixedSize.width = fixedWidth;
    preFixedSize.height = fixedHeight;
}

void FXBase::EnableState(float scale, int iterations) {
    stateOn = true;
    stateScale = scale;
    stateIterations = iterations;
}

// An out-of-range count is clamped, not refused: 6 is stored as 4 and -1 as 0, which is also the
// field's default.
void FXBase::EnableHistory(int count, float scale, float delay) {
    historyCount = std::clamp(count, 0, kMaxHistoryCount);
    historyScale = scale;
    historyDelay = delay;
}

void FXBase::EnableCellTable() { cellTableOn = true; }

fx::CellTableLayout FXBase::CellTableLayoutFor(double) const {
    fx::CellTableLayout layout;
    layout.size = fx::Size2{1, 1};
    return layout;
}

void FXBase::EnableQuietExit(float threshold, float reachPerHeight) {
    quietExitOn = true;
    quietThreshold = threshold;
    quietReach = reachPerHeight;
}

void FXBase::DefineShaderNumber(const std::string& name, float value) { effectNumbers_.emplace_back(name, value); }

void FXBase::ComposeEffect(const std::string& effectSource, bool studio3D, int defaultMaterialArg, int maskPreset) {
    defaultMaterial = fx::ClampMaterialRow(defaultMaterialArg);

    // An effect with its own motion sensitivity runs its own motion logic.
    if (!GetParam(fx::kMotionSensParam.name)) {
        AddParam(
            ParamOption::Create(fx::kMotionModeParam.name, {{"No Motion"}, {"Motion"}}, fx::kMotionModeParam.value),
            fx::kGroupMotion);
        AddParam(Range(fx::kMotionParam), fx::kGroupMotion);
        AddParam(Range(fx::kMotionSensParam), fx::kGroupMotion);
        AddParam(Range(fx::kMotionDecayParam), fx::kGroupMotion);
        motionRevealOn = true;
        motionHistoryOn = true;
    }

    // An effect that mentions body velocity or inertia handles lag itself.
    genericInertiaOn =
        effectSource.find("bodyVel") == std::string::npos && effectSource.find("inertia") == std::string::npos;

    make3DOn = studio3D;
    if (studio3D) AddParam(Range(fx::kStudio3DParam), fx::kGroupLook);

    AddParam(Range(fx::kDebrisParam), fx::kGroupDebris);
    AddParam(Range(fx::kCollideParam), fx::kGroupDebris);
    AddParam(Range(fx::kGroundParam), fx::kGroupDebris);
    AddParam(ParamOption::Create(fx::kMaterialParam.name,
                                 {{"None"},
                                  {"Auto"},
                                  {"Fragment"},
                                  {"Solid"},
                                  {"Leaf Paper"},
                                  {"Water"},
                                  {"Viscous"},
                                  {"Gas Fire"},
                                  {"Light"},
                                  {"Sparks"},
                                  {"Sand Dust"},
                                  {"Digital"}},
                                 fx::kMaterialParam.value),
             fx::kGroupDebris);
    // Inertia sits with the figure: it is how the effect follows the figure's movement.
    AddParam(Range(fx::kEdgeSmoothParam), fx::kGroupFigure);
    AddParam(Range(fx::kInertiaParam), fx::kGroupFigure);
    AddParam(ParamOption::Create(fx::kScopeParam.name, {{"Full Frame"}, {"Person"}},
                                 maskPreset == 2 ? fx::kScopeFullFrame : fx::kScopeParam.value),
             fx::kGroupFigure);
    AddParam(ParamOption::Create(fx::kMaskSourceParam.name, {{"Alpha (Kelmatte)"}, {"Luma Key"}},
                                 maskPreset == 1 ? fx::kMaskSourceLumaKey : fx::kMaskSourceParam.value),
             fx::kGroupFigure);
    AddParam(Range(fx::kLumaKeyParam), fx::kGroupFigure);
    AddParam(ParamOption::Create(fx::kRenderScaleParam.name, {{"Auto"}, {"Full"}, {"75%"}, {"50%"}},
                                 fx::kRenderScaleParam.value),
             fx::kGroupOutput);

    for (const auto& param : Params()) param->SetDisplayName(DisplayNameFor(param->GetName()));
    // Every parameter the frame reads is looked up now, once: no parameter is published later.
    engineParams.Resolve(Params());

    fx::ComposeInputs in;
    in.effectSource = effectSource;
    in.genericInertia = genericInertiaOn;
    in.make3D = studio3D;
    in.motionReveal = motionRevealOn;
    in.brand = brandOverlayOn;
    in.quietExit = quietExitOn;
    in.preOn = preOn;
    in.stateOn = stateOn;
    in.cellTableOn = cellTableOn;
    // The trip-count diagnostic measures the main programs composed for it.
    tripCountsOn = diag::TripCountsOn();
    in.tripCounts = tripCountsOn;
    in.numbers = effectNumbers_;
    fx::ComposedPrograms programs = fx::ComposePrograms(in);
    fragmentShaderCode = std::move(programs.mainSource);
    preSource = std::move(programs.preSource);
    stateSource = std::move(programs.stateSource);
    cellTableSource = std::move(programs.cellTableSource);
    cutMainSource = std::move(programs.cutMainSource);
}
