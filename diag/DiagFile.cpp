// The counting diagnostics' output file.
#include "diag/DiagFile.h"

#include <cstdlib>
#include <utility>

namespace diag {

DiagFile DiagFile::FromEnvironment(const char* variable) {
    const char* value = std::getenv(variable);
    return DiagFile(value != nullptr ? std::string(value) : std::string());
}

DiagFile::~DiagFile() { Close(); }

DiagFile::DiagFile(DiagFile&& other) noexcept
    : path_(std::move(other.path_)), file_(other.file_), failed_(other.failed_) {
    // The open stream now belongs to this object; a handle left in the other would be closed a
    // second time by its destructor.
    other.file_ = nullptr;
    // A moved-from string may keep its text; cleared, it makes On() false, so the emptied object
    // cannot reopen the path and truncate the file.
    other.path_.clear();
}

DiagFile& DiagFile::operator=(DiagFile&& other) noexcept {
    if (this != &other) {
        // The stream held so far is closed first, since overwriting file_ would leak it.
        Close();
        path_ = std::move(other.path_);
        file_ = other.file_;
        failed_ = other.failed_;
        other.file_ = nullptr;
        other.path_.clear();
    }
    return *this;
}

std::FILE* DiagFile::Stream() {
    if (!On()) return nullptr;
    if (file_ == nullptr) {
        file_ = std::fopen(path_.c_str(), "w");
        if (file_ == nullptr) {
            std::fprintf(stderr, "diagnostics: cannot write %s; the count is off\n", path_.c_str());
            failed_ = true;
        }
    }
    return file_;
}

void DiagFile::Close() {
    if (file_ != nullptr) {
        std::fclose(file_);
        file_ = nullptr;
    }
}

}  // namespace diag
