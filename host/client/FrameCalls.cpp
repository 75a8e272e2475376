// The host's calls before each frame (see FrameCalls.h).
#include "host/client/FrameCalls.h"

namespace host {

bool ParameterSchedule::SendDue(PluginInstance& instance, double seconds, FFUInt32* refused) {
    for (size_t i = 0; i < sets_.size(); ++i) {
        // The whole list is scanned on each call, so the sets need not be sorted by time; values
        // due together go out in list order.
        if (sent_[i] || sets_[i].seconds > seconds + kSetTimeSlack) continue;
        if (!instance.SetParameter(sets_[i].index, sets_[i].value)) {
            *refused = sets_[i].index;
            // The refused entry stays unsent and ends the pass, so the entries after it are not
            // tried, and another call would start with it again.
            return false;
        }
        sent_[i] = true;
    }
    return true;
}

bool SendFrameValues(PluginInstance& instance, double seconds, double bpm, ParameterSchedule& schedule,
                     FFUInt32* refused) {
    instance.SendClock(seconds, bpm);
    return schedule.SendDue(instance, seconds, refused);
}

}  // namespace host
