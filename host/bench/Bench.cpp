// ffglhost bench: times the plug-in's process calls, with the host waiting for the GPU before
// and after each, against the host's own one-draw copy of the input at the same size. The
// plug-in gets the same calls as in a render; only the timing and the baseline are extra.
#include "host/cli/Ffglhost.h"

#include "host/client/FrameCalls.h"
#include "host/gl/HeadlessGL.h"
#include "host/gl/HostTargets.h"
#include "host/client/PluginInstance.h"
#include "host/client/PluginSetup.h"
#include "host/gl/StateContract.h"
#include "host/media/SyntheticDancer.h"

#include <GL/glew.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <sstream>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace host {
namespace {

// The synthetic clip the plug-in is fed: its length (it loops) and its rate.
constexpr int kBenchClipFrames = 30;
constexpr double kBenchFps = 30.0;
// Frames left out of the figures: the first calls compile shaders and allocate.
constexpr int kBenchWarmup = 3;
constexpr double kPercentile = 0.95;

// The baseline: what a host does at the least, one textured full-screen draw of the input.
constexpr const char* kCopyVS =
    "#version 410 core\n"
    "out vec2 uv;\n"
    "void main() {\n"
    "    vec2 p = vec2(float((gl_VertexID << 1) & 2), float(gl_VertexID & 2));\n"
    "    uv = p;\n"
    "    gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);\n"
    "}\n";
constexpr const char* kCopyFS =
    "#version 410 core\n"
    "uniform sampler2D inputTexture;\n"
    "uniform vec2 maxUV;\n"
    "in vec2 uv;\n"
    "out vec4 colour;\n"
    "void main() { colour = texture(inputTexture, uv * maxUV); }\n";

GLuint CompileCopyProgram(std::string* error) {
    auto stage = [&](GLenum kind, const char* text) {
        const GLuint s = glCreateShader(kind);
        glShaderSource(s, 1, &text, nullptr);
        glCompileShader(s);
        GLint ok = 0;
        glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
        if (!ok) *error = "the host's copy shader does not compile";
        return s;
    };
    const GLuint vs = stage(GL_VERTEX_SHADER, kCopyVS), fs = stage(GL_FRAGMENT_SHADER, kCopyFS);
    const GLuint program = glCreateProgram();
    glAttachShader(program, vs);
    glAttachShader(program, fs);
    glLinkProgram(program);
    glDeleteShader(vs);
    glDeleteShader(fs);
    GLint ok = 0;
    glGetProgramiv(program, GL_LINK_STATUS, &ok);
    if (!ok || !error->empty()) {
        if (error->empty()) *error = "the host's copy shader does not link";
        glDeleteProgram(program);
        return 0;
    }
    return program;
}

struct Figures {
    double median = 0.0, p95 = 0.0;
};

Figures Summarise(std::vector<double> ms) {
    Figures f;
    if (ms.empty()) return f;
    std::sort(ms.begin(), ms.end());
    const size_t n = ms.size();
    f.median = n % 2 ? ms[n / 2] : 0.5 * (ms[n / 2 - 1] + ms[n / 2]);
    // Nearest rank.
    const size_t rank = static_cast<size_t>(std::ceil(kPercentile * static_cast<double>(n)));
    f.p95 = ms[std::min(n - 1, rank > 0 ? rank - 1 : 0)];
    return f;
}

// The plug-in's stderr during the run, kept in a file so that its per-stage GPU times can be
// read afterwards; everything else it said is passed on when the capture ends.
class StderrCapture {
public:
    StderrCapture() {
#ifndef _WIN32
        std::fflush(stderr);
        char name[] = "/tmp/ffglhost-bench-XXXXXX";
        fd_ = mkstemp(name);
        if (fd_ < 0) return;
        unlink(name);
        saved_ = dup(2);
        dup2(fd_, 2);
#endif
    }
    // Restores stderr and returns what was captured.
    std::string End() {
        std::string text;
#ifndef _WIN32
        if (fd_ < 0) return text;
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        lseek(fd_, 0, SEEK_SET);
        char buf[4096];
        for (ssize_t n; (n = read(fd_, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
        close(fd_);
        fd_ = -1;
#endif
        return text;
    }
    ~StderrCapture() { End(); }

private:
    int fd_ = -1, saved_ = -1;
};

// Means of the "passes ms: NAME VALUE ..." lines, in their order; other lines go to rest.
std::vector<std::pair<std::string, double>> PassMeans(const std::string& text, std::string* rest, int* reports) {
    std::vector<std::pair<std::string, double>> sums;
    *reports = 0;
    std::istringstream in(text);
    const std::string prefix = "passes ms:";
    for (std::string line; std::getline(in, line);) {
        const size_t at = line.find(prefix);
        if (at == std::string::npos) {
            *rest += line + "\n";
            continue;
        }
        std::istringstream fields(line.substr(at + prefix.size()));
        std::string name;
        double value = 0.0;
        size_t i = 0;
        while (fields >> name >> value) {
            if (i == sums.size()) sums.emplace_back(name, 0.0);
            if (sums[i].first == name) sums[i].second += value;
            ++i;
        }
        ++*reports;
    }
    for (auto& s : sums) s.second /= std::max(*reports, 1);
    return sums;
}

double Milliseconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// --add-layer: the layers running before the addition, by default, and the frames from the
// addition on that count as around it (the new layer makes its targets and anything it makes
// lazily in its first frames).
constexpr int kAddLayerRunning = 3;
constexpr int kAddLayerWindow = 5;
// At least this many steady frames before the addition (after the warm-up) and after its window.
constexpr int kAddLayerSteady = 5;

// Whole host frames, every layer drawn, with the GPU waited for before and after: N layers,
// then one more instantiated at the start of the middle frame, in that frame's time.
int RunAddLayer(const BenchOptions& options, const PluginClient& client, const PluginDescription& desc,
                const std::vector<ResolvedSet>& sets, const std::vector<Image>& clip, std::ostream& out,
                std::ostream& err) {
    using Clock = std::chrono::steady_clock;
    const int width = options.width, height = options.height;
    const int running = options.layers > 0 ? options.layers : kAddLayerRunning;
    const int frames = options.frames;
    const int added = frames / 2;
    std::vector<std::unique_ptr<Layer>> layers;
    std::string why, failure;
    std::vector<double> frameMs(static_cast<size_t>(frames), 0.0);
    double instantiateMs = 0.0;
    const HostBindings hostBindings = CaptureHostBindings();
    // The host's side of a new layer (its targets) is made before the frame's clock starts.
    auto prepareLayer = [&]() {
        layers.push_back(std::make_unique<Layer>(client));
        layers.back()->schedule = ParameterSchedule(sets);
        if (!layers.back()->targets.Make(width, height, 0, &why)) failure = why;
        return failure.empty();
    };
    auto instantiateLayer = [&]() {
        Layer& layer = *layers.back();
        layer.targets.Bind();
        const Clock::time_point t0 = Clock::now();
        const bool made = layer.instance.Instantiate(width, height);
        instantiateMs = Milliseconds(Clock::now() - t0);
        RestoreContractState(hostBindings);
        if (!made)
            failure = desc.name + " failed to instantiate layer " + std::to_string(layers.size()) +
                      ": code 18 answered FF_FAIL";
        return made;
    };
    bool ok = true;
    for (int l = 0; l < running && ok; ++l) ok = prepareLayer() && instantiateLayer();
    for (int frame = 0; ok && frame < frames; ++frame) {
        // Host-side work before the frame, not timed: the input as each layer gets it.
        if (frame == added) ok = prepareLayer();
        const Image& picture = clip[static_cast<size_t>(frame) % clip.size()];
        for (auto& layer : layers) layer->targets.Upload(picture);
        glFinish();
        const Clock::time_point t0 = Clock::now();
        if (ok && frame == added) ok = instantiateLayer();
        for (size_t l = 0; ok && l < layers.size(); ++l) {
            Layer& layer = *layers[l];
            FFUInt32 refused = 0;
            if (!SendFrameValues(layer.instance, frame / kBenchFps, options.bpm, layer.schedule, &refused)) {
                failure = "the plug-in refused the value of parameter " + std::to_string(refused);
                ok = false;
                break;
            }
            layer.targets.Bind();
            glClearColor(0, 0, 0, 0);
            glClear(GL_COLOR_BUFFER_BIT);
            const HostBindings bindings = CaptureHostBindings();
            ok = layer.instance.Process(layer.targets.InputRecord(), layer.targets.Framebuffer());
            RestoreContractState(bindings);
            if (!ok)
                failure = desc.name + " failed to process frame " + std::to_string(frame) + " of layer " +
                          std::to_string(l + 1);
        }
        glFinish();
        frameMs[static_cast<size_t>(frame)] = Milliseconds(Clock::now() - t0);
    }
    for (auto& layer : layers) {
        if (!layer->instance.Alive()) continue;
        layer->targets.Bind();
        layer->instance.Release();
    }
    layers.clear();
    RestoreContractState(HostBindings{});
    if (!failure.empty()) {
        err << "ffglhost: " << failure << "\n";
        return kExitFailure;
    }

    const auto begin = frameMs.begin();
    const Figures before = Summarise(std::vector<double>(begin + kBenchWarmup, begin + added));
    const auto around = std::max_element(begin + added, begin + added + kAddLayerWindow);
    const Figures after = Summarise(std::vector<double>(begin + added + kAddLayerWindow, frameMs.end()));
    char line[256];
    out << "plugin: " << desc.name << "\n";
    out << "size: " << width << "x" << height << "\n";
    const GLubyte* renderer = glGetString(GL_RENDERER);
    out << "renderer: " << (renderer ? reinterpret_cast<const char*>(renderer) : "unknown") << "\n";
    out << "add-layer: " << Counted(running, "layer") << " running, one more instantiated in frame " << added << " of "
        << frames << "; whole host frames, every layer drawn\n";
    std::snprintf(line, sizeof line, " median %.3f\n", before.median);
    out << "steady ms (" << Counted(running, "layer") << "):" << line;
    std::snprintf(line, sizeof line, "addition ms: longest %.3f in frame %d (instantiate %.3f), frames %d to %d\n",
                  *around, static_cast<int>(around - begin), instantiateMs, added, added + kAddLayerWindow - 1);
    out << line;
    // Each frame of the window, so that a frame slowed by something else on the machine shows
    // as such beside the frame of the addition.
    out << "window ms:";
    for (int k = added; k < added + kAddLayerWindow; ++k) {
        std::snprintf(line, sizeof line, " %.3f", frameMs[static_cast<size_t>(k)]);
        out << line;
    }
    out << "\n";
    std::snprintf(line, sizeof line, " median %.3f\n", after.median);
    out << "steady ms (" << Counted(running + 1, "layer") << "):" << line;
    std::snprintf(line, sizeof line, "add-layer ratio: %.2f\n", after.median > 0.0 ? *around / after.median : 0.0);
    out << line;
    return kExitOk;
}

}  // namespace

int RunBench(const BenchOptions& options, std::ostream& out, std::ostream& err) {
    const int width = options.width, height = options.height;
    if (options.frames <= kBenchWarmup) {
        err << "ffglhost: bench needs more than " << kBenchWarmup << " frames\n";
        return kExitBadInput;
    }
    // Halfway through, with steady frames on both sides of the addition and its window.
    constexpr int kAddLayerFrames = 2 * (kBenchWarmup + kAddLayerSteady + kAddLayerWindow);
    if (options.addLayer && options.frames < kAddLayerFrames) {
        err << "ffglhost: bench --add-layer needs at least " << kAddLayerFrames << " frames\n";
        return kExitBadInput;
    }
    HeadlessGL gl;
    PluginClient client;
    PluginDescription desc;
    int status = OpenPlugin(options.plugin, &client, &desc, err);
    if (status != kExitOk) return status;
    std::vector<ResolvedSet> sets;
    std::string why;
    if (!ResolveSets(desc, options.sets, &sets, &why)) {
        err << "ffglhost: " << why << "\n";
        client.Deinitialise();
        return kExitBadInput;
    }
    for (const auto& s : sets)
        if (s.seconds > 0.0) {
            err << "ffglhost: bench sets parameters once, before the first frame: --set takes no @SECONDS here\n";
            client.Deinitialise();
            return kExitBadInput;
        }
    if (desc.type != FF_EFFECT || !gl.Create(&why)) {
        err << "ffglhost: " << (desc.type != FF_EFFECT ? "bench times effects only" : "no OpenGL context: " + why)
            << "\n";
        client.Deinitialise();
        return kExitFailure;
    }
    HostTargets targets;
    if (!targets.Make(width, height, 0, &why)) {
        err << "ffglhost: " << why << "\n";
        client.Deinitialise();
        return kExitFailure;
    }
    // The input changes every frame as a live clip would; drawing it is not timed.
    std::vector<Image> clip;
    for (int i = 0; i < kBenchClipFrames; ++i) clip.push_back(RenderDancer(width, height, i, kBenchFps));

    if (options.addLayer) {
        const int result = RunAddLayer(options, client, desc, sets, clip, out, err);
        client.Deinitialise();
        return result;
    }

    using Clock = std::chrono::steady_clock;
    std::vector<double> pluginMs, copyMs;
    StderrCapture capture;
    targets.Bind();
    const HostBindings hostBindings = CaptureHostBindings();
    std::string failure;
    {
        PluginInstance instance(client);
        if (!instance.Instantiate(width, height))
            failure = desc.name + " failed to instantiate: code 18 answered FF_FAIL";
        // The benchmark does not judge the state contract (render --strict does), but puts the
        // host's state back so that the timings start from the same state every frame.
        RestoreContractState(hostBindings);
        // The same calls before each frame as a render makes: time, beat, the values due.
        ParameterSchedule schedule(sets);
        for (int frame = 0; instance.Alive() && frame < options.frames; ++frame) {
            targets.Upload(clip[static_cast<size_t>(frame) % clip.size()]);
            FFUInt32 refused = 0;
            if (!SendFrameValues(instance, frame / kBenchFps, options.bpm, schedule, &refused)) {
                failure = "the plug-in refused the value of parameter " + std::to_string(refused);
                break;
            }
            targets.Bind();
            glClearColor(0, 0, 0, 0);
            glClear(GL_COLOR_BUFFER_BIT);
            const HostBindings bindings = CaptureHostBindings();
            glFinish();
            const Clock::time_point t0 = Clock::now();
            const bool processed = instance.Process(targets.InputRecord(), targets.Framebuffer());
            glFinish();
            const Clock::time_point t1 = Clock::now();
            RestoreContractState(bindings);
            if (!processed) {
                failure = desc.name + " failed to process frame " + std::to_string(frame);
                break;
            }
            if (frame >= kBenchWarmup) pluginMs.push_back(Milliseconds(t1 - t0));
        }
        if (instance.Alive()) {
            targets.Bind();
            instance.Release();
            RestoreContractState(HostBindings{});
        }
    }
    std::string rest;
    int reports = 0;
    const auto passes = PassMeans(capture.End(), &rest, &reports);
    err << rest;
    client.Deinitialise();
    if (!failure.empty()) {
        err << "ffglhost: " << failure << "\n";
        return kExitFailure;
    }

    // The baseline, through the same targets and the same waits.
    const GLuint program = CompileCopyProgram(&why);
    if (!program) {
        err << "ffglhost: " << why << "\n";
        return kExitFailure;
    }
    GLuint vao = 0;
    glGenVertexArrays(1, &vao);
    glUseProgram(program);
    glUniform1i(glGetUniformLocation(program, "inputTexture"), 0);
    glUniform2f(glGetUniformLocation(program, "maxUV"), 1.0f, 1.0f);
    for (int frame = 0; frame < options.frames; ++frame) {
        targets.Upload(clip[static_cast<size_t>(frame) % clip.size()]);
        targets.Bind();
        glUseProgram(program);
        glBindVertexArray(vao);
        glBindTexture(GL_TEXTURE_2D, targets.InputTexture());
        glFinish();
        const Clock::time_point t0 = Clock::now();
        glDrawArrays(GL_TRIANGLES, 0, 3);
        glFinish();
        const Clock::time_point t1 = Clock::now();
        if (frame >= kBenchWarmup) copyMs.push_back(Milliseconds(t1 - t0));
    }
    glBindTexture(GL_TEXTURE_2D, 0);
    glBindVertexArray(0);
    glUseProgram(0);
    glDeleteVertexArrays(1, &vao);
    glDeleteProgram(program);
    targets.Release();
    RestoreContractState(HostBindings{});

    const Figures plug = Summarise(pluginMs), copy = Summarise(copyMs);
    char line[256];
    out << "plugin: " << desc.name << "\n";
    out << "size: " << width << "x" << height << "\n";
    const GLubyte* renderer = glGetString(GL_RENDERER);
    out << "renderer: " << (renderer ? reinterpret_cast<const char*>(renderer) : "unknown") << "\n";
    out << "frames: " << pluginMs.size() << " timed (" << kBenchWarmup << " warm-up frames left out)\n";
    std::snprintf(line, sizeof line, "plugin ms: median %.3f p95 %.3f\n", plug.median, plug.p95);
    out << line;
    std::snprintf(line, sizeof line, "baseline ms: median %.3f p95 %.3f\n", copy.median, copy.p95);
    out << line;
    std::snprintf(line, sizeof line, "ratio: %.1f\n", copy.median > 0.0 ? plug.median / copy.median : 0.0);
    out << line;
    if (!passes.empty()) {
        out << "passes ms (mean of " << reports << " reports):";
        for (const auto& [name, mean] : passes) {
            std::snprintf(line, sizeof line, " %s %.3f", name.c_str(), mean);
            out << line;
        }
        out << "\n";
    }
    return kExitOk;
}

}  // namespace host
