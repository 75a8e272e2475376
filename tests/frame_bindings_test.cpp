// FrameBindings: the passes of a frame bind only what differs from the pass before. What it
// remembers must never outlive what it describes: a GL object deleted in the frame (its name
// may come back for a new object), the host's changes between frames, and the state the
// host expects back at the frame's end.
#include <gtest/gtest.h>

#include <GL/glew.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/FrameBindings.h"
#include "ffgl/FFGLShader.h"
#include "ffgl/RenderTarget.h"
#include "host/StateContract.h"
#include "tests/support/GLContext.h"

namespace {

#if !defined(_WIN32)
// Mesa hands out fresh names unless told to reuse freed ones first, as other drivers do; set
// before the test context is made.
const bool kReuseNames = [] { return setenv("force_gl_names_reuse", "true", 0) == 0; }();
#endif

GLint Get(GLenum pname)
{
    GLint v = 0;
    glGetIntegerv(pname, &v);
    return v;
}

GLint TextureOnUnit(GLuint unit)
{
    const GLint active = Get(GL_ACTIVE_TEXTURE);
    glActiveTexture(GL_TEXTURE0 + unit);
    const GLint bound = Get(GL_TEXTURE_BINDING_2D);
    glActiveTexture(static_cast<GLenum>(active));
    return bound;
}

std::string Joined(const std::vector<std::string>& lines)
{
    std::string s;
    for (const std::string& l : lines) {
        s += l + "\n";
    }
    return s;
}

class FrameBindingsTest : public testsupport::GLTest {
protected:
    void SetUp() override
    {
        testsupport::GLTest::SetUp();
        host_ = host::CaptureHostBindings();
        ASSERT_TRUE(host::CheckContract(host_).empty()) << Joined(host::CheckContract(host_));
    }
    void TearDown() override { host::RestoreContractState(host_); }

    host::HostBindings host_;
};

// A target released in the frame and a new one made under the same names: the frame must
// bind the new one, although the names equal what it bound before.
TEST_F(FrameBindingsTest, AnObjectDeletedInTheFrameIsBoundAgainUnderItsReusedName)
{
    ffglex::RenderTarget first;
    ASSERT_TRUE(first.Create(8, 4, GL_RGBA8));
    const GLuint oldTexture = first.texture;
    const GLuint oldFbo = first.fbo;

    fx::FrameBindings frame;
    frame.Begin(static_cast<GLuint>(host_.drawFramebuffer), host_.viewport, 0);
    frame.Texture(3, oldTexture);
    frame.DrawFramebuffer(oldFbo);
    ASSERT_EQ(TextureOnUnit(3), static_cast<GLint>(oldTexture));
    ASSERT_EQ(Get(GL_DRAW_FRAMEBUFFER_BINDING), static_cast<GLint>(oldFbo));

    // Deleting unbinds both in GL; the driver hands the freed names out again.
    first.Release();
    ffglex::RenderTarget second;
    ASSERT_TRUE(second.Create(8, 4, GL_RGBA8));
    if (second.texture != oldTexture || second.fbo != oldFbo) {
        GTEST_SKIP() << "this driver hands out fresh names: nothing to mistake";
    }

    frame.Texture(3, second.texture);
    frame.DrawFramebuffer(second.fbo);
    EXPECT_EQ(TextureOnUnit(3), static_cast<GLint>(second.texture));
    EXPECT_EQ(Get(GL_DRAW_FRAMEBUFFER_BINDING), static_cast<GLint>(second.fbo));

    frame.PutBack(0);
    EXPECT_TRUE(host::CheckContract(host_).empty()) << Joined(host::CheckContract(host_));
}

// Between frames the host may leave anything in force; a new frame trusts nothing the
// last one knew. Each case changes one state after a frame ended and checks that the next
// frame's binding of the same value as before really happens.
TEST_F(FrameBindingsTest, ANewFrameTrustsNothingTheLastOneKnew)
{
    ffglex::RenderTarget target;
    ASSERT_TRUE(target.Create(8, 4, GL_RGBA8));
    GLuint hostTexture = 0;
    glGenTextures(1, &hostTexture);
    GLuint vao = 0;
    glGenVertexArrays(1, &vao);

    // Frame `round` 0 binds a value, the host changes the state, frame 1 binds again.
    struct Case {
        const char* what;
        void (*hostChange)(GLuint hostTexture);
        void (*bind)(fx::FrameBindings& frame, const ffglex::RenderTarget& t, GLuint vao, int round);
        bool (*holds)(const ffglex::RenderTarget& t, GLuint vao, int round);
    };
    const Case cases[] = {
        {"texture on unit 2",
         [](GLuint h) {
             glActiveTexture(GL_TEXTURE2);
             glBindTexture(GL_TEXTURE_2D, h);
             glActiveTexture(GL_TEXTURE0);
         },
         [](fx::FrameBindings& f, const ffglex::RenderTarget& t, GLuint, int) { f.Texture(2, t.texture); },
         [](const ffglex::RenderTarget& t, GLuint, int) { return TextureOnUnit(2) == static_cast<GLint>(t.texture); }},
        // Frame 1 empties unit 0, which must happen on unit 0, not on the host's active unit.
        {"active unit",
         [](GLuint) { glActiveTexture(GL_TEXTURE5); },
         [](fx::FrameBindings& f, const ffglex::RenderTarget& t, GLuint, int round) {
             f.Texture(0, round == 0 ? t.texture : 0);
         },
         [](const ffglex::RenderTarget& t, GLuint, int round) {
             return TextureOnUnit(0) == (round == 0 ? static_cast<GLint>(t.texture) : 0);
         }},
        {"draw framebuffer",
         [](GLuint) { glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0); },
         [](fx::FrameBindings& f, const ffglex::RenderTarget& t, GLuint, int) { f.DrawFramebuffer(t.fbo); },
         [](const ffglex::RenderTarget& t, GLuint, int) {
             return Get(GL_DRAW_FRAMEBUFFER_BINDING) == static_cast<GLint>(t.fbo);
         }},
        {"viewport",
         [](GLuint) { glViewport(1, 2, 3, 4); },
         [](fx::FrameBindings& f, const ffglex::RenderTarget&, GLuint, int) { f.Viewport(0, 0, 8, 4); },
         [](const ffglex::RenderTarget&, GLuint, int) {
             GLint v[4] = {0, 0, 0, 0};
             glGetIntegerv(GL_VIEWPORT, v);
             return v[0] == 0 && v[1] == 0 && v[2] == 8 && v[3] == 4;
         }},
        {"vertex array",
         [](GLuint) { glBindVertexArray(0); },
         [](fx::FrameBindings& f, const ffglex::RenderTarget&, GLuint v, int) { f.VertexArray(v); },
         [](const ffglex::RenderTarget&, GLuint v, int) {
             return Get(GL_VERTEX_ARRAY_BINDING) == static_cast<GLint>(v);
         }},
    };
    for (const Case& c : cases) {
        fx::FrameBindings frame;
        // The last frame left the value in force (it was not put back yet) ...
        frame.Begin(static_cast<GLuint>(host_.drawFramebuffer), host_.viewport, 0);
        c.bind(frame, target, vao, 0);
        ASSERT_TRUE(c.holds(target, vao, 0)) << c.what;
        // ... the host changed it ...
        c.hostChange(hostTexture);
        // ... and the next frame binds.
        frame.Begin(static_cast<GLuint>(host_.drawFramebuffer), host_.viewport, 0);
        c.bind(frame, target, vao, 1);
        EXPECT_TRUE(c.holds(target, vao, 1)) << c.what << " was taken as still in force";
        frame.PutBack(0);
        host::RestoreContractState(host_);
    }
    glDeleteVertexArrays(1, &vao);
    glDeleteTextures(1, &hostTexture);
}

