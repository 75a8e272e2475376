// The trip counts: the main pass's picture of codes read back as floats (exact from a target of
// 8 bits a channel or of floats), turned into counters per pixel and into per-block maxima.
#include "diag/TripCounts.h"

#include <GL/glew.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "diag/DiagFile.h"
#include "diag/ReadBack.h"
#include "diag/DiagTesting.h"

namespace diag {
namespace {

// Indexed by TripCounter, so the order must follow that enum; the names become the JSON keys of
// every line. A counter added there without a name here would leave a null pointer for
// AppendCounters to append.
constexpr const char* kCounterNames[kTripCounterCount] = {"lanes",   "effect",  "past_quiet", "leaves0",
                                                          "leaves1", "leaves2", "blossoms",   "ink"};

struct TripCountState {
    DiagFile out;
    // Number the next line will carry, from 0; it moves on only for frames that were read back.
    unsigned long frames = 0;
    std::vector<float> read;  // kept between frames: a 1080p read is 33 MB
    std::vector<std::uint8_t> codes;
};

// Read once when the library loads: the engine composes its programs by it.
TripCountState g_trips = [] {
    TripCountState s;
    s.out = DiagFile::FromEnvironment("FX_TRIP_COUNTS");
    return s;
}();

// Floor division for block indices of pixels left of or below the window origin.
int FloorDiv(int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// Appends one "name":{...} member with no comma before or after it, so the caller places the
// separators around it.
void AppendCounters(std::string& s, const char* name, const long long v[kTripCounterCount]) {
    s += "\"";
    s += name;
    s += "\":{";
    for (int k = 0; k < kTripCounterCount; ++k) {
        if (k > 0) s += ",";
        s += "\"";
        s += kCounterNames[k];
        s += "\":" + std::to_string(v[k]);
    }
    s += "}";
}

}  // namespace

bool TripCountsOn() { return g_trips.out.On(); }

void DecodeTrip(const std::uint8_t rgba[4], int counters[kTripCounterCount]) {
    // Cleared first, so that the early return for a pixel without a lane still leaves defined
    // zeros in every counter.
    for (int k = 0; k < kTripCounterCount; ++k) counters[k] = 0;
    if (rgba[3] == 0) return;  // the pass did not run here: the target's clear
    const int flags = rgba[2];
    counters[kTripLanes] = 1;
    counters[kTripEffect] = flags & 1;
    counters[kTripPastQuiet] = (flags >> 1) & 1;
    counters[kTripInk] = (flags >> 2) & 1;
    // Two counters share a byte, the low four bits first: 83 (0x53) gives 3 for layer 0 and 5 for
    // layer 1. No counter can therefore exceed 15.
    counters[kTripLeaves0] = rgba[0] & 15;
    counters[kTripLeaves1] = rgba[0] >> 4;
    counters[kTripLeaves2] = rgba[1] & 15;
    counters[kTripBlossoms] = rgba[1] >> 4;
}

TripSummary SummariseTrips(const std::uint8_t* codes, int x, int y, int w, int h) {
    TripSummary s;
    s.x = x;
    s.y = y;
    s.w = w;
    s.h = h;
    // An empty viewport gives all-zero figures and leaves codes unread; past this point codes must
    // hold w * h * 4 bytes.
    if (w <= 0 || h <= 0) return s;
    for (int b = 0; b < kTripBlockShapeCount; ++b) {
        const TripBlockShape shape = kTripBlockShapes[b];
        // First and last block touched, both inclusive. With x = -3, w = 10 and blocks 8 wide, bx0
        // is -1 and bx1 is 0, so two columns; truncating division would fold pixels -3 to -1 into
        // block 0.
        const int bx0 = FloorDiv(x, shape.w), bx1 = FloorDiv(x + w - 1, shape.w);
        const int by0 = FloorDiv(y, shape.h), by1 = FloorDiv(y + h - 1, shape.h);
        const int columns = bx1 - bx0 + 1;
        const int rows = by1 - by0 + 1;
        // A fresh grid for each shape, one set of counters per block. Starting at zero keeps a
        // block without lanes out of the totals, and a byte is enough since decoded counters stay
        // below 16.
        std::vector<std::uint8_t> maxima(static_cast<std::size_t>(columns) * rows * kTripCounterCount, 0);
        for (int j = 0; j < h; ++j) {
            const int row = FloorDiv(y + j, shape.h) - by0;
            for (int i = 0; i < w; ++i) {
                int c[kTripCounterCount];
                DecodeTrip(codes + (static_cast<std::size_t>(j) * w + i) * 4, c);
                const int column = FloorDiv(x + i, shape.w) - bx0;
                std::uint8_t* m = &maxima[(static_cast<std::size_t>(row) * columns + column) * kTripCounterCount];
                for (int k = 0; k < kTripCounterCount; ++k) {
                    m[k] = std::max<std::uint8_t>(m[k], static_cast<std::uint8_t>(c[k]));
                    // The plain sum does not depend on the block shape, so only the first shape
                    // adds to it; otherwise it would be counted once per shape.
                    if (b == 0) s.sum[k] += c[k];
                }
            }
        }
        TripBlocks& blocks = s.blocks[b];
        for (std::size_t n = 0; n < maxima.size(); n += kTripCounterCount) {
            for (int k = 0; k < kTripCounterCount; ++k) blocks.maxSum[k] += maxima[n + k];
        }
        // The lanes maximum is 1 in a block where any pixel ran and 0 elsewhere, so its total is
        // the number of active blocks.
        blocks.active = blocks.maxSum[kTripLanes];
    }
    return s;
}

std::string TripSummaryLine(const TripSummary& s, unsigned long frame) {
    // Widened before multiplying, so that the product is not formed in int.
    const long long pixels = static_cast<long long>(s.w) * s.h;
    std::string line = "{\"frame\":" + std::to_string(frame) + ",\"viewport\":[" + std::to_string(s.x) + "," +
                       std::to_string(s.y) + "," + std::to_string(s.w) + "," + std::to_string(s.h) +
                       "],\"pixels\":" + std::to_string(pixels) + ",";
    AppendCounters(line, "sum", s.sum);
    line += ",\"mean\":{";
    for (int k = 0; k < kTripCounterCount; ++k) {
        char number[32];
        // Without pixels the mean is written as 0, since 0 / 0 would print a nan that JSON does
        // not allow.
        std::snprintf(number, sizeof number, "%.6g", pixels > 0 ? static_cast<double>(s.sum[k]) / pixels : 0.0);
        if (k > 0) line += ",";
        line += "\"";
        line += kCounterNames[k];
        line += "\":";
        line += number;
    }
    line += "},\"blocks\":{";
    for (int b = 0; b < kTripBlockShapeCount; ++b) {
        if (b > 0) line += ",";
        line += "\"" + std::to_string(kTripBlockShapes[b].w) + "x" + std::to_string(kTripBlockShapes[b].h) +
                "\":{\"active\":" + std::to_string(s.blocks[b].active) + ",";
        AppendCounters(line, "max_sum", s.blocks[b].maxSum);
        line += "}";
    }
    line += "}}";
    return line;
}

void RecordTripCounts() {
    if (!g_trips.out.On()) return;
    GLint viewport[4] = {0, 0, 0, 0};
    GLint drawFramebuffer = 0, drawBuffer = GL_NONE;
    glGetIntegerv(GL_VIEWPORT, viewport);
    // Nothing to read: no line is written and the frame number stays.
    if (viewport[2] <= 0 || viewport[3] <= 0) return;
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &drawFramebuffer);
    glGetIntegerv(GL_DRAW_BUFFER0, &drawBuffer);
    // Read from what the pass drew into, its first draw buffer.
    const int w = viewport[2], h = viewport[3];
    const std::size_t values = static_cast<std::size_t>(w) * h * 4;
    g_trips.read.resize(values);
    ReadPixelsKeepingState(static_cast<GLuint>(drawFramebuffer), static_cast<GLenum>(drawBuffer), viewport[0],
                           viewport[1], w, h, GL_RGBA, GL_FLOAT, g_trips.read.data());

