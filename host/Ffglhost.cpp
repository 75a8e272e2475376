// ffglhost: a reference FFGL 2.x host without a window. It loads a plug-in, asks it what a
// real host asks, and renders frames through plugMain alone, in the real host call order,
// keeping its side of the GL state contract and checking the plug-in's side after each call.
#include "host/Ffglhost.h"

#include "host/Composite.h"
#include "host/HeadlessGL.h"
#include "host/Image.h"
#include "host/InputSource.h"
#include "host/PluginClient.h"
#include "host/StateContract.h"
#include "host/SyntheticDancer.h"
#include "host/VideoIO.h"

#include <GL/glew.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <set>
#include <sstream>

#ifndef _WIN32
#include <unistd.h>
#else
#include <io.h>
#include <process.h>
// Windows declares the process id call with a leading underscore. The alias lets
// OutputSink::TemporaryBeside use one spelling on both platforms when it builds its hidden
// temporary names.
#define getpid _getpid
#endif

namespace host {
namespace {

namespace fs = std::filesystem;

// Used by RunRender when a side of the requested size is zero and the input has no natural size of
// its own. A natural size, where there is one, wins over these two.
constexpr int kDefaultWidth = 640, kDefaultHeight = 360;
constexpr int kDefaultFrames = 30;
// Besides being the last resort for a render's rate, this is the clock of the benchmark: RunBench
// draws its clip and sends its frame times at this rate.
constexpr double kDefaultFps = 30.0;
constexpr int kMaxLayers = 16;
// The contact sheet: how many pictures, and how wide each.
constexpr int kSheetCells = 12;
constexpr int kSheetThumbWidth = 240;
// A timed --set is due at a frame whose time is this close below it (frame / fps is rounded).
constexpr double kSetTimeSlack = 1e-6;
// ParseSize bounds each side by this alone, and RunRender tests again with the padding added,
// since the input texture is width + pad by height + pad. A side of 16384 therefore passes without
// padding and is refused with a padding of 1.
constexpr int kMaxSide = 16384;
// Small enough that a parsed --frames value fits an int, so the narrowing from long long in
// FfglhostMain loses nothing.
constexpr int kMaxFrames = 1000000;
constexpr int kMaxPad = 4096;
// Beats in a bar for the bar phase sent with code 38 (common time).
constexpr double kBeatsPerBar = 4.0;
// The padding outside the picture is opaque magenta: a plug-in that ignores maxUV shows it.
constexpr std::uint8_t kPadColour[4] = {255, 0, 255, 255};

// Parameter values travel to the plug-in as the raw bits of a float inside an unsigned field, not
// as a converted number: 1.0f becomes 0x3F800000, not 1. Copying the bytes with memcpy avoids the
// undefined behaviour of reading a float through an integer pointer.
FFUInt32 FloatBits(float f) {
    FFUInt32 bits;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

// %g keeps six significant digits and drops trailing zeros, so 0.5 prints as 0.5 and 1 as 1 rather
// than 1.000000. The result is for people to read and is not sent to the plug-in.
std::string Num(float v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", static_cast<double>(v));
    return buf;
}

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// Gives text such as 0 "Off", 1 "On". The number is the option's value as the plug-in declared it,
// which need not equal its position in the list, although ResolveSets also accepts the position.
std::string OptionList(const ParamInfo& p) {
    std::string list;
    for (size_t e = 0; e < p.options.size(); ++e) {
        if (e) list += ", ";
        list += Num(p.options[e].value) + " " + Quoted(p.options[e].label);
    }
    return list;
}

// The label is added when an option's value equals the default exactly. A default that matches no
// option, or a parameter without options, falls through to the bare number.
std::string DefaultText(const ParamInfo& p) {
    for (const auto& o : p.options)
        if (o.value == p.defaultValue) return Num(p.defaultValue) + " " + Quoted(o.label);
    return Num(p.defaultValue);
}

// The fallback text may be vague because RunInfo prints the numeric code beside whatever this
// returns.
const char* CapabilityName(FFUInt32 code) {
    switch (code) {
        case FF_CAP_SET_TIME: return "set time";
        case FF_CAP_MINIMUM_INPUT_FRAMES: return "minimum inputs";
        case FF_CAP_MAXIMUM_INPUT_FRAMES: return "maximum inputs";
        case FF_CAP_TOP_LEFT_TEXTURE_ORIENTATION: return "top-left texture orientation";
        default: return "capability";
    }
}

// The error_code overload keeps the check from throwing. A missing path, a folder or a path that
// cannot be examined all give false.
bool PluginFileExists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

// Loads the plug-in and runs the host's opening queries (34, then 0, 13, 10, 4 and the
// per-parameter calls). Returns an exit status, kExitOk when everything answered.
int OpenPlugin(const std::string& path, PluginClient* client, PluginDescription* desc, std::ostream& err) {
    // A wrong path is the user's mistake and gets kExitBadInput, while a file that exists but does
    // not work as a plug-in gets kExitFailure. Testing for the file first is what keeps the two
    // apart.
    if (!PluginFileExists(path)) {
        err << "ffglhost: plug-in file " << path << " does not exist\n";
        return kExitBadInput;
    }
    std::string why;
    if (!client->Load(path, &why)) {
        err << "ffglhost: cannot load plug-in " << path << ": " << why << "\n";
        return kExitFailure;
    }
    if (!client->Initialise()) {
        err << "ffglhost: plug-in " << path << " failed to initialise (code 34)\n";
        return kExitFailure;
    }
    // From here on the plug-in is initialised, so this failure has to undo code 34 before
    // returning. Callers rely on that: when the status is not kExitOk they return at once without
    // calling Deinitialise themselves.
    if (!client->Describe(desc, &why)) {
        err << "ffglhost: plug-in " << path << ": " << why << "\n";
        client->Deinitialise();
        return kExitFailure;
    }
    return kExitOk;
}

// A --set request after name lookup and value conversion. One list serves all layers, and each
// Layer keeps its own record of which entries it has been sent.
struct ResolvedSet {
    FFUInt32 index;
    float value;
    double seconds;  // sent before the first frame at or after this time (0: before frame 0)
};

// The whole text must be one finite number. "0.5x" fails because parsing stops at the x, "nan" and
// "inf" fail the finite test, and so does "1e99", which overflows a float to infinity. On failure
// *out is left as it was.
bool ParseFloat(const std::string& text, float* out) {
    if (text.empty()) return false;
    char* end = nullptr;
    const float v = std::strtof(text.c_str(), &end);
    if (end == text.c_str() || *end != '\0' || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

// Both bounds are inclusive and the whole text must be consumed, so "12a" and "1.5" are refused. A
// number too long for long long is clamped by strtoll to its extreme value, which the range test
// then rejects for the narrow bounds used here. On failure *out is left as it was.
bool ParseInt(const std::string& text, long long lo, long long hi, long long* out) {
    if (text.empty()) return false;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (end == text.c_str() || *end != '\0' || v < lo || v > hi) return false;
    *out = v;
    return true;
}

// Finds each --set parameter by name or display name and turns its value into the float
// the plug-in takes: an option by its label or its index, anything else as a number.
bool ResolveSets(const PluginDescription& desc, const RenderOptions& options,
                 std::vector<ResolvedSet>* out, std::string* error) {
    // Results keep the order of the command line, and a name given twice yields two entries. When
    // both are due at the same frame they are sent in that order, so the plug-in hears the later
    // one last.
    for (const auto& [name, setText] : options.sets) {
        // NAME=VALUE@SECONDS: a change at that time, sent before the first frame at or after it.
        std::string value = setText;
        double seconds = 0.0;
        // Searching from the right means just the last @ separates the time: "a@b@2" is the value
        // "a@b" at 2 seconds. It also means that a value containing @ needs an explicit time after
        // it.
        const size_t at = setText.rfind('@');
        float when = 0.0f;
        if (at != std::string::npos) {
            if (!ParseFloat(setText.substr(at + 1), &when) || when < 0.0f) {
                *error = "bad time in --set " + Quoted(name + "=" + setText) +
                         " (expected NAME=VALUE@SECONDS, seconds a number >= 0)";
                return false;
            }
            value = setText.substr(0, at);
            // The float parse above validated the text; the time is read again as a double to keep
            // its precision. As a float, 100.1 becomes about 100.0999985, an error of 1.5e-6 that
            // is larger than kSetTimeSlack and could shift a change by a frame.
            seconds = std::strtod(setText.substr(at + 1).c_str(), nullptr);
        }
        // Internal names are searched first, and display names are considered when no internal
        // name matched. One parameter's display name can therefore not hide another's internal
        // name. Neither loop stops at a match, so among duplicates the last one is taken.
        const ParamInfo* param = nullptr;
        for (const auto& p : desc.params)
            if (p.name == name) param = &p;
        if (!param)
            for (const auto& p : desc.params)
                if (!p.displayName.empty() && p.displayName == name) param = &p;
        if (!param) {
            std::string valid;
            for (const auto& p : desc.params) valid += (valid.empty() ? "" : ", ") + p.name;
            *error = "unknown parameter " + Quoted(name) + " (valid: " + valid + ")";
            return false;
        }
        // An exact label is preferred over a position, so an option labelled "2" is reachable by
        // that text even if it stands elsewhere in the list. What goes to the plug-in is the
        // chosen entry's declared value: with values 0, 5 and 10, the text "1" selects the second
        // entry and sends 5.
        if (param->type == FF_TYPE_OPTION) {
            const ParamOptionEntry* chosen = nullptr;
            for (const auto& o : param->options)
                if (o.label == value) chosen = &o;
            long long index = 0;
            // The index is bounded by the last position, so it can be used for access without a
            // further test. The size is made signed before the subtraction to stay in ParseInt's
            // own type.
            if (!chosen && !param->options.empty() &&
                ParseInt(value, 0, static_cast<long long>(param->options.size()) - 1, &index))
                chosen = &param->options[static_cast<size_t>(index)];
            if (!chosen) {
                *error = Quoted(value) + " is not an option of " + param->name + " (valid: " +
                         OptionList(*param) + ")";
                return false;
            }
            out->push_back({param->index, chosen->value, seconds});
            continue;
        }
        float v = 0.0f;
        // The words are a convenience for booleans. Any other text for a boolean goes on to
        // ParseFloat, so 0 and 1 work as well.
        if (param->type == FF_TYPE_BOOLEAN && (value == "on" || value == "true")) v = 1.0f;
        else if (param->type == FF_TYPE_BOOLEAN && (value == "off" || value == "false")) v = 0.0f;
        else if (!ParseFloat(value, &v)) {
            *error = "value " + Quoted(value) + " for " + param->name + " is not a number";
            return false;
        }
        out->push_back({param->index, v, seconds});
    }
    return true;
}

// The host's GL objects: the input texture it lends to the plug-in and its own framebuffer.
struct HostTargets {
    // Zero means "no object" for all three names. Release depends on this to clean up a set that
    // was created partly or not at all.
    GLuint inputTexture = 0;
    GLuint outputTexture = 0;
    GLuint fbo = 0;

    // The input texture is larger than the picture by pad on each axis, while the output is
    // exactly width by height. After a false return some objects may exist, so the caller must
    // still call Release; calling Create again without it would overwrite the names and lose the
    // objects.
    bool Create(int width, int height, int pad, std::string* error) {
        const int hw = width + pad, hh = height + pad;
        std::vector<std::uint8_t> fill(static_cast<size_t>(hw) * hh * 4);
        // The entire texture starts in the padding colour. Upload later replaces just the
        // picture's rectangle, so the strip beyond it keeps this colour from frame to frame
        // without being rewritten.
        for (size_t i = 0; i < fill.size(); i += 4) std::memcpy(&fill[i], kPadColour, 4);
        glGenTextures(1, &inputTexture);
        glBindTexture(GL_TEXTURE_2D, inputTexture);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, hw, hh, 0, GL_RGBA, GL_UNSIGNED_BYTE, fill.data());
        // GL's default minifying filter expects mipmaps. With a single level uploaded the texture
        // would be incomplete and could not be sampled properly, so a filter without mipmaps has
        // to be set.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        glGenTextures(1, &outputTexture);
        glBindTexture(GL_TEXTURE_2D, outputTexture);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glBindTexture(GL_TEXTURE_2D, 0);
        glGenFramebuffers(1, &fbo);
        glBindFramebuffer(GL_FRAMEBUFFER, fbo);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, outputTexture, 0);
        const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        // Both tests are needed: the framebuffer status covers the attachment, while glGetError
        // reports a failed call such as a texture allocation that ran out of memory.
        if (status != GL_FRAMEBUFFER_COMPLETE || glGetError() != GL_NO_ERROR) {
            *error = "cannot make the host's " + std::to_string(width) + "x" + std::to_string(height) +
                     " framebuffer";
            return false;
        }
        return true;
    }

    // The picture must have the size given to Create, without the padding. It lands at texel (0,
    // 0), so the padding lies to its right and, GL rows running upwards, above it. The flip works
    // on a copy because the caller sends the same picture to the next layer.
    void Upload(const Image& premultiplied) {
        // GL rows run bottom up: flip a copy so the picture stands upright in the texture.
        Image rows = premultiplied;
        FlipRows(&rows);
        glBindTexture(GL_TEXTURE_2D, inputTexture);
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, rows.width, rows.height, GL_RGBA, GL_UNSIGNED_BYTE,
                        rows.rgba.data());
        glBindTexture(GL_TEXTURE_2D, 0);
    }

    // Call this before CaptureHostBindings, so that the snapshot the plug-in is later held to
    // names this framebuffer and viewport as the host's state.
    void Bind(int width, int height) const {
        glBindFramebuffer(GL_FRAMEBUFFER, fbo);
        glViewport(0, 0, width, height);
    }

    // glReadPixels returns once the pixels are in memory, so this waits for the GPU to finish the
    // frame. The flip turns GL's bottom-up rows back into the top-down order of Image, undoing the
    // one in Upload. Rows of four-byte pixels fit GL's default row alignment without gaps.
    Image ReadBack(int width, int height) const {
        Image img;
        img.Allocate(width, height);
        glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
        glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, img.rgba.data());
        FlipRows(&img);
        return img;
    }

