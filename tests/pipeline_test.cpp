// FXBase driven like a host drives it, with probe effects: targets, sharing between instances
// and contexts, resize, output paths, the echo ring, state passes, restarts of the histories,
// missing optional textures, and a context that goes and comes back at the same address.
#include <gtest/gtest.h>

#include <GL/glew.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/FXBase.h"
#include "engine/SharedTargets.h"
#include "engine/Sizes.h"
#include "host/gl/HeadlessGL.h"
#include "host/client/PluginInstance.h"
#include "host/gl/StateContract.h"
#include "platform/CurrentContext.h"
#include "tests/support/PipelineSupport.h"
#include "tests/support/ProbeEffect.h"
#include "tests/support/VerdaneUnderTest.h"

namespace {

using namespace testsupport;

#if !defined(_WIN32)
// Mesa hands out fresh names unless told to reuse freed ones first, as other drivers do: set
// before the test context is made, so that targets made again in a frame come back under
// names the frame has bound before.
const bool kReuseNames = [] { return setenv("force_gl_names_reuse", "true", 0) == 0; }();
#endif

const char* const kEchoStateProbe = R"glsl(
// Echo frames newest first in r, g, b, a; state counts draws (r) and sums stateIter (g).
// No inertia displacement.
vec4 fxState(vec2 uv)
{
    return texture(stateTex, uv) + vec4(1.0, float(stateIter), 0.0, 0.0);
}
void main()
{
    vec2 uv = i_uv / maxUV;
    fragColor = vec4(texture(echoTex0, uv).r, texture(echoTex1, uv).r, texture(echoTex2, uv).r,
                     texture(echoTex3, uv).r);
}
)glsl";

// A probe with a two-slot echo ring and a state pass.
ProbeOptions EchoAndState(const char* source) {
    ProbeOptions options;
    options.source = source;
    options.history = 2;
    options.state = true;
    return options;
}

Img Uniform(int w, int h, Vec4 c) {
    Img img(w, h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            img.Put(x, y, c);
        }
    }
    return img;
}

// A smooth opaque gradient: an upscaled half-size copy stays close to it.
Img Gradient(int w, int h) {
    Img img(w, h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            img.Put(x, y, {img.U(x), img.V(y), 0.5f, 1.0f});
        }
    }
    return img;
}

// An opaque box spanning x in cx +- 0.1 and y in 0.2..0.8 of the picture.
Img Box(int w, int h, float cx) {
    Img img(w, h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const bool inside = std::fabs(img.U(x) - cx) < 0.1f && img.V(y) > 0.2f && img.V(y) < 0.8f;
            img.Put(x, y, inside ? Vec4{0.7f, 0.6f, 0.5f, 1.0f} : Vec4{0, 0, 0, 0});
        }
    }
    return img;
}

TEST(Pipeline, NoInputFailsWithoutTouchingAnything) {
    ProbeEffect effect;
    ASSERT_TRUE(InitGL(effect, 32, 18));
    HostFrame frame(32, 18);
    ProcessOpenGLStruct empty{0, nullptr, 0};
    FFGLTextureStruct* none[1] = {nullptr};
    ProcessOpenGLStruct missing{1, none, 0};
    std::vector<std::string> violations;
    EXPECT_EQ(HostFrameCall(effect, frame, &empty, 0.0, &violations), FF_FAIL);
    EXPECT_EQ(HostFrameCall(effect, frame, &missing, 0.0, &violations), FF_FAIL);
    EXPECT_FALSE(effect.P().fields.fieldA.Valid()) << "no target is made for a frame without input";
    EXPECT_TRUE(violations.empty()) << violations.front();
    effect.DeInitGL();
}

TEST(Pipeline, ReleaseDeletesEveryObjectAndMayRepeat) {
    Context();
    HostFrame frame(96, 8);
    HostInput input(Box(96, 8, 0.5f));
    const host::LiveObjects before = host::ListLiveObjects();
    {
        ProbeEffect effect(EchoAndState(kEchoStateProbe));
        ASSERT_TRUE(InitGL(effect, 96, 8));
        // Every optional path at once: stabiliser, reveal, echo, state and the blit.
        effect.SetParam("Motion_Mode", 1.0f);
        effect.SetParam("Render_Scale", 3.0f);
        for (int k = 0; k < 2; ++k) {
            ASSERT_EQ(HostFrameCall(effect, frame, input.process.Get(), k / 60.0), FF_SUCCESS);
        }
        ASSERT_TRUE(effect.P().reveal.revealHist.Exists());
        ASSERT_NE(effect.P().output.sceneTarget, nullptr);
        effect.DeInitGL();
        effect.DeInitGL();  // a failed set-up releases twice
        EXPECT_EQ(effect.P().fields.size, (fx::Size2{0, 0}));
        // Checked while the instance still lives: the release, not the destructor, frees.
        const std::vector<std::string> left = host::NewObjects(before, host::ListLiveObjects());
        EXPECT_TRUE(left.empty()) << left.front();
    }
}

TEST(Pipeline, FullFrameScopeMakesTheWholePictureFigure) {
    ProbeEffect effect;
    ASSERT_TRUE(InitGL(effect, 64, 36));
    effect.SetParam("Scope", 0.0f);  // "Full Frame"
    HostFrame frame(64, 36);
    HostInput input(Uniform(64, 36, {0.0f, 0.0f, 0.0f, 0.0f}));  // empty input
    for (int k = 0; k < 3; ++k) {
        ASSERT_EQ(HostFrameCall(effect, frame, input.process.Get(), k / 60.0), FF_SUCCESS);
    }
    EXPECT_FALSE(effect.P().reveal.stabActive) << "Full Frame runs no stabiliser";
    const Img field = ReadTarget(effect.P().fields.maskSmooth.Newest().fbo, 480, 270);
    for (size_t i = 0; i < field.px.size(); i += 4) {
        ASSERT_EQ(field.px[i], 1.0f);
        ASSERT_NEAR(field.px[i + 1], 1.0f, 1e-3f);
        ASSERT_NEAR(field.px[i + 2], 1.0f, 1e-3f);
    }
    effect.DeInitGL();
}

