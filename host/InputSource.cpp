// The three kinds of input source and the checks that make a user's pattern safe to format.
#include "host/InputSource.h"

#include "host/SyntheticDancer.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>

namespace host {
namespace {

constexpr const char* kSyntheticPrefix = "synthetic:";
constexpr const char* kDancer = "dancer";
// Sequences are numbered from 0 or 1 in practice; look no further for the first file.
constexpr int kFirstIndexProbe = 2;
// Bounds the probe for the sequence's length.
constexpr int kMaxSequenceLength = 1000000;

// stat follows links, so a link to a regular file counts, while a directory with that name does
// not.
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
    // snprintf returns the length it needed, so a path of 4096 bytes or more yields an empty
    // string instead of a cut-off name that might match a different file.
    if (n < 0 || static_cast<size_t>(n) >= sizeof buf) return {};
    return buf;
}

bool LoadPremultiplied(const std::string& path, int width, int height, Image* out, std::string* error) {
    Image img;
    if (!ReadPng(path, &img, error)) return false;
    // Done before the resize so that hidden colour cannot bleed in: opaque red averaged with fully
    // transparent green gives half-strength red at half alpha, where straight values would mix in
    // green.
    Premultiply(&img);
    if (img.width != width || img.height != height) img = ResizeBilinear(img, width, height);
    *out = std::move(img);
    return true;
}

// One PNG repeated for every frame. Probe must succeed first, because it decodes the file into
// first_; Frame then works from memory alone.
class SingleImage : public InputSource {
public:
    explicit SingleImage(std::string path) : path_(std::move(path)) {}
    bool Probe(std::string* error) { return ReadPng(path_, &first_, error); }
    bool NaturalSize(int* w, int* h) const override {
        *w = first_.width;
        *h = first_.height;
        return true;
    }
    bool Frame(int, double, int width, int height, Image* out, std::string* error) override {
        // Loaded once at the requested size, then the same picture every frame.
        if (cached_.width != width || cached_.height != height) {
            // Restarts from first_, which keeps its straight alpha and file size, so a new
            // requested size neither premultiplies twice nor resamples a resized picture.
            cached_ = first_;
            Premultiply(&cached_);
            if (cached_.width != width || cached_.height != height)
                cached_ = ResizeBilinear(cached_, width, height);
        }
        (void)error;
        *out = cached_;
        return true;
    }

private:
    std::string path_;
    Image first_, cached_;
};

// Numbered PNG files, read from disk at each Frame. Probe must succeed before Frame: count_ is 0
// until then and serves as a divisor.
class Sequence : public InputSource {
public:
    explicit Sequence(std::string pattern) : pattern_(std::move(pattern)) {}
    bool Probe(std::string* error) {
        // Index 0 wins when files 0 and 1 both exist. Running out of candidates leaves start_
        // equal to kFirstIndexProbe, which marks the failure below.
        for (start_ = 0; start_ < kFirstIndexProbe; ++start_)
            if (FileExists(FormatPattern(pattern_, start_))) break;
        if (start_ == kFirstIndexProbe) {
            *error = "no file of the sequence " + pattern_ + " exists (looked for " +
                     FormatPattern(pattern_, 0) + " and " + FormatPattern(pattern_, 1) + ")";
            return false;
        }
        // The file at start_ exists, so counting begins at one and stops at the first gap: files
        // 1, 2 and 4 give a count_ of 2. Only the first file is decoded here; a damaged later one
        // fails in Frame.
        count_ = 1;
        while (count_ < kMaxSequenceLength && FileExists(FormatPattern(pattern_, start_ + count_))) ++count_;
        return ReadPng(FormatPattern(pattern_, start_), &first_, error);
    }
    bool NaturalSize(int* w, int* h) const override {
        *w = first_.width;
        *h = first_.height;
        return true;
    }
    // With start_ 1 and count_ 3, indices 0 to 4 read files 1, 2, 3, 1, 2.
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
    // Leaves both outputs untouched; the caller has to choose a size.
    bool NaturalSize(int*, int*) const override { return false; }
    bool Frame(int index, double fps, int width, int height, Image* out, std::string*) override {
        *out = RenderDancer(width, height, index, fps);
        return true;
    }
};

}  // namespace

// FormatPattern passes snprintf a single int, so a pattern with %s, or with two conversions, would
// read arguments that are not there.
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
        // For %05d the 0 flag is skipped, 5 counts as one digit and d ends the conversion. %123d
        // has three digits and is refused, which keeps widths below 100.
        if (digits > 2 || i >= pattern.size() || pattern[i] != 'd') return false;
        ++conversions;
    }
    return conversions == 1;
}

std::unique_ptr<InputSource> InputSource::Open(const std::string& spec, std::string* error) {
    if (spec.rfind(kSyntheticPrefix, 0) == 0) {
        const std::string name = spec.substr(std::string(kSyntheticPrefix).size());
        if (name == kDancer) return std::make_unique<Dancer>();
        *error = "unknown synthetic input \"" + spec + "\" (valid: synthetic:dancer)";
        return nullptr;
    }
    // A percent sign always selects a sequence, so a single picture with one in its name cannot be
    // opened through this function.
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
    auto single = std::make_unique<SingleImage>(spec);
    if (!single->Probe(error)) return nullptr;
    return single;
}

}  // namespace host
