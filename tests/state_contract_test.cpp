// The GL state contract table: every row, broken on purpose, is named by the host's check
// (and put right by its restore), and is caught by the plug-in layer's check when an effect's
// render returns with it broken. A row added to the table without a case here fails the
// coverage test.
#include "tests/support/GLContext.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "ffgl/FFGLSDK.h"
#include "ffgl/GLStateContract.h"
#include "host/gl/HostTargets.h"
#include "host/client/PluginInstance.h"
#include "host/gl/StateContract.h"

// Breaks the states of the GL contract table one at a time and expects each break to be reported.
// A static list pairs a table row with a call that breaks it and the start of the expected report
// line. The fixture makes the GL objects those calls bind, binds a small target and captures the
// bindings that later checks compare against. One test plants directly and asks the host's check
// and restore; another plants from inside an effect's render, driven through the plug-in entry
// point, and reads what the breach handler collected. Globals carry the chosen plant into that
// effect, and state is restored between plants so that each starts clean.
extern "C" FFMixed plugMain(FFUInt32 code, FFMixed input, FFInstanceID instance);

namespace {

// GL objects the plants bind; made once with the context.
struct Objects {
    // Zero means not made yet; the GL delete calls in TearDown ignore the name 0.
    GLuint texture = 0, buffer = 0, program = 0, vertexArray = 0, feedback = 0, framebuffer = 0;
};

struct Plant {
    // Must spell the table's name exactly, since the coverage test and the frame test both match
    // rows by this text.
    const char* row;  // the table row it breaks
    std::function<void(const Objects&)> plant;
    // Compared as a prefix, so a line whose value is an object name chosen by GL at run time stops
    // at "is", as in "GL_CURRENT_PROGRAM is".
    const char* line;  // the start of the line the check must report
};

// One violation per contract row, each of a state away from unit 0 or index 0 where the row
// reads several, so that a check that reads only the first one fails.
const std::vector<Plant>& Plants() {
    // Built on the first call and kept for the whole run, so a pointer to an element, as g_plant
    // holds, stays valid. The texture macro uses its binding argument only with #, which takes the
    // token unexpanded: the row becomes the text GL_TEXTURE_BINDING_2D and not the number behind
    // it.
    static const std::vector<Plant> plants = {
        {"pending GL error", [](const Objects&) { glBindTexture(GL_TEXTURE_2D, 0xFFFFFF); },
         "pending GL error is GL_INVALID_OPERATION, should be GL_NO_ERROR"},
        {"GL_CURRENT_PROGRAM", [](const Objects& o) { glUseProgram(o.program); }, "GL_CURRENT_PROGRAM is"},
        {"GL_ACTIVE_TEXTURE", [](const Objects&) { glActiveTexture(GL_TEXTURE5); },
         "GL_ACTIVE_TEXTURE is GL_TEXTURE5, should be GL_TEXTURE0"},
        {"GL_VERTEX_ARRAY_BINDING", [](const Objects& o) { glBindVertexArray(o.vertexArray); },
         "GL_VERTEX_ARRAY_BINDING is"},
#define QV_TEXTURE_PLANT(target, binding)                                    \
    {#binding,                                                               \
     [](const Objects&) {                                                    \
         GLuint t = 0;                                                       \
         glGenTextures(1, &t);                                               \
         glActiveTexture(GL_TEXTURE3);                                       \
         glBindTexture(target, t);                                           \
         glActiveTexture(GL_TEXTURE0);                                       \
         /* a fresh name: a texture takes the target it is first bound to */ \
     },                                                                      \
     #binding " on unit 3 is"}
        QV_TEXTURE_PLANT(GL_TEXTURE_1D, GL_TEXTURE_BINDING_1D),
        QV_TEXTURE_PLANT(GL_TEXTURE_2D, GL_TEXTURE_BINDING_2D),
        QV_TEXTURE_PLANT(GL_TEXTURE_3D, GL_TEXTURE_BINDING_3D),
        QV_TEXTURE_PLANT(GL_TEXTURE_1D_ARRAY, GL_TEXTURE_BINDING_1D_ARRAY),
        QV_TEXTURE_PLANT(GL_TEXTURE_2D_ARRAY, GL_TEXTURE_BINDING_2D_ARRAY),
        QV_TEXTURE_PLANT(GL_TEXTURE_RECTANGLE, GL_TEXTURE_BINDING_RECTANGLE),
        QV_TEXTURE_PLANT(GL_TEXTURE_CUBE_MAP, GL_TEXTURE_BINDING_CUBE_MAP),
        QV_TEXTURE_PLANT(GL_TEXTURE_CUBE_MAP_ARRAY, GL_TEXTURE_BINDING_CUBE_MAP_ARRAY),
        QV_TEXTURE_PLANT(GL_TEXTURE_BUFFER, GL_TEXTURE_BINDING_BUFFER),
        QV_TEXTURE_PLANT(GL_TEXTURE_2D_MULTISAMPLE, GL_TEXTURE_BINDING_2D_MULTISAMPLE),
        QV_TEXTURE_PLANT(GL_TEXTURE_2D_MULTISAMPLE_ARRAY, GL_TEXTURE_BINDING_2D_MULTISAMPLE_ARRAY),
#undef QV_TEXTURE_PLANT
#define QV_BUFFER_PLANT(target, row) {row, [](const Objects& o) { glBindBuffer(target, o.buffer); }, row " is"}
        QV_BUFFER_PLANT(GL_ARRAY_BUFFER, "GL_ARRAY_BUFFER_BINDING"),
        QV_BUFFER_PLANT(GL_UNIFORM_BUFFER, "GL_UNIFORM_BUFFER_BINDING"),
        QV_BUFFER_PLANT(GL_PIXEL_PACK_BUFFER, "GL_PIXEL_PACK_BUFFER_BINDING"),
        QV_BUFFER_PLANT(GL_PIXEL_UNPACK_BUFFER, "GL_PIXEL_UNPACK_BUFFER_BINDING"),
        QV_BUFFER_PLANT(GL_DRAW_INDIRECT_BUFFER, "GL_DRAW_INDIRECT_BUFFER_BINDING"),
        QV_BUFFER_PLANT(GL_TRANSFORM_FEEDBACK_BUFFER, "GL_TRANSFORM_FEEDBACK_BUFFER_BINDING"),
        QV_BUFFER_PLANT(GL_COPY_READ_BUFFER, "GL_COPY_READ_BUFFER_BINDING"),
        QV_BUFFER_PLANT(GL_COPY_WRITE_BUFFER, "GL_COPY_WRITE_BUFFER_BINDING"),
        QV_BUFFER_PLANT(GL_TEXTURE_BUFFER, "GL_TEXTURE_BUFFER (buffer binding)"),
        QV_BUFFER_PLANT(GL_ELEMENT_ARRAY_BUFFER, "GL_ELEMENT_ARRAY_BUFFER_BINDING (vertex array 0)"),
#undef QV_BUFFER_PLANT
        {"GL_UNIFORM_BUFFER_BINDING (indexed)",
         [](const Objects& o) {
             // glBindBufferBase sets the general GL_UNIFORM_BUFFER binding as well as index 3, so
             // alone it would break two rows at once.
             glBindBufferBase(GL_UNIFORM_BUFFER, 3, o.buffer);
             glBindBuffer(GL_UNIFORM_BUFFER, 0);  // only the indexed binding is left
         },
         "GL_UNIFORM_BUFFER_BINDING (index 3) is"},
        {"GL_TRANSFORM_FEEDBACK_BUFFER_BINDING (indexed)",
         [](const Objects& o) {
             glBindBufferBase(GL_TRANSFORM_FEEDBACK_BUFFER, 2, o.buffer);
             // Clears the general binding that the call above also set; index 2 keeps the buffer.
             glBindBuffer(GL_TRANSFORM_FEEDBACK_BUFFER, 0);
         },
         "GL_TRANSFORM_FEEDBACK_BUFFER_BINDING (index 2) is"},
        {"GL_TRANSFORM_FEEDBACK_BINDING",
         [](const Objects& o) { glBindTransformFeedback(GL_TRANSFORM_FEEDBACK, o.feedback); },
         "GL_TRANSFORM_FEEDBACK_BINDING is"},
        {"GL_POLYGON_MODE", [](const Objects&) { glPolygonMode(GL_FRONT_AND_BACK, GL_LINE); },
         "GL_POLYGON_MODE is GL_LINE, should be GL_FILL"},
        {"GL_CULL_FACE", [](const Objects&) { glEnable(GL_CULL_FACE); }, "GL_CULL_FACE is on, should be off"},
        {"GL_DEPTH_TEST", [](const Objects&) { glEnable(GL_DEPTH_TEST); }, "GL_DEPTH_TEST is on, should be off"},
        {"GL_STENCIL_TEST", [](const Objects&) { glEnable(GL_STENCIL_TEST); }, "GL_STENCIL_TEST is on, should be off"},
        {"GL_FRONT_FACE", [](const Objects&) { glFrontFace(GL_CW); }, "GL_FRONT_FACE is GL_CW, should be GL_CCW"},
        {"GL_DEPTH_WRITEMASK", [](const Objects&) { glDepthMask(GL_FALSE); },
         "GL_DEPTH_WRITEMASK is off, should be on"},
        {"GL_BLEND", [](const Objects&) { glEnablei(GL_BLEND, 1); }, "GL_BLEND (draw buffer 1) is on, should be off"},
        {"GL_BLEND_EQUATION_RGB", [](const Objects&) { glBlendEquationSeparate(GL_MAX, GL_FUNC_ADD); },
         "GL_BLEND_EQUATION_RGB is GL_MAX, should be GL_FUNC_ADD"},
        {"GL_BLEND_EQUATION_ALPHA", [](const Objects&) { glBlendEquationSeparatei(2, GL_FUNC_ADD, GL_MIN); },
         "GL_BLEND_EQUATION_ALPHA (draw buffer 2) is GL_MIN, should be GL_FUNC_ADD"},
        {"GL_BLEND_SRC_RGB", [](const Objects&) { glBlendFuncSeparate(GL_SRC_ALPHA, GL_ZERO, GL_ONE, GL_ZERO); },
         "GL_BLEND_SRC_RGB is GL_SRC_ALPHA, should be GL_ONE"},
        {"GL_BLEND_SRC_ALPHA", [](const Objects&) { glBlendFuncSeparate(GL_ONE, GL_ZERO, GL_DST_ALPHA, GL_ZERO); },
         "GL_BLEND_SRC_ALPHA is GL_DST_ALPHA, should be GL_ONE"},
        {"GL_BLEND_DST_RGB", [](const Objects&) { glBlendFuncSeparatei(1, GL_ONE, GL_ONE, GL_ONE, GL_ZERO); },
         "GL_BLEND_DST_RGB (draw buffer 1) is GL_ONE, should be GL_ZERO"},
        {"GL_BLEND_DST_ALPHA",
         [](const Objects&) { glBlendFuncSeparate(GL_ONE, GL_ZERO, GL_ONE, GL_ONE_MINUS_SRC_ALPHA); },
         "GL_BLEND_DST_ALPHA is GL_ONE_MINUS_SRC_ALPHA, should be GL_ZERO"},
        {"GL_COLOR_WRITEMASK", [](const Objects&) { glColorMaski(2, GL_TRUE, GL_FALSE, GL_TRUE, GL_TRUE); },
         "GL_COLOR_WRITEMASK (draw buffer 2) is (on, off, on, on), should be (on, on, on, on)"},
        {"GL_SCISSOR_TEST", [](const Objects&) { glEnable(GL_SCISSOR_TEST); }, "GL_SCISSOR_TEST is on, should be off"},
        {"GL_DRAW_FRAMEBUFFER_BINDING", [](const Objects& o) { glBindFramebuffer(GL_DRAW_FRAMEBUFFER, o.framebuffer); },
         "GL_DRAW_FRAMEBUFFER_BINDING is"},
        {"GL_READ_FRAMEBUFFER_BINDING", [](const Objects& o) { glBindFramebuffer(GL_READ_FRAMEBUFFER, o.framebuffer); },
         "GL_READ_FRAMEBUFFER_BINDING is"},
        {"GL_VIEWPORT", [](const Objects&) { glViewport(1, 1, 3, 3); },
         "GL_VIEWPORT is (1, 1, 3, 3), should be (0, 0, 8, 8)"},
    };
    return plants;
}

// rfind from position 0 can match only at the start of a line. "GL_UNIFORM_BUFFER_BINDING is"
// therefore does not match "GL_UNIFORM_BUFFER_BINDING (index 3) is", which keeps the general and
// indexed rows apart. Further lines in the list do no harm, and an empty list gives false.
bool AnyLineStarts(const std::vector<std::string>& lines, const std::string& start) {
    for (const auto& l : lines)
        if (l.rfind(start, 0) == 0) return true;
    return false;
}

std::string Joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const auto& l : lines) all += "  " + l + "\n";
    return all;
}

