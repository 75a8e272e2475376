// The performance log: the process-wide switch (FX_PERF or a "perf_on" marker, looked
// for at most every 3 s per process), and per instance a 5-second window of CPU times
// and of GPU times read back without stalling over a ring of four timestamp-query pairs.
#include "diag/PerfMonitor.h"

#include <GL/glew.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "diag/DiagTesting.h"
#include "diag/UserFolders.h"
#include "ffgl/ContextOwned.h"
#include "platform/CurrentContext.h"
#include "ffgl/FFGLPluginInfo.h"
#include "ffgl/FFGLTypes.h"
#include "platform/Clock.h"
#include "platform/OsServices.h"

namespace diag {
namespace {

constexpr double kCheckInterval = 3.0;    // per instance: how often the switch is looked at
constexpr double kScanInterval = 3.0;     // per process: how often env and markers are probed
constexpr double kClockBackLimit = 10.0;  // a scheduled rescan this far ahead means the clock went back
constexpr double kWindowSeconds = 5.0;    // one log line per window
constexpr double kMinElapsed = 0.001;     // keeps the rate finite for a degenerate window
constexpr double kNsPerMs = 1000000.0;
constexpr std::size_t kNameBytes = sizeof(PluginInfoStruct::PluginName);  // 16, not terminated
constexpr std::size_t kDateChars = 32;
const char* const kLogName = "perf.log";
const char* const kMarkerName = "perf_on";
const char* const kPerfEnv = "FX_PERF";
const char* const kLineFormat =
    "%s  %-16s  %5dx%-5d scale %3.0f%%  %5.1f fps  gpu %6.2f ms (max %6.2f)  cpu %5.2f ms (max %5.2f)\n";

testing::MonotonicClockFn g_monotonic = nullptr;
testing::WallClockFn g_wallClock = nullptr;
testing::PluginInfoFn g_pluginInfo = nullptr;

double Now() { return g_monotonic ? g_monotonic() : platform::MonotonicSeconds(); }
std::int64_t WallNow() { return g_wallClock ? g_wallClock() : platform::WallClockSeconds(); }
const PluginInfoStruct* PluginInfo() { return g_pluginInfo ? g_pluginInfo() : FFGLRegisteredPluginInfo(); }

// Shared by all instances; they all render on the host's thread, so no lock is needed.
struct SwitchState {
    bool on = false;
    std::string folder;
    double nextScan = 0.0;
    std::uint64_t scans = 0;
    std::uint64_t probes = 0;
};

SwitchState& Switch() {
    static SwitchState state;  // thread-safe one-time construction
    return state;
}

// Looks at the environment and the marker files, at most once per kScanInterval per process.
void RescanIfDue(double now) {
    SwitchState& s = Switch();
    if (now < s.nextScan && s.nextScan <= now + kClockBackLimit) return;
    s.nextScan = now + kScanInterval;
    ++s.scans;
    s.on = std::getenv(kPerfEnv) != nullptr;
    s.folder.clear();
    const std::vector<std::string>& folders = UserFolders();
    for (const std::string& f : folders) {
        ++s.probes;
        if (platform::PathExists(NativePathOf(f + kMarkerName))) {
            s.on = true;
            s.folder = f;
            break;
        }
    }
    // Switched on by the environment alone: the log goes to the first candidate.
    if (s.on && s.folder.empty() && !folders.empty()) s.folder = folders.front();
}

std::string LocalDateTime() {
    std::tm local{};
    char text[kDateChars] = {};
    if (platform::ToLocalTime(WallNow(), &local)) std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

}  // namespace

void PerfMonitor::StartWindow(double now) {
    frames = gpuFrames = 0;
    windowStart = now;
    nextWrite = now + kWindowSeconds;
    cpuSumMs = cpuMaxMs = gpuSumMs = gpuMaxMs = 0.0;
}

void PerfMonitor::CollectGpuTimes() {
    for (int k = 0; k < kPairs; ++k) {
        if (!pending[k]) continue;
        GLint available = 0;
        glGetQueryObjectiv(queries[2 * k + 1], GL_QUERY_RESULT_AVAILABLE, &available);
        if (!available) continue;  // polled again next frame; never wait for the GPU here
        GLuint64 start = 0, end = 0;
        glGetQueryObjectui64v(queries[2 * k], GL_QUERY_RESULT, &start);
        glGetQueryObjectui64v(queries[2 * k + 1], GL_QUERY_RESULT, &end);
        pending[k] = false;
        if (start < end) {
            const double gpu = static_cast<double>(end - start) / kNsPerMs;
            gpuSumMs += gpu;
            gpuFrames += 1;
            gpuMaxMs = std::max(gpuMaxMs, gpu);
        }
    }
}

void PerfMonitor::BeginFramePerf() {
    const double now = Now();
    if (now >= nextCheck) {
        nextCheck = now + kCheckInterval;
        RescanIfDue(now);
        const SwitchState& s = Switch();
        folder = s.folder;
        if (!s.on) {
            enabled = false;  // a partial window is dropped
            return;
        }
        if (!enabled) {
            StartWindow(now);
            enabled = true;
        }
    } else if (!enabled) {
        return;
    }

    frameStart = now;
    if (!queriesCreated) {
        queryContext = platform::CurrentGLContext();
        glGenQueries(2 * kPairs, queries);
        queriesCreated = true;
        std::fill(std::begin(pending), std::end(pending), false);
        ring = 0;
    }
    CollectGpuTimes();
    // A pair still in flight blocks its slot: this frame goes without GPU time.
    if (!pending[ring]) glQueryCounter(queries[2 * ring], GL_TIMESTAMP);
}

void PerfMonitor::EndFramePerf(int viewportWidth, int viewportHeight, float renderScale) {
    if (!enabled) return;
    const double now = Now();
    if (!pending[ring]) {
        glQueryCounter(queries[2 * ring + 1], GL_TIMESTAMP);
        pending[ring] = true;
        ring = (ring + 1) % kPairs;
    }
    frames += 1;
    const double cpu = (now - frameStart) * 1000.0;
    cpuSumMs += cpu;
    cpuMaxMs = std::max(cpuMaxMs, cpu);
    if (now < nextWrite) return;

    const double elapsed = std::max(now - windowStart, kMinElapsed);
    const std::string date = LocalDateTime();
    char name[kNameBytes + 1] = {};
    if (const PluginInfoStruct* info = PluginInfo()) std::memcpy(name, info->PluginName, kNameBytes);
    const std::string path = folder + kLogName;
    // A missing or unwritable folder loses the line; the folder is never created.
    if (std::FILE* f = platform::OpenForAppend(NativePathOf(path))) {
        std::fprintf(f, kLineFormat, date.c_str(), name, viewportWidth, viewportHeight,
                     static_cast<double>(renderScale) * 100.0, frames / elapsed,
                     gpuFrames > 0 ? gpuSumMs / gpuFrames : -1.0, gpuMaxMs, cpuSumMs / std::max(frames, 1), cpuMaxMs);
        std::fclose(f);
    }
    StartWindow(now);
}

void PerfMonitor::ReleaseQueries() {
    if (queriesCreated && ffglex::MayDeleteNamesOf(queryContext)) glDeleteQueries(2 * kPairs, queries);
    std::fill(std::begin(queries), std::end(queries), 0u);
    queriesCreated = false;
    queryContext = nullptr;
    std::fill(std::begin(pending), std::end(pending), false);
}

namespace testing {

void SetMonotonicClock(MonotonicClockFn clock) { g_monotonic = clock; }
void SetWallClock(WallClockFn clock) { g_wallClock = clock; }
void SetPluginInfoSource(PluginInfoFn source) { g_pluginInfo = source; }
void ResetSwitchState() { Switch() = SwitchState(); }
std::uint64_t SwitchScanCount() { return Switch().scans; }
std::uint64_t FileProbeCount() { return Switch().probes; }

}  // namespace testing
}  // namespace diag
