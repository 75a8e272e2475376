// ffglhost gallery: a picture of every parameter of an FFGL 2.x effect, through plugMain
// alone. Each parameter gets a strip of cells; a cell is the frame that a fresh instance draws
// after N frames with that parameter at one value and every other parameter at its default
// (or at the --set base values, and the strip's own --with values). A parameter that shows
// over time gets a loop instead: an animated WebP of the frames that follow. One compact
// picture per parameter and an index.md that lists each parameter's kind, range, default and
// labels beside its picture, under its group, and how much each strip shows.
//
// The shader clock follows the host's time (FX_DEMO_CLOCK is set for the plug-in), and the
// host's time is frame / fps: the same command draws the same pictures bit for bit, which is
// how the pictures of the documentation are made again when the effect changes.
#include "host/gallery/Gallery.h"

#include "host/media/Composite.h"
#include "host/cli/Ffglhost.h"
#include "host/client/FrameCalls.h"
#include "host/gl/HeadlessGL.h"
#include "host/gl/HostTargets.h"
#include "host/media/InputSource.h"
#include "host/client/PluginInstance.h"
#include "host/client/PluginSetup.h"
#include "host/gl/StateContract.h"
#include "host/cli/Terminal.h"
#include "host/media/VideoIO.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <sstream>

namespace host {
namespace {

namespace fs = std::filesystem;

constexpr double kGalleryFps = 30.0;  // for inputs without a rate of their own
constexpr double kGalleryBpm = 120.0;
constexpr const char* kIndexName = "index.md";
// Every cell is fed the same frames, kept in memory: a bound on what they may take.
constexpr double kMaxInputBytes = 1024.0 * 1024.0 * 1024.0;

// "0.113", "1.33", "4": three significant digits are plenty under a cell.
std::string ValueText(float v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3g", static_cast<double>(v));
    return buf;
}

// What a cell at this value says: an option's label, a switch off or on, a number.
std::string CellText(const ParamInfo& param, float value) {
    for (const auto& o : param.options)
        if (o.value == value) return o.label;
    if (param.type == FF_TYPE_BOOLEAN) return value >= 0.5f ? "on" : "off";
    return ValueText(value);
}

bool IsNumberKind(FFUInt32 type) {
    switch (type) {
        case FF_TYPE_STANDARD:
        case FF_TYPE_INTEGER:
        case FF_TYPE_RED:
        case FF_TYPE_GREEN:
        case FF_TYPE_BLUE:
        case FF_TYPE_XPOS:
        case FF_TYPE_YPOS:
        case FF_TYPE_HUE:
        case FF_TYPE_SATURATION:
        case FF_TYPE_BRIGHTNESS:
        case FF_TYPE_ALPHA: return true;
        default: return false;
    }
}

// Markdown: text that stays text, in a heading, a list or a picture's description.
std::string MarkdownText(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (std::string("\\`*_[]<>|#").find(c) != std::string::npos) out += '\\';
        out += c;
    }
    return out;
}

std::string Code(const std::string& s) { return s.find('`') == std::string::npos ? "`" + s + "`" : MarkdownText(s); }

// Pixels whose largest channel difference is above this count as visibly different: what the
// measurements under each strip count (the twin check counts any difference at all).
constexpr int kVisibleStep = 8;

// The label's size follows the cell's: the font's pixels at twice, three or four times, so that
// a label stays readable however large the cells are drawn.
int LabelScale(int cellWidth) { return std::max(2, std::min(4, cellWidth / 120)); }

// One strip to draw: the parameter, its cells and what it is drawn with.
struct Strip {
    const ParamInfo* param = nullptr;
    std::vector<GalleryCell> cells;
    std::string file;                // file name in the output folder; empty when nothing is drawn
    std::vector<ResolvedSet> sets;   // the base values of this strip: --set, then its --with
    std::vector<ResolvedSet> withs;  // its own --with values, for index.md
    std::string backgroundText;      // its own --strip-background, or empty
    Background background;
    std::string input;  // the clip it is drawn from
    bool loop = false;
    int frames = 0;                    // drawn before its cells are shown
    int loopFrames = 0, loopStep = 0;  // its loop's pictures and the host frames between them
    bool ownLoop = false;              // a length of its own, told in index.md
    // What it showed: the least share of visibly different pixels between neighbouring cells
    // (averaged over a loop's pictures), the least share that changes over a loop within a
    // cell (-1 for a still), and the pairs of neighbours that drew the same.
    double neighbours = -1.0, overTime = -1.0;
    std::vector<std::string> twins;
    int cellWidth = 0, cellHeight = 0;
};

// A clip read once and kept: every cell of every strip drawn from it sees the same frames.
struct Clip {
    double fps = kGalleryFps;
    std::vector<Image> frames;  // premultiplied
};

struct Box {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // x1, y1 past the end
    bool Empty() const { return x1 <= x0 || y1 <= y0; }
};

Image CropZoom(const Image& src, const Box& box, int zoom) {
    Image out;
    out.Allocate((box.x1 - box.x0) * zoom, (box.y1 - box.y0) * zoom);
    for (int y = 0; y < out.height; ++y)
        for (int x = 0; x < out.width; ++x) {
            const std::uint8_t* s = src.Pixel(box.x0 + x / zoom, box.y0 + y / zoom);
            std::copy(s, s + 4, out.Pixel(x, y));
        }
    return out;
}

size_t CountDiffering(const Image& a, const Image& b, int above) {
    size_t n = 0;
    for (size_t i = 0; i + 3 < a.rgba.size() && i + 3 < b.rgba.size(); i += 4) {
        int most = 0;
        for (int k = 0; k < 4; ++k) most = std::max(most, std::abs(a.rgba[i + k] - b.rgba[i + k]));
        n += most > above;
    }
    return n;
}

// Cells in rows on the contact sheet's grid, each with its label under it, the label scaled
// to the cell (drawn smaller where it is too wide, and cut at the cell's edge if still so).
Image GalleryGrid(const std::vector<const Image*>& pictures, const std::vector<std::string>& labels, int columns) {
    if (pictures.empty()) return Image{};
    return LabelledGrid(pictures, labels, columns, true, LabelScale(pictures.front()->width));
}

std::string Percent(double share) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f %%", 100.0 * share);
    return buf;
}

