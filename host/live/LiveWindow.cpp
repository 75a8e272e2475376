// ffglhost live: the plug-in in a window, in real time. The same session as a render (one
// PluginInstance and HostTargets per layer, the calls of FrameCalls, the contract watch), fed
// from the same input sources; the host's clock is the wall clock, so a slow renderer shows
// fewer frames rather than slower time. The window's events are handled between frames: it
// never waits on the plug-in for more than one frame's render.
#include "host/cli/Ffglhost.h"

#include "host/media/Composite.h"
#include "host/client/FrameCalls.h"
#include "host/gl/HeadlessGL.h"
#include "host/gl/HostTargets.h"
#include "host/media/InputSource.h"
#include "host/live/LiveControls.h"
#include "host/media/OutputSink.h"
#include "host/client/PluginInstance.h"
#include "host/client/PluginSetup.h"
#include "host/gl/StateContract.h"
#include "host/cli/Terminal.h"

#include <GL/glew.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <ostream>
#include <vector>

namespace host {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Used when the options leave the width or height at 0 and the source has no size of its own to
// offer.
constexpr int kDefaultWidth = 640, kDefaultHeight = 360;
// The input's rate unless the source reports one above zero. It turns the input clock into a frame
// index and is also the rate a recording is opened with.
constexpr double kDefaultFps = 30.0;
// How often the frame rate is reported, in seconds.
constexpr double kReportEvery = 2.0;
// B steps through these; the window cannot show transparency, so "transparent" is over black.
const char* const kBackgrounds[] = {"checker", "black", "white", "input", "transparent"};

// What the keys asked for since the last frame.
struct KeyQueue {
    // Keys in the order they arrived, held-key repeats included, until HandleKeys works through
    // them and clears the list.
    std::vector<int> keys;
};

// GLFW calls this from inside glfwPollEvents, so it just queues the key. The parameters then
// change at one point between frames and not halfway through the event handling. Repeats are let
// through so that a held arrow keeps stepping; releases are dropped.
void OnKey(GLFWwindow* window, int key, int, int action, int) {
    if (action != GLFW_PRESS && action != GLFW_REPEAT) return;
    if (auto* queue = static_cast<KeyQueue*>(glfwGetWindowUserPointer(window))) queue->keys.push_back(key);
}

// A global because GLFW's error callback gets no window and no user pointer. It holds the latest
// message, which OpenWindow reads after a failed call.
std::string g_glfwError;
void OnGlfwError(int, const char* text) { g_glfwError = text ? text : "unknown error"; }

// One plug-in instance with the targets it draws into and its own copy of the value schedule.
// Members are destroyed in reverse order, so the instance goes before its targets.
struct Layer {
    explicit Layer(const PluginClient& client) : instance(client) {}
    HostTargets targets;
    PluginInstance instance;
    ParameterSchedule schedule;
};

// The window and GLFW, given back on every way out.
struct Window {
    GLFWwindow* handle = nullptr;
    bool initialised = false;
    // The window has to go before glfwTerminate, and initialised is set only after glfwInit
    // succeeded, so a failed start terminates nothing.
    ~Window() {
        if (handle) glfwDestroyWindow(handle);
        if (initialised) glfwTerminate();
    }
};

// Runs one live session from start to end. Run checks the input and opens the plug-in, opens the
// window, makes the layers, then loops: events, keys, resize, render, show. Up to the end of
// OpenWindow a failure cleans up after itself and returns; from MakeLayers on, the way out is
// Finish, either called by Run or reached earlier through Fail. Members are shared by all steps,
// and their order matters because they are destroyed from the last to the first.
class LiveSession {
public:
    LiveSession(const LiveOptions& options, std::ostream& out, std::ostream& err)
        : options_(options), out_(out), err_(err), watch_(options.strict, err) {}
    int Run();

private:
    int CheckUserInput();
    int OpenWindow();
    int MakeLayers();
    int Loop();
    int Finish(int status);

