// The clocks behind the shader uniforms `time` and `deltaTime`: each instance's own wall
// clock by default, or the host's time modulo 4096 s when FX_DEMO_CLOCK is set, so that
// recorded demos replay identically.
#pragma once

#include <cstdint>

namespace ffglex {

// The system's real-time clock in nanoseconds (or the platform's test clock).
std::int64_t WallClockNanos();
// Whether FX_DEMO_CLOCK is set; the environment is read once per process, on first use.
bool DemoClockEnabled();

// The wall clock's shader time starts again after this long: 1300 pi seconds (68 minutes),
// the longest whole number of periods of the wind (20 pi s) below 4096 s. Below 4096 s a
// float still tells a quarter of a millisecond apart, so an instance that has run for days
// steps as evenly as a new one, and the wind joins up where the time starts again.
constexpr std::int64_t kWallClockPeriodNanos = 4084070449667;

// The per-instance clock state that one time update advances.
struct ClockState {
    double hostTime = 0.0;        // last value of the host's set-time call
    std::int64_t startStamp = 0;  // wall clock at construction
    float time = 0.0f;
    float deltaTime = 0.0f;
    float lastTime = 0.0f;
    int frame = 0;
    std::int64_t lap = 0;  // whole wall-clock periods since construction, at the last update
};

// One time update: frame += 1 (after the largest int, 0), then time and deltaTime by the
// demo or the wall clock.
void AdvanceClock(ClockState& clock, bool demoClock, std::int64_t nowNanos);

// Seam for tests, so both clock modes can run in one process (the wall clock itself is
// held through the platform's test clock).
namespace testing {
// -1 restores the environment reading; 0 forces the wall clock, 1 the demo clock.
void OverrideDemoClock(int mode);
}  // namespace testing

}  // namespace ffglex