class GalleryJob {
public:
    GalleryJob(const GalleryOptions& options, std::ostream& out, std::ostream& err)
        : options_(options), out_(out), err_(err), watch_(options.strict, err) {}

    int Run();

private:
    int CheckUserInput();
    int ReadClip(const std::string& input, int frames);
    int OpenPluginAndPlan();
    int DrawStrips();
    int DrawCell(const Strip& strip, const GalleryCell& cell, std::vector<Image>* pictures);
    int WriteStrip(Strip* strip, std::vector<std::vector<Image>>* pictures);
    int WriteLoop(const fs::path& path, const std::vector<Image>& sheets, double rate, std::string* why);
    int WriteIndex();
    int Finish(int status);

    int Fail(int status, const std::string& message) {
        if (progress_) progress_->Clear();
        err_ << "ffglhost: " << message << "\n";
        return Finish(status);
    }
    std::string CellName(const Strip& strip, const GalleryCell& cell) const {
        return GalleryLabelName(*strip.param) + " = " + cell.text;
    }
    // The host frames a strip's cells show: the last of the first N, then the loop's.
    std::vector<int> ShownFrames(const Strip& strip) const {
        std::vector<int> shown = {strip.frames - 1};
        if (strip.loop)
            for (int k = 1; k < strip.loopFrames; ++k) shown.push_back(strip.frames - 1 + k * strip.loopStep);
        return shown;
    }
    // Whether a strip draws its cells after a number of frames of its own (--strip-frames).
    bool AnyOwnFrames() const {
        return std::any_of(strips_.begin(), strips_.end(),
                           [this](const Strip& s) { return s.frames != options_.frames; });
    }
    std::string ValueName(const ResolvedSet& s) const {
        const ParamInfo& p = desc_.params[s.index];
        std::string text = ValueText(s.value);
        for (const auto& o : p.options)
            if (o.value == s.value) text = Quoted(o.label);
        return Code(p.name) + " = " + MarkdownText(text);
    }
    bool WriteReplacing(const fs::path& path, const std::string& bytes, std::string* error) const;

    const GalleryOptions& options_;
    std::ostream& out_;
    std::ostream& err_;

    std::map<std::string, Clip> clips_;  // by the name of the input
    Background background_;

    HeadlessGL gl_;  // outlives the plug-in and every GL object: destroyed last
    PluginClient client_;
    bool clientOpen_ = false;
    bool glReady_ = false;
    PluginDescription desc_;
    std::vector<ResolvedSet> baseSets_;
    std::vector<Strip> strips_;
    int cellCount_ = 0;
    HostTargets targets_;
    ContractWatch watch_;
    std::unique_ptr<Progress> progress_;
    LiveObjects objectsBefore_;
    int framesDone_ = 0;
    int stripsWritten_ = 0;
    int twinCount_ = 0;
    bool interrupted_ = false;
};

int GalleryJob::Run() {
    int status = CheckUserInput();
    if (status != kExitOk) return status;
    status = OpenPluginAndPlan();
    if (status != kExitOk) return status;
    InterruptGuard interruptGuard;
    status = DrawStrips();
    if (status != kExitOk) return status;
    if (!interrupted_) {
        status = WriteIndex();
        if (status != kExitOk) return status;
    }
    status = Finish(kExitOk);
    if (status != kExitOk) return status;
    std::ostream& report = interrupted_ ? err_ : out_;
    const auto drawn = std::count_if(strips_.begin(), strips_.end(), [](const Strip& s) { return !s.cells.empty(); });
    report << "ffglhost: " << (interrupted_ ? "interrupted; " : "") << "wrote " << stripsWritten_ << " of "
           << Counted(drawn, "strip") << " (" << Counted(cellCount_, "cell") << " of " << options_.width << "x"
           << options_.height << ", " << Counted(options_.frames, "frame") << " each"
           << (AnyOwnFrames() ? " or as many as their strip says)" : ")")
           << (interrupted_ ? "" : std::string(" and ") + kIndexName) << " to " << options_.out;
    if (watch_.Violations() > 0) report << " (" << Counted(watch_.Violations(), "GL state contract violation") << ")";
    if (twinCount_ > 0)
        report << " (" << Counted(twinCount_, "cell") << " the same as the one before"
               << (options_.dropTwins ? ", left out" : "") << ")";
    report << "\n";
    return interrupted_ ? kExitInterrupted : kExitOk;
}