    int HandleKeys(bool* quit);
    int ResizeIfNeeded();
    int RenderFrame(double seconds, Image* shown);
    bool SaveShown(const Image& shown);
    void Show(const Image& shown);

    // Prints the message and winds the whole session down, so a caller must return the result at
    // once and touch no layer afterwards.
    int Fail(int status, const std::string& message) {
        err_ << "ffglhost: " << message << "\n";
        return Finish(status);
    }

    // Held by reference: the options and both streams have to outlive the session.
    const LiveOptions& options_;
    std::ostream& out_;
    std::ostream& err_;

    std::unique_ptr<InputSource> source_;
    // The requested picture size at first, then the window's framebuffer size in pixels. Input
    // frames, layer targets and the final blit all follow it.
    int width_ = 0, height_ = 0;
    double fps_ = kDefaultFps;
    int backgroundIndex_ = 0;
    Background background_;
    PluginClient client_;
    // controls_ keeps a reference to this description, so it is filled before the controls are
    // made and is declared above them to outlive them.
    PluginDescription desc_;
    std::vector<ResolvedSet> sets_;
    std::unique_ptr<LiveControls> controls_;
    OutputSink record_;
    // Frames written so far, which is also the index of the next one to write.
    int recorded_ = 0;
    // The size the recording was opened with. It stays put when the window is resized, and
    // RenderFrame scales video frames back to it.
    int recordWidth_ = 0, recordHeight_ = 0;

    Window window_;  // outlives every GL object
    // GLFW holds this member's address as the window's user pointer, so the session must not move
    // while the window exists.
    KeyQueue keys_;
    GLuint showTexture_ = 0, showFramebuffer_ = 0;
    std::vector<Layer> layers_;
    ContractWatch watch_;
    LiveObjects objectsBefore_;
    bool finished_ = false;

