// The documentation's links: in README.md and every Markdown file under docs/, each relative
// link and picture must name a file of the checkout, and each #anchor a heading of the file it
// points into (named as Markdown viewers name them: lower case, punctuation dropped, spaces to
// hyphens, a repeated heading numbered). Examples in code blocks and code spans are not links.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string ReadText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Link {
    int line = 0;
    std::string target;
};

// The text of a Markdown file with fenced code blocks and code spans blanked, line by line.
// A code span may go on over a line break; a blank line ends it.
std::vector<std::string> ProseLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    bool fenced = false, code = false;
    for (std::string line; std::getline(in, line);) {
        const size_t first = line.find_first_not_of(' ');
        if (first == std::string::npos) code = false;
        if (first != std::string::npos && line.compare(first, 3, "```") == 0) {
            fenced = !fenced;
            code = false;
            lines.emplace_back();
            continue;
        }
        if (fenced) {
            lines.emplace_back();
            continue;
        }
        std::string prose;
        for (char c : line) {
            if (c == '`')
                code = !code;
            else if (!code)
                prose += c;
            else
                prose += ' ';
        }
        lines.push_back(prose);
    }
    return lines;
}

// Inline links and pictures, [text](target) and ![alt](target "title"), reference
// definitions [name]: target, and HTML src= and href= attributes.
std::vector<Link> LinksIn(const std::string& text) {
    static const std::regex inlineLink(R"(\]\(\s*<?([^)\s>]+)>?(?:\s+"[^"]*")?\s*\))");
    static const std::regex definition(R"(^\s{0,3}\[[^\]]+\]:\s*<?([^\s>]+)>?)");
    static const std::regex html(R"((?:src|href)\s*=\s*"([^"]+)\")");
    std::vector<Link> links;
    const std::vector<std::string> lines = ProseLines(text);
    for (size_t i = 0; i < lines.size(); ++i) {
        for (const std::regex* re : {&inlineLink, &definition, &html})
            for (auto m = std::sregex_iterator(lines[i].begin(), lines[i].end(), *re); m != std::sregex_iterator(); ++m)
                links.push_back({static_cast<int>(i) + 1, (*m)[1].str()});
    }
    return links;
}

// The anchor a Markdown viewer gives a heading's text.
std::string Slug(const std::string& heading) {
    std::string slug;
    for (unsigned char c : heading) {
        if (std::isalnum(c) || c == '-' || c == '_' || c >= 0x80)
            slug += static_cast<char>(std::tolower(c));
        else if (c == ' ')
            slug += '-';
    }
    return slug;
}

// Every heading's anchor in a Markdown file; a repeated one gets -1, -2, ...
std::set<std::string> AnchorsIn(const std::string& text) {
    std::set<std::string> anchors;
    std::map<std::string, int> seen;
    static const std::regex heading(R"(^#{1,6}\s+(.*?)\s*#*\s*$)");
    std::istringstream in(text);
    bool fenced = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("```", 0) == 0) fenced = !fenced;
        std::smatch m;
        if (fenced || !std::regex_match(line, m, heading)) continue;
        // Inline markup is not part of the name: `Leaf_Size` reads leaf_size.
        std::string words;
        for (char c : m[1].str())
            if (c != '`' && c != '*') words += c;
        const std::string slug = Slug(words);
        const int n = seen[slug]++;
        anchors.insert(n == 0 ? slug : slug + "-" + std::to_string(n));
    }
    return anchors;
}

std::vector<fs::path> MarkdownFiles() {
    const fs::path root(QV_SOURCE_DIR);
    std::vector<fs::path> files = {root / "README.md", root / "CHANGELOG.md"};
    for (const auto& e : fs::recursive_directory_iterator(root / "docs"))
        if (e.is_regular_file() && e.path().extension() == ".md") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
}

