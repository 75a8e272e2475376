// Diagnostics: the performance log (switching, folders, the line layout, windows and GPU
// samples), the pass timer, the trip counts' block maxima and read-back, the user folders and
// path widening. Simulated seconds come
// through the clock seams; the GPU query calls go either to a real headless context or,
// where exact GPU times are needed, to counting fakes put in GLEW's function pointers.
#include <GL/glew.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "diag/DiagTesting.h"
#include "diag/PassCounts.h"
#include "diag/PassTimer.h"
#include "diag/PerfMonitor.h"
#include "diag/TripCounts.h"
#include "diag/UserFolders.h"
#include "ffgl/FFGLTypes.h"
#include "tests/support/GLContext.h"
#include "platform/OsServices.h"

namespace {

// ---------------------------------------------------------------- simulated clocks

double g_now = 0.0;
double FakeNow() { return g_now; }
// 2026-03-01 12:00:00 UTC; the tests run with TZ=UTC so local time is this too.
constexpr std::int64_t kWallSeconds = 1772366400;
std::int64_t FakeWall() { return kWallSeconds; }
const char* const kDateText = "2026-03-01 12:00:00";

PluginInfoStruct g_info{};
const PluginInfoStruct* FakeInfo() { return &g_info; }
void SetPluginName(const char* name) {
    std::memset(g_info.PluginName, 0, sizeof g_info.PluginName);
    std::memcpy(g_info.PluginName, name, std::min<std::size_t>(std::strlen(name), sizeof g_info.PluginName));
    // Printable bytes right after the name: if more than 16 bytes were read they would show.
    g_info.PluginType = 0x5A5A5A5Au;
}

// ---------------------------------------------------------------- fake GL queries

struct FakeGL {
    std::uint64_t gpuNs = 0;  // the simulated GPU clock a timestamp query records
    bool hold = false;        // results not yet available
    bool frozen = false;      // every timestamp equal (end == start)
    std::map<GLuint, std::uint64_t> stamps;
    GLuint next = 1;
    int calls = 0;  // every query entry point counts
};
FakeGL g_fake;

void GLAPIENTRY FakeGenQueries(GLsizei n, GLuint* ids) {
    ++g_fake.calls;
    for (GLsizei i = 0; i < n; ++i) ids[i] = g_fake.next++;
}
void GLAPIENTRY FakeDeleteQueries(GLsizei, const GLuint*) { ++g_fake.calls; }
void GLAPIENTRY FakeQueryCounter(GLuint id, GLenum) {
    ++g_fake.calls;
    g_fake.stamps[id] = g_fake.frozen ? 0 : g_fake.gpuNs;
}
void GLAPIENTRY FakeBeginQuery(GLenum, GLuint) { ++g_fake.calls; }
void GLAPIENTRY FakeEndQuery(GLenum) { ++g_fake.calls; }
void GLAPIENTRY FakeGetQueryObjectiv(GLuint, GLenum pname, GLint* v) {
    ++g_fake.calls;
    *v = pname == GL_QUERY_RESULT_AVAILABLE ? (g_fake.hold ? 0 : 1) : 0;
}
void GLAPIENTRY FakeGetQueryObjectui64v(GLuint id, GLenum, GLuint64* v) {
    ++g_fake.calls;
    *v = g_fake.stamps[id];
}

// Swaps GLEW's query entry points for the fakes while alive.
class FakeQueries {
public:
    FakeQueries()
        : gen_(__glewGenQueries),
          del_(__glewDeleteQueries),
          counter_(__glewQueryCounter),
          begin_(__glewBeginQuery),
          end_(__glewEndQuery),
          iv_(__glewGetQueryObjectiv),
          ui64v_(__glewGetQueryObjectui64v) {
        g_fake = FakeGL();
        __glewGenQueries = FakeGenQueries;
        __glewDeleteQueries = FakeDeleteQueries;
        __glewQueryCounter = FakeQueryCounter;
        __glewBeginQuery = FakeBeginQuery;
        __glewEndQuery = FakeEndQuery;
        __glewGetQueryObjectiv = FakeGetQueryObjectiv;
        __glewGetQueryObjectui64v = FakeGetQueryObjectui64v;
    }
    ~FakeQueries() {
        __glewGenQueries = gen_;
        __glewDeleteQueries = del_;
        __glewQueryCounter = counter_;
        __glewBeginQuery = begin_;
        __glewEndQuery = end_;
        __glewGetQueryObjectiv = iv_;
        __glewGetQueryObjectui64v = ui64v_;
    }

private:
    PFNGLGENQUERIESPROC gen_;
    PFNGLDELETEQUERIESPROC del_;
    PFNGLQUERYCOUNTERPROC counter_;
    PFNGLBEGINQUERYPROC begin_;
    PFNGLENDQUERYPROC end_;
    PFNGLGETQUERYOBJECTIVPROC iv_;
    PFNGLGETQUERYOBJECTUI64VPROC ui64v_;
};

// ---------------------------------------------------------------- files and folders

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> Lines(const std::string& path) {
    std::vector<std::string> out;
    std::istringstream in(ReadFile(path));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

bool Exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

void MakeDirs(const std::string& path) {
    std::string partial;
    std::istringstream in(path);
    for (std::string part; std::getline(in, part, '/');) {
        partial += part + "/";
        ::mkdir(partial.c_str(), 0755);
    }
}

void Touch(const std::string& path) { std::ofstream(path).put('\n'); }

// The GPU average and maximum of a log line ("gpu %6.2f ms (max %6.2f)").
bool ParseGpu(const std::string& line, double* avg, double* max) {
    const std::size_t at = line.find("  gpu ");
    return at != std::string::npos && std::sscanf(line.c_str() + at, "  gpu %lf ms (max %lf)", avg, max) == 2;
}

const char* const kPassFormat =
    "passes ms: stab %.3f fields %.3f hist %.3f pre %.3f state %.3f main %.3f blit %.3f debris %.3f\n";

// True when the text is exactly one pass-time line: the eight labels in slot order, each
// with a non-negative value printed with three decimals, and the line break.
bool IsPassLine(const std::string& text) {
    double v[8];
    if (std::sscanf(text.c_str(),
                    "passes ms: stab %lf fields %lf hist %lf pre %lf state %lf main %lf blit %lf debris %lf", &v[0],
                    &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7]) != 8)
        return false;
    for (double x : v) {
        if (x < 0.0) return false;
    }
    char rebuilt[512];
    std::snprintf(rebuilt, sizeof rebuilt, kPassFormat, v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]);
    return text == rebuilt;
}