    bool overlay_ = false;
    bool paused_ = false;
    bool saveRequested_ = false;
    double inputClock_ = 0.0;  // seconds of input played (stands still while paused)
    Image picture_;            // the input frame last fed
    int inputIndex_ = -1;
    double fpsShown_ = 0.0, pluginMs_ = 0.0;
    long frames_ = 0;
    int saved_ = 0;
};

// The order is fixed: the plug-in's description is needed for the window title, and the layers
// need a current GL context. The first two steps return directly because they undo their own work,
// and MakeLayers has already gone through Finish when it fails.
int LiveSession::Run() {
    int status = CheckUserInput();
    if (status != kExitOk) return status;
    status = OpenWindow();
    if (status != kExitOk) return status;
    status = MakeLayers();
    if (status != kExitOk) return status;
    InterruptGuard interruptGuard;
    status = Loop();
    // A failure inside the loop has already run Finish; a second pass would release and report
    // everything twice.
    if (finished_) return status;
    return Finish(status);
}

// Checks what can be checked without a window, the cheap tests first. The plug-in is opened
// partway through, and from then on each refusal has to de-initialise it before returning.
int LiveSession::CheckUserInput() {
    std::string why;
    source_ = InputSource::Open(options_.input, &why);
    if (!source_) {
        err_ << "ffglhost: " << why << "\n";
        return kExitBadInput;
    }
    width_ = options_.width;
    height_ = options_.height;
    // One zero is enough to ask the source for its size.
    if ((width_ == 0 || height_ == 0) && !source_->NaturalSize(&width_, &height_)) {
        width_ = kDefaultWidth;
        height_ = kDefaultHeight;
    }
    if (source_->NaturalFps() > 0.0) fps_ = source_->NaturalFps();
    const std::string backgroundText = options_.background.empty() ? kBackgrounds[0] : options_.background;
    if (!ParseBackground(backgroundText, &background_, &why)) {
        err_ << "ffglhost: " << why << "\n";
        return kExitBadInput;
    }
    // Lets B carry on from the background in use. A colour such as #ff0000 matches no name and
    // leaves the index at 0, so the first press of B moves on to black, entry 1.
    for (int i = 0; i < static_cast<int>(sizeof kBackgrounds / sizeof kBackgrounds[0]); ++i)
        if (backgroundText == kBackgrounds[i]) backgroundIndex_ = i;
    // A value containing '@' carries a time. It is refused before the plug-in is opened, so there
    // is nothing to undo yet.
    for (const auto& set : options_.sets)
        if (set.second.find('@') != std::string::npos) {
            err_ << "ffglhost: live sets its values before the first frame: --set " << set.first << "=" << set.second
                 << " has a time\n";
            return kExitBadInput;
        }
    const int status = OpenPlugin(options_.plugin, &client_, &desc_, err_);
    if (status != kExitOk) return status;
    if (!ResolveSets(desc_, options_.sets, &sets_, &why)) {
        err_ << "ffglhost: " << why << "\n";
        client_.Deinitialise();
        return kExitBadInput;
    }
    if (desc_.type != FF_EFFECT) {
        err_ << "ffglhost: " << options_.plugin << " is a " << PluginTypeName(desc_.type)
             << " plug-in; ffglhost shows effects\n";
        client_.Deinitialise();
        return kExitFailure;
    }
    controls_ = std::make_unique<LiveControls>(desc_);
    // Gives the controls the same starting values the schedules will send, so that the overlay
    // shows them and the first key press steps on from them.
    for (const auto& set : sets_) controls_->Set(set.index, set.value);
    controls_->TakeChanged();  // sent by each layer's schedule before the first frame
    recordWidth_ = width_;
    recordHeight_ = height_;
    // Opened last, so that no earlier refusal has a recording to undo. A folder or video gets the
    // size known here, before the window system has had its say.
    if (!options_.record.empty() && !record_.Open(options_.record, width_, height_, fps_, &why)) {
        err_ << "ffglhost: " << why << "\n";
        client_.Deinitialise();
        return kExitBadInput;
    }
    return kExitOk;
}

// Leaves a current 4.1 core context, the key callback and the two objects Show needs. Each failure
// drops the recording and de-initialises the plug-in here, since Finish is not run for it; the
// Window destructor gives GLFW back.
int LiveSession::OpenWindow() {
    // Set before glfwInit, which GLFW allows, so that the reason for a failed start is caught too.
    glfwSetErrorCallback(OnGlfwError);
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    // An empty variable counts as unset. With neither display named, glfwInit is not even tried
    // and the message gives that as the reason.
    const bool noDisplay = (!display || !*display) && (!wayland || !*wayland);
    if (noDisplay || !glfwInit()) {
        err_ << "ffglhost: no display to open a window on ("
             << (noDisplay ? std::string("DISPLAY is not set") : g_glfwError)
             << "); ffglhost render draws to files without one\n";
        record_.Abandon();
        client_.Deinitialise();
        return kExitBadInput;
    }
    window_.initialised = true;
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 4);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 1);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
    glfwWindowHint(GLFW_RESIZABLE, GLFW_TRUE);
    const std::string title = "ffglhost live: " + desc_.name;
    // The size asked for is in screen coordinates, which need not be pixels, and a window manager
    // may grant another one. That is why the framebuffer size is read back below.
    window_.handle = glfwCreateWindow(width_, height_, title.c_str(), nullptr, nullptr);
    if (!window_.handle) {
        err_ << "ffglhost: no OpenGL 4.1 core context for a window: " << g_glfwError << "\n";
        record_.Abandon();
        client_.Deinitialise();
        return kExitBadInput;
    }
    glfwMakeContextCurrent(window_.handle);
    glfwSwapInterval(0);  // the plug-in sets the pace, not the display
    std::string why;
    // Needs the context made current above: the GL function pointers are loaded from it, and no GL
    // call may come earlier.
    if (!InitGlewOnce(&why)) {
        err_ << "ffglhost: no OpenGL 4.1 core context for a window: " << why << "\n";
        record_.Abandon();
        client_.Deinitialise();
        return kExitBadInput;
    }
    glfwSetWindowUserPointer(window_.handle, &keys_);
    glfwSetKeyCallback(window_.handle, OnKey);
    glfwGetFramebufferSize(window_.handle, &width_, &height_);
    // The picture shown goes up as a texture and is copied onto the window by a blit.
    glGenTextures(1, &showTexture_);
    glGenFramebuffers(1, &showFramebuffer_);
    return kExitOk;
}