    // The names are zeroed so that a second call does nothing. The error path, the resize and the
    // final clean-up can thus all call it without knowing what exists. Where a name is not zero,
    // the GL context must be current.
    void Release() {
        if (fbo) glDeleteFramebuffers(1, &fbo);
        if (outputTexture) glDeleteTextures(1, &outputTexture);
        if (inputTexture) glDeleteTextures(1, &inputTexture);
        fbo = outputTexture = inputTexture = 0;
    }
};

// Checks the contract after a call. Strict: reports every broken state and fails. Otherwise:
// warns once per distinct broken state, puts the state right and goes on.
class ContractWatch {
public:
    ContractWatch(bool strict, std::ostream& err) : strict_(strict), err_(err) {}

    // The return value says whether the run may go on: false just in strict mode with something
    // broken. The set holds the text of the broken state, not the call, so the same breakage after
    // 30 frames warns once, yet Violations counts all 30.
    bool After(const std::string& call, const HostBindings& bindings) {
        const std::vector<std::string> broken = CheckContract(bindings);
        if (broken.empty()) return true;
        for (const auto& line : broken) {
            if (strict_) {
                err_ << "ffglhost: GL state contract broken after " << call << ": " << line << "\n";
            } else if (reported_.insert(line).second) {
                err_ << "ffglhost: warning: GL state contract broken after " << call << ": " << line << "\n";
            }
        }
        violations_ += broken.size();
        // State is put back in strict mode as well. The caller still has to de-instantiate and
        // clean up, and those calls should begin from the host's own bindings.
        RestoreContractState(bindings);
        return !strict_;
    }
    size_t Violations() const { return violations_; }

private:
    bool strict_;
    std::ostream& err_;
    std::set<std::string> reported_;
    size_t violations_ = 0;
};

// Five digits is a minimum width, not a limit: frame 12 gives frame_00012.png, and frame 100000
// simply takes six digits.
std::string FramePath(const std::string& dir, int frame) {
    char name[32];
    std::snprintf(name, sizeof name, "frame_%05d.png", frame);
    return (std::filesystem::path(dir) / name).string();
}

}  // namespace