// One simulated 60 fps host: every frame each monitor in turn is begun at the frame's
// start and ended 2 ms later, with 1.5 ms (or gpuMs) of simulated GPU time in between.
constexpr double kFrameDt = 1.0 / 60.0;
constexpr double kCpuMs = 2.0;

struct View {
    diag::PerfMonitor* monitor;
    int w, h;
    float scale;
};

class Sim {
public:
    explicit Sim(double t0) : t0_(t0) {}
    double FrameStart() const { return t0_ + n_ * kFrameDt; }
    void Frame(const std::vector<View>& views, double gpuMs = 1.5) {
        const double start = FrameStart();
        for (const View& v : views) {
            g_now = start;
            v.monitor->BeginFramePerf();
            g_fake.gpuNs += static_cast<std::uint64_t>(std::llround(gpuMs * 1e6));
            g_now = start + kCpuMs / 1000.0;
            v.monitor->EndFramePerf(v.w, v.h, v.scale);
            g_fake.gpuNs += 1000000;  // idle GPU time between calls
        }
        ++n_;
    }
    // Runs frames while the next frame starts before t.
    void RunUntil(double t, const std::vector<View>& views) {
        while (FrameStart() < t) Frame(views);
    }

private:
    double t0_;
    long n_ = 0;
};

// Each test gets fresh candidate folders under a fresh root, with the documents folder
// named in UTF-8 so that the byte-for-byte use of UTF-8 names is exercised too.
class DiagTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qv_diag_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        docs_ = root_ + "/Dokumente-\xC3\xBC\xE2\x9C\x93";  // "Dokumente-ü✓"
        folder_[0] = docs_ + "/Ostrev/";
        folder_[1] = root_ + "/onedrive/Documents/Ostrev/";
        folder_[2] = root_ + "/profile/Documents/Ostrev/";
        folder_[3] = root_ + "/public/Documents/Ostrev/";
        for (const std::string& f : folder_) MakeDirs(f);
        setenv("HOME", (root_ + "/home").c_str(), 1);
        setenv("XDG_DOCUMENTS_DIR", docs_.c_str(), 1);
        unsetenv("XDG_CONFIG_HOME");
        setenv("OneDrive", (root_ + "/onedrive").c_str(), 1);
        setenv("USERPROFILE", (root_ + "/profile").c_str(), 1);
        setenv("PUBLIC", (root_ + "/public").c_str(), 1);
        unsetenv("FX_PERF");
        setenv("TZ", "UTC", 1);
        tzset();
        diag::testing::ResetUserFolders();
        diag::testing::ResetSwitchState();
        diag::testing::ResetPassTimer(false);
        diag::testing::SetMonotonicClock(FakeNow);
        diag::testing::SetWallClock(FakeWall);
        SetPluginName("Qel Verdane");
        diag::testing::SetPluginInfoSource(FakeInfo);
    }
    void TearDown() override {
        diag::testing::SetMonotonicClock(nullptr);
        diag::testing::SetWallClock(nullptr);
        diag::testing::SetPluginInfoSource(nullptr);
        diag::testing::ResetSwitchState();
        diag::testing::ResetUserFolders();
        unsetenv("FX_PERF");
        if (!root_.empty()) std::system(("rm -rf '" + root_ + "'").c_str());
    }
    std::string Log(int k) const { return folder_[k] + "perf.log"; }

    std::string root_, docs_;
    std::string folder_[4];
};

