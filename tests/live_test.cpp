// ffglhost live on a virtual X display: the real window is driven with real key events
// (xdotool) and photographed (xwd, decoded by ffmpeg); what it shows is checked against what
// the keys asked for. Qel Verdane runs on the synthetic dancer in a small window, as llvmpipe
// renders only a few frames a second.
#include "host/media/Composite.h"
#include "host/media/Image.h"
#include "host/live/LiveControls.h"
#include "host/media/SyntheticDancer.h"

#include "tests/support/RunCommand.h"
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::RunResult;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWidth = 320, kHeight = 180;
// llvmpipe on a busy machine: the first frame compiles every shader.
constexpr double kFrameTimeout = 120.0;

fs::path Scratch(const std::string& name) {
    const fs::path dir = fs::path(QV_BINARY_DIR) / "live_test_scratch" / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

bool OnPath(const std::string& program) {
    return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// A child process started with fork and exec, in a folder, with stdout and stderr in files.
class Child {
public:
    bool Start(const fs::path& dir, const std::vector<std::string>& argv, const std::string& display,
               const char* env = nullptr) {
        dir_ = dir;
        pid_ = fork();
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            if (chdir(dir.c_str()) != 0) _exit(126);
            const int out = open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int in = open("/dev/null", O_RDONLY);
            if (out < 0 || err < 0 || in < 0) _exit(126);
            dup2(in, 0);
            dup2(out, 1);
            dup2(err, 2);
            if (display.empty())
                unsetenv("DISPLAY");
            else
                setenv("DISPLAY", display.c_str(), 1);
            if (env) setenv(env, "1", 1);
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        return true;
    }
    // The exit status, or -1 when it did not end within seconds (then it is killed).
    bool Running() { return pid_ > 0 && waitpid(pid_, &status_, WNOHANG) == 0; }
    int Wait(double seconds) {
        const auto end = Clock::now() + std::chrono::duration<double>(seconds);
        while (pid_ > 0) {
            int raw = 0;
            const pid_t got = waitpid(pid_, &raw, WNOHANG);
            if (got == pid_ || got < 0) {
                // Reaped here, or already by Running().
                if (got < 0) raw = status_;
                pid_ = -1;
                return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
            }
            if (Clock::now() > end) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        Stop();
        return -1;
    }
    void Stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    std::string Out() const { return ReadFile(dir_ / "stdout.txt"); }
    std::string Err() const { return ReadFile(dir_ / "stderr.txt"); }
    ~Child() { Stop(); }

private:
    pid_t pid_ = -1;
    int status_ = 0;
    fs::path dir_;
};

// One virtual X server for the whole suite. Its display number is picked from this process's
// id, away from the low numbers other servers on the machine take, and the server is
// recognised by its unusual screen size: a client that reached another server would see a
// different one.
constexpr const char* kScreen = "643x487x24";
constexpr const char* kScreenGeometry = "643 487";

class VirtualDisplay : public ::testing::Environment {
public:
    static std::string Name() { return name_; }
    void SetUp() override {
        for (int attempt = 0; attempt < 20 && name_.empty(); ++attempt) {
            const std::string display = ":" + std::to_string(200 + (getpid() * 7 + attempt * 13) % 700);
            if (Start(display) && Geometry(display) == kScreenGeometry)
                name_ = display;
            else
                Stop();
        }
    }
    void TearDown() override { Stop(); }

private:
    // Starts Xvfb on display and waits until it accepts connections (it writes its number).
    bool Start(const std::string& display) {
        int fds[2];
        if (pipe(fds) != 0) return false;
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            const std::string fd = std::to_string(fds[1]);
            const int quiet = open("/dev/null", O_WRONLY);
            dup2(quiet, 1);
            dup2(quiet, 2);
            execlp("Xvfb", "Xvfb", display.c_str(), "-displayfd", fd.c_str(), "-screen", "0", kScreen, "-nolisten",
                   "tcp", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        char buf[16] = {};
        const ssize_t n = read(fds[0], buf, sizeof buf - 1);
        close(fds[0]);
        return n > 0;
    }
    void Stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }
    static std::string Geometry(const std::string& display) {
        const RunResult r = testsupport::RunCommand(fs::path(QV_BINARY_DIR) / "live_test_scratch", "xdotool",
                                                    {"getdisplaygeometry"}, "DISPLAY=" + display);
        return r.status == 0 ? r.out.substr(0, r.out.find('\n')) : "";
    }

    static inline std::string name_;
    pid_t pid_ = -1;
};

RunResult X(const fs::path& dir, const std::string& program, const std::vector<std::string>& args) {
    return testsupport::RunCommand(dir / "x", program, args, "DISPLAY=" + VirtualDisplay::Name());
}

// The window's content as the X server holds it.
bool Screenshot(const fs::path& dir, const std::string& window, host::Image* out) {
    const fs::path xwd = dir / "shot.xwd", png = dir / "shot.png";
    if (X(dir, "xwd", {"-silent", "-id", window, "-out", xwd.string()}).status != 0) return false;
    fs::remove(png);
    if (testsupport::RunCommand(dir / "x", "ffmpeg", {"-loglevel", "error", "-y", "-i", xwd.string(), png.string()})
            .status != 0)
        return false;
    std::string error;
    return host::ReadPng(png.string(), out, &error);
}

bool SameColours(const host::Image& a, const host::Image& b) {
    if (a.width != b.width || a.height != b.height) return false;
    for (size_t i = 0; i < a.rgba.size(); i += 4)
        if (a.rgba[i] != b.rgba[i] || a.rgba[i + 1] != b.rgba[i + 1] || a.rgba[i + 2] != b.rgba[i + 2]) return false;
    return true;
}

// Pixels of foliage (green at least as strong as red, well above blue: olive to leaf green)
// and of ice (blue above red and at least green).
struct Hues {
    int green = 0, blue = 0;
};
Hues CountHues(const host::Image& img) {
    Hues h;
    for (size_t i = 0; i < img.rgba.size(); i += 4) {
        const int r = img.rgba[i], g = img.rgba[i + 1], b = img.rgba[i + 2];
        if (g >= r && g > b + 24) ++h.green;
        if (b > r + 16 && b >= g) ++h.blue;
    }
    return h;
}

// Rows (top to bottom) holding the overlay's highlight colour.
std::vector<int> HighlightedRows(const host::Image& img) {
    std::vector<int> rows;
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x) {
            const std::uint8_t* p = img.Pixel(x, y);
            if (p[0] == host::kOverlaySelected[0] && p[1] == host::kOverlaySelected[1] &&
                p[2] == host::kOverlaySelected[2]) {
                rows.push_back(y);
                break;
            }
        }
    return rows;
}

// Whether line `line` of an overlay drawn at this scale reads `text` in the colour rgb: the
// glyphs DrawText makes of it where the line starts, and no other pixel of that colour there.
bool OverlayLineReads(const host::Image& img, int line, int scale, const std::string& text, const std::uint8_t rgb[3]) {
    const int top = host::kOverlayMargin + line * host::OverlayLineHeight(scale);
    host::Image want;
    want.Allocate(img.width, img.height);
    const int width = host::DrawText(&want, host::kOverlayMargin, top, text, scale, rgb);
    for (int y = top; y < top + 5 * scale && y < img.height; ++y)
        for (int x = 0; x < host::kOverlayMargin + width && x < img.width; ++x) {
            const std::uint8_t* p = img.Pixel(x, y);
            const bool got = p[0] == rgb[0] && p[1] == rgb[1] && p[2] == rgb[2];
            if (got != (want.Pixel(x, y)[3] == 255)) return false;
        }
    return true;
}

class LiveWindow : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"Xvfb", "xdotool", "xwd", "ffmpeg"})
            ASSERT_TRUE(OnPath(tool)) << tool << " is missing (./run setup installs it)";
        ASSERT_FALSE(VirtualDisplay::Name().empty()) << "Xvfb did not start";
    }

    // Starts the live window and waits for it to be mapped.
    void Open(const std::string& name, const std::vector<std::string>& extra = {}, const char* plugin = QV_QELVERDANE,
              const char* env = nullptr) {
        dir_ = Scratch(name);
        std::vector<std::string> argv = {QV_FFGLHOST, "live", plugin, "--size",
                                         std::to_string(kWidth) + "x" + std::to_string(kHeight)};
        argv.insert(argv.end(), extra.begin(), extra.end());
        ASSERT_TRUE(live_.Start(dir_, argv, VirtualDisplay::Name(), env));
        // xdotool's search stops with an X error now and then when another window comes or
        // goes while it looks (the server of these tests is shared): it is asked again.
        RunResult found;
        for (int attempt = 0; attempt < 5; ++attempt) {
            found = X(dir_, "xdotool", {"search", "--sync", "--onlyvisible", "--name", "^ffglhost live"});
            if (found.status == 0 || !live_.Running()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        ASSERT_EQ(found.status, 0) << found.err << live_.Err();
        window_ = found.out.substr(0, found.out.find('\n'));
        ASSERT_EQ(X(dir_, "xdotool", {"windowfocus", "--sync", window_}).status, 0);
    }

    void Keys(const std::vector<std::string>& keys) {
        // Through the X test extension to the focused window, as a keyboard would.
        std::vector<std::string> args = {"key", "--delay", "20"};
        args.insert(args.end(), keys.begin(), keys.end());
        ASSERT_EQ(X(dir_, "xdotool", args).status, 0);
    }

    // Presses S (after the given keys) and returns the PNG the window saved: the first frame
    // drawn after the keys, and what the window showed when it was saved.
    host::Image Save(const std::vector<std::string>& keys = {}) {
        std::vector<std::string> all = keys;
        all.push_back("s");
        const std::string name =
            "ffglhost-live-" + std::string(5 - std::to_string(saves_).size(), '0') + std::to_string(saves_) + ".png";
        ++saves_;
        Keys(all);
        const auto end = Clock::now() + std::chrono::duration<double>(kFrameTimeout);
        while (live_.Out().find("saved " + name) == std::string::npos && live_.Running() && Clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        host::Image img;
        std::string error;
        EXPECT_TRUE(host::ReadPng((dir_ / name).string(), &img, &error)) << error << "\n" << live_.Err();
        return img;
    }

    int Escape() {
        Keys({"Escape"});
        return live_.Wait(kFrameTimeout);
    }

    fs::path dir_;
    Child live_;
    std::string window_;
    int saves_ = 0;
};

TEST_F(LiveWindow, LeavesGrowOverTheFigureAndPaletteKeysRecolourThem) {
    Open("palette", {"--background", "black"});
    const host::Image olive = Save();
    ASSERT_EQ(olive.width, kWidth);
    ASSERT_EQ(olive.height, kHeight);
    // The dancer alone has no green: green pixels are leaves the plug-in grew over it.
    for (int frame : {0, 15, 45}) {
        const Hues dancer = CountHues(host::RenderDancer(kWidth, kHeight, frame, 30.0));
        EXPECT_EQ(dancer.green, 0) << "frame " << frame;
    }
    const Hues oliveHues = CountHues(olive);
    EXPECT_GT(oliveHues.green, kWidth * kHeight / 100) << "no leaves in the window";
    // Palette is selected first: Right steps to Spring, the number key 4 picks Frost.
    const host::Image frost = Save({"4"});
    const Hues frostHues = CountHues(frost);
    EXPECT_LT(frostHues.green, oliveHues.green / 4) << "Frost still shows Olive's greens";
    EXPECT_GT(frostHues.blue, oliveHues.blue + kWidth * kHeight / 200) << "Frost shows no blue";
    // R puts the defaults back: the greens return.
    const Hues reset = CountHues(Save({"r"}));
    EXPECT_GT(reset.green, oliveHues.green / 2);
    EXPECT_EQ(Escape(), 0) << live_.Err();
}

TEST_F(LiveWindow, OverlayHighlightsTheSelectedParameterAndSaveEqualsTheWindow) {
    Open("overlay", {"--background", "black"});
    // Without H the picture has no overlay.
    EXPECT_TRUE(HighlightedRows(Save()).empty());
    const host::Image palette = Save({"h"});
    const host::Image leafSize = Save({"Down"});
    const int lines = 31;  // the header, Qel Verdane's 7 group headings and its 23 parameters
    const int scale = host::OverlayScale(lines, kHeight), pitch = host::OverlayLineHeight(scale);
    // The highlighted line is the selected parameter's: under the header and the heading of
    // its group, the third line, then the fourth.
    for (const auto& [picture, line] : {std::pair<const host::Image*, int>{&palette, 2}, {&leafSize, 3}}) {
        const std::vector<int> rows = HighlightedRows(*picture);
        ASSERT_FALSE(rows.empty()) << "nothing highlighted on line " << line;
        EXPECT_EQ(rows.front(), host::kOverlayMargin + line * pitch);
        EXPECT_EQ(rows.back(), host::kOverlayMargin + line * pitch + 5 * scale - 1);
    }
    // It reads "> LEAF SIZE" in the highlight colour, under the heading LEAVES.
    EXPECT_TRUE(OverlayLineReads(leafSize, 3, scale, "> Leaf Size", host::kOverlaySelected));
    EXPECT_TRUE(OverlayLineReads(leafSize, 1, scale, "Leaves", host::kOverlayHeading));

    // S saves what the window shows. The picture moves on with the clock, so the window is
    // photographed right after a save, a few times, and must match it at least once exactly.
    bool matched = false;
    for (int attempt = 0; attempt < 5 && !matched; ++attempt) {
        const host::Image saved = Save();
        host::Image shot;
        ASSERT_TRUE(Screenshot(dir_, window_, &shot));
        matched = SameColours(saved, shot);
    }
    EXPECT_TRUE(matched) << "no saved PNG equals the window's content";
    EXPECT_EQ(Escape(), 0) << live_.Err();
}

TEST_F(LiveWindow, ResizeReachesThePluginAndEscEndsCleanly) {
    Open("resize", {"--background", "black", "--strict"});
    ASSERT_EQ(Save().width, kWidth);
    ASSERT_EQ(X(dir_, "xdotool", {"windowsize", "--sync", window_, "240", "136"}).status, 0);
    // The frames after the resize are drawn at the window's new size, leaves and all: the
    // plug-in heard the new viewport (code 23) before it drew into the new framebuffer.
    host::Image resized;
    for (int attempt = 0; attempt < 5 && resized.width != 240; ++attempt) resized = Save();
    ASSERT_EQ(resized.width, 240);
    ASSERT_EQ(resized.height, 136);
    EXPECT_GT(CountHues(resized).green, 240 * 136 / 100);
    host::Image shot;
    ASSERT_TRUE(Screenshot(dir_, window_, &shot));
    EXPECT_EQ(shot.width, 240);

    // The frame rate is reported every 2 s: on a fast machine the steps above take less.
    std::this_thread::sleep_for(std::chrono::milliseconds(2600));
    // Esc, a real key event: the instance goes (code 19), nothing of it is left, status 0.
    EXPECT_EQ(Escape(), 0) << live_.Err();
    const std::string err = live_.Err();
    EXPECT_EQ(err.find("warning"), std::string::npos) << err;
    EXPECT_EQ(err.find("GL objects still alive"), std::string::npos) << err;
    EXPECT_NE(live_.Out().find("showed "), std::string::npos) << live_.Out();
    // The frame rate is printed while it runs.
    EXPECT_NE(err.find(" fps, the plug-in "), std::string::npos) << err;
}

// What reached the plug-in before a frame, as the passthrough fixture stamps it into the
// bottom row of its output.
struct Stamp {
    double time = 0.0;
    float bpm = 0.0f;
    int timeCalls = 0, beatCalls = 0, resizes = 0;
    std::uint16_t viewport[2] = {0, 0};
};
Stamp ReadStamp(const host::Image& img) {
    unsigned char bytes[30];
    for (int px = 0; px < 10; ++px)
        std::copy(img.Pixel(px, img.height - 1), img.Pixel(px, img.height - 1) + 3, bytes + 3 * px);
    Stamp s;
    std::memcpy(&s.time, bytes, 8);
    std::memcpy(&s.bpm, bytes + 8, 4);
    s.timeCalls = bytes[16];
    s.beatCalls = bytes[17];
    s.resizes = bytes[23];
    std::memcpy(s.viewport, bytes + 24, 4);
    return s;
}

TEST_F(LiveWindow, WallClockTimeBeatAndTheResizedViewportReachThePlugin) {
    Open("clock", {"--bpm", "128", "--background", "black"}, QV_PASSTHROUGH_PLUGIN, "QV_PASSTHROUGH_CLOCK");
    const auto before = Clock::now();
    const Stamp first = ReadStamp(Save());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const Stamp second = ReadStamp(Save());
    const double wall = std::chrono::duration<double>(Clock::now() - before).count();
    // Every frame gets one time and one beat call; the time is the wall clock's.
    for (const Stamp& s : {first, second}) {
        EXPECT_EQ(s.timeCalls, 1);
        EXPECT_EQ(s.beatCalls, 1);
        EXPECT_FLOAT_EQ(s.bpm, 128.0f);
        EXPECT_EQ(s.viewport[0], kWidth);
        EXPECT_EQ(s.viewport[1], kHeight);
    }
    EXPECT_GE(second.time - first.time, 0.5);
    EXPECT_LE(second.time - first.time, wall);

    ASSERT_EQ(X(dir_, "xdotool", {"windowsize", "--sync", window_, "240", "136"}).status, 0);
    host::Image resized;
    for (int attempt = 0; attempt < 5 && resized.width != 240; ++attempt) resized = Save();
    ASSERT_EQ(resized.width, 240);
    const Stamp after = ReadStamp(resized);
    EXPECT_EQ(after.viewport[0], 240);
    EXPECT_EQ(after.viewport[1], 136);
    EXPECT_EQ(Escape(), 0) << live_.Err();
    EXPECT_EQ(live_.Err().find("warning"), std::string::npos) << live_.Err();
}

// The passthrough fixture draws its input: what the window shows is the input frame itself.
TEST_F(LiveWindow, SpacePausesTheInputAndBStepsTheBackground) {
    Open("pause", {"--background", "black"}, QV_PASSTHROUGH_PLUGIN);
    const host::Image first = Save({"space"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const host::Image paused = Save();
    EXPECT_TRUE(SameColours(first, paused)) << "the input moved while paused";
    // The corner is outside the dancer: transparent, so it shows the background.
    const host::Image white = Save({"b"});
    const std::uint8_t* corner = white.Pixel(kWidth - 1, 0);
    EXPECT_EQ(corner[0] + corner[1] + corner[2], 3 * 255) << "B did not step black to white";
    EXPECT_EQ(paused.Pixel(kWidth - 1, 0)[0], 0);
    const host::Image again = Save({"space"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(SameColours(again, Save())) << "the input stood still after a second Space";
    EXPECT_EQ(Escape(), 0) << live_.Err();
}

// The keys' effect on the values the host holds, on a small table of one parameter of each kind.
TEST(LiveControls, KeysStepEachKindOfParameterWithinItsBounds) {
    host::PluginDescription desc;
    host::ParamInfo option;
    option.name = "Palette";
    option.type = FF_TYPE_OPTION;
    option.options = {{"A", 0.0f}, {"B", 1.0f}, {"C", 2.0f}};
    host::ParamInfo range;
    range.name = "Size";
    range.type = FF_TYPE_STANDARD;
    range.hasRange = true;
    range.min = 0.02f;
    range.max = 0.3f;
    range.defaultValue = 0.06f;
    host::ParamInfo toggle;
    toggle.name = "On";
    toggle.type = FF_TYPE_BOOLEAN;
    toggle.defaultValue = 1.0f;
    desc.params = {option, range, toggle};
    for (size_t i = 0; i < desc.params.size(); ++i) desc.params[i].index = static_cast<FFUInt32>(i);

    host::LiveControls c(desc);
    struct Step {
        const char* key;
        size_t selected;
        float value;  // of the selected parameter afterwards
        const char* shown;
    };
    const Step steps[] = {
        {"left", 0, 0.0f, "A"},  // no option before the first
        {"right", 0, 1.0f, "B"},    {"right", 0, 2.0f, "C"},      {"right", 0, 2.0f, "C"},  // none after the last
        {"1", 0, 1.0f, "B"},        {"7", 0, 1.0f, "B"},                                    // no option 7: unchanged
        {"down", 1, 0.06f, "0.06"}, {"right", 1, 0.074f, "0.07"},                           // 1/20 of the range
        {"left", 1, 0.06f, "0.06"}, {"2", 1, 0.06f, "0.06"},  // a number key does nothing to a number
        {"down", 2, 1.0f, "on"},    {"right", 2, 0.0f, "off"},    {"down", 0, 1.0f, "B"},  // the selection wraps
        {"up", 2, 0.0f, "off"},
    };
    for (const Step& s : steps) {
        const std::string key = s.key;
        if (key == "left")
            c.Step(-1);
        else if (key == "right")
            c.Step(1);
        else if (key == "up")
            c.Select(-1);
        else if (key == "down")
            c.Select(1);
        else
            c.PickOption(key[0] - '0');
        ASSERT_EQ(c.Selected(), s.selected) << key;
        EXPECT_NEAR(c.Value(s.selected), s.value, 1e-6) << key;
        EXPECT_EQ(c.ValueText(s.selected), s.shown) << key;
    }
    // Changes go to the plug-in once each, in the order first made.
    EXPECT_EQ(c.TakeChanged(), (std::vector<FFUInt32>{0, 1, 2}));
    EXPECT_TRUE(c.TakeChanged().empty());
    // R: every value back to its default, what differed queued; a default left alone is not.
    c.Set(1, 0.06f);
    c.TakeChanged();
    c.ResetAll();
    EXPECT_EQ(c.TakeChanged(), (std::vector<FFUInt32>{0, 2}));
    EXPECT_EQ(c.Value(0), 0.0f);
    EXPECT_EQ(c.Value(1), 0.06f);
    EXPECT_EQ(c.Value(2), 1.0f);
}

// The overlay on a small table: each group's name is a heading over its parameters, a
// parameter without a group after grouped ones gets a heading of its own, and a list longer
// than the picture still shows the selected parameter.
TEST(LiveOverlay, GroupsAreHeadingsAndTheSelectionStaysInView) {
    host::PluginDescription desc;
    const std::pair<const char*, const char*> params[] = {
        {"A", "One"}, {"B", "One"}, {"C", "Two"}, {"D", ""}, {"E", "Two"}};
    for (const auto& [name, group] : params) {
        host::ParamInfo p;
        p.index = static_cast<FFUInt32>(desc.params.size());
        p.name = name;
        p.group = group;
        p.type = FF_TYPE_STANDARD;
        desc.params.push_back(p);
    }
    host::LiveControls controls(desc);
    controls.Select(2);  // C
    host::Image tall;
    tall.Allocate(200, 120);
    host::DrawOverlay(desc, controls, 30.0, 1.0, &tall);
    const int scale = host::OverlayScale(10, tall.height);
    // Lines: the header, ONE, A, B, TWO, C, WITHOUT A GROUP, D, TWO, E.
    struct Want {
        int line;
        std::string text;
        const std::uint8_t* rgb;
    };
    const Want wants[] = {{1, "One", host::kOverlayHeading},       {4, "Two", host::kOverlayHeading},
                          {5, "> C 0.00", host::kOverlaySelected}, {6, host::kUngroupedHeading, host::kOverlayHeading},
                          {7, "  D 0.00", host::kOverlayText},     {8, "Two", host::kOverlayHeading}};
    for (const Want& w : wants) EXPECT_TRUE(OverlayLineReads(tall, w.line, scale, w.text, w.rgb)) << w.text;

    // Without groups there are no headings: the parameters follow the header directly.
    host::PluginDescription flat = desc;
    for (auto& p : flat.params) p.group.clear();
    host::LiveControls flatControls(flat);
    host::Image plain;
    plain.Allocate(200, 120);
    host::DrawOverlay(flat, flatControls, 30.0, 1.0, &plain);
    EXPECT_TRUE(OverlayLineReads(plain, 1, host::OverlayScale(6, plain.height), "> A 0.00", host::kOverlaySelected));
    for (size_t i = 0; i < plain.rgba.size(); i += 4)
        ASSERT_FALSE(plain.rgba[i] == host::kOverlayHeading[0] && plain.rgba[i + 1] == host::kOverlayHeading[1] &&
                     plain.rgba[i + 2] == host::kOverlayHeading[2])
            << "a heading pixel at " << i / 4;

    // Five lines fit in 41 pixels: with E selected, the list is shown from as far down as E needs.
    host::Image low;
    low.Allocate(200, 41);
    ASSERT_EQ(host::OverlayLinesThatFit(1, low.height), 5);
    controls.Select(2);  // E
    host::DrawOverlay(desc, controls, 30.0, 1.0, &low);
    EXPECT_TRUE(OverlayLineReads(low, 3, 1, "Two", host::kOverlayHeading));
    EXPECT_TRUE(OverlayLineReads(low, 4, 1, "> E 0.00", host::kOverlaySelected));
}

TEST(LiveErrors, OneLineAndStatusTwo) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string display;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"no display", {}, "", "no display to open a window on"},
        {"no camera", {"--input", "camera:/dev/no-such-camera"}, ":0", "no camera: /dev/no-such-camera"},
        {"timed set", {"--set", "Palette=Frost@2"}, ":0", "has a time"},
    };
    for (const Case& c : cases) {
        const fs::path dir = Scratch("errors");
        Child child;
        std::vector<std::string> argv = {QV_FFGLHOST, "live", QV_QELVERDANE};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ASSERT_TRUE(child.Start(dir, argv, c.display));
        EXPECT_EQ(child.Wait(60.0), 2) << c.name;
        const std::string err = child.Err();
        EXPECT_NE(err.find(c.says), std::string::npos) << c.name << ": " << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.name << ": " << err;
    }
    // Without a display, the way to get pictures anyway is named.
    const fs::path dir = Scratch("errors");
    Child child;
    ASSERT_TRUE(child.Start(dir, {QV_FFGLHOST, "live", QV_QELVERDANE}, ""));
    child.Wait(60.0);
    EXPECT_NE(child.Err().find("ffglhost render"), std::string::npos) << child.Err();
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new VirtualDisplay);
    return RUN_ALL_TESTS();
}
