// The system's clocks through std::chrono, or the value a test holds them at.
#include "platform/Clock.h"

#include <atomic>
#include <chrono>

namespace platform {
namespace {

// While this is true, both clocks read g_heldNanos; while false, that value is ignored.
std::atomic<bool> g_held{false};
std::atomic<std::int64_t> g_heldNanos{0};

}  // namespace

std::int64_t RealTimeNanos() {
    if (g_held.load(std::memory_order_relaxed)) return g_heldNanos.load(std::memory_order_relaxed);
    // The system clock's tick length depends on the library, so the cast brings it to whole
    // nanoseconds.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

double MonotonicSeconds() {
    if (g_held.load(std::memory_order_relaxed)) {
        // The same held count in seconds: 1500000000 reads as 1.5.
        return static_cast<double>(g_heldNanos.load(std::memory_order_relaxed)) * 1e-9;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

namespace testing {

void SetClockNanos(std::int64_t nanos) {
    g_heldNanos.store(nanos);
    g_held.store(true);
}

// The sum changes even when the clocks are not held, but nothing reads it then and the next
// SetClockNanos overwrites it.
void AdvanceClockNanos(std::int64_t nanos) { g_heldNanos.fetch_add(nanos); }

void UseSystemClock() { g_held.store(false); }

}  // namespace testing
}  // namespace platform
