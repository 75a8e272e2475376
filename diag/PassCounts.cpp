// The pass counts: a GL_SAMPLES_PASSED query (and, where the driver has them, a pipeline
// statistics query of the fragment shader invocations) around every pass's draw, read back at
// the frame's end, waiting for the GPU: acceptable only because this is a diagnosis mode.
#include "diag/PassCounts.h"

#include <GL/glew.h>

#include <cstdio>
#include <string>
#include <vector>

#include "diag/DiagFile.h"
#include "diag/DiagTesting.h"
#include "platform/CurrentContext.h"

namespace diag {
namespace {

struct CountedPass {
    std::string pass;
    unsigned program = 0;
    int width = 0;
    int height = 0;
    bool depthTest = false;
    GLuint samples = 0;      // query names
    GLuint invocations = 0;  // 0 without the statistics extension
};

struct PassCountState {
    DiagFile out;
    bool statistics = false;  // GL_ARB_pipeline_statistics_query, asked at the first count
    bool asked = false;
    void* context = nullptr;  // the context this frame's queries were made in
    std::vector<CountedPass> passes;
    bool open = false;
    unsigned long frames = 0;
    // The debris tile lists, when read this frame.
    bool lists = false;
    int listCols = 0, listRows = 0;
    long long listBlocks = 0, listed = 0;
};

// Read once when the library loads: the switch is not looked at again while the host runs.
PassCountState g_counts = [] {
    PassCountState s;
    s.out = DiagFile::FromEnvironment("FX_PASS_COUNTS");
    return s;
}();

// Forgets the queries of a frame that never ended in their context (a test that drove passes
// by hand, a layer that moved to another context): they cannot be deleted from here.
void ForgetPasses() {
    g_counts.passes.clear();
    g_counts.open = false;
}

}  // namespace

void BeginPassCount(const char* pass, unsigned program, int width, int height) {
    if (!g_counts.out.On()) return;
    void* const context = platform::CurrentGLContext();
    if (context != g_counts.context) {
        ForgetPasses();
        g_counts.context = context;
    }
    if (g_counts.open) EndPassCount();
    if (!g_counts.asked) {
        g_counts.statistics = GLEW_ARB_pipeline_statistics_query != 0;
        g_counts.asked = true;
    }
    CountedPass p;
    p.pass = pass != nullptr ? pass : "";
    p.program = program;
    p.width = width;
    p.height = height;
    p.depthTest = glIsEnabled(GL_DEPTH_TEST) == GL_TRUE;
    glGenQueries(1, &p.samples);
    glBeginQuery(GL_SAMPLES_PASSED, p.samples);
    if (g_counts.statistics) {
        glGenQueries(1, &p.invocations);
        glBeginQuery(GL_FRAGMENT_SHADER_INVOCATIONS_ARB, p.invocations);
    }
    g_counts.passes.push_back(std::move(p));
    g_counts.open = true;
}

void EndPassCount() {
    if (!g_counts.out.On() || !g_counts.open) return;
    glEndQuery(GL_SAMPLES_PASSED);
    if (g_counts.passes.back().invocations != 0) {
        glEndQuery(GL_FRAGMENT_SHADER_INVOCATIONS_ARB);
    }
    g_counts.open = false;
}

bool PassCountsOn() { return g_counts.out.On(); }

void RecordTileLists(const unsigned* masks, int cols, int rows, int tileSide, int baseX, int baseY,
                     const int viewport[4]) {
    if (!g_counts.out.On() || masks == nullptr || cols <= 0 || rows <= 0 || tileSide <= 0) return;
    constexpr int kBlock = 8;
    long long blocks = 0, listed = 0;
    for (int by = viewport[1] / kBlock * kBlock; by < viewport[1] + viewport[3]; by += kBlock) {
        for (int bx = viewport[0] / kBlock * kBlock; bx < viewport[0] + viewport[2]; bx += kBlock) {
            const int tx = bx / tileSide - baseX, ty = by / tileSide - baseY;
            if (tx < 0 || ty < 0 || tx >= cols || ty >= rows) continue;
            const unsigned* m = masks + 4 * (static_cast<size_t>(ty) * cols + tx);
            int n = 0;
            for (int w = 0; w < 3; ++w) {
                for (unsigned bits = m[w]; bits != 0u; bits &= bits - 1u) ++n;
            }
            ++blocks;
            listed += n;
        }
    }
    g_counts.lists = true;
    g_counts.listCols = cols;
    g_counts.listRows = rows;
    g_counts.listBlocks = blocks;
    g_counts.listed = listed;
}

void WritePassCounts() {
    if (!g_counts.out.On()) return;
    EndPassCount();
    // Queries of another context cannot be read here; tile lists, already read back, can be.
    if (g_counts.context != platform::CurrentGLContext() && !(g_counts.passes.empty() && g_counts.lists)) {
        ForgetPasses();
        g_counts.lists = false;
        return;
    }
    std::FILE* out = g_counts.out.Stream();
    if (out != nullptr && g_counts.frames == 0) {
        std::fprintf(out, "# frame\tpass\tprogram\twidth\theight\tdepth_test\tsamples_passed\tfs_invocations\n");
    }
    for (const CountedPass& p : g_counts.passes) {
        GLuint64 samples = 0;
        glGetQueryObjectui64v(p.samples, GL_QUERY_RESULT, &samples);
        glDeleteQueries(1, &p.samples);
        long long invocations = -1;
        if (p.invocations != 0) {
            GLuint64 n = 0;
            glGetQueryObjectui64v(p.invocations, GL_QUERY_RESULT, &n);
            glDeleteQueries(1, &p.invocations);
            invocations = static_cast<long long>(n);
        }
        if (out != nullptr) {
            // Built as text: the Windows C runtime's printf does not read every 64-bit conversion.
            const std::string line = std::to_string(g_counts.frames) + "\t" + p.pass + "\t" +
                                     std::to_string(p.program) + "\t" + std::to_string(p.width) + "\t" +
                                     std::to_string(p.height) + "\t" + (p.depthTest ? "1" : "0") + "\t" +
                                     std::to_string(samples) + "\t" + std::to_string(invocations) + "\n";
            std::fputs(line.c_str(), out);
        }
    }
    if (out != nullptr && g_counts.lists) {
        const std::string line = std::to_string(g_counts.frames) + "\tdebris tile lists\t0\t" +
                                 std::to_string(g_counts.listCols) + "\t" + std::to_string(g_counts.listRows) +
                                 "\t0\t" + std::to_string(g_counts.listed) + "\t" +
                                 std::to_string(g_counts.listBlocks) + "\n";
        std::fputs(line.c_str(), out);
    }
    g_counts.lists = false;
    g_counts.passes.clear();
    if (out != nullptr) std::fflush(out);
    ++g_counts.frames;
}

namespace testing {

void ResetPassCounts(const char* file) {
    g_counts = PassCountState();
    g_counts.out = DiagFile(file != nullptr ? std::string(file) : std::string());
}

}  // namespace testing
}  // namespace diag