int GalleryJob::CheckUserInput() {
    std::string why;
    if (!ParseBackground(options_.background.empty() ? "checker" : options_.background, &background_, &why)) {
        err_ << "ffglhost: " << why << "\n";
        return kExitBadInput;
    }
    for (const auto& spec : options_.params) {
        Background b;
        if (!spec.background.empty() && !ParseBackground(spec.background, &b, &why)) {
            err_ << "ffglhost: " << why << "\n";
            return kExitBadInput;
        }
    }
    const fs::path out(options_.out);
    std::error_code ec;
    if (fs::exists(out, ec) && !fs::is_directory(out, ec)) {
        err_ << "ffglhost: cannot use output directory " << options_.out << ": it is a file\n";
        return kExitBadInput;
    }
    // Every clip, before any work: the most frames a strip drawn from it needs.
    std::map<std::string, int> needs;
    int most = options_.frames;
    bool anyDefault = options_.params.empty();
    for (const auto& spec : options_.params) {
        const std::string input = spec.input.empty() ? options_.input : spec.input;
        const int pictures = spec.loopFrames > 0 ? spec.loopFrames : options_.loopFrames;
        const int step = spec.loopStep > 0 ? spec.loopStep : options_.loopStep;
        const int first = spec.frames > 0 ? spec.frames : options_.frames;
        const int frames = spec.loop ? first + (pictures - 1) * step : first;
        int& n = needs[input];
        n = std::max(n, frames);
        most = std::max(most, frames);
        anyDefault = anyDefault || spec.input.empty();
    }
    if (anyDefault) needs[options_.input] = std::max(needs[options_.input], options_.frames);
    double bytes = 0.0;
    for (const auto& [input, frames] : needs) bytes += 4.0 * options_.width * options_.height * frames;
    if (bytes > kMaxInputBytes) {
        err_ << "ffglhost: " << Counted(most, "frame") << " of " << options_.width << "x" << options_.height
             << (needs.size() > 1 ? " from " + Counted(static_cast<long long>(needs.size()), "clip") : std::string())
             << " are too many for a gallery (its input is kept in memory, at most "
             << static_cast<long long>(kMaxInputBytes / (1024 * 1024)) << " MB)\n";
        return kExitBadInput;
    }
    fs::create_directories(out, ec);
    if (ec || !fs::is_directory(out, ec)) {
        err_ << "ffglhost: cannot use output directory " << options_.out << "\n";
        return kExitBadInput;
    }
    for (const auto& [input, frames] : needs) {
        const int status = ReadClip(input, frames);
        if (status != kExitOk) return status;
    }
    return kExitOk;
}

int GalleryJob::ReadClip(const std::string& input, int frames) {
    std::string why;
    std::unique_ptr<InputSource> source = InputSource::Open(input, &why);
    if (!source) {
        err_ << "ffglhost: " << why << "\n";
        return kExitBadInput;
    }
    Clip& clip = clips_[input];
    if (source->NaturalFps() > 0.0) clip.fps = source->NaturalFps();
    for (int f = 0; f < frames; ++f) {
        Image picture;
        if (!source->Frame(f, clip.fps, options_.width, options_.height, &picture, &why)) {
            err_ << "ffglhost: input frame " << f << ": " << why << "\n";
            return kExitBadInput;
        }
        clip.frames.push_back(std::move(picture));
    }
    return kExitOk;
}

