// The pass timer: one GL_TIME_ELAPSED query per pipeline stage, read back (waiting for
// the GPU, which is acceptable only because it is a diagnosis mode) at the end of every
// frame and averaged over 30 frames.
//
// Built with QV_PASS_WALLCLOCK, each stage is timed by the wall clock instead, with a
// glFinish before every stage starts and before the frame's last one ends: the stages then
// no longer overlap (which distorts the frame's own time), but each figure is what the
// stage costs from start to finish. Software renderers report GL_TIME_ELAPSED as the time
// the commands took to be queued or run on the calling thread, not what the stage costs.
#include "diag/PassTimer.h"

#include <GL/glew.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "diag/DiagTesting.h"
#include "platform/CurrentContext.h"

namespace diag {
namespace {

constexpr int kReportFrames = 30;
constexpr double kNsPerMs = 1000000.0;

struct PassTimerState {
    bool on = false;
    bool created = false;
    void* context = nullptr;  // the GL context the queries were made in
    GLuint ids[kPassSlotCount] = {};
    bool pending[kPassSlotCount] = {};
    double sumMs[kPassSlotCount] = {};
    int open = -1;
    int frames = 0;
    std::chrono::steady_clock::time_point openedAt;
};

#if defined(QV_PASS_WALLCLOCK)
constexpr bool kWallClock = true;
#else
constexpr bool kWallClock = false;
#endif

// Read once when the library loads: the switch is not looked at again while the host runs.
PassTimerState g_timer = [] {
    PassTimerState s;
    s.on = std::getenv("FX_PASS_TIMES") != nullptr;
    return s;
}();

void EndOpenSlot() {
    if (kWallClock) {
        // Everything the stage queued has run when glFinish returns.
        glFinish();
        const auto now = std::chrono::steady_clock::now();
        if (g_timer.open >= 0) {
            g_timer.sumMs[g_timer.open] += std::chrono::duration<double, std::milli>(now - g_timer.openedAt).count();
            g_timer.open = -1;
        }
        g_timer.openedAt = now;
        return;
    }
    if (g_timer.open >= 0) {
        glEndQuery(GL_TIME_ELAPSED);
        g_timer.open = -1;
    }
}

}  // namespace

void BeginPassTime(int slot) {
    if (!g_timer.on) return;
    // The slot indexes fixed arrays: anything else is ignored rather than written past them.
    if (slot < 0 || slot >= kPassSlotCount) return;
    if (kWallClock) {
        EndOpenSlot();
        g_timer.open = slot;
        return;
    }
    // The queries belong to one context: a layer rendering in another gets a set of its own,
    // and the old set, which cannot be deleted from here, stays with its context.
    void* const context = platform::CurrentGLContext();
    if (!g_timer.created || g_timer.context != context) {
        for (bool& p : g_timer.pending) p = false;
        g_timer.context = context;
        glGenQueries(kPassSlotCount, g_timer.ids);
        g_timer.created = true;
    }
    EndOpenSlot();
    glBeginQuery(GL_TIME_ELAPSED, g_timer.ids[slot]);
    g_timer.pending[slot] = true;
    g_timer.open = slot;
}

void PrintPassTimes() {
    if (!g_timer.on) return;
    EndOpenSlot();
    for (int i = 0; i < kPassSlotCount; ++i) {
        if (!g_timer.pending[i]) continue;
        GLuint64 ns = 0;
        glGetQueryObjectui64v(g_timer.ids[i], GL_QUERY_RESULT, &ns);
        g_timer.sumMs[i] += static_cast<double>(ns) / kNsPerMs;
        g_timer.pending[i] = false;
    }
    // Counted modulo the report period, which prints at the same frames without ever overflowing.
    g_timer.frames = (g_timer.frames + 1) % kReportFrames;
    if (g_timer.frames != 0) return;
    const double* s = g_timer.sumMs;
    const double n = kReportFrames;
    std::fprintf(stderr,
                 "passes ms: stab %.3f fields %.3f hist %.3f pre %.3f state %.3f main %.3f blit %.3f debris %.3f\n",
                 s[kSlotStab] / n, s[kSlotFields] / n, s[kSlotHist] / n, s[kSlotPre] / n, s[kSlotState] / n,
                 s[kSlotMain] / n, s[kSlotBlit] / n, s[kSlotDebris] / n);
    for (double& v : g_timer.sumMs) v = 0.0;
}

namespace testing {

void ResetPassTimer(bool on) {
    g_timer = PassTimerState();
    g_timer.on = on;
}

}  // namespace testing
}  // namespace diag