// Works in two passes. The vector is filled completely first, so that it no longer grows, and
// moves no layer, once instances are alive.
int LiveSession::MakeLayers() {
    std::string why;
    for (int l = 0; l < options_.layers; ++l) {
        layers_.emplace_back(client_);
        layers_.back().schedule = ParameterSchedule(sets_);
        if (!layers_.back().targets.Make(width_, height_, 0, &why)) return Fail(kExitFailure, why);
    }
    // Listed after the host's targets exist and before the first instance does. Finish compares
    // against this list to find what the plug-in left behind.
    objectsBefore_ = ListLiveObjects();
    for (auto& layer : layers_) {
        layer.targets.Bind();
        // The bindings as the plug-in finds them. Each call into it is bracketed like this: bind
        // the layer's target, capture, call, then let the watch compare.
        const HostBindings bindings = CaptureHostBindings();
        const bool instantiated = layer.instance.Instantiate(width_, height_);
        // The watch is asked before the answer is looked at, so that a plug-in which both fails
        // and disturbs the state has the disturbance noted as well.
        if (!watch_.After("instantiate GL (code 18)", bindings)) return Finish(kExitFailure);
        if (!instantiated)
            return Fail(kExitFailure,
                        desc_.name + " (" + options_.plugin + ") failed to instantiate: code 18 answered FF_FAIL");
    }
    return kExitOk;
}

// Applies the queued keys in order. Changed values only collect in controls_ here; RenderFrame
// sends them to the instances before the next draw.
int LiveSession::HandleKeys(bool* quit) {
    for (const int key : keys_.keys) {
        switch (key) {
            case GLFW_KEY_ESCAPE: *quit = true; break;
            case GLFW_KEY_H: overlay_ = !overlay_; break;
            case GLFW_KEY_UP: controls_->Select(-1); break;
            case GLFW_KEY_DOWN: controls_->Select(1); break;
            case GLFW_KEY_LEFT: controls_->Step(-1); break;
            case GLFW_KEY_RIGHT: controls_->Step(1); break;
            case GLFW_KEY_R: controls_->ResetAll(); break;
            case GLFW_KEY_SPACE: paused_ = !paused_; break;
            case GLFW_KEY_S: saveRequested_ = true; break;
            case GLFW_KEY_B: {
                const int n = static_cast<int>(sizeof kBackgrounds / sizeof kBackgrounds[0]);
                // Wraps around: after entry 4, (4 + 1) % 5 is 0 again. The names come from the
                // table and all parse, so the result needs no check.
                backgroundIndex_ = (backgroundIndex_ + 1) % n;
                std::string why;
                ParseBackground(kBackgrounds[backgroundIndex_], &background_, &why);
                break;
            }
            default:
                // GLFW numbers the ten digits consecutively in both the main row and the keypad,
                // so subtracting the first key gives the option index: key 3 picks index 3.
                if (key >= GLFW_KEY_0 && key <= GLFW_KEY_9)
                    controls_->PickOption(key - GLFW_KEY_0);
                else if (key >= GLFW_KEY_KP_0 && key <= GLFW_KEY_KP_9)
                    controls_->PickOption(key - GLFW_KEY_KP_0);
                break;
        }
    }
    keys_.keys.clear();
    return kExitOk;
}

