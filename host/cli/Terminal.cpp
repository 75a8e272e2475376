// Ctrl-C handling and the progress line of a render (see Terminal.h).
#include "host/cli/Terminal.h"

#include <cmath>
#include <cstdio>

#ifndef _WIN32
#include <unistd.h>
#else
#include <io.h>
#endif

namespace host {
namespace {

// Set by Ctrl-C; the frame loop looks at it between frames and then finishes the output.
volatile std::sig_atomic_t g_interrupted = 0;
// A signal handler may do very little; storing to a volatile sig_atomic_t is allowed, so the real
// stopping is left to code that polls Interrupted().
extern "C" void OnInterrupt(int) { g_interrupted = 1; }

}  // namespace

bool Interrupted() { return g_interrupted != 0; }

InterruptGuard::InterruptGuard() {
    // Forgets a Ctrl-C from an earlier guard, which would otherwise stop the new render at once.
    // The destructor leaves the flag alone, so Interrupted() still answers after the guard is
    // gone.
    g_interrupted = 0;
#ifndef _WIN32
    struct sigaction sa {};
    sa.sa_handler = OnInterrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &oldInt_);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &oldPipe_);
#else
    old_ = std::signal(SIGINT, OnInterrupt);
#endif
}

InterruptGuard::~InterruptGuard() {
#ifndef _WIN32
    sigaction(SIGINT, &oldInt_, nullptr);
    sigaction(SIGPIPE, &oldPipe_, nullptr);
#else
    std::signal(SIGINT, old_);
#endif
}

bool StderrIsTerminal() {
#ifndef _WIN32
    return isatty(2) != 0;
#else
    return _isatty(2) != 0;
#endif
}

void Progress::Update(int done) {
    if (!enabled_) return;
    const double elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
    const double fps = elapsed > 0.0 ? done / elapsed : 0.0;
    // With 12 of 90 frames done at 3.1 fps, 78 / 3.1 rounds to 25 seconds, shown as 0:25. Before
    // the first frame fps is 0 and the estimate stays 0.
    const int left = fps > 0.0 ? static_cast<int>(std::lround((total_ - done) / fps)) : 0;
    // Returns to column one and erases to the end, so a shorter text leaves no tail of the longer
    // one before it.
    std::fprintf(stderr, "\r\033[Kffglhost: frame %d/%d  %.1f fps  %d:%02d left", done, total_, fps, left / 60,
                 left % 60);
    std::fflush(stderr);
    shown_ = true;
}

void Progress::Clear() {
    if (!shown_) return;
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
    shown_ = false;
}

}  // namespace host