// Needs no GL context, since nothing here instantiates the plug-in; the opening queries alone
// supply all that is printed.
int RunInfo(const std::string& pluginPath, std::ostream& out, std::ostream& err) {
    PluginClient client;
    PluginDescription desc;
    const int status = OpenPlugin(pluginPath, &client, &desc, err);
    if (status != kExitOk) return status;

    out << "File:            " << pluginPath << "\n";
    out << "Name:            " << desc.name << "\n";
    out << "Unique ID:       " << desc.uniqueId << "\n";
    out << "Type:            " << PluginTypeName(desc.type) << " (" << desc.type << ")\n";
    out << "FFGL API:        " << desc.apiMajor << "." << desc.apiMinor << "\n";
    if (desc.hasExtendedInfo) {
        out << "Version:         " << desc.versionMajor << "." << desc.versionMinor << "\n";
        out << "Description:     " << desc.description << "\n";
        out << "About:           " << desc.about << "\n";
    } else {
        out << "Version:         (no extended information)\n";
    }
    out << "SetLogCallback:  " << (client.HasSetLogCallback() ? "exported" : "not exported") << "\n";
    // The label ends without a space because the loop puts a separator before each entry: a space
    // before the first and a comma with a space before the rest. An empty list leaves no trailing
    // blank.
    out << "Capabilities:   ";
    for (size_t i = 0; i < desc.capabilities.size(); ++i)
        out << (i ? ", " : " ") << CapabilityName(desc.capabilities[i].code) << " ("
            << desc.capabilities[i].code << ") = " << desc.capabilities[i].answer;
    out << "\n";
    out << "Parameters:      " << desc.params.size() << "\n";

    // One row per parameter, columns padded to their widest cell.
    std::vector<std::vector<std::string>> rows;
    // The heading goes in as row 0, so that it takes part in the width calculation and is padded
    // like any other row. It also fixes the number of columns.
    rows.push_back({"index", "name", "display name", "kind", "range", "default", "options"});
    for (const auto& p : desc.params) {
        // An option parameter shows no range because its legal values are those in the options
        // column. Cells without a value get "-" so that the columns stay readable.
        rows.push_back({std::to_string(p.index), p.name, p.displayName.empty() ? "-" : p.displayName,
                        ParamKindName(p.type),
                        p.type == FF_TYPE_OPTION || !p.hasRange ? "-" : Num(p.min) + " .. " + Num(p.max),
                        DefaultText(p), p.options.empty() ? "" : OptionList(p)});
    }
    std::vector<size_t> widths(rows[0].size(), 0);
    for (const auto& r : rows)
        for (size_t c = 0; c < r.size(); ++c) widths[c] = std::max(widths[c], r[c].size());
    for (const auto& r : rows) {
        std::string line = " ";
        for (size_t c = 0; c < r.size(); ++c) {
            line += " " + r[c];
            // Each cell is filled up to the widest one plus one blank, and the next cell brings
            // its own leading blank, so columns stand at least two apart. With a widest cell of 5,
            // a cell "0" is followed by 5 blanks here and 1 more from the next cell.
            if (c + 1 < r.size()) line += std::string(widths[c] - r[c].size() + 1, ' ');
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out << line << "\n";
    }
    client.Deinitialise();
    return kExitOk;
}

namespace {

// Set by Ctrl-C; the frame loop looks at it between frames and then finishes the output.
volatile std::sig_atomic_t g_interrupted = 0;
// A signal can arrive in the middle of almost any library call, so the handler does no more than
// store to a flag of the type the standard permits for this. Printing and clean-up are left to the
// render loop.
extern "C" void OnInterrupt(int) { g_interrupted = 1; }

// Catches SIGINT while a render runs (and ignores SIGPIPE, so that an ffmpeg that dies shows up
// as a failed write with its own reason instead of killing the host).
class InterruptGuard {
public:
    // The flag is cleared first, so an interrupt from an earlier render in the same process cannot
    // stop this one at its first frame. The previous handlers are saved here and put back by the
    // destructor.
    InterruptGuard() {
        g_interrupted = 0;
#ifndef _WIN32
        struct sigaction sa {};
        // The flags stay zero, in particular without SA_RESTART, so a blocking system call can
        // return early on Ctrl-C instead of holding the loop up until it completes.
        sa.sa_handler = OnInterrupt;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGINT, &sa, &oldInt_);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(SIGPIPE, &ignore, &oldPipe_);
#else
        old_ = std::signal(SIGINT, OnInterrupt);
#endif
    }
    ~InterruptGuard() {
#ifndef _WIN32
        sigaction(SIGINT, &oldInt_, nullptr);
        sigaction(SIGPIPE, &oldPipe_, nullptr);
#else
        std::signal(SIGINT, old_);
#endif
    }

private:
#ifndef _WIN32
    struct sigaction oldInt_ {}, oldPipe_ {};
#else
    void (*old_)(int) = nullptr;
#endif
};

// Descriptor 2 is asked because Progress writes to stderr. When it is redirected to a file or a
// pipe, the progress line with its control codes is switched off.
bool StderrIsTerminal() {
#ifndef _WIN32
    return isatty(2) != 0;
#else
    return _isatty(2) != 0;
#endif
}

// "frame 12/90  3.1 fps  0:25 left", rewritten in place on a terminal; nothing otherwise.
class Progress {
public:
    Progress(int total, bool enabled) : total_(total), enabled_(enabled), start_(Clock::now()) {}
    ~Progress() { Clear(); }
    // The rate is the average since construction, not that of the last frame. With 12 of 90 frames
    // done after 3.87 seconds it is 3.1 fps, and the remaining 78 frames take about 25 seconds,
    // shown as 0:25. The two zero tests avoid a division by zero at the very start.
    void Update(int done) {
        if (!enabled_) return;
        const double elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
        const double fps = elapsed > 0.0 ? done / elapsed : 0.0;
        const int left = fps > 0.0 ? static_cast<int>(std::lround((total_ - done) / fps)) : 0;
        // The carriage return goes to the start of the line and the escape code erases it, so a
        // shorter text leaves no remains of a longer one. Without a newline the text may sit in a
        // buffer, hence the flush.
        std::fprintf(stderr, "\r\033[Kffglhost: frame %d/%d  %.1f fps  %d:%02d left", done, total_, fps, left / 60,
                     left % 60);
        std::fflush(stderr);
        shown_ = true;
    }
    // Wipes the line, so that a message that follows starts on a clean line.
    void Clear() {
        // Doing nothing unless a line is showing makes this harmless to call repeatedly, as
        // finish, fail and the destructor do, and keeps control codes out of output where progress
        // is disabled.
        if (!shown_) return;
        std::fprintf(stderr, "\r\033[K");
        std::fflush(stderr);
        shown_ = false;
    }

private:
    using Clock = std::chrono::steady_clock;
    int total_;
    bool enabled_;
    bool shown_ = false;
    Clock::time_point start_;
};

// Where the frames go: one PNG per frame into a folder, or one video file. Files appear under
// their final names only when complete: each PNG and the video are written under a hidden
// temporary name in the same folder and renamed, and a failed video is removed.
class OutputSink {
public:
    bool Open(const std::string& target, int width, int height, double fps, std::string* error) {
        // The format decided here steers all the other methods: kNone means a folder of PNGs,
        // anything else a single video file. A folder leaves temp_ empty and never opens writer_.
        format_ = VideoFormatOf(target);
        target_ = target;
        std::error_code ec;
        if (format_ == VideoFormat::kNone) {
            // A name like out.avi or out.png is a file the user wants, not a folder to make.
            const std::string ext = fs::path(target).extension().string();
            // An existing folder is accepted even with a dot in its name, such as shots.v2. A new
            // folder with such a name has to be made by the user first, because it cannot be told
            // from a mistyped file name.
            if (!ext.empty() && !fs::is_directory(target, ec)) {
                *error = "cannot write " + target + ": " + ext +
                         " is not an output kind (valid: .mp4, .mov, .webm, or a folder for PNGs)";
                return false;
            }
            // create_directories does not treat an existing folder as an error, so reuse works.
            // The second test confirms that what now stands there is a folder.
            fs::create_directories(target, ec);
            if (ec || !fs::is_directory(target, ec)) {
                *error = "cannot use output directory " + target;
                return false;
            }
            return true;
        }
        if (!TemporaryBeside(target, &temp_, error)) return false;
        // The format is passed along separately because the temporary name ends in .partial and a
        // number, which says nothing about the container. The placeholder that TemporaryBeside
        // created is what the writer then fills.
        if (!writer_.Open(temp_.string(), format_, width, height, fps, error)) {
            fs::remove(temp_, ec);
            *error = "cannot write " + target + ": " + *error;
            return false;
        }
        return true;
    }

    bool WantsAlpha() const { return format_ == VideoFormat::kNone || FormatHasAlpha(format_); }
    bool IsVideo() const { return format_ != VideoFormat::kNone; }

    // picture: premultiplied. Written straight where the output keeps alpha; a file without
    // alpha takes the premultiplied colour, which is the picture over black.
    bool Write(int frame, const Image& picture, std::string* error) {
        // A copy is needed since Unpremultiply works in place and the caller's picture is const.
        // For instance, half-transparent red is stored as (128, 0, 0, 128) and becomes (255, 0, 0,
        // 128) in a PNG, but stays 128 red in a file without alpha.
        Image out = picture;
        if (WantsAlpha()) Unpremultiply(&out);
        if (IsVideo()) {
            if (writer_.Write(out, error)) return true;
            *error = "cannot write " + target_ + ": " + *error;
            return false;
        }
        const fs::path final = FramePath(target_, frame);
        // Frame 12 is first written as .frame_00012.png.partial in the output folder itself.
        // Staying in one folder makes the last step a plain rename within a file system, so a
        // program watching for frame_*.png does not meet a half-written picture.
        const fs::path temp = final.parent_path() / ("." + final.filename().string() + ".partial");
        if (!WritePng(temp.string(), out, error)) return false;
        std::error_code ec;
        fs::rename(temp, final, ec);
        if (ec) {
            *error = "cannot write " + final.string() + ": " + ec.message();
            fs::remove(temp, ec);
            return false;
        }
        return true;
    }

    // Completes the video and gives it its name.
    bool Finish(std::string* error) {
        // Folders need no completion, as each PNG was renamed when written. An empty temp_ means
        // that the video was already finished or abandoned, so a repeated call is harmless.
        if (!IsVideo() || temp_.empty()) return true;
        std::error_code ec;
        if (!writer_.Finish(error)) {
            fs::remove(temp_, ec);
            temp_.clear();
            *error = "cannot write " + target_ + ": " + *error;
            return false;
        }
        fs::rename(temp_, target_, ec);
        if (ec) {
            *error = "cannot write " + target_ + ": " + ec.message();
            fs::remove(temp_, ec);
        }
        temp_.clear();
        return !ec;
    }

    // Leaves nothing half-written under the output name.
    void Abandon() {
        // An empty temp_ marks the output as settled. That is why RunRender can call this after a
        // successful Finish, and the destructor can call it again, without touching the finished
        // file.
        if (!IsVideo() || temp_.empty()) return;
        // The writer is stopped before its file is deleted, so that the deletion does not compete
        // with frames still being written.
        writer_.Abort();
        std::error_code ec;
        fs::remove(temp_, ec);
        temp_.clear();
    }

    ~OutputSink() { Abandon(); }

    // A hidden name in the folder of target, checked by creating the file: a missing folder or
    // one we cannot write into is found before any work is done.
    static bool TemporaryBeside(const std::string& target, fs::path* temp, std::string* error) {
        const fs::path path(target);
        // A bare file name has an empty parent path, which is_directory would reject. It is read
        // as the current folder instead.
        const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
        std::error_code ec;
        if (!fs::is_directory(dir, ec)) {
            *error = "cannot write " + target + ": the folder " + dir.string() + " does not exist";
            return false;
        }
        // A path ending in a slash has no file name part, and an existing folder cannot be
        // replaced by a file. Both are refused here instead of failing at the final rename.
        if (path.filename().empty() || fs::is_directory(path, ec)) {
            *error = "cannot write " + target + ": it is a folder";
            return false;
        }
        *temp = dir / ("." + path.filename().string() + ".partial-" + std::to_string(getpid()));
        // For clips/out.mp4 in process 4321 this creates clips/.out.mp4.partial-4321. The process
        // id keeps two simultaneous renders to one target apart. On success the empty file stays
        // behind, and the caller owns it: it must be renamed or removed.
        std::FILE* f = std::fopen(temp->string().c_str(), "wb");
        if (!f) {
            *error = "cannot write " + target + ": " + std::strerror(errno);
            return false;
        }
        std::fclose(f);
        return true;
    }

private:
    VideoFormat format_ = VideoFormat::kNone;
    std::string target_;
    fs::path temp_;
    VideoWriter writer_;
};

// One layer: a plug-in instance with its own host framebuffer, all fed the same input.
struct Layer {
    // The framebuffer and input texture belong to the layer alone. A null instance means that it
    // has not been created or is already gone, which the clean-up in RunRender uses to skip it.
    HostTargets targets;
    FFInstanceID instance = nullptr;
    std::vector<bool> applied;  // per resolved --set: already sent
};

}  // namespace

