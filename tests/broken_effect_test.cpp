// A broken FXBase effect registered as this process's plug-in: its main program, or only its
// pre-pass program, fails to compile. Instantiation through plugMain must fail cleanly with the
// driver's log after "Fragment Shader error: " on stdout, release twice without harm and leave
// no GL object and no GL state behind; the next good instance must work in the same context.
#include "tests/support/FFMixedValues.h"
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "engine/FXBase.h"
#include "ffgl/FFGLSDK.h"
#include "host/client/PluginInstance.h"
#include "tests/support/GLContext.h"
#include "host/gl/StateContract.h"

extern "C" FFMixed plugMain(FFUInt32 code, FFMixed input, FFInstanceID instance);

namespace {

using testsupport::P;

const char* const kGood =
    "\nvec4 fxPre(vec2 uv) { return vec4(uv, 0.0, 1.0); }\n"
    "void main()\n{\n    vec2 uv = i_uv / maxUV;\n    fragColor = safePM(srcPM(uv) + preCell(uv) * 0.0);\n}\n";
// Broken everywhere: the main program is the first to fail.
const char* const kBrokenMain =
    "\nvec4 fxPre(vec2 uv) { return vec4(uv, 0.0, 1.0); }\n"
    "void main()\n{\n    fragColor = vec4(notDeclaredAnywhere, 1.0);\n}\n";
// Broken only where the pre-pass program is composed: the main program and the first
// internal programs are made before InitPasses meets the failure.
const char* const kBrokenPre =
    "\n#ifdef FX_PRE\nvec4 fxPre(vec2 uv) { return uv; }\n#else\n"
    "vec4 fxPre(vec2 uv) { return vec4(uv, 0.0, 1.0); }\n#endif\n"
    "void main()\n{\n    vec2 uv = i_uv / maxUV;\n    fragColor = safePM(srcPM(uv));\n}\n";

const char* g_source = kGood;
int g_releases = 0;

class TestEffect : public FXBase {
public:
    TestEffect() {
        EnablePre();
        ComposeEffect(g_source, false, 0, 0);
    }
    // Counts the SDK's GL releases; the engine's own release runs inside.
    void Clean() override {
        ++g_releases;
        FXBase::Clean();
    }
};

const CFFGLPluginInfo kInfo(ffglqs::CreateInstance<TestEffect>, "QVBK", "Broken Test", 2, 1, 1, 0, FF_EFFECT, "", "");

class BrokenEffect : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!testsupport::SharedGL(&error_)) error_ = "no GL context: " + error_;
    }
    static void TearDownTestSuite() { plugMain(FF_DEINITIALISE, P(nullptr), nullptr); }
    void SetUp() override { ASSERT_EQ(error_, ""); }
    void TearDown() override { g_source = kGood; }

    // Instantiates with a 32 x 32 host framebuffer bound; returns the instance, or null when it answered FF_FAIL, with
    // what went to stdout and the contract breaches after the call.
    FFInstanceID Instantiate(std::string* printed, std::vector<std::string>* broken) {
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glViewport(0, 0, 32, 32);
        const host::HostBindings bindings = host::CaptureHostBindings();
        FFGLViewportStruct vp{0, 0, 32, 32};
        g_releases = 0;
        ::testing::internal::CaptureStdout();
        const FFMixed r = plugMain(FF_INSTANTIATE_GL, P(&vp), nullptr);
        *printed = ::testing::internal::GetCapturedStdout();
        *broken = host::CheckContract(bindings);
        // A failure answers FF_FAIL (upper half zero), never a null that a host would take
        // for an instance.
        if (testsupport::IsFailWord(r)) return nullptr;
        EXPECT_NE(r.PointerValue, nullptr) << "a failed instantiation answers FF_FAIL, not null";
        return r.PointerValue;
    }

    static std::string error_;
};
std::string BrokenEffect::error_;

