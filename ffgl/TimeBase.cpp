// Clock sources and the per-frame time update.
#include "ffgl/TimeBase.h"

#include <atomic>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "platform/Clock.h"

namespace ffglex {
namespace {

// The demo clock wraps here so that float seconds keep sub-millisecond steps.
constexpr double kDemoClockPeriod = 4096.0;
// A bigger step than this is a jump (seek, hiccup), not motion.
constexpr float kMaxDemoDelta = 0.25f;
constexpr float kNanosPerMilli = 1000000.0f;
constexpr float kMillisPerSecond = 1000.0f;

std::atomic<int> g_demoOverride{-1};

}  // namespace

std::int64_t WallClockNanos() { return platform::RealTimeNanos(); }

bool DemoClockEnabled() {
    const int forced = g_demoOverride.load();
    if (forced >= 0) return forced != 0;
    // A function-local static: read once per process, safely across threads.
    static const bool enabled = std::getenv("FX_DEMO_CLOCK") != nullptr;
    return enabled;
}

void AdvanceClock(ClockState& clock, bool demoClock, std::int64_t nowNanos) {
    // Past 2^31 frames (414 days at 60 fps) the count starts again at 0 rather than going
    // negative, where a shader's `frame % n` would be undefined.
    clock.frame = clock.frame < INT_MAX ? clock.frame + 1 : 0;
    if (demoClock) {
        const float t = static_cast<float>(std::fmod(clock.hostTime, kDemoClockPeriod));
        const float d = t - clock.lastTime;
        if (d > kMaxDemoDelta) {
            clock.deltaTime = kMaxDemoDelta;
        } else if (d > 0.0f) {
            clock.deltaTime = d;
        } else {
            // Backward jumps and the wrap at 4096 s must not run the shaders backwards.
            clock.deltaTime = 0.0f;
        }
        clock.time = t;
        clock.lastTime = t;
        return;
    }
    // The age in whole periods and the rest, rounded down also for a clock set back before
    // the start. The difference is taken without overflow whatever the two stamps are.
    const auto age =
        static_cast<std::int64_t>(static_cast<std::uint64_t>(nowNanos) - static_cast<std::uint64_t>(clock.startStamp));
    std::int64_t lap = age / kWallClockPeriodNanos;
    std::int64_t rest = age % kWallClockPeriodNanos;
    if (rest < 0) {
        rest += kWallClockPeriodNanos;
        lap -= 1;
    }
    float t = static_cast<float>(rest);
    t /= kNanosPerMilli;
    t /= kMillisPerSecond;
    clock.time = t;
    // Within a period not limited, even backwards; the frame on which the time starts again
    // (or the clock was set across a period) steps by 0, as the demo clock does at its wrap.
    clock.deltaTime = lap == clock.lap ? t - clock.lastTime : 0.0f;
    clock.lastTime = t;
    clock.lap = lap;
}

namespace testing {
void OverrideDemoClock(int mode) { g_demoOverride.store(mode); }
}  // namespace testing

}  // namespace ffglex