// The effect: plants the chosen violation inside its render, as a broken pass would.
const Plant* g_plant = nullptr;
// Read by the effect only while g_plant is set, so it must be set before the first plant is
// chosen.
const Objects* g_objects = nullptr;

class PlantingEffect : public ffglqs::Effect {
public:
    // Passes the input through unchanged, so the base class has an ordinary pass to draw before
    // the plant.
    PlantingEffect() { fragmentShaderCode = "\nvoid main() { fragColor = texture(inputTexture, i_uv); }\n"; }
    FFResult Render(ProcessOpenGLStruct* pGL) override {
        // The base render comes first, so none of its own state changes can cover up the plant.
        // Its result is returned untouched: the break shows in the GL state alone, not in the
        // return code.
        const FFResult result = Effect::Render(pGL);
        if (g_plant) g_plant->plant(*g_objects);
        return result;
    }
};
// Nothing here refers to this object by name: constructing it at start-up is what makes the effect
// known to plugMain, so it has to stay at namespace scope.
const CFFGLPluginInfo kInfo(ffglqs::CreateInstance<PlantingEffect>, "TSCT", "Contract Test", 2, 1, 1, 0, FF_EFFECT, "",
                            "");

std::vector<std::string> g_breaches;
// Appends, so lines from several calls within one frame are all kept; the test clears the list
// before each frame.
void RecordBreach(const std::vector<std::string>& lines) {
    g_breaches.insert(g_breaches.end(), lines.begin(), lines.end());
}

