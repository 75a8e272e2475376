// Clock sources and the per-frame time update.
#include "ffgl/TimeBase.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>

namespace ffglex {
namespace {

// The demo clock wraps here so that float seconds keep sub-millisecond steps.
constexpr double kDemoClockPeriod = 4096.0;
// A bigger step than this is a jump (seek, hiccup), not motion.
constexpr float kMaxDemoDelta = 0.25f;
constexpr float kNanosPerMilli = 1000000.0f;
constexpr float kMillisPerSecond = 1000.0f;

std::atomic<std::int64_t (*)()> g_clockOverride{nullptr};
std::atomic<int> g_demoOverride{-1};

}  // namespace

std::int64_t WallClockNanos() {
    if (auto fn = g_clockOverride.load()) return fn();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool DemoClockEnabled() {
    const int forced = g_demoOverride.load();
    if (forced >= 0) return forced != 0;
    // A function-local static: read once per process, safely across threads.
    static const bool enabled = std::getenv("FX_DEMO_CLOCK") != nullptr;
    return enabled;
}

void AdvanceClock(ClockState& clock, bool demoClock, std::int64_t nowNanos) {
    clock.frame += 1;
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
    float t = static_cast<float>(nowNanos - clock.startStamp);
    t /= kNanosPerMilli;
    t /= kMillisPerSecond;
    clock.time = t;
    clock.deltaTime = t - clock.lastTime;
    clock.lastTime = t;
}

namespace testing {
void OverrideWallClock(std::int64_t (*now)()) { g_clockOverride.store(now); }
void OverrideDemoClock(int mode) { g_demoOverride.store(mode); }
}  // namespace testing

}  // namespace ffglex
