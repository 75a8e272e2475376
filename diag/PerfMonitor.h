// Per-instance performance log: frame rate, GPU and CPU time of the render call, one
// line per 5-second window appended to "perf.log" in the user's Ostrev folder, switched
// on by FX_PERF or a "perf_on" marker file that is looked for again while the host runs.
#pragma once

#include <string>

namespace diag {

class PerfMonitor {
public:
    PerfMonitor() = default;
    // Query names belong to a GL context, which may not be current here; the engine
    // deletes them through ReleaseQueries while it is.
    ~PerfMonitor() = default;
    PerfMonitor(const PerfMonitor&) = delete;
    PerfMonitor& operator=(const PerfMonitor&) = delete;

    // At the start of a render call, after the host viewport is read and before any pass.
    void BeginFramePerf();
    // As the last step of a render call that got past its input checks.
    void EndFramePerf(int viewportWidth, int viewportHeight, float renderScale);
    // Deletes the timestamp queries if they exist, in the context they were made in; in
    // another they are only forgotten.
    void ReleaseQueries();

private:
    static constexpr int kPairs = 4;  // frames in flight before a GPU time is read back

    void StartWindow(double now);
    void CollectGpuTimes();

    bool enabled = false;
    bool queriesCreated = false;
    void* queryContext = nullptr;           // the GL context the queries were made in
    unsigned int queries[2 * kPairs] = {};  // GLuint: pair k is (2k start, 2k+1 end)
    bool pending[kPairs] = {};
    int ring = 0;
    double nextCheck = 0.0;
    double nextWrite = 0.0;
    double windowStart = 0.0;
    double frameStart = 0.0;
    double cpuSumMs = 0.0, cpuMaxMs = 0.0;
    double gpuSumMs = 0.0, gpuMaxMs = 0.0;
    int frames = 0;
    int gpuFrames = 0;
    std::string folder;  // UTF-8, ends in the path separator, or empty
};

}  // namespace diag