// A window resized by the user or the window manager: as a host does, the framebuffer is
// made anew and each instance hears the new viewport (code 23) before it draws into it.
int LiveSession::ResizeIfNeeded() {
    int w = 0, h = 0;
    glfwGetFramebufferSize(window_.handle, &w, &h);
    if (w < 1 || h < 1 || (w == width_ && h == height_)) return kExitOk;  // minimised: keep the size
    width_ = w;
    height_ = h;
    std::string why;
    for (auto& layer : layers_) {
        // New targets come before the resize call, so that the framebuffer bound while the plug-in
        // hears of the new size already has that size.
        if (!layer.targets.Make(width_, height_, 0, &why)) return Fail(kExitFailure, why);
        layer.targets.Bind();
        const HostBindings bindings = CaptureHostBindings();
        const bool resized = layer.instance.Resize(width_, height_);
        if (!watch_.After("resize (code 23) to " + std::to_string(w) + "x" + std::to_string(h), bindings))
            return Finish(kExitFailure);
        if (!resized)
            return Fail(kExitFailure, desc_.name + " refused the resize to " + std::to_string(w) + "x" +
                                          std::to_string(h) + ": code 23 answered FF_FAIL");
    }
    return kExitOk;
}

// Draws one frame through all layers and leaves an opaque picture in shown. seconds is wall time
// since the loop began and drives the plug-in and a video recording, while the input follows
// inputClock_. On failure the session has already been finished when this returns.
int LiveSession::RenderFrame(double seconds, Image* shown) {
    std::string why;
    // The input plays on its own clock, which stands still while paused.
    const int index = static_cast<int>(std::floor(inputClock_ * fps_));
    // A resize also forces a fetch, since the picture has to match the targets. inputIndex_ starts
    // at -1, so the first pass fetches in any case.
    if (index != inputIndex_ || picture_.width != width_ || picture_.height != height_) {
        if (!source_->Frame(index, fps_, width_, height_, &picture_, &why)) return Fail(kExitBadInput, why);
        inputIndex_ = index;
    }
    // Taken once, ahead of the layer loop: the call empties the list, and asking again per layer
    // would leave the later layers without the change.
    const std::vector<FFUInt32> changed = controls_->TakeChanged();
    Image composite;
    double ms = 0.0;
    for (size_t l = 0; l < layers_.size(); ++l) {
        Layer& layer = layers_[l];
        layer.targets.Upload(picture_);
        FFUInt32 refused = 0;
        bool sent = SendFrameValues(layer.instance, seconds, options_.bpm, layer.schedule, &refused);
        // Sent after the schedule's values, so a key press has the last word for this frame. Once
        // a value is refused the rest are skipped and its index is kept for the message.
        for (const FFUInt32 i : changed)
            if (sent && !layer.instance.SetParameter(i, controls_->Value(i))) {
                sent = false;
                refused = i;
            }
        if (!sent) return Fail(kExitFailure, "the plug-in refused the value of parameter " + std::to_string(refused));
        layer.targets.Bind();
        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT);
        // The host may wait for the GPU to time the plug-in's frame; the plug-in may not.
        glFinish();
        // The upload and the clear were waited for just above, so they are not counted. The
        // glFinish after Process makes the time include the plug-in's GPU work and not just the
        // issuing of its commands.
        const auto start = Clock::now();
        const HostBindings bindings = CaptureHostBindings();
        const bool processed = layer.instance.Process(layer.targets.InputRecord(), layer.targets.Framebuffer());
        glFinish();
        ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (!watch_.After("process OpenGL (code 17)", bindings)) return Finish(kExitFailure);
        if (!processed) return Fail(kExitFailure, desc_.name + " failed to process: code 17 answered FF_FAIL");
        Image out = layer.targets.ReadBack();
        // The first layer is the bottom of the stack, and each later one is laid over what is
        // there.
        if (l == 0)
            composite = std::move(out);
        else
            CompositeOver(out, &composite);
    }
    // A running average, so that the figure can be read: with 10 ms so far and a frame of 20 ms it
    // moves to 11. The first frame sets it outright.
    pluginMs_ = pluginMs_ == 0.0 ? ms : 0.9 * pluginMs_ + 0.1 * ms;
    // Comes after all layers are merged and before recording, so that recorded frames carry the
    // background too. The overlay is drawn further down and stays out of them.
    ApplyBackground(background_, picture_, &composite);
    if (!options_.record.empty()) {
        // A folder of PNGs takes each frame shown, at its size. A video plays at its rate in
        // real time: a frame shown for longer fills the video's frames until the next one,
        // at the size the video was opened with.
        const int due = record_.IsVideo() ? static_cast<int>(std::floor(seconds * fps_)) + 1 : recorded_ + 1;
        // At 30 frames a second and 0.5 s, a video is due floor(15) + 1 = 16 frames. With 10
        // written, this picture fills numbers 10 to 15. If the window runs faster than the video,
        // nothing is due and the picture is passed over.
        if (recorded_ < due) {
            const bool resample = record_.IsVideo() && (width_ != recordWidth_ || height_ != recordHeight_);
            const Image recorded = resample ? ResizeBilinear(composite, recordWidth_, recordHeight_) : composite;
            for (; recorded_ < due; ++recorded_)
                if (!record_.Write(recorded_, recorded, &why)) return Fail(kExitFailure, why);
        }
    }
    // The window is opaque: what is transparent shows over black, which is the premultiplied
    // colour as it stands.
    *shown = std::move(composite);
    // Every fourth byte is alpha. It is set after recording, so a recorded frame keeps the
    // transparency it had.
    for (size_t i = 3; i < shown->rgba.size(); i += 4) shown->rgba[i] = 255;
    if (overlay_) DrawOverlay(desc_, *controls_, fpsShown_, pluginMs_, shown);
    return kExitOk;
}

