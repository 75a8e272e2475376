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

std::shared_ptr<ParamRange> Range(const char* name, float minimum, float maximum, float value) {
    return ParamRange::Create(name, value, RangeStruct{minimum, maximum});
}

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
    debris.UseFailureRecord(&pipe.failures);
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
    if (!GetParam("Motion_Sens")) {
        AddParam(ParamOption::Create("Motion_Mode", {{"No Motion"}, {"Motion"}}, 0), fx::kGroupMotion);
        AddParam(Range("Motion", 0.0f, 1.0f, 1.0f), fx::kGroupMotion);
        AddParam(Range("Motion_Sens", 0.0f, 1.0f, 0.6f), fx::kGroupMotion);
        AddParam(Range("Motion_Decay", 0.0f, 0.99f, 0.92f), fx::kGroupMotion);
        motionRevealOn = true;
        motionHistoryOn = true;
    }

    // An effect that mentions body velocity or inertia handles lag itself.
    genericInertiaOn =
        effectSource.find("bodyVel") == std::string::npos && effectSource.find("inertia") == std::string::npos;

    make3DOn = studio3D;
    if (studio3D) AddParam(Range("Studio_3D", 0.0f, 1.0f, 0.0f), fx::kGroupLook);

    AddParam(Range("Debris", 0.0f, 1.0f, 0.35f), fx::kGroupDebris);
    AddParam(Range("Collide", 0.0f, 1.0f, 1.0f), fx::kGroupDebris);
    AddParam(Range("Ground", 0.0f, 1.0f, 1.0f), fx::kGroupDebris);
    AddParam(ParamOption::Create("Material",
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
                                 0),
             fx::kGroupDebris);
    // Inertia sits with the figure: it is how the effect follows the figure's movement.
    AddParam(Range("Edge_Smooth", 0.0f, 1.0f, 0.8f), fx::kGroupFigure);
    AddParam(Range("Inertia", 0.0f, 2.0f, 1.0f), fx::kGroupFigure);
    AddParam(ParamOption::Create("Scope", {{"Full Frame"}, {"Person"}}, maskPreset == 2 ? 0 : 1), fx::kGroupFigure);
    AddParam(ParamOption::Create("Mask_Source", {{"Alpha (Kelmatte)"}, {"Luma Key"}}, maskPreset == 1 ? 1 : 0),
             fx::kGroupFigure);
    AddParam(Range("Luma_Key", 0.0f, 1.0f, 0.12f), fx::kGroupFigure);
    AddParam(ParamOption::Create("Render_Scale", {{"Auto"}, {"Full"}, {"75%"}, {"50%"}}, 0), fx::kGroupOutput);

    for (const auto& param : Params()) param->SetDisplayName(DisplayNameFor(param->GetName()));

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
