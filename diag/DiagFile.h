// The output file of a counting diagnostic (pass counts, trip counts): named by an environment
// variable read once when the library loads, emptied and opened at the first line written, and
// flushed after every frame so that a host that is killed leaves whole frames behind.
#pragma once

#include <cstdio>
#include <string>

namespace diag {

class DiagFile {
public:
    DiagFile() = default;
    // The file the variable names; none (the diagnostic is off) when it is unset or empty.
    static DiagFile FromEnvironment(const char* variable);
    // A file by path, as the tests switch a diagnostic on; an empty path is off.
    explicit DiagFile(std::string path) : path_(std::move(path)) {}
    ~DiagFile();
    DiagFile(DiagFile&& other) noexcept;
    DiagFile& operator=(DiagFile&& other) noexcept;
    DiagFile(const DiagFile&) = delete;
    DiagFile& operator=(const DiagFile&) = delete;

    bool On() const { return !path_.empty() && !failed_; }
    // The open file, opened on first use; null when off or when it cannot be opened (said once
    // on stderr, and the diagnostic is off from then on).
    std::FILE* Stream();

private:
    void Close();

    std::string path_;
    std::FILE* file_ = nullptr;
    bool failed_ = false;
};

}  // namespace diag