// Writes what the window shows, overlay included. A failed write is reported and leaves the
// session running.
bool LiveSession::SaveShown(const Image& shown) {
    // Beside what is there: the next free number in the working folder.
    std::string path;
    // With 00000 and 00001 on disk this settles on 00002. The counter is kept between saves, so
    // the search does not start from zero again.
    for (;; ++saved_) {
        char name[64];
        std::snprintf(name, sizeof name, "ffglhost-live-%05d.png", saved_);
        std::error_code ec;
        // An error while looking counts as a free name. That ends the search, and the write then
        // gives the reason.
        if (!fs::exists(name, ec)) {
            path = name;
            break;
        }
    }
    std::string why;
    if (!WritePng(path, shown, &why)) {
        err_ << "ffglhost: cannot save " << path << ": " << why << "\n";
        return false;
    }
    out_ << "ffglhost: saved " << path << "\n" << std::flush;
    ++saved_;
    return true;
}

void LiveSession::Show(const Image& shown) {
    glBindTexture(GL_TEXTURE_2D, showTexture_);
    // The storage is specified anew each time, so the picture may change size from frame to frame.
    // The texture is attached to a framebuffer and not sampled, so it needs no filter settings.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, shown.width, shown.height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 shown.rgba.data());
    glBindTexture(GL_TEXTURE_2D, 0);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, showFramebuffer_);
    glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, showTexture_, 0);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    glViewport(0, 0, width_, height_);
    // The picture's rows run top down: the blit turns it upright.
    glBlitFramebuffer(0, 0, shown.width, shown.height, 0, height_, width_, 0, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glfwSwapBuffers(window_.handle);
}

