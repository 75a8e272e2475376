// ffmpeg and ffprobe as child processes on pipes (POSIX: fork and exec, no shell). The Windows
// build of the host has no video files: it reads and writes PNGs only.
#include "host/media/VideoIO.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace host {
namespace {

// H.264 for review: visually lossless at this quality, playable everywhere.
constexpr const char* kH264Quality = "18";
// VP9 in constant-quality mode.
constexpr const char* kVp9Quality = "30";
// Exit status of a child whose program could not be executed (as a shell reports it).
constexpr int kExecFailed = 127;

// ffmpeg or ffprobe missing. Said in words that work without a checkout: the release archive
// comes without the project's scripts, and ffprobe is a part of ffmpeg's package.
std::string NotInstalled(const std::string& program) {
    return program + " is not installed (" + (program == "ffmpeg" ? "" : "it comes with ffmpeg; ") +
           "on Debian or Ubuntu: sudo apt install ffmpeg)";
}

std::string Lower(std::string s) {
    // tolower is undefined for negative values, which a plain char above 127 can be, hence the
    // cast to unsigned char.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Six significant digits without trailing zeros: 30000/1001 becomes "29.97" and 25.0 becomes "25".
std::string Rate(double fps) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6g", fps);
    return buf;
}

// ffprobe writes rates as "30000/1001".
double ParseRate(const std::string& text) {
    // "30000/1001" gives about 29.97. Without a slash, substr takes the whole text and the divisor
    // is 1. "0/0" or an empty text gives 0, which callers treat as unknown.
    const size_t slash = text.find('/');
    const double num = std::atof(text.substr(0, slash).c_str());
    const double den = slash == std::string::npos ? 1.0 : std::atof(text.substr(slash + 1).c_str());
    return den > 0.0 && num > 0.0 ? num / den : 0.0;
}

// Matching prefixes covers the variants of a family: "yuva" accepts both yuva420p and
// yuva444p10le.
bool PixelFormatHasAlpha(const std::string& f) {
    return f.rfind("yuva", 0) == 0 || f.rfind("rgba", 0) == 0 || f.rfind("bgra", 0) == 0 || f.rfind("argb", 0) == 0 ||
           f.rfind("abgr", 0) == 0 || f.rfind("gbrap", 0) == 0 || f.rfind("ya8", 0) == 0 || f.rfind("ya16", 0) == 0 ||
           f == "pal8";
}

}  // namespace

// Goes by the name alone, ignoring case: "Clip.MP4" is kMp4. A name that is nothing but the
// extension, such as ".mp4", is kNone, because the size must be greater than the extension's.
VideoFormat VideoFormatOf(const std::string& path) {
    const std::string p = Lower(path);
    auto endsWith = [&](const char* ext) {
        const size_t n = std::strlen(ext);
        return p.size() > n && p.compare(p.size() - n, n, ext) == 0;
    };
    if (endsWith(".mp4")) return VideoFormat::kMp4;
    if (endsWith(".mov")) return VideoFormat::kMov;
    if (endsWith(".webm")) return VideoFormat::kWebm;
    return VideoFormat::kNone;
}

// Must agree with the pixel formats in EncoderArguments: yuva444p10le for .mov and yuva420p for
// .webm carry alpha, yuv420p for .mp4 does not.
bool FormatHasAlpha(VideoFormat format) { return format == VideoFormat::kMov || format == VideoFormat::kWebm; }