int GalleryJob::OpenPluginAndPlan() {
    // The plug-in reads the switch once, at its first frame; set it before the plug-in loads.
#ifdef _WIN32
    _putenv_s("FX_DEMO_CLOCK", "1");
#else
    setenv("FX_DEMO_CLOCK", "1", 1);
#endif
    int status = OpenPlugin(options_.plugin, &client_, &desc_, err_);
    if (status != kExitOk) return status;
    clientOpen_ = true;
    std::string why;
    if (!ResolveSets(desc_, options_.sets, &baseSets_, &why)) return Fail(kExitBadInput, why);
    if (desc_.type != FF_EFFECT)
        return Fail(kExitFailure, options_.plugin + " is a " + PluginTypeName(desc_.type) +
                                      " plug-in; ffglhost draws galleries of effects");

    // --param picks strips by name or display name; without it, every parameter has one.
    std::map<FFUInt32, const GalleryStripSpec*> chosen;
    for (const auto& spec : options_.params) {
        const ParamInfo* found = FindParameter(desc_, spec.name);
        if (!found) return Fail(kExitBadInput, UnknownParameter(desc_, spec.name));
        chosen[found->index] = &spec;
    }
    std::set<std::string> files;
    for (const auto& p : desc_.params) {
        if (!chosen.empty() && !chosen.count(p.index)) continue;
        const GalleryStripSpec* spec = chosen.empty() ? nullptr : chosen[p.index];
        Strip strip;
        strip.param = &p;
        strip.cells = GalleryCells(p);
        if (spec && !spec->values.empty()) {
            if (strip.cells.empty())
                return Fail(kExitBadInput,
                            "--strip-values for " + p.name + ": a " + ParamKindName(p.type) + " has no picture");
            strip.cells.clear();
            for (const auto& text : spec->values) {
                std::vector<ResolvedSet> value;
                if (!ResolveSets(desc_, {{p.name, text}}, &value, &why)) return Fail(kExitBadInput, why);
                strip.cells.push_back({value.front().value, CellText(p, value.front().value)});
            }
        }
        strip.input = spec && !spec->input.empty() ? spec->input : options_.input;
        strip.loop = spec && spec->loop;
        strip.frames = spec && spec->frames > 0 ? spec->frames : options_.frames;
        strip.loopFrames = spec && spec->loopFrames > 0 ? spec->loopFrames : options_.loopFrames;
        strip.loopStep = spec && spec->loopStep > 0 ? spec->loopStep : options_.loopStep;
        strip.ownLoop = strip.loop && (strip.loopFrames != options_.loopFrames || strip.loopStep != options_.loopStep);
        strip.background = background_;
        if (spec && !spec->background.empty()) {
            strip.backgroundText = spec->background;
            ParseBackground(spec->background, &strip.background, &why);
        }
        // The strip's own values win over the gallery's, and the strip's parameter over both.
        if (spec && !ResolveSets(desc_, spec->sets, &strip.withs, &why)) return Fail(kExitBadInput, why);
        for (const auto& s : baseSets_)
            if (s.index != p.index && std::none_of(strip.withs.begin(), strip.withs.end(),
                                                   [&](const ResolvedSet& w) { return w.index == s.index; }))
                strip.sets.push_back(s);
        for (const auto& w : strip.withs)
            if (w.index != p.index) strip.sets.push_back(w);
        if (!strip.cells.empty()) {
            // Names that differ only in case or in characters a file name cannot hold still
            // get files of their own (Windows does not tell A.png from a.png).
            std::string stem = GalleryFileStem(p.name);
            std::string key = stem;
            std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
            if (files.count(key)) {
                stem += "-" + std::to_string(p.index);
                key += "-" + std::to_string(p.index);
            }
            files.insert(key);
            strip.file = stem + (strip.loop ? ".webp" : ".png");
            cellCount_ += static_cast<int>(strip.cells.size());
        }
        strips_.push_back(std::move(strip));
    }

    if (!gl_.Create(&why)) return Fail(kExitFailure, "no OpenGL context: " + why);
    if (!targets_.Make(options_.width, options_.height, 0, &why)) return Fail(kExitFailure, why);
    objectsBefore_ = ListLiveObjects();
    glReady_ = true;
    int total = 0;
    for (const Strip& strip : strips_) total += static_cast<int>(strip.cells.size()) * (ShownFrames(strip).back() + 1);
    progress_ = std::make_unique<Progress>(total, StderrIsTerminal());
    return kExitOk;
}

int GalleryJob::DrawStrips() {
    for (Strip& strip : strips_) {
        if (strip.cells.empty()) continue;
        std::vector<std::vector<Image>> pictures(strip.cells.size());
        for (size_t c = 0; c < strip.cells.size(); ++c) {
            const int status = DrawCell(strip, strip.cells[c], &pictures[c]);
            if (status != kExitOk) return status;
            if (interrupted_) return kExitOk;
        }
        const int status = WriteStrip(&strip, &pictures);
        if (status != kExitOk) return status;
        ++stripsWritten_;
    }
    return kExitOk;
}