TEST(Pipeline, ResizeRecreatesFieldTargetsOnlyWhenTheAspectChanges) {
    ProbeEffect effect;
    ASSERT_TRUE(InitGL(effect, 128, 72));
    HostInput input(Gradient(64, 36));
    auto frameAt = [&](int w, int h, double t) {
        const FFGLViewportStruct vp{0, 0, static_cast<GLuint>(w), static_cast<GLuint>(h)};
        effect.Resize(&vp);
        HostFrame frame(w, h);
        ASSERT_EQ(HostFrameCall(effect, frame, input.process.Get(), t), FF_SUCCESS);
    };
    const testsupport::ProbeParts& p = effect.P();
    frameAt(128, 72, 0.0);
    frameAt(128, 72, 1.0 / 60);
    frameAt(128, 72, 2.0 / 60);
    EXPECT_EQ(p.fields.size, (fx::Size2{480, 270}));
    EXPECT_TRUE(p.fields.smoothingWarm.Done());
    const GLuint fieldTexture = p.fields.fieldA.texture;
    const GLuint motionTexture = p.fields.motionHist.Newest().texture;
    const int index = p.fields.maskSmooth.index;

    frameAt(192, 108, 3.0 / 60);  // same aspect ratio: nothing is re-created
    EXPECT_EQ(p.fields.fieldA.texture, fieldTexture);
    EXPECT_EQ(p.fields.motionHist.Older().texture, motionTexture);
    EXPECT_TRUE(p.fields.smoothingWarm.Done() && p.fields.motionWarm.Done() && p.fields.physicsWarm.Done());
    EXPECT_EQ(p.fields.maskSmooth.index, index ^ 1);

    frameAt(108, 192, 4.0 / 60);  // new aspect ratio: re-created, histories restarted
    EXPECT_EQ(p.fields.size, (fx::Size2{480, 853}));
    EXPECT_EQ(p.fields.fieldA.height, 853);
    EXPECT_EQ(p.fields.maskSmooth.Newest().height, 853);
    EXPECT_EQ(p.fields.phys.Newest().height, 853);
    EXPECT_EQ(p.fields.smoothingWarm.counter, 1);
    EXPECT_EQ(p.fields.motionWarm.counter, 1);
    EXPECT_EQ(p.fields.physicsWarm.counter, 1);
    EXPECT_EQ(p.fields.maskSmooth.index, index) << "pair indices are never reset";
    // The first frames after the restart hold no physics yet.
    const Img phys = ReadTarget(p.fields.phys.Newest().fbo, 480, 853);
    for (size_t i = 0; i < phys.px.size(); ++i) {
        ASSERT_EQ(phys.px[i], 0.0f) << "texel " << i / 4 << " channel " << i % 4;
    }

    // The flow map has a texel per 4 x 4 field texels and its rows one per field row: a field
    // one row taller, 269 to 270, keeps the map's 68 rows but not the rows' height.
    for (const int h : {269, 270, 266}) {
        frameAt(480, h, 5.0 / 60);
        EXPECT_EQ(p.fields.size.h, h);
        EXPECT_EQ(p.flow.Rows().height, h) << "field height " << h;
        EXPECT_EQ(p.flow.Map().width, 120);
        EXPECT_EQ(p.flow.Map().height, (h + 3) / 4) << "field height " << h;
    }
    effect.DeInitGL();
}

// A layer the host resizes to another aspect and a reduced render size makes its field
// targets, stabiliser copy, echo ring, state targets and its scene target again,
// most of them within the frame and under names the driver hands back. Its frames at the new
// size are those of a layer made at that size, drawn at the same times, to the bit.
TEST(Pipeline, AResizedLayerDrawsAsALayerMadeAtItsNewSize) {
    Context();
    HostInput input(Box(48, 36, 0.4f));
    ProbeOptions options;
    options.source = kEchoStateProbe;
    options.history = 2;
    options.state = true;
    // Frames `first` on at 1/30 s, the sizes in turn; those at the new size are kept.
    auto frames = [&](ProbeEffect& effect, int first, const std::vector<std::pair<int, int>>& sizes,
                      std::vector<Img>* out) {
        std::vector<std::string> violations;
        for (size_t k = 0; k < sizes.size(); ++k) {
            const auto [w, h] = sizes[k];
            const FFGLViewportStruct vp{0, 0, static_cast<GLuint>(w), static_cast<GLuint>(h)};
            effect.Resize(&vp);
            HostFrame frame(w, h);
            const double time = static_cast<double>(first + static_cast<int>(k)) / 30.0;
            ASSERT_EQ(HostFrameCall(effect, frame, input.process.Get(), time, &violations), FF_SUCCESS);
            if (w == 48) {
                out->push_back(frame.Read());
            }
        }
        EXPECT_TRUE(violations.empty()) << violations.front();
    };
    ProbeEffect resized(options);
    ProbeEffect made(options);
    ASSERT_TRUE(InitGL(resized, 64, 36));
    ASSERT_TRUE(InitGL(made, 48, 36));
    for (ProbeEffect* e : {&resized, &made}) {
        e->SetParam("Render_Scale", 3.0f);
    }
    std::vector<Img> afterResize, fresh;
    frames(resized, 0, {{64, 36}, {64, 36}, {48, 36}, {48, 36}, {48, 36}}, &afterResize);
    frames(made, 2, {{48, 36}, {48, 36}, {48, 36}}, &fresh);
    ASSERT_EQ(afterResize.size(), 3u);
    EXPECT_EQ(resized.P().history.echoSize, made.P().history.echoSize);
    EXPECT_EQ(resized.P().history.stateSize, made.P().history.stateSize);
    EXPECT_EQ(FirstDifference(afterResize, fresh), "");
    resized.DeInitGL();
    made.DeInitGL();
}

