// Video files in and out through the ffmpeg program: ffprobe tells a clip's size, rate, length
// and alpha; one ffmpeg process decodes it to raw RGBA on a pipe, another encodes raw RGBA from
// a pipe. Frames stream one at a time, so a clip is never held in memory whole.
#pragma once

#include "host/media/Image.h"

#include <string>
#include <vector>

namespace host {

struct VideoInfo {
    int width = 0, height = 0;
    double fps = 0.0;       // the stream's average frame rate
    int frames = 0;         // 0 when neither the container nor the duration tells
    bool hasAlpha = false;  // the pixel format (or VP8/VP9's alpha_mode tag) carries alpha
    std::string codec;
    std::string device;  // "v4l2" for a camera (read live, named by its device path), else empty
};

// The kinds of file ffglhost writes, chosen by the output's extension.
enum class VideoFormat { kNone, kMp4, kMov, kWebm };
// .mp4 / .mov / .webm (any letter case); kNone for anything else (a folder of PNGs).
VideoFormat VideoFormatOf(const std::string& path);
// Whether the format keeps an alpha channel (.mov and .webm do, .mp4 does not).
bool FormatHasAlpha(VideoFormat format);

// A child process with one end of a pipe: we write its stdin or read its stdout. Its stderr
// goes to an anonymous file so that its last line can explain a failure. It runs in its own
// process group, so a Ctrl-C on the terminal reaches ffglhost alone, which then finishes the
// file properly instead of ffmpeg dying halfway through it.
class ChildProcess {
public:
    enum class Pipe { kToStdin, kFromStdout };
    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    // argv[0] is looked up on PATH and executed directly: no shell sees the arguments.
    bool Start(const std::vector<std::string>& argv, Pipe pipe, std::string* error);
    bool Running() const { return pid_ > 0; }
    // Writes or reads exactly n bytes. Read returns the count read before end of file.
    bool WriteAll(const void* data, size_t n);
    size_t ReadAll(void* data, size_t n);
    // Closes our end of the pipe and waits for the child. Returns its exit status (-1 when
    // it was killed by a signal, 127 when the program could not be started).
    int Finish();
    // Stops the child without waiting for it to finish its work (SIGTERM), then reaps it.
    void Kill();
    // The last non-empty line the child wrote on stderr.
    std::string LastErrorLine() const;

private:
    int pid_ = -1;
    int fd_ = -1;
    int errFd_ = -1;
};

// Asks ffprobe about the first video stream of path. On failure: false and a one-line reason
// (ffprobe's own words, e.g. "Invalid data found when processing input").
bool ProbeVideo(const std::string& path, VideoInfo* info, std::string* error);
// The same for a camera through ffmpeg's video4linux2 input (device: /dev/video0 ...).
bool ProbeCamera(const std::string& device, VideoInfo* info, std::string* error);

// Decodes a clip to straight RGBA frames at its own size, top row first.
class VideoReader {
public:
    // fps > 0 resamples the clip to that rate (frames dropped or repeated), 0 keeps its own.
    bool Open(const std::string& path, const VideoInfo& info, double fps, std::string* error);
    // False at the end of the clip (with *error empty) or on a failure (with the reason).
    bool Read(Image* out, std::string* error);
    void Close();

private:
    ChildProcess child_;
    VideoInfo info_;
};

// Encodes straight RGBA frames of one size into path, in the given format (the extension of
// path is not looked at, so a temporary name works).
class VideoWriter {
public:
    bool Open(const std::string& path, VideoFormat format, int width, int height, double fps, std::string* error);
    bool Write(const Image& straight, std::string* error);
    // Ends the stream and waits for ffmpeg to finish the file.
    bool Finish(std::string* error);
    // Gives up: stops ffmpeg; the caller removes the partial file.
    void Abort();
    bool IsOpen() const { return child_.Running(); }

private:
    ChildProcess child_;
    int width_ = 0, height_ = 0;
};

// The ffmpeg command lines, public so that what reaches ffmpeg can be checked without running it.
std::vector<std::string> DecoderArguments(const std::string& path, const VideoInfo& info, double fps);
std::vector<std::string> EncoderArguments(const std::string& path, VideoFormat format, int width, int height,
                                          double fps);

}  // namespace host
