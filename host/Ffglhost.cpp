// ffglhost: a reference FFGL 2.x host without a window. It loads a plug-in, asks it what a
// real host asks, and renders frames through plugMain alone, in the real host call order,
// keeping its side of the GL state contract and checking the plug-in's side after each call.
#include "host/Ffglhost.h"

#include "host/HeadlessGL.h"
#include "host/Image.h"
#include "host/InputSource.h"
#include "host/PluginClient.h"
#include "host/StateContract.h"

#include <GL/glew.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <set>
#include <sstream>

namespace host {
namespace {

constexpr int kDefaultWidth = 640, kDefaultHeight = 360;
constexpr int kMaxSide = 16384;
constexpr int kMaxFrames = 1000000;
constexpr int kMaxPad = 4096;
// Beats in a bar for the bar phase sent with code 38 (common time).
constexpr double kBeatsPerBar = 4.0;
// The padding outside the picture is opaque magenta: a plug-in that ignores maxUV shows it.
constexpr std::uint8_t kPadColour[4] = {255, 0, 255, 255};

FFUInt32 FloatBits(float f) {
    FFUInt32 bits;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

std::string Num(float v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", static_cast<double>(v));
    return buf;
}

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

std::string OptionList(const ParamInfo& p) {
    std::string list;
    for (size_t e = 0; e < p.options.size(); ++e) {
        if (e) list += ", ";
        list += Num(p.options[e].value) + " " + Quoted(p.options[e].label);
    }
    return list;
}

std::string DefaultText(const ParamInfo& p) {
    for (const auto& o : p.options)
        if (o.value == p.defaultValue) return Num(p.defaultValue) + " " + Quoted(o.label);
    return Num(p.defaultValue);
}

const char* CapabilityName(FFUInt32 code) {
    switch (code) {
        case FF_CAP_SET_TIME: return "set time";
        case FF_CAP_MINIMUM_INPUT_FRAMES: return "minimum inputs";
        case FF_CAP_MAXIMUM_INPUT_FRAMES: return "maximum inputs";
        case FF_CAP_TOP_LEFT_TEXTURE_ORIENTATION: return "top-left texture orientation";
        default: return "capability";
    }
}

bool PluginFileExists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

// Loads the plug-in and runs the host's opening queries (34, then 0, 13, 10, 4 and the
// per-parameter calls). Returns an exit status, kExitOk when everything answered.
int OpenPlugin(const std::string& path, PluginClient* client, PluginDescription* desc, std::ostream& err) {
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
    if (!client->Describe(desc, &why)) {
        err << "ffglhost: plug-in " << path << ": " << why << "\n";
        client->Deinitialise();
        return kExitFailure;
    }
    return kExitOk;
}

struct ResolvedSet {
    FFUInt32 index;
    float value;
};

bool ParseFloat(const std::string& text, float* out) {
    if (text.empty()) return false;
    char* end = nullptr;
    const float v = std::strtof(text.c_str(), &end);
    if (end == text.c_str() || *end != '\0' || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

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
    for (const auto& [name, value] : options.sets) {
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
        if (param->type == FF_TYPE_OPTION) {
            const ParamOptionEntry* chosen = nullptr;
            for (const auto& o : param->options)
                if (o.label == value) chosen = &o;
            long long index = 0;
            if (!chosen && !param->options.empty() &&
                ParseInt(value, 0, static_cast<long long>(param->options.size()) - 1, &index))
                chosen = &param->options[static_cast<size_t>(index)];
            if (!chosen) {
                *error = Quoted(value) + " is not an option of " + param->name + " (valid: " +
                         OptionList(*param) + ")";
                return false;
            }
            out->push_back({param->index, chosen->value});
            continue;
        }
        float v = 0.0f;
        if (param->type == FF_TYPE_BOOLEAN && (value == "on" || value == "true")) v = 1.0f;
        else if (param->type == FF_TYPE_BOOLEAN && (value == "off" || value == "false")) v = 0.0f;
        else if (!ParseFloat(value, &v)) {
            *error = "value " + Quoted(value) + " for " + param->name + " is not a number";
            return false;
        }
        out->push_back({param->index, v});
    }
    return true;
}

// The host's GL objects: the input texture it lends to the plug-in and its own framebuffer.
struct HostTargets {
    GLuint inputTexture = 0;
    GLuint outputTexture = 0;
    GLuint fbo = 0;

    bool Create(int width, int height, int pad, std::string* error) {
        const int hw = width + pad, hh = height + pad;
        std::vector<std::uint8_t> fill(static_cast<size_t>(hw) * hh * 4);
        for (size_t i = 0; i < fill.size(); i += 4) std::memcpy(&fill[i], kPadColour, 4);
        glGenTextures(1, &inputTexture);
        glBindTexture(GL_TEXTURE_2D, inputTexture);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, hw, hh, 0, GL_RGBA, GL_UNSIGNED_BYTE, fill.data());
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
        if (status != GL_FRAMEBUFFER_COMPLETE || glGetError() != GL_NO_ERROR) {
            *error = "cannot make the host's " + std::to_string(width) + "x" + std::to_string(height) +
                     " framebuffer";
            return false;
        }
        return true;
    }

    void Upload(const Image& premultiplied) {
        // GL rows run bottom up: flip a copy so the picture stands upright in the texture.
        Image rows = premultiplied;
        FlipRows(&rows);
        glBindTexture(GL_TEXTURE_2D, inputTexture);
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, rows.width, rows.height, GL_RGBA, GL_UNSIGNED_BYTE,
                        rows.rgba.data());
        glBindTexture(GL_TEXTURE_2D, 0);
    }

    void Bind(int width, int height) const {
        glBindFramebuffer(GL_FRAMEBUFFER, fbo);
        glViewport(0, 0, width, height);
    }

    Image ReadBack(int width, int height) const {
        Image img;
        img.Allocate(width, height);
        glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
        glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, img.rgba.data());
        FlipRows(&img);
        return img;
    }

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

std::string FramePath(const std::string& dir, int frame) {
    char name[32];
    std::snprintf(name, sizeof name, "frame_%05d.png", frame);
    return (std::filesystem::path(dir) / name).string();
}

}  // namespace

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
    out << "Capabilities:   ";
    for (size_t i = 0; i < desc.capabilities.size(); ++i)
        out << (i ? ", " : " ") << CapabilityName(desc.capabilities[i].code) << " ("
            << desc.capabilities[i].code << ") = " << desc.capabilities[i].answer;
    out << "\n";
    out << "Parameters:      " << desc.params.size() << "\n";

