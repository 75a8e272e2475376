// Process-wide trip counts of the effect's main pass, switched on by FX_TRIP_COUNTS naming a
// file when the library loads. The engine then builds its main programs with FX_TRIP_COUNTS
// defined: instead of its colour every pixel writes how far the effect got and how often each
// of its loops ran (the packing is in tripCode, shaders/VerdaneFS.glsl). After the main pass
// of every frame, RecordTripCounts reads back what it drew, waiting for the GPU, and appends a
// line of the frame's figures to the file. The frames are then no pictures: the switch is for
// measuring, never for a show.
//
// A GPU runs the pixels of a block together (an AMD wave of 64 an 8 x 8 block, an Intel SIMD16
// or SIMD8 dispatch 4 x 4 or 4 x 2 pixels) for as long as its longest lane, so what a loop
// costs is the per-block maximum of its trip count, not its mean. Each line is one JSON object:
//
//   {"frame":0,"viewport":[x,y,w,h],"pixels":N,
//    "sum":{"lanes":..,"effect":..,"past_quiet":..,"leaves0":..,"leaves1":..,"leaves2":..,
//           "blossoms":..,"ink":..},
//    "mean":{the same counters, sum / pixels},
//    "blocks":{"8x8":{"active":..,"max_sum":{the same counters}},"8x4":{..},"4x4":{..},"4x2":{..}}}
//
// lanes: the pass ran at the pixel (the depth test that skips quiet pixels did not keep it
// away); effect: the effect ran there (the engine's own quiet exit did not skip it); past_quiet:
// it got past the effect's quiet exit; leavesN: the leaves layer N drew there (0 to 9); blossoms
// likewise; ink: the ink sketch ran. Blocks lie on the framebuffer's pixel grid from its origin;
// active counts the blocks with any lane, max_sum adds up each block's largest value.
#pragma once

#include <cstdint>
#include <string>

namespace diag {

enum TripCounter {
    kTripLanes = 0,
    kTripEffect,
    kTripPastQuiet,
    kTripLeaves0,
    kTripLeaves1,
    kTripLeaves2,
    kTripBlossoms,
    kTripInk,
};
constexpr int kTripCounterCount = kTripInk + 1;

// The block shapes, widest first: AMD's wave of 64 and of 32, Intel's SIMD16 and SIMD8.
struct TripBlockShape {
    int w;
    int h;
};
constexpr TripBlockShape kTripBlockShapes[] = {{8, 8}, {8, 4}, {4, 4}, {4, 2}};
constexpr int kTripBlockShapeCount = sizeof kTripBlockShapes / sizeof kTripBlockShapes[0];

struct TripBlocks {
    long long active = 0;
    long long maxSum[kTripCounterCount] = {};
};

struct TripSummary {
    int x = 0, y = 0, w = 0, h = 0;  // the viewport read
    long long sum[kTripCounterCount] = {};
    TripBlocks blocks[kTripBlockShapeCount];
};

// Whether the switch is on: the engine composes its main programs for it.
bool TripCountsOn();

// Right after the main pass's draw, with its framebuffer and viewport still bound: reads the
// viewport back, waits for the GPU, and appends the frame's line. Does nothing when off.
void RecordTripCounts();

// One pixel's counters from the four 8-bit codes the trip variant wrote.
void DecodeTrip(const std::uint8_t rgba[4], int counters[kTripCounterCount]);

// The figures of a w x h picture of codes (RGBA, 4 bytes a pixel, rows from the bottom) read at
// window position (x, y).
TripSummary SummariseTrips(const std::uint8_t* codes, int x, int y, int w, int h);

// A summary as its line in the file (without the line break).
std::string TripSummaryLine(const TripSummary& s, unsigned long frame);

}  // namespace diag
