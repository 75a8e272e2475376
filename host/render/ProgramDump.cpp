// The composed programs read back from GL and written as files (see ProgramDump.h).
#include "host/render/ProgramDump.h"

#include "host/gl/StateContract.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace host {
namespace {

namespace fs = std::filesystem;

constexpr size_t kSlugWords = 4;

// The source as GL holds it, fetched in two calls: the length first, then the text into a buffer
// of that size. Empty when the shader has no source, which ReadLinkedPrograms treats as a missing
// stage.
std::string ShaderText(GLuint shader) {
    GLint length = 0;
    glGetShaderiv(shader, GL_SHADER_SOURCE_LENGTH, &length);
    // The length counts the terminating zero; a shader given no text answers 0.
    if (length <= 1) return std::string();
    std::string text(static_cast<size_t>(length), '\0');
    GLsizei written = 0;
    glGetShaderSource(shader, length, &written, &text[0]);
    // GL's count leaves out the terminating zero that the buffer had room for, so this cuts it
    // off.
    text.resize(static_cast<size_t>(written));
    return text;
}

bool IsComment(const std::string& line) {
    const size_t at = line.find_first_not_of(" \t");
    return at != std::string::npos && line.compare(at, 2, "//") == 0;
}

// The words of a comment line, without its slashes and the spaces around them.
std::string CommentText(std::string line) {
    // Needs a line that IsComment accepted: without a // in it, find gives npos and the whole line
    // would be erased.
    line.erase(0, line.find("//"));
    const size_t words = line.find_first_not_of("/ \t");
    line.erase(0, words == std::string::npos ? line.size() : words);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    return line;
}

// Binary mode keeps the line ends as the shader had them. The stream is closed before it is
// tested, so a failure while flushing the last buffered bytes is caught too.
bool WriteText(const fs::path& path, const std::string& text, std::string* error) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    out.close();
    if (out) return true;
    *error = "cannot write " + path.string();
    return false;
}

}  // namespace

// Three tries in order: a comment on the first non-blank line, the comment block touching the last
// main, then the first comment line anywhere.
std::string LeadingComment(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!lines.empty() || line.find_first_not_of(" \t") != std::string::npos) lines.push_back(line);
    }
    if (lines.empty()) return std::string();
    if (IsComment(lines[0])) return CommentText(lines[0]);
    // A composed text: the comment lines right above its main, from the first of them.
    for (size_t i = lines.size(); i-- > 0;) {
        // Matches only at the start of a line, so an indented main is passed over.
        if (lines[i].rfind("void main(", 0) != 0) continue;
        // Climbs while the line above is a comment; a blank line ends the block. With main at
        // index 10 and comments at 8 and 9, top stops at 8.
        size_t top = i;
        while (top > 0 && IsComment(lines[top - 1])) --top;
        if (top < i) return CommentText(lines[top]);
        break;
    }
    for (const std::string& line : lines)
        if (IsComment(line)) return CommentText(line);
    return std::string();
}

// "Main-pass entry. Draws" is cut at the full stop and gives "main-pass-entry": anything that is
// not a letter or digit separates words.
std::string SlugOf(const std::string& title) {
    const size_t stop = title.find_first_of(":.");
    const std::string lead = title.substr(0, stop);
    std::string slug, word;
    size_t words = 0;
    auto flush = [&]() {
        // After four words nothing more is added; later letters gather in word but never reach the
        // slug.
        if (word.empty() || words == kSlugWords) return;
        slug += (slug.empty() ? "" : "-") + word;
        ++words;
        word.clear();
    };
    for (char c : lead) {
        if (std::isalnum(static_cast<unsigned char>(c)))
            word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        else
            flush();
    }
    // The last word has no separator after it, so it is still pending here.
    flush();
    // A lead cut at four words may end on small words ("smoothing of the"): they go.
    static const char* const kSmall[] = {"of", "the", "at", "for", "and", "a", "an", "to", "in", "on", "by"};
    // One word goes per pass: "smoothing-of-the", "smoothing-of", "smoothing". The first word
    // stays even if small, since without a dash the loop ends.
    for (bool cut = true; cut;) {
        cut = false;
        const size_t dash = slug.rfind('-');
        if (dash == std::string::npos) break;
        for (const char* small : kSmall)
            if (slug.compare(dash + 1, std::string::npos, small) == 0) {
                slug.resize(dash);
                cut = true;
                break;
            }
    }
    return slug.empty() ? "program" : slug;
}

std::vector<DumpedProgram> ReadLinkedPrograms(std::vector<GLuint>* skipped) {
    std::vector<DumpedProgram> programs;
    std::set<std::string> used;
    for (GLuint name : ListLiveObjects().programs) {
        GLint linked = GL_FALSE;
        glGetProgramiv(name, GL_LINK_STATUS, &linked);
        // Programs that are not linked are passed over without being listed in skipped.
        if (linked != GL_TRUE) continue;
        GLuint shaders[8] = {};
        GLsizei count = 0;
        glGetAttachedShaders(name, 8, &count, shaders);
        DumpedProgram p;
        p.name = name;
        for (GLsizei i = 0; i < count; ++i) {
            GLint type = 0;
            glGetShaderiv(shaders[i], GL_SHADER_TYPE, &type);
            if (type == GL_VERTEX_SHADER)
                p.vertex = ShaderText(shaders[i]);
            else if (type == GL_GEOMETRY_SHADER)
                p.geometry = ShaderText(shaders[i]);
            else if (type == GL_FRAGMENT_SHADER)
                p.fragment = ShaderText(shaders[i]);
        }
        // Checked before a slug is taken, so a skipped program never uses up a name.
        if (p.vertex.empty() || p.fragment.empty()) {
            if (skipped) skipped->push_back(name);
            continue;
        }
        p.title = LeadingComment(p.fragment);
        const std::string stem = SlugOf(p.title);
        p.slug = stem;
        // Tries suffixes until one is free, also against slugs that came straight from titles:
        // after "copy" and a title "Copy 2", a second "copy" finds "copy-2" taken and becomes
        // "copy-3".
        for (int n = 2; !used.insert(p.slug).second; ++n) p.slug = stem + "-" + std::to_string(n);
        programs.push_back(std::move(p));
    }
    return programs;
}

// The folder must already exist; RenderJob creates it while checking the user's input. Stops at
// the first failure, leaving the files written so far, and the index comes last.
bool WriteProgramDump(const std::string& dir, const std::vector<DumpedProgram>& programs, std::string* error) {
    const fs::path root(dir);
    std::string index = "program\tslug\tstages\tcomment\n";
    for (const DumpedProgram& p : programs) {
        if (!WriteText(root / (p.slug + ".vert"), p.vertex, error)) return false;
        if (!p.geometry.empty() && !WriteText(root / (p.slug + ".geom"), p.geometry, error)) return false;
        if (!WriteText(root / (p.slug + ".frag"), p.fragment, error)) return false;
        // Tabs separate the index columns, so a tab in the title would shift them; the copy leaves
        // the program's own title as it was.
        std::string title = p.title;
        for (char& c : title)
            if (c == '\t') c = ' ';
        index += std::to_string(p.name) + "\t" + p.slug + "\t" + p.Stages() + "\t" + title + "\n";
    }
    return WriteText(root / "index.tsv", index, error);
}

}  // namespace host
