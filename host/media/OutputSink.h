// Where a render's frames go: one PNG per frame into a folder, or one video file. Files appear
// under their final names only when complete: each PNG and the video are written under a
// hidden temporary name in the same folder and renamed, and a failed video is removed.
#pragma once

#include "host/media/Image.h"
#include "host/media/VideoIO.h"

#include <filesystem>
#include <string>

namespace host {

class OutputSink {
public:
    OutputSink() = default;
    ~OutputSink() { Abandon(); }
    OutputSink(const OutputSink&) = delete;
    OutputSink& operator=(const OutputSink&) = delete;

    // target: a folder (made if missing) or a .mp4, .mov or .webm file of width x height.
    bool Open(const std::string& target, int width, int height, double fps, std::string* error);

    bool WantsAlpha() const { return format_ == VideoFormat::kNone || FormatHasAlpha(format_); }
    bool IsVideo() const { return format_ != VideoFormat::kNone; }

    // picture: premultiplied. Written straight where the output keeps alpha; a file without
    // alpha takes the premultiplied colour, which is the picture over black.
    bool Write(int frame, const Image& picture, std::string* error);
    // Completes the video and gives it its name.
    bool Finish(std::string* error);
    // Leaves nothing half-written under the output name.
    void Abandon();

    // A hidden name in the folder of target, checked by creating the file: a missing folder or
    // one we cannot write into is found before any work is done.
    static bool TemporaryBeside(const std::string& target, std::filesystem::path* temp, std::string* error);

private:
    VideoFormat format_ = VideoFormat::kNone;
    std::string target_;
    std::filesystem::path temp_;
    VideoWriter writer_;
};

// frame_00012.png in dir.
std::string FramePath(const std::string& dir, int frame);

}  // namespace host
