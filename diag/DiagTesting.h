// Test seams of the diagnostics: replaceable clocks and identity source, resets of the
// process-wide state, and counters of the work done, so tests can run simulated seconds
// and check what a frame costs. Nothing in the plug-in calls these.
#pragma once

#include <cstdint>

struct PluginInfoStruct;

namespace diag {
namespace testing {

using MonotonicClockFn = double (*)();   // seconds, never going back
using WallClockFn = std::int64_t (*)();  // seconds since the epoch
using PluginInfoFn = const PluginInfoStruct* (*)();

// Null restores the system clock.
void SetMonotonicClock(MonotonicClockFn clock);
void SetWallClock(WallClockFn clock);
// Null restores the registered plug-in identity.
void SetPluginInfoSource(PluginInfoFn source);

// Forgets the process-wide performance switch (next check rescans) and the counters below.
void ResetSwitchState();
// Number of process-wide rescans (environment and marker files) and of file-status probes.
std::uint64_t SwitchScanCount();
std::uint64_t FileProbeCount();

// Forgets the folder list and the platform's documents folder answer.
void ResetUserFolders();

// Sets the pass timer's switch as if read at load, with no queries, sums or frames; any
// queries made before are forgotten, not deleted (their context may be gone).
void ResetPassTimer(bool on);

// Switch the pass counts and the trip counts as if read at load, writing to `file` (null or
// empty: off), from frame 0; queries of a frame not yet written are forgotten, not deleted.
// The engine composes its main programs for the trip counts when an effect is made: switch
// them before making it.
void ResetPassCounts(const char* file);
void ResetTripCounts(const char* file);

}  // namespace testing
}  // namespace diag