TEST(Pipeline, BlitPathAndItsFallbackToTheDirectPath) {
    Context();
    const Img picture = Gradient(64, 36);
    HostFrame frame(64, 36);
    HostInput input(picture);

    ProbeEffect direct;
    ASSERT_TRUE(InitGL(direct, 64, 36));
    direct.SetParam("Render_Scale", 1.0f);  // "Full"
    // No stabiliser: under a reduced render scale its copy would be reduced too.
    direct.SetParam("Edge_Smooth", 0.0f);
    ASSERT_EQ(HostFrameCall(direct, frame, input.process.Get(), 0.0), FF_SUCCESS);
    EXPECT_EQ(direct.P().output.sceneTarget, nullptr) << "Full acquires no scene target";
    const Img full = frame.Read();
    direct.DeInitGL();

    ProbeEffect halved;
    ASSERT_TRUE(InitGL(halved, 64, 36));
    halved.SetParam("Render_Scale", 3.0f);  // "50%"
    halved.SetParam("Edge_Smooth", 0.0f);
    std::vector<std::string> violations;
    ASSERT_EQ(HostFrameCall(halved, frame, input.process.Get(), 0.0, &violations), FF_SUCCESS);
    ASSERT_NE(halved.P().output.sceneTarget, nullptr);
    EXPECT_EQ(halved.P().output.sceneSize, (fx::Size2{32, 18}));
    EXPECT_EQ(halved.P().output.sceneTarget->target.width, 32);
    // A half-size copy scaled back up: within a texel step of the gradient plus 8 bits.
    ExpectNear(frame.Read(), full, 1.0f / 32 + 2.0f / 255, "blit");
    halved.DeInitGL();

    ProbeOptions broken;
    broken.brokenBlit = true;
    ProbeEffect fallback(broken);
    ASSERT_TRUE(InitGL(fallback, 64, 36));
    fallback.SetParam("Render_Scale", 3.0f);
    fallback.SetParam("Edge_Smooth", 0.0f);
    for (int k = 0; k < 3; ++k) {
        ASSERT_EQ(HostFrameCall(fallback, frame, input.process.Get(), k / 60.0, &violations), FF_SUCCESS);
    }
    EXPECT_TRUE(fallback.P().failures.Off(fx::Feature::kBlitProgram));
    EXPECT_EQ(fallback.blitSourceRequests, 1) << "a failed compile is not retried every frame";
    EXPECT_EQ(fallback.P().output.sceneTarget, nullptr);
    EXPECT_EQ(fallback.P().output.sceneSize, (fx::Size2{0, 0}));
    ExpectNear(frame.Read(), full, 0.0f, "direct fallback at full size");
    // A new GL set-up tries again.
    fallback.DeInitGL();
    EXPECT_FALSE(fallback.P().failures.Off(fx::Feature::kBlitProgram));
    ASSERT_TRUE(InitGL(fallback, 64, 36));
    ASSERT_EQ(HostFrameCall(fallback, frame, input.process.Get(), 1.0, &violations), FF_SUCCESS);
    EXPECT_EQ(fallback.blitSourceRequests, 2);
    fallback.DeInitGL();
    EXPECT_TRUE(violations.empty()) << violations.front();
}

TEST(Pipeline, InstancesShareOneSceneTargetPerContextAndSize) {
    Context();
    const size_t before = fx::SharedTargetCount();
    HostFrame frame(64, 36);
    HostInput input(Gradient(64, 36));
    ProbeEffect a, b;
    ASSERT_TRUE(InitGL(a, 64, 36));
    ASSERT_TRUE(InitGL(b, 64, 36));
    a.SetParam("Render_Scale", 3.0f);
    b.SetParam("Render_Scale", 3.0f);
    ASSERT_EQ(HostFrameCall(a, frame, input.process.Get(), 0.0), FF_SUCCESS);
    ASSERT_EQ(HostFrameCall(b, frame, input.process.Get(), 0.0), FF_SUCCESS);
    ASSERT_NE(a.P().output.sceneTarget, nullptr);
    EXPECT_EQ(a.P().output.sceneTarget, b.P().output.sceneTarget);
    EXPECT_EQ(a.P().output.sceneTarget->references, 2);
    EXPECT_EQ(fx::SharedTargetCount(), before + 1);

    const GLuint texture = b.P().output.sceneTarget->target.texture;
    a.DeInitGL();
    ASSERT_NE(b.P().output.sceneTarget, nullptr);
    EXPECT_EQ(b.P().output.sceneTarget->references, 1);
    EXPECT_TRUE(glIsTexture(texture)) << "the other holder's target stays alive";
    b.DeInitGL();
    EXPECT_EQ(fx::SharedTargetCount(), before);
    EXPECT_FALSE(glIsTexture(texture));
}

TEST(SharedTargets, NeverHandedToAnotherContext) {
    Context();
    fx::FrameBindings frame;  // outside a frame: told, but never opened
    fx::SharedTarget* first = nullptr;
    fx::SharedTarget* second = nullptr;
    fx::SharedTarget* third = nullptr;
    ASSERT_TRUE(fx::AcquireSharedTarget(frame, first, 24, 12));
    ASSERT_TRUE(fx::AcquireSharedTarget(frame, third, 24, 12));
    EXPECT_EQ(first, third);
    {
        host::HeadlessGL other;
        std::string error;
        ASSERT_TRUE(other.Create(&error)) << error;
        ASSERT_TRUE(fx::AcquireSharedTarget(frame, second, 24, 12));
        EXPECT_NE(first, second);
        fx::ReleaseSharedTarget(second);
        EXPECT_EQ(second, nullptr);
        Context();
    }
    // Re-acquiring the same size keeps the entry; a new size moves to another entry.
    fx::SharedTarget* kept = first;
    ASSERT_TRUE(fx::AcquireSharedTarget(frame, first, 24, 12));
    EXPECT_EQ(first, kept);
    ASSERT_TRUE(fx::AcquireSharedTarget(frame, first, 20, 10));
    EXPECT_NE(first, kept);
    EXPECT_EQ(third->references, 1);
    // A table of another format at the same size is an entry of its own, without the
    // depth buffer pictures get.
    fx::SharedTarget* table = nullptr;
    ASSERT_TRUE(fx::AcquireSharedTarget(frame, table, 24, 12, GL_RG32F));
    EXPECT_NE(table, third);
    EXPECT_EQ(table->target.format, static_cast<GLenum>(GL_RG32F));
    EXPECT_EQ(table->target.rbo, 0u);
    EXPECT_NE(third->target.rbo, 0u);
    fx::ReleaseSharedTarget(table);
    fx::ReleaseSharedTarget(first);
    fx::ReleaseSharedTarget(third);
    fx::ReleaseSharedTarget(third);  // releasing nothing is harmless
}

