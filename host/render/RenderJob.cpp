// ffglhost render: a frame loop of stages. Before the plug-in is touched, everything the user
// can get wrong is checked (input, sizes, output, background, sheet); then each frame runs
// resize, read input, feed each layer and process it, composite, write; the job ends by
// giving every instance back (checked) and finishing the output.
#include "host/cli/Ffglhost.h"

#include "host/media/Composite.h"
#include "host/client/FrameCalls.h"
#include "host/gl/HeadlessGL.h"
#include "host/gl/HostTargets.h"
#include "host/media/InputSource.h"
#include "host/media/OutputSink.h"
#include "host/client/PluginInstance.h"
#include "host/client/PluginSetup.h"
#include "host/render/ProgramDump.h"
#include "host/gl/StateContract.h"
#include "host/cli/Terminal.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <ostream>

namespace host {
namespace {

namespace fs = std::filesystem;

constexpr int kDefaultWidth = 640, kDefaultHeight = 360;
constexpr int kDefaultFrames = 30;
constexpr double kDefaultFps = 30.0;
// The contact sheet: how many pictures, and how wide each.
constexpr int kSheetCells = 12;
constexpr int kSheetThumbWidth = 240;

// Removes the contact sheet's placeholder on every way out that does not write it.
struct SheetTemp {
    fs::path path;
    ~SheetTemp() {
        std::error_code ec;
        if (!path.empty()) fs::remove(path, ec);
    }
};

class RenderJob {
public:
    RenderJob(const RenderOptions& options, std::ostream& out, std::ostream& err)
        : options_(options), out_(out), err_(err), watch_(options.strict, err) {}

    int Run();

private:
    // Stages, in order. Each returns an exit status; kExitOk goes on.
    int CheckUserInput();
    int OpenPluginAndOutput();
    int MakeLayers();
    int RenderFrames();
    int DumpPrograms();
    int Finish(int status);
    int Report(bool interrupted);

    // Within a frame.
    int ResizeIfDue(int frame, double seconds);
    int ProcessLayer(size_t l, int frame, double seconds, const Image& picture, Image* composite);

    std::string Which(size_t l) const { return layers_.size() > 1 ? " of layer " + std::to_string(l + 1) : ""; }
    // A failure with its message: the output is abandoned and the instances given back.
    int Fail(int status, const std::string& message) {
        progress_->Clear();
        err_ << "ffglhost: " << message << "\n";
        sink_.Abandon();
        return Finish(status);
    }
    // A strict contract breach: already reported by the watch.
    int Breach() {
        progress_->Clear();
        sink_.Abandon();
        return Finish(kExitFailure);
    }

    const RenderOptions& options_;
    std::ostream& out_;
    std::ostream& err_;

    std::unique_ptr<InputSource> source_;
    int width_ = 0, height_ = 0, firstWidth_ = 0, firstHeight_ = 0;
    double fps_ = 0.0;
    int frameCount_ = 0;
    std::vector<TimedResize> resizes_;
    size_t nextResize_ = 0;
    int resizeCount_ = 0;
    Background background_;
    SheetTemp sheetTemp_;

