// A test effect built the way an effect definition is: FXBase with a small main pass of the
// test's choosing and only the engine features (and parameters of its own) the test asks for.
// Tests drive it like a host, read its composed program texts, or look at what
// ComposeEffect published.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/FXBase.h"
#include "tests/support/ProbeParts.h"

namespace testsupport {

// Probe effects: the word inertia here keeps the wrapper's generic inertia out, so the
// main pass shows exactly what the probe computes.
const char* const kPlainProbe = R"glsl(
// Shows the current input (no inertia displacement).
void main()
{
    fragColor = texture(inputTexture, i_uv);
}
)glsl";

struct ProbeOptions {
    std::string source = kPlainProbe;
    std::vector<std::string> ownParams;  // plain parameters of its own (default 0.5), before the engine's
    bool ownMotionSens = false;          // a Motion_Sens of its own (range 0..1), so no motion set
    bool studio3D = false;
    int defaultMaterial = 0;
    int maskPreset = 0;
    int history = 0;
    bool state = false;
    int stateIterations = 1;
    bool pre = false;      // with a pre-pass of the default size
    int preFixedSide = 0;  // with a pre-pass of this fixed size (0: the default size)
    bool brokenBlit = false;
};

class ProbeEffect : public FXBase {
public:
    explicit ProbeEffect(const ProbeOptions& o = ProbeOptions()) : brokenBlit_(o.brokenBlit) {
        for (const std::string& name : o.ownParams) AddParam(ffglqs::Param::Create(name, 0.5f));
        if (o.ownMotionSens) AddParam(ffglqs::ParamRange::Create("Motion_Sens", 0.5f, RangeStruct{0.0f, 1.0f}));
        if (o.history > 0) {
            EnableHistory(o.history, 0.5f, 0.1f);
        }
        if (o.state) {
            EnableState(1.0f, o.stateIterations);
        }
        if (o.pre || o.preFixedSide > 0) {
            EnablePre(0.5f, 1036800.0, o.preFixedSide, o.preFixedSide);
        }
        ComposeEffect(o.source, o.studio3D, o.defaultMaterial, o.maskPreset);
    }

    // Driven like a host.
    ProbeParts P() { return ProbeParts::Of(*this); }
    friend struct ProbeParts;
    void SetParam(const char* name, float v) {
        auto p = GetParam(name);
        ASSERT_TRUE(p) << name;
        p->SetValue(v);
    }
    mutable int blitSourceRequests = 0;

    // What ComposeEffect made of it.
    std::string Prelude() const { return BuildFragmentPrelude(); }
    const std::string& MainText() const { return fragmentShaderCode; }
    const std::string& PreText() const { return preSource; }
    const std::string& StateText() const { return stateSource; }
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const auto& p : Params()) names.push_back(p->GetName());
        return names;
    }
    float Default(const std::string& name) const {
        auto p = GetParam(name);
        return p ? p->GetDefault() : -1.0f;
    }
    std::string Display(const std::string& name) const {
        auto p = GetParam(name);
        return p ? p->GetDisplayName() : "<none>";
    }
    std::string Group(const std::string& name) const {
        auto p = GetParam(name);
        return p ? p->GetGroup() : "<none>";
    }
    using FXBase::defaultMaterial;
    using FXBase::genericInertiaOn;
    using FXBase::motionHistoryOn;
    using FXBase::motionRevealOn;
    using FXBase::preSource;

protected:
    const char* BlitFragmentSource() const override {
        ++blitSourceRequests;
        return brokenBlit_ ? "#version 410 core\nout vec4 fragColor;\nvoid main() { fragColor = undefinedName; }\n"
                           : FXBase::BlitFragmentSource();
    }

private:
    bool brokenBlit_;
};

}  // namespace testsupport