// "" when the link resolves, else what is wrong with it.
std::string Problem(const fs::path& file, const std::string& target) {
    if (target.find("://") != std::string::npos || target.rfind("mailto:", 0) == 0) return "";
    const size_t hash = target.find('#');
    const std::string path = target.substr(0, hash);
    const std::string anchor = hash == std::string::npos ? "" : target.substr(hash + 1);
    const fs::path resolved = path.empty() ? file : (file.parent_path() / path).lexically_normal();
    std::error_code ec;
    if (!fs::exists(resolved, ec)) return "no file " + resolved.string();
    const fs::path root = fs::path(QV_SOURCE_DIR).lexically_normal();
    const std::string rel = resolved.lexically_relative(root).string();
    if (rel.empty() || rel.rfind("..", 0) == 0) return "leads out of the checkout";
    if (rel.rfind("build", 0) == 0 || rel.rfind("out/", 0) == 0 || rel.rfind("dist", 0) == 0)
        return "names a file the build makes, which a fresh clone does not have";
    if (!anchor.empty()) {
        if (resolved.extension() != ".md") return "an anchor into a file that is not Markdown";
        if (!AnchorsIn(ReadText(resolved)).count(anchor)) return "no heading #" + anchor + " in " + rel;
    }
    return "";
}

TEST(Docs, HeadingAnchorsAreNamedAsViewersNameThem) {
    const std::set<std::string> anchors = AnchorsIn(
        "# Qel Verdane\n## Building from source\n## `Leaf_Size`: the leaves\n## Sway\n## Sway\n"
        "```sh\n# not a heading\n```\n### Debris, Collide and Ground (need a Material)\n");
    EXPECT_EQ(anchors, (std::set<std::string>{"qel-verdane", "building-from-source", "leaf_size-the-leaves", "sway",
                                              "sway-1", "debris-collide-and-ground-need-a-material"}));
    const std::vector<Link> links = LinksIn(
        "See [the guide](docs/guide.md#install) and ![a strip](gallery/Ink.png \"Ink\").\n"
        "Not `[code](x.md)`, nor:\n```\n[fenced](y.md)\n```\n[ref]: docs/developing.md\n<img src=\"a.png\">\n"
        "Nor `a span that goes\non [over](z.md)` a line, but [this](b.md).\n");
    std::vector<std::string> targets;
    for (const auto& l : links) targets.push_back(l.target);
    EXPECT_EQ(targets, (std::vector<std::string>{"docs/guide.md#install", "gallery/Ink.png", "docs/developing.md",
                                                 "a.png", "b.md"}));
}

TEST(Docs, EveryRelativeLinkAndPictureResolves) {
    size_t checked = 0;
    for (const fs::path& file : MarkdownFiles()) {
        const std::string text = ReadText(file);
        ASSERT_FALSE(text.empty()) << file;
        for (const Link& link : LinksIn(text)) {
            ++checked;
            EXPECT_EQ(Problem(file, link.target), "") << file.string() << ":" << link.line << ": " << link.target;
        }
    }
    // README alone links the guide, the developers' notes and its pictures.
    EXPECT_GT(checked, 10u);
}

TEST(Docs, TheVersionNamedForPerformersIsTheProjectVersion) {
    // Written once, in CMakeLists.txt; the README, the guide and the changelog's latest entry
    // must say the same.
    const fs::path root(QV_SOURCE_DIR);
    std::smatch m;
    const std::string cmake = ReadText(root / "CMakeLists.txt");
    ASSERT_TRUE(std::regex_search(cmake, m, std::regex(R"(project\(QelVerdane VERSION (\d+\.\d+\.\d+))")));
    const std::string version = m[1].str();
    static const std::regex named(R"((?:QelVerdane-|Qel Verdane |version )(\d+\.\d+\.\d+))");
    for (const char* file : {"README.md", "docs/guide.md"}) {
        const std::string text = ReadText(root / file);
        size_t found = 0;
        for (auto it = std::sregex_iterator(text.begin(), text.end(), named); it != std::sregex_iterator();
             ++it, ++found)
            EXPECT_EQ((*it)[1].str(), version) << file << ": " << (*it)[0].str();
        EXPECT_GT(found, 0u) << file << " names no version";
    }
    const std::string changes = ReadText(root / "CHANGELOG.md");
    ASSERT_TRUE(std::regex_search(changes, m, std::regex(R"(\n## (\S+)\n)")));
    EXPECT_EQ(m[1].str(), version) << "the changelog's latest entry";
}

TEST(Docs, TheReadmeLinksTheGuideFirst) {
    const std::vector<Link> links = LinksIn(ReadText(fs::path(QV_SOURCE_DIR) / "README.md"));
    std::vector<std::string> documents;
    for (const auto& l : links)
        if (l.target.find(".md") != std::string::npos) documents.push_back(l.target.substr(0, l.target.find('#')));
    ASSERT_FALSE(documents.empty());
    EXPECT_EQ(documents.front(), "docs/guide.md");
}

}  // namespace