    HeadlessGL gl_;  // outlives the plug-in and every GL object: destroyed last
    PluginClient client_;
    PluginDescription desc_;
    std::vector<ResolvedSet> sets_;
    OutputSink sink_;
    std::vector<Layer> layers_;  // given back before the client goes
    ContractWatch watch_;
    std::unique_ptr<Progress> progress_;
    std::unique_ptr<ContactSheet> sheet_;
    LiveObjects objectsBefore_;
    int written_ = 0;
    bool finished_ = false;
};

int RenderJob::Run() {
    int status = CheckUserInput();
    if (status != kExitOk) return status;
    status = OpenPluginAndOutput();
    if (status != kExitOk) return status;
    status = MakeLayers();
    if (status != kExitOk) return status;
    InterruptGuard interruptGuard;
    status = RenderFrames();
    if (finished_) return status;
    status = DumpPrograms();
    if (finished_) return status;
    const bool interrupted = Interrupted();
    status = Finish(kExitOk);
    if (status != kExitOk) {
        sink_.Abandon();
        return status;
    }
    status = Report(interrupted);
    if (status != kExitOk) return status;
    return interrupted ? kExitInterrupted : kExitOk;
}

int RenderJob::CheckUserInput() {
    std::string why;
    source_ = InputSource::Open(options_.input, &why);
    if (!source_) {
        err_ << "ffglhost: " << why << "\n";
        return kExitBadInput;
    }
    width_ = options_.width;
    height_ = options_.height;
    if (width_ == 0 || height_ == 0) {
        if (!source_->NaturalSize(&width_, &height_)) {
            width_ = kDefaultWidth;
            height_ = kDefaultHeight;
        }
    }
    if (width_ < 1 || height_ < 1 || width_ + options_.pad > kMaxSide || height_ + options_.pad > kMaxSide) {
        err_ << "ffglhost: size " << width_ << "x" << height_ << " with padding " << options_.pad
             << " is out of range (at most " << kMaxSide << " per side)\n";
        return kExitBadInput;
    }
    // A video plays at its own rate and length unless told otherwise.
    fps_ = options_.fps > 0.0 ? options_.fps : source_->NaturalFps() > 0.0 ? source_->NaturalFps() : kDefaultFps;
    frameCount_ = options_.frames;
    if (frameCount_ <= 0 && source_->NaturalFrameCount() > 0)
        frameCount_ =
            std::max(1, static_cast<int>(std::lround(source_->NaturalFrameCount() * fps_ / source_->NaturalFps())));
    if (frameCount_ <= 0) frameCount_ = kDefaultFrames;
    const VideoFormat format = VideoFormatOf(options_.out);
    // A video file has one frame size for its whole length; PNGs each carry their own.
    if (!options_.resizes.empty() && format != VideoFormat::kNone) {
        err_ << "ffglhost: --resize needs a folder of PNGs as output (a video file keeps one frame size)\n";
        return kExitBadInput;
    }
    for (const auto& r : options_.resizes)
        if (r.width + options_.pad > kMaxSide || r.height + options_.pad > kMaxSide) {
            err_ << "ffglhost: --resize " << r.width << "x" << r.height << " with padding " << options_.pad
                 << " is out of range (at most " << kMaxSide << " per side)\n";
            return kExitBadInput;
        }
    // Due in time order; of several due at one frame only the last counts, as a host sends
    // the size the output has when the frame is drawn.
    resizes_ = options_.resizes;
    std::stable_sort(resizes_.begin(), resizes_.end(),
                     [](const TimedResize& a, const TimedResize& b) { return a.seconds < b.seconds; });
    firstWidth_ = width_;
    firstHeight_ = height_;
    const std::string backgroundText = !options_.background.empty()  ? options_.background
                                       : format == VideoFormat::kMp4 ? "checker"
                                                                     : "transparent";
    if (!ParseBackground(backgroundText, &background_, &why)) {
        err_ << "ffglhost: " << why << "\n";
        return kExitBadInput;
    }
    if (!options_.sheet.empty() && !OutputSink::TemporaryBeside(options_.sheet, &sheetTemp_.path, &why)) {
        err_ << "ffglhost: " << why << "\n";
        return kExitBadInput;
    }
    if (!options_.dumpPrograms.empty()) {
        std::error_code ec;
        const fs::path dump(options_.dumpPrograms);
        if (fs::exists(dump, ec) && !fs::is_directory(dump, ec)) {
            err_ << "ffglhost: cannot use --dump-programs folder " << options_.dumpPrograms << ": it is a file\n";
            return kExitBadInput;
        }
        fs::create_directories(dump, ec);
        if (ec || !fs::is_directory(dump, ec)) {
            err_ << "ffglhost: cannot use --dump-programs folder " << options_.dumpPrograms << "\n";
            return kExitBadInput;
        }
    }
    return kExitOk;
}

int RenderJob::OpenPluginAndOutput() {
    const int status = OpenPlugin(options_.plugin, &client_, &desc_, err_);
    if (status != kExitOk) return status;
    std::string why;
    if (!ResolveSets(desc_, options_.sets, &sets_, &why)) {
        err_ << "ffglhost: " << why << "\n";
        client_.Deinitialise();
        return kExitBadInput;
    }
    if (desc_.type != FF_EFFECT) {
        err_ << "ffglhost: " << options_.plugin << " is a " << PluginTypeName(desc_.type)
             << " plug-in; ffglhost renders effects\n";
        client_.Deinitialise();
        return kExitFailure;
    }
    if (!sink_.Open(options_.out, width_, height_, fps_, &why)) {
        err_ << "ffglhost: " << why << "\n";
        client_.Deinitialise();
        return kExitBadInput;
    }
    if (!gl_.Create(&why)) {
        err_ << "ffglhost: no OpenGL context: " << why << "\n";
        client_.Deinitialise();
        return kExitFailure;
    }
    return kExitOk;
}

int RenderJob::MakeLayers() {
    std::string why;
    for (int l = 0; l < options_.layers; ++l) {
        layers_.emplace_back(client_);
        layers_.back().schedule = ParameterSchedule(sets_);
        if (!layers_.back().targets.Make(width_, height_, options_.pad, &why)) {
            err_ << "ffglhost: " << why << "\n";
            layers_.clear();
            client_.Deinitialise();
            return kExitFailure;
        }
    }
    progress_ = std::make_unique<Progress>(frameCount_, StderrIsTerminal());
    objectsBefore_ = ListLiveObjects();
    for (auto& layer : layers_) {
        layer.targets.Bind();
        const HostBindings bindings = CaptureHostBindings();
        const bool instantiated = layer.instance.Instantiate(width_, height_);
        if (!watch_.After("instantiate GL (code 18)", bindings)) return Breach();
        if (!instantiated)
            return Fail(kExitFailure,
                        desc_.name + " (" + options_.plugin + ") failed to instantiate: code 18 answered FF_FAIL");
    }
    return kExitOk;
}

int RenderJob::ResizeIfDue(int frame, double seconds) {
    int newWidth = width_, newHeight = height_;
    for (; nextResize_ < resizes_.size() && resizes_[nextResize_].seconds <= seconds + kSetTimeSlack; ++nextResize_) {
        newWidth = resizes_[nextResize_].width;
        newHeight = resizes_[nextResize_].height;
    }
    if (newWidth == width_ && newHeight == height_) return kExitOk;
    // The output changed size: the host's framebuffer is made anew at the new size and each
    // instance hears of it (code 23) before it draws into it.
    width_ = newWidth;
    height_ = newHeight;
    ++resizeCount_;
    std::string why;
    for (size_t l = 0; l < layers_.size(); ++l) {
        Layer& layer = layers_[l];
        if (!layer.targets.Make(width_, height_, options_.pad, &why)) return Fail(kExitFailure, why);
        layer.targets.Bind();
        const HostBindings bindings = CaptureHostBindings();
        const bool resized = layer.instance.Resize(width_, height_);
        if (!watch_.After("resize (code 23) at frame " + std::to_string(frame) + Which(l), bindings)) return Breach();
        if (!resized)
            return Fail(kExitFailure, desc_.name + " refused the resize to " + std::to_string(width_) + "x" +
                                          std::to_string(height_) + " at frame " + std::to_string(frame) + Which(l) +
                                          ": code 23 answered FF_FAIL");
    }
    return kExitOk;
}

int RenderJob::ProcessLayer(size_t l, int frame, double seconds, const Image& picture, Image* composite) {
    Layer& layer = layers_[l];
    layer.targets.Upload(picture);
    FFUInt32 refused = 0;
    if (!SendFrameValues(layer.instance, seconds, options_.bpm, layer.schedule, &refused))
        return Fail(kExitFailure, "the plug-in refused the value of parameter " + std::to_string(refused) + Which(l));

    layer.targets.Bind();
    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT);
    const HostBindings bindings = CaptureHostBindings();
    const bool processed = layer.instance.Process(layer.targets.InputRecord(), layer.targets.Framebuffer());
    if (!watch_.After("process OpenGL (code 17) at frame " + std::to_string(frame) + Which(l), bindings))
        return Breach();
    if (!processed)
        return Fail(kExitFailure, desc_.name + " failed to process frame " + std::to_string(frame) + Which(l) +
                                      ": code 17 answered FF_FAIL (" + Counted(written_, "frame") + " written)");

