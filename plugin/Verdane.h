// Verdane: leaves and blossoms grown over a keyed figure. The whole effect is its
// constructor: its parameters, the pre-pass switch and the composed leaf-growth shader.
#pragma once

#include "engine/FXBase.h"

class Verdane : public FXBase {
public:
    Verdane();
    ~Verdane() override;
};