// ---------------------------------------------------------------- user folders

TEST_F(DiagTest, UserFoldersComeInOrderWithThePlatformSeparator) {
    const std::vector<std::string> all(folder_, folder_ + 4);
    EXPECT_EQ(diag::UserFolders(), all);

    // A missing source is skipped; the rest keep their order.
    unsetenv("OneDrive");
    diag::testing::ResetUserFolders();
    EXPECT_EQ(diag::UserFolders(), (std::vector<std::string>{folder_[0], folder_[2], folder_[3]}));
    for (const std::string& f : diag::UserFolders()) {
        EXPECT_EQ(f.find('\\'), std::string::npos) << f;
        EXPECT_EQ(f.back(), '/');
    }
}

TEST_F(DiagTest, DocumentsFolderFollowsTheXdgSetting) {
    const std::string home = root_ + "/home";
    const std::string cfg = root_ + "/cfg";
    MakeDirs(cfg);
    MakeDirs(home + "/.config");
    std::ofstream(cfg + "/user-dirs.dirs") << "# written by xdg-user-dirs-update\n"
                                              "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                                              "XDG_DOCUMENTS_DIR=\"$HOME/Papiere \\\"neu\\\"\"\n";
    std::ofstream(home + "/.config/user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"/srv/docs\"\n";

    struct Case {
        const char* what;
        bool envDocs, configHome, homeFile, homeSet;
        bool ok;
        std::string expected;
    };
    const Case cases[] = {
        {"environment first", true, true, true, true, true, docs_},
        {"XDG_CONFIG_HOME file, $HOME expanded, escapes", false, true, true, true, true, home + "/Papiere \"neu\""},
        {"~/.config file, absolute path", false, false, true, true, true, "/srv/docs"},
        {"nothing but HOME", false, false, false, true, true, home + "/Documents"},
        {"no HOME at all", false, false, false, false, false, ""},
    };
    for (const Case& c : cases) {
        if (c.envDocs)
            setenv("XDG_DOCUMENTS_DIR", docs_.c_str(), 1);
        else
            unsetenv("XDG_DOCUMENTS_DIR");
        if (c.configHome)
            setenv("XDG_CONFIG_HOME", cfg.c_str(), 1);
        else
            unsetenv("XDG_CONFIG_HOME");
        if (c.homeSet)
            setenv("HOME", home.c_str(), 1);
        else
            unsetenv("HOME");
        if (!c.homeFile) std::remove((home + "/.config/user-dirs.dirs").c_str());
        std::string got = "untouched";
        EXPECT_EQ(platform::QueryDocumentsFolder(&got), c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(got, c.expected) << c.what;
        }
    }
}

TEST(WidenPath, EmptyStaysEmptyAndUtf8RoundTrips) {
    EXPECT_TRUE(diag::WidenPath("").empty());

    // "C:/Документы/ü/𝄞": Cyrillic, Latin-1 and a character outside the BMP (a surrogate pair).
    const std::string utf8 =
        "C:/\xD0\x94\xD0\xBE\xD0\xBA\xD1\x83\xD0\xBC\xD0\xB5\xD0\xBD\xD1\x82\xD1\x8B/\xC3\xBC/\xF0\x9D\x84\x9E";
    const std::u16string wide = u"C:/\u0414\u043E\u043A\u0443\u043C\u0435\u043D\u0442\u044B/\u00FC/\xD834\xDD1E";
    EXPECT_EQ(diag::WidenPath(utf8), wide);
    std::string back;
    ASSERT_TRUE(platform::Utf16ToUtf8(wide, &back));
    EXPECT_EQ(back, utf8);

    // Invalid UTF-8 (a lone continuation byte, an encoded surrogate) falls back to the
    // 8-bit code page, which here maps each byte to the same code point.
    EXPECT_EQ(diag::WidenPath("a\xFF"
                              "b"),
              u"a\u00FFb");
    EXPECT_EQ(diag::WidenPath("\xED\xA0\x80"), u"\u00ED\u00A0\u0080");
    // Unpaired surrogates have no UTF-8 form.
    EXPECT_FALSE(platform::Utf16ToUtf8(std::u16string(1, char16_t(0xD800)), &back));
}

// ---------------------------------------------------------------- the log

// With FX_PERF alone the log goes to the first candidate; one line per 5 s window, laid
// out as "%s  %-16s  %5dx%-5d scale %3.0f%%  %5.1f fps  gpu %6.2f ms (max %6.2f)  cpu %5.2f ms (max %5.2f)".
TEST_F(DiagTest, PerfEnvironmentLogsToTheFirstFolderInTheFixedLayout) {
    FakeQueries fake;
    setenv("FX_PERF", "", 1);  // present with any value, even empty
    diag::PerfMonitor m;
    Sim sim(1000.0);
    const std::vector<View> views{{&m, 1920, 1080, 1.0f}};
    // The window opens at the first frame (t = 1000) and closes at the first end time
    // >= 1005: frame 300 ends at 1005.002, so 301 frames in 5.002 s -> 60.2 fps. GPU
    // samples are read one frame late: frames 0..299, each 1.5 ms except frame 10 at 4 ms
    // -> (299 * 1.5 + 4) / 300 = 1.508 ms. CPU: 2 ms every frame.
    for (int i = 0; i <= 300; ++i) sim.Frame(views, i == 10 ? 4.0 : 1.5);

    const std::string expected = std::string(kDateText) +
                                 "  Qel Verdane     "  // two spaces, name padded to 16
                                 "   1920x1080 "       // two spaces, %5d x %-5d
                                 " scale 100%"         // %3.0f%% of 1.0 * 100
                                 "   60.2 fps"         // two spaces, %5.1f
                                 "  gpu   1.51 ms (max   4.00)"
                                 "  cpu  2.00 ms (max  2.00)\n";
    EXPECT_EQ(ReadFile(Log(0)), expected);
    for (int k = 1; k < 4; ++k) EXPECT_FALSE(Exists(Log(k))) << k;

    // The next window starts at the writing frame (1005.002): the next line is due at 1010.002.
    sim.RunUntil(1010.0, views);
    EXPECT_EQ(Lines(Log(0)).size(), 1u);
    sim.Frame(views);
    sim.Frame(views);
    EXPECT_EQ(Lines(Log(0)).size(), 2u);
}

TEST_F(DiagTest, MarkerInTheSecondFolderStartsAndStopsLogging) {
    FakeQueries fake;
    diag::PerfMonitor m;
    Sim sim(1000.0);
    const std::vector<View> views{{&m, 1280, 720, 1.0f}};
    sim.RunUntil(1002.0, views);
    EXPECT_EQ(g_fake.calls, 0);  // off: not a single query

    // Created while the host renders: seen within 3 s (instance) + 3 s (process), and
    // the first line follows a full 5 s window later.
    const double created = sim.FrameStart();
    Touch(folder_[1] + "perf_on");
    double firstLine = -1.0;
    while (sim.FrameStart() < created + 12.0 && firstLine < 0.0) {
        const double t = sim.FrameStart();
        sim.Frame(views);
        if (Exists(Log(1))) firstLine = t;
    }
    ASSERT_GE(firstLine, 0.0) << "no line within 12 s of creating the marker";
    EXPECT_GE(firstLine, created + 5.0);
    EXPECT_LE(firstLine, created + 6.0 + 5.0 + kFrameDt);
    EXPECT_FALSE(Exists(Log(0)));
    const std::vector<std::string> first = Lines(Log(1));
    ASSERT_EQ(first.size(), 1u);
    EXPECT_NE(first[0].find(" 1280x720   scale 100%   60."), std::string::npos) << first[0];

    // Deleted: after at most 6 s no more lines, however long the host goes on.
    sim.RunUntil(firstLine + 7.0, views);
    std::remove((folder_[1] + "perf_on").c_str());
    const double deleted = sim.FrameStart();
    sim.RunUntil(deleted + 6.0 + kFrameDt, views);
    const std::size_t linesAtStop = Lines(Log(1)).size();
    sim.RunUntil(deleted + 30.0, views);
    EXPECT_EQ(Lines(Log(1)).size(), linesAtStop);
}

TEST_F(DiagTest, PerfEnvironmentWithMarkerInTheThirdFolderLogsThere) {
    FakeQueries fake;
    setenv("FX_PERF", "1", 1);
    Touch(folder_[2] + "perf_on");
    SetPluginName("ABCDEFGHIJKLMNOP");  // all 16 bytes used, no terminator in the record
    diag::PerfMonitor m;
    Sim sim(50.0);
    const std::vector<View> views{{&m, 640, 360, 0.5f}};
    sim.RunUntil(55.1, views);
    const std::vector<std::string> lines = Lines(Log(2));
    ASSERT_EQ(lines.size(), 1u);
    const std::string head = std::string(kDateText) + "  ABCDEFGHIJKLMNOP    640x360   scale  50%  ";
    EXPECT_EQ(lines[0].substr(0, head.size()), head);
    EXPECT_FALSE(Exists(Log(0)));
    EXPECT_FALSE(Exists(Log(1)));
}

TEST_F(DiagTest, TwoInstancesShareTheSwitchButWriteTheirOwnLines) {
    FakeQueries fake;
    setenv("FX_PERF", "1", 1);
    // The registered identity: none is registered in this test program, so the name is empty.
    diag::testing::SetPluginInfoSource(nullptr);
    diag::PerfMonitor a, b;
    Sim sim(200.0);
    const std::vector<View> views{{&a, 1920, 1080, 1.0f}, {&b, 1280, 720, 0.75f}};
    sim.RunUntil(210.05, views);
    const std::vector<std::string> lines = Lines(Log(0));
    ASSERT_EQ(lines.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        const bool isA = i % 2 == 0;
        EXPECT_NE(lines[i].find(isA ? " 1920x1080  scale 100%" : " 1280x720   scale  75%"), std::string::npos)
            << lines[i];
        EXPECT_NE(lines[i].find("   60."), std::string::npos) << lines[i];  // each counts its own frames
        EXPECT_EQ(lines[i].substr(0, 19 + 2 + 16 + 2), std::string(kDateText) + std::string(2 + 16 + 2, ' '));
    }
    // Both instances looked at the switch, the process probed once per 3 s.
    EXPECT_EQ(diag::testing::SwitchScanCount(), 4u);  // at 200, 203, 206, 209
}

// GPU samples: results not yet available block their pair, equal stamps are dropped, and
// a window without samples reports -1.00 (max 0.00). Frames 4-9 take 9 ms of GPU time, all
// others 1.5 ms, so it shows whether those frames were sampled.
TEST_F(DiagTest, GpuSamplesAreReadLateAndBadOnesDropped) {
    struct Case {
        const char* what;
        int holdFrames;  // results unavailable during the first frames
        bool frozen;
        double avg, max;
    };
    const Case cases[] = {
        // Frames 0..299 are read (frame 300's pair is still in flight at the write).
        {"all available", 0, false, (294 * 1.5 + 6 * 9.0) / 300, 9.0},
        // Frames 0-3 fill the ring, frames 4-9 find their pair pending and go without GPU
        // time, frame 10 reads 0-3 and takes pair 0 again: 4 + 290 samples of 1.5 ms.
        {"held ten frames", 10, false, 1.5, 1.5},
        {"never available", 100000, false, -1.0, 0.0},
        {"end equal to start", 0, true, -1.0, 0.0},
    };
    for (const Case& c : cases) {
        FakeQueries fake;
        diag::testing::ResetSwitchState();
        setenv("FX_PERF", "1", 1);
        std::remove(Log(0).c_str());
        g_fake.frozen = c.frozen;
        diag::PerfMonitor m;
        Sim sim(0.5);
        const std::vector<View> views{{&m, 100, 100, 1.0f}};
        for (int i = 0; i <= 300; ++i) {
            g_fake.hold = i < c.holdFrames;
            sim.Frame(views, i >= 4 && i <= 9 ? 9.0 : 1.5);
        }
        const std::vector<std::string> lines = Lines(Log(0));
        ASSERT_EQ(lines.size(), 1u) << c.what;
        double avg = 0.0, max = 0.0;
        ASSERT_TRUE(ParseGpu(lines[0], &avg, &max)) << lines[0];
        // Two decimals are printed.
        EXPECT_NEAR(avg, c.avg, 0.005) << c.what;
        EXPECT_NEAR(max, c.max, 0.005) << c.what;
    }
}

// With both switches off a frame makes no GL query call and no file-system probe; the
// environment and the markers are probed at most once per 3 s per process.
TEST_F(DiagTest, BothOffCostNoQueryAndProbeAtMostEveryThreeSeconds) {
    FakeQueries fake;
    diag::PerfMonitor a, b;
    Sim sim(300.0);
    int frames = 0;
    while (sim.FrameStart() < 310.0) {
        const double t = sim.FrameStart();
        for (diag::PerfMonitor* m : {&a, &b}) {
            g_now = t;
            m->BeginFramePerf();
            for (int slot = diag::kSlotStab; slot <= diag::kSlotDebris; ++slot) diag::BeginPassTime(slot);
            diag::PrintPassTimes();
            m->EndFramePerf(1920, 1080, 1.0f);
        }
        sim.Frame({});
        ++frames;
    }
    EXPECT_EQ(frames, 600);
    EXPECT_EQ(g_fake.calls, 0);
    EXPECT_EQ(diag::testing::SwitchScanCount(), 4u);      // at 300, 303, 306, 309
    EXPECT_EQ(diag::testing::FileProbeCount(), 4u * 4u);  // four marker probes each
    for (int k = 0; k < 4; ++k) EXPECT_FALSE(Exists(Log(k)));
}

// ---------------------------------------------------------------- real GL

class DiagGLTest : public DiagTest {
protected:
    void SetUp() override {
        DiagTest::SetUp();
        ASSERT_NE(testsupport::SharedGL(), nullptr);
        while (glGetError() != GL_NO_ERROR) {}
        glGenFramebuffers(1, &fbo_);
        glGenTextures(1, &tex_);
        glBindTexture(GL_TEXTURE_2D, tex_);
        glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA8, 64, 64);
        glBindTexture(GL_TEXTURE_2D, 0);
        glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex_, 0);
        glViewport(0, 0, 64, 64);
    }
    void TearDown() override {
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glDeleteFramebuffers(1, &fbo_);
        glDeleteTextures(1, &tex_);
        diag::testing::ResetPassTimer(false);
        DiagTest::TearDown();
    }
    // Some GPU work to time.
    static void Work() {
        glClearColor(0.2f, 0.4f, 0.6f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
    }

    GLuint fbo_ = 0, tex_ = 0;
};

