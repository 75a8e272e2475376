// One linked GL program as its holders share it: the instances of one context that ask for the
// same texts take the same program, so a layer added in the middle of a show compiles nothing
// its context already has. The record keeps what belongs to the program and not to a holder:
// its uniforms, with the values last sent to them, and which holder set values last.
#pragma once

#include <GL/glew.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ffglex {

struct LinkedProgram {
    // A uniform's location and the value the program holds for it, as last sent by any holder.
    struct Slot {
        GLint location = -1;
        // `count` floats, or one int when isInt; none while count is 0.
        int count = 0;
        bool isInt = false;
        std::uint32_t bits[4] = {0, 0, 0, 0};
    };

    GLuint name = 0;
    void* context = nullptr;  // the GL context the program was made in
    // The texts it was linked from (the geometry text empty when there is none); they stay
    // attached to the program, which is how a live program proves what it is.
    std::string vertex, geometry, fragment;
    int holders = 0;
    // Set when the current context, at this record's address, no longer shows the program:
    // the name now belongs to someone else, and the holders left only drop the record.
    bool orphaned = false;
    // By handle: the uniform names (the active ones from linking, then names asked for) and
    // their slots.
    std::vector<std::string> uniformNames;
    std::vector<Slot> slots;
    // The holder that set values or looked at its stamp last: a holder whose note of what it
    // sent is older than another holder's turn must send again.
    const void* lastHolder = nullptr;
};

// A program of the current context made from exactly these texts, with one more holder; null
// when there is none. A registered program is handed out only when the current context shows
// it: the name is a linked program there and the texts read back from its attached shaders
// are the ones asked for. A record that fails is orphaned and leaves the registry.
LinkedProgram* HoldLiveProgram(const std::string& vertex, const std::string& geometry, const std::string& fragment);

// Registers a program just linked in the current context from these texts, with one holder.
LinkedProgram* RegisterProgram(GLuint name, const std::string& vertex, const std::string& geometry,
                               const std::string& fragment);

// One holder lets go. The last one deletes the program, only in its own context and only
// while the name still shows this program there; elsewhere the name is left alone.
void LetGoOfProgram(LinkedProgram* program);

// True when `name` is a linked program of the current context whose attached shaders carry
// exactly these texts, one per stage (no geometry stage when `geometry` is empty).
bool ProgramShowsTexts(GLuint name, const std::string& vertex, const std::string& geometry,
                       const std::string& fragment);

// Programs held and not yet let go, over every context (for tests and diagnostics).
int LiveProgramCount();

}  // namespace ffglex