class StateContractTable : public testsupport::GLTest {
protected:
    void SetUp() override {
        testsupport::GLTest::SetUp();
        // The 8x8 size is also the viewport that the GL_VIEWPORT plant expects, "(0, 0, 8, 8)";
        // change both together.
        ASSERT_TRUE(targets_.Make(8, 8, 0, &error_)) << error_;
        glGenTextures(1, &objects_.texture);
        glGenBuffers(1, &objects_.buffer);
        // glGenBuffers only reserves a name; the first bind creates the buffer object. It is
        // unbound at once so that the baseline below stays clean.
        glBindBuffer(GL_ARRAY_BUFFER, objects_.buffer);
        glBindBuffer(GL_ARRAY_BUFFER, 0);
        glGenVertexArrays(1, &objects_.vertexArray);
        glGenTransformFeedbacks(1, &objects_.feedback);
        glGenFramebuffers(1, &objects_.framebuffer);
        // glUseProgram accepts only a linked program. Otherwise it raises an error and leaves the
        // current program alone, and the GL_CURRENT_PROGRAM plant would break the wrong row.
        const char* vs = "#version 410 core\nvoid main() { gl_Position = vec4(0.0); }\n";
        const GLuint shader = glCreateShader(GL_VERTEX_SHADER);
        glShaderSource(shader, 1, &vs, nullptr);
        glCompileShader(shader);
        objects_.program = glCreateProgram();
        glAttachShader(objects_.program, shader);
        glLinkProgram(objects_.program);
        // The shader is attached, so GL only marks it for deletion and frees it along with the
        // program.
        glDeleteShader(shader);
        // The target must be bound before the capture, because the captured bindings are what
        // later checks hold to be right.
        targets_.Bind();
        host_ = host::CaptureHostBindings();
        // Shows that making the objects left nothing broken, so a line reported later comes from
        // the test itself.
        ASSERT_TRUE(host::CheckContract(host_).empty()) << Joined(host::CheckContract(host_));
    }
    void TearDown() override {
        // Restoring first unbinds the planted objects; a program still in use, for one, would only
        // be marked for deletion.
        host::RestoreContractState(host_);
        glDeleteProgram(objects_.program);
        glDeleteFramebuffers(1, &objects_.framebuffer);
        glDeleteTransformFeedbacks(1, &objects_.feedback);
        glDeleteVertexArrays(1, &objects_.vertexArray);
        glDeleteBuffers(1, &objects_.buffer);
        glDeleteTextures(1, &objects_.texture);
        targets_.Release();
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
    }

