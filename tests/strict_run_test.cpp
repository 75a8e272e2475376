// A long strict run of the real plug-in: ffglhost drives QelVerdane.so for several hundred
// frames at small sizes, switching every option of the render scale, scope, mask source and
// motion mode, turning debris on and off and resizing the output, and checks the GL state
// contract (and the GL error flag) after every instantiate, resize, process and de-instantiate.
#include "host/media/Image.h"

#include "tests/support/RunCommand.h"
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using testsupport::ReadFile;
using testsupport::RunResult;

RunResult RunHost(const fs::path& dir, const std::vector<std::string>& args) {
    return testsupport::RunCommand(dir, QV_FFGLHOST, args);
}

// 300 frames at 30 fps: ten seconds. Every option of each switched parameter is visited at
// least once and most twice, at sizes of three aspect ratios (a resize to the same aspect,
// 64x36 to 96x54, keeps the field targets; the others re-create them).
constexpr int kFrames = 300;
constexpr double kFps = 30.0;
constexpr int kFirstWidth = 64, kFirstHeight = 36;

struct TimedSet {
    const char* value;  // NAME=VALUE
    double seconds;
};
const TimedSet kSets[] = {
    {"Motion_Mode=Motion", 0.3},
    {"Render_Scale=Full", 0.5},
    {"Scope=Full Frame", 1.0},
    {"Render_Scale=75%", 1.5},
    {"Mask_Source=Luma Key", 2.0},
    {"Render_Scale=50%", 2.5},
    {"Scope=Person", 3.0},
    {"Render_Scale=Auto", 3.5},
    {"Mask_Source=Alpha (Kelmatte)", 4.0},
    {"Motion_Mode=No Motion", 4.5},
    {"Material=Sparks", 5.0},
    {"Render_Scale=50%", 5.5},
    {"Scope=Full Frame", 6.0},
    {"Mask_Source=Luma Key", 6.5},
    {"Motion_Mode=Motion", 7.0},
    {"Material=Auto", 7.2},
    {"Render_Scale=75%", 7.5},
    {"Scope=Person", 8.0},
    {"Render_Scale=Full", 8.5},
    {"Mask_Source=Alpha (Kelmatte)", 9.0},
    {"Material=None", 9.5},
};

struct TimedSize {
    int width, height;
    double seconds;
};
const TimedSize kResizes[] = {
    {48, 48, 1.2}, {80, 30, 3.2}, {64, 36, 4.8}, {96, 54, 6.2}, {48, 48, 8.2}, {64, 36, 9.2},
};

std::string Seconds(double s) {
    std::ostringstream o;
    o << s;
    return o.str();
}

}  // namespace