// Order matters to ffmpeg: options before -i apply to the input, those after it to the output.
std::vector<std::string> DecoderArguments(const std::string& path, const VideoInfo& info, double fps) {
    std::vector<std::string> a = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error"};
    // FFmpeg's own VP8/VP9 decoders drop the alpha that WebM keeps beside the picture; libvpx's
    // decoders read it, and must be chosen before the input.
    if (info.hasAlpha && info.codec == "vp9") a.insert(a.end(), {"-c:v", "libvpx-vp9"});
    if (info.hasAlpha && info.codec == "vp8") a.insert(a.end(), {"-c:v", "libvpx"});
    // "file:" keeps a name that starts with a protocol or a dash from being read as one.
    // A camera is a device, not a file: no "file:" and the input kind named.
    if (!info.device.empty())
        a.insert(a.end(), {"-f", info.device, "-i", path, "-map", "0:v:0", "-an", "-sn"});
    else
        a.insert(a.end(), {"-i", "file:" + path, "-map", "0:v:0", "-an", "-sn"});
    // As an output option, -r repeats or drops frames to hold the rate, so 60 fps read at 30
    // yields about every second frame. With fps 0 no rate is forced.
    if (fps > 0.0) a.insert(a.end(), {"-r", Rate(fps)});
    // The stream has no headers or frame marks. VideoReader::Read finds the frames only by
    // counting width x height x 4 bytes for each.
    a.insert(a.end(), {"-f", "rawvideo", "-pix_fmt", "rgba", "pipe:1"});
    return a;
}

// Raw input describes nothing about itself, so pixel format, size and rate must stand before -i.
// -y lets ffmpeg write over a file that already exists, which it could not ask about with
// -nostdin.
std::vector<std::string> EncoderArguments(const std::string& path, VideoFormat format, int width, int height,
                                          double fps) {
    std::vector<std::string> a = {
        "ffmpeg",     "-nostdin", "-hide_banner", "-loglevel",
        "error",      "-y",       "-f",           "rawvideo",
        "-pix_fmt",   "rgba",     "-s",           std::to_string(width) + "x" + std::to_string(height),
        "-framerate", Rate(fps),  "-i",           "pipe:0"};
    // Each format names its container with -f, so the choice does not hang on the extension of
    // path. In the padding, ceil(iw/2)*2 turns 1279 into 1280 and leaves 1280 alone.
    switch (format) {
        case VideoFormat::kMp4:
            // 4:2:0 needs even sides: an odd size gets one black row or column added.
            a.insert(a.end(), {"-vf", "pad=ceil(iw/2)*2:ceil(ih/2)*2", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-crf",
                               kH264Quality, "-movflags", "+faststart", "-f", "mp4"});
            break;
        case VideoFormat::kMov:
            a.insert(a.end(), {"-c:v", "prores_ks", "-profile:v", "4444", "-pix_fmt", "yuva444p10le", "-vendor", "apl0",
                               "-f", "mov"});
            break;
        case VideoFormat::kWebm:
            // The zero bitrate is what makes -crf a constant quality for libvpx-vp9; with a
            // bitrate set, that would act as a limit.
            a.insert(a.end(), {"-c:v", "libvpx-vp9", "-pix_fmt", "yuva420p", "-b:v", "0", "-crf", kVp9Quality,
                               "-row-mt", "1", "-f", "webm"});
            break;
        case VideoFormat::kNone: break;
    }
    a.push_back("file:" + path);
    return a;
}

#ifndef _WIN32

// The stderr file is closed only here and not in Finish, because LastErrorLine is read after the
// child has ended.
ChildProcess::~ChildProcess() {
    if (pid_ > 0) Kill();
    if (errFd_ >= 0) close(errFd_);
}

