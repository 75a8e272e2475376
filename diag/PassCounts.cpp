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
};

// Read once when the library loads: the switch is not looked at again while the host runs.
PassCountState g_counts = [] {
    PassCountState s;
    s.out = DiagFile::FromEnvironment("FX_PASS_COUNTS");
    return s;
}();

// Forgets the queries of a frame that never ended in their context (a test that drove passes
// by hand, a layer that moved to another context): they cannot be deleted from here.
void ForgetPasses()
{
    g_counts.passes.clear();
    g_counts.open = false;
}

}  // namespace

void BeginPassCount(const char* pass, unsigned program, int width, int height)
{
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

void EndPassCount()
{
    if (!g_counts.out.On() || !g_counts.open) return;
    glEndQuery(GL_SAMPLES_PASSED);
    if (g_counts.passes.back().invocations != 0) {
        glEndQuery(GL_FRAGMENT_SHADER_INVOCATIONS_ARB);
    }
    g_counts.open = false;
}

void WritePassCounts()
{
    if (!g_counts.out.On()) return;
    EndPassCount();
    if (g_counts.context != platform::CurrentGLContext()) {
        ForgetPasses();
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
    g_counts.passes.clear();
    if (out != nullptr) std::fflush(out);
    ++g_counts.frames;
}

namespace testing {

void ResetPassCounts(const char* file)
{
    g_counts = PassCountState();
    g_counts.out = DiagFile(file != nullptr ? std::string(file) : std::string());
}

}  // namespace testing
}  // namespace diag
