// FrameBindings: the passes of a frame bind only what differs from the pass before. What it
// remembers must never outlive what it describes: a GL object deleted in the frame (its name
// may come back for a new object, and the frame is told), the host's changes between frames,
// and the state the host expects back at the frame's end.
#include <gtest/gtest.h>

#include <GL/glew.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/FrameBindings.h"
#include "engine/SharedTargets.h"
#include "engine/Targets.h"
#include "ffgl/FFGLShader.h"
#include "ffgl/RenderTarget.h"
#include "host/gl/StateContract.h"
#include "tests/support/GLContext.h"

namespace {

#if !defined(_WIN32)
// Mesa hands out fresh names unless told to reuse freed ones first, as other drivers do; set
// before the test context is made.
const bool kReuseNames = [] { return setenv("force_gl_names_reuse", "true", 0) == 0; }();
#endif

GLint Get(GLenum pname) {
    GLint v = 0;
    glGetIntegerv(pname, &v);
    return v;
}

GLint TextureOnUnit(GLuint unit) {
    const GLint active = Get(GL_ACTIVE_TEXTURE);
    glActiveTexture(GL_TEXTURE0 + unit);
    const GLint bound = Get(GL_TEXTURE_BINDING_2D);
    glActiveTexture(static_cast<GLenum>(active));
    return bound;
}

std::string Joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const std::string& l : lines) {
        s += l + "\n";
    }
    return s;
}

class FrameBindingsTest : public testsupport::GLTest {
protected:
    void SetUp() override {
        testsupport::GLTest::SetUp();
        host_ = host::CaptureHostBindings();
        ASSERT_TRUE(host::CheckContract(host_).empty()) << Joined(host::CheckContract(host_));
    }
    void TearDown() override { host::RestoreContractState(host_); }

    host::HostBindings host_;
};

// What the cases below hold: targets of their own and holds on shared ones, dropped at the end.
struct Scratch {
    ffglex::RenderTarget own[2];
    fx::SharedTarget* held[2] = {nullptr, nullptr};
    fx::Size2 recorded;
    ~Scratch() {
        fx::ReleaseSharedTarget(held[0]);
        fx::ReleaseSharedTarget(held[1]);
    }
};

bool MakeOwn(Scratch& s, int w) {
    s.own[0].Release();
    return s.own[0].Create(w, 4, GL_RGBA8);
}

