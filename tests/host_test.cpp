// Tests of the reference host: the headless GL context, the GL state contract checker, the
// host's pixel conversions and test clip, and the ffglhost binary driving plug-ins through
// their exported entry point only (an independent passthrough plug-in, and QelVerdane.so).
#include "host/client/FrameCalls.h"
#include "host/gl/HeadlessGL.h"
#include "host/gl/HostTargets.h"
#include "host/client/PluginInstance.h"
#include "host/client/PluginSetup.h"
#include "tests/support/GLContext.h"
#include "host/media/Image.h"
#include "host/media/InputSource.h"
#include "host/gl/StateContract.h"
#include "host/media/SyntheticDancer.h"

#include <GL/glew.h>
#include "tests/support/RunCommand.h"
#include "tests/support/TestPicture.h"
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using testsupport::TestPicture;

// ---- Headless context --------------------------------------------------------------------

TEST(HeadlessGL, GivesCurrentCoreContextOfAtLeast41) {
    ASSERT_NE(testsupport::SharedGL(), nullptr);
    GLint major = 0, minor = 0, profile = 0;
    glGetIntegerv(GL_MAJOR_VERSION, &major);
    glGetIntegerv(GL_MINOR_VERSION, &minor);
    glGetIntegerv(GL_CONTEXT_PROFILE_MASK, &profile);
    // Major and minor are folded into one number so that a single comparison orders versions: 4.1
    // gives 41 and passes, 3.3 gives 33 and fails, 4.6 gives 46. This holds as long as the minor
    // version stays below 10.
    EXPECT_GE(major * 10 + minor, 41);
    EXPECT_TRUE(profile & GL_CONTEXT_CORE_PROFILE_BIT);
    // These names are GLEW function pointers, which stay null until the loader has filled them in
    // for a current context. A non-null value shows that loading took place, for a basic call and
    // for the timer query call alike.
    EXPECT_NE(glCreateProgram, nullptr);
    EXPECT_NE(glQueryCounter, nullptr);
    // glGetError hands back a recorded error and clears it, so this check also leaves the shared
    // context without a pending error for the tests that follow.
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST(HeadlessGL, RendersIntoATextureFramebuffer) {
    ASSERT_NE(testsupport::SharedGL(), nullptr);
    GLuint tex = 0, fbo = 0;
    glGenTextures(1, &tex);
    glBindTexture(GL_TEXTURE_2D, tex);
    // The null data pointer allocates storage with undefined contents. The storage is what makes
    // the framebuffer complete, and the clear below gives the pixels their first defined values.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 4, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glBindTexture(GL_TEXTURE_2D, 0);
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
    ASSERT_EQ(glCheckFramebufferStatus(GL_FRAMEBUFFER), static_cast<GLenum>(GL_FRAMEBUFFER_COMPLETE));
    glViewport(0, 0, 4, 4);
    glClearColor(0.25f, 0.5f, 0.75f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    unsigned char px[4] = {};
    // The clear covers the whole 4x4 target, so one pixel away from the corners stands for all of
    // it.
    glReadPixels(1, 2, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, px);
    // 0.25 * 255 = 63.75 and 0.75 * 255 = 191.25: either rounding of the conversion is allowed.
    EXPECT_NEAR(px[0], 64, 1);
    EXPECT_NEAR(px[1], 128, 1);
    EXPECT_NEAR(px[2], 191, 1);
    EXPECT_EQ(px[3], 255);
    // The context is shared between tests, so the binding goes back to zero before the objects are
    // deleted, and the clear colour goes back to GL's default afterwards.
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(1, &fbo);
    glDeleteTextures(1, &tex);
    glClearColor(0, 0, 0, 0);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST(HeadlessGL, SecondContextWorksAndFirstCanBeMadeCurrentAgain) {
    ASSERT_NE(testsupport::SharedGL(), nullptr);
    {
        // The second context lives only inside this block. It is destroyed at the closing brace,
        // before the shared one is asked for again, so the calls after the block cannot succeed by
        // running on the second context.
        host::HeadlessGL other;
        std::string error;
        ASSERT_TRUE(other.Create(&error)) << error;
        GLint major = 0;
        glGetIntegerv(GL_MAJOR_VERSION, &major);
        EXPECT_GE(major, 4);
    }
    // Asking for the shared context again must make it current. Creating a program then proves
    // that it accepts commands: glCreateProgram returns 0 on failure, and a non-zero name
    // otherwise.
    ASSERT_NE(testsupport::SharedGL(), nullptr);
    GLuint prog = glCreateProgram();
    EXPECT_NE(prog, 0u);
    glDeleteProgram(prog);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

// ---- State contract checker --------------------------------------------------------------

// A framebuffer and viewport of the host's own, as ffglhost binds them before each call.
struct HostFramebuffer {
    // The object owns both names from construction to destruction, so it needs the same GL context
    // to be current at both ends of its life.
    GLuint tex = 0, fbo = 0;
    HostFramebuffer() {
        glGenTextures(1, &tex);
        glBindTexture(GL_TEXTURE_2D, tex);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 8, 8, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        // The texture is unbound again because a texture left on a unit is itself a breach that
        // the contract checker reports. The framebuffer, by contrast, stays bound on purpose.
        glBindTexture(GL_TEXTURE_2D, 0);
        glGenFramebuffers(1, &fbo);
        glBindFramebuffer(GL_FRAMEBUFFER, fbo);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
        // Four different values, none of them zero, make the viewport recognisable: a checker that
        // assumed the origin, or the full 8x8 size, or mixed up two components would not match (1,
        // 2, 5, 6).
        glViewport(1, 2, 5, 6);
    }
    ~HostFramebuffer() {
        // Framebuffer zero is bound first, so the shared context does not depend on an object that
        // is about to go, and the attached texture is deleted after the framebuffer that refers to
        // it.
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glDeleteFramebuffers(1, &fbo);
        glDeleteTextures(1, &tex);
    }
};

// Matches by substring, so an expectation may leave out parts that vary from run to run, such as
// object names, and may stop before the "should be" half of a line. An empty list never matches.
bool AnyLineHas(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// Ends each line with a newline for use in failure messages. An empty list gives an empty string.
std::string Joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

// Only a linked program can be made current without an error of its own.
GLuint LinkedProgram() {
    const char* vs = "#version 410 core\nvoid main() { gl_Position = vec4(0.0); }\n";
    const char* fs = "#version 410 core\nout vec4 c;\nvoid main() { c = vec4(1.0); }\n";
    GLuint prog = glCreateProgram();
    // The pair is copied into type and text, so text is a local pointer whose address
    // glShaderSource can take as an array of one string. The null length argument means that the
    // string ends at its terminator.
    for (auto [type, text] : {std::pair<GLenum, const char*>{GL_VERTEX_SHADER, vs}, {GL_FRAGMENT_SHADER, fs}}) {
        GLuint s = glCreateShader(type);
        glShaderSource(s, 1, &text, nullptr);
        glCompileShader(s);
        glAttachShader(prog, s);
        // Deleting an attached shader only marks it. GL frees it when the program goes, so the
        // caller has just the program to delete.
        glDeleteShader(s);
    }
    glLinkProgram(prog);
    GLint ok = 0;
    glGetProgramiv(prog, GL_LINK_STATUS, &ok);
    // A failed link deletes the program and returns 0, a name GL never gives to a program, and the
    // caller asserts on that.
    if (!ok) {
        glDeleteProgram(prog);
        return 0;
    }
    return prog;
}

// Each case plants one kind of change, expects the checker to name it, then has the state restored
// and expects a clean report. A case therefore starts from the state the previous one was restored
// to, and a failing restore shows up under the case that caused it.
TEST(StateContract, CleanContextPassesAndPlantedViolationsAreNamed) {
    ASSERT_NE(testsupport::SharedGL(), nullptr);
    HostFramebuffer host;
    // The local variable host does not hide the namespace here: a name in front of :: is looked up
    // among namespaces and types only. The capture must come after the framebuffer and viewport
    // are set, because those values are the ones later reports compare against.
    const host::HostBindings bindings = host::CaptureHostBindings();
    EXPECT_EQ(bindings.drawFramebuffer, static_cast<GLint>(host.fbo));
    ASSERT_TRUE(host::CheckContract(bindings).empty()) << Joined(host::CheckContract(bindings));

    // These objects are only named here and are bound by the cases. A generated texture name takes
    // its target at its first bind, so the case that binds this one as a 2D array fixes its kind
    // for the rest of the test.
    GLuint tex = 0, buf = 0, prog = LinkedProgram();
    ASSERT_NE(prog, 0u);
    glGenTextures(1, &tex);
    glGenBuffers(1, &buf);
    // The plant step is a std::function so that some cases can capture the object names made above
    // by reference, while others capture nothing.
    struct Case {
        const char* what;
        std::function<void()> plant;
        std::vector<std::string> expected;  // every line must be reported
    };
    // Several cases avoid the first slot: unit 7, uniform buffer index 3, draw buffer 2. A checker
    // that looked only at the active unit or at index 0 would miss them. The pending error comes
    // from binding a texture name that was never generated, which a core profile refuses with
    // GL_INVALID_OPERATION.
    const std::vector<Case> cases = {
        {"blend", [] { glEnable(GL_BLEND); }, {"GL_BLEND is on, should be off"}},
        {"blend factors",
         [] { glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA); },
         {"GL_BLEND_SRC_RGB is GL_SRC_ALPHA, should be GL_ONE", "GL_BLEND_DST_ALPHA is GL_ONE_MINUS_SRC_ALPHA"}},
        {"program", [&] { glUseProgram(prog); }, {"GL_CURRENT_PROGRAM is " + std::to_string(prog)}},
        {"texture on a far unit and target",
         [&] {
             glActiveTexture(GL_TEXTURE7);
             glBindTexture(GL_TEXTURE_2D_ARRAY, tex);
             // The active unit goes back to 0, so the leftover binding on unit 7 is the only thing
             // wrong and must be found without the hint of a changed active unit.
             glActiveTexture(GL_TEXTURE0);
         },
         {"GL_TEXTURE_BINDING_2D_ARRAY on unit 7 is"}},
        {"active unit",
         [] { glActiveTexture(GL_TEXTURE4); },
         {"GL_ACTIVE_TEXTURE is GL_TEXTURE4, should be GL_TEXTURE0"}},
        {"pixel unpack buffer",
         [&] { glBindBuffer(GL_PIXEL_UNPACK_BUFFER, buf); },
         {"GL_PIXEL_UNPACK_BUFFER_BINDING is"}},
        {"uniform buffer slot",
         [&] { glBindBufferBase(GL_UNIFORM_BUFFER, 3, buf); },
         {"GL_UNIFORM_BUFFER_BINDING (index 3) is", "GL_UNIFORM_BUFFER_BINDING is"}},
        {"polygon mode",
         [] { glPolygonMode(GL_FRONT_AND_BACK, GL_LINE); },
         {"GL_POLYGON_MODE is GL_LINE, should be GL_FILL"}},
        {"culling and front face",
         [] {
             glEnable(GL_CULL_FACE);
             glFrontFace(GL_CW);
         },
         {"GL_CULL_FACE is on", "GL_FRONT_FACE is GL_CW, should be GL_CCW"}},
        {"depth",
         [] {
             glEnable(GL_DEPTH_TEST);
             // The depth mask is on by default, unlike the depth test, so this case covers a state
             // that is wrong when off next to one that is wrong when on.
             glDepthMask(GL_FALSE);
         },
         {"GL_DEPTH_TEST is on", "GL_DEPTH_WRITEMASK is off, should be on"}},
        {"scissor and stencil",
         [] {
             glEnable(GL_SCISSOR_TEST);
             glEnable(GL_STENCIL_TEST);
         },
         {"GL_SCISSOR_TEST is on", "GL_STENCIL_TEST is on"}},
        {"colour mask of one draw buffer",
         [] { glColorMaski(2, GL_TRUE, GL_FALSE, GL_TRUE, GL_TRUE); },
         {"GL_COLOR_WRITEMASK (draw buffer 2) is (on, off, on, on)"}},
        {"framebuffers",
         [] { glBindFramebuffer(GL_FRAMEBUFFER, 0); },
         {"GL_DRAW_FRAMEBUFFER_BINDING is 0", "GL_READ_FRAMEBUFFER_BINDING is 0"}},
        {"viewport", [] { glViewport(0, 0, 8, 8); }, {"GL_VIEWPORT is (0, 0, 8, 8), should be (1, 2, 5, 6)"}},
        {"pending error",
         [] { glBindTexture(GL_TEXTURE_2D, 0xFFFFFF); },
         {"pending GL error is GL_INVALID_OPERATION, should be GL_NO_ERROR"}},
    };
    for (const auto& c : cases) {
        c.plant();
        // The report is taken once and searched for each expected text. Further lines are
        // tolerated, so a case lists the lines it insists on and not the whole report.
        const std::vector<std::string> lines = host::CheckContract(bindings);
        for (const auto& want : c.expected)
            EXPECT_TRUE(AnyLineHas(lines, want)) << c.what << ": missing \"" << want << "\" in\n" << Joined(lines);
        // Restoring puts back the captured framebuffer and viewport as well as the fixed defaults.
        // The empty report after it covers the pending error too, which must have been consumed by
        // then.
        host::RestoreContractState(bindings);
        EXPECT_TRUE(host::CheckContract(bindings).empty()) << c.what << ": not restored";
    }
    // The last restore has already taken the program out of use. GL would otherwise only mark a
    // current program for deletion and keep it alive until another one replaced it.
    glDeleteProgram(prog);
    glDeleteBuffers(1, &buf);
    glDeleteTextures(1, &tex);
    // A last check after the deletions shows that cleaning up neither changed a binding the host
    // relies on nor raised an error.
    EXPECT_TRUE(host::CheckContract(bindings).empty());
}

// Compares the state before and after a few deliberate changes, then undoes them and expects both
// comparisons to be empty. Unlike the contract check, the reference here is whatever state the
// test found at its start.
TEST(StateContract, SnapshotsCompareAndNewObjectsAreListed) {
    ASSERT_NE(testsupport::SharedGL(), nullptr);
    const host::GLStateSnapshot before = host::CaptureState();
    // The same argument is passed to each listing in this test, so that the lists compared are
    // taken over the same extent.
    const host::LiveObjects objectsBefore = host::ListLiveObjects(256);
    // Two captures with nothing in between must agree. If capturing disturbed the state it reads,
    // the differences found below could not be put down to the test's own changes.
    EXPECT_TRUE(host::CompareStates(before, host::CaptureState()).empty());

    GLuint tex = 0;
    glGenTextures(1, &tex);
    glActiveTexture(GL_TEXTURE2);
    glBindTexture(GL_TEXTURE_3D, tex);  // a texture exists for glIs* once it was bound
    // GL's default unpack alignment is 4, so 1 is a real change. It also covers a pixel store
    // setting, which is neither a binding nor an active unit.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // The new state is captured while unit 2 is still active, which the check of the active unit
    // below depends on.
    const std::vector<std::string> diff = host::CompareStates(before, host::CaptureState());
    EXPECT_TRUE(AnyLineHas(diff, "GL_TEXTURE_BINDING_3D on unit 2 is " + std::to_string(tex)));
    EXPECT_TRUE(AnyLineHas(diff, "GL_ACTIVE_TEXTURE is GL_TEXTURE2"));
    EXPECT_TRUE(AnyLineHas(diff, "GL_UNPACK_ALIGNMENT is 1, should be 4"));
    // Capturing must not move the active unit it reads through.
    GLint active = 0;
    glGetIntegerv(GL_ACTIVE_TEXTURE, &active);
    EXPECT_EQ(active, static_cast<GLint>(GL_TEXTURE2));

    // Only the texture was created since the first listing, so exactly one entry may appear, made
    // of the kind and the name: a texture named 7 would read "textures: 7".
    const std::vector<std::string> fresh = host::NewObjects(objectsBefore, host::ListLiveObjects(256));
    ASSERT_EQ(fresh.size(), 1u) << Joined(fresh);
    EXPECT_EQ(fresh[0], "textures: " + std::to_string(tex));

    // glBindTexture acts on the active unit, so the unbinding must come while unit 2 is still
    // selected, before the switch back to unit 0.
    glBindTexture(GL_TEXTURE_3D, 0);
    glActiveTexture(GL_TEXTURE0);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glDeleteTextures(1, &tex);
    // With the three changes undone and the texture deleted, both comparisons must be empty again,
    // which also shows that the next test finds the shared context as this one did.
    EXPECT_TRUE(host::CompareStates(before, host::CaptureState()).empty());
    EXPECT_TRUE(host::NewObjects(objectsBefore, host::ListLiveObjects(256)).empty());
}

// ---- Pixel conversions and inputs -------------------------------------------------------

TEST(HostImage, UnpremultiplyRoundsAndKeepsTransparentPixelsZero) {
    struct Case {
        std::uint8_t in[4];
        std::uint8_t out[4];
    };
    // The expected value is rgb * 255 / alpha, rounded: 2 at alpha 3 gives 170. In the last row 9
    // * 255 / 5 is 459, which must become 255; cut down to a byte it would show up as 203.
    const Case cases[] = {
        {{10, 20, 30, 0}, {0, 0, 0, 0}},  // invisible colour is dropped
        {{0, 0, 0, 0}, {0, 0, 0, 0}},
        {{200, 100, 0, 255}, {200, 100, 0, 255}},  // opaque: unchanged
        {{64, 32, 1, 128}, {128, 64, 2, 128}},     // 64*255/128 = 127.5 rounds up
        {{1, 2, 3, 3}, {85, 170, 255, 3}},
        {{9, 9, 9, 5}, {255, 255, 255, 5}},  // rgb above alpha clamps, never wraps
    };
    for (const auto& c : cases) {
        // One pixel is enough because the conversion treats pixels independently in these cases;
        // the image then holds just the four bytes that are copied in and compared after the
        // in-place conversion.
        host::Image img;
        img.Allocate(1, 1);
        std::copy(c.in, c.in + 4, img.rgba.begin());
        host::Unpremultiply(&img);
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(img.rgba[k], c.out[k]) << "channel " << k << " of case a=" << int(c.in[3]);
    }
}

TEST(HostImage, PremultiplyUndoesUnpremultiplyForEveryValidPixel) {
    // Every premultiplied value p <= a survives the trip to straight alpha and back: what the
    // host writes to PNG holds exactly the plug-in's premultiplied output.
    host::Image img;
    // Columns stand for the colour value and rows for alpha, so one 256x256 image holds every
    // pair.
    img.Allocate(256, 256);
    for (int a = 0; a < 256; ++a)
        for (int p = 0; p < 256; ++p) {
            std::uint8_t* px = img.Pixel(p, a);
            // Values above alpha are not valid premultiplied colour and would be clamped, so they
            // are lowered to alpha. The right-hand part of each row merely repeats its largest
            // valid value.
            px[0] = px[1] = px[2] = static_cast<std::uint8_t>(std::min(p, a));
            px[3] = static_cast<std::uint8_t>(a);
        }
    // Both conversions work in place, so the copy has to be taken first. The trip is exact because
    // the straight value is off by at most half a step and is then scaled by alpha / 255: colour 1
    // at alpha 128 becomes 2, and 2 * 128 / 255 is 1.004, which rounds to 1.
    const host::Image original = img;
    host::Unpremultiply(&img);
    host::Premultiply(&img);
    EXPECT_TRUE(img.rgba == original.rgba);
}

TEST(HostInput, SequencePatternsAreCheckedBeforeFormatting) {
    struct Case {
        const char* pattern;
        bool valid;
    };
    // A valid pattern has exactly one integer conversion, with at most a short width, since a
    // single frame number is formatted into it. A doubled percent sign is literal text. A %s or %n
    // would make the formatter treat the number as a pointer, and a second %d would read an
    // argument that is not there.
    const Case cases[] = {{"clip_%05d.png", true}, {"f%d.png", true},   {"100%%_%4d.png", true},
                          {"clip.png", false},     {"%s.png", false},   {"%05d_%05d.png", false},
                          {"%n%d.png", false},     {"%.5d.png", false}, {"%123d.png", false},
                          {"clip_%05", false}};
    for (const auto& c : cases) EXPECT_EQ(host::IsValidSequencePattern(c.pattern), c.valid) << c.pattern;
}

TEST(HostInput, DancerIsAKeyedPremultipliedMovingFigureWithInnerDetail) {
    const int w = 160, h = 90;
    // The arguments are width, height, frame number and frames per second. Frame 60 at 30 frames
    // per second lies two seconds into the clip.
    const host::Image a = host::RenderDancer(w, h, 0, 30.0);
    const host::Image again = host::RenderDancer(w, h, 0, 30.0);
    const host::Image later = host::RenderDancer(w, h, 60, 30.0);
    ASSERT_EQ(a.width, w);
    ASSERT_EQ(a.height, h);
    EXPECT_TRUE(a.rgba == again.rgba) << "the clip is deterministic";

    int opaque = 0, transparent = 0, partial = 0, innerEdges = 0;
    // These sums weight each column by alpha, so cx / m is the horizontal centre of mass of the
    // figure: index 0 for the first frame, index 1 for the later one.
    double cx0 = 0, cx1 = 0, m0 = 0, m1 = 0;
    // The weights are the usual ones for standard-definition video luma. The function is applied
    // to opaque pixels only, where premultiplied and straight colour are the same.
    auto luma = [](const std::uint8_t* p) { return 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2]; };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const std::uint8_t* p = a.Pixel(x, y);
            // A colour channel above alpha cannot come from premultiplying, so this finds a clip
            // handed out with straight alpha. It stops at the first bad pixel rather than
            // reporting thousands.
            ASSERT_LE(std::max({p[0], p[1], p[2]}), p[3]) << "premultiplied at " << x << "," << y;
            if (p[3] == 255)
                ++opaque;
            else if (p[3] == 0)
                ++transparent;
            else
                ++partial;
            cx0 += x * p[3];
            m0 += p[3];
            cx1 += x * later.Pixel(x, y)[3];
            m1 += later.Pixel(x, y)[3];
            // Luma steps between neighbours that are both fully inside the figure.
            if (x + 1 < w && p[3] == 255 && a.Pixel(x + 1, y)[3] == 255 &&
                std::fabs(luma(p) - luma(a.Pixel(x + 1, y))) > 40.0)
                ++innerEdges;
        }
    // At 160x90 there are 14400 pixels, so more than 7200 must be empty and more than 288 fully
    // opaque. The bounds are loose, to allow changes to the drawing while still ruling out an
    // empty or a full picture.
    EXPECT_GT(transparent, w * h / 2) << "mostly transparent background";
    EXPECT_GT(opaque, w * h / 50) << "a solid figure";
    EXPECT_GT(partial, 0) << "anti-aliased outline";
    EXPECT_GT(innerEdges, 20) << "luma edges inside the figure";
    for (int x : {0, w - 1})
        for (int y : {0, h - 1}) EXPECT_EQ(a.Pixel(x, y)[3], 0) << "corner " << x << "," << y;
    // Two seconds later the figure has walked: its centre of mass moved by some pixels.
    ASSERT_GT(m1, 0.0);
    EXPECT_GT(std::fabs(cx0 / m0 - cx1 / m1), 5.0);
}

TEST(HostInput, DancerOnBlackIsTheKeyedDancerOverOpaqueBlack) {
    // What a camera sees of a performer lit against a dark room: the keyed clip's colour,
    // premultiplied over black, at full alpha everywhere.
    std::string error;
    const std::unique_ptr<host::InputSource> keyed = host::InputSource::Open("synthetic:dancer", &error);
    const std::unique_ptr<host::InputSource> onBlack = host::InputSource::Open("synthetic:dancer-on-black", &error);
    // Both sources are opened before either is used, because Open returns a null pointer on
    // failure and puts the reason in the error string.
    ASSERT_TRUE(keyed && onBlack) << error;
    EXPECT_TRUE(keyed->HasAlpha());
    EXPECT_FALSE(onBlack->HasAlpha());
    // The first frame and one 1.5 seconds in, so that the two sources are also shown to keep in
    // step while the figure moves.
    for (int frame : {0, 45}) {
        host::Image a, b;
        ASSERT_TRUE(keyed->Frame(frame, 30.0, 96, 54, &a, &error)) << error;
        ASSERT_TRUE(onBlack->Frame(frame, 30.0, 96, 54, &b, &error)) << error;
        ASSERT_EQ(a.rgba.size(), b.rgba.size());
        size_t figure = 0;
        for (size_t i = 0; i < a.rgba.size(); i += 4) {
            // Premultiplied colour laid over black is the colour itself, as black adds nothing
            // behind it. The bytes must therefore be equal without any tolerance.
            for (int c = 0; c < 3; ++c) ASSERT_EQ(b.rgba[i + c], a.rgba[i + c]) << "frame " << frame;
            ASSERT_EQ(b.rgba[i + 3], 255) << "frame " << frame;
            // The comparison adds 1 for each pixel with some alpha. Without this count, two
            // entirely empty pictures would pass the comparison above.
            figure += a.rgba[i + 3] > 0;
        }
        EXPECT_GT(figure, 0u) << "the figure is there";
    }
}

TEST(HostInput, DancerStillHoldsTheDancersFirstFrame) {
    // A pose that never changes: what moves in a picture drawn from it is the plug-in's doing.
    std::string error;
    const std::unique_ptr<host::InputSource> dancer = host::InputSource::Open("synthetic:dancer", &error);
    const std::unique_ptr<host::InputSource> still = host::InputSource::Open("synthetic:dancer-still", &error);
    ASSERT_TRUE(dancer && still) << error;
    EXPECT_TRUE(still->HasAlpha());
    host::Image first, moved;
    ASSERT_TRUE(dancer->Frame(0, 30.0, 96, 54, &first, &error)) << error;
    ASSERT_TRUE(dancer->Frame(45, 30.0, 96, 54, &moved, &error)) << error;
    // If the moving clip looked the same at both frames, a still that secretly moved could not be
    // told from one that holds its pose, so this is settled first.
    ASSERT_NE(moved.rgba, first.rgba) << "the dancer itself moves";
    for (int frame : {0, 1, 45, 300}) {
        host::Image got;
        ASSERT_TRUE(still->Frame(frame, 30.0, 96, 54, &got, &error)) << error;
        EXPECT_EQ(got.rgba, first.rgba) << "frame " << frame;
    }
    // An unknown name opens nothing, and the error must list the names that do exist, this one
    // among them.
    EXPECT_FALSE(host::InputSource::Open("synthetic:dancer-frozen", &error));
    EXPECT_NE(error.find("synthetic:dancer-still"), std::string::npos) << error;
}

// ---- ffglhost ----------------------------------------------------------------------------

using testsupport::ReadFile;
using testsupport::RunResult;

// The directory is emptied first, so a picture left by an earlier run cannot satisfy a later check
// that a frame exists. Tests use different names and so do not delete each other's output.
fs::path Scratch(const std::string& name) {
    const fs::path dir = fs::path(QV_BINARY_DIR) / "host_test_scratch" / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// Runs the ffglhost binary with the given arguments and returns its exit status and output. The
// env text holds a NAME=value setting for that run, which the tests use to switch the fixture
// plug-in into its failing or stamping modes.
RunResult RunHost(const std::vector<std::string>& args, const std::string& env = "") {
    return testsupport::RunCommand(fs::path(QV_BINARY_DIR) / "host_test_scratch", QV_FFGLHOST, args, env);
}

// Division by 255.0 keeps the fraction for the rounding: 200 at alpha 128 is 100.39 and gives 100.
// The result is at most 255, so it fits a byte, and since 255 is odd an exact half never occurs.
std::uint8_t RoundedProduct(int c, int a) { return static_cast<std::uint8_t>(std::lround(c * a / 255.0)); }

TEST(Ffglhost, PassthroughReproducesTheInputWithAndWithoutPadding) {
    // The size matches the --size argument below, so no resizing comes between the input pixels
    // and the ones compared.
    const int w = 8, h = 6;
    const fs::path dir = Scratch("passthrough");
    const host::Image input = TestPicture(w, h);
    std::string error;
    ASSERT_TRUE(host::WritePng((dir / "in.png").string(), input, &error)) << error;

    struct Case {
        const char* name;
        std::vector<std::string> extra;
        float gain;
    };
    // Between them the cases cover an input with and without padding, an option chosen by label
    // and by index, and a gain that shows the parameter reaching the picture. Without padding
    // errors to hide behind, the first one isolates the plain path.
    const Case cases[] = {
        {"plain", {}, 1.0f},
        {"padded", {"--pad", "5", "--set", "Leak=none"}, 1.0f},  // a label in another case
        // By display name; an option set by its index.
        {"gain", {"--pad", "3", "--set", "Gain=0.5", "--set", "Leak State=0"}, 0.5f},
    };
    for (const auto& c : cases) {
        const fs::path out = dir / c.name;
        std::vector<std::string> args = {"render",   QV_PASSTHROUGH_PLUGIN,
                                         "--input",  (dir / "in.png").string(),
                                         "--out",    out.string(),
                                         "--size",   "8x6",
                                         "--frames", "2",
                                         "--strict"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const RunResult r = RunHost(args);
        ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
        // Exit status 0 alone would let warnings through, so the error stream must be empty as
        // well.
        EXPECT_EQ(r.err, "") << c.name;
        for (int frame = 0; frame < 2; ++frame) {
            host::Image got;
            const std::string path = (out / ("frame_0000" + std::to_string(frame) + ".png")).string();
            ASSERT_TRUE(host::ReadPng(path, &got, &error)) << error;
            ASSERT_EQ(got.width, w);
            ASSERT_EQ(got.height, h);
            // The file holds straight alpha. Premultiplying it again gives back the plug-in's own
            // output exactly, as the round trip test above establishes for valid pixels.
            host::Premultiply(&got);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    const std::uint8_t* in = input.Pixel(x, y);
                    const std::uint8_t* px = got.Pixel(x, y);
                    for (int k = 0; k < 4; ++k) {
                        // The host uploads round(c * a / 255); the plug-in scales it by the
                        // gain on the GPU. Texel centres map to pixel centres, so at gain 1 the
                        // value comes back exactly; halving may round either way (1 step).
                        const int premul = k == 3 ? in[3] : RoundedProduct(in[k], in[3]);
                        // Alpha is scaled by the gain along with the colour, so the same formula
                        // serves all four channels. A value of 101 at gain 0.5 wants 50.5, and
                        // both 50 and 51 are accepted.
                        const float want = premul * c.gain;
                        const float tolerance = c.gain == 1.0f ? 0.0f : 0.5f;
                        EXPECT_LE(std::fabs(px[k] - want), tolerance)
                            << c.name << " frame " << frame << " pixel " << x << "," << y << " channel " << k;
                    }
                    if (in[3] == 0) {
                        EXPECT_EQ(got.Pixel(x, y)[0], 0) << "transparent stays zero";
                    }
                }
        }
    }
}

// The fixture plug-in leaves one chosen piece of GL state behind, and the host must find it from
// outside. The strict run has to stop and name it; a few leaks are then repeated without --strict,
// where the host has to recover.
TEST(Ffglhost, StrictFailsOnEveryLeakedStateAndNamesIt) {
    const fs::path dir = Scratch("strict");
    struct Case {
        const char* leak;
        const char* state;
    };
    // The first column is the label of the fixture's Leak option, the second a part of the report
    // it must produce. The viewport row also shows the expected side, which is the 16x8 output
    // size given on the command line.
    const Case cases[] = {
        {"Blend", "GL_BLEND is on"},
        {"Program", "GL_CURRENT_PROGRAM"},
        {"Texture Unit 3", "GL_TEXTURE_BINDING_2D on unit 3"},
        {"Active Texture", "GL_ACTIVE_TEXTURE is GL_TEXTURE2"},
        {"Viewport", "GL_VIEWPORT is (0, 0, 1, 1), should be (0, 0, 16, 8)"},
        {"Framebuffer", "GL_DRAW_FRAMEBUFFER_BINDING is 0"},
        {"GL Error", "pending GL error is GL_INVALID_ENUM"},
        {"Depth Mask", "GL_DEPTH_WRITEMASK is off"},
        {"Array Buffer", "GL_ARRAY_BUFFER_BINDING"},
    };
    for (const auto& c : cases) {
        const std::string set = std::string("Leak=") + c.leak;
        const RunResult strict = RunHost({"render", QV_PASSTHROUGH_PLUGIN, "--out", (dir / "s").string(), "--size",
                                          "16x8", "--frames", "2", "--set", set, "--strict"});
        // Status 1 stands for a run that started and failed. Mistakes in the arguments give 2, as
        // the bad input test checks, so the two kinds are told apart.
        EXPECT_EQ(strict.status, 1) << c.leak;
        EXPECT_NE(strict.err.find("GL state contract broken after process OpenGL (code 17) at frame 0: "),
                  std::string::npos)
            << strict.err;
        EXPECT_NE(strict.err.find(c.state), std::string::npos) << c.leak << ":\n" << strict.err;
        EXPECT_FALSE(fs::exists(dir / "s" / "frame_00000.png")) << "a broken frame is not written";

        // Without --strict the host warns once, puts the state right and renders on (two
        // kinds suffice: the restore itself is tested in-process above).
        const std::string leak = c.leak;
        // The comparison is made on std::string, since c.leak is a plain pointer and comparing it
        // with a literal would compare addresses.
        if (leak != "Blend" && leak != "GL Error" && leak != "Array Buffer") continue;
        const RunResult lenient = RunHost({"render", QV_PASSTHROUGH_PLUGIN, "--out", (dir / "l").string(), "--size",
                                           "16x8", "--frames", "3", "--set", set});
        EXPECT_EQ(lenient.status, 0) << c.leak << ": " << lenient.err;
        EXPECT_NE(lenient.err.find(std::string("warning: GL state contract broken")), std::string::npos);
        EXPECT_NE(lenient.err.find(c.state), std::string::npos) << c.leak;
        if (leak != "Array Buffer") {
            // The first and the last occurrence are at the same position only if the text appears
            // once, although the fixture leaks in each of the three frames.
            EXPECT_EQ(lenient.err.find(c.state), lenient.err.rfind(c.state)) << "warned once:\n" << lenient.err;
        } else {
            // A new buffer each frame, never deleted: named as left alive after code 19.
            EXPECT_NE(lenient.err.find("GL objects still alive after de-instantiate GL (code 19): buffers: "),
                      std::string::npos)
                << lenient.err;
        }
        // The last of the three frames exists, so the host really went on after the warning.
        EXPECT_TRUE(fs::exists(dir / "l" / "frame_00002.png"));
    }
}

// Wrong arguments must be refused before the output directory is touched. One good run puts a
// frame there, then each bad run must end with status 2 and a single line, and the frame must
// still be the same at the end.
TEST(Ffglhost, BadInputIsOneLineAndExitTwoAndKeepsEarlierFrames) {
    const fs::path dir = Scratch("badinput");
    const std::string out = (dir / "out").string();
    // Frames of an earlier run must survive every failed run below.
    ASSERT_EQ(RunHost({"render", QV_PASSTHROUGH_PLUGIN, "--out", out, "--size", "8x8", "--frames", "1"}).status, 0);
    const std::string earlier = ReadFile(fs::path(out) / "frame_00000.png");
    // Reading a missing or empty file could give empty text both times, and the comparison at the
    // end would then hold without proving anything.
    ASSERT_FALSE(earlier.empty());

    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> mentions;
    };
    const std::string plugin = QV_PASSTHROUGH_PLUGIN;
    const std::vector<Case> cases = {
        {{"render", plugin, "--out", out, "--set", "Brightness=1"},
         {"unknown parameter \"Brightness\" (valid: Gain, Leak State)"}},
        {{"render", plugin, "--out", out, "--set", "Leak=Sideways"},
         {"\"Sideways\" is not an option of Leak", "0 \"None\"", "9 \"Array Buffer\""}},
        {{"render", plugin, "--out", out, "--set", "Leak=10"}, {"\"10\" is not an option of Leak"}},
        {{"render", plugin, "--out", out, "--set", "Gain=loud"}, {"\"loud\" for Gain is not a number"}},
        {{"render", plugin, "--out", out, "--set", "Gain=5"}, {"Gain=5 is out of range (0 to 2)"}},
        {{"render", plugin, "--out", out, "--set", "Gain=1", "--set", "Gain=-1@0.5"},
         {"Gain=-1@0.5 is out of range (0 to 2)"}},
        {{"render", plugin, "--out", out, "--size", "99999x99999"},
         {"bad size \"99999x99999\" (each side 1 to 16384, the largest texture OpenGL 4.1 promises)"}},
        {{"render", plugin, "--out", out, "--size", "8x16385"}, {"bad size \"8x16385\" (each side 1 to 16384"}},
        {{"render", plugin, "--out", out, "--size", "640by360"}, {"bad size \"640by360\""}},
        {{"render", plugin, "--out", out, "--size", "0x10"}, {"bad size"}},
        {{"render", plugin, "--out", out, "--frames", "-3"}, {"bad frame count"}},
        {{"render", plugin, "--out", out, "--fps", "0"}, {"bad fps"}},
        {{"render", plugin, "--out", out, "--input", (dir / "missing.png").string()}, {"missing.png does not exist"}},
        {{"render", plugin, "--out", out, "--input", (dir / "clip_%s.png").string()}, {"bad sequence pattern"}},
        {{"render", plugin, "--out", out, "--input", (dir / "clip_%05d.png").string()}, {"no file of the sequence"}},
        {{"render", plugin, "--out", out, "--input", "synthetic:juggler"},
         {"unknown synthetic input", "synthetic:dancer"}},
        {{"render", plugin, "--out", out, "--colour", "red"}, {"unknown option \"--colour\""}},
        {{"render", plugin}, {"render needs --out"}},
        {{"render", (dir / "nothing.so").string(), "--out", out}, {"nothing.so does not exist"}},
        {{"info"}, {"info takes exactly one plug-in file"}},
        {{"paint", plugin}, {"unknown command \"paint\""}},
    };
    for (const auto& c : cases) {
        const RunResult r = RunHost(c.args);
        std::string argsText;
        for (const auto& a : c.args) argsText += " " + a;
        EXPECT_EQ(r.status, 2) << argsText << "\n" << r.err;
        // One line means that a mistake is reported once, without follow-up messages from steps
        // that should not have been reached.
        EXPECT_EQ(r.ErrLines().size(), 1u) << argsText << "\n" << r.err;
        for (const auto& m : c.mentions) EXPECT_NE(r.err.find(m), std::string::npos) << argsText << ": " << r.err;
    }
    EXPECT_EQ(ReadFile(fs::path(out) / "frame_00000.png"), earlier);
    // The earlier run wrote a single frame, so a second one could only come from a run that should
    // have been refused.
    EXPECT_FALSE(fs::exists(fs::path(out) / "frame_00001.png"));
}

// Covers three stages at which a plug-in can fail: while being instantiated, in the middle of a
// render and while being loaded. Each must give one line, and frames finished before the failure
// must stay on disk.
TEST(Ffglhost, PluginFailuresAreOneLineAndNonZeroKeepingWrittenFrames) {
    const fs::path dir = Scratch("failures");
    const std::string plugin = QV_PASSTHROUGH_PLUGIN;

    const RunResult init = RunHost({"render", plugin, "--out", (dir / "a").string(), "--frames", "3", "--strict"},
                                   "QV_PASSTHROUGH_FAIL_INIT=1");
    EXPECT_NE(init.status, 0);
    // With --strict on, a failure must not be followed by a second complaint about the GL state or
    // objects left behind, hence exactly one line.
    ASSERT_EQ(init.ErrLines().size(), 1u) << init.err;
    EXPECT_NE(init.err.find("failed to instantiate"), std::string::npos) << init.err;
    EXPECT_FALSE(fs::exists(dir / "a" / "frame_00000.png"));

    const RunResult process =
        RunHost({"render", plugin, "--out", (dir / "b").string(), "--size", "8x8", "--frames", "5", "--strict"},
                "QV_PASSTHROUGH_FAIL_AT_FRAME=2");
    EXPECT_NE(process.status, 0);
    ASSERT_EQ(process.ErrLines().size(), 1u) << process.err;
    EXPECT_NE(process.err.find("failed to process frame 2"), std::string::npos) << process.err;
    // Frames are numbered from 0, so a failure at frame 2 leaves two finished pictures. They exist
    // only if the host writes each frame as it goes and not all of them at the end.
    EXPECT_TRUE(fs::exists(dir / "b" / "frame_00000.png"));
    EXPECT_TRUE(fs::exists(dir / "b" / "frame_00001.png"));
    EXPECT_FALSE(fs::exists(dir / "b" / "frame_00002.png"));

    // The file exists and has the right extension but is no shared library, so it passes the check
    // for a missing file and fails in the loader. That is why the status is 1 here and not 2.
    const fs::path notPlugin = dir / "not_a_plugin.so";
    std::ofstream(notPlugin) << "plain text";
    const RunResult load = RunHost({"info", notPlugin.string()});
    EXPECT_EQ(load.status, 1);
    EXPECT_EQ(load.ErrLines().size(), 1u) << load.err;
    EXPECT_NE(load.err.find("cannot load plug-in"), std::string::npos);
}

TEST(Ffglhost, RendersAPngSequenceAndTheDancer) {
    const fs::path dir = Scratch("sequence");
    std::string error;
    // Three frames numbered from 1, each a flat colour, at another size than the output:
    // the host resizes them and loops the sequence.
    const std::uint8_t colours[3][4] = {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}};
    for (int i = 0; i < 3; ++i) {
        host::Image img;
        img.Allocate(4, 4);
        // The iterator moves by four bytes, one pixel at a time, to fill the image with the
        // colour. A flat picture keeps its colour when resized from 4x4 to 6x6, so the result does
        // not depend on the filter.
        for (size_t p = 0; p < img.rgba.size(); p += 4) std::copy(colours[i], colours[i] + 4, img.rgba.begin() + p);
        char name[32];
        // File numbers run from 001 to 003. The host is given only the pattern, so it has to find
        // for itself that the sequence does not start at 0.
        std::snprintf(name, sizeof name, "seq_%03d.png", i + 1);
        ASSERT_TRUE(host::WritePng((dir / name).string(), img, &error)) << error;
    }
    const RunResult r = RunHost({"render", QV_PASSTHROUGH_PLUGIN, "--input", (dir / "seq_%03d.png").string(), "--out",
                                 (dir / "out").string(), "--size", "6x6", "--frames", "4", "--strict"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (int frame = 0; frame < 4; ++frame) {
        host::Image got;
        ASSERT_TRUE(
            host::ReadPng((dir / "out" / ("frame_0000" + std::to_string(frame) + ".png")).string(), &got, &error));
        ASSERT_EQ(got.width, 6);
        // Output frame 3 is one past the end of the three files and must show the first one again,
        // which is red.
        const std::uint8_t* want = colours[frame % 3];
        for (int k = 0; k < 4; ++k) EXPECT_EQ(got.Pixel(3, 3)[k], want[k]) << "frame " << frame;
    }

    // The built-in clip through the plug-in comes back as the host drew it.
    const RunResult dancer = RunHost({"render", QV_PASSTHROUGH_PLUGIN, "--out", (dir / "dancer").string(), "--size",
                                      "64x36", "--frames", "1", "--fps", "30", "--strict"});
    ASSERT_EQ(dancer.status, 0) << dancer.err;
    host::Image got;
    ASSERT_TRUE(host::ReadPng((dir / "dancer" / "frame_00000.png").string(), &got, &error));
    host::Premultiply(&got);
    // The host's drawing code is called directly with the same size, frame number and rate, and
    // compared byte for byte. No --input was given, so this also pins down which clip is used by
    // default.
    EXPECT_TRUE(got.rgba == host::RenderDancer(64, 36, 0, 30.0).rgba);
}

// Runs the whole ffglhost binary and reads back what the plug-in received from the pixels of the
// written pictures, since the plug-in's own memory is out of reach in another process.
TEST(Ffglhost, SendsTimeBeatAndParametersBeforeEachFrame) {
    // The fixture stamps what reached it since its last frame into the bottom row.
    const fs::path dir = Scratch("clock");
    const RunResult r = RunHost({"render", QV_PASSTHROUGH_PLUGIN, "--out", dir.string(), "--size", "16x4", "--frames",
                                 "4", "--fps", "24", "--bpm", "90", "--set", "Gain=0.75", "--strict"},
                                "QV_PASSTHROUGH_CLOCK=1");
    ASSERT_EQ(r.status, 0) << r.err;
    for (int frame = 0; frame < 4; ++frame) {
        host::Image got;
        std::string error;
        ASSERT_TRUE(host::ReadPng((dir / ("frame_0000" + std::to_string(frame) + ".png")).string(), &got, &error));
        unsigned char bytes[24];
        // Eight pixels carry three bytes each, which makes the 24 bytes. Alpha is not used for
        // data and must be 255: the written file holds straight colour, and only at full alpha
        // does that conversion leave the bytes unchanged.
        for (int px = 0; px < 8; ++px) {
            ASSERT_EQ(got.Pixel(px, got.height - 1)[3], 255);
            std::copy(got.Pixel(px, got.height - 1), got.Pixel(px, got.height - 1) + 3, bytes + 3 * px);
        }
        // Layout of the bytes: time as a double at 0, tempo at 8 and bar phase at 12 as floats,
        // three one-byte counters at 16, 17 and 18, and the gain as a float at 19. They are copied
        // out with memcpy because offset 19 is not aligned for a float.
        double time;
        float bpm, phase, gain;
        std::memcpy(&time, bytes, 8);
        std::memcpy(&bpm, bytes + 8, 4);
        std::memcpy(&phase, bytes + 12, 4);
        std::memcpy(&gain, bytes + 19, 4);
        // Exact equality is intended: a double passes through its eight bytes unchanged, and the
        // expected value comes from the same division.
        EXPECT_EQ(time, frame / 24.0) << "code 20 carries frame / fps in seconds";
        EXPECT_EQ(bpm, 90.0f);
        // Four beats to the bar: 90 bpm is 0.375 bars per second.
        EXPECT_NEAR(phase, std::fmod(frame / 24.0 * 0.375, 1.0), 1e-6) << "frame " << frame;
        EXPECT_EQ(bytes[16], 1) << "one set-time call per frame";
        EXPECT_EQ(bytes[17], 1) << "one beat call per frame";
        // This counter runs on over the whole render, unlike the two before it, which count only
        // since the previous frame.
        EXPECT_EQ(bytes[18], frame + 1) << "process calls so far";
        EXPECT_EQ(gain, 0.75f) << "--set arrives before the first frame";
    }
}

// Render and bench both speak to an instance through the session and send the same calls
// before a frame (time, beat, the values that came due); the fixture stamps what reached it.
TEST(PluginSession, TimeBeatAndDueValuesReachTheInstanceBeforeEachProcessCall) {
    // This test loads the plug-in into the test process itself and uses the shared context, so a
    // failing step can be seen at the call that caused it. The order is load, initialise,
    // describe, instantiate, and the reverse at the end.
    ASSERT_NE(testsupport::SharedGL(), nullptr);
    host::PluginClient client;
    std::string why;
    ASSERT_TRUE(client.Load(QV_PASSTHROUGH_PLUGIN, &why)) << why;
    ASSERT_TRUE(client.Initialise());
    host::PluginDescription desc;
    ASSERT_TRUE(client.Describe(&desc, &why)) << why;
    std::vector<host::ResolvedSet> sets;
    // Two values for the same parameter: 0.75 from the start and 0.5 from 0.1 seconds on.
    // Resolving needs the description, which turns the name into an index and checks the range.
    ASSERT_TRUE(host::ResolveSets(desc, {{"Gain", "0.75"}, {"Gain", "0.5@0.1"}}, &sets, &why)) << why;
    host::HostTargets targets;
    ASSERT_TRUE(targets.Make(16, 4, 3, &why)) << why;
    // The plug-in runs in this process, so the variable is set here, before the instance exists,
    // and removed after it has been released. Left in place, it would reach later tests and the
    // hosts they start.
    setenv("QV_PASSTHROUGH_CLOCK", "1", 1);
    {
        // The inner block makes sure that the instance is gone before the client is deinitialised,
        // since the instance speaks to the plug-in through that client.
        host::PluginInstance instance(client);
        targets.Bind();
        ASSERT_TRUE(instance.Instantiate(16, 4));
        // The schedule outlives the individual frames, because it has to carry on from one frame
        // to the next through the values that are still to come.
        host::ParameterSchedule schedule(sets);
        for (int frame = 0; frame < 4; ++frame) {
            const double seconds = frame / 24.0;
            FFUInt32 refused = 0;
            ASSERT_TRUE(host::SendFrameValues(instance, seconds, 90.0, schedule, &refused)) << refused;
            // The targets are bound again right before the process call, so the plug-in finds the
            // host's framebuffer and viewport whatever the value calls before it did.
            targets.Bind();
            ASSERT_TRUE(instance.Process(targets.InputRecord(), targets.Framebuffer()));
            const host::Image got = targets.ReadBack();
            unsigned char bytes[24];
            for (int px = 0; px < 8; ++px)
                std::copy(got.Pixel(px, got.height - 1), got.Pixel(px, got.height - 1) + 3, bytes + 3 * px);
            double time;
            float bpm, phase, gain;
            std::memcpy(&time, bytes, 8);
            std::memcpy(&bpm, bytes + 8, 4);
            std::memcpy(&phase, bytes + 12, 4);
            std::memcpy(&gain, bytes + 19, 4);
            EXPECT_EQ(time, seconds);
            EXPECT_EQ(bpm, 90.0f);
            EXPECT_NEAR(phase, std::fmod(seconds * 0.375, 1.0), 1e-6) << "frame " << frame;
            EXPECT_EQ(bytes[16], 1) << "one set-time call before frame " << frame;
            EXPECT_EQ(bytes[17], 1) << "one beat call before frame " << frame;
            // 0.1 s falls between frames 2 and 3: the second value is due at frame 3.
            const float want = frame < 3 ? 0.75f : 0.5f;
            // 0.75 and 0.5 are exact in a float, so plain equality works. Frame 2 is at 0.083
            // seconds and still has the first value; frame 3 is at 0.125 and has the second.
            EXPECT_EQ(gain, want) << "frame " << frame;
            // The stamp shows what the plug-in drew with; this asks the instance for its parameter
            // through the host's interface, and both must agree.
            EXPECT_EQ(instance.GetParameter(0), want);
        }
        // Releasing deletes GL objects and therefore needs the context and the host's bindings in
        // place, like the other calls.
        targets.Bind();
        EXPECT_TRUE(instance.Release());
        EXPECT_FALSE(instance.Alive());
    }
    unsetenv("QV_PASSTHROUGH_CLOCK");
    // Default bindings stand for a context with no host framebuffer bound. Restoring to them
    // undoes the binding made for the targets, so the next test starts from a neutral state.
    host::RestoreContractState(host::HostBindings{});
    client.Deinitialise();
}

// A parameter table of the three kinds --set meets, as a plug-in describes it.
host::PluginDescription SetTable() {
    // Positions in the table equal the index fields, and the order is also the one in which an
    // error message lists the valid names.
    host::PluginDescription desc;
    host::ParamInfo size;
    size.index = 0;
    size.name = "Leaf_Size";
    size.displayName = "Leaf Size";
    size.type = FF_TYPE_STANDARD;
    size.hasRange = true;
    size.min = 0.02f;
    size.max = 0.3f;
    host::ParamInfo palette;
    palette.index = 1;
    palette.name = "Palette";
    palette.type = FF_TYPE_OPTION;
    // An option has labels with a value each and no range. The label with a space in it is there
    // to show that only the case of letters is ignored, not the spaces.
    palette.options = {{"Olive", 0.0f}, {"Frost", 1.0f}, {"Luma Key", 2.0f}};
    host::ParamInfo flip;
    flip.index = 2;
    flip.name = "Flip";  // no display name: listed by its name
    flip.type = FF_TYPE_BOOLEAN;
    flip.hasRange = true;
    flip.min = 0.0f;
    flip.max = 1.0f;
    desc.params = {size, palette, flip};
    return desc;
}

TEST(ResolveSets, FindsNamesBothWaysLabelsInAnyCaseAndKeepsNumbersInRange) {
    const host::PluginDescription desc = SetTable();
    struct Case {
        const char* name;
        const char* value;
        FFUInt32 index;  // when accepted
        float want;
        double seconds;
        const char* error;  // null: accepted
    };
    // Names must match exactly, either the name or the display name, while option labels match in
    // any case. An @ separates the value from the second at which it applies, and without one that
    // is 0. In rows with an error text the index, value and time are not looked at.
    const Case cases[] = {
        {"Leaf_Size", "0.1", 0, 0.1f, 0.0, nullptr},
        {"Leaf Size", "0.1@2", 0, 0.1f, 2.0, nullptr},
        {"Leaf_Size", "0.02", 0, 0.02f, 0.0, nullptr},  // both ends of the range are in it
        {"Leaf_Size", "0.3", 0, 0.3f, 0.0, nullptr},
        {"Leaf_Size", "5", 0, 0, 0, "Leaf_Size=5 is out of range (0.02 to 0.3)"},
        {"Leaf Size", "0.01", 0, 0, 0, "Leaf Size=0.01 is out of range (0.02 to 0.3)"},
        {"Leaf_Size", "0.5@1.5", 0, 0, 0, "Leaf_Size=0.5@1.5 is out of range (0.02 to 0.3)"},
        {"Palette", "Frost", 1, 1.0f, 0.0, nullptr},
        {"Palette", "frost", 1, 1.0f, 0.0, nullptr},
        {"Palette", "FROST@1", 1, 1.0f, 1.0, nullptr},
        {"Palette", "luma key", 1, 2.0f, 0.0, nullptr},
        {"Palette", "2", 1, 2.0f, 0.0, nullptr},
        {"Palette", "lumakey", 1, 0, 0, "\"lumakey\" is not an option of Palette"},
        {"Flip", "on", 2, 1.0f, 0.0, nullptr},
        {"Flip", "2", 2, 0, 0, "Flip=2 is out of range (0 to 1)"},
        {"Leaf_size", "0.1", 0, 0, 0, "unknown parameter \"Leaf_size\" (valid: Leaf Size, Palette, Flip)"},
    };
    for (const auto& c : cases) {
        std::vector<host::ResolvedSet> sets;
        std::string error;
        // Each row is resolved by itself into a fresh list, so an accepted row must give exactly
        // one entry.
        const bool ok = host::ResolveSets(desc, {{c.name, c.value}}, &sets, &error);
        const std::string what = std::string(c.name) + "=" + c.value;
        if (!c.error) {
            ASSERT_TRUE(ok) << what << ": " << error;
            ASSERT_EQ(sets.size(), 1u) << what;
            EXPECT_EQ(sets[0].index, c.index) << what;
            EXPECT_EQ(sets[0].value, c.want) << what;
            EXPECT_EQ(sets[0].seconds, c.seconds) << what;
        } else {
            EXPECT_FALSE(ok) << what;
            // Only the beginning of the message is compared, so a row can leave out what follows,
            // such as the list of valid options after an unknown label.
            EXPECT_EQ(error.substr(0, std::strlen(c.error)), c.error) << what;
        }
    }
}

TEST(Ffglhost, InfoListsIdentityCapabilitiesAndParameters) {
    const RunResult r = RunHost({"info", QV_PASSTHROUGH_PLUGIN});
    ASSERT_EQ(r.status, 0) << r.err;
    // The spacing inside these texts is part of the check, because the listing is laid out in
    // columns.
    for (const char* line : {"Name:            Passthrough", "Unique ID:       PTHR", "Type:            effect (0)",
                             "FFGL API:        2.1", "Version:         1.0", "set time (5) = 1",
                             "maximum inputs (11) = 1", "top-left texture orientation (16) = 0", "Parameters:      2"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    // The fixture does not answer the group query (code 50), as plug-ins older than it do not:
    // its parameters have no group.
    EXPECT_NE(r.out.find("  0      Gain  Gain          -      range   0 .. 2  1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  1      Leak  Leak State    -      option  -       0 \"None\"  0 \"None\", 1 \"Blend\""),
              std::string::npos)
        << r.out;
}

#ifdef QV_QELVERDANE
TEST(Ffglhost, InfoOnQelVerdaneListsItsTwentyThreeParametersInOrder) {
    const RunResult r = RunHost({"info", QV_QELVERDANE});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Name:            Qel Verdane"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Unique ID:       QVRD"), std::string::npos);
    EXPECT_NE(r.out.find("Parameters:      23"), std::string::npos);
    // index, name, display name, kind, then the start of the range/default columns; and the
    // group, read in its column.
    const char* const expected[23][5] = {
        {"Palette", "Palette", "option", "0 \"Olive (clip)\"", "Leaves"},
        {"Leaf_Size", "Leaf Size", "range", "0.02 .. 0.3", "Leaves"},
        {"Density", "Density", "range", "0 .. 1", "Leaves"},
        {"Flowers", "Flowers", "range", "0 .. 1", "Leaves"},
        {"Spill", "Spill", "range", "0 .. 1", "Leaves"},
        {"Ink", "Ink", "range", "0 .. 1", "Leaves"},
        {"Sway", "Sway", "range", "0 .. 1", "Wind"},
        {"Sway_Speed", "Sway Speed", "range", "0 .. 4", "Wind"},
        {"Volume_3D", "Volume 3D", "range", "0 .. 1", "Look"},
        {"Motion_Mode", "Motion Mode", "option", "0 \"No Motion\"", "Motion"},
        {"Motion", "Motion", "range", "0 .. 1", "Motion"},
        {"Motion_Sens", "Motion Sens", "range", "0 .. 1", "Motion"},
        {"Motion_Decay", "Motion Decay", "range", "0 .. 0.99", "Motion"},
        {"Debris", "Debris", "range", "0 .. 1", "Debris"},
        {"Collide", "Collide", "range", "0 .. 1", "Debris"},
        {"Ground", "Ground", "range", "0 .. 1", "Debris"},
        {"Material", "Material", "option", "0 \"None\"", "Debris"},
        {"Edge_Smooth", "Edge Smooth", "range", "0 .. 1", "Figure"},
        {"Inertia", "Inertia", "range", "0 .. 2", "Figure"},
        {"Scope", "Scope", "option", "1 \"Person\"", "Figure"},
        {"Mask_Source", "Mask Source", "option", "0 \"Alpha (Kelmatte)\"", "Figure"},
        {"Luma_Key", "Luma Key", "range", "0 .. 1", "Figure"},
        {"Render_Scale", "Render Scale", "option", "0 \"Auto\"", "Output"},
    };
    // Lines before the column headings are skipped, and from the line after them on each one
    // counts as a parameter row. groupAt doubles as the marker for this: it stays npos until the
    // headings have been found.
    std::istringstream in(r.out);
    std::vector<std::string> rows;
    size_t groupAt = std::string::npos;
    for (std::string line; std::getline(in, line);) {
        // The search text begins with two spaces, and adding 2 steps over them to the first letter
        // of the heading. Group names are read from that same column in the rows below.
        if (line.rfind("  index", 0) == 0)
            groupAt = line.find("  group  ") + 2;
        else if (groupAt != std::string::npos)
            rows.push_back(line);
    }
    // The count must be settled before the loop, which uses the row number as an index into the 23
    // expected entries.
    ASSERT_EQ(rows.size(), 23u) << r.out;
    for (size_t i = 0; i < rows.size(); ++i) {
        std::istringstream cols(rows[i]);
        std::string index, name;
        // Reading by white space works for the first two columns because a name has underscores
        // where its display name has spaces. The display name could not be read this way and is
        // searched for instead.
        cols >> index >> name;
        EXPECT_EQ(index, std::to_string(i));
        EXPECT_EQ(name, expected[i][0]) << rows[i];
        for (int k = 1; k < 4; ++k) EXPECT_NE(rows[i].find(expected[i][k]), std::string::npos) << rows[i];
        // Takes the text from the group column up to the next space, which suffices because the
        // group names are single words. Reading it by position tells the group Motion or Debris
        // from a parameter of the same name earlier in the row.
        const std::string group = rows[i].substr(groupAt, rows[i].find(' ', groupAt) - groupAt);
        EXPECT_EQ(group, expected[i][4]) << rows[i];
    }
    // Row 16 is Material and row 0 is Palette. Looking for a label further down each list shows
    // that the options are listed beyond the default one.
    EXPECT_NE(rows[16].find("11 \"Digital\""), std::string::npos) << rows[16];
    EXPECT_NE(rows[0].find("5 \"Neon Jungle\""), std::string::npos) << rows[0];
}

TEST(Ffglhost, QelVerdaneKeepsTheStateContractOnItsOutputPaths) {
    // The real plug-in under --strict: the direct path with a padded input, and the reduced
    // render scale with debris and the motion reveal. Each call of 17, 18 and 19 is checked.
    const fs::path dir = Scratch("qelverdane");
    const std::vector<std::vector<std::string>> variants = {
        {"--pad", "5"},
        {"--set", "Render_Scale=50%", "--set", "Material=Auto", "--set", "Debris=1", "--set", "Motion Mode=Motion"},
    };
    for (size_t v = 0; v < variants.size(); ++v) {
        const fs::path out = dir / std::to_string(v);
        std::vector<std::string> args = {"render", QV_QELVERDANE, "--out", out.string(), "--size",
                                         "96x54",  "--frames",    "3",     "--strict"};
        args.insert(args.end(), variants[v].begin(), variants[v].end());
        const RunResult r = RunHost(args);
        ASSERT_EQ(r.status, 0) << "variant " << v << ":\n" << r.err;
        // Under --strict a breach would already fail the run, so an empty error stream adds that
        // the host had no warnings either.
        EXPECT_EQ(r.err, "") << "variant " << v;
        host::Image last;
        std::string error;
        // The last of the three frames is examined, so the plug-in has already been through
        // earlier frames when its output is judged.
        ASSERT_TRUE(host::ReadPng((out / "frame_00002.png").string(), &last, &error)) << error;
        int drawn = 0;
        // Starting at byte 3 and stepping by 4 visits the alpha of each pixel, and the comparison
        // adds 1 where it is above zero. This guards against a run that keeps the contract simply
        // by drawing nothing.
        for (size_t i = 3; i < last.rgba.size(); i += 4) drawn += last.rgba[i] > 0;
        EXPECT_GT(drawn, 0) << "variant " << v << ": the effect drew over the figure";
    }
}
#endif

}  // namespace
