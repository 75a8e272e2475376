// Tests of ffglhost as a tool: video files in and out through ffmpeg (alpha kept), backgrounds,
// layers, timed parameter changes, the contact sheet, Ctrl-C, the benchmark, and the one-line
// errors that leave nothing under the output name. The real ffglhost binary drives the
// independent passthrough plug-in, whose output is its input, so every expected pixel is known.
#include "host/media/Composite.h"
#include "host/cli/Ffglhost.h"
#include "host/gallery/Gallery.h"
#include "host/gl/HeadlessGL.h"
#include "host/media/Image.h"
#include "host/render/ProgramDump.h"
#include "host/media/SyntheticDancer.h"
#include "host/media/VideoIO.h"

#include "tests/support/RunCommand.h"
#include "tests/support/TestPicture.h"
#include <GL/glew.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using testsupport::TestPicture;

using testsupport::ReadFile;
using testsupport::RunResult;

fs::path Scratch(const std::string& name) {
    const fs::path dir = fs::path(QV_BINARY_DIR) / "hosttool_test_scratch" / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// The captured streams go to a folder per test suite: ctest runs the suites as entries of
// their own, at the same time.
RunResult Run(const std::string& program, const std::vector<std::string>& args, const std::string& env = "") {
    const std::string suite = ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name();
    return testsupport::RunCommand(fs::path(QV_BINARY_DIR) / "hosttool_test_scratch" / ("streams-" + suite), program,
                                   args, env);
}

RunResult RunHost(const std::vector<std::string>& args, const std::string& env = "") {
    return Run(QV_FFGLHOST, args, env);
}

// Decodes every frame of a video to straight RGBA with ffmpeg (libvpx for VP9, which keeps
// WebM's alpha), independently of the host's reader.
std::vector<host::Image> DecodeAll(const fs::path& video, int w, int h) {
    std::vector<std::string> args = {"-v", "error", "-nostdin"};
    if (video.extension() == ".webm") args.insert(args.end(), {"-c:v", "libvpx-vp9"});
    const fs::path raw = video.string() + ".rgba";
    args.insert(args.end(), {"-i", video.string(), "-f", "rawvideo", "-pix_fmt", "rgba", "-y", raw.string()});
    const RunResult r = Run("ffmpeg", args);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string bytes = ReadFile(raw);
    std::vector<host::Image> frames;
    const size_t size = static_cast<size_t>(w) * h * 4;
    for (size_t at = 0; at + size <= bytes.size(); at += size) {
        host::Image img;
        img.Allocate(w, h);
        std::memcpy(img.rgba.data(), bytes.data() + at, size);
        frames.push_back(std::move(img));
    }
    return frames;
}

std::string Probe(const fs::path& video, const std::string& entry) {
    const RunResult r =
        Run("ffprobe", {"-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries", "stream=" + entry,
                        "-of", "default=noprint_wrappers=1:nokey=1", video.string()});
    std::string v = r.out;
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
    return v;
}

// Files in dir whose names start with a dot: the host's temporary names.
std::vector<std::string> Leftovers(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string()[0] == '.') names.push_back(e.path().filename().string());
    return names;
}

int Premul(int c, int a) { return static_cast<int>(std::lround(c * a / 255.0)); }
// top over bottom, both premultiplied, rounded to the nearest 8-bit step.
int OverRef(int top, int topAlpha, int bottom) {
    return std::min(255, static_cast<int>(std::lround(top + bottom * (255 - topAlpha) / 255.0)));
}

// ---- Backgrounds and compositing ---------------------------------------------------------

TEST(HostTool, BackgroundsAreParsedAndCompositedUnderThePremultipliedOutput) {
    host::Image top;
    top.Allocate(2, 2);
    const std::uint8_t px[4][4] = {{0, 0, 0, 0}, {200, 100, 50, 255}, {60, 30, 90, 128}, {10, 5, 0, 20}};
    for (int i = 0; i < 4; ++i) std::copy(px[i], px[i] + 4, top.rgba.begin() + 4 * i);
    host::Image input;
    input.Allocate(2, 2);
    const std::uint8_t in[4] = {40, 80, 120, 160};
    for (size_t i = 0; i < input.rgba.size(); i += 4) std::copy(in, in + 4, input.rgba.begin() + i);

    struct Case {
        const char* text;
        std::uint8_t under[4];  // premultiplied, same at every pixel here (the checker's first square)
    };
    const Case cases[] = {
        {"black", {0, 0, 0, 255}},      {"white", {255, 255, 255, 255}},   {"#FF8000", {255, 128, 0, 255}},
        {"#0a0b0c", {10, 11, 12, 255}}, {"checker", {204, 204, 204, 255}}, {"input", {40, 80, 120, 160}},
    };
    for (const auto& c : cases) {
        host::Background bg;
        std::string error;
        ASSERT_TRUE(host::ParseBackground(c.text, &bg, &error)) << c.text << ": " << error;
        host::Image picture = top;
        host::ApplyBackground(bg, input, &picture);
        for (int i = 0; i < 4; ++i)
            for (int k = 0; k < 4; ++k)
                EXPECT_EQ(picture.rgba[4 * i + k], OverRef(px[i][k], px[i][3], c.under[k]))
                    << c.text << " pixel " << i << " channel " << k;
    }
    host::Background bg;
    std::string error;
    ASSERT_TRUE(host::ParseBackground("transparent", &bg, &error));
    host::Image same = top;
    host::ApplyBackground(bg, input, &same);
    EXPECT_TRUE(same.rgba == top.rgba);
    for (const char* bad : {"pink", "#12345", "#12345g", "", "Black"}) {
        EXPECT_FALSE(host::ParseBackground(bad, &bg, &error)) << bad;
        EXPECT_NE(error.find("bad background"), std::string::npos);
    }

    // The checkerboard alternates in 16-pixel squares, light at the top-left.
    const host::Image checker = host::Checkerboard(40, 20);
    EXPECT_EQ(checker.Pixel(0, 0)[0], 204);
    EXPECT_EQ(checker.Pixel(15, 15)[0], 204);
    EXPECT_EQ(checker.Pixel(16, 0)[0], 153);
    EXPECT_EQ(checker.Pixel(0, 16)[0], 153);
    EXPECT_EQ(checker.Pixel(16, 16)[0], 204);
    EXPECT_EQ(checker.Pixel(39, 19)[3], 255);
}

TEST(HostTool, RenderWritesTheOutputOverTheChosenBackground) {
    const int w = 8, h = 6;
    const fs::path dir = Scratch("background");
    const host::Image picture = TestPicture(w, h);
    std::string error;
    ASSERT_TRUE(host::WritePng((dir / "in.png").string(), picture, &error)) << error;
    for (const std::string bg : {"#ff8000", "input"}) {
        const fs::path out = dir / (bg == "input" ? "input" : "colour");
        const RunResult r = RunHost({"render", QV_PASSTHROUGH_PLUGIN, "--input", (dir / "in.png").string(), "--out",
                                     out.string(), "--frames", "1", "--background", bg, "--strict"});
        ASSERT_EQ(r.status, 0) << r.err;
        host::Image got;
        ASSERT_TRUE(host::ReadPng((out / "frame_00000.png").string(), &got, &error)) << error;
        host::Premultiply(&got);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const std::uint8_t* p = picture.Pixel(x, y);
                const int a = p[3];
                for (int k = 0; k < 4; ++k) {
                    const int top = k == 3 ? a : Premul(p[k], a);
                    const int colour[4] = {255, 128, 0, 255};
                    // The passthrough's output is its (premultiplied) input: over itself with
                    // "input", over the colour otherwise.
                    const int under = bg == "input" ? top : colour[k];
                    EXPECT_EQ(got.Pixel(x, y)[k], OverRef(top, a, under)) << bg << " " << x << "," << y << " " << k;
                }
            }
    }
}

TEST(HostTool, LayersRunAsSeparateInstancesCompositedInOrder) {
    const int w = 8, h = 6;
    const fs::path dir = Scratch("layers");
    const host::Image picture = TestPicture(w, h);
    std::string error;
    ASSERT_TRUE(host::WritePng((dir / "in.png").string(), picture, &error)) << error;
    // Each of three instances halves its input; the second goes over the first, the third over both.
    const RunResult r =
        RunHost({"render", QV_PASSTHROUGH_PLUGIN, "--input", (dir / "in.png").string(), "--out", (dir / "out").string(),
                 "--frames", "2", "--layers", "3", "--set", "Gain=0.5", "--strict"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("(3 layers)"), std::string::npos) << r.out;
    host::Image got;
    ASSERT_TRUE(host::ReadPng((dir / "out" / "frame_00001.png").string(), &got, &error)) << error;
    host::Premultiply(&got);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const std::uint8_t* p = picture.Pixel(x, y);
            const double a = p[3] * 0.5 / 255.0;
            for (int k = 0; k < 4; ++k) {
                const double layer = (k == 3 ? p[3] : Premul(p[k], p[3])) * 0.5;
                // l over (l over l), in real numbers. Each layer's halving is rounded on the GPU
                // (half a step, in three terms weighted 1 + (1 - a) + (1 - a)^2 <= 3: 1.5) and
                // each of the two composites on the CPU (half a step each): at most 2.5.
                const double want = layer + (layer + layer * (1 - a)) * (1 - a);
                EXPECT_LE(std::fabs(got.Pixel(x, y)[k] - want), 2.5) << x << "," << y << " channel " << k;
            }
        }
    EXPECT_NE(RunHost({"render", QV_PASSTHROUGH_PLUGIN, "--out", (dir / "x").string(), "--layers", "0"}).status, 0);
}