TEST_F(DiagGLTest, RealTimestampQueriesGiveGpuTimesAndAreReleased) {
    setenv("FX_PERF", "1", 1);
    diag::PerfMonitor m;
    Sim sim(10.0);
    for (int i = 0; i <= 300; ++i) {
        g_now = sim.FrameStart();
        m.BeginFramePerf();
        Work();
        g_now += 0.001;
        m.EndFramePerf(64, 64, 1.0f);
        glFlush();  // a host's buffer swap would submit the frame
        sim.Frame({});
    }
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    const std::vector<std::string> lines = Lines(Log(0));
    ASSERT_EQ(lines.size(), 1u);
    double avg = -1.0, max = -1.0;
    ASSERT_TRUE(ParseGpu(lines[0], &avg, &max)) << lines[0];
    EXPECT_GE(avg, 0.0) << lines[0];  // samples were collected
    EXPECT_GE(max, avg) << lines[0];

    m.ReleaseQueries();
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    m.ReleaseQueries();  // twice is harmless
    // After a release the queries are made again at the next logged frame.
    g_now = sim.FrameStart();
    m.BeginFramePerf();
    m.EndFramePerf(64, 64, 1.0f);
    m.ReleaseQueries();
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(DiagGLTest, PassTimesArePrintedEveryThirtyFramesInSlotOrder) {
    diag::testing::ResetPassTimer(true);
    auto frame = [] {
        for (int slot = diag::kSlotStab; slot <= diag::kSlotDebris; ++slot) {
            diag::BeginPassTime(slot);
            Work();
        }
        diag::BeginPassTime(99);  // not a slot: ignored
        diag::PrintPassTimes();
    };
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 29; ++i) frame();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ::testing::internal::CaptureStderr();
    frame();
    const std::string line = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(IsPassLine(line)) << line;
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    // The next report comes after 30 more frames.
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 29; ++i) frame();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// ---------------------------------------------------------------- trip counts

