// ffglhost gallery: a picture of every parameter of an FFGL 2.x effect, through plugMain
// alone. Each parameter gets a strip of cells; a cell is the frame that a fresh instance draws
// after N frames with that parameter at one value and every other parameter at its default
// (or at the --set base values). One compact PNG per parameter and an index.md that lists
// each parameter's kind, range, default and labels beside its picture, under its group.
//
// The shader clock follows the host's time (FX_DEMO_CLOCK is set for the plug-in), and the
// host's time is frame / fps: the same command draws the same pictures bit for bit, which is
// how the pictures of the documentation are made again when the effect changes.
#include "host/Gallery.h"

#include "host/Composite.h"
#include "host/Ffglhost.h"
#include "host/FrameCalls.h"
#include "host/HeadlessGL.h"
#include "host/HostTargets.h"
#include "host/InputSource.h"
#include "host/PluginInstance.h"
#include "host/PluginSetup.h"
#include "host/StateContract.h"
#include "host/Terminal.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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
    // Large numbers switch to an exponent: 1234 reads 1.23e+03. GalleryCells compares these texts
    // to drop cells that would look the same, so changing the precision also changes which cells
    // are drawn.
    std::snprintf(buf, sizeof buf, "%.3g", static_cast<double>(v));
    return buf;
}

// Decides both which parameters GalleryCells spreads over a range and which ones the index
// describes with a range. Options and booleans are handled before it is asked; any other type that
// is false here gets no picture.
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
        // The backslash is in the set too, so one already in the text is not taken as an escape:
        // a_b becomes a\_b, and a\b becomes a\\b.
        if (std::string("\\`*_[]<>|#").find(c) != std::string::npos) out += '\\';
        out += c;
    }
    return out;
}

// A backtick inside the text would end the code span early, so such text is written as escaped
// plain text instead.
std::string Code(const std::string& s) {
    return s.find('`') == std::string::npos ? "`" + s + "`" : MarkdownText(s);
}

// One strip to draw: the parameter and its cells.
struct Strip {
    // Points into the job's desc_.params, so that vector must not change once the strips are
    // planned.
    const ParamInfo* param = nullptr;
    // Empty for a kind that cannot be pictured; the strip is still kept so that the index can
    // describe the parameter.
    std::vector<GalleryCell> cells;
    std::string file;  // file name in the output folder; empty when nothing is drawn
};

// One run of the command, used once. The input is checked and read first, then the plug-in is
// opened and the strips are planned, drawn and indexed. Once the plug-in is open, each way out
// passes through Finish exactly once, either directly or by way of Fail.
class GalleryJob {
public:
    GalleryJob(const GalleryOptions& options, std::ostream& out, std::ostream& err)
        : options_(options), out_(out), err_(err), watch_(options.strict, err) {}

    int Run();

private:
    int CheckUserInput();
    int OpenPluginAndPlan();
    int DrawStrips();
    int DrawCell(const Strip& strip, const GalleryCell& cell, Image* picture);
    int WriteIndex();
    int Finish(int status);

    // Reports the message and closes everything down, so a caller just returns the result and must
    // not call Finish again. The progress line is cleared first, to keep the message from landing
    // on top of it.
    int Fail(int status, const std::string& message) {
        if (progress_) progress_->Clear();
        err_ << "ffglhost: " << message << "\n";
        return Finish(status);
    }
    std::string CellName(const Strip& strip, const GalleryCell& cell) const {
        return GalleryLabelName(*strip.param) + " = " + cell.text;
    }
    bool WriteReplacing(const fs::path& path, const std::string& bytes, std::string* error) const;

    const GalleryOptions& options_;
    std::ostream& out_;
    std::ostream& err_;

    std::unique_ptr<InputSource> source_;
    double fps_ = kGalleryFps;
    std::vector<Image> frames_;  // the input, premultiplied, the same for every cell
    Background background_;

    HeadlessGL gl_;  // outlives the plug-in and every GL object: destroyed last
    PluginClient client_;
    // Set only once OpenPlugin has succeeded; it tells Finish whether there is a plug-in to
    // deinitialise.
    bool clientOpen_ = false;
    // Set after objectsBefore_ is filled, so Finish looks for leftover GL objects only when there
    // is a list to compare with.
    bool glReady_ = false;
    PluginDescription desc_;
    std::vector<ResolvedSet> baseSets_;
    std::vector<Strip> strips_;
    // The planned number of cells over all strips, which sizes the progress display and is
    // repeated in the final report.
    int cellCount_ = 0;
    HostTargets targets_;
    ContractWatch watch_;
    std::unique_ptr<Progress> progress_;
    LiveObjects objectsBefore_;
    int framesDone_ = 0;
    int stripsWritten_ = 0;
    // An interrupt travels beside the status, not in it: DrawCell and DrawStrips return kExitOk
    // with this set, so their callers have to test both.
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
           << options_.height << ", " << Counted(options_.frames, "frame") << " each)"
           << (interrupted_ ? "" : std::string(" and ") + kIndexName) << " to " << options_.out;
    if (watch_.Violations() > 0) report << " (" << Counted(watch_.Violations(), "GL state contract violation") << ")";
    report << "\n";
    return interrupted_ ? kExitInterrupted : kExitOk;
}