TEST(StrictRun, EveryOptionSwitchAndResizeKeepsTheStateContractForThreeHundredFrames) {
    const fs::path dir = fs::path(QV_BINARY_DIR) / "strict_run_test_scratch";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path frames = dir / "frames";
    std::vector<std::string> args = {"render",   QV_QELVERDANE,
                                     "--out",    frames.string(),
                                     "--size",   std::to_string(kFirstWidth) + "x" + std::to_string(kFirstHeight),
                                     "--frames", std::to_string(kFrames),
                                     "--fps",    Seconds(kFps),
                                     "--set",    "Debris=0.8",
                                     "--strict"};
    for (const auto& s : kSets) args.insert(args.end(), {"--set", std::string(s.value) + "@" + Seconds(s.seconds)});
    for (const auto& r : kResizes)
        args.insert(args.end(),
                    {"--resize", std::to_string(r.width) + "x" + std::to_string(r.height) + "@" + Seconds(r.seconds)});

    const RunResult r = RunHost(dir, args);
    ASSERT_EQ(r.status, 0) << r.err;
    // Any broken state, pending GL error or object left alive is a line on stderr.
    EXPECT_EQ(r.err.find("contract broken"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
    // The plug-in writes nothing to stdout: the host's summary is its only line.
    const std::string summary =
        "ffglhost: wrote 300 frames of 64x36 to " + frames.string() + " (resized 6 times, last to 64x36)\n";
    EXPECT_EQ(r.out, summary);

    // Each frame was written at the size in force at its time.
    for (int frame = 0; frame < kFrames; ++frame) {
        int width = kFirstWidth, height = kFirstHeight;
        for (const auto& size : kResizes)
            if (size.seconds <= frame / kFps + 1e-6) {
                width = size.width;
                height = size.height;
            }
        char name[32];
        std::snprintf(name, sizeof name, "frame_%05d.png", frame);
        host::Image got;
        std::string error;
        ASSERT_TRUE(host::ReadPng((frames / name).string(), &got, &error)) << error;
        ASSERT_EQ(got.width, width) << name;
        ASSERT_EQ(got.height, height) << name;
    }
}

// ---------------------------------------------------------------------------------------
// What one driver hides and another shows.

namespace {

host::Image ReadFrame(const fs::path& folder, int frame) {
    char name[32];
    std::snprintf(name, sizeof name, "frame_%05d.png", frame);
    host::Image image;
    std::string error;
    EXPECT_TRUE(host::ReadPng((folder / name).string(), &image, &error)) << error;
    return image;
}

// A strict render into a PNG folder; the run must be clean (no broken state, no GL error,
// nothing left alive, nothing on stdout but the summary).
void StrictRender(const fs::path& dir, const std::string& plugin, const fs::path& out, std::vector<std::string> extra,
                  const std::string& env = "") {
    std::vector<std::string> args = {"render", plugin, "--out", out.string(), "--strict"};
    args.insert(args.end(), extra.begin(), extra.end());
    const RunResult r = testsupport::RunCommand(dir, QV_FFGLHOST, args, env);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("contract broken"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
}

// One run seen twice: the straight picture with its alpha (transparent background), and the
// same over black, whose colour is the premultiplied colour itself.
struct Frames {
    std::vector<host::Image> alpha, black;
};

Frames RenderFrames(const fs::path& dir, const std::string& tag, const std::vector<std::string>& args, int frames,
                    const std::string& env) {
    std::vector<std::string> black = args;
    black.insert(black.end(), {"--background", "black"});
    StrictRender(dir, QV_QELVERDANE, dir / (tag + "-alpha"), args, env);
    StrictRender(dir, QV_QELVERDANE, dir / (tag + "-black"), black, env);
    Frames f;
    for (int frame = 0; frame < frames; ++frame) {
        f.alpha.push_back(ReadFrame(dir / (tag + "-alpha"), frame));
        f.black.push_back(ReadFrame(dir / (tag + "-black"), frame));
    }
    return f;
}

// A frame of another driver next to llvmpipe's. A pixel differs by its largest channel
// difference (alpha from the straight picture, colour from the premultiplied one).
struct Agreement {
    size_t invalid = 0;  // colour channels above alpha (one step of rounding allowed)
    size_t holes = 0;    // pixels llvmpipe draws opaque that are empty here
    size_t covered = 0, llvmCovered = 0, either = 0, differing = 0, within2 = 0, within8 = 0;
    int worst = 0;
    double sum = 0.0;  // of the differences of the pixels covered by either

    void Add(const host::Image& alpha, const host::Image& black, const host::Image& llvmAlpha,
             const host::Image& llvmBlack) {
        // A render that failed has left an empty picture (and a failure) behind.
        const size_t n = llvmAlpha.rgba.size();
        if (n == 0 || alpha.rgba.size() != n || black.rgba.size() != n || llvmBlack.rgba.size() != n) {
            ADD_FAILURE() << "pictures of different sizes";
            return;
        }
        for (size_t i = 0; i < n; i += 4) {
            const int a = alpha.rgba[i + 3], la = llvmAlpha.rgba[i + 3];
            for (int c = 0; c < 3; ++c) invalid += black.rgba[i + c] > a + 1 ? 1 : 0;
            holes += la == 255 && a == 0 ? 1 : 0;
            covered += a > 0 ? 1 : 0;
            llvmCovered += la > 0 ? 1 : 0;
            if (a == 0 && la == 0) continue;
            ++either;
            int d = std::abs(a - la);
            for (int c = 0; c < 3; ++c)
                d = std::max(d,
                             std::abs(static_cast<int>(black.rgba[i + c]) - static_cast<int>(llvmBlack.rgba[i + c])));
            differing += d > 0 ? 1 : 0;
            within2 += d <= 2 ? 1 : 0;
            within8 += d <= 8 ? 1 : 0;
            worst = std::max(worst, d);
            sum += d;
        }
    }
    double Ratio() const { return static_cast<double>(covered) / static_cast<double>(llvmCovered); }
    double Percent(size_t n) const { return either == 0 ? 0.0 : 100.0 * static_cast<double>(n) / either; }
};

}  // namespace

// Drivers that recycle memory hand out new textures holding old pictures. A build whose
// every new texture starts as finite, non-zero garbage (QV_GARBAGE_TEXTURES, built by
// ./run test into build-garbage) must render every frame exactly as this build does: no
// target is read before it is written, on the default, motion-reveal, reduced-scale and
// debris paths, over a padded input.
TEST(StrictRun, GarbageInNewTexturesChangesNoFrame) {
    const char* garbage = std::getenv("QV_GARBAGE_PLUGIN");
    if (garbage == nullptr) GTEST_SKIP() << "set QV_GARBAGE_PLUGIN to a QV_GARBAGE_TEXTURES build (./run test does)";
    const fs::path dir = fs::path(QV_BINARY_DIR) / "garbage_test_scratch";
    fs::remove_all(dir);
    fs::create_directories(dir);
    struct Run {
        const char* name;
        int frames;
        std::vector<std::string> args;
    };
    const Run runs[] = {
        {"paths",
         64,
         {"--set", "Motion_Mode=Motion@0.5", "--set", "Render_Scale=50%@1.0", "--set", "Motion_Mode=No Motion@1.5",
          "--set", "Render_Scale=75%@1.6"}},
        {"debris", 60, {"--set", "Material=Auto", "--set", "Debris=0.9", "--set", "Render_Scale=75%@1.2"}},
    };
    for (const Run& run : runs) {
        SCOPED_TRACE(run.name);
        std::vector<std::string> common = {"--size", "80x45", "--pad", "5", "--frames", std::to_string(run.frames)};
        common.insert(common.end(), run.args.begin(), run.args.end());
        const fs::path clean = dir / (std::string(run.name) + "-clean");
        const fs::path dirty = dir / (std::string(run.name) + "-garbage");
        // The shader clock follows the host's time, not each run's wall clock.
        StrictRender(dir, QV_QELVERDANE, clean, common, "FX_DEMO_CLOCK=1");
        StrictRender(dir, garbage, dirty, common, "FX_DEMO_CLOCK=1");
        int differing = 0;
        for (int frame = 0; frame < run.frames; ++frame) {
            const host::Image a = ReadFrame(clean, frame), b = ReadFrame(dirty, frame);
            ASSERT_FALSE(a.rgba.empty());
            if (a.rgba != b.rgba && ++differing <= 3) ADD_FAILURE() << "frame " << frame << " differs";
        }
        EXPECT_EQ(differing, 0);
    }
}

// A second GL implementation: Mesa's softpipe rounds, orders and filters differently from
// llvmpipe. A few frames of the dancer must render cleanly under --strict, as valid
// premultiplied pictures covering the same area. The agreement with llvmpipe is printed.
TEST(StrictRun, SoftpipeRendersTheDancerLikeLlvmpipe) {
    const fs::path dir = fs::path(QV_BINARY_DIR) / "softpipe_test_scratch";
    fs::remove_all(dir);
    fs::create_directories(dir);
    // The shader clock follows the host's time: softpipe takes far longer per frame.
    const std::string softpipe =
        "FX_DEMO_CLOCK=1 GALLIUM_DRIVER=softpipe MESA_GL_VERSION_OVERRIDE=4.1FC MESA_GLSL_VERSION_OVERRIDE=410";
    const std::string llvmpipe = "FX_DEMO_CLOCK=1 GALLIUM_DRIVER=llvmpipe";
    constexpr int kFramesRendered = 3;
    // Frame 2 of the dancer at 160x90: the clip's second 0.067 s.
    const std::vector<std::string> common = {"--size", "160x90", "--frames", std::to_string(kFramesRendered)};
    const Frames soft = RenderFrames(dir, "softpipe", common, kFramesRendered, softpipe);
    const Frames llvm = RenderFrames(dir, "llvmpipe", common, kFramesRendered, llvmpipe);
    const int last = kFramesRendered - 1;

    // Premultiplied validity: over black the colour is the premultiplied colour, which never
    // exceeds the alpha.
    Agreement a;
    a.Add(soft.alpha[last], soft.black[last], llvm.alpha[last], llvm.black[last]);
    EXPECT_EQ(a.invalid, 0u) << "colour above alpha under softpipe";
    ASSERT_GT(a.llvmCovered, 500u) << "the dancer and its leaves must cover part of the frame";
    EXPECT_NEAR(a.Ratio(), 1.0, 0.03) << a.covered << " covered pixels under softpipe, " << a.llvmCovered
                                      << " under llvmpipe";
    std::printf(
        "softpipe against llvmpipe, frame %d of the dancer at 160x90: covered %zu / %zu pixels; "
        "of the %zu covered by either, %.1f %% within 2/255 and %.1f %% within 8/255\n",
        last, a.covered, a.llvmCovered, a.either, a.Percent(a.within2), a.Percent(a.within8));
}

// ---------------------------------------------------------------------------------------
// Reference frames: small renders of every output path, kept in tests/fixtures/reference.
// Work that must not change the picture (restructuring, speed-ups) is held to them exactly.
// To renew them after an intended change of the picture, run this test with
// QV_WRITE_REFERENCE=1 (and QV_REFERENCE_PLUGIN naming the build to render them with, if
// not this one), and say why in the commit.

namespace {

struct ReferencePath {
    const char* name;
    std::vector<std::string> args;
};

const std::vector<ReferencePath>& ReferencePaths() {
    static const std::vector<ReferencePath> paths = {
        {"default", {}},
        {"motion", {"--set", "Motion_Mode=Motion"}},
        {"reduced-50", {"--set", "Render_Scale=50%"}},
        {"reduced-75", {"--set", "Render_Scale=75%", "--set", "Volume_3D=0.8"}},
        {"debris", {"--set", "Material=Auto", "--set", "Debris=0.9"}},
        {"debris-sparks-50", {"--set", "Material=Sparks", "--set", "Debris=0.9", "--set", "Render_Scale=50%"}},
        {"padded", {"--pad", "7", "--set", "Palette=Frost"}},
    };
    return paths;
}

constexpr int kReferenceFrames = 48;
constexpr int kReferenceEvery = 8;  // frames 7, 15, ... 47 are kept

}  // namespace

TEST(StrictRun, EveryOutputPathMatchesItsReferenceFrames) {
    const fs::path fixtures = fs::path(QV_SOURCE_DIR) / "tests" / "fixtures" / "reference";
    const bool write = std::getenv("QV_WRITE_REFERENCE") != nullptr;
    const char* other = std::getenv("QV_REFERENCE_PLUGIN");
    const std::string plugin = write && other != nullptr ? other : QV_QELVERDANE;
    const fs::path dir = fs::path(QV_BINARY_DIR) / "reference_test_scratch";
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const ReferencePath& path : ReferencePaths()) {
        SCOPED_TRACE(path.name);
        std::vector<std::string> args = {"--size", "80x45", "--frames", std::to_string(kReferenceFrames)};
        args.insert(args.end(), path.args.begin(), path.args.end());
        const fs::path out = dir / path.name;
        StrictRender(dir, plugin, out, args, "FX_DEMO_CLOCK=1");
        for (int frame = kReferenceEvery - 1; frame < kReferenceFrames; frame += kReferenceEvery) {
            char name[32];
            std::snprintf(name, sizeof name, "frame_%05d.png", frame);
            const fs::path kept = fixtures / path.name / name;
            if (write) {
                fs::create_directories(kept.parent_path());
                fs::copy_file(out / name, kept, fs::copy_options::overwrite_existing);
                continue;
            }
            const host::Image got = ReadFrame(out, frame);
            host::Image want;
            std::string error;
            ASSERT_TRUE(host::ReadPng(kept.string(), &want, &error)) << error;
            ASSERT_EQ(got.width, want.width);
            ASSERT_EQ(got.height, want.height);
            int worst = 0;
            size_t differing = 0;
            for (size_t i = 0; i < got.rgba.size(); ++i) {
                const int d = std::abs(static_cast<int>(got.rgba[i]) - static_cast<int>(want.rgba[i]));
                worst = std::max(worst, d);
                differing += d != 0 ? 1 : 0;
            }
            EXPECT_EQ(worst, 0) << name << ": " << differing << " channel values differ";
        }
    }
}

// ---------------------------------------------------------------------------------------
// Mesa's zink: OpenGL on Vulkan, here on lavapipe, Mesa's Vulkan rasteriser. Its shaders go
// through SPIR-V, a compiler of their own, and it renders every output path above. Each
// frame must be a valid premultiplied picture covering the area llvmpipe covers; how closely
// the frames agree is printed (zink is not held to the reference frames: a few of them come
// out one 8-bit step away).

namespace {

// Every lavapipe Vulkan driver file, joined as the Vulkan loader takes a list: on a machine
// with more than one architecture's Mesa, the loader skips the ones it cannot load.
std::string LavapipeDrivers() {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/usr/share/vulkan/icd.d", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("lvp_icd.", 0) == 0 && entry.path().extension() == ".json")
            found.push_back(entry.path().string());
    }
    std::sort(found.begin(), found.end());
    std::string list;
    for (const auto& f : found) list += (list.empty() ? "" : ":") + f;
    return list;
}

// GL_RENDERER in a process started with `env`, as ffglhost bench reports it.
std::string RendererUnder(const fs::path& dir, const std::string& env) {
    const RunResult r =
        testsupport::RunCommand(dir, QV_FFGLHOST, {"bench", QV_QELVERDANE, "--size", "32x18", "--frames", "4"}, env);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string key = "renderer: ";
    const size_t at = r.out.find(key);
    if (at == std::string::npos) return "(none reported)";
    return r.out.substr(at + key.size(), r.out.find('\n', at) - at - key.size());
}

constexpr int kZinkFrames = 12;

}  // namespace

TEST(StrictRun, ZinkRendersEveryOutputPathLikeLlvmpipe) {
    const fs::path dir = fs::path(QV_BINARY_DIR) / "zink_test_scratch";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string drivers = LavapipeDrivers();
    ASSERT_FALSE(drivers.empty()) << "no lavapipe in /usr/share/vulkan/icd.d (mesa-vulkan-drivers, ./run setup)";
    // The shader clock follows the host's time, so both drivers render the same instants.
    const std::string zink = "FX_DEMO_CLOCK=1 VK_ICD_FILENAMES=" + testsupport::ShellQuote(drivers) +
                             " MESA_LOADER_DRIVER_OVERRIDE=zink LIBGL_ALWAYS_SOFTWARE=1 LIBGL_KOPPER_DISABLE=true";
    const std::string llvmpipe = "FX_DEMO_CLOCK=1 GALLIUM_DRIVER=llvmpipe";
    // Without lavapipe no context is made; one switch short, the context is llvmpipe's and the
    // comparison below would hold it against itself.
    const std::string zinkRenderer = RendererUnder(dir / "renderer-zink", zink);
    ASSERT_EQ(zinkRenderer.rfind("zink", 0), 0u) << "GL_RENDERER under zink's switches: " << zinkRenderer;
    const std::string llvmRenderer = RendererUnder(dir / "renderer-llvmpipe", llvmpipe);
    ASSERT_EQ(llvmRenderer.rfind("llvmpipe", 0), 0u) << "GL_RENDERER under llvmpipe's switches: " << llvmRenderer;
    std::printf("zink: %s\n", zinkRenderer.c_str());

    for (const ReferencePath& path : ReferencePaths()) {
        SCOPED_TRACE(path.name);
        std::vector<std::string> args = {"--size", "160x90", "--frames", std::to_string(kZinkFrames)};
        args.insert(args.end(), path.args.begin(), path.args.end());
        const Frames z = RenderFrames(dir, std::string("zink-") + path.name, args, kZinkFrames, zink);
        const Frames l = RenderFrames(dir, std::string("llvmpipe-") + path.name, args, kZinkFrames, llvmpipe);
        Agreement a;
        for (int frame = 0; frame < kZinkFrames; ++frame)
            a.Add(z.alpha[frame], z.black[frame], l.alpha[frame], l.black[frame]);
        EXPECT_EQ(a.invalid, 0u) << "colour above alpha under zink";
        // A NaN reaches the 8-bit picture as nothing: the effect's final guard and the
        // conversion to 8 bits both make it 0.
        EXPECT_EQ(a.holes, 0u) << "pixels opaque under llvmpipe are empty under zink";
        ASSERT_GT(a.llvmCovered, 500u * kZinkFrames) << "the dancer and its leaves must cover part of the frames";
        EXPECT_NEAR(a.Ratio(), 1.0, 0.03)
            << a.covered << " covered pixels under zink, " << a.llvmCovered << " under llvmpipe";
        // Both rasterise alike (lavapipe is llvmpipe's rasteriser under Vulkan); only the
        // shader arithmetic differs. A pass that went wrong on zink shows as whole areas apart.
        EXPECT_GE(a.Percent(a.within8), 99.0) << a.either - a.within8 << " pixels more than 8/255 from llvmpipe";
        std::printf(
            "zink against llvmpipe, %s, %d frames at 160x90: covered %zu / %zu pixels; of the %zu covered by "
            "either, %zu differ, by at most %d/255 (mean %.4f/255), %.2f %% within 2/255\n",
            path.name, kZinkFrames, a.covered, a.llvmCovered, a.either, a.differing, a.worst,
            a.either == 0 ? 0.0 : a.sum / a.either, a.Percent(a.within2));
    }
}