    // The host may wait for the GPU; the plug-in may not. Later layers go over earlier ones.
    Image layerOut = layer.targets.ReadBack();
    if (l == 0)
        *composite = std::move(layerOut);
    else
        CompositeOver(layerOut, composite);
    return kExitOk;
}

int RenderJob::RenderFrames() {
    sheet_ = std::make_unique<ContactSheet>(kSheetCells, kSheetThumbWidth, frameCount_);
    std::string why;
    for (int frame = 0; frame < frameCount_ && !Interrupted(); ++frame) {
        const double seconds = frame / fps_;
        int status = ResizeIfDue(frame, seconds);
        if (status != kExitOk) return status;
        Image picture;
        if (!source_->Frame(frame, fps_, width_, height_, &picture, &why)) {
            if (Interrupted()) break;
            return Fail(kExitBadInput, "input frame " + std::to_string(frame) + ": " + why);
        }
        Image composite;
        for (size_t l = 0; l < layers_.size(); ++l) {
            status = ProcessLayer(l, frame, seconds, picture, &composite);
            if (status != kExitOk) return status;
        }
        ApplyBackground(background_, picture, &composite);
        if (!options_.sheet.empty()) sheet_->Offer(frame, seconds, composite);
        if (!sink_.Write(frame, composite, &why)) return Fail(kExitFailure, why);
        ++written_;
        progress_->Update(written_);
    }
    return kExitOk;
}

// The programs are read while every instance still holds its own: after the last frame,
// before any is given back. Reading names and texts changes no GL state.
int RenderJob::DumpPrograms() {
    if (options_.dumpPrograms.empty()) return kExitOk;
    std::vector<GLuint> skipped;
    const std::vector<DumpedProgram> programs = ReadLinkedPrograms(&skipped);
    std::string why;
    if (!WriteProgramDump(options_.dumpPrograms, programs, &why)) return Fail(kExitFailure, why);
    progress_->Clear();
    for (GLuint name : skipped)
        err_ << "ffglhost: warning: program " << name << " has no vertex and fragment shader attached; not dumped\n";
    return kExitOk;
}

// Runs on every way out once instances may exist: de-instantiate (checked), de-initialise,
// free the host's objects.
int RenderJob::Finish(int status) {
    finished_ = true;
    if (progress_) progress_->Clear();
    for (auto& layer : layers_) {
        if (!layer.instance.Alive()) continue;
        layer.targets.Bind();
        const HostBindings bindings = CaptureHostBindings();
        layer.instance.Release();
        if (!watch_.After("de-instantiate GL (code 19)", bindings) && status == kExitOk) status = kExitFailure;
    }
    // Not part of the state contract, but an instance should take its objects with it.
    for (auto& layer : layers_) layer.targets.Release();
    for (const auto& line : NewObjects(objectsBefore_, ListLiveObjects()))
        err_ << "ffglhost: warning: GL objects still alive after de-instantiate GL (code 19): " << line << "\n";
    client_.Deinitialise();
    RestoreContractState(HostBindings{});
    return status;
}

// The output finished and named, the contact sheet written, and the closing line.
int RenderJob::Report(bool interrupted) {
    std::string why;
    if (written_ > 0 && !sink_.Finish(&why)) {
        err_ << "ffglhost: " << why << "\n";
        return kExitFailure;
    }
    sink_.Abandon();  // nothing was written: no file under the output name
    if (!options_.sheet.empty() && !sheet_->Empty()) {
        if (!sheet_->Write(sheetTemp_.path.string(), &why)) {
            err_ << "ffglhost: cannot write the contact sheet " << options_.sheet << ": " << why << "\n";
            return kExitFailure;
        }
        std::error_code ec;
        fs::rename(sheetTemp_.path, options_.sheet, ec);
        if (ec) {
            err_ << "ffglhost: cannot write the contact sheet " << options_.sheet << ": " << ec.message() << "\n";
            return kExitFailure;
        }
        sheetTemp_.path.clear();
    }
    std::ostream& report = interrupted ? err_ : out_;
    report << "ffglhost: " << (interrupted ? "interrupted; " : "") << "wrote " << Counted(written_, "frame") << " of "
           << firstWidth_ << "x" << firstHeight_ << " to " << options_.out;
    if (resizeCount_ > 0)
        report << " (resized " << Counted(resizeCount_, "time") << ", last to " << width_ << "x" << height_ << ")";
    if (options_.layers > 1) report << " (" << options_.layers << " layers)";
    if (!options_.sheet.empty() && written_ > 0) report << ", contact sheet " << options_.sheet;
    if (watch_.Violations() > 0) report << " (" << Counted(watch_.Violations(), "GL state contract violation") << ")";
    report << "\n";
    return kExitOk;
}

}  // namespace

int RunRender(const RenderOptions& options, std::ostream& out, std::ostream& err) {
    RenderJob job(options, out, err);
    return job.Run();
}

}  // namespace host