    // One row per parameter, columns padded to their widest cell.
    std::vector<std::vector<std::string>> rows;
    rows.push_back({"index", "name", "display name", "kind", "range", "default", "options"});
    for (const auto& p : desc.params) {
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
            if (c + 1 < r.size()) line += std::string(widths[c] - r[c].size() + 1, ' ');
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out << line << "\n";
    }
    client.Deinitialise();
    return kExitOk;
}

int RunRender(const RenderOptions& options, std::ostream& out, std::ostream& err) {
    // Everything the user can get wrong is checked before the plug-in is touched.
    std::string why;
    std::unique_ptr<InputSource> source = InputSource::Open(options.input, &why);
    if (!source) {
        err << "ffglhost: " << why << "\n";
        return kExitBadInput;
    }
    int width = options.width, height = options.height;
    if (width == 0 || height == 0) {
        if (!source->NaturalSize(&width, &height)) {
            width = kDefaultWidth;
            height = kDefaultHeight;
        }
    }
    if (width < 1 || height < 1 || width + options.pad > kMaxSide || height + options.pad > kMaxSide) {
        err << "ffglhost: size " << width << "x" << height << " with padding " << options.pad
            << " is out of range (at most " << kMaxSide << " per side)\n";
        return kExitBadInput;
    }
    std::error_code ec;
    std::filesystem::create_directories(options.outDir, ec);
    if (ec || !std::filesystem::is_directory(options.outDir, ec)) {
        err << "ffglhost: cannot use output directory " << options.outDir << "\n";
        return kExitBadInput;
    }

    HeadlessGL gl;  // outlives the plug-in: destroyed last
    PluginClient client;
    PluginDescription desc;
    int status = OpenPlugin(options.plugin, &client, &desc, err);
    if (status != kExitOk) return status;
    std::vector<ResolvedSet> sets;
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

    if (!gl.Create(&why)) {
        err << "ffglhost: no OpenGL context: " << why << "\n";
        client.Deinitialise();
        return kExitFailure;
    }
    HostTargets targets;
    if (!targets.Create(width, height, options.pad, &why)) {
        err << "ffglhost: " << why << "\n";
        targets.Release();
        client.Deinitialise();
        return kExitFailure;
    }

    ContractWatch watch(options.strict, err);
    const LiveObjects objectsBefore = ListLiveObjects();
    FFInstanceID instance = nullptr;
    // Runs on every way out: de-instantiate (checked), de-initialise, free the host's objects.
    auto finish = [&](int result) {
        if (instance) {
            targets.Bind(width, height);
            const HostBindings bindings = CaptureHostBindings();
            client.CallValue(FF_DEINSTANTIATE_GL, 0, instance);
            instance = nullptr;
            if (!watch.After("de-instantiate GL (code 19)", bindings) && result == kExitOk)
                result = kExitFailure;
            // Not part of the state contract, but an instance should take its objects with it.
            for (const auto& line : NewObjects(objectsBefore, ListLiveObjects()))
                err << "ffglhost: warning: GL objects still alive after de-instantiate GL (code 19): " << line << "\n";
        }
        client.Deinitialise();
        targets.Release();
        RestoreContractState(HostBindings{});
        return result;
    };

    FFGLViewportStruct viewport{0, 0, static_cast<FFGLName>(width), static_cast<FFGLName>(height)};
    targets.Bind(width, height);
    HostBindings bindings = CaptureHostBindings();
    FFMixed vpIn;
    vpIn.PointerValue = &viewport;
    const FFMixed created = client.Call(FF_INSTANTIATE_GL, vpIn, nullptr);
    const bool instantiated = !IsFailedPointer(created);
    if (instantiated) instance = created.PointerValue;
    if (!watch.After("instantiate GL (code 18)", bindings)) return finish(kExitFailure);
    if (!instantiated) {
        err << "ffglhost: " << desc.name << " (" << options.plugin
            << ") failed to instantiate: code 18 answered FF_FAIL\n";
        return finish(kExitFailure);
    }

    FFGLTextureStruct input{};
    input.Width = static_cast<FFUInt32>(width);
    input.Height = static_cast<FFUInt32>(height);
    input.HardwareWidth = static_cast<FFUInt32>(width + options.pad);
    input.HardwareHeight = static_cast<FFUInt32>(height + options.pad);
    input.Handle = targets.inputTexture;
    FFGLTextureStruct* inputs[1] = {&input};

    int written = 0;
    for (int frame = 0; frame < options.frames; ++frame) {
        Image picture;
        if (!source->Frame(frame, options.fps, width, height, &picture, &why)) {
            err << "ffglhost: input frame " << frame << ": " << why << "\n";
            return finish(kExitBadInput);
        }
        targets.Upload(picture);

        double seconds = frame / options.fps;
        client.CallPointer(FF_SET_TIME, &seconds, instance);
        SetBeatinfoStruct beat{};
        beat.bpm = static_cast<float>(options.bpm);
        const double bars = seconds * options.bpm / 60.0 / kBeatsPerBar;
        beat.barPhase = static_cast<float>(bars - std::floor(bars));
        client.CallPointer(FF_SET_BEAT_INFO, &beat, instance);
        if (frame == 0) {
            // The only changes of this run: the user's values, sent before the first frame.
            for (const auto& s : sets) {
                SetParameterStruct set{};
                set.ParameterNumber = s.index;
                set.NewParameterValue.PointerValue = nullptr;
                set.NewParameterValue.UIntValue = FloatBits(s.value);
                if (client.CallPointer(FF_SET_PARAMETER, &set, instance) != FF_SUCCESS) {
                    err << "ffglhost: the plug-in refused the value of parameter " << s.index << "\n";
                    return finish(kExitFailure);
                }
            }
        }

        targets.Bind(width, height);
        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT);
        bindings = CaptureHostBindings();
        ProcessOpenGLStruct process{};
        process.numInputTextures = 1;
        process.inputTextures = inputs;
        process.HostFBO = static_cast<FFGLName>(targets.fbo);
        const FFUInt32 result = client.CallPointer(FF_PROCESS_OPENGL, &process, instance);
        if (!watch.After("process OpenGL (code 17) at frame " + std::to_string(frame), bindings))
            return finish(kExitFailure);
        if (result != FF_SUCCESS) {
            err << "ffglhost: " << desc.name << " failed to process frame " << frame
                << ": code 17 answered FF_FAIL (" << written << " frames written)\n";
            return finish(kExitFailure);
        }

        // The host may wait for the GPU; the plug-in may not.
        Image frameOut = targets.ReadBack(width, height);
        Unpremultiply(&frameOut);
        if (!WritePng(FramePath(options.outDir, frame), frameOut, &why)) {
            err << "ffglhost: " << why << "\n";
            return finish(kExitFailure);
        }
        ++written;
    }
    status = finish(kExitOk);
    if (status == kExitOk) {
        out << "ffglhost: wrote " << written << " frames of " << width << "x" << height << " to "
            << options.outDir;
        if (watch.Violations() > 0) out << " (" << watch.Violations() << " GL state contract violations)";
        out << "\n";
    }
    return status;
}

