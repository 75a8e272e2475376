// The render's side of the terminal: Ctrl-C stops after the frame in progress (the output is
// still finished properly), and a progress line is kept up to date in place on stderr.
#pragma once

#include <chrono>
#include <csignal>

namespace host {

// True once Ctrl-C arrived while an InterruptGuard was alive.
bool Interrupted();

// Catches SIGINT while a render runs (and ignores SIGPIPE, so that an ffmpeg that dies shows up
// as a failed write with its own reason instead of killing the host).
class InterruptGuard {
public:
    InterruptGuard();
    ~InterruptGuard();
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;

private:
#ifndef _WIN32
    struct sigaction oldInt_ {
    }, oldPipe_{};
#else
    void (*old_)(int) = nullptr;
#endif
};

bool StderrIsTerminal();

// "frame 12/90  3.1 fps  0:25 left", rewritten in place on a terminal; nothing otherwise.
class Progress {
public:
    Progress(int total, bool enabled) : total_(total), enabled_(enabled), start_(Clock::now()) {}
    ~Progress() { Clear(); }
    void Update(int done);
    // Wipes the line, so that a message that follows starts on a clean line.
    void Clear();

private:
    using Clock = std::chrono::steady_clock;
    int total_;
    bool enabled_;
    bool shown_ = false;
    Clock::time_point start_;
};

}  // namespace host