// The hooks an effect on the engine may fill, each called once a frame where the frame
// describes it: after the fields, around the main draw (with the main program in use) and,
// with a brand overlay, its uniforms before and its draw after.
class HookedProbe : public ProbeEffect {
public:
    explicit HookedProbe(bool brand) { brandOverlayOn = brand; }
    std::vector<std::string> calls;
    GLint programAtMainDraw = -1;
    void OnFieldsReady() override { calls.push_back("fields ready"); }
    void OnBrandUniforms(GLuint program) override {
        calls.push_back(program == shader.GetGLID() ? "brand uniforms" : "brand uniforms, another program");
    }
    void OnBeforeMainDraw() override {
        glGetIntegerv(GL_CURRENT_PROGRAM, &programAtMainDraw);
        calls.push_back("before main");
    }
    void OnAfterMainDraw() override { calls.push_back("after main"); }
    void OnAfterBrandDraw() override { calls.push_back("after brand"); }
    GLuint Main() const { return shader.GetGLID(); }
};

TEST(Pipeline, EveryHookIsCalledOnceAFrameInItsPlace) {
    const std::vector<std::string> plain = {"fields ready", "before main", "after main"};
    const std::vector<std::string> branded = {"fields ready", "brand uniforms", "before main", "after main",
                                              "after brand"};
    for (const bool brand : {false, true}) {
        HookedProbe effect(brand);
        ASSERT_TRUE(InitGL(effect, 64, 36));
        HostFrame frame(64, 36);
        HostInput input(Box(64, 36, 0.5f));
        for (int k = 0; k < 2; ++k) {
            effect.calls.clear();
            std::vector<std::string> violations;
            ASSERT_EQ(HostFrameCall(effect, frame, input.process.Get(), k / 60.0, &violations), FF_SUCCESS);
            EXPECT_TRUE(violations.empty()) << violations.front();
            EXPECT_EQ(effect.calls, brand ? branded : plain) << "frame " << k;
            EXPECT_EQ(effect.programAtMainDraw, static_cast<GLint>(effect.Main()));
        }
        effect.DeInitGL();
    }
}

TEST(Pipeline, EchoRingCadenceOrderAndStateIterations) {
    ProbeOptions options;
    options.source = kEchoStateProbe;
    options.history = 2;
    options.state = true;
    options.stateIterations = 3;
    ProbeEffect effect(options);
    // A wide host keeps the analysis field small (480 x 40) and the test quick.
    ASSERT_TRUE(InitGL(effect, 96, 8));
    HostFrame frame(96, 8);
    HostInput input(Uniform(96, 8, {0, 0, 0, 1}));
    const testsupport::ProbeParts& p = effect.P();

    // The ring as the capture rule describes it, kept here in parallel.
    struct Slot {
        float red = 0.0f;
    } slots[2];
    int write = 0;
    bool captured = false;
    double last = 0.0;
    auto expectFrame = [&](int k, double now, bool pause) {
        const float red = static_cast<float>(k % 31) * 8.0f / 255.0f;
        input.Update(Uniform(96, 8, {red, 0, 0, 1}));
        const bool fresh = !captured || now < last || now - last > 1.5;
        if (fresh) {
            slots[0].red = slots[1].red = red;
            write = 0;
            last = now;
            captured = true;
        } else if (now - last >= static_cast<double>(0.1f)) {  // the delay is kept as a float
            slots[write].red = red;
            write = (write + 1) % 2;
            last = now;
        }
        std::vector<std::string> violations;
        ASSERT_EQ(HostFrameCall(effect, frame, input.process.Get(), now, &violations), FF_SUCCESS);
        EXPECT_TRUE(violations.empty()) << violations.front();
        EXPECT_EQ(p.history.echoWriteIndex, write) << "frame " << k;
        const float newest = slots[(write + 1) % 2].red;
        const float before = slots[write].red;
        const Vec4 out = frame.Read().At(5, 4);
        EXPECT_NEAR(out[0], newest, 1e-6f) << "echoTex0 is the newest capture, frame " << k;
        EXPECT_NEAR(out[1], before, 1e-6f) << "frame " << k;
        EXPECT_NEAR(out[2], before, 1e-6f) << "with two slots echoTex2 repeats the oldest";
        EXPECT_NEAR(out[3], before, 1e-6f);
        (void)pause;
    };
    int k = 0;
    double now = 0.0;
    for (; k < 14; ++k) {
        now = k / 60.0;
        expectFrame(k, now, false);
    }
    EXPECT_EQ(p.history.echoSize, (fx::Size2{48, 8}));

    // Three state draws per frame from a cleared state: 14 frames without a restart.
    EXPECT_EQ(p.history.stateSize, (fx::Size2{96, 8}));
    const Img state = ReadTarget(p.history.state.Newest().fbo, 96, 8);
    EXPECT_EQ(state.At(3, 3)[0], 3.0f * 14);
    EXPECT_EQ(state.At(3, 3)[1], (0.0f + 1.0f + 2.0f) * 14);
    EXPECT_FLOAT_EQ(p.history.stateDt, 1.0f / 60.0f);

    // A 2-second pause: the ring is refilled with the current frame and the state cleared.
    now += 2.0;
    expectFrame(k++, now, true);
    EXPECT_EQ(ReadTarget(p.history.state.Newest().fbo, 96, 8).At(3, 3)[0], 3.0f);
    EXPECT_FLOAT_EQ(p.history.stateDt, 1.0f / 60.0f);
    effect.DeInitGL();
}

