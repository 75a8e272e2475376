// The calls a host sends an instance before it draws a frame, in the order real hosts use:
// the time (20), the beat (38), then the parameter values that have come due (8). Render and
// bench both send them through here, so a plug-in sees the same sequence from either.
#pragma once

#include "host/gl/HostTargets.h"
#include "host/client/PluginInstance.h"
#include "host/client/PluginSetup.h"

#include <vector>

namespace host {

// The --set values of one instance, each sent once, before the first frame at or after its
// time (a frame time within kSetTimeSlack of it counts as at it).
class ParameterSchedule {
public:
    ParameterSchedule() = default;
    explicit ParameterSchedule(std::vector<ResolvedSet> sets) : sets_(std::move(sets)), sent_(sets_.size(), false) {}
    // Sends what is due at seconds. False when the plug-in refused one; *refused is its index.
    bool SendDue(PluginInstance& instance, double seconds, FFUInt32* refused);

private:
    std::vector<ResolvedSet> sets_;
    std::vector<bool> sent_;
};

// One layer as render and bench run it: an instance, the host framebuffer it draws into and
// its --set values.
struct Layer {
    explicit Layer(const PluginClient& client) : instance(client) {}
    HostTargets targets;
    PluginInstance instance;
    ParameterSchedule schedule;
};

// Time, beat and the due values for a frame at seconds. False when a value was refused.
bool SendFrameValues(PluginInstance& instance, double seconds, double bpm, ParameterSchedule& schedule,
                     FFUInt32* refused);

}  // namespace host
