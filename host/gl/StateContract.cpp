// Snapshots, the render's contract policy and live-object listing over the contract table.
#include "host/gl/StateContract.h"

#include <map>
#include <ostream>

namespace host {

// A snapshot is made by running the query of each row in the contract table and storing the
// readings by name, which Find and CompareStates then look up. ContractWatch does not use
// snapshots: it asks the table for broken states after a call, reports and counts them, then has
// the table restored. Leak checks are separate: ListLiveObjects probes a range of GL names, and
// NewObjects subtracts an earlier list from a later one.
const StateEntry* GLStateSnapshot::Find(const std::string& name) const {
    for (const auto& e : entries)
        if (e.name == name) return &e;
    return nullptr;
}

GLStateSnapshot CaptureState() {
    GLStateSnapshot s;
    size_t count = 0;
    const glcontract::Entry* rows = glcontract::Entries(&count);
    std::vector<glcontract::Reading> readings;
    for (size_t i = 0; i < count; ++i) {
        // One row may give several readings, such as one per texture unit. Emptying the vector
        // keeps the last row's readings from being stored again under this row's format.
        readings.clear();
        rows[i].query(&readings);
        for (auto& r : readings)
            s.entries.push_back(StateEntry{std::move(r.name), rows[i].format, std::move(r.values)});
    }
    return s;
}

// The expected snapshot drives the comparison: lines follow its order, and an entry found only in
// actual is ignored. The map holds pointers into actual, which outlives it.
std::vector<std::string> CompareStates(const GLStateSnapshot& expected, const GLStateSnapshot& actual) {
    std::map<std::string, const StateEntry*> byName;
    for (const auto& e : actual.entries) byName[e.name] = &e;
    std::vector<std::string> lines;
    for (const auto& want : expected.entries) {
        auto it = byName.find(want.name);
        if (it == byName.end()) {
            // Only the element array binding is left out on purpose (a vertex array was
            // bound); that is reported under GL_VERTEX_ARRAY_BINDING already.
            if (want.name.rfind("GL_ELEMENT_ARRAY_BUFFER_BINDING", 0) == 0) continue;
            lines.push_back(want.name + " was not read, should be " +
                            glcontract::FormatValues(want.format, want.values));
            continue;
        }
        const StateEntry& got = *it->second;
        // Vector comparison covers the number of values as well as the values. Both sides are
        // printed in the expected entry's format so that they read alike.
        if (got.values != want.values)
            lines.push_back(want.name + " is " + glcontract::FormatValues(want.format, got.values) + ", should be " +
                            glcontract::FormatValues(want.format, want.values));
    }
    return lines;
}

// Violations are counted on each call, even when the warning is suppressed. Without strict, the
// same broken line after three frames gives one warning, but violations_ grows by 3.
bool ContractWatch::After(const std::string& call, const HostBindings& bindings) {
    const std::vector<std::string> broken = CheckContract(bindings);
    if (broken.empty()) return true;
    for (const auto& line : broken) {
        if (strict_) {
            err_ << "ffglhost: GL state contract broken after " << call << ": " << line << "\n";
        } else if (reported_.insert(line).second) {
            err_ << "ffglhost: warning: GL state contract broken after " << call << ": " << line << "\n";
        }
    }
    violations_ += broken.size();
    // The state is put back in strict mode too, before the false result tells the caller to stop.
    RestoreContractState(bindings);
    return !strict_;
}

size_t LiveObjects::Total() const {
    return textures.size() + framebuffers.size() + renderbuffers.size() + buffers.size() + vertexArrays.size() +
           programs.size() + shaders.size() + queries.size() + samplers.size();
}

// Objects with names above maxName are not seen. Name 0 is skipped because it never denotes an
// object for glIs*. A texture or buffer name that was generated but never bound does not count as
// live yet.
LiveObjects ListLiveObjects(GLuint maxName) {
    LiveObjects live;
    for (GLuint n = 1; n <= maxName; ++n) {
        if (glIsTexture(n)) live.textures.push_back(n);
        if (glIsFramebuffer(n)) live.framebuffers.push_back(n);
        if (glIsRenderbuffer(n)) live.renderbuffers.push_back(n);
        if (glIsBuffer(n)) live.buffers.push_back(n);
        if (glIsVertexArray(n)) live.vertexArrays.push_back(n);
        if (glIsProgram(n)) live.programs.push_back(n);
        if (glIsShader(n)) live.shaders.push_back(n);
        if (glIsQuery(n)) live.queries.push_back(n);
        if (glIsSampler(n)) live.samplers.push_back(n);
    }
    return live;
}

// Names alone are compared. If texture 3 is deleted and a new texture gets name 3, no line
// appears; kinds without new names give no line either.
std::vector<std::string> NewObjects(const LiveObjects& before, const LiveObjects& after) {
    std::vector<std::string> lines;
    auto diff = [&lines](const char* kind, const std::vector<GLuint>& b, const std::vector<GLuint>& a) {
        std::string names;
        for (GLuint n : a) {
            bool found = false;
            for (GLuint m : b) found = found || m == n;
            if (!found) names += " " + std::to_string(n);
        }
        if (!names.empty()) lines.push_back(std::string(kind) + ":" + names);
    };
    diff("textures", before.textures, after.textures);
    diff("framebuffers", before.framebuffers, after.framebuffers);
    diff("renderbuffers", before.renderbuffers, after.renderbuffers);
    diff("buffers", before.buffers, after.buffers);
    diff("vertex arrays", before.vertexArrays, after.vertexArrays);
    diff("programs", before.programs, after.programs);
    diff("shaders", before.shaders, after.shaders);
    diff("queries", before.queries, after.queries);
    diff("samplers", before.samplers, after.samplers);
    return lines;
}

}  // namespace host