int LiveSession::Loop() {
    const auto start = Clock::now();
    auto last = start, reportStart = start;
    long reportFrames = 0;
    const bool terminal = StderrIsTerminal();
    out_ << "ffglhost: live " << width_ << "x" << height_ << " on " << options_.input
         << " (H overlay, arrows tune, Esc quits)\n"
         << std::flush;
    for (;;) {
        // Fills the key queue through OnKey, so it has to come before HandleKeys for a press to
        // reach the very next frame.
        glfwPollEvents();
        // The close button, an interrupt and Esc all end in this flag, so each of them stops the
        // loop between two frames and leaves through Finish.
        bool quit = glfwWindowShouldClose(window_.handle) || Interrupted();
        HandleKeys(&quit);
        if (quit) break;
        int status = ResizeIfNeeded();
        if (status != kExitOk) return status;
        const auto now = Clock::now();
        const double seconds = std::chrono::duration<double>(now - start).count();
        // The time since the last pass is added only while playing. last moves on regardless, so
        // the length of a pause is not added in one jump on resuming.
        if (!paused_) inputClock_ += std::chrono::duration<double>(now - last).count();
        last = now;
        Image shown;
        status = RenderFrame(seconds, &shown);
        if (status != kExitOk) return status;
        Show(shown);
        if (saveRequested_) {
            saveRequested_ = false;
            SaveShown(shown);
        }
        ++frames_;
        ++reportFrames;
        const double span = std::chrono::duration<double>(Clock::now() - reportStart).count();
        if (span >= kReportEvery) {
            // 60 frames in a span of 2.0 s give 30. The overlay shows 0 until the first span is
            // complete.
            fpsShown_ = reportFrames / span;
            char line[96];
            std::snprintf(line, sizeof line, "ffglhost: %.1f fps, the plug-in %.1f ms per frame", fpsShown_, pluginMs_);
            // On a terminal the line is rewritten in place, and the trailing spaces cover the end
            // of a slightly longer one before it. Elsewhere each report gets its own line.
            if (terminal)
                err_ << "\r" << line << "   " << std::flush;
            else
                err_ << line << "\n";
            reportStart = Clock::now();
            reportFrames = 0;
        }
    }
    if (terminal) err_ << "\n";
    return kExitOk;
}

// Every way out once the window exists: each instance given back (checked), the plug-in
// de-initialised, the host's objects freed, the recording finished.
int LiveSession::Finish(int status) {
    finished_ = true;
    for (auto& layer : layers_) {
        // Layers that were made but not instantiated, after a failure partway through MakeLayers,
        // have nothing to give back.
        if (!layer.instance.Alive()) continue;
        layer.targets.Bind();
        const HostBindings bindings = CaptureHostBindings();
        layer.instance.Release();
        if (!watch_.After("de-instantiate GL (code 19)", bindings) && status == kExitOk) status = kExitFailure;
    }
    for (auto& layer : layers_) layer.targets.Release();
    if (window_.handle) {
        // The host's own objects go first, so that what is left is the plug-in's.
        if (showFramebuffer_) glDeleteFramebuffers(1, &showFramebuffer_);
        if (showTexture_) glDeleteTextures(1, &showTexture_);
        showFramebuffer_ = showTexture_ = 0;
        for (const auto& line : NewObjects(objectsBefore_, ListLiveObjects()))
            err_ << "ffglhost: warning: GL objects still alive after de-instantiate GL (code 19): " << line << "\n";
        RestoreContractState(HostBindings{});
    }
    client_.Deinitialise();
    std::string why;
    // With nothing written there is no recording to complete, and just the Abandon below runs.
    if (recorded_ > 0 && !record_.Finish(&why)) {
        err_ << "ffglhost: " << why << "\n";
        if (status == kExitOk) status = kExitFailure;
    }
    record_.Abandon();
    out_ << "ffglhost: showed " << Counted(frames_, "frame");
    if (recorded_ > 0) out_ << ", recorded " << recorded_ << " to " << options_.record;
    if (watch_.Violations() > 0) out_ << " (" << Counted(watch_.Violations(), "GL state contract violation") << ")";
    out_ << "\n";
    return status;
}

}  // namespace

// The session lives on this stack frame, so the GL window and GLFW are gone by the time the
// command returns.
int RunLive(const LiveOptions& options, std::ostream& out, std::ostream& err) {
    LiveSession session(options, out, err);
    return session.Run();
}

}  // namespace host