// One pixel as the trip variant writes it.
struct TripPixel {
    int x, y;
    int leaves0, leaves1, leaves2, blossoms;
    int flags;  // 1 the effect ran, 2 past the quiet exit, 4 ink
};

void PutTrip(std::vector<std::uint8_t>& codes, int w, const TripPixel& p) {
    std::uint8_t* c = &codes[(static_cast<size_t>(p.y) * w + p.x) * 4];
    c[0] = static_cast<std::uint8_t>(p.leaves0 + 16 * p.leaves1);
    c[1] = static_cast<std::uint8_t>(p.leaves2 + 16 * p.blossoms);
    c[2] = static_cast<std::uint8_t>(p.flags);
    c[3] = 255;
}

// Five lanes of a 16 x 8 picture, the rest cleared (no lane): the block maxima depend on the
// block shape and on where the picture lies in the window, whose origin the blocks start at.
TEST(TripCounts, BlocksTakeTheirLargestLaneOnTheWindowGrid) {
    const int w = 16, h = 8;
    std::vector<std::uint8_t> codes(static_cast<size_t>(w) * h * 4, 0);
    for (const TripPixel& p :
         {TripPixel{1, 1, 3, 0, 0, 0, 3}, TripPixel{4, 1, 4, 1, 0, 0, 3}, TripPixel{6, 6, 5, 0, 0, 2, 7},
          TripPixel{9, 0, 0, 0, 0, 0, 1}, TripPixel{12, 5, 0, 0, 0, 0, 0}}) {
        PutTrip(codes, w, p);
    }
    struct Case {
        int x, y;
        int shape;  // index in kTripBlockShapes: 8x8, 8x4, 4x4, 4x2
        long long active, leaves0, effect, pastQuiet;
    };
    const Case cases[] = {
        {0, 0, 0, 2, 5, 2, 1},  {0, 0, 1, 4, 9, 3, 2},  {0, 0, 2, 5, 12, 4, 3}, {0, 0, 3, 5, 12, 4, 3},
        {4, 2, 0, 4, 12, 3, 3}, {4, 2, 1, 4, 12, 3, 3}, {4, 2, 2, 5, 12, 4, 3}, {4, 2, 3, 5, 12, 4, 3},
    };
    for (const Case& c : cases) {
        const diag::TripBlockShape shape = diag::kTripBlockShapes[c.shape];
        SCOPED_TRACE(::testing::Message() << shape.w << "x" << shape.h << " blocks, picture at " << c.x << "," << c.y);
        const diag::TripSummary s = diag::SummariseTrips(codes.data(), c.x, c.y, w, h);
        const diag::TripBlocks& b = s.blocks[c.shape];
        EXPECT_EQ(b.active, c.active);
        EXPECT_EQ(b.maxSum[diag::kTripLanes], c.active);
        EXPECT_EQ(b.maxSum[diag::kTripLeaves0], c.leaves0);
        EXPECT_EQ(b.maxSum[diag::kTripEffect], c.effect);
        EXPECT_EQ(b.maxSum[diag::kTripPastQuiet], c.pastQuiet);
        EXPECT_EQ(b.maxSum[diag::kTripLeaves1], 1);
        EXPECT_EQ(b.maxSum[diag::kTripBlossoms], 2);
        EXPECT_EQ(b.maxSum[diag::kTripInk], 1);
        // The per-pixel sums do not depend on the blocks.
        const long long sums[diag::kTripCounterCount] = {5, 4, 3, 12, 1, 0, 2, 1};
        for (int k = 0; k < diag::kTripCounterCount; ++k) EXPECT_EQ(s.sum[k], sums[k]) << "counter " << k;
    }
    const std::string line = diag::TripSummaryLine(diag::SummariseTrips(codes.data(), 0, 0, w, h), 7);
    EXPECT_EQ(line.rfind("{\"frame\":7,\"viewport\":[0,0,16,8],\"pixels\":128,", 0), 0u) << line;
    EXPECT_NE(line.find("\"mean\":{\"lanes\":0.0390625,"), std::string::npos) << line;
    EXPECT_NE(line.find("\"8x8\":{\"active\":2,\"max_sum\":{\"lanes\":2,\"effect\":2,\"past_quiet\":1,\"leaves0\":5,"),
              std::string::npos)
        << line;
}