// The main pass's declaration sends what each feature made for it this frame: the echo
// slots' ages and count, the state's step and texel, and the resolution of its output path
// (the blit path's scene target holds 8 bits: only the resolution, in alpha, is read there).
TEST(Pipeline, TheMainPassIsSentWhatEachFeatureMadeForIt) {
    const char* const source = R"glsl(
vec4 fxState(vec2 uv)
{
    return vec4(0.0);
}
void main()
{
    fragColor = vec4(echoAge.x, echoAge.y + float(echoCount) * 10.0, stateDt / stateTexel.x, resolution.x / 255.0);
}
)glsl";
    const struct {
        const char* what;
        float renderScale;  // "Full", or "50%" (the blit path)
        int resolutionW;
        bool floats;
    } paths[] = {{"direct", 1.0f, 96, true}, {"blit", 3.0f, fx::RenderSize(96, 8, 0.5f).w, false}};
    for (const auto& path : paths) {
        ProbeEffect effect(EchoAndState(source));
        ASSERT_TRUE(InitGL(effect, 96, 8));
        effect.SetParam("Render_Scale", path.renderScale);
        HostFrame frame(96, 8);
        HostInput input(Uniform(96, 8, {0.5f, 0, 0, 1}));
        // Both slots are filled at 0 s; the next capture is the first frame 0.1 s later (7/60).
        for (int k = 0; k <= 8; ++k) {
            ASSERT_EQ(HostFrameCall(effect, frame, input.process.Get(), k / 60.0), FF_SUCCESS) << path.what;
        }
        const Vec4 out = frame.Read().At(40, 4);
        EXPECT_NEAR(out[3], static_cast<float>(path.resolutionW) / 255.0f, 0.5f / 255.0f)
            << path.what << ": the path's resolution";
        if (path.floats) {
            EXPECT_NEAR(out[0], static_cast<float>(8.0 / 60 - 7.0 / 60), 1e-6f) << "the newest echo's age";
            EXPECT_NEAR(out[1], static_cast<float>(8.0 / 60) + 20.0f, 1e-5f) << "the older age and the count";
            EXPECT_NEAR(out[2], static_cast<float>(1.0 / 60) * 96.0f, 1e-5f) << "the state's step and texel";
        }
        effect.DeInitGL();
    }
}

TEST(Pipeline, RevealModeRestartsOnlyTheRevealHistory) {
    ProbeEffect effect;
    ASSERT_TRUE(InitGL(effect, 240, 8));  // field 480 x 16
    HostFrame frame(240, 8);
    HostInput input(Box(240, 8, 0.5f));
    const testsupport::ProbeParts& p = effect.P();
    double t = 0.0;
    auto run = [&](int frames) {
        for (int i = 0; i < frames; ++i, t += 1.0 / 60) {
            ASSERT_EQ(HostFrameCall(effect, frame, input.process.Get(), t), FF_SUCCESS);
        }
    };
    run(3);
    EXPECT_TRUE(p.reveal.stabActive);
    EXPECT_TRUE(p.reveal.stabWarm.Done());
    EXPECT_FALSE(p.reveal.revealHist.Exists()) << "made only when the reveal mode first needs it";

    effect.SetParam("Motion_Mode", 1.0f);
    run(1);
    EXPECT_TRUE(p.reveal.revealActive);
    EXPECT_TRUE(p.reveal.revealHist.Exists());
    EXPECT_EQ(p.reveal.revealWarm.counter, 1) << "the reveal history starts with a warm-up";
    EXPECT_TRUE(p.reveal.stabWarm.Done()) << "the stabiliser's history goes on";
    run(2);
    EXPECT_TRUE(p.reveal.revealWarm.Done());

    // Off for a frame and on again: only the reveal history restarts.
    effect.SetParam("Motion_Mode", 0.0f);
    run(1);
    EXPECT_FALSE(p.reveal.revealActive);
    effect.SetParam("Motion_Mode", 1.0f);
    run(1);
    EXPECT_EQ(p.reveal.revealWarm.counter, 1);
    EXPECT_TRUE(p.reveal.stabWarm.Done());

    // Edge_Smooth 0 in the reveal mode: the stabiliser still runs for the reveal pass.
    effect.SetParam("Edge_Smooth", 0.0f);
    run(1);
    EXPECT_TRUE(p.reveal.stabActive);
    // Without reveal mode and smoothing the stage stops; a later start warms up again.
    effect.SetParam("Motion_Mode", 0.0f);
    run(1);
    EXPECT_FALSE(p.reveal.stabActive);
    effect.SetParam("Edge_Smooth", 0.8f);
    run(1);
    EXPECT_EQ(p.reveal.stabWarm.counter, 1);
    effect.DeInitGL();
}

// Optional inputs that are missing read 0 from their own, empty unit, never the host's
// input on unit 0: the reveal mask after its program failed to compile (the wrapper then
// shows the input), and the pre-pass directions after the pre target could not be made.
const char* const kGreenProbe = R"glsl(
// A constant effect colour, so the reveal mix shows which side it took. No inertia.
void main()
{
    fragColor = vec4(0.0, 1.0, 0.0, 1.0);
}
)glsl";

const char* const kPreReadProbe = R"glsl(
// Shows the pre-pass texture (no inertia displacement).
vec4 fxPre(vec2 uv)
{
    return vec4(0.25, 0.5, 0.75, 1.0);
}
void main()
{
    fragColor = vec4(texture(preTex, i_uv / maxUV).rgb, 1.0);
}
)glsl";

