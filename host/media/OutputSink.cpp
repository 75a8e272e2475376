// PNG folders and video files as render outputs (see OutputSink.h).
#include "host/media/OutputSink.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#ifndef _WIN32
#include <unistd.h>
#else
#include <process.h>
#define getpid _getpid
#endif

namespace host {

namespace fs = std::filesystem;

std::string FramePath(const std::string& dir, int frame) {
    char name[32];
    std::snprintf(name, sizeof name, "frame_%05d.png", frame);
    return (std::filesystem::path(dir) / name).string();
}

bool OutputSink::Open(const std::string& target, int width, int height, double fps, std::string* error) {
    format_ = VideoFormatOf(target);
    target_ = target;
    std::error_code ec;
    if (format_ == VideoFormat::kNone) {
        // Only the video extensions name a file: any other name is a folder, dots and all, as
        // folders named after a version (out/take0.3) are common.
        if (fs::exists(target, ec) && !fs::is_directory(target, ec)) {
            *error = "cannot use output directory " + target + ": it is a file";
            return false;
        }
        fs::create_directories(target, ec);
        if (ec || !fs::is_directory(target, ec)) {
            *error = "cannot use output directory " + target;
            return false;
        }
        return true;
    }
    if (!TemporaryBeside(target, &temp_, error)) return false;
    if (!writer_.Open(temp_.string(), format_, width, height, fps, error)) {
        fs::remove(temp_, ec);
        *error = "cannot write " + target + ": " + *error;
        return false;
    }
    return true;
}

// picture: premultiplied. Written straight where the output keeps alpha; a file without
// alpha takes the premultiplied colour, which is the picture over black.
bool OutputSink::Write(int frame, const Image& picture, std::string* error) {
    Image out = picture;
    if (WantsAlpha()) Unpremultiply(&out);
    if (IsVideo()) {
        if (writer_.Write(out, error)) return true;
        *error = "cannot write " + target_ + ": " + *error;
        return false;
    }
    const fs::path final = FramePath(target_, frame);
    const fs::path temp = final.parent_path() / ("." + final.filename().string() + ".partial");
    if (!WritePng(temp.string(), out, error)) return false;
    std::error_code ec;
    fs::rename(temp, final, ec);
    if (ec) {
        *error = "cannot write " + final.string() + ": " + ec.message();
        fs::remove(temp, ec);
        return false;
    }
    return true;
}

// Completes the video and gives it its name.
bool OutputSink::Finish(std::string* error) {
    if (!IsVideo() || temp_.empty()) return true;
    std::error_code ec;
    if (!writer_.Finish(error)) {
        fs::remove(temp_, ec);
        temp_.clear();
        *error = "cannot write " + target_ + ": " + *error;
        return false;
    }
    fs::rename(temp_, target_, ec);
    if (ec) {
        *error = "cannot write " + target_ + ": " + ec.message();
        fs::remove(temp_, ec);
    }
    temp_.clear();
    return !ec;
}

// Leaves nothing half-written under the output name.
void OutputSink::Abandon() {
    if (!IsVideo() || temp_.empty()) return;
    writer_.Abort();
    std::error_code ec;
    fs::remove(temp_, ec);
    temp_.clear();
}

// A hidden name in the folder of target, checked by creating the file: a missing folder or
// one we cannot write into is found before any work is done.
bool OutputSink::TemporaryBeside(const std::string& target, fs::path* temp, std::string* error) {
    const fs::path path(target);
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        *error = "cannot write " + target + ": the folder " + dir.string() + " does not exist";
        return false;
    }
    if (path.filename().empty() || fs::is_directory(path, ec)) {
        *error = "cannot write " + target + ": it is a folder";
        return false;
    }
    *temp = dir / ("." + path.filename().string() + ".partial-" + std::to_string(getpid()));
    std::FILE* f = std::fopen(temp->string().c_str(), "wb");
    if (!f) {
        *error = "cannot write " + target + ": " + std::strerror(errno);
        return false;
    }
    std::fclose(f);
    return true;
}

}  // namespace host
