// A long strict run of the real plug-in: ffglhost drives QelVerdane.so for several hundred
// frames at small sizes, switching every option of the render scale, scope, mask source and
// motion mode, turning debris on and off and resizing the output, and checks the GL state
// contract (and the GL error flag) after every instantiate, resize, process and de-instantiate.
#include "host/Image.h"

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
    {"Motion_Mode=Motion", 0.3},        {"Render_Scale=Full", 0.5},
    {"Scope=Full Frame", 1.0},          {"Render_Scale=75%", 1.5},
    {"Mask_Source=Luma Key", 2.0},      {"Render_Scale=50%", 2.5},
    {"Scope=Person", 3.0},              {"Render_Scale=Auto", 3.5},
    {"Mask_Source=Alpha (Kelmatte)", 4.0}, {"Motion_Mode=No Motion", 4.5},
    {"Material=Sparks", 5.0},           {"Render_Scale=50%", 5.5},
    {"Scope=Full Frame", 6.0},          {"Mask_Source=Luma Key", 6.5},
    {"Motion_Mode=Motion", 7.0},        {"Material=Auto", 7.2},
    {"Render_Scale=75%", 7.5},          {"Scope=Person", 8.0},
    {"Render_Scale=Full", 8.5},         {"Mask_Source=Alpha (Kelmatte)", 9.0},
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
    std::vector<std::string> args = {"render", QV_QELVERDANE, "--out", frames.string(), "--size",
                                     std::to_string(kFirstWidth) + "x" + std::to_string(kFirstHeight), "--frames",
                                     std::to_string(kFrames), "--fps", Seconds(kFps), "--set", "Debris=0.8",
                                     "--strict"};
    for (const auto& s : kSets) args.insert(args.end(), {"--set", std::string(s.value) + "@" + Seconds(s.seconds)});
    for (const auto& r : kResizes)
        args.insert(args.end(), {"--resize", std::to_string(r.width) + "x" + std::to_string(r.height) + "@" +
                                                 Seconds(r.seconds)});

    const RunResult r = RunHost(dir, args);
    ASSERT_EQ(r.status, 0) << r.err;
    // Any broken state, pending GL error or object left alive is a line on stderr.
    EXPECT_EQ(r.err.find("contract broken"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
    // The plug-in writes nothing to stdout: the host's summary is its only line.
    const std::string summary = "ffglhost: wrote 300 frames of 64x36 to " + frames.string() +
                                " (resized 6 times, last to 64x36)\n";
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