// Runs argv[0], looked up in PATH, with one pipe to its stdin or from its stdout; fd_ is this
// side's end. True means only that the fork worked: a program that cannot be executed shows up
// later as kExecFailed from Finish.
bool ChildProcess::Start(const std::vector<std::string>& argv, Pipe pipe, std::string* error) {
    if (argv.empty() || pid_ > 0) return false;
    // Close-on-exec everywhere: a decoder must not inherit the encoder's stdin pipe, or the
    // encoder would never see the end of its input.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        *error = std::string("cannot make a pipe: ") + std::strerror(errno);
        return false;
    }
    char errName[] = "/tmp/ffglhost-stderr-XXXXXX";
    errFd_ = mkostemp(errName, O_CLOEXEC);
    // The unlinked file lives on until its last descriptor closes, so nothing is left in /tmp.
    // Unlike a second pipe, a file needs no one to drain it, and a child that prints a lot cannot
    // block on it.
    if (errFd_ >= 0) unlink(errName);
    const int nullFd = open("/dev/null", O_RDWR | O_CLOEXEC);

    // Built before the fork, since allocating memory is not async-signal-safe in the child. The
    // pointers refer to the strings in argv, and the null ends the list for execvp.
    std::vector<char*> args;
    for (const auto& s : argv) args.push_back(const_cast<char*>(s.c_str()));
    args.push_back(nullptr);

    const pid_t pid = fork();
    if (pid < 0) {
        *error = std::string("cannot start ") + argv[0] + ": " + std::strerror(errno);
        close(fds[0]);
        close(fds[1]);
        if (nullFd >= 0) close(nullFd);
        return false;
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        setpgid(0, 0);
        // Ignored signals stay ignored across exec, so the defaults are restored for the child.
        signal(SIGPIPE, SIG_DFL);
        signal(SIGINT, SIG_DFL);
        // dup2 clears close-on-exec on the copy, so descriptors 0, 1 and 2 survive the exec while
        // the originals close.
        if (pipe == Pipe::kToStdin) {
            dup2(fds[0], 0);
            if (nullFd >= 0) dup2(nullFd, 1);
        } else {
            if (nullFd >= 0) dup2(nullFd, 0);
            dup2(fds[1], 1);
        }
        if (errFd_ >= 0) dup2(errFd_, 2);
        execvp(args[0], args.data());
        // _exit skips the exit handlers and stdio buffers copied from the parent, which would
        // otherwise run or be flushed twice.
        _exit(kExecFailed);
    }
    if (nullFd >= 0) close(nullFd);
    pid_ = pid;
    // The parent must drop the child's end. If it kept the write end, its own reads would never
    // see end of file; if it kept the read end, writing to a dead child would block instead of
    // failing.
    if (pipe == Pipe::kToStdin) {
        close(fds[0]);
        fd_ = fds[1];
    } else {
        close(fds[1]);
        fd_ = fds[0];
    }
    return true;
}