TEST(Pipeline, MissingOptionalTexturesReadZero) {
    const Vec4 red{1.0f, 0.0f, 0.0f, 1.0f};
    {
        SCOPED_TRACE("reveal program failed");
        ProbeOptions options;
        options.source = kGreenProbe;
        ProbeEffect effect(options);
        ASSERT_TRUE(InitGL(effect, 32, 18));
        effect.P().failures.FailUntilRelease(fx::Feature::kRevealProgram);
        effect.SetParam("Motion_Mode", 1.0f);
        HostFrame frame(32, 18);
        HostInput input(Uniform(32, 18, red));
        std::vector<std::string> violations;
        for (int k = 0; k < 3; ++k) {
            ASSERT_EQ(HostFrameCall(effect, frame, input.process.Get(), k / 60.0, &violations), FF_SUCCESS);
        }
        EXPECT_FALSE(effect.P().reveal.revealHist.Exists());
        const Img out = frame.Read();
        for (int c = 0; c < 4; ++c) {
            EXPECT_NEAR(out.At(16, 9)[c], red[c], 1.0f / 255) << "no reveal mask: the input shows, channel " << c;
        }
        EXPECT_TRUE(violations.empty()) << violations.front();
        effect.DeInitGL();
    }
    {
        SCOPED_TRACE("pre target failed");
        GLint maxSide = 0;
        Context();
        glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxSide);
        ProbeOptions options;
        options.source = kPreReadProbe;
        options.preFixedSide = maxSide + 1;  // refused before any GL object is made
        ProbeEffect effect(options);
        ASSERT_TRUE(InitGL(effect, 32, 18));
        HostFrame frame(32, 18);
        HostInput input(Uniform(32, 18, red));
        std::vector<std::string> violations;
        ASSERT_EQ(HostFrameCall(effect, frame, input.process.Get(), 0.0, &violations), FF_SUCCESS);
        EXPECT_FALSE(effect.P().pre.target.Valid());
        const Vec4 got = frame.Read().At(16, 9);
        EXPECT_EQ(got[0], 0.0f) << "no pre target: directions read 0";
        EXPECT_EQ(got[1], 0.0f);
        EXPECT_EQ(got[2], 0.0f);
        EXPECT_TRUE(violations.empty()) << violations.front();
        effect.DeInitGL();
    }
}

// A creation that failed part-way leaves the first field targets made and the recorded size
// old. Back at that size every field target must be made again: no pass may draw into
// framebuffer 0 or read texture 0 while the frame reports success.
TEST(Pipeline, FieldTargetsMissingAfterAPartialFailureAreMadeAgain) {
    ProbeEffect effect;
    ASSERT_TRUE(InitGL(effect, 64, 36));
    HostFrame frame(64, 36);
    HostInput input(Box(64, 36, 0.5f));
    ASSERT_EQ(HostFrameCall(effect, frame, input.process.Get(), 0.0), FF_SUCCESS);
    const testsupport::ProbeParts& p = effect.P();
    // What a failed smoothing-pair creation at another size leaves: fieldA and fieldB made,
    // the rest released, the old size recorded.
    p.fields.maskSmooth.Release();
    p.fields.motionHist.Release();
    p.fields.phys.Release();
    p.fields.physV.Release();
    while (glGetError() != GL_NO_ERROR) {}
    std::vector<std::string> violations;
    ASSERT_EQ(HostFrameCall(effect, frame, input.process.Get(), 1.0 / 60, &violations), FF_SUCCESS);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    EXPECT_TRUE(p.fields.maskSmooth.Exists());
    EXPECT_TRUE(p.fields.motionHist.Exists());
    EXPECT_TRUE(p.fields.phys.Exists());
    EXPECT_TRUE(p.fields.physV.Exists());
    EXPECT_TRUE(violations.empty()) << violations.front();
    effect.DeInitGL();
}

// The framebuffer status the next targets made report while a test fails their creation.
GLenum GLAPIENTRY IncompleteFramebuffer(GLenum) { return GL_FRAMEBUFFER_UNSUPPORTED; }

// A frame that fails while it makes its objects (its cell table cannot be made) gives the host
// its whole state back, as a drawn frame does, leaves no frame open, and the next frame draws
// again.
TEST(Pipeline, AFrameFailingWhileItMakesItsObjectsLeavesTheHostsStateAndNoFrameOpen) {
    VerdaneUnderTest effect;
    ASSERT_TRUE(InitGL(effect, 64, 36));
    HostFrame frame(64, 36);
    HostInput input(Figure(64, 36, 0.5f, 0.5f, 0.3f));
    ASSERT_EQ(HostFrameCall(effect, frame, input.process.Get(), 0.0), FF_SUCCESS);
    const testsupport::ProbeParts& p = effect.P();
    ASSERT_NE(p.cells.table, nullptr) << "the effect draws with a cell table";
    // A host viewport the frame's own passes never set, so that one left behind shows.
    glBindFramebuffer(GL_FRAMEBUFFER, frame.target.fbo);
    glViewport(3, 2, 50, 30);
    const host::GLStateSnapshot before = host::CaptureState();
    fx::ReleaseSharedTarget(p.bindings, p.cells.table);
    const PFNGLCHECKFRAMEBUFFERSTATUSPROC status = glCheckFramebufferStatus;
    glCheckFramebufferStatus = &IncompleteFramebuffer;
    effect.SetTime(1.0 / 60);
    const FFResult failed = effect.ProcessOpenGL(input.process.Get());
    glCheckFramebufferStatus = status;
    const host::GLStateSnapshot after = host::CaptureState();
    EXPECT_EQ(failed, FF_FAIL);
    EXPECT_EQ(p.cells.table, nullptr);
    const std::vector<std::string> changed = host::CompareStates(before, after);
    EXPECT_TRUE(changed.empty()) << changed.front();
    EXPECT_FALSE(p.bindings.Open()) << "no frame is left open";
    glBindFramebuffer(GL_FRAMEBUFFER, 0);

    std::vector<std::string> violations;
    EXPECT_EQ(HostFrameCall(effect, frame, input.process.Get(), 2.0 / 60, &violations), FF_SUCCESS);
    EXPECT_NE(p.cells.table, nullptr) << "made again on the next frame";
    EXPECT_TRUE(violations.empty()) << violations.front();
    effect.DeInitGL();
}

