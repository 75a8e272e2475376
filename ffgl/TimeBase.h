// The clocks behind the shader uniforms `time` and `deltaTime`: each instance's own wall
// clock by default, or the host's time modulo 4096 s when FX_DEMO_CLOCK is set, so that
// recorded demos replay identically.
#pragma once

#include <cstdint>

namespace ffglex {

// The system's real-time clock in nanoseconds (or the test override).
std::int64_t WallClockNanos();
// Whether FX_DEMO_CLOCK is set; the environment is read once per process, on first use.
bool DemoClockEnabled();

// The per-instance clock state that one time update advances.
struct ClockState {
    double hostTime = 0.0;        // last value of the host's set-time call
    std::int64_t startStamp = 0;  // wall clock at construction
    float time = 0.0f;
    float deltaTime = 0.0f;
    float lastTime = 0.0f;
    int frame = 0;
};

// One time update: frame += 1, then time and deltaTime by the demo or the wall clock.
void AdvanceClock(ClockState& clock, bool demoClock, std::int64_t nowNanos);

// Seams for tests, so both clock modes can run in one process.
namespace testing {
// Null restores the real clock.
void OverrideWallClock(std::int64_t (*now)());
// -1 restores the environment reading; 0 forces the wall clock, 1 the demo clock.
void OverrideDemoClock(int mode);
}  // namespace testing

}  // namespace ffglex
