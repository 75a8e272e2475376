// The system's two clocks, read through one place so that a test can stand in for both and
// run an instance that is days old without waiting.
#pragma once

#include <cstdint>

namespace platform {

// The real-time clock: nanoseconds since the epoch. It may step (the user or the network
// sets the time).
std::int64_t RealTimeNanos();

// The monotonic clock: seconds since an unspecified start, never going back.
double MonotonicSeconds();

namespace testing {
// Holds both clocks at `nanos` (the real-time clock reads it; the monotonic clock reads it
// as seconds) until the next call; UseSystemClock goes back to the system's.
void SetClockNanos(std::int64_t nanos);
// Moves the held clocks on; ignored while the system's clocks are in use.
void AdvanceClockNanos(std::int64_t nanos);
void UseSystemClock();
}  // namespace testing

}  // namespace platform