// A target the frame has bound is deleted in the frame and a new one made under the same
// names (GL unbinds the old one): once the frame has been told, it binds the new one, although
// the names equal what it bound before. Each case deletes and makes in one of the ways the
// engine does, and tells the frame as the engine does; untold steps stand for a maker that
// leaves the telling to the other side.
TEST_F(FrameBindingsTest, ATargetRemadeUnderItsNamesIsBoundAgainOnceTheFrameIsTold) {
    using Step = const ffglex::RenderTarget* (*)(fx::FrameBindings&, Scratch&);
    struct Case {
        const char* what;
        Step first;  // makes the target the frame binds first
        Step next;   // deletes it and makes the one the frame binds next
    };
    const Case cases[] = {
        {"told directly",
         [](fx::FrameBindings&, Scratch& s) -> const ffglex::RenderTarget* {
             return MakeOwn(s, 8) ? &s.own[0] : nullptr;
         },
         [](fx::FrameBindings& f, Scratch& s) -> const ffglex::RenderTarget* {
             const bool made = MakeOwn(s, 8);
             f.Forget();
             return made ? &s.own[0] : nullptr;
         }},
        {"EnsureSize making the stage's target again at a new size",
         [](fx::FrameBindings& f, Scratch& s) -> const ffglex::RenderTarget* {
             fx::EnsureSize(f, s.recorded, fx::Size2{8, 4}, s.own[0].Valid(), [&s] { return MakeOwn(s, 8); });
             return &s.own[0];
         },
         [](fx::FrameBindings& f, Scratch& s) -> const ffglex::RenderTarget* {
             fx::EnsureSize(f, s.recorded, fx::Size2{16, 4}, s.own[0].Valid(), [&s] { return MakeOwn(s, 16); });
             return &s.own[0];
         }},
        {"AcquireSharedTarget making an entry after an untold deletion",
         [](fx::FrameBindings&, Scratch& s) -> const ffglex::RenderTarget* {
             return MakeOwn(s, 8) ? &s.own[0] : nullptr;
         },
         [](fx::FrameBindings& f, Scratch& s) -> const ffglex::RenderTarget* {
             s.own[0].Release();
             return fx::AcquireSharedTarget(f, s.held[0], 7, 3) ? &s.held[0]->target : nullptr;
         }},
        {"AcquireSharedTarget deleting the last hold's entry for one that exists, then an untold make",
         [](fx::FrameBindings& f, Scratch& s) -> const ffglex::RenderTarget* {
             const bool held =
                 fx::AcquireSharedTarget(f, s.held[0], 7, 3) && fx::AcquireSharedTarget(f, s.held[1], 9, 3);
             return held ? &s.held[0]->target : nullptr;
         },
         [](fx::FrameBindings& f, Scratch& s) -> const ffglex::RenderTarget* {
             if (!fx::AcquireSharedTarget(f, s.held[0], 9, 3) || s.held[0] != s.held[1]) {
                 return nullptr;
             }
             return s.own[0].Create(7, 3, GL_RGBA8) ? &s.own[0] : nullptr;
         }},
        {"ReleaseSharedTarget deleting the entry in the frame, then an untold make",
         [](fx::FrameBindings& f, Scratch& s) -> const ffglex::RenderTarget* {
             return fx::AcquireSharedTarget(f, s.held[0], 7, 3) ? &s.held[0]->target : nullptr;
         },
         [](fx::FrameBindings& f, Scratch& s) -> const ffglex::RenderTarget* {
             fx::ReleaseSharedTarget(f, s.held[0]);
             return s.own[0].Create(7, 3, GL_RGBA8) ? &s.own[0] : nullptr;
         }},
    };
    int reused = 0;
    for (const Case& c : cases) {
        Scratch scratch;
        fx::FrameBindings frame;
        frame.Begin(static_cast<GLuint>(host_.drawFramebuffer), host_.viewport, 0);
        const ffglex::RenderTarget* first = c.first(frame, scratch);
        ASSERT_NE(first, nullptr) << c.what;
        const GLuint oldTexture = first->texture;
        const GLuint oldFbo = first->fbo;
        frame.Texture(3, oldTexture);
        frame.DrawFramebuffer(oldFbo);
        ASSERT_EQ(TextureOnUnit(3), static_cast<GLint>(oldTexture)) << c.what;
        ASSERT_EQ(Get(GL_DRAW_FRAMEBUFFER_BINDING), static_cast<GLint>(oldFbo)) << c.what;

        const ffglex::RenderTarget* next = c.next(frame, scratch);
        ASSERT_NE(next, nullptr) << c.what;
        if (next->texture == oldTexture && next->fbo == oldFbo) {
            ++reused;
            frame.Texture(3, next->texture);
            frame.DrawFramebuffer(next->fbo);
            EXPECT_EQ(TextureOnUnit(3), static_cast<GLint>(next->texture)) << c.what;
            EXPECT_EQ(Get(GL_DRAW_FRAMEBUFFER_BINDING), static_cast<GLint>(next->fbo)) << c.what;
        }
        frame.PutBack(0);
        EXPECT_TRUE(host::CheckContract(host_).empty()) << c.what << "\n" << Joined(host::CheckContract(host_));
    }
    if (reused == 0) {
        GTEST_SKIP() << "this driver hands out fresh names: nothing to mistake";
    }
    EXPECT_EQ(reused, static_cast<int>(sizeof(cases) / sizeof(cases[0]))) << "some cases made fresh names";
}

// Between frames the host may leave anything in force; a new frame trusts nothing the
// last one knew. Each case changes one state after a frame ended and checks that the next
// frame's binding of the same value as before really happens.
TEST_F(FrameBindingsTest, ANewFrameTrustsNothingTheLastOneKnew) {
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
        {"active unit", [](GLuint) { glActiveTexture(GL_TEXTURE5); },
         [](fx::FrameBindings& f, const ffglex::RenderTarget& t, GLuint, int round) {
             f.Texture(0, round == 0 ? t.texture : 0);
         },
         [](const ffglex::RenderTarget& t, GLuint, int round) {
             return TextureOnUnit(0) == (round == 0 ? static_cast<GLint>(t.texture) : 0);
         }},
        {"draw framebuffer", [](GLuint) { glBindFramebuffer(GL_DRAW_FRAMEBUFFER, 0); },
         [](fx::FrameBindings& f, const ffglex::RenderTarget& t, GLuint, int) { f.DrawFramebuffer(t.fbo); },
         [](const ffglex::RenderTarget& t, GLuint, int) {
             return Get(GL_DRAW_FRAMEBUFFER_BINDING) == static_cast<GLint>(t.fbo);
         }},
        {"viewport", [](GLuint) { glViewport(1, 2, 3, 4); },
         [](fx::FrameBindings& f, const ffglex::RenderTarget&, GLuint, int) { f.Viewport(0, 0, 8, 4); },
         [](const ffglex::RenderTarget&, GLuint, int) {
             GLint v[4] = {0, 0, 0, 0};
             glGetIntegerv(GL_VIEWPORT, v);
             return v[0] == 0 && v[1] == 0 && v[2] == 8 && v[3] == 4;
         }},
        {"vertex array", [](GLuint) { glBindVertexArray(0); },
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
TEST_F(FrameBindingsTest, PutBackLeavesTheHostsState) {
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