// ---- Timed parameter changes --------------------------------------------------------------

TEST(HostTool, TimedSetsStepAtTheirTime) {
    // The fixture stamps the gain it holds into the bottom row at every frame.
    const fs::path dir = Scratch("timed");
    const RunResult r =
        RunHost({"render", QV_PASSTHROUGH_PLUGIN, "--out", dir.string(), "--size", "16x4", "--frames", "6", "--fps",
                 "10", "--set", "Gain=0.5", "--set", "Gain=1.5@0.2", "--set", "Gain=0.25@0.45", "--strict"},
                "QV_PASSTHROUGH_CLOCK=1");
    ASSERT_EQ(r.status, 0) << r.err;
    // Frame times 0, 0.1, ... 0.5: the change at 0.2 s lands on frame 2 (exactly at its time),
    // the one at 0.45 s on frame 5 (the first frame after it).
    const float want[6] = {0.5f, 0.5f, 1.5f, 1.5f, 1.5f, 0.25f};
    for (int frame = 0; frame < 6; ++frame) {
        host::Image got;
        std::string error;
        ASSERT_TRUE(host::ReadPng((dir / ("frame_0000" + std::to_string(frame) + ".png")).string(), &got, &error));
        unsigned char bytes[24];
        for (int px = 0; px < 8; ++px)
            std::copy(got.Pixel(px, got.height - 1), got.Pixel(px, got.height - 1) + 3, bytes + 3 * px);
        float gain;
        std::memcpy(&gain, bytes + 19, 4);
        EXPECT_EQ(gain, want[frame]) << "frame " << frame;
    }
    const RunResult bad = RunHost({"render", QV_PASSTHROUGH_PLUGIN, "--out", dir.string(), "--set", "Gain=1@soon"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("bad time in --set \"Gain=1@soon\""), std::string::npos) << bad.err;
}

// ---- Timed output resizes -----------------------------------------------------------------

TEST(HostTool, TimedResizesReachThePluginBeforeTheFrameAtTheirTime) {
    // The fixture stamps, at every frame, how many resizes (code 23) it heard since the last
    // frame and the viewport it holds; each PNG has the frame's own size.
    const fs::path dir = Scratch("resize");
    const RunResult r = RunHost({"render",   QV_PASSTHROUGH_PLUGIN,
                                 "--out",    (dir / "out").string(),
                                 "--size",   "16x4",
                                 "--frames", "6",
                                 "--fps",    "10",
                                 "--resize", "20x3@0.25",
                                 "--resize", "12x6@0.2",
                                 "--resize", "30x5@0.31",
                                 "--resize", "16x4@0.4",
                                 "--resize", "16x4@0.45",
                                 "--layers", "2",
                                 "--sheet",  (dir / "sheet.png").string(),
                                 "--strict"},
                                "QV_PASSTHROUGH_CLOCK=1");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("wrote 6 frames of 16x4 to " + (dir / "out").string() + " (resized 3 times, last to 16x4)"),
              std::string::npos)
        << r.out;
    // Frame times 0, 0.1, ... 0.5. Given out of order, the resizes still apply in time order;
    // 30x5 and 16x4 are both due at frame 4, where only the later one counts; 16x4 at 0.45 s
    // changes nothing and is not sent.
    struct Want {
        int width, height, resizes;
    };
    const Want want[6] = {{16, 4, 0}, {16, 4, 0}, {12, 6, 1}, {20, 3, 1}, {16, 4, 1}, {16, 4, 0}};
    for (int frame = 0; frame < 6; ++frame) {
        host::Image got;
        std::string error;
        ASSERT_TRUE(
            host::ReadPng((dir / "out" / ("frame_0000" + std::to_string(frame) + ".png")).string(), &got, &error));
        ASSERT_EQ(got.width, want[frame].width) << "frame " << frame;
        ASSERT_EQ(got.height, want[frame].height) << "frame " << frame;
        unsigned char bytes[30];
        for (int px = 0; px < 10; ++px)
            std::copy(got.Pixel(px, got.height - 1), got.Pixel(px, got.height - 1) + 3, bytes + 3 * px);
        std::uint16_t viewport[2];
        std::memcpy(viewport, bytes + 24, 4);
        EXPECT_EQ(bytes[23], want[frame].resizes) << "resize calls before frame " << frame;
        EXPECT_EQ(viewport[0], want[frame].width) << "viewport width at frame " << frame;
        EXPECT_EQ(viewport[1], want[frame].height) << "viewport height at frame " << frame;
        EXPECT_EQ(bytes[16], 1) << "one set-time call at frame " << frame;
    }
    host::Image sheet;
    std::string error;
    EXPECT_TRUE(host::ReadPng((dir / "sheet.png").string(), &sheet, &error)) << error;
}

TEST(HostTool, ContactSheetCellsFitTheLargestPicture) {
    // A render that changed size offers pictures of several widths: the cells grow to the
    // widest, so each picture is copied whole and none runs into its neighbour.
    host::Image small, wide;
    small.Allocate(8, 4);
    wide.Allocate(16, 4);
    for (size_t i = 0; i < small.rgba.size(); i += 4) small.rgba[i] = small.rgba[i + 3] = 255;
    for (size_t i = 0; i < wide.rgba.size(); i += 4) wide.rgba[i + 1] = wide.rgba[i + 3] = 255;
    host::ContactSheet same(2, 64, 2), mixed(2, 64, 2);
    same.Offer(0, 0.0, small);
    same.Offer(1, 0.1, small);
    mixed.Offer(0, 0.0, small);
    mixed.Offer(1, 0.1, wide);
    const host::Image a = same.Render(), b = mixed.Render();
    EXPECT_EQ(b.width - a.width, 2 * (16 - 8)) << "two cells, each 8 pixels wider";
    int red = 0, green = 0;
    for (int y = 0; y < b.height; ++y)
        for (int x = 0; x < b.width; ++x) {
            const std::uint8_t* p = b.Pixel(x, y);
            red += p[0] == 255 && p[1] == 0 && p[2] == 0;
            green += p[0] == 0 && p[1] == 255 && p[2] == 0;
        }
    EXPECT_EQ(red, 8 * 4);
    EXPECT_EQ(green, 16 * 4);
}

// ---- Video in and out ---------------------------------------------------------------------

