// The Verdane effect as its tests drive it: parameters set by name, and the engine's state,
// clocks and cell table layout open to reading.
#pragma once

#include <gtest/gtest.h>

#include "plugin/Verdane.h"
#include "tests/support/ProbeParts.h"

namespace testsupport {

class VerdaneUnderTest : public Verdane {
public:
    void SetParam(const char* name, float v) {
        auto p = GetParam(name);
        ASSERT_TRUE(p) << name;
        p->SetValue(v);
    }
    ProbeParts P() { return ProbeParts::Of(*this); }
    friend struct ProbeParts;
    float Time() const { return time; }
    float DeltaTime() const { return deltaTime; }
    fx::CellTableLayout LayoutFor(double aspect) const { return CellTableLayoutFor(aspect); }
    GLuint MainProgram() const { return shader.GetGLID(); }
};

}  // namespace testsupport