// The debris tile lists' line: each 8 x 8 block of the compositor's viewport reads its tile's
// list (tiles of 16 pixels from the tile base), and the pieces listed are summed over them.
TEST(PassCounts, TileListsAreSummedOverTheBlocksOfTheViewport) {
    char path[] = "/tmp/qv-pass-counts-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    diag::testing::ResetPassCounts(path);
    // A 2 x 2 grid of tiles whose first tile is window tile (1, 0): pieces 0 and 40 in tile
    // (0, 0), piece 95 in tile (1, 0), nothing in row 1 but tile (1, 1), which lists 64 to 66.
    const unsigned masks[2 * 2 * 4] = {1u, 1u << 8, 0u, 0u, 0u, 0u, 1u << 31, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 7u, 0u};
    // Window pixels 16 to 47 by 0 to 23: a whole tile column of blocks in each tile, and a
    // half row of blocks (8 pixels) of the second tile row.
    const int viewport[4] = {16, 0, 32, 24};
    diag::RecordTileLists(masks, 2, 2, 16, 1, 0, viewport);
    diag::WritePassCounts();
    diag::testing::ResetPassCounts(nullptr);
    std::ifstream in(path);
    std::string header, line;
    std::getline(in, header);
    std::getline(in, line);
    std::remove(path);
    // Blocks: 4 x 3 = 12; tile (0, 0) 4 blocks x 2 pieces, tile (1, 0) 4 x 1, tile (1, 1) 2 x 3.
    EXPECT_EQ(line, "0\tdebris tile lists\t0\t2\t2\t0\t18\t12") << header;
}

