// The GL state contract between an FFGL host and a plug-in, as one table. The host hands its
// context over in the default state and expects it back after every call of 17, 18, 19 and 23:
// no program, texture unit 0 active, no texture, buffer or vertex array bound, fill polygons,
// no culling, counter-clockwise front faces, blending off with add / one / zero, depth test
// off with writes on, scissor and stencil tests off, every colour channel written, and its
// own framebuffers and viewport in force. Each row says how to read one state, what it must
// hold and how to put it back; the host's checks, the plug-in's guard around a frame and the
// debug check after a frame are all driven by these rows. It needs GL and nothing else, so
// the plug-in and the host both build it in without depending on each other.
#pragma once

#include <GL/glew.h>

#include <cstddef>
#include <string>
#include <vector>

namespace glcontract {

// The framebuffers and viewport the host had set at the call; they must be in force again.
struct HostBindings {
    GLint drawFramebuffer = 0;
    GLint readFramebuffer = 0;
    GLint viewport[4] = {0, 0, 0, 0};
    // The program allowed in use: 0 at the end of a host call; the plug-in layer's own program
    // when its frame is checked inside that layer's binding of it.
    GLint program = 0;
};

// Reads the current framebuffer bindings and viewport (three queries).
HostBindings CaptureHostBindings();

// How a value reads in a message.
enum class Format { kInt, kBool, kEnum, kError };

// One value read from the context. A row reads one per texture unit, buffer index, draw
// buffer or viewport where the state exists several times ("GL_TEXTURE_BINDING_2D on unit 3").
struct Reading {
    std::string name;
    std::vector<GLint> values;
};

struct Entry {
    const char* name;
    Format format;
    // Appends what the context holds now. Reading leaves the context as it was, except the
    // pending error, which reading clears.
    void (*query)(std::vector<Reading>* out);
    // What every reading of the row must hold after a host call.
    std::vector<GLint> (*expected)(const HostBindings& host);
    // Puts the state as expected, touching nothing else.
    void (*restore)(const HostBindings& host);
    // Part of the contract. Rows that are not (sampler objects, pixel-store alignment) are
    // read for before/after comparisons and put back by a full restore, but never judged.
    bool contract;
    // Put back by the plug-in's guard after every frame: the states its passes change, one GL
    // call each. The other rows the passes never touch, or give back themselves.
    bool restoredAfterFrame;
};

// The table, in the order rows are read (the pending error first, before any other query
// could raise or hide one).
const Entry* Entries(std::size_t* count);

// One line per reading of a contract row that differs from what the row expects:
// "GL_BLEND is on, should be off".
std::vector<std::string> Check(const HostBindings& host);
// Every row put back, in table order.
void RestoreAll(const HostBindings& host);
// The text of values as the row's format shows them: "on", "GL_TEXTURE4", "(0, 0, 8, 8)".
std::string FormatValues(Format format, const std::vector<GLint>& values);

// Called with the broken lines when a frame leaves the context outside the contract. Debug
// builds abort with the lines on stderr; release builds check nothing unless a handler is
// installed (tests install one to see what the check finds).
using BreachHandler = void (*)(const std::vector<std::string>& lines);
void SetBreachHandler(BreachHandler handler);
BreachHandler CurrentBreachHandler();

// The plug-in's guard around a frame: made before anything is drawn, it keeps the host's
// framebuffers and viewport. Check() runs the whole contract when a breach handler is
// installed (debug builds, tests), as the frame's render returns; End() (or the destructor)
// puts back the rows marked restoredAfterFrame, so an early return or a forgotten unbind
// inside the frame does not reach the host. Its capture is the frame's one reading of the
// host's framebuffers and viewport: the render takes them from Host() instead of asking again.
class FrameGuard {
public:
    FrameGuard() : host_(CaptureHostBindings()) {}
    ~FrameGuard() { End(); }
    const HostBindings& Host() const { return host_; }
    // programInUse: the caller's own program, still bound around the render.
    void Check(GLuint programInUse) const;
    // The render has put back every row marked restoredAfterFrame itself, from what it knows
    // it bound (the program: the caller's own, which the caller unbinds): End then leaves
    // them as they are rather than setting each a second time.
    // Check still runs first, so a render that claims this wrongly is caught where a handler
    // is installed.
    void RestoredByRender() { restoredByRender_ = true; }
    void End();
    FrameGuard(const FrameGuard&) = delete;
    FrameGuard& operator=(const FrameGuard&) = delete;

private:
    HostBindings host_;
    bool ended_ = false;
    bool restoredByRender_ = false;
};

}  // namespace glcontract
