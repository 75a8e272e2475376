// Verdane: leaves and blossoms grown over a keyed figure. The effect is its constructor
// (its parameters, the pre-pass and cell-table switches and the composed leaf-growth
// shader) and the size of its cell table.
#pragma once

#include <memory>

#include "engine/FXBase.h"

class Verdane : public FXBase {
public:
    Verdane();
    ~Verdane() override;

protected:
    fx::CellTableLayout CellTableLayoutFor(double aspect) const override;

private:
    // Looked up once, by the constructor (Inertia is the engine's: engineParams.inertia).
    std::shared_ptr<ffglqs::Param> leafSize_;
};