// The read-back takes the bound framebuffer over the viewport, whatever the host left of the
// pack state and the read binding, and gives both back.
TEST_F(DiagGLTest, TripCountsReadTheViewportOfTheDrawFramebuffer) {
    const std::string file = root_ + "/trips.jsonl";
    diag::testing::ResetTripCounts(file.c_str());
    glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    glEnable(GL_SCISSOR_TEST);
    struct Rect {
        int x, y, w, h;
        int leaves0, flags;
    };
    // The last one lies half outside the viewport.
    for (const Rect& r : {Rect{10, 6, 3, 2, 2, 3}, Rect{20, 20, 5, 5, 7, 7}, Rect{44, 30, 8, 8, 9, 3}}) {
        glScissor(r.x, r.y, r.w, r.h);
        glClearColor(r.leaves0 / 255.0f, 0.0f, r.flags / 255.0f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
    }
    glDisable(GL_SCISSOR_TEST);
    const GLint vp[4] = {8, 4, 40, 30};
    glViewport(vp[0], vp[1], vp[2], vp[3]);
    std::vector<std::uint8_t> codes(static_cast<size_t>(vp[2]) * vp[3] * 4);
    glReadPixels(vp[0], vp[1], vp[2], vp[3], GL_RGBA, GL_UNSIGNED_BYTE, codes.data());
    glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    glPixelStorei(GL_PACK_ROW_LENGTH, 7);
    diag::RecordTripCounts();
    GLint read = -1, rowLength = -1;
    glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read);
    glGetIntegerv(GL_PACK_ROW_LENGTH, &rowLength);
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    EXPECT_EQ(read, 0);
    EXPECT_EQ(rowLength, 7);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    diag::testing::ResetTripCounts(nullptr);  // closes the file
    const diag::TripSummary s = diag::SummariseTrips(codes.data(), vp[0], vp[1], vp[2], vp[3]);
    EXPECT_EQ(s.sum[diag::kTripLanes], 6 + 25 + 4 * 4);
    EXPECT_EQ(s.sum[diag::kTripLeaves0], 6 * 2 + 25 * 7 + 16 * 9);
    EXPECT_EQ(ReadFile(file), diag::TripSummaryLine(s, 0) + "\n");
}

}  // namespace