// The synthetic dancer as a ProRes 4444 clip with alpha at 24 fps, made by ffmpeg alone.
fs::path MakeDancerClip(const fs::path& dir, int w, int h, int frames, std::vector<host::Image>* straight) {
    std::string error;
    for (int f = 0; f < frames; ++f) {
        host::Image img = host::RenderDancer(w, h, f, 24.0);
        host::Unpremultiply(&img);
        char name[32];
        std::snprintf(name, sizeof name, "d_%03d.png", f);
        EXPECT_TRUE(host::WritePng((dir / name).string(), img, &error)) << error;
        straight->push_back(std::move(img));
    }
    // Shell characters and a space in the name: the host must pass it to ffmpeg untouched.
    const fs::path clip = dir / "dancer's clip $1.mov";
    const RunResult r =
        Run("ffmpeg", {"-v", "error", "-nostdin", "-y", "-framerate", "24", "-i", (dir / "d_%03d.png").string(), "-c:v",
                       "prores_ks", "-profile:v", "4444", "-pix_fmt", "yuva444p10le", clip.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    return clip;
}

TEST(HostTool, AlphaClipRoundTripsThroughMovAndWebm) {
    const int w = 96, h = 54, frames = 4;
    const fs::path dir = Scratch("video");
    std::vector<host::Image> source;
    const fs::path clip = MakeDancerClip(dir, w, h, frames, &source);
    ASSERT_TRUE(fs::exists(clip));

    struct Case {
        const char* name;
        double meanAlphaError;  // mean |alpha - source alpha| over the frame, in 8-bit steps
        double classified;      // share of pixels on the same side of half coverage
    };
    // ProRes keeps alpha almost exactly; VP9's alpha plane is coded lossily like the picture.
    const Case cases[] = {{"out $x.mov", 0.5, 0.995}, {"out.webm", 6.0, 0.97}};
    for (const auto& c : cases) {
        const fs::path out = dir / c.name;
        // No --size, --fps or --frames: the clip's own.
        const RunResult r =
            RunHost({"render", QV_PASSTHROUGH_PLUGIN, "--input", clip.string(), "--out", out.string(), "--strict"});
        ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
        EXPECT_NE(r.out.find("wrote 4 frames of 96x54"), std::string::npos) << r.out;
        EXPECT_EQ(Probe(out, "avg_frame_rate"), "24/1") << c.name;
        const std::vector<host::Image> got = DecodeAll(out, w, h);
        ASSERT_EQ(got.size(), static_cast<size_t>(frames)) << c.name;
        for (int f = 0; f < frames; ++f) {
            double errorSum = 0.0, colourError = 0.0;
            int same = 0, opaque = 0, figure = 0;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    const int a0 = source[static_cast<size_t>(f)].Pixel(x, y)[3],
                              a1 = got[static_cast<size_t>(f)].Pixel(x, y)[3];
                    errorSum += std::abs(a0 - a1);
                    same += (a0 >= 128) == (a1 >= 128);
                    figure += a0 > 0;
                    if (a0 == 255) {
                        ++opaque;
                        for (int k = 0; k < 3; ++k)
                            colourError += std::abs(source[static_cast<size_t>(f)].Pixel(x, y)[k] -
                                                    got[static_cast<size_t>(f)].Pixel(x, y)[k]);
                    }
                }
            ASSERT_GT(figure, 100) << "the figure is in frame " << f;
            ASSERT_LT(figure, w * h / 2);
            EXPECT_LE(errorSum / (w * h), c.meanAlphaError) << c.name << " frame " << f;
            EXPECT_GE(static_cast<double>(same) / (w * h), c.classified) << c.name << " frame " << f;
            // Colour inside the figure survives the round trip (a lossy one: a loose bound).
            ASSERT_GT(opaque, 0);
            EXPECT_LE(colourError / (3.0 * opaque), 12.0) << c.name << " frame " << f;
        }
    }

    // An H.264 review copy: no alpha, so over the checkerboard by default; --fps resamples.
    const fs::path mp4 = dir / "review.mp4";
    const RunResult r = RunHost({"render", QV_PASSTHROUGH_PLUGIN, "--input", clip.string(), "--out", mp4.string(),
                                 "--fps", "12", "--sheet", (dir / "sheet.png").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("wrote 2 frames"), std::string::npos) << r.out;
    EXPECT_EQ(Probe(mp4, "pix_fmt"), "yuv420p");
    const std::vector<host::Image> review = DecodeAll(mp4, w, h);
    ASSERT_EQ(review.size(), 2u);
    // Frame 0 corner: transparent in the clip, so the light checker square shows (4:2:0 is lossy).
    EXPECT_NEAR(review[0].Pixel(2, 2)[0], 204, 6);
    EXPECT_NEAR(review[0].Pixel(18, 2)[0], 153, 6);
    host::Image sheet;
    std::string error;
    ASSERT_TRUE(host::ReadPng((dir / "sheet.png").string(), &sheet, &error)) << error;
    EXPECT_GT(sheet.width, 2 * w);

    // A render longer than the clip plays it again from the start.
    const fs::path loop = dir / "loop";
    const RunResult looped =
        RunHost({"render", QV_PASSTHROUGH_PLUGIN, "--input", clip.string(), "--out", loop.string(), "--frames", "6"});
    ASSERT_EQ(looped.status, 0) << looped.err;
    EXPECT_EQ(ReadFile(loop / "frame_00004.png"), ReadFile(loop / "frame_00000.png"));
    EXPECT_EQ(ReadFile(loop / "frame_00005.png"), ReadFile(loop / "frame_00001.png"));
    EXPECT_NE(ReadFile(loop / "frame_00001.png"), ReadFile(loop / "frame_00000.png"));
    EXPECT_TRUE(Leftovers(dir).empty());
}

#ifdef QV_QELVERDANE
TEST(HostTool, QelVerdaneOnAnAlphaClipKeepsAlphaWhereTheFigureIs) {
    const int w = 96, h = 54;
    const fs::path dir = Scratch("verdane");
    std::vector<host::Image> source;
    const fs::path clip = MakeDancerClip(dir, w, h, 3, &source);
    const fs::path out = dir / "verdane.mov";
    const RunResult r = RunHost({"render", QV_QELVERDANE, "--input", clip.string(), "--out", out.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<host::Image> got = DecodeAll(out, w, h);
    ASSERT_EQ(got.size(), 3u);
    const host::Image& last = got.back();
    int figure = 0, covered = 0, outside = 0, clear = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int a = source.back().Pixel(x, y)[3];
            if (a == 255) {
                ++figure;
                covered += last.Pixel(x, y)[3] > 0;
            }
            // Far from the figure: a quarter of the frame from its bounding box is left alone.
            if (x < 6 && y < 6) {
                ++outside;
                clear += last.Pixel(x, y)[3] == 0;
            }
        }
    ASSERT_GT(figure, 50);
    EXPECT_GE(covered, figure * 9 / 10) << "the effect draws where the figure is";
    EXPECT_EQ(clear, outside) << "and leaves the empty corner transparent";
}
#endif

// ---- The composed programs (--dump-programs) ----------------------------------------------

TEST(HostTool, ProgramTitlesAndFileNamesComeFromTheLeadingComment) {
    struct Case {
        const char* text;
        const char* title;
        const char* slug;
    };
    const Case cases[] = {
        {"// Debris compositor: the frame's output.\n#version 410 core\nvoid main() {}\n",
         "Debris compositor: the frame's output.", "debris-compositor"},
        {"\n  //  Output blit: copies\n#version 410 core\n", "Output blit: copies", "output-blit"},
        // A composed text leads with declarations and library code: its own comment is the
        // one right above its main, from its first line.
        {"#version 410 core\nuniform float a;\n// Safe forms of the built-ins\nfloat f() { return a; }\n\n"
         "// Main-pass entry. Prepares the lookup\n// coordinate.\nvoid main()\n{\n}\n",
         "Main-pass entry. Prepares the lookup", "main-pass-entry"},
        // Four words at most, and the small words a cut ends on go.
        {"// Temporal smoothing of the mask field\n", "Temporal smoothing of the mask field", "temporal-smoothing"},
        {"// Body velocity and inertia: flow\n", "Body velocity and inertia: flow", "body-velocity-and-inertia"},
        {"//Inertia low-pass for large outputs.\n", "Inertia low-pass for large outputs.", "inertia-low-pass"},
        // Nothing above main: the first comment line; no comment at all: "program".
        {"#version 410 core\n// Helper\nfloat g;\nvoid main() {}\n", "Helper", "helper"},
        {"#version 410 core\nvoid main() {}\n", "", "program"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(host::LeadingComment(c.text), c.title) << c.text;
        EXPECT_EQ(host::SlugOf(host::LeadingComment(c.text)), c.slug) << c.text;
    }
}

#ifdef QV_QELVERDANE
// Compiles and links a program in the current context; false with the logs.
bool LinksInGL(const std::string& vertex, const std::string& fragment, std::string* log) {
    const GLuint program = glCreateProgram();
    for (const auto& [stage, text] :
         {std::make_pair(GL_VERTEX_SHADER, vertex), std::make_pair(GL_FRAGMENT_SHADER, fragment)}) {
        const GLuint shader = glCreateShader(stage);
        const char* source = text.c_str();
        glShaderSource(shader, 1, &source, nullptr);
        glCompileShader(shader);
        char buffer[4096] = {};
        glGetShaderInfoLog(shader, sizeof buffer, nullptr, buffer);
        *log += buffer;
        glAttachShader(program, shader);
        glDeleteShader(shader);
    }
    glLinkProgram(program);
    GLint linked = GL_FALSE;
    glGetProgramiv(program, GL_LINK_STATUS, &linked);
    char buffer[4096] = {};
    glGetProgramInfoLog(program, sizeof buffer, nullptr, buffer);
    *log += buffer;
    glDeleteProgram(program);
    return linked == GL_TRUE;
}

// The texts of every program the plug-in linked, read back from GL after the last frame with
// debris running, exactly as the driver got them; they compile again, and the render is the
// same as without the dump.
TEST(HostTool, DumpProgramsWritesEveryLinkedProgramAndLeavesTheRenderAsItWas) {
    const fs::path dir = Scratch("dump-programs");
    const fs::path programs = dir / "programs";
    const std::vector<std::string> render = {"render", QV_QELVERDANE, "--size",        "96x54", "--frames",
                                             "3",      "--set",       "Material=Auto", "--set", "Debris=0.8"};
    std::vector<std::string> with = render, without = render;
    with.insert(with.end(), {"--out", (dir / "with").string(), "--dump-programs", programs.string()});
    without.insert(without.end(), {"--out", (dir / "without").string()});
    const RunResult dumped = RunHost(with, "FX_DEMO_CLOCK=1");
    ASSERT_EQ(dumped.status, 0) << dumped.err;
    EXPECT_EQ(dumped.err, "");
    const RunResult plain = RunHost(without, "FX_DEMO_CLOCK=1");
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(dumped.out.substr(0, dumped.out.find(" to ")), plain.out.substr(0, plain.out.find(" to ")));
    for (const char* frame : {"frame_00000.png", "frame_00001.png", "frame_00002.png"}) {
        ASSERT_TRUE(fs::exists(dir / "with" / frame));
        EXPECT_EQ(ReadFile(dir / "with" / frame), ReadFile(dir / "without" / frame)) << frame;
    }

    std::istringstream index(ReadFile(programs / "index.tsv"));
    std::string line;
    ASSERT_TRUE(std::getline(index, line));
    EXPECT_EQ(line, "program\tslug\tstages\tcomment");
    struct Row {
        std::string name, slug, stages, title;
    };
    std::vector<Row> rows;
    std::set<std::string> names, slugs;
    while (std::getline(index, line)) {
        Row r;
        std::istringstream fields(line);
        std::getline(fields, r.name, '\t');
        std::getline(fields, r.slug, '\t');
        std::getline(fields, r.stages, '\t');
        std::getline(fields, r.title);
        EXPECT_FALSE(r.name.empty()) << line;
        EXPECT_EQ(r.name.find_first_not_of("0123456789"), std::string::npos) << line;
        EXPECT_EQ(r.stages, "vert,frag") << line;
        EXPECT_TRUE(names.insert(r.name).second) << line;
        EXPECT_TRUE(slugs.insert(r.slug).second) << line;
        EXPECT_TRUE(fs::exists(programs / (r.slug + ".vert"))) << r.slug;
        EXPECT_TRUE(fs::exists(programs / (r.slug + ".frag"))) << r.slug;
        rows.push_back(r);
    }
    // The engine's passes, the composed programs and the three of debris: a dozen and more,
    // and nothing else in the folder.
    EXPECT_GE(rows.size(), 15u);
    EXPECT_EQ(static_cast<size_t>(std::distance(fs::directory_iterator(programs), fs::directory_iterator())),
              2 * rows.size() + 1);
    auto find = [&rows](const std::string& slug) {
        for (const Row& r : rows)
            if (r.slug == slug) return r;
        return Row{};
    };
    EXPECT_EQ(find("main-pass-entry").title.rfind("Main-pass entry. ", 0), 0u);
    EXPECT_EQ(find("debris-compositor").title.rfind("Debris compositor: ", 0), 0u);
    // A pass's texts are its shader files as they are.
    EXPECT_EQ(ReadFile(programs / "debris-compositor.frag"),
              ReadFile(fs::path(QV_SOURCE_DIR) / "shaders" / "DebrisDrawFS.glsl"));
    EXPECT_EQ(ReadFile(programs / "debris-compositor.vert"),
              ReadFile(fs::path(QV_SOURCE_DIR) / "shaders" / "PassVS.glsl"));
    EXPECT_NE(ReadFile(programs / "main-pass-entry.frag").find("void fxMainQel()"), std::string::npos);

    host::HeadlessGL gl;
    std::string why;
    ASSERT_TRUE(gl.Create(&why)) << why;
    for (const Row& r : rows) {
        std::string log;
        EXPECT_TRUE(LinksInGL(ReadFile(programs / (r.slug + ".vert")), ReadFile(programs / (r.slug + ".frag")), &log))
            << r.slug << ":\n"
            << log;
    }
}
#endif

// ---- Errors, Ctrl-C and the contact sheet -------------------------------------------------

TEST(HostTool, UserErrorsAreOneLineExitTwoAndLeaveNothingUnderTheOutputName) {
    const fs::path dir = Scratch("errors");
    std::ofstream(dir / "broken.mov") << "not a video at all";
    const std::string plugin = QV_PASSTHROUGH_PLUGIN;
    const std::string out = (dir / "out.mp4").string();
    struct Case {
        std::vector<std::string> args;
        std::string mentions;
    };
    const std::vector<Case> cases = {
        {{"--input", (dir / "missing.mov").string()}, "missing.mov does not exist"},
        {{"--input", (dir / "broken.mov").string()}, "cannot read the video"},
        {{"--set", "Brightness=1"}, "unknown parameter \"Brightness\""},
        {{"--set", "Leak=Sideways"}, "\"Sideways\" is not an option of Leak"},
        {{"--size", "96by54"}, "bad size \"96by54\""},
        {{"--background", "pink"}, "bad background \"pink\""},
        {{"--layers", "0"}, "bad layer count"},
        {{"--sheet", (dir / "nowhere" / "s.png").string()}, "does not exist"},
        {{"--resize", "8x8"}, "bad --resize \"8x8\""},
        {{"--resize", "8x8@-1"}, "bad --resize \"8x8@-1\""},
        {{"--resize", "8x8@1"}, "--resize needs a folder of PNGs"},
        {{"--resize", "16385x8@1"}, "bad --resize \"16385x8@1\" (each side 1 to 16384"},
        {{"--dump-programs", (dir / "broken.mov").string()}, "cannot use --dump-programs folder"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"render", plugin, "--out", out, "--size", "16x8", "--frames", "2"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult r = RunHost(args);
        EXPECT_EQ(r.status, 2) << c.mentions << "\n" << r.err;
        EXPECT_EQ(r.ErrLines().size(), 1u) << r.err;
        EXPECT_NE(r.err.find(c.mentions), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(out)) << c.mentions;
    }
    // Outputs that cannot be written.
    for (const auto& [target, mentions] : std::vector<std::pair<std::string, std::string>>{
             {(dir / "no folder" / "x.mov").string(), "does not exist"},
             {(dir / "broken.mov" / "frames").string(), "cannot use output directory"},
             {(dir / "broken.mov" / "x.webm").string(), "does not exist"}}) {
        const RunResult r = RunHost({"render", plugin, "--out", target, "--size", "16x8", "--frames", "2"});
        EXPECT_EQ(r.status, 2) << target << "\n" << r.err;
        EXPECT_EQ(r.ErrLines().size(), 1u) << r.err;
        EXPECT_NE(r.err.find(mentions), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(target));
    }
    // A plug-in failing halfway: status 1, and an earlier file under the name is untouched.
    std::ofstream(out) << "earlier";
    const RunResult r = RunHost(
        {"render", plugin, "--out", out, "--size", "16x8", "--frames", "5", "--sheet", (dir / "sheet.png").string()},
        "QV_PASSTHROUGH_FAIL_AT_FRAME=2");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.ErrLines().size(), 1u) << r.err;
    EXPECT_EQ(ReadFile(out), "earlier");
    EXPECT_FALSE(fs::exists(dir / "sheet.png"));
    EXPECT_TRUE(Leftovers(dir).empty()) << Leftovers(dir)[0];
}

// Only .mp4, .mov and .webm (any case) name a video file; every other name is a folder of
// PNGs, dots and all. The closing line counts what it wrote.
TEST(HostTool, OutputIsAVideoOnlyByItsExtensionAndTheCountIsWordedForOneOrMore) {
    const fs::path dir = Scratch("outnames");
    struct Case {
        const char* name;
        int frames;
        bool folder;
        const char* summary;  // up to " to "
    };
    const Case cases[] = {
        {"lsv0.3", 1, true, "ffglhost: wrote 1 frame of 16x8"},
        {"take.avi", 2, true, "ffglhost: wrote 2 frames of 16x8"},
        {"still.png", 1, true, "ffglhost: wrote 1 frame of 16x8"},
        {"clip.MOV", 1, false, "ffglhost: wrote 1 frame of 16x8"},
        {"v0.3.webm", 2, false, "ffglhost: wrote 2 frames of 16x8"},
    };
    for (const auto& c : cases) {
        const fs::path out = dir / c.name;
        const RunResult r = RunHost({"render", QV_PASSTHROUGH_PLUGIN, "--out", out.string(), "--size", "16x8",
                                     "--frames", std::to_string(c.frames)});
        ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
        EXPECT_EQ(r.out, std::string(c.summary) + " to " + out.string() + "\n") << c.name;
        EXPECT_EQ(fs::is_directory(out), c.folder) << c.name;
        if (c.folder) {
            EXPECT_TRUE(fs::exists(out / "frame_00000.png")) << c.name;
            EXPECT_EQ(fs::exists(out / "frame_00001.png"), c.frames > 1) << c.name;
        } else {
            EXPECT_EQ(Probe(out, "nb_read_frames"), std::to_string(c.frames)) << c.name;
        }
    }
    EXPECT_TRUE(Leftovers(dir).empty());
}

// The release archive has no project scripts: a missing ffmpeg is told how to install it.
TEST(HostTool, MissingFfmpegSaysHowToInstallIt) {
    const fs::path dir = Scratch("noffmpeg");
    std::ofstream(dir / "clip.mov") << "a clip ffprobe would read";
    const fs::path empty = dir / "no-programs";
    fs::create_directories(empty);
    const std::string plugin = QV_PASSTHROUGH_PLUGIN;
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    const std::vector<Case> cases = {
        {{"--out", (dir / "out.mp4").string()},
         "cannot write " + (dir / "out.mp4").string() +
             ": ffmpeg is not installed (on Debian or Ubuntu: sudo apt install ffmpeg)"},
        {{"--input", (dir / "clip.mov").string(), "--out", (dir / "frames").string()},
         "ffprobe is not installed (it comes with ffmpeg; on Debian or Ubuntu: sudo apt install ffmpeg)"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"render", plugin, "--size", "16x8", "--frames", "2"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult r = RunHost(args, "PATH=" + empty.string());
        EXPECT_NE(r.status, 0) << c.says;
        ASSERT_EQ(r.ErrLines().size(), 1u) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("./run"), std::string::npos) << r.err;
    }
    EXPECT_FALSE(fs::exists(dir / "out.mp4"));
}

TEST(HostTool, CtrlCFinalisesTheFramesWrittenAndTheSheet) {
    const fs::path dir = Scratch("interrupt");
    const fs::path out = dir / "cut.mov", sheet = dir / "cut.png";
    // SIGINT arrives during frame 2: that frame completes, then the host stops.
    const RunResult r = RunHost({"render", QV_PASSTHROUGH_PLUGIN, "--out", out.string(), "--size", "32x16", "--frames",
                                 "50", "--sheet", sheet.string()},
                                "QV_PASSTHROUGH_INTERRUPT_AT_FRAME=2");
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_NE(r.err.find("interrupted; wrote 3 frames"), std::string::npos) << r.err;
    EXPECT_EQ(Probe(out, "nb_read_frames"), "3");
    EXPECT_EQ(DecodeAll(out, 32, 16).size(), 3u);
    host::Image img;
    std::string error;
    EXPECT_TRUE(host::ReadPng(sheet.string(), &img, &error)) << error;
    EXPECT_TRUE(Leftovers(dir).empty());
}

TEST(HostTool, ContactSheetKeepsEvenlySpacedFramesWithTheirTimes) {
    host::ContactSheet sheet(5, 8);
    host::Image frame;
    frame.Allocate(16, 8);
    std::vector<int> offered;
    for (int f = 0; f < 73; ++f) {
        sheet.Offer(f, f / 24.0, frame);
        if (f == 3) {
            EXPECT_EQ(sheet.ChosenFrames(), (std::vector<int>{0, 1, 2, 3}));
        }
    }
    const std::vector<int> chosen = sheet.ChosenFrames();
    ASSERT_EQ(chosen.size(), 5u);
    EXPECT_EQ(chosen.front(), 0);
    EXPECT_EQ(chosen.back(), 72) << "the latest frame ends the sheet";
    // 72 frames in four gaps: 18 each, give or take the stride of the kept frames (8 here).
    for (size_t i = 1; i < chosen.size(); ++i) EXPECT_NEAR(chosen[i] - chosen[i - 1], 18, 8) << i;

    // Knowing the length, a complete render shows exactly spaced frames (72 / 4 = 18 apart);
    // a render stopped early falls back to the kept ones, ending at its latest frame.
    host::ContactSheet exact(5, 8, 73), stopped(5, 8, 73);
    for (int f = 0; f < 73; ++f) exact.Offer(f, f / 24.0, frame);
    EXPECT_EQ(exact.ChosenFrames(), (std::vector<int>{0, 18, 36, 54, 72}));
    for (int f = 0; f < 41; ++f) stopped.Offer(f, f / 24.0, frame);
    const std::vector<int> partial = stopped.ChosenFrames();
    ASSERT_EQ(partial.size(), 5u);
    EXPECT_EQ(partial.front(), 0);
    EXPECT_EQ(partial.back(), 40);

    // The font: "1" at scale 1 is .#. / ##. / .#. / .#. / ###.
    host::Image canvas;
    canvas.Allocate(3, 5);
    const std::uint8_t white[3] = {255, 255, 255};
    EXPECT_EQ(host::DrawText(&canvas, 0, 0, "1", 1, white), 4);
    const char* want[5] = {".#.", "##.", ".#.", ".#.", "###"};
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 3; ++x) EXPECT_EQ(canvas.Pixel(x, y)[3] == 255, want[y][x] == '#') << x << "," << y;

    // The rendered sheet: the label under the first picture is drawn in light pixels.
    const host::Image img = sheet.Render();
    ASSERT_GT(img.width, 0);
    int light = 0;
    for (int y = 8 + 4; y < 8 + 4 + 16; ++y)
        for (int x = 8; x < 8 + 40; ++x) light += img.Pixel(x, y)[0] > 200;
    EXPECT_GT(light, 20) << "\"0.00 s\" under the first picture";
}

// ---- Gallery --------------------------------------------------------------------------------

// The strips' layout: the contact sheet's, with this margin around and between the cells.
constexpr int kGridMargin = 8;
constexpr int kLabelRows = 16;  // a label's band under each picture

struct Strip {
    host::Image image;
    int cellW = 0, cellH = 0, columns = 0, rows = 0;
    int Count() const { return columns * rows; }
    int X(int c) const { return kGridMargin + c % columns * (cellW + kGridMargin); }
    int Y(int c) const { return kGridMargin + c / columns * (cellH + kLabelRows + kGridMargin); }
    // The picture of cell c.
    host::Image Cell(int c) const {
        host::Image out;
        out.Allocate(cellW, cellH);
        for (int y = 0; y < cellH; ++y)
            std::copy(image.Pixel(X(c), Y(c) + y), image.Pixel(X(c), Y(c) + y) + cellW * 4, out.Pixel(0, y));
        return out;
    }
    // The band under cell c, where its label is.
    host::Image Label(int c) const {
        host::Image out;
        out.Allocate(cellW, kLabelRows);
        for (int y = 0; y < kLabelRows; ++y)
            std::copy(image.Pixel(X(c), Y(c) + cellH + y), image.Pixel(X(c), Y(c) + cellH + y) + cellW * 4,
                      out.Pixel(0, y));
        return out;
    }
};

// Reads a strip whose cells are cellW x cellH, laid out in the given number of columns.
Strip ReadStrip(const fs::path& png, int cellW, int cellH, int columns) {
    Strip s;
    std::string error;
    EXPECT_TRUE(host::ReadPng(png.string(), &s.image, &error)) << error;
    s.cellW = cellW;
    s.cellH = cellH;
    s.columns = columns;
    const int stepX = cellW + kGridMargin, stepY = cellH + kLabelRows + kGridMargin;
    EXPECT_EQ((s.image.width - kGridMargin) % stepX, 0) << png;
    EXPECT_EQ((s.image.height - kGridMargin) % stepY, 0) << png;
    EXPECT_EQ((s.image.width - kGridMargin) / stepX, columns) << png;
    s.rows = (s.image.height - kGridMargin) / stepY;
    return s;
}

// The label band as the host's font draws text under a picture of the cell's width.
host::Image WantLabel(const std::string& text, int cellW, int cellH) {
    host::Image blank;
    blank.Allocate(cellW, cellH);
    const host::Image grid = host::LabelledGrid({&blank}, {text}, 1, true);
    host::Image out;
    out.Allocate(cellW, kLabelRows);
    for (int y = 0; y < kLabelRows; ++y)
        std::copy(grid.Pixel(kGridMargin, kGridMargin + cellH + y),
                  grid.Pixel(kGridMargin, kGridMargin + cellH + y) + cellW * 4, out.Pixel(0, y));
    return out;
}

size_t DifferingPixels(const host::Image& a, const host::Image& b) {
    size_t n = 0;
    for (size_t i = 0; i + 3 < a.rgba.size() && i + 3 < b.rgba.size(); i += 4)
        n += !std::equal(a.rgba.begin() + i, a.rgba.begin() + i + 4, b.rgba.begin() + i);
    return n;
}

std::vector<std::string> FilesIn(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(Gallery, CellsFollowTheKindOfEachParameter) {
    struct Case {
        const char* what;
        host::ParamInfo param;
        std::vector<std::string> texts;
        std::vector<float> values;
    };
    auto number = [](FFUInt32 type, float lo, float hi, float def) {
        host::ParamInfo p;
        p.type = type;
        p.hasRange = true;
        p.min = lo;
        p.max = hi;
        p.defaultValue = def;
        return p;
    };
    host::ParamInfo option;
    option.type = FF_TYPE_OPTION;
    option.options = {{"Olive (clip)", 0.0f}, {"Spring", 1.0f}, {"Frost", 2.0f}};
    host::ParamInfo toggle;
    toggle.type = FF_TYPE_BOOLEAN;
    host::ParamInfo text;
    text.type = FF_TYPE_TEXT;
    host::ParamInfo unbounded = number(FF_TYPE_STANDARD, 0, 0, 0.5f);
    unbounded.hasRange = false;
    const std::vector<Case> cases = {
        {"default inside the range",
         number(FF_TYPE_STANDARD, 0.02f, 0.3f, 0.06f),
         {"0.02", "0.06", "0.113", "0.207", "0.3"},
         {0.02f, 0.06f, 0.02f + 0.28f / 3, 0.02f + 0.56f / 3, 0.3f}},
        {"default at the maximum",
         number(FF_TYPE_STANDARD, 0, 1, 1),
         {"0", "0.333", "0.667", "1"},
         {0.0f, 1.0f / 3, 2.0f / 3, 1.0f}},
        {"default on a third (by its text)",
         number(FF_TYPE_STANDARD, 0, 4, 1.3333f),
         {"0", "1.33", "2.67", "4"},
         {0.0f, 1.3333f, 8.0f / 3, 4.0f}},
        {"a third near the default gives way to it",
         number(FF_TYPE_STANDARD, 0, 1, 0.35f),
         {"0", "0.35", "0.667", "1"},
         {0.0f, 0.35f, 2.0f / 3, 1.0f}},
        {"but not a third an eighth of the range away",
         number(FF_TYPE_STANDARD, 0, 1, 0.2083f),
         {"0", "0.208", "0.333", "0.667", "1"},
         {0.0f, 0.2083f, 1.0f / 3, 2.0f / 3, 1.0f}},
        {"integer", number(FF_TYPE_INTEGER, 0, 10, 5), {"0", "3", "5", "7", "10"}, {0, 3, 5, 7, 10}},
        {"no range: 0 to 1", unbounded, {"0", "0.333", "0.5", "0.667", "1"}, {0.0f, 1.0f / 3, 0.5f, 2.0f / 3, 1.0f}},
        {"option", option, {"Olive (clip)", "Spring", "Frost"}, {0, 1, 2}},
        {"switch", toggle, {"off", "on"}, {0, 1}},
        {"text", text, {}, {}},
    };
    for (const auto& c : cases) {
        const std::vector<host::GalleryCell> cells = host::GalleryCells(c.param);
        ASSERT_EQ(cells.size(), c.texts.size()) << c.what;
        for (size_t i = 0; i < cells.size(); ++i) {
            EXPECT_EQ(cells[i].text, c.texts[i]) << c.what << " cell " << i;
            EXPECT_FLOAT_EQ(cells[i].value, c.values[i]) << c.what << " cell " << i;
        }
    }
    // One row up to six cells, then rows of equal length.
    const std::pair<int, int> columns[] = {{1, 1}, {5, 5}, {6, 6}, {7, 4}, {12, 6}, {13, 5}};
    for (const auto& [count, want] : columns) EXPECT_EQ(host::GalleryColumns(count), want) << count;
    EXPECT_EQ(host::GalleryFileStem("Leaf_Size"), "Leaf_Size");
    EXPECT_EQ(host::GalleryFileStem("Mix/Blend 2"), "Mix_Blend_2");
}

TEST(Gallery, PassthroughStripsShowEachValueLabelled) {
    // The fixture's output is its input times Gain: every cell's picture is known.
    const int w = host::kGalleryWidth, h = host::kGalleryHeight;
    const fs::path dir = Scratch("gallery");
    const host::Image picture = TestPicture(w, h);
    std::string error;
    ASSERT_TRUE(host::WritePng((dir / "in.png").string(), picture, &error)) << error;
    const fs::path out = dir / "out";
    const RunResult r = RunHost({"gallery", QV_PASSTHROUGH_PLUGIN, "--input", (dir / "in.png").string(), "--out",
                                 out.string(), "--frames", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Leak leaves GL state dirty on purpose: the host warns, counts and puts it right.
    EXPECT_EQ(r.out.rfind("ffglhost: wrote 2 of 2 strips (15 cells of 240x135, 2 frames each) and index.md to " +
                              out.string() + " (",
                          0),
              0u)
        << r.out;
    EXPECT_NE(r.err.find("for Leak State = Blend: GL_BLEND is on"), std::string::npos) << r.err;
    EXPECT_EQ(FilesIn(out), (std::vector<std::string>{"Gain.png", "Leak.png", "index.md"}));

    const Strip gain = ReadStrip(out / "Gain.png", w, h, 5);
    ASSERT_EQ(gain.Count(), 5);
    const float gains[] = {0.0f, 2.0f / 3, 1.0f, 4.0f / 3, 2.0f};
    const char* texts[] = {"Gain = 0", "Gain = 0.667", "Gain = 1", "Gain = 1.33", "Gain = 2"};
    host::Image premultiplied = picture;
    host::Premultiply(&premultiplied);
    for (int c = 0; c < 5; ++c) {
        // The input times the cell's gain, over the checkerboard; the GPU rounds once.
        host::Image top = premultiplied;
        for (auto& v : top.rgba) v = static_cast<std::uint8_t>(std::min(255.0f, std::round(v * gains[c])));
        host::Image want = host::Checkerboard(w, h);
        host::CompositeOver(top, &want);
        const host::Image got = gain.Cell(c);
        int worst = 0;
        for (size_t i = 0; i < got.rgba.size(); ++i) worst = std::max(worst, std::abs(got.rgba[i] - want.rgba[i]));
        EXPECT_LE(worst, 1) << texts[c];
        EXPECT_EQ(DifferingPixels(gain.Label(c), WantLabel(texts[c], w, h)), 0u) << texts[c];
    }
    EXPECT_TRUE(gain.Cell(0).rgba == host::Checkerboard(w, h).rgba) << "Gain 0 leaves the background alone";

    // Leak does not change the picture (each cell is a fresh instance, the host puts back the
    // state it leaves): ten equal pictures in two rows, each under its own label.
    const Strip leak = ReadStrip(out / "Leak.png", w, h, 5);
    ASSERT_EQ(leak.Count(), 10);
    const char* labels[] = {"None",     "Blend",       "Program",  "Texture Unit 3", "Active Texture",
                            "Viewport", "Framebuffer", "GL Error", "Depth Mask",     "Array Buffer"};
    for (int c = 0; c < 10; ++c) {
        EXPECT_EQ(DifferingPixels(leak.Cell(c), gain.Cell(2)), 0u) << labels[c];
        EXPECT_EQ(DifferingPixels(leak.Label(c), WantLabel(std::string("Leak State = ") + labels[c], w, h)), 0u)
            << labels[c];
    }

    // Without groups (the fixture does not answer code 50) the parameters are the headings.
    const std::string index = ReadFile(out / "index.md");
    EXPECT_EQ(index.find("Group"), std::string::npos) << index;
    for (const char* line :
         {"# Passthrough: a picture of every parameter\n",
          "\n## Gain\n\n`Gain`, range, 0 to 2, default 1.\n\n![Gain: 0, 0.667, 1, 1.33, 2](Gain.png)\n",
          "\n## Leak State\n\n`Leak`, option, default \"None\". Labels: \"None\", \"Blend\", \"Program\","})
        EXPECT_NE(index.find(line), std::string::npos) << line << "\nin:\n" << index;

    // Base values hold in every strip but the parameter's own; --param draws only those named.
    const fs::path based = dir / "based";
    const RunResult b =
        RunHost({"gallery", QV_PASSTHROUGH_PLUGIN, "--input", (dir / "in.png").string(), "--out", based.string(),
                 "--frames", "1", "--set", "Gain=0", "--param", "Leak State", "--param", "Gain"});
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(FilesIn(based), (std::vector<std::string>{"Gain.png", "Leak.png", "index.md"}));
    const Strip leakAtZero = ReadStrip(based / "Leak.png", w, h, 5);
    for (int c = 0; c < leakAtZero.Count(); ++c)
        EXPECT_TRUE(leakAtZero.Cell(c).rgba == host::Checkerboard(w, h).rgba) << "cell " << c << " at Gain 0";
    const Strip gainAgain = ReadStrip(based / "Gain.png", w, h, 5);
    for (int c = 0; c < 5; ++c) EXPECT_EQ(DifferingPixels(gainAgain.Cell(c), gain.Cell(c)), 0u) << texts[c];
    EXPECT_NE(ReadFile(based / "index.md").find("default, except: `Gain` = 0."), std::string::npos);
    const RunResult one = RunHost(
        {"gallery", QV_PASSTHROUGH_PLUGIN, "--out", (dir / "one").string(), "--frames", "1", "--param", "Gain"});
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(FilesIn(dir / "one"), (std::vector<std::string>{"Gain.png", "index.md"}));
    EXPECT_EQ(one.out, "ffglhost: wrote 1 of 1 strip (5 cells of 240x135, 1 frame each) and index.md to " +
                           (dir / "one").string() + "\n");
    EXPECT_NE(ReadFile(dir / "one" / "index.md").find("drew after 1 frame of `synthetic:dancer`"), std::string::npos);
}

TEST(Gallery, CtrlCStopsAfterTheFrameInProgress) {
    // SIGINT arrives in the second frame of every instance: the first strip's first cell ends
    // there, nothing is written, and the status says the run was cut short.
    const fs::path out = Scratch("gallery-interrupt");
    const RunResult r = RunHost({"gallery", QV_PASSTHROUGH_PLUGIN, "--out", out.string(), "--frames", "3"},
                                "QV_PASSTHROUGH_INTERRUPT_AT_FRAME=1");
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_NE(r.err.find("interrupted; wrote 0 of 2 strips"), std::string::npos) << r.err;
    EXPECT_TRUE(FilesIn(out).empty());
}

TEST(Gallery, StripsAreCutToTheChangeZoomedLoopedAndFreeOfTwins) {
    // A transparent picture with an opaque block: the fixture changes the block alone (at any
    // Gain but 1), so a cropped cell is the block and a margin of a twentieth of the height.
    const int w = host::kGalleryWidth, h = host::kGalleryHeight;
    const fs::path dir = Scratch("gallery-framed");
    host::Image picture;
    picture.Allocate(w, h);
    for (int y = 40; y < 80; ++y)
        for (int x = 100; x < 140; ++x) {
            std::uint8_t* p = picture.Pixel(x, y);
            p[0] = 200;
            p[3] = 255;
        }
    std::string error;
    ASSERT_TRUE(host::WritePng((dir / "block.png").string(), picture, &error)) << error;
    // clang-format off
    const std::vector<std::string> common = {"gallery", QV_PASSTHROUGH_PLUGIN, "--input", (dir / "block.png").string(),
                                             "--frames", "1", "--crop", "--zoom", "2"};
    // clang-format on
    auto run = [&](const std::string& out, std::vector<std::string> more) {
        std::vector<std::string> args = common;
        args.insert(args.end(), {"--out", (dir / out).string()});
        args.insert(args.end(), more.begin(), more.end());
        return RunHost(args);
    };
    const int margin = h / 20, side = (40 + 2 * margin) * 2;
    const RunResult r = run("warn", {"--param", "Gain", "--param", "Leak", "--with", "Gain=0", "--strip-background",
                                     "black", "--loop", "--loop-frames", "3", "--loop-step", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The Leak strip is drawn at Gain 0 (its own --with), over black: every cell is black, and
    // each one after the first is reported as the twin of the one before; so is Gain 2 beside
    // 1.33, both of which turn the block's red to full.
    EXPECT_NE(r.err.find("warning: Leak State = Blend draws the same as Leak State = None\n"), std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find("(10 cells the same as the one before)"), std::string::npos) << r.out;
    EXPECT_EQ(FilesIn(dir / "warn"), (std::vector<std::string>{"Gain.png", "Leak.webp", "index.md"}));
    const Strip gain = ReadStrip(dir / "warn" / "Gain.png", side, side, 5);
    ASSERT_EQ(gain.Count(), 5);
    // Gain 0 leaves the checkerboard, zoomed twice: squares of 32 from the crop's corner.
    const host::Image cell = gain.Cell(0);
    const host::Image board = host::Checkerboard(w, h);
    int wrong = 0;
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x)
            wrong += !std::equal(cell.Pixel(x, y), cell.Pixel(x, y) + 4,
                                 board.Pixel(100 - margin + x / 2, 40 - margin + y / 2));
    EXPECT_EQ(wrong, 0) << "Gain 0 is the checkerboard under the block, zoomed";
    EXPECT_EQ(gain.Cell(2).Pixel(side / 2, side / 2)[0], 200) << "Gain 1 is the block";
    const std::string leak = ReadFile(dir / "warn" / "Leak.webp");
    ASSERT_GT(leak.size(), 30u);
    EXPECT_EQ(leak.substr(0, 4), "RIFF");
    // A WebP (its pictures are all alike here, so the encoder may keep only one of them; the
    // browser test sees the guide's loops move).
    EXPECT_EQ(leak.substr(8, 4), "WEBP");
    const std::string index = ReadFile(dir / "warn" / "index.md");
    for (const char* part :
         {"](Leak.webp)\n\nDrawn with `Gain` = 0, over `black` and a loop.\n", "| Gain | 5 of 104 x 104 |",
          "| Leak State | 10 of 104 x 104 | 0.0 % | 0.0 % | Leak State = Blend "
          "draws the same as Leak State = None; "})
        EXPECT_NE(index.find(part), std::string::npos) << part << "\nin:\n" << index;

    // --drop-twins leaves them out (the default stays); --no-twins refuses them.
    const RunResult dropped = run("drop", {"--param", "Leak", "--with", "Gain=0", "--drop-twins"});
    ASSERT_EQ(dropped.status, 0) << dropped.err;
    EXPECT_NE(ReadFile(dir / "drop" / "index.md").find("![Leak State: None](Leak.png)"), std::string::npos);
    EXPECT_EQ(ReadStrip(dir / "drop" / "Leak.png", side, side, 1).Count(), 1);
    const RunResult refused = run("refuse", {"--param", "Leak", "--with", "Gain=0", "--no-twins"});
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_NE(refused.err.find("Leak State = Blend draws the same as Leak State = None (--no-twins)"),
              std::string::npos)
        << refused.err;
    EXPECT_FALSE(fs::exists(dir / "refuse" / "Leak.png"));
}

// The pictures of an animated WebP: its ANMF chunks, one per picture the encoder kept.
int WebpPictures(const std::string& webp) {
    int pictures = 0;
    for (size_t at = 12; at + 8 <= webp.size();) {
        std::uint32_t size = 0;
        for (int k = 3; k >= 0; --k)
            size = size << 8 | static_cast<unsigned char>(webp[at + 4 + static_cast<size_t>(k)]);
        pictures += webp.compare(at, 4, "ANMF") == 0;
        at += 8 + size + (size & 1);
    }
    return pictures;
}

TEST(Gallery, AStripTakesItsOwnValuesFramesAndLoopLength) {
    // The fixture stamps the host time and the gain it holds into the bottom row of each frame.
    const int w = host::kGalleryWidth, h = host::kGalleryHeight;
    const fs::path dir = Scratch("gallery-own");
    std::string error;
    ASSERT_TRUE(host::WritePng((dir / "in.png").string(), TestPicture(w, h), &error)) << error;
    const RunResult r = RunHost({"gallery",
                                 QV_PASSTHROUGH_PLUGIN,
                                 "--input",
                                 (dir / "in.png").string(),
                                 "--out",
                                 (dir / "out").string(),
                                 "--frames",
                                 "2",
                                 "--loop-frames",
                                 "5",
                                 "--param",
                                 "Gain",
                                 "--strip-values",
                                 "0.5,2,1",
                                 "--strip-frames",
                                 "5",
                                 "--param",
                                 "Leak",
                                 "--strip-values",
                                 "None",
                                 "--strip-loop-frames",
                                 "3",
                                 "--strip-loop-step",
                                 "2"},
                                "QV_PASSTHROUGH_CLOCK=1");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("(4 cells of 240x135, 2 frames each or as many as their strip says)"), std::string::npos)
        << r.out;
    // Gain: the given values in the given order, each cell the fifth frame (time 4 / 30 s).
    const Strip gain = ReadStrip(dir / "out" / "Gain.png", w, h, 3);
    ASSERT_EQ(gain.Count(), 3);
    const float gains[] = {0.5f, 2.0f, 1.0f};
    const char* texts[] = {"Gain = 0.5", "Gain = 2", "Gain = 1"};
    for (int c = 0; c < 3; ++c) {
        const host::Image cell = gain.Cell(c);
        unsigned char bytes[24];
        for (int px = 0; px < 8; ++px) std::copy(cell.Pixel(px, h - 1), cell.Pixel(px, h - 1) + 3, bytes + 3 * px);
        double time = -1.0;
        float value = -1.0f;
        std::memcpy(&time, bytes, 8);
        std::memcpy(&value, bytes + 19, 4);
        EXPECT_EQ(time, 4 / 30.0) << texts[c];
        EXPECT_EQ(value, gains[c]) << texts[c];
        EXPECT_EQ(DifferingPixels(gain.Label(c), WantLabel(texts[c], w, h)), 0u) << texts[c];
    }
    // Leak: one cell, a loop of its own three pictures (each stamped with its own time) rather
    // than the gallery's five.
    EXPECT_EQ(WebpPictures(ReadFile(dir / "out" / "Leak.webp")), 3);
    const std::string index = ReadFile(dir / "out" / "index.md");
    for (const char* part : {"drew after 2 frames (or as many as its strip says) of",
                             "5 pictures, 3 frames apart, or as long as its strip says.",
                             "![Gain: 0.5, 2, 1](Gain.png)\n\nDrawn after 5 frames.\n",
                             "![Leak State: None](Leak.webp)\n\nDrawn with a loop of 3 pictures, 2 frames apart.\n"})
        EXPECT_NE(index.find(part), std::string::npos) << part << "\nin:\n" << index;
}

TEST(Gallery, UserErrorsAreOneLineExitTwo) {
    const fs::path dir = Scratch("gallery-errors");
    std::ofstream(dir / "file") << "not a folder";
    const std::string plugin = QV_PASSTHROUGH_PLUGIN;
    struct Case {
        std::vector<std::string> args;
        std::string mentions;
    };
    const std::vector<Case> cases = {
        {{"gallery", plugin}, "gallery needs --out DIR"},
        {{"gallery", plugin, "--out", (dir / "file").string()}, "it is a file"},
        {{"gallery", plugin, "--out", (dir / "o").string(), "--param", "Brightness"},
         "unknown parameter \"Brightness\" (valid: Gain, Leak State)"},
        {{"gallery", plugin, "--out", (dir / "o").string(), "--set", "Gain=3"}, "Gain=3 is out of range (0 to 2)"},
        {{"gallery", plugin, "--out", (dir / "o").string(), "--set", "Leak=Sideways"},
         "\"Sideways\" is not an option of Leak"},
        {{"gallery", plugin, "--out", (dir / "o").string(), "--input", (dir / "missing.png").string()},
         "does not exist"},
        {{"gallery", plugin, "--out", (dir / "o").string(), "--size", "0x9"}, "bad size \"0x9\""},
        {{"gallery", plugin, "--out", (dir / "o").string(), "--pad", "2"}, "unknown option \"--pad\""},
        {{"gallery", plugin, "--out", (dir / "o").string(), "--size", "1920x1080", "--frames", "200"},
         "200 frames of 1920x1080 are too many for a gallery"},
        {{"gallery", (dir / "none.so").string(), "--out", (dir / "o").string()}, "does not exist"},
        {{"gallery", plugin, "--out", (dir / "o").string(), "--with", "Gain=0"},
         "--with belongs after the --param it is for"},
        {{"gallery", plugin, "--out", (dir / "o").string(), "--loop"}, "--loop belongs after the --param it is for"},
        {{"gallery", plugin, "--out", (dir / "o").string(), "--param", "Gain", "--with", "Gain=9"},
         "Gain=9 is out of range (0 to 2)"},
        {{"gallery", plugin, "--out", (dir / "o").string(), "--param", "Gain", "--strip-background", "pink"},
         "bad background \"pink\""},
        {{"gallery", plugin, "--out", (dir / "o").string(), "--zoom", "9"}, "bad zoom \"9\" (1 to 8)"},
        {{"gallery", plugin, "--out", (dir / "o").string(), "--strip-values", "0,1"},
         "--strip-values belongs after the --param it is for"},
        {{"gallery", plugin, "--out", (dir / "o").string(), "--param", "Gain", "--strip-values", "0,,1"},
         "bad --strip-values \"0,,1\""},
        {{"gallery", plugin, "--out", (dir / "o").string(), "--param", "Gain", "--strip-values", "0,3"},
         "Gain=3 is out of range (0 to 2)"},
        {{"gallery", plugin, "--out", (dir / "o").string(), "--param", "Leak", "--strip-values", "None,Sideways"},
         "\"Sideways\" is not an option of Leak"},
        {{"gallery", plugin, "--out", (dir / "o").string(), "--strip-frames", "9"},
         "--strip-frames belongs after the --param it is for"},
        {{"gallery", plugin, "--out", (dir / "o").string(), "--param", "Gain", "--strip-loop-frames", "1"},
         "bad loop length \"1\" (2 to 240 pictures)"},
        {{"gallery", plugin, "--out", (dir / "o").string(), "--param", "Gain", "--strip-loop-step", "0"},
         "bad loop step \"0\" (1 to 60 frames)"},
    };
    for (const auto& c : cases) {
        const RunResult r = RunHost(c.args);
        EXPECT_EQ(r.status, 2) << c.mentions << "\n" << r.err;
        EXPECT_EQ(r.ErrLines().size(), 1u) << r.err;
        EXPECT_NE(r.err.find(c.mentions), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir / "o" / "index.md")) << c.mentions;
    }
}

#ifdef QV_QELVERDANE
TEST(Gallery, QelVerdaneStripsChangeFromCellToCell) {
    const int w = host::kGalleryWidth, h = host::kGalleryHeight;
    const fs::path out = Scratch("gallery-verdane");
    const RunResult r = RunHost({"gallery", QV_QELVERDANE, "--out", out.string(), "--frames", "8", "--param", "Palette",
                                 "--param", "Leaf_Size", "--param", "Ink", "--param", "Render_Scale"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Each group is a heading over its parameters, once, where the group begins.
    const std::string index = ReadFile(out / "index.md");
    for (const char* part :
         {"\n## Group: Leaves\n\n### Palette\n\n`Palette`, option,", "\n### Leaf Size\n\n`Leaf_Size`",
          "`Leaf_Size`, range, 0.02 to 0.3, default 0.06.\n\n![Leaf Size: 0.02, 0.06, 0.113, 0.207, "
          "0.3](Leaf_Size.png)\n\n### Ink\n",
          "](Ink.png)\n\n## Group: Output\n\n### Render Scale\n\n`Render_Scale`, option,"})
        EXPECT_NE(index.find(part), std::string::npos) << part << "\nin:\n" << index;
    EXPECT_EQ(index.find("## Group: Leaves"), index.rfind("## Group: Leaves")) << index;
    struct Want {
        const char* file;
        std::vector<std::string> labels;
    };
    const Want wants[] = {
        {"Palette.png",
         {"Palette = Olive (clip)", "Palette = Spring", "Palette = Autumn", "Palette = Tropical", "Palette = Frost",
          "Palette = Neon Jungle"}},
        {"Leaf_Size.png",
         {"Leaf Size = 0.02", "Leaf Size = 0.06", "Leaf Size = 0.113", "Leaf Size = 0.207", "Leaf Size = 0.3"}},
        {"Ink.png", {"Ink = 0", "Ink = 0.35", "Ink = 0.667", "Ink = 1"}},
    };
    for (const auto& want : wants) {
        const int count = static_cast<int>(want.labels.size());
        const Strip strip = ReadStrip(out / want.file, w, h, count);
        ASSERT_EQ(strip.Count(), count) << want.file;
        for (int c = 0; c < count; ++c) {
            EXPECT_EQ(DifferingPixels(strip.Label(c), WantLabel(want.labels[static_cast<size_t>(c)], w, h)), 0u)
                << want.labels[static_cast<size_t>(c)];
            // The leaves cover a figure of a few thousand pixels: a neighbour at another
            // value must show it in at least a few dozen.
            if (c > 0) {
                EXPECT_GT(DifferingPixels(strip.Cell(c), strip.Cell(c - 1)), 50u)
                    << want.labels[static_cast<size_t>(c - 1)] << " against " << want.labels[static_cast<size_t>(c)];
            }
        }
    }
}

TEST(Gallery, TheGuidesPicturesAreMadeAgainBitForBit) {
    // A strip of docs/gallery drawn again as ./run gallery draws it: the demo clock makes the
    // same frames, the PNG writer the same bytes.
    const fs::path out = Scratch("gallery-again");
    // A still and a loop, with the framing and loop settings of ./run's gallery_draw.
    const RunResult r = RunHost({"gallery", QV_QELVERDANE, "--out",   out.string(),     "--size", "512x288",
                                 "--crop",  "--zoom",      "2",       "--columns",      "2",      "--loop-frames",
                                 "12",      "--loop-step", "4",       "--loop-quality", "40",     "--drop-twins",
                                 "--param", "Scope",       "--param", "Inertia",        "--loop"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* file : {"Scope.png", "Inertia.webp"}) {
        const std::string kept = ReadFile(fs::path(QV_SOURCE_DIR) / "docs" / "gallery" / file);
        ASSERT_FALSE(kept.empty()) << file;
        EXPECT_TRUE(ReadFile(out / file) == kept) << "docs/gallery/" << file << " differs from a new drawing";
    }
}
#endif

// ---- Version ------------------------------------------------------------------------------

TEST(HostTool, VersionIsTheProjectVersion) {
    // Written once, in the project() line of CMakeLists.txt: ffglhost prints it whole and the
    // plug-in's identity carries its major and minor number.
    const std::string cmake = ReadFile(fs::path(QV_SOURCE_DIR) / "CMakeLists.txt");
    const std::string lead = "project(QelVerdane VERSION ";
    const size_t at = cmake.find(lead);
    ASSERT_NE(at, std::string::npos);
    int major = -1, minor = -1, patch = -1;
    ASSERT_EQ(std::sscanf(cmake.c_str() + at + lead.size(), "%d.%d.%d", &major, &minor, &patch), 3);
    const std::string version = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    const RunResult r = RunHost({"--version"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "ffglhost (Qel Verdane) " + version + "\n");
#ifdef QV_QELVERDANE
    const RunResult info = RunHost({"info", QV_QELVERDANE});
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("\nVersion:         " + std::to_string(major) + "." + std::to_string(minor) + "\n"),
              std::string::npos)
        << info.out;
#endif
}

// ---- Benchmark ----------------------------------------------------------------------------

TEST(HostTool, BenchPrintsMedianPercentileRatioAndPassMeans) {
    const RunResult r =
        RunHost({"bench", QV_PASSTHROUGH_PLUGIN, "--size", "32x16", "--frames", "8"}, "QV_PASSTHROUGH_PASS_LINES=1");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "") << "the captured pass lines are not passed on";
    double median = -1, p95 = -1, baseMedian = -1, baseP95 = -1, ratio = -1, copy = -1, wait = -1;
    int reports = 0;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        std::sscanf(line.c_str(), "plugin ms: median %lf p95 %lf", &median, &p95);
        std::sscanf(line.c_str(), "baseline ms: median %lf p95 %lf", &baseMedian, &baseP95);
        std::sscanf(line.c_str(), "ratio: %lf", &ratio);
        std::sscanf(line.c_str(), "passes ms (mean of %d reports): copy %lf wait %lf", &reports, &copy, &wait);
    }
    EXPECT_NE(r.out.find("size: 32x16"), std::string::npos) << r.out;
    EXPECT_GT(median, 0.0) << r.out;
    EXPECT_GE(p95, median);
    EXPECT_GT(baseMedian, 0.0);
    EXPECT_GE(baseP95, baseMedian);
    EXPECT_NEAR(ratio, median / baseMedian, 0.05 + 0.05 * ratio);
    // One line per frame with stage values 1..8 and 2..16.
    EXPECT_EQ(reports, 8);
    EXPECT_DOUBLE_EQ(copy, 4.5);
    EXPECT_DOUBLE_EQ(wait, 9.0);
}

// A layer added halfway: whole host frames of every layer, the longest around the addition
// against the steady frame of all layers after it; bad values are one line and status 2.
TEST(HostTool, BenchAddLayerComparesTheFramesAroundTheAdditionWithTheSteadyOnes) {
    const RunResult r =
        RunHost({"bench", QV_PASSTHROUGH_PLUGIN, "--size", "32x16", "--frames", "26", "--add-layer", "--layers", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("add-layer: 2 layers running, one more instantiated in frame 13 of 26"), std::string::npos)
        << r.out;
    double before = -1, longest = -1, instantiate = -1, after = -1, ratio = -1;
    int at = -1, first = -1, last = -1, beforeLayers = 0, afterLayers = 0;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        int layers = 0;
        double median = -1;
        if (std::sscanf(line.c_str(), "steady ms (%d layers): median %lf", &layers, &median) == 2) {
            if (beforeLayers == 0) {
                beforeLayers = layers;
                before = median;
            } else {
                afterLayers = layers;
                after = median;
            }
        }
        std::sscanf(line.c_str(), "addition ms: longest %lf in frame %d (instantiate %lf), frames %d to %d", &longest,
                    &at, &instantiate, &first, &last);
        std::sscanf(line.c_str(), "add-layer ratio: %lf", &ratio);
    }
    EXPECT_EQ(beforeLayers, 2);
    EXPECT_EQ(afterLayers, 3);
    EXPECT_GT(before, 0.0) << r.out;
    EXPECT_GT(after, 0.0) << r.out;
    EXPECT_GE(longest, instantiate) << "the frame of the addition holds its instantiation";
    EXPECT_EQ(first, 13);
    EXPECT_GT(last, first);
    EXPECT_GE(at, first);
    EXPECT_LE(at, last);
    EXPECT_NEAR(ratio, longest / after, 0.01 + 0.01 * ratio);

    const std::vector<std::pair<std::vector<std::string>, std::string>> bad = {
        {{"--layers", "3"}, "bench takes --layers only with --add-layer"},
        {{"--add-layer", "--layers", "16"}, "bad layer count \"16\" (1 to 15 with --add-layer)"},
        {{"--add-layer", "--layers", "0"}, "bad layer count \"0\""},
        {{"--add-layer", "--frames", "10"}, "bench --add-layer needs at least 26 frames"},
    };
    for (const auto& [args, mentions] : bad) {
        std::vector<std::string> all = {"bench", QV_PASSTHROUGH_PLUGIN, "--size", "32x16"};
        all.insert(all.end(), args.begin(), args.end());
        const RunResult e = RunHost(all);
        EXPECT_EQ(e.status, 2) << mentions << "\n" << e.err;
        EXPECT_EQ(e.ErrLines().size(), 1u) << e.err;
        EXPECT_NE(e.err.find(mentions), std::string::npos) << e.err;
        EXPECT_EQ(e.out, "");
    }
}

}  // namespace
