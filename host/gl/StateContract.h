// The host's use of the GL state contract (ffgl/GLStateContract.h holds the table): snapshots
// of the whole table for before/after comparisons in tests, the contract check and restore
// after each call, the policy of the ffglhost render (warn or fail), and the GL objects left
// alive by a plug-in.
#pragma once

#include "ffgl/GLStateContract.h"

#include <GL/glew.h>

#include <iosfwd>
#include <set>
#include <string>
#include <vector>

namespace host {

using glcontract::CaptureHostBindings;
using glcontract::HostBindings;

struct StateEntry {
    std::string name;  // e.g. "GL_BLEND", "GL_TEXTURE_BINDING_2D on unit 3"
    glcontract::Format format = glcontract::Format::kInt;
    std::vector<GLint> values;
};

struct GLStateSnapshot {
    std::vector<StateEntry> entries;
    const StateEntry* Find(const std::string& name) const;
};

// Every reading of every row of the table, the contract's and the ones kept for comparison
// (sampler bindings, pixel-store alignment). Reads and so clears the pending GL error;
// otherwise the context is left exactly as it was.
GLStateSnapshot CaptureState();

// One line per entry of expected whose value in actual differs (or is missing), naming the
// state, the value found and the value expected.
std::vector<std::string> CompareStates(const GLStateSnapshot& expected, const GLStateSnapshot& actual);

// One line per state that breaks the contract, given the host's bindings at the call.
inline std::vector<std::string> CheckContract(const HostBindings& host) { return glcontract::Check(host); }

// Puts every state of the table back and clears pending errors, so a violation is reported
// once, by the call that caused it, and not again on the next frame.
inline void RestoreContractState(const HostBindings& host) { glcontract::RestoreAll(host); }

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
    std::vector<GLuint> textures, framebuffers, renderbuffers, buffers, vertexArrays, programs, shaders, queries,
        samplers;
    size_t Total() const;
};
LiveObjects ListLiveObjects(GLuint maxName = 4096);
// Names in after that are not in before, one line per kind with any ("textures: 5 7").
std::vector<std::string> NewObjects(const LiveObjects& before, const LiveObjects& after);

}  // namespace host
