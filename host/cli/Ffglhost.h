// The ffglhost command as a library: "info" lists a plug-in's identity, capabilities and
// parameters; "render" drives an effect headlessly in the real host call order (one or more
// layers) and writes a folder of PNGs or a video file, checking the GL state contract after
// every call of 17, 18, 19 and 23 (a timed output resize); "bench" times the plug-in's frames
// against a plain copy; "live" shows it in a window, tuned with keys; "gallery" draws a
// picture of every parameter.
#pragma once

#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

namespace host {

// Exit statuses of ffglhost.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;        // the plug-in failed (load, instantiate, process, contract)
constexpr int kExitBadInput = 2;       // bad command line, missing file, unknown parameter or label
constexpr int kExitInterrupted = 130;  // Ctrl-C: what was rendered is written and finalised

// The largest output side, padding included: OpenGL 4.1 promises textures, framebuffers and
// viewports of at least 16384 a side, so every driver can make the host's targets this large.
constexpr int kMaxSide = 16384;

// --resize WxH@SECONDS: the output changes size before the first frame at or after that time.
struct TimedResize {
    int width = 0, height = 0;
    double seconds = 0.0;
};

struct RenderOptions {
    std::string plugin;
    std::string input = "synthetic:dancer";
    std::string out;            // --out: a folder of PNGs, or a .mp4, .mov or .webm file
    int width = 0, height = 0;  // 0: the input's own size, or the default for synthetic input
    int frames = 0;             // 0: a video's own length, 30 for other inputs
    double fps = 0.0;           // 0: a video's own rate, 30 for other inputs
    std::vector<std::pair<std::string, std::string>> sets;  // --set NAME=VALUE[@SECONDS], in order
    std::vector<TimedResize> resizes;                       // --resize, in command-line order; PNG-folder output only
    std::string background;                                 // empty: "checker" for .mp4, "transparent" otherwise
    std::string sheet;                                      // --sheet FILE.png, or empty
    std::string dumpPrograms;  // --dump-programs DIR: every linked program's texts after the last frame
    int layers = 1;
    double bpm = 120.0;
    int pad = 0;
    bool strict = false;
};

int RunInfo(const std::string& pluginPath, std::ostream& out, std::ostream& err);
int RunRender(const RenderOptions& options, std::ostream& out, std::ostream& err);

struct BenchOptions {
    std::string plugin;
    int width = 640, height = 360;
    int frames = 60;
    std::vector<std::pair<std::string, std::string>> sets;
    double bpm = 120.0;  // the tempo of the beat information sent before every frame, as in a render
    // --add-layer: `layers` instances run, and one more is instantiated halfway through.
    bool addLayer = false;
    int layers = 0;  // 0: not given (3 with --add-layer)
};
// Times process calls (the GPU waited for before and after each) against the host's own
// pass-through copy at the same size; prints the figures on out. With addLayer, times whole
// host frames of all layers instead, around the moment one more layer is instantiated.
int RunBench(const BenchOptions& options, std::ostream& out, std::ostream& err);
struct LiveOptions {
    std::string plugin;
    std::string input = "synthetic:dancer";  // also camera[:DEVICE]
    int width = 0, height = 0;               // the window's first size; 0: the input's own, or 640x360
    std::vector<std::pair<std::string, std::string>> sets;
    std::string background;  // empty: checker
    std::string record;      // --record: what is shown, to a folder of PNGs or a video file
    int layers = 1;
    double bpm = 120.0;
    bool strict = false;  // live warns of every contract breach; strict ends the session too
};
// Opens a window and drives the plug-in in real time: wall-clock host time, keys to tune the
// parameters, an overlay. Exit status 2 without a display or a GL 4.1 core context.
int RunLive(const LiveOptions& options, std::ostream& out, std::ostream& err);

// The gallery's defaults: cells of about a sixth of a 1440-wide page, and enough frames
// (1.6 s at 30 fps) for the motion history to fill and debris to break off a moving figure.
constexpr int kGalleryWidth = 240, kGalleryHeight = 135;
constexpr int kGalleryFrames = 48;

// The loops' defaults: 16 pictures, one every third host frame (1.6 s played at 10 a second).
constexpr int kGalleryLoopFrames = 16;
constexpr int kGalleryLoopStep = 3;

// One --param and what follows it until the next: what that strip needs besides its own values.
struct GalleryStripSpec {
    std::string name;
    std::vector<std::pair<std::string, std::string>> sets;  // --with: base values of this strip alone
    std::string background;                                 // --strip-background; empty: the gallery's
    std::string input;                                      // --strip-input; empty: the gallery's
    bool loop = false;                                      // --loop: an animated picture instead of the last frame
    // --strip-loop-frames, --strip-loop-step: this loop's own length (a slow swing needs a longer
    // one than the rest); 0: the gallery's. Either makes the strip a loop.
    int loopFrames = 0, loopStep = 0;
    // --strip-frames: frames drawn before this strip's cells are shown (debris that takes a
    // while to gather); 0: the gallery's --frames.
    int frames = 0;
    // --strip-values: the cells' values, in this order, instead of the gallery's choice (a
    // parameter that does little shows it in a few wide steps); empty: the gallery's.
    std::vector<std::string> values;
};

struct GalleryOptions {
    std::string plugin;
    std::string out;  // --out DIR: one picture per parameter and index.md
    std::string input = "synthetic:dancer";
    int width = kGalleryWidth, height = kGalleryHeight;     // what the plug-in draws, per cell
    int frames = kGalleryFrames;                            // drawn per cell; the last is shown (or begins the loop)
    std::vector<std::pair<std::string, std::string>> sets;  // base values of every cell
    std::vector<GalleryStripSpec> params;                   // --param: only these strips; empty: every parameter
    std::string background;                                 // empty: checker
    bool crop = false;                    // --crop: cells cut to what the plug-in changed, over the whole strip
    int zoom = 1;                         // --zoom: cells enlarged this many times, pixel for pixel
    int columns = 0;                      // --columns: the widest row; 0: kGalleryMaxColumns
    int loopFrames = kGalleryLoopFrames;  // pictures in a loop
    int loopStep = kGalleryLoopStep;      // host frames from one loop picture to the next
    int loopQuality = 60;                 // the loops' WebP quality, 1 to 100
    // A cell that draws the same as its neighbour is reported; --drop-twins leaves it out,
    // --no-twins fails the run.
    bool dropTwins = false;
    bool noTwins = false;
    bool strict = false;
};
// A strip of cells per parameter, each from a fresh instance after N frames with the shader
// clock on the host's time (see host/gallery/Gallery.cpp); one PNG per parameter and index.md in out.
int RunGallery(const GalleryOptions& options, std::ostream& out, std::ostream& err);

// Parses argv and runs the chosen command.
int FfglhostMain(int argc, char** argv);
// The usage text, made from the option table.
std::string UsageText();

}  // namespace host