// The cells cut to what the plug-in changed (over every cell and picture of the strip), put
// over the background, measured, checked for twins and written.
int GalleryJob::WriteStrip(Strip* strip, std::vector<std::vector<Image>>* pictures) {
    const Clip& clip = clips_.at(strip->input);
    const std::vector<int> shown = ShownFrames(*strip);
    Box box{0, 0, options_.width, options_.height};
    if (options_.crop) {
        Box found{options_.width, options_.height, 0, 0};
        for (const auto& cell : *pictures)
            for (size_t k = 0; k < cell.size(); ++k) {
                const Image& in = clip.frames[static_cast<size_t>(shown[k])];
                for (int y = 0; y < options_.height; ++y)
                    for (int x = 0; x < options_.width; ++x) {
                        const std::uint8_t *a = cell[k].Pixel(x, y), *b = in.Pixel(x, y);
                        int most = 0;
                        for (int i = 0; i < 4; ++i) most = std::max(most, std::abs(a[i] - b[i]));
                        if (most <= kVisibleStep) continue;
                        found.x0 = std::min(found.x0, x);
                        found.y0 = std::min(found.y0, y);
                        found.x1 = std::max(found.x1, x + 1);
                        found.y1 = std::max(found.y1, y + 1);
                    }
            }
        // A margin around it, a twentieth of the frame's height, within the frame; nothing
        // changed at all: the whole frame.
        if (!found.Empty()) {
            const int margin = options_.height / 20;
            box = {std::max(0, found.x0 - margin), std::max(0, found.y0 - margin),
                   std::min(options_.width, found.x1 + margin), std::min(options_.height, found.y1 + margin)};
        }
    }
    for (auto& cell : *pictures)
        for (size_t k = 0; k < cell.size(); ++k) {
            ApplyBackground(strip->background, clip.frames[static_cast<size_t>(shown[k])], &cell[k]);
            cell[k] = CropZoom(cell[k], box, options_.zoom);
        }
    strip->cellWidth = (box.x1 - box.x0) * options_.zoom;
    strip->cellHeight = (box.y1 - box.y0) * options_.zoom;

    // Neighbours: twins (not one pixel differs in any picture), which are reported, left out or
    // refused, and the share that visibly differs. A twin left out is the one that is not the
    // default, and the next cell is compared with the one kept.
    const double area = static_cast<double>(strip->cellWidth) * strip->cellHeight;
    const float def = strip->param->defaultValue;
    std::vector<size_t> kept = {0};
    for (size_t c = 1; c < pictures->size(); ++c) {
        const size_t before = kept.back();
        size_t differing = 0;
        for (size_t k = 0; k < shown.size(); ++k)
            differing += CountDiffering((*pictures)[c][k], (*pictures)[before][k], 0);
        if (differing > 0) {
            kept.push_back(c);
            continue;
        }
        const std::string message =
            CellName(*strip, strip->cells[c]) + " draws the same as " + CellName(*strip, strip->cells[before]);
        if (options_.noTwins) return Fail(kExitFailure, message + " (--no-twins)");
        if (progress_) progress_->Clear();
        err_ << "ffglhost: warning: " << message << (options_.dropTwins ? "; left out" : "") << "\n";
        strip->twins.push_back(message);
        ++twinCount_;
        if (!options_.dropTwins)
            kept.push_back(c);
        else if (strip->cells[c].value == def)
            kept.back() = c;
    }
    if (kept.size() < pictures->size()) {
        std::vector<std::vector<Image>> keptPictures;
        std::vector<GalleryCell> keptCells;
        for (size_t c : kept) {
            keptPictures.push_back(std::move((*pictures)[c]));
            keptCells.push_back(strip->cells[c]);
        }
        *pictures = std::move(keptPictures);
        strip->cells = std::move(keptCells);
    }
    for (size_t c = 1; c < pictures->size(); ++c) {
        size_t visible = 0;
        for (size_t k = 0; k < shown.size(); ++k)
            visible += CountDiffering((*pictures)[c][k], (*pictures)[c - 1][k], kVisibleStep);
        const double share = static_cast<double>(visible) / (area * static_cast<double>(shown.size()));
        strip->neighbours = strip->neighbours < 0.0 ? share : std::min(strip->neighbours, share);
    }
    // Over time: the share of a cell that differs visibly from its first picture at some point.
    if (strip->loop) {
        for (const auto& cell : *pictures) {
            std::vector<bool> moved(static_cast<size_t>(area), false);
            for (size_t k = 1; k < cell.size(); ++k)
                for (size_t i = 0; i < moved.size(); ++i) {
                    int most = 0;
                    for (int j = 0; j < 4; ++j)
                        most = std::max(most, std::abs(cell[k].rgba[i * 4 + j] - cell[0].rgba[i * 4 + j]));
                    if (most > kVisibleStep) moved[i] = true;
                }
            const double share = static_cast<double>(std::count(moved.begin(), moved.end(), true)) / area;
            strip->overTime = strip->overTime < 0.0 ? share : std::min(strip->overTime, share);
        }
    }

    std::vector<std::string> labels;
    for (const auto& cell : strip->cells) labels.push_back(CellName(*strip, cell));
    const int columns = options_.columns > 0 ? std::min(options_.columns, static_cast<int>(strip->cells.size()))
                                             : GalleryColumns(static_cast<int>(strip->cells.size()));
    std::vector<Image> sheets;
    for (size_t k = 0; k < shown.size(); ++k) {
        std::vector<const Image*> row;
        for (const auto& cell : *pictures) row.push_back(&cell[k]);
        sheets.push_back(GalleryGrid(row, labels, columns));
    }
    pictures->clear();
    // Written whole under a hidden name and renamed: a strip is there complete or not at all.
    const fs::path final = fs::path(options_.out) / strip->file;
    const fs::path temp = fs::path(options_.out) / ("." + strip->file + ".partial");
    std::string why;
    // A loop plays at the input's rate over its step: as fast as the clip.
    const bool written = strip->loop ? WriteLoop(temp, sheets, clip.fps / strip->loopStep, &why) == kExitOk
                                     : WritePngCompact(temp.string(), sheets.front(), &why);
    std::error_code ec;
    if (!written) {
        fs::remove(temp, ec);
        return Fail(kExitFailure, why);
    }
    fs::rename(temp, final, ec);
    if (ec) {
        fs::remove(temp, ec);
        return Fail(kExitFailure, "cannot write " + final.string() + ": " + ec.message());
    }
    return kExitOk;
}

