// Runs a program the way a user would from a shell, for the tests that drive ffglhost and
// ffmpeg as commands: arguments quoted one by one, stdin empty, stdout and stderr captured.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

struct RunResult {
    int status = -1;  // exit status, or -1 when the program did not exit normally
    std::string out, err;
    std::vector<std::string> ErrLines() const {
        std::vector<std::string> lines;
        std::istringstream in(err);
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }
};

inline std::string ReadFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string ShellQuote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// `env` is prepended as written (e.g. "FX_PASS_TIMES=1"); the captured streams are kept in
// `dir` as stdout.txt and stderr.txt.
inline RunResult RunCommand(const std::filesystem::path& dir, const std::string& program,
                            const std::vector<std::string>& args, const std::string& env = "") {
    std::filesystem::create_directories(dir);
    const std::filesystem::path out = dir / "stdout.txt", err = dir / "stderr.txt";
    std::string cmd = env.empty() ? "" : env + " ";
    cmd += ShellQuote(program);
    for (const auto& a : args) cmd += " " + ShellQuote(a);
    cmd += " </dev/null >" + ShellQuote(out.string()) + " 2>" + ShellQuote(err.string());
    const int raw = std::system(cmd.c_str());
    RunResult r;
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = ReadFile(out);
    r.err = ReadFile(err);
    return r;
}

}  // namespace testsupport
