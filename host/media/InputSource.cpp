// The three kinds of input source and the checks that make a user's pattern safe to format.
#include "host/media/InputSource.h"

#include "host/media/SyntheticDancer.h"
#include "host/media/VideoIO.h"

#include <sys/stat.h>

#include <cctype>
#include <cmath>
#include <cstdio>

namespace host {
namespace {

// Turns a spec string into one of five frame sources behind a single interface and hands out
// premultiplied frames at the requested size. InputSource::Open picks the class from the form of
// the spec and, for all but the built-in clip, runs its Probe, returning the source only if that
// succeeds. Frame relies on what Probe stored, such as the first picture, the sequence's range or
// the stream's info, so Probe has to come first. Sources that read files or a stream premultiply
// before they resize. The video and camera sources also keep a reader open between calls, so there
// the order of Frame calls matters.
constexpr const char* kSyntheticPrefix = "synthetic:";
constexpr const char* kDancer = "dancer";
// The same figure on opaque black, as a camera sees a performer lit against a dark room.
constexpr const char* kDancerOnBlack = "dancer-on-black";
// The figure held in its first pose: whatever moves then is the plug-in's own doing.
constexpr const char* kDancerStill = "dancer-still";
// camera[:DEVICE]; the first video4linux2 device when none is named.
constexpr const char* kCamera = "camera";
constexpr const char* kDefaultCamera = "/dev/video0";
// Sequences are numbered from 0 or 1 in practice; look no further for the first file.
constexpr int kFirstIndexProbe = 2;
// Bounds the probe for the sequence's length.
constexpr int kMaxSequenceLength = 1000000;

// Follows symbolic links, since it uses stat, and accepts regular files only: a folder or a device
// node counts as absent.
bool FileExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string FormatPattern(const std::string& pattern, int index) {
    char buf[4096];
    // The pattern was checked by IsValidSequencePattern: one integer conversion only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const int n = std::snprintf(buf, sizeof buf, pattern.c_str(), index);
#pragma GCC diagnostic pop
    // A name that does not fit comes back empty rather than cut short, so a truncated path can
    // never match some other file. FileExists then reports it as absent.
    if (n < 0 || static_cast<size_t>(n) >= sizeof buf) return {};
    return buf;
}

bool LoadPremultiplied(const std::string& path, int width, int height, Image* out, std::string* error) {
    Image img;
    if (!ReadPng(path, &img, error)) return false;
    Premultiply(&img);
    // Runs after Premultiply because the bilinear filter mixes neighbours: with straight alpha,
    // the hidden colour of transparent pixels would leak into the edges.
    if (img.width != width || img.height != height) img = ResizeBilinear(img, width, height);
    *out = std::move(img);
    return true;
}

class SingleImage : public InputSource {
public:
    explicit SingleImage(std::string path) : path_(std::move(path)) {}
    bool Probe(std::string* error) { return ReadPng(path_, &first_, error); }
    bool NaturalSize(int* w, int* h) const override {
        *w = first_.width;
        *h = first_.height;
        return true;
    }
    // Ignores the index and rate. A change of size starts again from first_ rather than from
    // cached_, so losses from resizing do not add up and the alpha is not multiplied in twice.
    bool Frame(int, double, int width, int height, Image* out, std::string* error) override {
        // Loaded once at the requested size, then the same picture every frame.
        if (cached_.width != width || cached_.height != height) {
            cached_ = first_;
            Premultiply(&cached_);
            if (cached_.width != width || cached_.height != height) cached_ = ResizeBilinear(cached_, width, height);
        }
        (void)error;
        *out = cached_;
        return true;
    }

private:
    std::string path_;
    // first_ stays straight and at its own size, as read by Probe; cached_ is premultiplied and at
    // the size last asked for.
    Image first_, cached_;
};

class Sequence : public InputSource {
public:
    explicit Sequence(std::string pattern) : pattern_(std::move(pattern)) {}
    // Finds the first number and the length by testing for files, then reads the first picture for
    // NaturalSize. Later pictures are not opened here, so a broken one shows up only in Frame.
    bool Probe(std::string* error) {
        for (start_ = 0; start_ < kFirstIndexProbe; ++start_)
            if (FileExists(FormatPattern(pattern_, start_))) break;
        // Reached without a break only when neither 0 nor 1 exists.
        if (start_ == kFirstIndexProbe) {
            *error = "no file of the sequence " + pattern_ + " exists (looked for " + FormatPattern(pattern_, 0) +
                     " and " + FormatPattern(pattern_, 1) + ")";
            return false;
        }
        // Counts up to the first gap: with files 1, 2, 3 and 5, start_ is 1 and count_ is 3, and
        // file 5 is never used. count_ is at least 1 from here on, which the modulo in Frame
        // needs.
        count_ = 1;
        while (count_ < kMaxSequenceLength && FileExists(FormatPattern(pattern_, start_ + count_))) ++count_;
        return ReadPng(FormatPattern(pattern_, start_), &first_, error);
    }
    bool NaturalSize(int* w, int* h) const override {
        *w = first_.width;
        *h = first_.height;
        return true;
    }
    bool Frame(int index, double, int width, int height, Image* out, std::string* error) override {
        // A clip shorter than the render loops, as a host's clip player would.
        const int file = start_ + (index % count_);
        return LoadPremultiplied(FormatPattern(pattern_, file), width, height, out, error);
    }

private:
    std::string pattern_;
    int start_ = 0, count_ = 0;
    Image first_;
};

class Dancer : public InputSource {
public:
    Dancer(bool onBlack, bool still) : onBlack_(onBlack), still_(still) {}
    // Drawn at whatever size is asked for, so it has none of its own and leaves the outputs
    // untouched.
    bool NaturalSize(int*, int*) const override { return false; }
    bool HasAlpha() const override { return !onBlack_; }
    bool Frame(int index, double fps, int width, int height, Image* out, std::string*) override {
        *out = RenderDancer(width, height, still_ ? 0 : index, fps);
        // Premultiplied over black: the colour stays as it is, the alpha becomes full.
        if (onBlack_)
            for (size_t i = 3; i < out->rgba.size(); i += 4) out->rgba[i] = 255;
        return true;
    }

private:
    bool onBlack_, still_;
};

// A clip decoded by ffmpeg as it plays. Its frame rate is the clip's own unless the render asks
// for another, in which case ffmpeg drops or repeats frames to match.
class Video : public InputSource {
public:
    explicit Video(std::string path) : path_(std::move(path)) {}
    bool Probe(std::string* error) {
        std::string why;
        if (!ProbeVideo(path_, &info_, &why)) {
            *error = "cannot read the video " + path_ + ": " + why;
            return false;
        }
        return true;
    }
    bool NaturalSize(int* w, int* h) const override {
        *w = info_.width;
        *h = info_.height;
        return true;
    }
    double NaturalFps() const override { return info_.fps; }
    int NaturalFrameCount() const override { return info_.frames; }
    bool HasAlpha() const override { return info_.hasAlpha; }