// An animated WebP that plays forever, through ffmpeg: lossy (lossless loops of foliage are
// several times larger), one thread and fixed settings, so that the same pictures give the
// same bytes.
int GalleryJob::WriteLoop(const fs::path& path, const std::vector<Image>& sheets, double rate, std::string* why) {
    const Image& first = sheets.front();
    char rateText[32];
    std::snprintf(rateText, sizeof rateText, "%g", rate);
    const std::vector<std::string> args = {"ffmpeg",
                                           "-nostdin",
                                           "-hide_banner",
                                           "-loglevel",
                                           "error",
                                           "-y",
                                           "-f",
                                           "rawvideo",
                                           "-pix_fmt",
                                           "rgba",
                                           "-s",
                                           std::to_string(first.width) + "x" + std::to_string(first.height),
                                           "-framerate",
                                           rateText,
                                           "-i",
                                           "pipe:0",
                                           "-threads",
                                           "1",
                                           "-c:v",
                                           "libwebp_anim",
                                           "-lossless",
                                           "0",
                                           "-quality",
                                           std::to_string(options_.loopQuality),
                                           "-compression_level",
                                           "6",
                                           "-loop",
                                           "0",
                                           "-fflags",
                                           "+bitexact",
                                           "-f",
                                           "webp",
                                           "file:" + path.string()};
    ChildProcess child;
    if (!child.Start(args, ChildProcess::Pipe::kToStdin, why)) return kExitFailure;
    bool fed = true;
    for (const Image& sheet : sheets) {
        Image straight = sheet;
        Unpremultiply(&straight);
        if (!child.WriteAll(straight.rgba.data(), straight.rgba.size())) {
            fed = false;
            break;
        }
    }
    const int status = child.Finish();
    if (fed && status == 0) return kExitOk;
    *why = child.LastErrorLine();
    if (status == 127) *why = "ffmpeg is not installed (on Debian or Ubuntu: sudo apt install ffmpeg)";
    if (why->empty()) *why = "ffmpeg could not write " + path.string();
    *why = "loop: " + *why;
    return kExitFailure;
}

// A fresh instance, the base values and this cell's value before the first frame, the frames
// of the input, and the ones the strip shows read back (premultiplied, without a background).
int GalleryJob::DrawCell(const Strip& strip, const GalleryCell& cell, std::vector<Image>* pictures) {
    const std::string which = " for " + CellName(strip, cell);
    std::vector<ResolvedSet> sets = strip.sets;
    sets.push_back({strip.param->index, cell.value, 0.0});
    ParameterSchedule schedule(sets);
    const Clip& clip = clips_.at(strip.input);
    const std::vector<int> shown = ShownFrames(strip);

    PluginInstance instance(client_);
    // Every way out gives the instance back before the plug-in is closed.
    auto fail = [&](int status, const std::string& message) {
        targets_.Bind();
        instance.Release();
        return Fail(status, message);
    };
    // A strict contract breach: already reported by the watch.
    auto breach = [&]() {
        targets_.Bind();
        instance.Release();
        if (progress_) progress_->Clear();
        return Finish(kExitFailure);
    };
    targets_.Bind();
    HostBindings bindings = CaptureHostBindings();
    const bool instantiated = instance.Instantiate(options_.width, options_.height);
    if (!watch_.After("instantiate GL (code 18)" + which, bindings)) return breach();
    if (!instantiated)
        return fail(kExitFailure, desc_.name + " (" + options_.plugin + ") failed to instantiate" + which +
                                      ": code 18 answered FF_FAIL");
    size_t next = 0;
    for (int f = 0; f <= shown.back(); ++f) {
        if (Interrupted()) {
            interrupted_ = true;
            break;
        }
        targets_.Upload(clip.frames[static_cast<size_t>(f)]);
        FFUInt32 refused = 0;
        if (!SendFrameValues(instance, f / clip.fps, kGalleryBpm, schedule, &refused))
            return fail(kExitFailure, "the plug-in refused the value of parameter " + std::to_string(refused) + which);
        targets_.Bind();
        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT);
        bindings = CaptureHostBindings();
        const bool processed = instance.Process(targets_.InputRecord(), targets_.Framebuffer());
        if (!watch_.After("process OpenGL (code 17) at frame " + std::to_string(f) + which, bindings)) return breach();
        if (!processed)
            return fail(kExitFailure, desc_.name + " failed to process frame " + std::to_string(f) + which +
                                          ": code 17 answered FF_FAIL");
        if (next < shown.size() && f == shown[next]) {
            pictures->push_back(targets_.ReadBack());
            ++next;
        }
        progress_->Update(++framesDone_);
    }
    targets_.Bind();
    bindings = CaptureHostBindings();
    instance.Release();
    if (!watch_.After("de-instantiate GL (code 19)" + which, bindings)) return breach();
    return kExitOk;
}