TEST_F(BrokenEffect, FailsCleanlyWithTheShaderErrorAndLeavesNothingBehind) {
    struct Case {
        const char* name;
        const char* source;
        const char* logWord;  // a word the driver's log names for this fault
    };
    const Case cases[] = {
        {"main program", kBrokenMain, "notDeclaredAnywhere"},
        {"pre-pass program", kBrokenPre, "return"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_source = c.source;
        plugMain(FF_DEINITIALISE, P(nullptr), nullptr);  // the prototype is made from this source
        const host::LiveObjects before = host::ListLiveObjects();
        std::string printed;
        std::vector<std::string> broken;
        EXPECT_EQ(Instantiate(&printed, &broken), nullptr);
        const std::string prefix = "Fragment Shader error: ";
        EXPECT_EQ(printed.rfind(prefix, 0), 0u) << printed;
        EXPECT_NE(printed.find(c.logWord, prefix.size()), std::string::npos) << "the driver's log follows: " << printed;
        EXPECT_EQ(g_releases, 2) << "released inside the GL set-up and once more before deletion";
        for (const auto& line : broken) ADD_FAILURE() << "after the failed instantiate: " << line;
        for (const auto& line : host::NewObjects(before, host::ListLiveObjects()))
            ADD_FAILURE() << "left behind: " << line;
    }
}

TEST_F(BrokenEffect, AGoodInstanceWorksAfterAFailedOne) {
    g_source = kBrokenPre;
    plugMain(FF_DEINITIALISE, P(nullptr), nullptr);
    std::string printed;
    std::vector<std::string> broken;
    ASSERT_EQ(Instantiate(&printed, &broken), nullptr);

    g_source = kGood;
    plugMain(FF_DEINITIALISE, P(nullptr), nullptr);
    const host::LiveObjects before = host::ListLiveObjects();
    FFInstanceID instance = Instantiate(&printed, &broken);
    ASSERT_NE(instance, nullptr) << printed;
    EXPECT_EQ(printed, "");
    EXPECT_TRUE(broken.empty());

    // One frame of a 4 x 4 opaque grey input into a float framebuffer: the effect's own
    // output is the input itself (the pre term is multiplied by 0).
    GLuint input = 0, output = 0, fbo = 0;
    const std::vector<std::uint8_t> grey(4 * 4 * 4, 128);
    glGenTextures(1, &input);
    glBindTexture(GL_TEXTURE_2D, input);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 4, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE, grey.data());
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glGenTextures(1, &output);
    glBindTexture(GL_TEXTURE_2D, output);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, 4, 4, 0, GL_RGBA, GL_FLOAT, nullptr);
    glBindTexture(GL_TEXTURE_2D, 0);
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, output, 0);
    glViewport(0, 0, 4, 4);
    FFGLViewportStruct vp{0, 0, 4, 4};
    plugMain(FF_RESIZE, P(&vp), instance);
    host::ProcessRecord process({4, 4, 4, 4, input}, fbo);
    const host::HostBindings bindings = host::CaptureHostBindings();
    EXPECT_EQ(plugMain(FF_PROCESS_OPENGL, P(process.Get()), instance).UIntValue, FF_SUCCESS);
    for (const auto& line : host::CheckContract(bindings)) ADD_FAILURE() << "after process: " << line;
    float px[4 * 4 * 4];
    glReadPixels(0, 0, 4, 4, GL_RGBA, GL_FLOAT, px);
    // 128/255 in every channel, through the sampler's 8-bit to float conversion.
    for (float v : px) EXPECT_NEAR(v, 128.0f / 255.0f, 1e-6f);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    EXPECT_EQ(plugMain(FF_DEINSTANTIATE_GL, P(nullptr), instance).UIntValue, FF_SUCCESS);
    glDeleteFramebuffers(1, &fbo);
    glDeleteTextures(1, &output);
    glDeleteTextures(1, &input);
    for (const auto& line : host::NewObjects(before, host::ListLiveObjects())) ADD_FAILURE() << "left behind: " << line;
}

}  // namespace
