// The GL state a host hands to a plug-in and expects back after every call of 17, 18 and 19
// (ffgl-abi.md, "The GL state contract"). A snapshot is a list of named GL states in a fixed
// order; comparing the expected contract snapshot with a captured one yields one line per
// state that differs, naming it. Tests use the same snapshots to compare before and after.
#pragma once

#include <GL/glew.h>

#include <iosfwd>
#include <set>
#include <string>
#include <vector>

namespace host {

// The framebuffers and viewport the host had set before the call; they must be in force again.
struct HostBindings {
    GLint drawFramebuffer = 0;
    GLint readFramebuffer = 0;
    GLint viewport[4] = {0, 0, 0, 0};
};

// Reads the current framebuffer bindings and viewport.
HostBindings CaptureHostBindings();

struct StateEntry {
    enum class Format { kInt, kBool, kEnum, kError };
    std::string name;  // e.g. "GL_BLEND", "GL_TEXTURE_BINDING_2D on unit 3"
    Format format = Format::kInt;
    std::vector<GLint> values;
};

struct GLStateSnapshot {
    std::vector<StateEntry> entries;
    const StateEntry* Find(const std::string& name) const;
};

// Reads every state of the contract (and a few more useful for comparisons: sampler
// bindings, pixel store alignment). Reads and so clears the pending GL error; otherwise the
// context is left exactly as it was (the active texture unit is put back).
GLStateSnapshot CaptureState();

// What the contract requires: default state everywhere, the host's framebuffers and viewport,
// no pending error. Only the entries named here are checked.
GLStateSnapshot ContractState(const HostBindings& host);

// One line per entry of expected whose value in actual differs (or is missing), naming the
// state, the value found and the value expected.
std::vector<std::string> CompareStates(const GLStateSnapshot& expected, const GLStateSnapshot& actual);

// CaptureState compared with ContractState(host).
std::vector<std::string> CheckContract(const HostBindings& host);

// Puts every state of the contract back to what it requires and clears pending errors, so a
// violation is reported once, by the call that caused it, and not again on the next frame.
void RestoreContractState(const HostBindings& host);

// Checks the contract after a call. Strict: reports every broken state and fails. Otherwise:
// warns once per distinct broken state, puts the state right and goes on.
class ContractWatch {
public:
    ContractWatch(bool strict, std::ostream& err) : strict_(strict), err_(err) {}
    // False when the run must stop (strict, and something was broken).
    bool After(const std::string& call, const HostBindings& bindings);
    size_t Violations() const { return violations_; }

private:
    bool strict_;
    std::ostream& err_;
    std::set<std::string> reported_;
    size_t violations_ = 0;
};

// GL object names alive in the current context, found with glIs* over names 1..maxName;
// for leak checks (what exists after a release that did not before).
struct LiveObjects {
    std::vector<GLuint> textures, framebuffers, renderbuffers, buffers, vertexArrays,
        programs, shaders, queries, samplers;
    size_t Total() const;
};
LiveObjects ListLiveObjects(GLuint maxName = 4096);
// Names in after that are not in before, one line per kind with any ("textures: 5 7").
std::vector<std::string> NewObjects(const LiveObjects& before, const LiveObjects& after);

}  // namespace host
