// ffglhost render --dump-programs DIR: the texts of every linked GL program in the host's
// context, as the plug-in composed them, read back from the shaders still attached to each
// program. They are what offline compilers (bench/gpucost) measure, so that a cost meter
// sees exactly what the driver was given.
#pragma once

#include <GL/glew.h>

#include <string>
#include <vector>

namespace host {

struct DumpedProgram {
    GLuint name = 0;
    std::string slug;                        // the file stem: DIR/<slug>.vert, .geom, .frag
    std::string title;                       // the first line of the fragment text's leading comment
    std::string vertex, geometry, fragment;  // geometry empty when the program has none
    std::string Stages() const { return geometry.empty() ? "vert,frag" : "vert,geom,frag"; }
};

// The first line of the comment a shader text leads with, without the slashes ("// Debris
// compositor: ..." gives "Debris compositor: ..."). A composed text leads with declarations
// and shared library code, so its own comment is the one right above its main ("Main-pass
// entry. ..."); a text with neither gives its first comment line, or "".
std::string LeadingComment(const std::string& text);

// A short file name from a comment line: its lead (up to the first colon or full stop, at
// most four words), lower case, words joined by '-'; "program" when nothing is left.
std::string SlugOf(const std::string& title);

// Every linked program of the current context that has a vertex and a fragment shader
// attached, in order of name, each with a slug unique among them (a number added on a clash:
// "copy", "copy-2"). Programs that cannot be read back (shaders detached) are named in
// *skipped. Reads only: no GL state changes.
std::vector<DumpedProgram> ReadLinkedPrograms(std::vector<GLuint>* skipped);

// Writes each program's texts and DIR/index.tsv (GL program name, slug, stages, title; one
// program a line under a header). False, with the reason.
bool WriteProgramDump(const std::string& dir, const std::vector<DumpedProgram>& programs, std::string* error);

}  // namespace host
