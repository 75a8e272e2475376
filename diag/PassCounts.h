// Process-wide count of the fragments each pass of a frame draws, switched on by FX_PASS_COUNTS
// naming a file when the library loads: every pass run through the pass runner (the engine's
// and the debris system's) appends one line per frame to that file, for a cost model of what
// a GPU pays per frame. Off, every call returns at once.
//
// The file is tab-separated, one header line starting with '#', then per pass drawn:
//   frame  pass  program  width  height  depth_test  samples_passed  fs_invocations
// frame counts the frames written since the library loaded (from 0); program is the GL name of
// the pass's program; width and height are its viewport; depth_test is 1 when the depth test
// was on around the draw. samples_passed (GL_SAMPLES_PASSED) counts the fragments that passed
// the depth test: a pixel the depth test keeps a pass away from is not counted, and where the
// shader itself decides the depth (quiet marking), the fragments it marked are. fs_invocations
// is the driver's GL_FRAGMENT_SHADER_INVOCATIONS_ARB, -1 without GL_ARB_pipeline_statistics_query;
// llvmpipe counts 16 for every 4 x 4 block each triangle touches, depth-tested away or not, so
// there it is no pixel count.
//
// Where the debris compositor walks tile lists, one more line a frame, pass "debris tile
// lists" and program 0: width and height are the tile grid, samples_passed is the pieces
// listed summed over the 8 x 8 pixel blocks of the compositor's viewport (each block reads its
// tile's list), fs_invocations those blocks.
#pragma once

namespace diag {

// Opens the count of a pass about to draw: its name, its program's GL name and its viewport.
void BeginPassCount(const char* pass, unsigned program, int width, int height);
// Closes the open count after the draw.
void EndPassCount();
// True when the counts are on (the tile lists below are then worth reading back).
bool PassCountsOn();
// The debris tile lists of the frame: `masks` holds cols x rows texels of four words (three
// of piece bits), tile (0, 0) at window pixel (baseX, baseY) * tileSide; the compositor's
// viewport is x, y, w, h.
void RecordTileLists(const unsigned* masks, int cols, int rows, int tileSide, int baseX, int baseY,
                     const int viewport[4]);
// At the frame's end: waits for the GPU's counts of the frame's passes and appends their lines.
void WritePassCounts();

}  // namespace diag