int RunRender(const RenderOptions& options, std::ostream& out, std::ostream& err) {
    // Everything the user can get wrong is checked before the plug-in is touched.
    std::string why;
    std::unique_ptr<InputSource> source = InputSource::Open(options.input, &why);
    if (!source) {
        err << "ffglhost: " << why << "\n";
        return kExitBadInput;
    }
    int width = options.width, height = options.height;
    // Zero on either side means that no complete size was asked for. The input then supplies both
    // sides, so a request with one side missing is replaced as a whole.
    if (width == 0 || height == 0) {
        if (!source->NaturalSize(&width, &height)) {
            width = kDefaultWidth;
            height = kDefaultHeight;
        }
    }
    // Tested after the natural size is known, so it covers sizes that came from the input file as
    // well as those typed by the user.
    if (width < 1 || height < 1 || width + options.pad > kMaxSide || height + options.pad > kMaxSide) {
        err << "ffglhost: size " << width << "x" << height << " with padding " << options.pad
            << " is out of range (at most " << kMaxSide << " per side)\n";
        return kExitBadInput;
    }
    // A video plays at its own rate and length unless told otherwise.
    const double fps = options.fps > 0.0 ? options.fps : source->NaturalFps() > 0.0 ? source->NaturalFps() : kDefaultFps;
    // Without --frames the input's playing time is kept, not its number of frames. A clip of 60
    // frames at 30 fps rendered at 15 fps gives 60 * 15 / 30 = 30 frames. At least one frame is
    // rendered even if the rounding gives zero.
    int frameCount = options.frames;
    if (frameCount <= 0 && source->NaturalFrameCount() > 0)
        frameCount = std::max(1, static_cast<int>(std::lround(source->NaturalFrameCount() * fps / source->NaturalFps())));
    if (frameCount <= 0) frameCount = kDefaultFrames;
    const VideoFormat format = VideoFormatOf(options.outDir);
    // A video file has one frame size for its whole length; PNGs each carry their own.
    if (!options.resizes.empty() && format != VideoFormat::kNone) {
        err << "ffglhost: --resize needs a folder of PNGs as output (a video file keeps one frame size)\n";
        return kExitBadInput;
    }
    // All sizes are tested up front, so a later one that is too large is refused at once instead
    // of failing the render halfway through.
    for (const auto& r : options.resizes)
        if (r.width + options.pad > kMaxSide || r.height + options.pad > kMaxSide) {
            err << "ffglhost: --resize " << r.width << "x" << r.height << " with padding " << options.pad
                << " is out of range (at most " << kMaxSide << " per side)\n";
            return kExitBadInput;
        }
    // Due in time order; of several due at one frame only the last counts, as a host sends
    // the size the output has when the frame is drawn.
    std::vector<TimedResize> resizes = options.resizes;
    // The sort must be stable: two resizes with the same time keep their order on the command
    // line, and the loop, which takes the last one due, then honours the one given last.
    std::stable_sort(resizes.begin(), resizes.end(),
                     [](const TimedResize& a, const TimedResize& b) { return a.seconds < b.seconds; });
    size_t nextResize = 0;
    int resizeCount = 0;
    // Kept for the closing report, because width and height change with each resize and hold the
    // last size by then.
    const int firstWidth = width, firstHeight = height;
    Background background;
    // An mp4 output keeps no alpha here, so transparent parts would turn black. A checkerboard
    // shows them instead; other outputs store the transparency itself.
    const std::string backgroundText =
        !options.background.empty() ? options.background : format == VideoFormat::kMp4 ? "checker" : "transparent";
    if (!ParseBackground(backgroundText, &background, &why)) {
        err << "ffglhost: " << why << "\n";
        return kExitBadInput;
    }
    fs::path sheetTemp;
    // The sheet is written at the very end, so creating its placeholder now reveals a bad path
    // before any frame is rendered.
    if (!options.sheet.empty() && !OutputSink::TemporaryBeside(options.sheet, &sheetTemp, &why)) {
        err << "ffglhost: " << why << "\n";
        return kExitBadInput;
    }
    // Removes the contact sheet's placeholder on every way out that does not write it.
    struct SheetTemp {
        fs::path path;
        ~SheetTemp() {
            std::error_code ec;
            if (!path.empty()) fs::remove(path, ec);
        }
    } sheetGuard{sheetTemp};

    HeadlessGL gl;  // outlives the plug-in: destroyed last
    PluginClient client;
    PluginDescription desc;
    int status = OpenPlugin(options.plugin, &client, &desc, err);
    if (status != kExitOk) return status;
    std::vector<ResolvedSet> sets;
    // The names and options must come from the plug-in, so these user errors can be found only
    // after it has been loaded and described.
    if (!ResolveSets(desc, options, &sets, &why)) {
        err << "ffglhost: " << why << "\n";
        client.Deinitialise();
        return kExitBadInput;
    }
    if (desc.type != FF_EFFECT) {
        err << "ffglhost: " << options.plugin << " is a " << PluginTypeName(desc.type)
            << " plug-in; ffglhost renders effects\n";
        client.Deinitialise();
        return kExitFailure;
    }

    OutputSink sink;
    // Opened before the GL context is made, so an output that cannot be written is reported
    // without that work. Each return from here on leaves it to the sink's destructor, or an
    // explicit Abandon, to remove a partial video.
    if (!sink.Open(options.outDir, width, height, fps, &why)) {
        err << "ffglhost: " << why << "\n";
        client.Deinitialise();
        return kExitBadInput;
    }

    if (!gl.Create(&why)) {
        err << "ffglhost: no OpenGL context: " << why << "\n";
        client.Deinitialise();
        return kExitFailure;
    }
    std::vector<Layer> layers(static_cast<size_t>(options.layers));
    for (auto& layer : layers) {
        layer.applied.assign(sets.size(), false);
        // On failure all layers are released, the one that failed halfway included. Layers not yet
        // reached hold zeros and are skipped inside Release.
        if (!layer.targets.Create(width, height, options.pad, &why)) {
            err << "ffglhost: " << why << "\n";
            for (auto& l : layers) l.targets.Release();
            client.Deinitialise();
            return kExitFailure;
        }
    }

    ContractWatch watch(options.strict, err);
    Progress progress(frameCount, StderrIsTerminal());
    InterruptGuard interruptGuard;
    // Taken after the host's first targets exist and before any instance does. In finish the
    // comparison comes after the host has freed its own objects, so what is new in the later list
    // was made by the plug-in.
    const LiveObjects objectsBefore = ListLiveObjects();
    // Runs on every way out: de-instantiate (checked), de-initialise, free the host's objects.
    auto finish = [&](int result) {
        progress.Clear();
        for (auto& layer : layers) {
            if (!layer.instance) continue;
            // The layer's own framebuffer is bound and captured first, because de-instantiation is
            // a call held to the same contract as drawing. width and height are captured by
            // reference, so after a resize this uses the current size.
            layer.targets.Bind(width, height);
            const HostBindings bindings = CaptureHostBindings();
            client.CallValue(FF_DEINSTANTIATE_GL, 0, layer.instance);
            layer.instance = nullptr;
            // A broken contract here can turn success into failure, but it does not replace a
            // failure already decided. The first reason for ending the run determines the exit
            // status.
            if (!watch.After("de-instantiate GL (code 19)", bindings) && result == kExitOk)
                result = kExitFailure;
        }
        // Not part of the state contract, but an instance should take its objects with it.
        for (auto& layer : layers) layer.targets.Release();
        // The host's targets must already be released at this point. Those made during a resize
        // are younger than the first list and would otherwise be reported as left over by the
        // plug-in.
        for (const auto& line : NewObjects(objectsBefore, ListLiveObjects()))
            err << "ffglhost: warning: GL objects still alive after de-instantiate GL (code 19): " << line << "\n";
        client.Deinitialise();
        RestoreContractState(HostBindings{});
        return result;
    };
    // Use this for failures that still need a message. After a strict contract failure
    // ContractWatch has already printed the reason, so those paths abandon the sink and call
    // finish directly.
    auto fail = [&](int result, const std::string& message) {
        progress.Clear();
        err << "ffglhost: " << message << "\n";
        sink.Abandon();
        return finish(result);
    };

    FFGLViewportStruct viewport{0, 0, static_cast<FFGLName>(width), static_cast<FFGLName>(height)};
    for (auto& layer : layers) {
        layer.targets.Bind(width, height);
        HostBindings bindings = CaptureHostBindings();
        FFMixed vpIn;
        vpIn.PointerValue = &viewport;
        const FFMixed created = client.Call(FF_INSTANTIATE_GL, vpIn, nullptr);
        const bool instantiated = !IsFailedPointer(created);
        // The instance is recorded before the contract is checked. If strict mode then ends the
        // run, finish still finds the instance and de-instantiates it.
        if (instantiated) layer.instance = created.PointerValue;
        if (!watch.After("instantiate GL (code 18)", bindings)) {
            sink.Abandon();
            return finish(kExitFailure);
        }
        if (!instantiated)
            return fail(kExitFailure, desc.name + " (" + options.plugin + ") failed to instantiate: code 18 answered FF_FAIL");
    }

    ContactSheet sheet(kSheetCells, kSheetThumbWidth, frameCount);
    int written = 0;
    // The interrupt flag is read between frames, so a frame under way is completed and written
    // before the loop ends, unless reading its input fails because of the interrupt.
    for (int frame = 0; frame < frameCount && !g_interrupted; ++frame) {
        double seconds = frame / fps;
        int newWidth = width, newHeight = height;
        // Walks past all the resizes that are due and keeps the last one. nextResize does not go
        // back, so each request is used once. At 30 fps a resize at 2.5 seconds takes effect at
        // frame 75, and the slack keeps a time rounded slightly low from delaying it to frame 76.
        for (; nextResize < resizes.size() && resizes[nextResize].seconds <= seconds + kSetTimeSlack; ++nextResize) {
            newWidth = resizes[nextResize].width;
            newHeight = resizes[nextResize].height;
        }
        // A request for the size already in use changes nothing: the targets are kept and the
        // plug-in gets no code 23.
        if (newWidth != width || newHeight != height) {
            // The output changed size: the host's framebuffer is made anew at the new size and
            // each instance hears of it (code 23) before it draws into it.
            width = newWidth;
            height = newHeight;
            ++resizeCount;
            for (size_t l = 0; l < layers.size(); ++l) {
                Layer& layer = layers[l];
                const std::string which = layers.size() > 1 ? " of layer " + std::to_string(l + 1) : "";
                // The old objects go before Create overwrites their names. The new input texture
                // starts out filled with the padding colour; the picture follows in the upload
                // below, before the layer draws.
                layer.targets.Release();
                if (!layer.targets.Create(width, height, options.pad, &why)) return fail(kExitFailure, why);
                layer.targets.Bind(width, height);
                const HostBindings bindings = CaptureHostBindings();
                FFGLViewportStruct resized{0, 0, static_cast<FFGLName>(width), static_cast<FFGLName>(height)};
                const FFUInt32 result = client.CallPointer(FF_RESIZE, &resized, layer.instance);
                if (!watch.After("resize (code 23) at frame " + std::to_string(frame) + which, bindings)) {
                    progress.Clear();
                    sink.Abandon();
                    return finish(kExitFailure);
                }
                // The contract is judged before the answer, so in strict mode a plug-in that both
                // leaves broken state and refuses the size is reported for the state.
                if (result != FF_SUCCESS)
                    return fail(kExitFailure, desc.name + " refused the resize to " + std::to_string(width) + "x" +
                                                  std::to_string(height) + " at frame " + std::to_string(frame) +
                                                  which + ": code 23 answered FF_FAIL");
            }
        }
        Image picture;
        if (!source->Frame(frame, fps, width, height, &picture, &why)) {
            // Ctrl-C can also make the input read fail, for example by ending a helper process in
            // the same terminal group. With the flag set this counts as an interruption: the loop
            // ends and the frames written so far are kept.
            if (g_interrupted) break;
            return fail(kExitBadInput, "input frame " + std::to_string(frame) + ": " + why);
        }
        Image composite;
        for (size_t l = 0; l < layers.size(); ++l) {
            Layer& layer = layers[l];
            const std::string which = layers.size() > 1 ? " of layer " + std::to_string(l + 1) : "";
            // The same picture goes to each layer because each has its own input texture; layers
            // do not see the output of one another.
            layer.targets.Upload(picture);
            client.CallPointer(FF_SET_TIME, &seconds, layer.instance);
            SetBeatinfoStruct beat{};
            beat.bpm = static_cast<float>(options.bpm);
            // Seconds become beats, beats become bars, and the part after the point is the phase.
            // At 120 bpm and 2.5 seconds that is 2.5 * 120 / 60 / 4 = 1.25 bars, so the phase sent
            // is 0.25.
            const double bars = seconds * options.bpm / 60.0 / kBeatsPerBar;
            beat.barPhase = static_cast<float>(bars - std::floor(bars));
            client.CallPointer(FF_SET_BEAT_INFO, &beat, layer.instance);
            // The user's values, each sent once, before the first frame at or after its time
            // (a frame time within a microsecond of it counts as at it).
            for (size_t i = 0; i < sets.size(); ++i) {
                // Entries already sent to this layer are skipped, so a change the plug-in makes to
                // a value itself is not overwritten on each frame. Entries later than this frame
                // wait for a following one.
                if (layer.applied[i] || sets[i].seconds > seconds + kSetTimeSlack) continue;
                SetParameterStruct set{};
                set.ParameterNumber = sets[i].index;
                // The value is a union in which the pointer can be wider than the 32-bit integer.
                // Clearing it through the pointer first makes sure that no half of it holds
                // leftover bits when the float's bits are stored.
                set.NewParameterValue.PointerValue = nullptr;
                set.NewParameterValue.UIntValue = FloatBits(sets[i].value);
                if (client.CallPointer(FF_SET_PARAMETER, &set, layer.instance) != FF_SUCCESS)
                    return fail(kExitFailure, "the plug-in refused the value of parameter " +
                                                  std::to_string(sets[i].index) + which);
                layer.applied[i] = true;
            }

            layer.targets.Bind(width, height);
            // Cleared to transparent so that pixels the plug-in does not draw show neither the
            // previous frame nor undefined memory. This comes before the capture and belongs to
            // the host's side of the call.
            glClearColor(0, 0, 0, 0);
            glClear(GL_COLOR_BUFFER_BIT);
            const HostBindings bindings = CaptureHostBindings();
            FFGLTextureStruct input{};
            input.Width = static_cast<FFUInt32>(width);
            input.Height = static_cast<FFUInt32>(height);
            // The two pairs of sizes tell the plug-in which part of the texture is picture. With a
            // width of 640 and a padding of 64, the largest valid horizontal coordinate is 640 /
            // 704, about 0.909; sampling up to 1 would reach the magenta strip.
            input.HardwareWidth = static_cast<FFUInt32>(width + options.pad);
            input.HardwareHeight = static_cast<FFUInt32>(height + options.pad);
            input.Handle = layer.targets.inputTexture;
            FFGLTextureStruct* inputs[1] = {&input};
            ProcessOpenGLStruct process{};
            process.numInputTextures = 1;
            process.inputTextures = inputs;
            // The plug-in may render into framebuffers of its own on the way, and this name tells
            // it where the final picture belongs. It matches the binding captured above, to which
            // it must return.
            process.HostFBO = static_cast<FFGLName>(layer.targets.fbo);
            const FFUInt32 result = client.CallPointer(FF_PROCESS_OPENGL, &process, layer.instance);
            if (!watch.After("process OpenGL (code 17) at frame " + std::to_string(frame) + which, bindings)) {
                progress.Clear();
                sink.Abandon();
                return finish(kExitFailure);
            }
            if (result != FF_SUCCESS)
                return fail(kExitFailure, desc.name + " failed to process frame " + std::to_string(frame) + which +
                                              ": code 17 answered FF_FAIL (" + std::to_string(written) +
                                              " frames written)");

            // The host may wait for the GPU; the plug-in may not. Later layers go over earlier ones.
            Image layerOut = layer.targets.ReadBack(width, height);
            // The first layer becomes the base without a copy. Each later one is laid over it
            // while all are still premultiplied and transparent, so the blending among layers does
            // not depend on the background.
            if (l == 0) composite = std::move(layerOut);
            else CompositeOver(layerOut, &composite);
        }
        // Applied once, after all layers are merged; doing it per layer would make an upper layer
        // opaque and hide those below. For the input background it uses this frame's picture.
        ApplyBackground(background, picture, &composite);
        if (!options.sheet.empty()) sheet.Offer(frame, seconds, composite);
        if (!sink.Write(frame, composite, &why)) return fail(kExitFailure, why);
        // Counted after the write has succeeded, so messages about a later failure state how many
        // frames really reached the output.
        ++written;
        progress.Update(written);
    }
    // Copied once so that a Ctrl-C arriving during the clean-up does not change what is reported
    // or the exit status.
    const bool interrupted = g_interrupted != 0;
    // The instances are torn down before the video gets its name. In strict mode a contract broken
    // by de-instantiation thus still discards the video, whereas PNGs have had their final names
    // since they were written.
    status = finish(kExitOk);
    if (status != kExitOk) {
        sink.Abandon();
        return status;
    }
    if (written > 0 && !sink.Finish(&why)) {
        err << "ffglhost: " << why << "\n";
        return kExitFailure;
    }
    sink.Abandon();  // nothing was written: no file under the output name
    if (!options.sheet.empty() && !sheet.Empty()) {
        // Written under the hidden name and then renamed, as with the frames. If either step
        // fails, sheetGuard removes the temporary file when this function returns.
        if (!sheet.Write(sheetTemp.string(), &why)) {
            err << "ffglhost: cannot write the contact sheet " << options.sheet << ": " << why << "\n";
            return kExitFailure;
        }
        std::error_code ec;
        fs::rename(sheetTemp, options.sheet, ec);
        if (ec) {
            err << "ffglhost: cannot write the contact sheet " << options.sheet << ": " << ec.message() << "\n";
            return kExitFailure;
        }
        // The file now bears its final name, so the guard is disarmed and has nothing left to
        // delete.
        sheetGuard.path.clear();
    }
    // After an interrupt the summary goes to the error stream, so a script reading standard output
    // does not take a shortened render for a complete one.
    std::ostream& report = interrupted ? err : out;
    report << "ffglhost: " << (interrupted ? "interrupted; " : "") << "wrote " << written << " frames of "
           << firstWidth << "x" << firstHeight << " to " << options.outDir;
    if (resizeCount > 0)
        report << " (resized " << resizeCount << (resizeCount == 1 ? " time" : " times") << ", last to " << width << "x"
               << height << ")";
    if (options.layers > 1) report << " (" << options.layers << " layers)";
    if (!options.sheet.empty() && written > 0) report << ", contact sheet " << options.sheet;
    if (watch.Violations() > 0) report << " (" << watch.Violations() << " GL state contract violations)";
    report << "\n";
    return interrupted ? kExitInterrupted : kExitOk;
}