    host::HostTargets targets_;
    Objects objects_;
    host::HostBindings host_;
    std::string error_;
};

TEST_F(StateContractTable, EveryContractRowHasAPlantedViolation) {
    std::set<std::string> planted;
    for (const Plant& p : Plants()) planted.insert(p.row);
    size_t count = 0;
    const glcontract::Entry* rows = glcontract::Entries(&count);
    // An empty table would let the loop below pass without checking anything.
    ASSERT_GT(count, 0u);
    for (size_t i = 0; i < count; ++i) {
        if (rows[i].contract) {
            EXPECT_EQ(planted.count(rows[i].name), 1u) << rows[i].name << " has no planted case";
        } else {
            // A row outside the contract needs no plant, but then it must not be marked as put
            // back after a frame either.
            EXPECT_FALSE(rows[i].restoredAfterFrame) << rows[i].name;
        }
    }
}

TEST_F(StateContractTable, TheHostNamesEachPlantedViolationAndRestoresIt) {
    for (const Plant& p : Plants()) {
        p.plant(objects_);
        // Kept in a variable so that the expectation and its message show the same reading;
        // reading a GL error clears it, so a second check could differ.
        const std::vector<std::string> lines = host::CheckContract(host_);
        EXPECT_TRUE(AnyLineStarts(lines, p.line)) << p.row << ": missing \"" << p.line << "\" in\n" << Joined(lines);
        host::RestoreContractState(host_);
        // Checks the whole contract again, not just the planted row, so a restore that mends one
        // state and upsets another fails too.
        EXPECT_TRUE(host::CheckContract(host_).empty()) << p.row << ": not restored\n"
                                                        << Joined(host::CheckContract(host_));
    }
}