namespace {

// ---------------------------------------------------------------- end to end

// The reference host renders the plug-in with FX_PASS_TIMES in its environment at load:
// after the 30th frame its error stream carries one pass-time line, stages in slot order.
TEST(DiagEndToEnd, HostErrorStreamCarriesPassTimesAfterThirtyFrames) {
    const std::string host = std::string(QV_BINARY_DIR) + "/host/ffglhost";
    const std::string plugin = std::string(QV_BINARY_DIR) + "/QelVerdane.so";
    ASSERT_TRUE(Exists(host)) << host;
    ASSERT_TRUE(Exists(plugin)) << plugin;
    char tmpl[] = "/tmp/qv_diag_e2e_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string errFile = dir + "/stderr.txt";
    const std::string cmd = "FX_PASS_TIMES=1 '" + host + "' render '" + plugin + "' --input synthetic:dancer --out '" +
                            dir + "/frames' --size 64x36 --frames 30 --fps 30 >/dev/null 2>'" + errFile + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << ReadFile(errFile);

    int count = 0;
    for (const std::string& l : Lines(errFile)) {
        if (l.rfind("passes ms:", 0) != 0) continue;
        ++count;
        EXPECT_TRUE(IsPassLine(l + "\n")) << l;
    }
    EXPECT_EQ(count, 1) << ReadFile(errFile);
    std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