int GalleryJob::CheckUserInput() {
    std::string why;
    source_ = InputSource::Open(options_.input, &why);
    if (!source_) {
        err_ << "ffglhost: " << why << "\n";
        return kExitBadInput;
    }
    if (source_->NaturalFps() > 0.0) fps_ = source_->NaturalFps();
    if (!ParseBackground(options_.background.empty() ? "checker" : options_.background, &background_, &why)) {
        err_ << "ffglhost: " << why << "\n";
        return kExitBadInput;
    }
    // Every cell sees the same clip, read once and kept.
    const double bytes = 4.0 * options_.width * options_.height * options_.frames;
    if (bytes > kMaxInputBytes) {
        err_ << "ffglhost: " << Counted(options_.frames, "frame") << " of " << options_.width << "x"
             << options_.height << " are too many for a gallery (its input is kept in memory, at most "
             << static_cast<long long>(kMaxInputBytes / (1024 * 1024)) << " MB)\n";
        return kExitBadInput;
    }
    const fs::path out(options_.out);
    std::error_code ec;
    if (fs::exists(out, ec) && !fs::is_directory(out, ec)) {
        err_ << "ffglhost: cannot use output directory " << options_.out << ": it is a file\n";
        return kExitBadInput;
    }
    fs::create_directories(out, ec);
    if (ec || !fs::is_directory(out, ec)) {
        err_ << "ffglhost: cannot use output directory " << options_.out << "\n";
        return kExitBadInput;
    }
    for (int f = 0; f < options_.frames; ++f) {
        Image picture;
        if (!source_->Frame(f, fps_, options_.width, options_.height, &picture, &why)) {
            err_ << "ffglhost: input frame " << f << ": " << why << "\n";
            return kExitBadInput;
        }
        frames_.push_back(std::move(picture));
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
    std::set<FFUInt32> chosen;
    for (const auto& name : options_.params) {
        const ParamInfo* found = FindParameter(desc_, name);
        if (!found) return Fail(kExitBadInput, UnknownParameter(desc_, name));
        chosen.insert(found->index);
    }
    std::set<std::string> files;
    for (const auto& p : desc_.params) {
        if (!chosen.empty() && !chosen.count(p.index)) continue;
        Strip strip;
        strip.param = &p;
        strip.cells = GalleryCells(p);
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
            strip.file = stem + ".png";
            cellCount_ += static_cast<int>(strip.cells.size());
        }
        strips_.push_back(std::move(strip));
    }

    if (!gl_.Create(&why)) return Fail(kExitFailure, "no OpenGL context: " + why);
    if (!targets_.Make(options_.width, options_.height, 0, &why)) return Fail(kExitFailure, why);
    objectsBefore_ = ListLiveObjects();
    glReady_ = true;
    progress_ = std::make_unique<Progress>(cellCount_ * options_.frames, StderrIsTerminal());
    return kExitOk;
}

int GalleryJob::DrawStrips() {
    for (const Strip& strip : strips_) {
        if (strip.cells.empty()) continue;
        // Given its full size at once, because the grid below takes pointers to the elements and
        // growing the vector would invalidate them.
        std::vector<Image> pictures(strip.cells.size());
        for (size_t c = 0; c < strip.cells.size(); ++c) {
            const int status = DrawCell(strip, strip.cells[c], &pictures[c]);
            if (status != kExitOk) return status;
            // The unfinished strip is dropped without writing a file; strips completed earlier
            // stay in the folder.
            if (interrupted_) return kExitOk;
        }
        std::vector<const Image*> shown;
        std::vector<std::string> labels;
        for (size_t c = 0; c < strip.cells.size(); ++c) {
            shown.push_back(&pictures[c]);
            labels.push_back(CellName(strip, strip.cells[c]));
        }
        const Image sheet =
            LabelledGrid(shown, labels, GalleryColumns(static_cast<int>(strip.cells.size())), true);
        // Written whole under a hidden name and renamed: a strip is there complete or not at all.
        const fs::path final = fs::path(options_.out) / strip.file;
        // In the same folder as the final file, so the rename stays on one file system and
        // replaces a picture from an earlier run in one step.
        const fs::path temp = fs::path(options_.out) / ("." + strip.file + ".partial");
        std::string why;
        if (!WritePngCompact(temp.string(), sheet, &why)) return Fail(kExitFailure, why);
        std::error_code ec;
        fs::rename(temp, final, ec);
        if (ec) {
            fs::remove(temp, ec);
            return Fail(kExitFailure, "cannot write " + final.string() + ": " + ec.message());
        }
        ++stripsWritten_;
    }
    return kExitOk;
}

