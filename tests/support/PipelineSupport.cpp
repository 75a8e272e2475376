// The shared helpers of the frame pipeline's tests (see PipelineSupport.h).
#include "tests/support/PipelineSupport.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "host/gl/StateContract.h"
#include "shaders/ShaderSources.h"
#include "tests/support/GLContext.h"

namespace testsupport {

// ASSERT_NE returns only from this function, so a caller such as RunPass or InitGL carries on
// after the failure is recorded. On success the shared context is current.
void Context() { ASSERT_NE(testsupport::SharedGL(), nullptr); }

Texture::Texture(const Img& img, bool linear) {
    glGenTextures(1, &name);
    glBindTexture(GL_TEXTURE_2D, name);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, img.w, img.h, 0, GL_RGBA, GL_FLOAT, img.px.data());
    // Only level 0 is uploaded, so the minifying filter has to be one without mipmaps; GL's
    // default would leave the texture incomplete.
    const GLint filter = linear ? GL_LINEAR : GL_NEAREST;
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glBindTexture(GL_TEXTURE_2D, 0);
}

Texture::~Texture() { glDeleteTextures(1, &name); }

// Row 0 of the result is the bottom row. The previous read binding is put back, so a caller may
// read in the middle of its own work.
Img ReadTarget(GLuint fbo, int w, int h) {
    Img out(w, h);
    GLint previous = 0;
    glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &previous);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
    glReadPixels(0, 0, w, h, GL_RGBA, GL_FLOAT, out.px.data());
    glBindFramebuffer(GL_READ_FRAMEBUFFER, static_cast<GLuint>(previous));
    return out;
}

Img RunPass(const char* fragment, int w, int h, const std::vector<PassInput>& inputs,
            const std::function<void(ffglex::FFGLShader&)>& uniforms, int output, GLenum format) {
    Context();
    // Built once, after Context() has made the shared context current, and kept for later calls.
    static ffglex::FFGLScreenQuad* quad = [] {
        auto* q = new ffglex::FFGLScreenQuad();
        EXPECT_TRUE(q->Initialise());
        return q;
    }();
    ffglex::FFGLShader program;
    EXPECT_TRUE(program.Compile(shaders::kPassVS, fragment));
    ffglex::RenderTarget target;
    EXPECT_TRUE(target.Create(w, h, format));
    ffglex::RenderTarget second;
    // The second target's texture also becomes attachment 1 of the first framebuffer, so one draw
    // fills both outputs. The draw buffer list belongs to that framebuffer and still holds when it
    // is bound again below.
    if (output == 1) {
        EXPECT_TRUE(second.Create(w, h, format));
        ffglex::ScopedFBOBinding bind(target.fbo);
        glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT1, GL_TEXTURE_2D, second.texture, 0);
        static const GLenum kOutputs[2] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1};
        glDrawBuffers(2, kOutputs);
    }
    // Each GL name keeps a single owner while the vector grows, and the textures live until the
    // function returns, well after the draw.
    std::vector<std::unique_ptr<Texture>> textures;
    for (const PassInput& in : inputs) {
        textures.push_back(std::make_unique<Texture>(*in.img, in.linear));
    }
    {
        ffglex::ScopedFBOBinding bind(target.fbo);
        glViewport(0, 0, w, h);
        ffglex::ScopedShaderBinding use(program.GetGLID());
        // Input i goes to texture unit i and its sampler gets the same number: the third input is
        // read from unit 2.
        for (size_t i = 0; i < textures.size(); ++i) {
            glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(i));
            glBindTexture(GL_TEXTURE_2D, textures[i]->name);
            program.SetInt(inputs[i].sampler, static_cast<int>(i));
        }
        // Runs while the program is bound, because plain uniform calls act on the current program.
        uniforms(program);
        quad->Draw();
        for (size_t i = 0; i < textures.size(); ++i) {
            glActiveTexture(GL_TEXTURE0 + static_cast<GLenum>(i));
            glBindTexture(GL_TEXTURE_2D, 0);
        }
        glActiveTexture(GL_TEXTURE0);
    }
    Img out = ReadTarget(output == 1 ? second.fbo : target.fbo, w, h);
    program.FreeGLResources();
    // GL keeps an error flag until it is read, so an error left by earlier calls also fails here.
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    return out;
}

void ExpectNear(const Img& gpu, const Img& cpu, float tol, const char* what) {
    ASSERT_EQ(gpu.px.size(), cpu.px.size());
    int bad = 0;
    for (size_t i = 0; i < gpu.px.size() && bad < 8; ++i) {
        // Written as a negated <= so that a NaN on either side counts as a mismatch. With a width
        // of 4, index 37 is reported as texel 1,2 channel 1.
        if (!(std::fabs(gpu.px[i] - cpu.px[i]) <= tol)) {
            ADD_FAILURE() << what << ": texel " << (i / 4) % gpu.w << "," << (i / 4) / gpu.w << " channel " << i % 4
                          << " gpu " << gpu.px[i] << " cpu " << cpu.px[i];
            ++bad;
        }
    }
}