    bool Frame(int index, double fps, int width, int height, Image* out, std::string* error) override {
        // The reader only moves forward, so an earlier index, or the same one asked for twice,
        // starts the clip again and decodes up to it. A different rate also needs a new reader, as
        // the rate is fixed when it is opened.
        if (!reader_ || index < next_ || fps != fps_) {
            if (!Restart(fps, error)) return false;
        }
        Image straight;
        std::string why;
        // Skipped frames are decoded and dropped: going from index 4 to 7 reads three pictures and
        // keeps the last in straight.
        while (next_ <= index) {
            if (reader_->Read(&straight, &why)) {
                ++next_;
                ++decoded_;
                continue;
            }
            // Read returning false with an empty reason is taken as the end of the clip; a reason
            // means decoding failed.
            if (!why.empty() || decoded_ == 0) {
                *error = "cannot decode the video " + path_ + ": " + (why.empty() ? "it has no frames" : why);
                return false;
            }
            // The clip ended: play it again from the start, as a host's clip player loops.
            const int done = next_;
            if (!Restart(fps, error)) return false;
            // Restart set next_ to 0, but index goes on counting across loops. With a 10-frame
            // clip and index 10, next_ goes back to 10, the clip's first picture is read, and
            // next_ becomes 11, which ends the loop.
            next_ = done;
            if (!reader_->Read(&straight, &why)) {
                *error = "cannot decode the video " + path_ + ": " + (why.empty() ? "it has no frames" : why);
                return false;
            }
            ++next_;
        }
        Premultiply(&straight);
        if (straight.width != width || straight.height != height) straight = ResizeBilinear(straight, width, height);
        *out = std::move(straight);
        return true;
    }

private:
    // Replaces the reader with a fresh one at the clip's first frame and clears the counters; a
    // caller in the middle of a loop has to put next_ back itself.
    bool Restart(double fps, std::string* error) {
        if (reader_) reader_->Close();
        reader_ = std::make_unique<VideoReader>();
        fps_ = fps;
        next_ = 0;
        decoded_ = 0;
        // The tolerance is relative: at 30 fps, rates less than 0.00003 apart count as equal and
        // the clip keeps its own rate, while 29.97 against 30 is resampled. A rate of 0 on either
        // side also means no resampling.
        const bool resample = fps > 0.0 && info_.fps > 0.0 && std::fabs(fps - info_.fps) > 1e-6 * fps;
        std::string why;
        if (!reader_->Open(path_, info_, resample ? fps : 0.0, &why)) {
            *error = "cannot decode the video " + path_ + ": " + why;
            return false;
        }
        return true;
    }