int GalleryJob::WriteIndex() {
    std::ostringstream md;
    const std::string name = MarkdownText(desc_.name);
    if (options_.params.empty())
        md << "# " << name << ": a picture of every parameter\n\n";
    else if (strips_.size() == 1)
        md << "# " << name << ": a picture of one of its parameters\n\n";
    else
        md << "# " << name << ": pictures of " << strips_.size() << " of its parameters\n\n";
    md << "Each picture is a strip of cells. A cell is the frame that a fresh instance drew after "
       << Counted(options_.frames, "frame") << (AnyOwnFrames() ? " (or as many as its strip says)" : "") << " of "
       << Code(options_.input) << " at " << options_.width << " x " << options_.height
       << ", with one parameter at the value under the cell and every other parameter at its default";
    if (baseSets_.empty())
        md << ".";
    else {
        md << ", except:";
        for (const auto& s : baseSets_) md << (&s == &baseSets_.front() ? " " : ", ") << ValueName(s);
        md << ".";
    }
    if (std::any_of(strips_.begin(), strips_.end(), [](const Strip& s) { return s.loop; }))
        md << " A loop (an animated WebP) goes on from that frame: " << Counted(options_.loopFrames, "picture") << ", "
           << Counted(options_.loopStep, "frame") << " apart"
           << (std::any_of(strips_.begin(), strips_.end(), [](const Strip& s) { return s.ownLoop; })
                   ? ", or as long as its strip says."
                   : ".");
    if (options_.crop) md << " Cells are cut to what the plug-in changed in any cell of the strip.";
    md << " Made by `ffglhost gallery`.\n";
    // With groups, each group is a heading over its parameters, one level above them, as
    // hosts fold them; a plug-in that names no group keeps its parameters at the top level.
    const bool grouped =
        std::any_of(strips_.begin(), strips_.end(), [](const Strip& s) { return !s.param->group.empty(); });
    const char* level = grouped ? "\n### " : "\n## ";
    std::string previous;
    for (const Strip& strip : strips_) {
        const ParamInfo& p = *strip.param;
        const std::string heading = grouped ? GroupHeading(previous, p.group) : std::string();
        previous = p.group;
        if (!heading.empty()) md << "\n## " << (p.group.empty() ? heading : "Group: " + MarkdownText(p.group)) << "\n";
        md << level << MarkdownText(GalleryLabelName(p)) << "\n\n";
        md << Code(p.name) << ", " << ParamKindName(p.type);
        if (p.type == FF_TYPE_OPTION) {
            std::string def = ValueText(p.defaultValue);
            for (const auto& o : p.options)
                if (o.value == p.defaultValue) def = Quoted(o.label);
            md << ", default " << MarkdownText(def) << ". Labels:";
            for (size_t e = 0; e < p.options.size(); ++e)
                md << (e ? ", " : " ") << MarkdownText(Quoted(p.options[e].label));
            md << ".\n";
        } else if (p.type == FF_TYPE_BOOLEAN) {
            md << ", default " << (p.defaultValue >= 0.5f ? "on" : "off") << ".\n";
        } else if (IsNumberKind(p.type)) {
            const float lo = p.hasRange ? p.min : 0.0f, hi = p.hasRange ? p.max : 1.0f;
            md << ", " << ValueText(lo) << " to " << ValueText(hi) << ", default " << ValueText(p.defaultValue)
               << ".\n";
        } else {
            md << ": no picture.\n";
        }
        if (strip.cells.empty()) continue;
        md << "\n![" << MarkdownText(GalleryLabelName(p)) << ":";
        for (size_t c = 0; c < strip.cells.size(); ++c) md << (c ? ", " : " ") << MarkdownText(strip.cells[c].text);
        md << "](" << strip.file << ")\n";
        // "Drawn after 96 frames from `SRC`, with `Debris` = 0.8, over `#181818` and a loop."
        std::string drawn;
        if (strip.frames != options_.frames) drawn += " after " + Counted(strip.frames, "frame");
        if (strip.input != options_.input) drawn += " from " + Code(strip.input);
        std::vector<std::string> with;
        for (const auto& w : strip.withs) with.push_back(ValueName(w));
        if (!strip.backgroundText.empty()) with.push_back("over " + Code(strip.backgroundText));
        if (strip.loop && strip.ownLoop)
            with.push_back("a loop of " + Counted(strip.loopFrames, "picture") + ", " +
                           Counted(strip.loopStep, "frame") + " apart");
        else if (strip.loop)
            with.push_back("a loop");
        if (!drawn.empty() || !with.empty()) {
            md << "\nDrawn" << drawn << (with.empty() ? "" : drawn.empty() ? " with" : ", with");
            for (size_t i = 0; i < with.size(); ++i)
                md << (i == 0 ? " " : i + 1 == with.size() ? " and " : ", ") << with[i];
            md << ".\n";
        }
    }
    // How much each strip shows, to tell a strip that says something from one that does not.
    md << "\n## What the strips show\n\n"
       << "The share of a cell's pixels that differ visibly (by more than " << kVisibleStep
       << " of 255 in a channel) from the cell before it, the least of the strip's neighbours (over a loop, "
          "the mean of its pictures), and, for a loop, the share that changes from its first picture, the "
          "least of its cells.\n\n"
       << "| Parameter | Cells | Neighbours differ | Over time | Twins |\n|---|---|---|---|---|\n";
    for (const Strip& strip : strips_) {
        if (strip.cells.empty()) continue;
        md << "| " << MarkdownText(GalleryLabelName(*strip.param)) << " | " << strip.cells.size() << " of "
           << strip.cellWidth << " x " << strip.cellHeight << " | "
           << (strip.neighbours < 0.0 ? std::string("-") : Percent(strip.neighbours)) << " | "
           << (strip.overTime < 0.0 ? std::string("-") : Percent(strip.overTime)) << " | ";
        for (size_t t = 0; t < strip.twins.size(); ++t)
            md << (t ? "; " : "") << MarkdownText(strip.twins[t]) << (options_.dropTwins ? ", left out" : "");
        md << (strip.twins.empty() ? "none" : "") << " |\n";
    }
    std::string why;
    if (!WriteReplacing(fs::path(options_.out) / kIndexName, md.str(), &why)) return Fail(kExitFailure, why);
    return kExitOk;
}