// What a frame bound, on any unit and in any order, is put back as the host expects it,
// with the program the caller names in use again.
TEST_F(FrameBindingsTest, PutBackLeavesTheHostsState)
{
    ffglex::RenderTarget a, b;
    ASSERT_TRUE(a.Create(8, 4, GL_RGBA8));
    ASSERT_TRUE(b.Create(4, 4, GL_RGBA16F));
    GLuint vao = 0;
    glGenVertexArrays(1, &vao);
    const char* vs = "#version 410 core\nvoid main() { gl_Position = vec4(0.0); }\n";
    const char* fs = "#version 410 core\nout vec4 c;\nvoid main() { c = vec4(1.0); }\n";
    ffglex::FFGLShader caller, pass;
    ASSERT_TRUE(caller.Compile(vs, fs));
    ASSERT_TRUE(pass.Compile(vs, fs));

    glUseProgram(caller.GetGLID());
    fx::FrameBindings frame;
    frame.Begin(static_cast<GLuint>(host_.drawFramebuffer), host_.viewport, caller.GetGLID());
    frame.Program(pass.GetGLID());
    frame.DrawFramebuffer(a.fbo);
    frame.Viewport(0, 0, 8, 4);
    frame.Texture(15, b.texture);
    frame.Texture(0, b.texture);
    frame.Texture(4, a.texture);
    frame.VertexArray(vao);
    frame.Texture(4, 0);  // a unit emptied again in the frame
    frame.DrawFramebuffer(b.fbo);
    frame.PutBack(caller.GetGLID());
    EXPECT_FALSE(frame.Open());
    host::HostBindings expected = host_;
    expected.program = static_cast<GLint>(caller.GetGLID());
    EXPECT_TRUE(host::CheckContract(expected).empty()) << Joined(host::CheckContract(expected));

    glUseProgram(0);
    glDeleteVertexArrays(1, &vao);
}

}  // namespace