// A host that leaves a pixel-unpack buffer bound: target storage is still specified from
// client memory (a null pointer would be an offset into the host's small buffer and fail),
// and the host's binding is in force again afterwards.
TEST(Pipeline, HostUnpackBufferIsNotReadAndStaysBound) {
    ProbeEffect effect;
    ASSERT_TRUE(InitGL(effect, 32, 18));
    HostFrame frame(32, 18);
    const Img picture = Box(32, 18, 0.5f);
    HostInput input(picture);
    GLuint pbo = 0;
    glGenBuffers(1, &pbo);
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, pbo);
    const unsigned char bytes[16] = {255, 255, 255, 255, 255, 255, 255, 255};
    glBufferData(GL_PIXEL_UNPACK_BUFFER, sizeof(bytes), bytes, GL_STATIC_DRAW);
    while (glGetError() != GL_NO_ERROR) {}
    EXPECT_EQ(HostFrameCall(effect, frame, input.process.Get(), 0.0), FF_SUCCESS);
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    GLint bound = 0;
    glGetIntegerv(GL_PIXEL_UNPACK_BUFFER_BINDING, &bound);
    EXPECT_EQ(static_cast<GLuint>(bound), pbo);
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    EXPECT_TRUE(effect.P().fields.maskSmooth.Exists());
    const Img out = frame.Read();
    for (int c = 0; c < 4; ++c) {
        EXPECT_NEAR(out.At(16, 9)[c], picture.At(16, 9)[c], 1.0f / 255) << c;
    }
    glDeleteBuffers(1, &pbo);
    effect.DeInitGL();
}

// The reveal history that restarts when the reveal mode comes back is empty: warm 0 holds
// new motion back, and an old trail must not fade in instead.
TEST(Pipeline, RevealRestartStartsFromAnEmptyHistory) {
    ProbeEffect effect;
    ASSERT_TRUE(InitGL(effect, 96, 16));
    HostFrame frame(96, 16);
    HostInput input(Box(96, 16, 0.3f));
    const testsupport::ProbeParts& p = effect.P();
    effect.SetParam("Motion_Mode", 1.0f);
    effect.SetParam("Motion_Decay", 0.99f);
    double t = 0.0;
    for (int k = 0; k < 6; ++k, t += 1.0 / 60) {
        input.Update(Box(96, 16, 0.3f + 0.08f * static_cast<float>(k)));  // the box moves
        ASSERT_EQ(HostFrameCall(effect, frame, input.process.Get(), t), FF_SUCCESS);
    }
    auto trail = [&] {
        const Img hist = ReadTarget(p.reveal.revealHist.Newest().fbo, p.reveal.stabSize.w, p.reveal.stabSize.h);
        float most = 0.0f;
        for (size_t i = 0; i < hist.px.size(); i += 4) most = std::max(most, hist.px[i]);
        return most;
    };
    ASSERT_GT(trail(), 0.5f) << "the fixture must leave a trail";
    effect.SetParam("Motion_Mode", 0.0f);
    ASSERT_EQ(HostFrameCall(effect, frame, input.process.Get(), t), FF_SUCCESS);
    t += 1.0 / 60;
    effect.SetParam("Motion_Mode", 1.0f);
    ASSERT_EQ(HostFrameCall(effect, frame, input.process.Get(), t), FF_SUCCESS);
    EXPECT_EQ(trail(), 0.0f) << "a restarted reveal history holds no old trail";
    effect.DeInitGL();
}

TEST(Pipeline, RevealThresholdFollowsMotionSens) {
    // The engine sends the reveal pass thr = 0.14 - 0.11 Motion_Sens: 0.074 at the default
    // 0.6, 0.129 at 0.1. An opaque grey that steps by 18/255 (0.0706) or 19/255 (0.0745)
    // between two frames is below or above 0.074; 34/255 (0.133) clears 0.129, 32/255 not.
    struct Case {
        float sens;
        int step;
        float raw;
    };
    const Case cases[] = {{0.6f, 18, 0.0f}, {0.6f, 19, 1.0f}, {0.1f, 32, 0.0f}, {0.1f, 34, 1.0f}};
    ProbeEffect effect;
    ASSERT_TRUE(InitGL(effect, 16, 8));
    HostFrame frame(16, 8);
    effect.SetParam("Motion_Mode", 1.0f);
    const Vec4 base = {100.0f / 255.0f, 100.0f / 255.0f, 100.0f / 255.0f, 1.0f};
    HostInput input(Uniform(16, 8, base));
    const testsupport::ProbeParts& p = effect.P();
    int k = 0;
    for (const Case& c : cases) {
        effect.SetParam("Motion_Sens", c.sens);
        // Two frames of the base grey: the stabilised pair holds it twice.
        input.Update(Uniform(16, 8, base));
        for (int i = 0; i < 2; ++i, ++k) {
            ASSERT_EQ(HostFrameCall(effect, frame, input.process.Get(), k / 60.0), FF_SUCCESS);
        }
        ASSERT_TRUE(p.reveal.revealWarm.Done());
        const float grey = static_cast<float>(100 + c.step) / 255.0f;
        input.Update(Uniform(16, 8, {grey, grey, grey, 1.0f}));
        ASSERT_EQ(HostFrameCall(effect, frame, input.process.Get(), k++ / 60.0), FF_SUCCESS);
        const Img reveal = ReadTarget(p.reveal.revealHist.Newest().fbo, 16, 8);
        for (int y = 0; y < 8; ++y) {
            for (int x = 0; x < 16; ++x) {
                ASSERT_EQ(reveal.At(x, y)[1], c.raw) << "Motion_Sens " << c.sens << " step " << c.step << "/255";
            }
        }
    }
    effect.DeInitGL();
}