    // Whole numbers over 255: exact after rounding from 8 bits, 16-bit floats or 32-bit floats.
    g_trips.codes.resize(values);
    for (std::size_t n = 0; n < values; ++n) {
        // 83 / 255 times 255 may land just below 83, which the cast alone would cut to 82;
        // rounding restores it. The clamp keeps the result within a byte.
        const float v = std::round(std::clamp(g_trips.read[n], 0.0f, 1.0f) * 255.0f);
        g_trips.codes[n] = static_cast<std::uint8_t>(v);
    }
    const TripSummary s = SummariseTrips(g_trips.codes.data(), viewport[0], viewport[1], w, h);
    // Without a stream the line is dropped, but the frame still counts, so the numbers in the file
    // can show a gap.
    if (std::FILE* out = g_trips.out.Stream()) {
        std::fprintf(out, "%s\n", TripSummaryLine(s, g_trips.frames).c_str());
        // Hands each line over at once, so that earlier figures survive a host that ends abruptly.
        std::fflush(out);
    }
    ++g_trips.frames;
}

namespace testing {

void ResetTripCounts(const char* file) {
    // Replaces the whole state, so numbering restarts at 0 and the buffers of the previous run go
    // too.
    g_trips = TripCountState();
    g_trips.out = DiagFile(file != nullptr ? std::string(file) : std::string());
}

}  // namespace testing
}  // namespace diag