// A pipe may accept only part of the data, so this loops until all is written. A child that has
// gone gives EPIPE, and so false, only if this process ignores SIGPIPE; by default the signal ends
// the process.
bool ChildProcess::WriteAll(const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t w = write(fd_, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// A pipe delivers a large frame in pieces, so this gathers them. A result below n means end of
// stream or a read error; the exit status from Finish tells the caller more.
size_t ChildProcess::ReadAll(void* data, size_t n) {
    char* p = static_cast<char*>(data);
    size_t done = 0;
    while (done < n) {
        const ssize_t r = read(fd_, p + done, n - done);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        done += static_cast<size_t>(r);
    }
    return done;
}

// Closing the pipe comes first: it is the end of input for an encoder, which would otherwise wait
// for more frames while we wait for it. Returns the exit status, or -1 if a signal ended the child
// or there is none, as on a second call.
int ChildProcess::Finish() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    if (pid_ <= 0) return -1;
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Finish also reaps the child, so no zombie remains.
void ChildProcess::Kill() {
    if (pid_ > 0) kill(pid_, SIGTERM);
    Finish();
}

std::string ChildProcess::LastErrorLine() const {
    if (errFd_ < 0) return {};
    std::string text;
    char buf[4096];
    // The child's stderr shares this file offset, so rewinding is harmless only once the child has
    // ended. The callers here call Finish first.
    lseek(errFd_, 0, SEEK_SET);
    for (ssize_t n; (n = read(errFd_, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    // Trailing line ends are already gone, so "first\nlast\n" yields "last", and a single line is
    // returned whole.
    const size_t nl = text.find_last_of("\r\n");
    return nl == std::string::npos ? text : text.substr(nl + 1);
}

#else

ChildProcess::~ChildProcess() = default;
// Probing and opening fail here with this message. The stubs below report failure or no data, and
// Finish gives -1 so that it cannot pass for success.
bool ChildProcess::Start(const std::vector<std::string>&, Pipe, std::string* error) {
    *error = "video files are not supported by this build of ffglhost (use PNG files)";
    return false;
}
bool ChildProcess::WriteAll(const void*, size_t) { return false; }
size_t ChildProcess::ReadAll(void*, size_t) { return 0; }
int ChildProcess::Finish() { return -1; }
void ChildProcess::Kill() {}
std::string ChildProcess::LastErrorLine() const { return {}; }

#endif

namespace {

// Runs a command to its end and returns what it printed on stdout (small outputs only).
bool Capture(const std::vector<std::string>& argv, std::string* out, std::string* error) {
    // Appends to *out without clearing it. stdout is read to its end before Finish, because
    // closing the pipe early could kill a child that is still printing.
    ChildProcess child;
    if (!child.Start(argv, ChildProcess::Pipe::kFromStdout, error)) return false;
    char buf[4096];
    for (size_t n; (n = child.ReadAll(buf, sizeof buf)) > 0;) {
        out->append(buf, n);
        // ReadAll returns less than asked only at the end or on an error, so another read is not
        // needed.
        if (n < sizeof buf) break;
    }
    const int status = child.Finish();
    if (status == kExecFailed) {
        *error = NotInstalled(argv[0]);
        return false;
    }
    if (status != 0) {
        *error = child.LastErrorLine();
        if (error->empty()) *error = argv[0] + " failed";
        return false;
    }
    return true;
}

}  // namespace

namespace {

// device is empty for a file, otherwise the ffmpeg input kind with path as the device's name.
// ffprobe prints key=value lines, which are gathered in a map; *info is written only on success.
bool Probe(const std::string& path, const std::string& device, VideoInfo* info, std::string* error) {
    std::string text;
    std::vector<std::string> argv = {"ffprobe",
                                     "-v",
                                     "error",
                                     "-select_streams",
                                     "v:0",
                                     "-show_entries",
                                     "stream=codec_name,width,height,pix_fmt,avg_frame_rate,r_frame_rate,nb_frames,"
                                     "duration:stream_tags=alpha_mode:format=duration",
                                     "-of",
                                     "default=noprint_wrappers=1"};
    if (!device.empty())
        argv.insert(argv.end(), {"-f", device, path});
    else
        argv.push_back("file:" + path);
    if (!Capture(argv, &text, error)) return false;
    std::map<std::string, std::string> v;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        const size_t eq = line.find('=');
        // The stream's duration comes before the container's: keep the first known value.
        if (eq != std::string::npos && line.substr(eq + 1) != "N/A") v.emplace(line.substr(0, eq), line.substr(eq + 1));
        start = end + 1;
    }
    VideoInfo r;
    // A key that ffprobe left out reads as an empty string, which atoi and atof turn into 0, so
    // absent and unknown values meet the same checks below.
    r.codec = v["codec_name"];
    r.width = std::atoi(v["width"].c_str());
    r.height = std::atoi(v["height"].c_str());
    if (r.codec.empty() || r.width <= 0 || r.height <= 0) {
        *error = "no video stream in it";
        return false;
    }
    r.fps = ParseRate(v["avg_frame_rate"]);
    // The average rate can be "0/0" when ffprobe does not know it; the stream's base rate then
    // stands in.
    if (r.fps <= 0.0) r.fps = ParseRate(v["r_frame_rate"]);
    r.frames = std::atoi(v["nb_frames"].c_str());
    const double duration = std::atof(v["duration"].c_str());
    // Not every container stores a frame count. 10.01 seconds at 30000/1001 fps gives 300 frames.
    if (r.frames <= 0 && duration > 0.0 && r.fps > 0.0) r.frames = static_cast<int>(std::lround(duration * r.fps));
    // WebM alpha is a separate layer that pix_fmt may not show, as in plain yuv420p; the
    // alpha_mode tag reveals it. DecoderArguments uses this flag to pick the libvpx decoders.
    r.hasAlpha = PixelFormatHasAlpha(v["pix_fmt"]) || v["TAG:alpha_mode"] == "1";
    r.device = device;
    if (!device.empty()) r.frames = 0;  // a camera has no end
    *info = r;
    return true;
}

}  // namespace

bool ProbeVideo(const std::string& path, VideoInfo* info, std::string* error) { return Probe(path, "", info, error); }

// v4l2 is Linux's video capture interface. Probe keeps the name in info->device, which makes
// DecoderArguments open the path as a camera.
bool ProbeCamera(const std::string& device, VideoInfo* info, std::string* error) {
    return Probe(device, "v4l2", info, error);
}

// info must describe this same path: its width and height set how many bytes Read takes as one
// frame.
bool VideoReader::Open(const std::string& path, const VideoInfo& info, double fps, std::string* error) {
    info_ = info;
    if (!child_.Start(DecoderArguments(path, info, fps), ChildProcess::Pipe::kFromStdout, error)) return false;
    return true;
}

// False with an empty error is the normal end of the video; false with a message is a failure. A
// last frame that is cut short counts as the end if ffmpeg exits with 0.
bool VideoReader::Read(Image* out, std::string* error) {
    error->clear();
    if (!child_.Running()) return false;
    out->Allocate(info_.width, info_.height);
    const size_t got = child_.ReadAll(out->rgba.data(), out->rgba.size());
    if (got == out->rgba.size()) return true;
    const int status = child_.Finish();
    if (status != 0) {
        *error = status == kExecFailed ? NotInstalled("ffmpeg") : child_.LastErrorLine();
        if (error->empty()) *error = "ffmpeg could not decode it";
    }
    return false;
}

// Stops the decoder wherever it is, so a caller need not read the video to its end.
void VideoReader::Close() { child_.Kill(); }

// The size is kept because the raw stream has no frame marks: one frame of another size would
// shift all those after it.
bool VideoWriter::Open(const std::string& path, VideoFormat format, int width, int height, double fps,
                       std::string* error) {
    width_ = width;
    height_ = height;
    return child_.Start(EncoderArguments(path, format, width, height, fps), ChildProcess::Pipe::kToStdin, error);
}

bool VideoWriter::Write(const Image& straight, std::string* error) {
    if (straight.width != width_ || straight.height != height_) {
        *error = "frame size differs from the video's";
        return false;
    }
    // True means that the pipe took the bytes, not that they are encoded. An encoding error may
    // surface at a later frame or only in Finish.
    if (child_.WriteAll(straight.rgba.data(), straight.rgba.size())) return true;
    // ffmpeg went away: its own words say why.
    const int status = child_.Finish();
    *error = status == kExecFailed ? NotInstalled("ffmpeg") : child_.LastErrorLine();
    if (error->empty()) *error = "ffmpeg stopped taking frames";
    return false;
}

// The file is complete only after this returns true: ffmpeg sees the end of its input, writes what
// it still holds and exits. After a failed Write the child is already reaped, so this returns
// false.
bool VideoWriter::Finish(std::string* error) {
    const int status = child_.Finish();
    if (status == 0) return true;
    *error = status == kExecFailed ? NotInstalled("ffmpeg") : child_.LastErrorLine();
    if (error->empty()) *error = "ffmpeg failed to finish the file";
    return false;
}

// Ends ffmpeg without completing the video; whatever it wrote to path stays for the caller to
// remove.
void VideoWriter::Abort() { child_.Kill(); }

}  // namespace host