// Mean spring displacement (x) and body velocity (x) over the field texels inside the figure.
std::pair<float, float> FigureMotion(const testsupport::ProbeParts& p) {
    const Img phys = ReadTarget(p.fields.phys.Newest().fbo, p.fields.size.w, p.fields.size.h);
    const Img mask = ReadTarget(p.fields.maskSmooth.Newest().fbo, p.fields.size.w, p.fields.size.h);
    double d = 0.0, v = 0.0;
    int n = 0;
    for (int y = 0; y < phys.h; ++y) {
        for (int x = 0; x < phys.w; ++x) {
            if (mask.At(x, y)[1] > 0.5f) {
                v += phys.At(x, y)[0];
                d += phys.At(x, y)[2];
                ++n;
            }
        }
    }
    return {n ? static_cast<float>(d / n) : 0.0f, n ? static_cast<float>(v / n) : 0.0f};
}

TEST(Pipeline, PhysicsLagsAMovingFigureAndSettles) {
    ProbeEffect effect;
    // A wide host keeps the analysis field at 480 x 32.
    ASSERT_TRUE(InitGL(effect, 240, 16));
    HostFrame frame(240, 16);
    HostInput input(Box(240, 16, 0.3f));
    const testsupport::ProbeParts& p = effect.P();
    ASSERT_EQ(fx::FieldHeight(240, 16), 32);
    int k = 0;
    // A still figure: no velocity, no displacement.
    for (; k < 8; ++k) {
        ASSERT_EQ(HostFrameCall(effect, frame, input.process.Get(), k / 60.0), FF_SUCCESS);
    }
    const auto still = FigureMotion(p);
    EXPECT_EQ(still.first, 0.0f);
    EXPECT_EQ(still.second, 0.0f);

    // Moving right at 0.3 uv/s for 0.4 s, then stopping.
    float cx = 0.3f;
    float minD = 0.0f, maxV = 0.0f;
    for (int m = 0; m < 24; ++m, ++k) {
        cx += 0.3f / 60.0f;
        input.Update(Box(240, 16, cx));
        ASSERT_EQ(HostFrameCall(effect, frame, input.process.Get(), k / 60.0), FF_SUCCESS);
        const auto motion = FigureMotion(p);
        minD = std::min(minD, motion.first);
        maxV = std::max(maxV, motion.second);
    }
    EXPECT_GT(maxV, 0.05f) << "the flow sees the figure move right";
    EXPECT_LT(minD, -0.001f) << "the decoration lags: displacement against the motion";
    // After the stop: a swing past 0, then the envelope exp(-3.5 t) brings it back.
    float maxAfterStop = 0.0f, lastAbs = 0.0f;
    for (int m = 0; m < 72; ++m, ++k) {
        ASSERT_EQ(HostFrameCall(effect, frame, input.process.Get(), k / 60.0), FF_SUCCESS);
        const float d = FigureMotion(p).first;
        maxAfterStop = std::max(maxAfterStop, d);
        lastAbs = std::fabs(d);
    }
    EXPECT_GT(maxAfterStop, 0.001f) << "it overshoots past 0 when the figure stops";
    EXPECT_LT(lastAbs, 0.2f * std::max(-minD, maxAfterStop)) << "and settles";
    effect.DeInitGL();
}

// A host that re-creates its context when an output changes: the first context goes while
// an instance in it still holds programs and a shared scene target, and the next context
// comes back at the same address (forced here through the context-identity seam). A new
// instance in it must get objects of its own context: working frames, no GL error.
TEST(Pipeline, ContextDestroyedAndMadeAgainAtTheSameAddress) {
    static int identity = 0;  // any address both contexts are made to answer
    platform::ForceContextIdentityForTesting(&identity);
    const FFGLViewportStruct vp{0, 0, 64, 36};
    const Img picture = Figure(64, 36, 0.5f, 0.5f, 0.3f);

    auto old = std::make_unique<VerdaneUnderTest>();
    {
        host::HeadlessGL first;
        std::string error;
        ASSERT_TRUE(first.Create(&error)) << error;
        ASSERT_EQ(old->InitGL(&vp), FF_SUCCESS);
        old->SetParam("Render_Scale", 3.0f);  // holds a shared scene target
        HostFrame frame(64, 36);
        HostInput input(picture);
        for (int k = 0; k < 2; ++k) {
            ASSERT_EQ(HostFrameCall(*old, frame, input.process.Get(), k / 60.0), FF_SUCCESS);
        }
        ASSERT_NE(old->P().output.sceneTarget, nullptr);
    }  // the context goes; the instance in it is never de-instantiated

    {
        host::HeadlessGL second;
        std::string error;
        ASSERT_TRUE(second.Create(&error)) << error;
        while (glGetError() != GL_NO_ERROR) {}
        VerdaneUnderTest fresh;
        ASSERT_EQ(fresh.InitGL(&vp), FF_SUCCESS);
        HostFrame frame(64, 36);
        HostInput input(picture);
        std::vector<std::string> violations;
        for (const float scale : {3.0f, 1.0f}) {  // the blit path, then the direct one
            fresh.SetParam("Render_Scale", scale);
            for (int k = 0; k < 3; ++k) {
                ASSERT_EQ(HostFrameCall(fresh, frame, input.process.Get(), k / 60.0, &violations), FF_SUCCESS);
            }
            EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR)) << "render scale option " << scale;
            const Img out = frame.Read();
            float covered = 0.0f;
            for (size_t i = 3; i < out.px.size(); i += 4) covered += out.px[i] > 0.5f ? 1.0f : 0.0f;
            EXPECT_GT(covered, 0.2f * 64 * 36) << "the figure and its leaves show, render scale option " << scale;
        }
        EXPECT_NE(fresh.P().output.sceneTarget, old->P().output.sceneTarget) << "never the dead context's target";
        EXPECT_TRUE(violations.empty()) << violations.front();
        fresh.DeInitGL();
    }
    platform::ForceContextIdentityForTesting(nullptr);
    // Released with no context current (its names died with their context): the orphaned
    // registry entry goes without touching GL.
    old->DeInitGL();
    EXPECT_EQ(old->P().output.sceneTarget, nullptr);
    old.reset();
    Context();
}

}  // namespace