namespace {

const char* const kUsage =
    "usage: ffglhost info PLUGIN\n"
    "       ffglhost render PLUGIN --out DIR [--input SRC] [--size WxH] [--frames N] [--fps F]\n"
    "                [--set NAME=VALUE ...] [--bpm B] [--pad P] [--strict]\n"
    "  SRC: a PNG file, a PNG sequence pattern such as clip_%05d.png, or synthetic:dancer (default)\n";

// Argument errors are one line: the problem, and where to find the usage.
int Usage(std::ostream& err, const std::string& problem) {
    err << "ffglhost: " << problem << " (ffglhost --help shows the usage)\n";
    return kExitBadInput;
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
    if (command != "render") return Usage(std::cerr, "unknown command \"" + command + "\"");
    if (args.size() < 2 || args[1].rfind("--", 0) == 0) return Usage(std::cerr, "render needs a plug-in file");

    RenderOptions options;
    options.plugin = args[1];
    for (size_t i = 2; i < args.size(); ++i) {
        const std::string& flag = args[i];
        if (flag == "--strict") {
            options.strict = true;
            continue;
        }
        if (i + 1 >= args.size()) return Usage(std::cerr, flag + " needs a value");
        const std::string value = args[++i];
        long long n = 0;
        if (flag == "--input") {
            options.input = value;
        } else if (flag == "--out") {
            options.outDir = value;
        } else if (flag == "--size") {
            const size_t x = value.find('x');
            long long w = 0, h = 0;
            if (x == std::string::npos || !ParseInt(value.substr(0, x), 1, kMaxSide, &w) ||
                !ParseInt(value.substr(x + 1), 1, kMaxSide, &h))
                return Usage(std::cerr, "bad size \"" + value + "\" (expected WxH, e.g. 640x360)");
            options.width = static_cast<int>(w);
            options.height = static_cast<int>(h);
        } else if (flag == "--frames") {
            if (!ParseInt(value, 1, kMaxFrames, &n)) return Usage(std::cerr, "bad frame count \"" + value + "\"");
            options.frames = static_cast<int>(n);
        } else if (flag == "--fps" || flag == "--bpm") {
            float f = 0;
            if (!ParseFloat(value, &f) || f <= 0.0f)
                return Usage(std::cerr, "bad " + flag.substr(2) + " \"" + value + "\" (a positive number)");
            (flag == "--fps" ? options.fps : options.bpm) = f;
        } else if (flag == "--pad") {
            if (!ParseInt(value, 0, kMaxPad, &n)) return Usage(std::cerr, "bad padding \"" + value + "\"");
            options.pad = static_cast<int>(n);
        } else if (flag == "--set") {
            const size_t eq = value.find('=');
            if (eq == std::string::npos || eq == 0)
                return Usage(std::cerr, "bad --set \"" + value + "\" (expected NAME=VALUE)");
            options.sets.emplace_back(value.substr(0, eq), value.substr(eq + 1));
        } else {
            return Usage(std::cerr, "unknown option \"" + flag + "\"");
        }
    }
    if (options.outDir.empty()) return Usage(std::cerr, "render needs --out DIR");
    return RunRender(options, std::cout, std::cerr);
}

}  // namespace host