TEST_F(StateContractTable, TheCheckAfterAFrameCatchesEachPlantedViolation) {
    // Put back at the end, because the handler is shared by the whole process and the last test
    // looks at which one is installed.
    const glcontract::BreachHandler before = glcontract::CurrentBreachHandler();
    glcontract::SetBreachHandler(&RecordBreach);
    host::PluginClient client;
    // Attaches the entry point linked into this test program, so the frames below run
    // PlantingEffect.
    client.Attach(&plugMain);
    {
        host::PluginInstance instance(client);
        ASSERT_TRUE(instance.Instantiate(8, 8));
        // Starts the frames from the captured state, whatever instantiation left bound.
        host::RestoreContractState(host_);
        g_objects = &objects_;
        // A clean frame first: nothing to report.
        g_breaches.clear();
        // g_plant is still null here, so the effect renders without breaking anything.
        EXPECT_TRUE(instance.Process(targets_.InputRecord(), targets_.Framebuffer()));
        EXPECT_TRUE(g_breaches.empty()) << Joined(g_breaches);
        for (const Plant& p : Plants()) {
            g_breaches.clear();
            g_plant = &p;
            instance.Process(targets_.InputRecord(), targets_.Framebuffer());
            // Cleared straight after the frame, so no later render plants again.
            g_plant = nullptr;
            EXPECT_TRUE(AnyLineStarts(g_breaches, p.line)) << p.row << ": missing \"" << p.line << "\" in\n"
                                                           << Joined(g_breaches);
            // The rows the guard puts back never reach the host, whatever the render did.
            size_t count = 0;
            const glcontract::Entry* rows = glcontract::Entries(&count);
            for (size_t i = 0; i < count; ++i) {
                // Compared as strings, since comparing two char pointers would compare addresses.
                // For these rows the handler must have reported the break while the host's check
                // no longer sees it: the frame's check comes before the guard puts the state back.
                if (rows[i].restoredAfterFrame && p.row == std::string(rows[i].name)) {
                    EXPECT_FALSE(AnyLineStarts(host::CheckContract(host_), p.line)) << p.row << " reached the host";
                }
            }
            // Rows the guard does not put back are still broken here, and would otherwise carry
            // over into the next plant's frame.
            host::RestoreContractState(host_);
        }
        targets_.Bind();
        instance.Release();
    }
    // Comes after the inner block, so the instance is gone before the plug-in is shut down.
    plugMain(FF_DEINITIALISE, FFMixed{0}, nullptr);
    glcontract::SetBreachHandler(before);
    // objects_ belongs to the fixture, which ends with this test, so the pointer must not outlive
    // it.
    g_objects = nullptr;
}

// The expected default depends on NDEBUG as this file is compiled, so the test must be built in
// the same configuration as the code that installs the handler. It also relies on the frame test
// having put the earlier handler back.
TEST_F(StateContractTable, NoCheckRunsWithoutAHandlerInReleaseBuilds) {
#ifdef NDEBUG
    EXPECT_EQ(glcontract::CurrentBreachHandler(), nullptr);
#else
    EXPECT_NE(glcontract::CurrentBreachHandler(), nullptr);
#endif
}

}  // namespace