    std::string path_;
    VideoInfo info_;
    std::unique_ptr<VideoReader> reader_;
    double fps_ = 0.0;
    // next_ is the index that the next picture read will have, counted across loops.
    int next_ = 0, decoded_ = 0;
};

// A camera through ffmpeg's video4linux2 input, on the same pipe as a clip. It runs at its own
// pace: each frame asked for is the next one it delivers, whatever the index.
class Camera : public InputSource {
public:
    explicit Camera(std::string device) : device_(std::move(device)) {}
    bool Probe(std::string* error) {
        // A camera is normally a character device, which FileExists rejects, hence the second
        // test; a regular file is let through to the probe as well.
        if (!FileExists(device_) && !IsDevice(device_)) {
            *error = "no camera: " + device_ + " does not exist";
            return false;
        }
        std::string why;
        if (!ProbeCamera(device_, &info_, &why)) {
            *error = "no camera: cannot open " + device_ + ": " + why;
            return false;
        }
        return true;
    }
    bool NaturalSize(int* w, int* h) const override {
        *w = info_.width;
        *h = info_.height;
        return true;
    }
    double NaturalFps() const override { return info_.fps; }
    bool HasAlpha() const override { return false; }
    bool Frame(int, double, int width, int height, Image* out, std::string* error) override {
        std::string why;
        // Opened at the first frame rather than in Probe, then kept for the life of the source,
        // since each Read continues the same stream.
        if (!reader_) {
            reader_ = std::make_unique<VideoReader>();
            if (!reader_->Open(device_, info_, 0.0, &why)) {
                *error = "camera " + device_ + ": " + why;
                return false;
            }
        }
        Image straight;
        if (!reader_->Read(&straight, &why)) {
            *error = "camera " + device_ + " stopped: " + (why.empty() ? "no more frames" : why);
            return false;
        }
        Premultiply(&straight);
        if (straight.width != width || straight.height != height) straight = ResizeBilinear(straight, width, height);
        *out = std::move(straight);
        return true;
    }

private:
    static bool IsDevice(const std::string& path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
    }
    std::string device_;
    VideoInfo info_;
    std::unique_ptr<VideoReader> reader_;
};

// Compares the last four characters without regard to case. The cast to unsigned char matters:
// tolower is undefined for negative values, which bytes above 127 can be where char is signed.
bool HasPngExtension(const std::string& path) {
    if (path.size() < 4) return false;
    std::string ext = path.substr(path.size() - 4);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == ".png";
}

}  // namespace

// Walks the pattern by hand, accepting only %%, and % with an optional 0, up to two width digits
// and d. For clip_%05d.png the 0 is skipped, 5 counts as one digit, and d completes the single
// conversion. %s, %ld, %-5d, %123d and a lone % at the end are refused, so snprintf gets exactly
// the one int it is passed.
bool IsValidSequencePattern(const std::string& pattern) {
    int conversions = 0;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '%') continue;
        ++i;
        if (i < pattern.size() && pattern[i] == '%') continue;
        if (i < pattern.size() && pattern[i] == '0') ++i;
        size_t digits = 0;
        while (i < pattern.size() && std::isdigit(static_cast<unsigned char>(pattern[i]))) {
            ++i;
            ++digits;
        }
        if (digits > 2 || i >= pattern.size() || pattern[i] != 'd') return false;
        ++conversions;
    }
    return conversions == 1;
}

// The order of the tests decides what a spec means: the synthetic and camera forms win over files
// of the same name, and any percent sign makes it a sequence, even if a file with that exact name
// exists.
std::unique_ptr<InputSource> InputSource::Open(const std::string& spec, std::string* error) {
    if (spec.rfind(kSyntheticPrefix, 0) == 0) {
        const std::string name = spec.substr(std::string(kSyntheticPrefix).size());
        if (name == kDancer || name == kDancerOnBlack || name == kDancerStill)
            return std::make_unique<Dancer>(name == kDancerOnBlack, name == kDancerStill);
        *error = "unknown synthetic input \"" + spec +
                 "\" (valid: synthetic:dancer, synthetic:dancer-on-black, synthetic:dancer-still)";
        return nullptr;
    }
    if (spec == kCamera || spec.rfind(std::string(kCamera) + ":", 0) == 0) {
        // The extra 1 skips the colon: camera:/dev/video2 gives /dev/video2.
        const std::string device = spec == kCamera ? kDefaultCamera : spec.substr(std::string(kCamera).size() + 1);
        auto camera = std::make_unique<Camera>(device);
        if (!camera->Probe(error)) return nullptr;
        return camera;
    }
    if (spec.find('%') != std::string::npos) {
        if (!IsValidSequencePattern(spec)) {
            *error = "bad sequence pattern \"" + spec +
                     "\": it needs exactly one frame number such as %05d (write %% for a percent sign)";
            return nullptr;
        }
        auto seq = std::make_unique<Sequence>(spec);
        if (!seq->Probe(error)) return nullptr;
        return seq;
    }
    if (!FileExists(spec)) {
        *error = "input file " + spec + " does not exist";
        return nullptr;
    }
    // Anything not named .png is tried as a video, and the probe decides whether it can be read.
    if (!HasPngExtension(spec)) {
        auto video = std::make_unique<Video>(spec);
        if (!video->Probe(error)) return nullptr;
        return video;
    }
    auto single = std::make_unique<SingleImage>(spec);
    if (!single->Probe(error)) return nullptr;
    return single;
}

}  // namespace host