// The whole hw x hh storage starts as ones, and Update later overwrites only the picture's corner,
// so sampling past the picture brings in ones. With mips, the texture is incomplete until Update
// has built the smaller levels.
HostInput::HostInput(int w, int h, int hw, int hh, GLenum format, GLint wrap, bool mips) : mipmaps(mips) {
    glGenTextures(1, &name);
    glBindTexture(GL_TEXTURE_2D, name);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, mips ? GL_LINEAR_MIPMAP_LINEAR : GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, wrap);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, wrap);
    Img pad(hw, hh);
    for (float& v : pad.px) v = 1.0f;
    glTexImage2D(GL_TEXTURE_2D, 0, format, hw, hh, 0, GL_RGBA, GL_FLOAT, pad.px.data());
    glBindTexture(GL_TEXTURE_2D, 0);
    process.Input() = FFGLTextureStruct{static_cast<FFUInt32>(w), static_cast<FFUInt32>(h), static_cast<FFUInt32>(hw),
                                        static_cast<FFUInt32>(hh), name};
}

// The image must fit the storage, or GL rejects the upload. Mipmaps are rebuilt each time, since
// the smaller levels would otherwise keep the previous picture.
void HostInput::Update(const Img& img) {
    glBindTexture(GL_TEXTURE_2D, name);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, img.w, img.h, GL_RGBA, GL_FLOAT, img.px.data());
    if (mipmaps) glGenerateMipmap(GL_TEXTURE_2D);
    glBindTexture(GL_TEXTURE_2D, 0);
}

HostInput::~HostInput() { glDeleteTextures(1, &name); }

FFResult HostFrameCall(ffglqs::Plugin& effect, const HostFrame& frame, ProcessOpenGLStruct* process, double time,
                       std::vector<std::string>* violations) {
    glBindFramebuffer(GL_FRAMEBUFFER, frame.target.fbo);
    glViewport(0, 0, frame.w, frame.h);
    // Captured after the host's framebuffer and viewport are set, and compared before the
    // framebuffer is unbound below; otherwise this function's own changes would enter the
    // comparison. Violations are appended to the caller's list.
    const host::HostBindings bindings = host::CaptureHostBindings();
    effect.SetTime(time);
    const FFResult result = effect.ProcessOpenGL(process);
    std::vector<std::string> found = host::CheckContract(bindings);
    if (violations != nullptr) {
        violations->insert(violations->end(), found.begin(), found.end());
    }
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    return result;
}

bool InitGL(ffglqs::Plugin& effect, int w, int h) {
    Context();
    const FFGLViewportStruct vp{0, 0, static_cast<GLuint>(w), static_cast<GLuint>(h)};
    return effect.InitGL(&vp) == FF_SUCCESS;
}

Img Figure(int w, int h, float cx, float cy, float radius) {
    Img img(w, h);
    const float aspect = static_cast<float>(w) / h;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // Scaling by the aspect keeps the figure round, with the radius measured against the
            // height: at 200x100, a radius of 0.25 spans 25 pixels both ways.
            const float dx = (img.U(x) - cx) * aspect;
            const float dy = img.V(y) - cy;
            const bool inside = dx * dx + dy * dy < radius * radius;
            img.Put(x, y, inside ? Vec4{0.8f, 0.5f * img.V(y), 0.3f, 1.0f} : Vec4{0, 0, 0, 0});
        }
    }
    return img;
}

// Describes the largest channel difference over all frames, the earliest one on a tie, and returns
// an empty string when there is none. Needs b to hold at least as many frames as a, of matching
// sizes.
std::string FirstDifference(const std::vector<Img>& a, const std::vector<Img>& b) {
    float worst = 0.0f;
    std::string where;
    for (size_t k = 0; k < a.size(); ++k) {
        for (int y = 0; y < a[k].h; ++y) {
            for (int x = 0; x < a[k].w; ++x) {
                const Vec4 p = a[k].At(x, y), q = b[k].At(x, y);
                for (int ch = 0; ch < 4; ++ch) {
                    // A NaN would fail the comparison with worst and pass unnoticed, so it counts
                    // as 1, even when both sides are NaN.
                    const float d = std::isnan(p[ch] - q[ch]) ? 1.0f : std::fabs(p[ch] - q[ch]);
                    if (d > worst) {
                        worst = d;
                        where = "difference " + std::to_string(d) + " at " + std::to_string(x) + "," +
                                std::to_string(y) + " of frame " + std::to_string(k) + ": alpha " +
                                std::to_string(p[3]) + " against " + std::to_string(q[3]);
                    }
                }
            }
        }
    }
    return where;
}

}  // namespace testsupport
