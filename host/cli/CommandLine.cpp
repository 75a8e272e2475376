// ffglhost's command line: one table of options, from which both the parser and the usage
// text are made, and the dispatch to info, render and bench.
#include "host/cli/Ffglhost.h"

#include "host/client/PluginSetup.h"

#include "QvVersion.h"

#include <climits>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <sstream>

namespace host {
namespace {

// Turns the argument list into option structs and hands one of them to the function that runs the
// chosen command, whose result becomes the return value. FfglhostMain checks the command and
// plug-in path, then looks up each further flag in the table from Options() and calls its handler,
// which writes into Parsed. A flag shared by several commands is stored for each of them, and only
// the chosen command's struct is passed on. A handler reports trouble as text, and the first such
// text ends the parse through Usage. UsageText walks the same table, so a new row shows up in the
// parser and in the synopsis together.
constexpr int kMaxLayers = 16;
// Shared by --frames and --strip-frames; it fits an int, so their casts from long long lose
// nothing.
constexpr int kMaxFrames = 1000000;
constexpr int kMaxPad = 4096;

// What the parser fills: render's options, and the other commands' from the same flags.
struct Parsed {
    // Handlers don't know which command is running, so these structs are filled side by side. A
    // handler that misses one of the commands in its row's mask would accept the flag there and
    // drop the value.
    RenderOptions render;
    BenchOptions bench;
    LiveOptions live;
    GalleryOptions gallery;
};

// A handler takes the option's value (empty for a switch) and returns an error, or "".
using Handler = std::function<std::string(Parsed&, const std::string& value)>;

// Each command is its own bit, so that a row can OR together the commands it belongs to and a
// single & tests for one. A further command needs the next free power of two, 16.
enum Commands : unsigned { kRender = 1, kBench = 2, kLive = 4, kGallery = 8 };

// One row of the table. The rows are brace-initialised by position, so the order of these fields
// matters; a new field belongs at the end with a default, or the existing rows no longer match.
struct Option {
    const char* flag;
    // The parser reads this too: null means the next argument is not consumed and the handler gets
    // an empty string.
    const char* value;  // the value's name in the usage, or null for a switch
    unsigned commands;  // kRender | kBench | kLive | kGallery
    bool repeatable;    // shown as "[--set ... ...]"
    Handler apply;
    // Applies to the commands other than render. For --out, render's usage shows OUT and gallery's
    // shows DIR; for --set, only render's usage shows the @SECONDS part.
    const char* otherValue = nullptr;  // the value's name in the other commands' usage, when it differs
};

// "WxH" into a size: not of that form, or sides out of range (told apart so that a size too
// large says what the limit is), or good.
enum class SizeText { kGood, kNotWxH, kOutOfRange };

// Splits at the first 'x' and writes the outputs only on kGood, so a caller's old size survives a
// bad value. "640x360" splits at index 3 into 640 and 360; "0x10" has the right form but gives
// kOutOfRange.
SizeText ParseSize(const std::string& value, int* width, int* height) {
    const size_t x = value.find('x');
    long long w = 0, h = 0;
    // The widest limits are passed on purpose: a number that is merely too large must still parse
    // here, so that the range test below can report it as out of range and not as malformed.
    if (x == std::string::npos || !ParseInt(value.substr(0, x), LLONG_MIN, LLONG_MAX, &w) ||
        !ParseInt(value.substr(x + 1), LLONG_MIN, LLONG_MAX, &h))
        return SizeText::kNotWxH;
    // Compared as long long, before the casts to int below could cut a large number down to one
    // that looks valid.
    if (w < 1 || h < 1 || w > kMaxSide || h > kMaxSide) return SizeText::kOutOfRange;
    *width = static_cast<int>(w);
    *height = static_cast<int>(h);
    return SizeText::kGood;
}

std::string SideRange() {
    return "each side 1 to " + std::to_string(kMaxSide) + ", the largest texture OpenGL 4.1 promises";
}

// Zero is refused along with negative numbers. On an error `out` keeps its earlier value; on
// success it holds the float's value widened to double, so it has float precision.
std::string PositiveNumber(const std::string& what, const std::string& value, double* out) {
    float f = 0;
    if (!ParseFloat(value, &f) || f <= 0.0f) return "bad " + what + " \"" + value + "\" (a positive number)";
    *out = f;
    return "";
}

// A whole number from `low` to `high` into `out`, else the error naming the range (and what it
// counts, when `unit` is given).
std::string WholeNumber(const std::string& what, const std::string& value, int low, int high, const char* unit,
                        int* out) {
    // Parsed into a long long first, so `out` is touched only once the value has passed. With a
    // unit the message reads like: bad loop length "1" (2 to 240 pictures); without one it ends
    // after the upper limit.
    long long n = 0;
    if (!ParseInt(value, low, high, &n)) {
        return "bad " + what + " \"" + value + "\" (" + std::to_string(low) + " to " + std::to_string(high) +
               (unit != nullptr ? std::string(" ") + unit : std::string()) + ")";
    }
    *out = static_cast<int>(n);
    return "";
}

// The table is built on the first call and then kept, so references and pointers to its rows stay
// valid for the rest of the run; FfglhostMain holds one while it reads the value. The order of the
// rows is the order of the items in the usage. Handlers return std::string() and not "" because a
// lambda's return type is deduced, and its returns must agree on one type.
const std::vector<Option>& Options() {
    static const std::vector<Option> options = {
        {"--out", "OUT", kRender | kGallery, false,
         [](Parsed& p, const std::string& v) {
             p.render.out = p.gallery.out = v;
             return std::string();
         },
         "DIR"},
        {"--input", "SRC", kRender | kLive | kGallery, false,
         [](Parsed& p, const std::string& v) {
             p.render.input = p.live.input = p.gallery.input = v;
             return std::string();
         }},
        {"--size", "WxH", kRender | kBench | kLive | kGallery, false,
         [](Parsed& p, const std::string& v) {
             // Render's fields serve as the place to parse into; the copies to the other commands
             // come after both error returns, so they only take a size that passed.
             const SizeText size = ParseSize(v, &p.render.width, &p.render.height);
             if (size == SizeText::kNotWxH) return "bad size \"" + v + "\" (expected WxH, e.g. 640x360)";
             if (size == SizeText::kOutOfRange) return "bad size \"" + v + "\" (" + SideRange() + ")";
             p.bench.width = p.live.width = p.gallery.width = p.render.width;
             p.bench.height = p.live.height = p.gallery.height = p.render.height;
             return std::string();
         }},
        {"--frames", "N", kRender | kBench | kGallery, false,
         [](Parsed& p, const std::string& v) {
             long long n = 0;
             if (!ParseInt(v, 1, kMaxFrames, &n)) return "bad frame count \"" + v + "\"";
             p.render.frames = p.bench.frames = p.gallery.frames = static_cast<int>(n);
             return std::string();
         }},
        {"--fps", "F", kRender, false,
         [](Parsed& p, const std::string& v) { return PositiveNumber("fps", v, &p.render.fps); }},
        {"--set", "NAME=VALUE[@SECONDS]", kRender | kBench | kLive | kGallery, true,
         [](Parsed& p, const std::string& v) {
             // The first '=' splits, so the value may itself contain '='. "Leaf_Size=0.5@2" gives
             // the name "Leaf_Size" and the value "0.5@2": the time stays inside the value and is
             // not examined here. An empty name is refused, an empty value is let through.
             const size_t eq = v.find('=');
             if (eq == std::string::npos || eq == 0) return "bad --set \"" + v + "\" (expected NAME=VALUE)";
             // Appended, not replaced: a name given twice is stored twice, in command-line order.
             p.render.sets.emplace_back(v.substr(0, eq), v.substr(eq + 1));
             p.bench.sets.emplace_back(v.substr(0, eq), v.substr(eq + 1));
             p.live.sets.emplace_back(v.substr(0, eq), v.substr(eq + 1));
             p.gallery.sets.emplace_back(v.substr(0, eq), v.substr(eq + 1));
             return std::string();
         },
         "NAME=VALUE"},
        {"--param", "NAME", kGallery, true,
         [](Parsed& p, const std::string& v) {
             // Starts a new strip at the end of the list. The strip options that follow write to
             // the last element, so in "--param A --with X=1 --param B" the setting X=1 belongs to
             // A alone.
             GalleryStripSpec spec;
             spec.name = v;
             p.gallery.params.push_back(spec);
             return std::string();
         }},
        // What one strip needs: these apply to the --param before them.
        {"--with", "NAME=VALUE", kGallery, true,
         [](Parsed& p, const std::string& v) {
             // This test must come before back(), which is undefined on an empty vector. The other
             // per-strip handlers open with the same test for the same reason.
             if (p.gallery.params.empty()) return std::string("--with belongs after the --param it is for");
             const size_t eq = v.find('=');
             if (eq == std::string::npos || eq == 0) return "bad --with \"" + v + "\" (expected NAME=VALUE)";
             p.gallery.params.back().sets.emplace_back(v.substr(0, eq), v.substr(eq + 1));
             return std::string();
         }},
        {"--strip-background", "BG", kGallery, true,
         [](Parsed& p, const std::string& v) {
             if (p.gallery.params.empty()) return std::string("--strip-background belongs after the --param it is for");
             p.gallery.params.back().background = v;
             return std::string();
         }},
        {"--strip-input", "SRC", kGallery, true,
         [](Parsed& p, const std::string& v) {
             if (p.gallery.params.empty()) return std::string("--strip-input belongs after the --param it is for");
             p.gallery.params.back().input = v;
             return std::string();
         }},
        {"--loop", nullptr, kGallery, true,
         [](Parsed& p, const std::string&) {
             if (p.gallery.params.empty()) return std::string("--loop belongs after the --param it is for");
             p.gallery.params.back().loop = true;
             return std::string();
         }},
        {"--strip-values", "V,V,...", kGallery, true,
         [](Parsed& p, const std::string& v) {
             if (p.gallery.params.empty()) return std::string("--strip-values belongs after the --param it is for");
             // Collected in a local list, so the strip's values change only after each piece has
             // been checked.
             std::vector<std::string> values;
             // Cuts at each comma and leaves after the piece that has none behind it. "0,0.5,1"
             // has commas at 1 and 5, so the pieces start at 0, 2 and 6. A trailing comma yields
             // an empty last piece, as does an empty argument, and the check below refuses both.
             for (size_t from = 0;;) {
                 const size_t comma = v.find(',', from);
                 values.push_back(v.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
                 if (comma == std::string::npos) break;
                 from = comma + 1;
             }
             // In --set an '@' introduces a time; a cell's value has no place for one, so it is
             // refused here instead of being passed along as part of the value.
             for (const auto& value : values)
                 if (value.empty() || value.find('@') != std::string::npos)
                     return "bad --strip-values \"" + v + "\" (expected values such as 0,0.5,1)";
             // Replaces the list, so a second --strip-values for the same --param overrides the
             // first; --with, by contrast, adds up.
             p.gallery.params.back().values = values;
             return std::string();
         }},
        {"--strip-frames", "N", kGallery, true,
         [](Parsed& p, const std::string& v) {
             if (p.gallery.params.empty()) return std::string("--strip-frames belongs after the --param it is for");
             long long n = 0;
             if (!ParseInt(v, 1, kMaxFrames, &n)) return "bad frame count \"" + v + "\"";
             p.gallery.params.back().frames = static_cast<int>(n);
             return std::string();
         }},
        {"--strip-loop-frames", "N", kGallery, true,
         [](Parsed& p, const std::string& v) {
             if (p.gallery.params.empty())
                 return std::string("--strip-loop-frames belongs after the --param it is for");
             const std::string problem =
                 WholeNumber("loop length", v, 2, 240, "pictures", &p.gallery.params.back().loopFrames);
             if (!problem.empty()) return problem;
             // Giving a strip its own loop length also turns its loop on, so --loop need not be
             // written as well. --strip-loop-step does the same.
             p.gallery.params.back().loop = true;
             return std::string();
         }},
        {"--strip-loop-step", "N", kGallery, true,
         [](Parsed& p, const std::string& v) {
             if (p.gallery.params.empty()) return std::string("--strip-loop-step belongs after the --param it is for");
             const std::string problem =
                 WholeNumber("loop step", v, 1, 60, "frames", &p.gallery.params.back().loopStep);
             if (!problem.empty()) return problem;
             p.gallery.params.back().loop = true;
             return std::string();
         }},
        {"--loop-frames", "N", kGallery, false,
         [](Parsed& p, const std::string& v) {
             // Sets the gallery-wide length only. Unlike --strip-loop-frames it turns no loop on
             // and may stand before any --param.
             return WholeNumber("loop length", v, 2, 240, "pictures", &p.gallery.loopFrames);
         }},
        {"--loop-step", "N", kGallery, false,
         [](Parsed& p, const std::string& v) {
             return WholeNumber("loop step", v, 1, 60, "frames", &p.gallery.loopStep);
         }},
        {"--loop-quality", "Q", kGallery, false,
         [](Parsed& p, const std::string& v) {
             return WholeNumber("loop quality", v, 1, 100, nullptr, &p.gallery.loopQuality);
         }},
        {"--crop", nullptr, kGallery, false,
         [](Parsed& p, const std::string&) {
             p.gallery.crop = true;
             return std::string();
         }},
        {"--zoom", "N", kGallery, false,
         [](Parsed& p, const std::string& v) { return WholeNumber("zoom", v, 1, 8, nullptr, &p.gallery.zoom); }},
        {"--columns", "N", kGallery, false,
         [](Parsed& p, const std::string& v) {
             return WholeNumber("column count", v, 1, 64, nullptr, &p.gallery.columns);
         }},
        {"--drop-twins", nullptr, kGallery, false,
         [](Parsed& p, const std::string&) {
             p.gallery.dropTwins = true;
             return std::string();
         }},
        {"--no-twins", nullptr, kGallery, false,
         [](Parsed& p, const std::string&) {
             p.gallery.noTwins = true;
             return std::string();
         }},
        {"--background", "BG", kRender | kLive | kGallery, false,
         [](Parsed& p, const std::string& v) {
             p.render.background = p.live.background = p.gallery.background = v;
             return std::string();
         }},
        {"--record", "OUT", kLive, false,
         [](Parsed& p, const std::string& v) {
             p.live.record = v;
             return std::string();
         }},
        {"--layers", "N", kRender | kBench | kLive, false,
         [](Parsed& p, const std::string& v) {
             // Parsed into render's field, then copied to the others once it is known to be good.
             // The limit here is the general one; bench with --add-layer has a tighter one,
             // checked after the parse because the two flags can come in either order.
             const std::string problem = WholeNumber("layer count", v, 1, kMaxLayers, nullptr, &p.render.layers);
             if (!problem.empty()) return problem;
             p.live.layers = p.bench.layers = p.render.layers;
             return std::string();
         }},
        {"--add-layer", nullptr, kBench, false,
         [](Parsed& p, const std::string&) {
             p.bench.addLayer = true;
             return std::string();
         }},
        {"--sheet", "FILE.png", kRender, false,
         [](Parsed& p, const std::string& v) {
             p.render.sheet = v;
             return std::string();
         }},
        {"--dump-programs", "DIR", kRender, false,
         [](Parsed& p, const std::string& v) {
             p.render.dumpPrograms = v;
             return std::string();
         }},
        {"--bpm", "B", kRender | kLive, false,
         [](Parsed& p, const std::string& v) {
             const std::string problem = PositiveNumber("bpm", v, &p.render.bpm);
             // Runs on an error too, but then only copies render's unchanged value, and the
             // returned problem ends the parse.
             p.live.bpm = p.render.bpm;
             return problem;
         }},
        {"--pad", "P", kRender, false,
         [](Parsed& p, const std::string& v) {
             long long n = 0;
             // Zero is allowed here, unlike for frame counts: it means no padding.
             if (!ParseInt(v, 0, kMaxPad, &n)) return "bad padding \"" + v + "\"";
             p.render.pad = static_cast<int>(n);
             return std::string();
         }},
        {"--resize", "WxH@SECONDS", kRender, true,
         [](Parsed& p, const std::string& v) {
             const size_t at = v.rfind('@');
             TimedResize r;
             float when = 0.0f;
             const SizeText size =
                 at == std::string::npos ? SizeText::kNotWxH : ParseSize(v.substr(0, at), &r.width, &r.height);
             // The form is judged before the range, so a value with both a huge side and an
             // unreadable time gets the message about the form. The order inside the condition
             // matters too: without an '@', `at` is npos and at + 1 wraps to 0, but kNotWxH has
             // then already decided the test and the time is not parsed.
             if (size == SizeText::kNotWxH || !ParseFloat(v.substr(at + 1), &when) || when < 0.0f)
                 return "bad --resize \"" + v + "\" (expected WxH@SECONDS, e.g. 48x48@2.5)";
             if (size == SizeText::kOutOfRange) return "bad --resize \"" + v + "\" (" + SideRange() + ")";
             // `when` only served to check the text. Reading it again as a double keeps digits
             // that a float would round away.
             r.seconds = std::strtod(v.substr(at + 1).c_str(), nullptr);
             // Kept in command-line order; nothing here sorts the resizes by time.
             p.render.resizes.push_back(r);
             return std::string();
         }},
        {"--strict", nullptr, kRender | kLive | kGallery, false,
         [](Parsed& p, const std::string&) {
             p.render.strict = p.live.strict = p.gallery.strict = true;
             return std::string();
         }},
    };
    return options;
}

// "[--size WxH] [--set NAME=VALUE[@SECONDS] ...]" for one command, wrapped under its name.
std::string OptionSynopsis(unsigned command, const std::string& lead) {
    // Widest line in characters, counting the lead or the indent.
    constexpr size_t kWidth = 104;
    const std::string indent(15, ' ');  // items start in column 16, after the space
    // `text` gathers the whole result, while `line` mirrors just its current line so that its
    // length can be measured. Both must receive the same additions or the wrapping drifts.
    std::string text = lead, line = lead;
    for (const Option& o : Options()) {
        if (!(o.commands & command)) continue;
        // --out is required for render and gallery: shown without brackets.
        const bool required = (command == kRender || command == kGallery) && std::string(o.flag) == "--out";
        // A switch has null in both fields, so the item is then the bare flag.
        const char* value = command != kRender && o.otherValue ? o.otherValue : o.value;
        std::string item = std::string(o.flag) + (value ? std::string(" ") + value : "");
        if (o.repeatable) item += " ...";
        if (!required) item = "[" + item + "]";
        // The 1 is the space before the item. Render's lead is 29 characters, so "--out OUT"
        // brings the line to 39 and stays on it. An item too wide for a line of its own would
        // still be put there whole.
        if (line.size() + 1 + item.size() > kWidth) {
            text += "\n" + indent;
            line = indent;
        }
        text += " " + item;
        line += " " + item;
    }
    return text + "\n";
}

// Argument errors are one line: the problem, and where to find the usage.
int Usage(std::ostream& err, const std::string& problem) {
    // Returns the exit code so that callers can print and leave in one statement: return
    // Usage(...).
    err << "ffglhost: " << problem << " (ffglhost --help shows the usage)\n";
    return kExitBadInput;
}

}  // namespace

// The synopsis lines come from the table, but the notes below them are written by hand. The
// defaults they quote, such as 48 frames or 240x135, are plain text and must be edited along with
// the values they describe; only the largest side is taken from its constant. A new command also
// needs its own OptionSynopsis line here.
std::string UsageText() {
    return "usage: ffglhost info PLUGIN\n"
           "       ffglhost --version\n" +
           OptionSynopsis(kRender, "       ffglhost render PLUGIN") +
           OptionSynopsis(kBench, "       ffglhost bench PLUGIN") +
           OptionSynopsis(kLive, "       ffglhost live PLUGIN") +
           OptionSynopsis(kGallery, "       ffglhost gallery PLUGIN") +
           "  SRC: a video file ffmpeg reads (its alpha kept), a PNG file, a PNG sequence pattern such as\n"
           "       clip_%05d.png, synthetic:dancer (default, keyed), synthetic:dancer-on-black (opaque) or\n"
           "       synthetic:dancer-still (keyed, in one pose);\n"
           "       live also takes camera[:DEVICE]\n"
           "  OUT: a .mp4 (H.264), .mov (ProRes 4444 with alpha) or .webm (VP9 with alpha) file; any other\n"
           "       name, dots and all (out/take0.3), is a folder of PNGs\n"
           "  WxH: each side 1 to " +
           std::to_string(kMaxSide) +
           "\n"
           "  NAME=VALUE: a parameter by name or display name (Leaf_Size or \"Leaf Size\"); an option by its\n"
           "       label in any case or its index, a number within the parameter's range (ffglhost info)\n"
           "  BG:  transparent, black, white, checker, #rrggbb or input (default: checker for .mp4 and live,\n"
           "       transparent otherwise)\n"
           "  bench and live set their values once, before the first frame\n"
           "  render --dump-programs DIR: after the last frame, every linked GL program's shader texts\n"
           "       (DIR/NAME.vert, .geom, .frag) and DIR/index.tsv (program, name, stages, first comment)\n"
           "  bench --add-layer: N layers (default 3) run, one more is instantiated halfway; the longest\n"
           "       whole host frame around the addition against the steady frame of all layers after it\n"
           "  gallery: a strip per parameter (or per --param) and index.md in DIR, each cell a fresh instance\n"
           "       after N frames (default 48) at WxH (default 240x135), the others at their defaults or --set;\n"
           "       --with, --strip-* and --loop are for the --param before them (--strip-values: its cells,\n"
           "       --strip-frames, --strip-loop-frames, --strip-loop-step: its own N and loop);\n"
           "       --loop: an animated WebP of --loop-frames pictures (default 16), --loop-step frames apart\n"
           "       (default 3); --crop: cells cut to what the plug-in changed; --zoom N: enlarged N times;\n"
           "       a cell that draws the same as its neighbour is a warning; --drop-twins leaves it out,\n"
           "       --no-twins makes it an error\n"
           "  live keys: H overlay, up/down select, left/right change, 0-9 option, R reset, B background,\n"
           "       Space pause, S save a PNG, Esc quit\n";
}

int FfglhostMain(int argc, char** argv) {
    // Drops the program name, so args[0] is the command, args[1] the plug-in file and the options
    // start at args[2].
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return Usage(std::cerr, "no command given");
    const std::string command = args[0];
    // Help is recognised only as the first argument. "render --help" gets as far as the plug-in
    // check below and is refused there, since "--help" begins with two dashes.
    if (command == "-h" || command == "--help") {
        std::cout << UsageText();
        return kExitOk;
    }
    if (command == "--version") {
        std::cout << "ffglhost (Qel Verdane) " << qv::kVersion << "\n";
        return kExitOk;
    }
    if (command == "info") {
        // Two counts the command itself and the file; info takes no options, so it returns before
        // the table is used.
        if (args.size() != 2) return Usage(std::cerr, "info takes exactly one plug-in file");
        return RunInfo(args[1], std::cout, std::cerr);
    }
    // Keep this list in step with the mapping below: render is what is left over there, so a
    // command added only here would run as render.
    if (command != "render" && command != "bench" && command != "live" && command != "gallery")
        return Usage(std::cerr, "unknown command \"" + command + "\"");
    // rfind with position 0 tests whether the text starts with "--". It catches a forgotten path,
    // as in "render --out x", before the flag is taken for the plug-in.
    if (args.size() < 2 || args[1].rfind("--", 0) == 0) return Usage(std::cerr, command + " needs a plug-in file");
    const unsigned which = command == "bench"     ? kBench
                           : command == "live"    ? kLive
                           : command == "gallery" ? kGallery
                                                  : kRender;

    Parsed parsed;
    // Set for each command, like the shared options, so that whichever struct is passed on has the
    // path.
    parsed.render.plugin = parsed.bench.plugin = parsed.live.plugin = parsed.gallery.plugin = args[1];
    for (size_t i = 2; i < args.size(); ++i) {
        const std::string& flag = args[i];
        const Option* option = nullptr;
        // A flag counts only if its row includes the chosen command, so "bench --fps 30" reports
        // --fps as unknown. The search does not stop at a match: if two rows shared a flag and a
        // command, the later one would win.
        for (const Option& o : Options())
            if (flag == o.flag && (o.commands & which)) option = &o;
        if (!option) return Usage(std::cerr, "unknown option \"" + flag + "\"");
        std::string value;
        if (option->value) {
            if (i + 1 >= args.size()) return Usage(std::cerr, flag + " needs a value");
            // Steps past the value so that the loop does not read it as a flag. The next argument
            // is taken whatever it looks like: "--out --strict" makes "--strict" the output name.
            value = args[++i];
        }
        // Handlers run in command-line order, which the per-strip options depend on. For a plain
        // single-valued option given twice, the later value stays.
        const std::string problem = option->apply(parsed, value);
        if (!problem.empty()) return Usage(std::cerr, problem);
    }
    if (which == kBench) {
        // The layers running before one is added; the one added makes one more.
        if (parsed.bench.layers > 0 && !parsed.bench.addLayer)
            return Usage(std::cerr, "bench takes --layers only with --add-layer");
        // One place is kept free for the added layer: 15 plus one makes 16, the limit, while 16
        // plus one would exceed it.
        if (parsed.bench.addLayer && parsed.bench.layers >= kMaxLayers)
            return Usage(std::cerr, "bad layer count \"" + std::to_string(parsed.bench.layers) + "\" (1 to " +
                                        std::to_string(kMaxLayers - 1) + " with --add-layer)");
        return RunBench(parsed.bench, std::cout, std::cerr);
    }
    if (which == kLive) return RunLive(parsed.live, std::cout, std::cerr);
    if (which == kGallery) {
        // The synopsis shows --out without brackets, but the requirement is enforced here, and for
        // render below. An empty name counts as none given.
        if (parsed.gallery.out.empty()) return Usage(std::cerr, "gallery needs --out DIR");
        return RunGallery(parsed.gallery, std::cout, std::cerr);
    }
    // Only render gets this far, the other commands having returned above.
    if (parsed.render.out.empty()) return Usage(std::cerr, "render needs --out DIR");
    return RunRender(parsed.render, std::cout, std::cerr);
}

}  // namespace host