bool GalleryJob::WriteReplacing(const fs::path& path, const std::string& bytes, std::string* error) const {
    const fs::path temp = path.parent_path() / ("." + path.filename().string() + ".partial");
    {
        std::ofstream file(temp, std::ios::binary);
        file << bytes;
        if (!file.flush()) {
            *error = "cannot write " + path.string();
            return false;
        }
    }
    std::error_code ec;
    fs::rename(temp, path, ec);
    if (ec) {
        fs::remove(temp, ec);
        *error = "cannot write " + path.string() + ": " + ec.message();
        return false;
    }
    return true;
}

int GalleryJob::Finish(int status) {
    if (progress_) progress_->Clear();
    targets_.Release();
    if (glReady_) {
        for (const auto& line : NewObjects(objectsBefore_, ListLiveObjects()))
            err_ << "ffglhost: warning: GL objects still alive after de-instantiate GL (code 19): " << line << "\n";
        RestoreContractState(HostBindings{});
    }
    if (clientOpen_) client_.Deinitialise();
    clientOpen_ = false;
    return status;
}

}  // namespace

std::vector<GalleryCell> GalleryCells(const ParamInfo& param) {
    std::vector<GalleryCell> cells;
    if (param.type == FF_TYPE_OPTION) {
        for (const auto& o : param.options) cells.push_back({o.value, o.label});
        return cells;
    }
    if (param.type == FF_TYPE_BOOLEAN) return {{0.0f, "off"}, {1.0f, "on"}};
    if (!IsNumberKind(param.type)) return cells;
    const float lo = param.hasRange ? param.min : 0.0f, hi = param.hasRange ? param.max : 1.0f;
    const bool integer = param.type == FF_TYPE_INTEGER;
    auto value = [integer](double v) { return static_cast<float>(integer ? std::round(v) : v); };
    // The default first, so that a point of the thirds that reads the same gives way to it, and
    // so does a third within an eighth of the range of it: two cells that close draw the same
    // picture, or nearly (Ink 0.333 beside its default 0.35). The ends are always shown.
    const float def = value(param.defaultValue);
    std::vector<float> values = {def, value(lo)};
    for (double third : {lo + (hi - lo) / 3.0, lo + 2.0 * (hi - lo) / 3.0})
        if (std::abs(third - def) >= std::abs(hi - lo) / 8.0) values.push_back(value(third));
    values.push_back(value(hi));
    for (float v : values) {
        const std::string text = ValueText(v);
        if (std::none_of(cells.begin(), cells.end(), [&](const GalleryCell& c) { return c.text == text; }))
            cells.push_back({v, text});
    }
    std::stable_sort(cells.begin(), cells.end(), [lo, hi](const GalleryCell& a, const GalleryCell& b) {
        return lo <= hi ? a.value < b.value : a.value > b.value;
    });
    return cells;
}

int GalleryColumns(int count) {
    if (count <= kGalleryMaxColumns) return std::max(count, 1);
    const int rows = (count + kGalleryMaxColumns - 1) / kGalleryMaxColumns;
    return (count + rows - 1) / rows;
}

std::string GalleryFileStem(const std::string& name) {
    std::string stem;
    for (char c : name) {
        const bool keep = std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
        stem += keep ? c : '_';
    }
    return stem.empty() ? "parameter" : stem;
}

std::string GalleryLabelName(const ParamInfo& param) {
    return param.displayName.empty() ? param.name : param.displayName;
}

int RunGallery(const GalleryOptions& options, std::ostream& out, std::ostream& err) {
    GalleryJob job(options, out, err);
    return job.Run();
}

}  // namespace host