namespace {

// Frames left out of the figures: the first calls compile shaders and allocate.
constexpr int kBenchWarmup = 3;
// A fraction of the sorted samples, used by Summarise for the high figure beside the median. It
// shows occasional slow frames that a median hides.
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
// Scaling by maxUV makes the copy read just the picture part of a padded texture. RunBench sets it
// to 1, 1 because its targets have no padding.
constexpr const char* kCopyFS =
    "#version 410 core\n"
    "uniform sampler2D inputTexture;\n"
    "uniform vec2 maxUV;\n"
    "in vec2 uv;\n"
    "out vec4 colour;\n"
    "void main() { colour = texture(inputTexture, uv * maxUV); }\n";

// *error must be empty on entry, because the check after linking reads any text in it as a compile
// failure. Returns 0 on failure, with the program already deleted.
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
    // The shaders are attached at this point, so GL only marks them for deletion and frees them
    // together with the program. The caller has the program alone to look after.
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

// Takes its own copy because the values have to be sorted. An even count averages the two middle
// values. For 27 samples the median is index 13, and the 95 per cent rank is ceil(0.95 * 27) =
// ceil(25.65) = 26, which is index 25. An empty list gives zeros.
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
        // Text already buffered belongs to the time before the capture, so it is flushed to the
        // real stderr before the descriptor is switched.
        std::fflush(stderr);
        char name[] = "/tmp/ffglhost-bench-XXXXXX";
        fd_ = mkstemp(name);
        if (fd_ < 0) return;
        // The name is removed at once, but the open descriptor keeps the file alive. It disappears
        // when the descriptor is closed, even if the process is killed during the benchmark.
        unlink(name);
        saved_ = dup(2);
        // Redirecting descriptor 2 itself, rather than a C++ stream, also catches what the plug-in
        // library writes. The host's own error output lands in the file too until End is called,
        // so messages meant for the user must wait.
        dup2(fd_, 2);
#endif
    }
    // Restores stderr and returns what was captured.
    std::string End() {
        std::string text;
#ifndef _WIN32
        // Also the way out for a second call, since fd_ is set to -1 below; the destructor can
        // therefore call this after an explicit End. If no temporary file could be made, stderr
        // was left alone and the text is empty.
        if (fd_ < 0) return text;
        // The buffer is emptied while descriptor 2 still points to the file. After the switch the
        // last lines would go to the terminal instead of into the result.
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        // Writing left the shared file position at the end, so reading without this would find
        // nothing.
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
    // Passes are matched by position, and the first report to reach a position names it. Two
    // reports "blur 1.0 mix 2.0" and "blur 3.0 mix 4.0" give blur 2.0 and mix 3.0. A value whose
    // name differs from the one at its position is not added.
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
    // The divisor is the number of report lines, at least 1, so the expression is well defined
    // without any report.
    for (auto& s : sums) s.second /= std::max(*reports, 1);
    return sums;
}

double Milliseconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

int RunBench(const BenchOptions& options, std::ostream& out, std::ostream& err) {
    const int width = options.width, height = options.height;
    // The warm-up frames are run but not recorded, so at least one more is needed for the medians
    // to rest on a measurement.
    if (options.frames <= kBenchWarmup) {
        err << "ffglhost: bench needs more than " << kBenchWarmup << " frames\n";
        return kExitBadInput;
    }
    HeadlessGL gl;
    PluginClient client;
    PluginDescription desc;
    int status = OpenPlugin(options.plugin, &client, &desc, err);
    if (status != kExitOk) return status;
    RenderOptions asRender;
    // ResolveSets takes render options, so the benchmark's settings are put into an otherwise
    // default set. It reads no other field of it.
    asRender.sets = options.sets;
    std::vector<ResolvedSet> sets;
    std::string why;
    if (!ResolveSets(desc, asRender, &sets, &why)) {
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
    // The plug-in's type is tested first, so no context is created for something that will not be
    // timed. The message repeats the same test to tell the two reasons apart.
    if (desc.type != FF_EFFECT || !gl.Create(&why)) {
        err << "ffglhost: " << (desc.type != FF_EFFECT ? "bench times effects only" : "no OpenGL context: " + why)
            << "\n";
        client.Deinitialise();
        return kExitFailure;
    }
    HostTargets targets;
    if (!targets.Create(width, height, 0, &why)) {
        err << "ffglhost: " << why << "\n";
        targets.Release();
        client.Deinitialise();
        return kExitFailure;
    }
    // The input changes every frame as a live clip would; drawing it is not timed.
    std::vector<Image> clip;
    // Drawn in advance into memory and reused in turn: frame 31 of the benchmark uploads picture 1
    // again. Memory use therefore stays the same however many frames are timed.
    for (int i = 0; i < kDefaultFrames; ++i) clip.push_back(RenderDancer(width, height, i, kDefaultFps));

    using Clock = std::chrono::steady_clock;
    std::vector<double> pluginMs, copyMs;
    // Must begin before instantiation so that nothing the plug-in prints is missed. Until End is
    // called the reasons for failure are collected in the string failure instead of being printed,
    // and appear after stderr is restored.
    StderrCapture capture;
    FFGLViewportStruct viewport{0, 0, static_cast<FFGLName>(width), static_cast<FFGLName>(height)};
    targets.Bind(width, height);
    const HostBindings hostBindings = CaptureHostBindings();
    FFMixed vpIn;
    vpIn.PointerValue = &viewport;
    const FFMixed created = client.Call(FF_INSTANTIATE_GL, vpIn, nullptr);
    std::string failure;
    if (IsFailedPointer(created)) failure = desc.name + " failed to instantiate: code 18 answered FF_FAIL";
    FFInstanceID instance = failure.empty() ? created.PointerValue : nullptr;
    // The benchmark does not judge the state contract (render --strict does), but puts the
    // host's state back so that the timings start from the same state every frame.
    RestoreContractState(hostBindings);
    for (const auto& s : sets) {
        if (!instance) break;
        SetParameterStruct set{};
        set.ParameterNumber = s.index;
        set.NewParameterValue.UIntValue = FloatBits(s.value);
        client.CallPointer(FF_SET_PARAMETER, &set, instance);
    }
    FFGLTextureStruct input{};
    input.Width = input.HardwareWidth = static_cast<FFUInt32>(width);
    input.Height = input.HardwareHeight = static_cast<FFUInt32>(height);
    input.Handle = targets.inputTexture;
    FFGLTextureStruct* inputs[1] = {&input};
    for (int frame = 0; instance && frame < options.frames; ++frame) {
        targets.Upload(clip[static_cast<size_t>(frame) % clip.size()]);
        double seconds = frame / kDefaultFps;
        client.CallPointer(FF_SET_TIME, &seconds, instance);
        targets.Bind(width, height);
        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT);
        const HostBindings bindings = CaptureHostBindings();
        ProcessOpenGLStruct process{};
        process.numInputTextures = 1;
        process.inputTextures = inputs;
        process.HostFBO = static_cast<FFGLName>(targets.fbo);
        // Waits for the upload and the clear to finish, so that their GPU time is not charged to
        // the plug-in. The second glFinish keeps the clock running until the plug-in's own
        // commands have been carried out, not merely queued.
        glFinish();
        const Clock::time_point t0 = Clock::now();
        const FFUInt32 result = client.CallPointer(FF_PROCESS_OPENGL, &process, instance);
        glFinish();
        const Clock::time_point t1 = Clock::now();
        RestoreContractState(bindings);
        if (result != FF_SUCCESS) {
            failure = desc.name + " failed to process frame " + std::to_string(frame);
            break;
        }
        // Durations of the first kBenchWarmup frames are dropped; a run of 30 frames yields 27
        // samples. The baseline loop leaves out the same number, so both medians rest on equal
        // counts.
        if (frame >= kBenchWarmup) pluginMs.push_back(Milliseconds(t1 - t0));
    }
    if (instance) {
        // Done before the capture ends, so whatever the plug-in prints while shutting down is also
        // sorted into reports and other text.
        targets.Bind(width, height);
        client.CallValue(FF_DEINSTANTIATE_GL, 0, instance);
        RestoreContractState(HostBindings{});
    }
    std::string rest;
    int reports = 0;
    // Ends the capture and separates the reports in one step. Only now does the error stream reach
    // the user again, which is why the remaining text and any failure are written after it.
    const auto passes = PassMeans(capture.End(), &rest, &reports);
    err << rest;
    client.Deinitialise();
    if (!failure.empty()) {
        targets.Release();
        err << "ffglhost: " << failure << "\n";
        return kExitFailure;
    }

    // The baseline, through the same targets and the same waits.
    const GLuint program = CompileCopyProgram(&why);
    if (!program) {
        targets.Release();
        err << "ffglhost: " << why << "\n";
        return kExitFailure;
    }
    GLuint vao = 0;
    // A core profile context refuses to draw without a vertex array object, even though the copy
    // shader takes no attributes. An empty one is enough.
    glGenVertexArrays(1, &vao);
    glUseProgram(program);
    glUniform1i(glGetUniformLocation(program, "inputTexture"), 0);
    glUniform2f(glGetUniformLocation(program, "maxUV"), 1.0f, 1.0f);
    for (int frame = 0; frame < options.frames; ++frame) {
        targets.Upload(clip[static_cast<size_t>(frame) % clip.size()]);
        targets.Bind(width, height);
        glUseProgram(program);
        glBindVertexArray(vao);
        glBindTexture(GL_TEXTURE_2D, targets.inputTexture);
        glFinish();
        const Clock::time_point t0 = Clock::now();
        // Three vertices make one triangle larger than the screen. Numbers 0, 1 and 2 give p = (0,
        // 0), (2, 0) and (0, 2), hence corners at (-1, -1), (3, -1) and (-1, 3). The viewport lies
        // inside it, so every pixel is drawn once, without a diagonal seam.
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
    // Asked while gl is still alive, since the query needs a current context; a null answer prints
    // as unknown.
    const GLubyte* renderer = glGetString(GL_RENDERER);
    out << "renderer: " << (renderer ? reinterpret_cast<const char*>(renderer) : "unknown") << "\n";
    out << "frames: " << pluginMs.size() << " timed (" << kBenchWarmup << " warm-up frames left out)\n";
    std::snprintf(line, sizeof line, "plugin ms: median %.3f p95 %.3f\n", plug.median, plug.p95);
    out << line;
    std::snprintf(line, sizeof line, "baseline ms: median %.3f p95 %.3f\n", copy.median, copy.p95);
    out << line;
    // The plug-in's cost in units of a plain copy, which compares better between machines than
    // milliseconds do. A baseline median of zero gives a ratio of 0 instead of a division by zero.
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

namespace {

const char* const kUsage =
    "usage: ffglhost info PLUGIN\n"
    "       ffglhost render PLUGIN --out OUT [--input SRC] [--size WxH] [--frames N] [--fps F]\n"
    "                [--set NAME=VALUE[@SECONDS] ...] [--background BG] [--layers N] [--sheet FILE.png]\n"
    "                [--bpm B] [--pad P] [--resize WxH@SECONDS ...] [--strict]\n"
    "       ffglhost bench PLUGIN [--size WxH] [--frames N] [--set NAME=VALUE ...]\n"
    "  SRC: a video file ffmpeg reads (its alpha kept), a PNG file, a PNG sequence pattern such as\n"
    "       clip_%05d.png, or synthetic:dancer (default)\n"
    "  OUT: a .mp4 (H.264), .mov (ProRes 4444 with alpha) or .webm (VP9 with alpha) file, or a folder\n"
    "       of PNGs\n"
    "  BG:  transparent, black, white, checker, #rrggbb or input (default: checker for .mp4,\n"
    "       transparent otherwise)\n";

// Argument errors are one line: the problem, and where to find the usage.
int Usage(std::ostream& err, const std::string& problem) {
    err << "ffglhost: " << problem << " (ffglhost --help shows the usage)\n";
    return kExitBadInput;
}

// Splits at the first lower-case x and requires a whole number from 1 to kMaxSide on both sides.
// "640x360x2" fails because the second part, "360x2", is not a number. The outputs are written
// once both parts are valid.
bool ParseSize(const std::string& value, int* width, int* height) {
    const size_t x = value.find('x');
    long long w = 0, h = 0;
    if (x == std::string::npos || !ParseInt(value.substr(0, x), 1, kMaxSide, &w) ||
        !ParseInt(value.substr(x + 1), 1, kMaxSide, &h))
        return false;
    *width = static_cast<int>(w);
    *height = static_cast<int>(h);
    return true;
}

}  // namespace

int FfglhostMain(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return Usage(std::cerr, "no command given");
    const std::string command = args[0];
    if (command == "-h" || command == "--help") {
        std::cout << kUsage;
        return kExitOk;
    }
    if (command == "info") {
        if (args.size() != 2) return Usage(std::cerr, "info takes exactly one plug-in file");
        return RunInfo(args[1], std::cout, std::cerr);
    }
    if (command != "render" && command != "bench") return Usage(std::cerr, "unknown command \"" + command + "\"");
    // Searching for "--" from position 0 backwards can match at the start alone, so this tests for
    // a prefix. It catches a forgotten plug-in path before an option is taken for one.
    if (args.size() < 2 || args[1].rfind("--", 0) == 0) return Usage(std::cerr, command + " needs a plug-in file");
    const bool bench = command == "bench";

    RenderOptions options;
    options.plugin = args[1];
    BenchOptions benchOptions;
    benchOptions.plugin = args[1];
    for (size_t i = 2; i < args.size(); ++i) {
        const std::string& flag = args[i];
        // The one option without a value, so it has to be handled before the code below takes the
        // next argument.
        if (flag == "--strict" && !bench) {
            options.strict = true;
            continue;
        }
        // Options that concern rendering alone are unknown to bench and therefore refused, rather
        // than accepted without effect.
        const bool known = flag == "--size" || flag == "--frames" || flag == "--set" ||
                           (!bench && (flag == "--input" || flag == "--out" || flag == "--fps" || flag == "--bpm" ||
                                       flag == "--pad" || flag == "--background" || flag == "--sheet" ||
                                       flag == "--layers" || flag == "--resize"));
        if (!known) return Usage(std::cerr, "unknown option \"" + flag + "\"");
        if (i + 1 >= args.size()) return Usage(std::cerr, flag + " needs a value");
        // Advancing i here consumes the value, so whatever follows an option belongs to it even if
        // it starts with dashes.
        const std::string value = args[++i];
        long long n = 0;
        if (flag == "--input") {
            options.input = value;
        } else if (flag == "--out") {
            options.outDir = value;
        } else if (flag == "--background") {
            options.background = value;
        } else if (flag == "--sheet") {
            options.sheet = value;
        } else if (flag == "--size") {
            if (!ParseSize(value, &options.width, &options.height))
                return Usage(std::cerr, "bad size \"" + value + "\" (expected WxH, e.g. 640x360)");
            // The size, like the frame count below, is stored in both option sets while parsing,
            // so the choice between render and bench is made in one place at the end.
            benchOptions.width = options.width;
            benchOptions.height = options.height;
        } else if (flag == "--frames") {
            if (!ParseInt(value, 1, kMaxFrames, &n)) return Usage(std::cerr, "bad frame count \"" + value + "\"");
            options.frames = benchOptions.frames = static_cast<int>(n);
        } else if (flag == "--layers") {
            if (!ParseInt(value, 1, kMaxLayers, &n))
                return Usage(std::cerr, "bad layer count \"" + value + "\" (1 to " + std::to_string(kMaxLayers) + ")");
            options.layers = static_cast<int>(n);
        } else if (flag == "--fps" || flag == "--bpm") {
            float f = 0;
            if (!ParseFloat(value, &f) || f <= 0.0f)
                return Usage(std::cerr, "bad " + flag.substr(2) + " \"" + value + "\" (a positive number)");
            (flag == "--fps" ? options.fps : options.bpm) = f;
        } else if (flag == "--pad") {
            if (!ParseInt(value, 0, kMaxPad, &n)) return Usage(std::cerr, "bad padding \"" + value + "\"");
            options.pad = static_cast<int>(n);
        } else if (flag == "--resize") {
            const size_t at = value.rfind('@');
            TimedResize r;
            float when = 0.0f;
            if (at == std::string::npos || !ParseSize(value.substr(0, at), &r.width, &r.height) ||
                !ParseFloat(value.substr(at + 1), &when) || when < 0.0f)
                return Usage(std::cerr, "bad --resize \"" + value + "\" (expected WxH@SECONDS, e.g. 48x48@2.5)");
            // Read again as a double for the same reason as the times in ResolveSets: the float
            // was for validation, and its rounding could exceed the slack at later times.
            r.seconds = std::strtod(value.substr(at + 1).c_str(), nullptr);
            options.resizes.push_back(r);
        } else if (flag == "--set") {
            // The first equals sign separates name and value, so a value may contain more of them
            // while a name cannot. An empty name is refused here; whether an empty value is
            // acceptable is decided in ResolveSets, where the parameter's type is known.
            const size_t eq = value.find('=');
            if (eq == std::string::npos || eq == 0)
                return Usage(std::cerr, "bad --set \"" + value + "\" (expected NAME=VALUE)");
            options.sets.emplace_back(value.substr(0, eq), value.substr(eq + 1));
        }
    }
    if (bench) {
        benchOptions.sets = options.sets;
        return RunBench(benchOptions, std::cout, std::cerr);
    }
    if (options.outDir.empty()) return Usage(std::cerr, "render needs --out DIR");
    return RunRender(options, std::cout, std::cerr);
}

}  // namespace host