// A fresh instance, the base values and this cell's value before the first frame, N frames
// of the input, and the last one read back over the background.
int GalleryJob::DrawCell(const Strip& strip, const GalleryCell& cell, Image* picture) {
    const std::string which = " for " + CellName(strip, cell);
    std::vector<ResolvedSet> sets;
    for (const auto& s : baseSets_)
        if (s.index != strip.param->index) sets.push_back(s);
    // The loop above leaves out a base value for this strip's own parameter, so the cell's value
    // is the only one sent for it. Its time of 0.0 makes it due before the first frame.
    sets.push_back({strip.param->index, cell.value, 0.0});
    // Made anew for each cell, because a schedule sends a value only once and each fresh instance
    // needs them all.
    ParameterSchedule schedule(sets);

    PluginInstance instance(client_);
    // Every way out gives the instance back before the plug-in is closed.
    auto fail = [&](int status, const std::string& message) {
        // The instance's destructor would come too late here: it runs when this function returns,
        // and by then Fail has already deinitialised the plug-in.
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
    // Taken right before the plug-in is called, as the state the watch compares with afterwards.
    // It is captured again before later calls, since the host's own uploads, binds and clears come
    // in between.
    HostBindings bindings = CaptureHostBindings();
    const bool instantiated = instance.Instantiate(options_.width, options_.height);
    // Checked before the result of the call, so a contract breach is noticed even when
    // instantiation failed.
    if (!watch_.After("instantiate GL (code 18)" + which, bindings)) return breach();
    if (!instantiated)
        return fail(kExitFailure, desc_.name + " (" + options_.plugin + ") failed to instantiate" + which +
                                      ": code 18 answered FF_FAIL");
    for (int f = 0; f < options_.frames; ++f) {
        // Asked once per frame. The break leads to the normal release below, so an interrupted
        // instance is also de-instantiated and checked.
        if (Interrupted()) {
            interrupted_ = true;
            break;
        }
        targets_.Upload(frames_[static_cast<size_t>(f)]);
        FFUInt32 refused = 0;
        // Time starts from 0 again in every cell, so all cells see the same clock: at 30 fps the
        // last of 48 frames is at 47 / 30, about 1.57 s.
        if (!SendFrameValues(instance, f / fps_, kGalleryBpm, schedule, &refused))
            return fail(kExitFailure, "the plug-in refused the value of parameter " + std::to_string(refused) + which);
        targets_.Bind();
        glClearColor(0, 0, 0, 0);
        // Cleared to transparent black before each frame, so nothing left by the previous frame or
        // cell shows where the plug-in does not draw.
        glClear(GL_COLOR_BUFFER_BIT);
        bindings = CaptureHostBindings();
        const bool processed = instance.Process(targets_.InputRecord(), targets_.Framebuffer());
        if (!watch_.After("process OpenGL (code 17) at frame " + std::to_string(f) + which, bindings))
            return breach();
        if (!processed)
            return fail(kExitFailure, desc_.name + " failed to process frame " + std::to_string(f) + which +
                                          ": code 17 answered FF_FAIL");
        progress_->Update(++framesDone_);
    }
    if (!interrupted_) {
        *picture = targets_.ReadBack();
        // The last stored frame is the one the last call was given, because CheckUserInput kept
        // exactly as many frames as are drawn here.
        ApplyBackground(background_, frames_.back(), picture);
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
    if (options_.params.empty()) md << "# " << name << ": a picture of every parameter\n\n";
    else if (strips_.size() == 1) md << "# " << name << ": a picture of one of its parameters\n\n";
    else md << "# " << name << ": pictures of " << strips_.size() << " of its parameters\n\n";
    md << "Each picture is a strip of cells. A cell is the frame that a fresh instance drew after "
       << Counted(options_.frames, "frame") << " of " << Code(options_.input) << " at " << options_.width << " x "
       << options_.height << ", with one parameter at the value under the cell and every other parameter at its default";
    if (baseSets_.empty()) md << ".";
    else {
        md << ", except:";
        for (const auto& s : baseSets_) {
            const ParamInfo& p = desc_.params[s.index];
            std::string text = ValueText(s.value);
            for (const auto& o : p.options)
                if (o.value == s.value) text = Quoted(o.label);
            md << (&s == &baseSets_.front() ? " " : ", ") << Code(p.name) << " = " << MarkdownText(text);
        }
        md << ".";
    }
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
        if (!heading.empty())
            md << "\n## " << (p.group.empty() ? heading : "Group: " + MarkdownText(p.group)) << "\n";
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
    }
    std::string why;
    if (!WriteReplacing(fs::path(options_.out) / kIndexName, md.str(), &why)) return Fail(kExitFailure, why);
    return kExitOk;
}

// Writes a hidden file beside the target and renames it over the old one, so an earlier index
// stays whole until the new one is complete.
bool GalleryJob::WriteReplacing(const fs::path& path, const std::string& bytes, std::string* error) const {
    const fs::path temp = path.parent_path() / ("." + path.filename().string() + ".partial");
    {
        // The enclosing block closes the stream before the rename, because Windows does not
        // normally let an open file be renamed.
        std::ofstream file(temp, std::ios::binary);
        file << bytes;
        // Flushed by hand so that a full disk is noticed here; an error during the destructor's
        // own flush would be lost.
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

// Closes down in a fixed order: the host's targets go first, then leftover GL objects are listed
// while the context is still there, and the plug-in is deinitialised last. The status passes
// through unchanged, so leftover objects give warnings but never turn success into failure.
int GalleryJob::Finish(int status) {
    if (progress_) progress_->Clear();
    targets_.Release();
    if (glReady_) {
        for (const auto& line : NewObjects(objectsBefore_, ListLiveObjects()))
            err_ << "ffglhost: warning: GL objects still alive after de-instantiate GL (code 19): " << line << "\n";
        RestoreContractState(HostBindings{});
    }
    if (clientOpen_) client_.Deinitialise();
    // Cleared so that a second call could not deinitialise the plug-in twice.
    clientOpen_ = false;
    return status;
}

}  // namespace

// Picks the values worth showing: each label of an option, both states of a boolean, and for
// numbers the two ends, the thirds and the default. A range of 0 to 1 with default 0.5 gives 0,
// 0.333, 0.5, 0.667 and 1. An integer from 0 to 4 with default 1 gives 0, 1, 3 and 4, since the
// first third rounds to 1.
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
    // The default first, so that a point of the thirds that reads the same gives way to it.
    std::vector<float> values = {value(param.defaultValue), value(lo), value(lo + (hi - lo) / 3.0),
                                 value(lo + 2.0 * (hi - lo) / 3.0), value(hi)};
    for (float v : values) {
        const std::string text = ValueText(v);
        if (std::none_of(cells.begin(), cells.end(), [&](const GalleryCell& c) { return c.text == text; }))
            cells.push_back({v, text});
    }
    // A range may run downwards, with its minimum above its maximum. The cells are then sorted
    // from high to low, so the strip still reads from min to max.
    std::stable_sort(cells.begin(), cells.end(),
                     [lo, hi](const GalleryCell& a, const GalleryCell& b) { return lo <= hi ? a.value < b.value : a.value > b.value; });
    return cells;
}

// Up to the maximum, everything goes in one row, and an empty list still counts as one column.
// Beyond that it takes the fewest rows that fit and spreads the cells evenly over them: if the
// maximum were 6, 7 cells would make 2 rows of 4 columns, not a row of 6 and a single cell below.
int GalleryColumns(int count) {
    if (count <= kGalleryMaxColumns) return std::max(count, 1);
    const int rows = (count + kGalleryMaxColumns - 1) / kGalleryMaxColumns;
    return (count + rows - 1) / rows;
}

// Works byte by byte, so "Glow Size" becomes Glow_Size. Different names can end up with the same
// stem; OpenPluginAndPlan tells those apart by adding the parameter's index.
std::string GalleryFileStem(const std::string& name) {
    std::string stem;
    for (char c : name) {
        const bool keep = std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
        stem += keep ? c : '_';
    }
    return stem.empty() ? "parameter" : stem;
}

// Used for headings, cell labels and messages; file names are made from the internal name instead.
std::string GalleryLabelName(const ParamInfo& param) {
    return param.displayName.empty() ? param.name : param.displayName;
}

int RunGallery(const GalleryOptions& options, std::ostream& out, std::ostream& err) {
    // The job keeps references to the options and both streams, so it must not outlive this call.
    GalleryJob job(options, out, err);
    return job.Run();
}

}  // namespace host
