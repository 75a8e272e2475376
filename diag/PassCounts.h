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
#pragma once

namespace diag {

// Opens the count of a pass about to draw: its name, its program's GL name and its viewport.
void BeginPassCount(const char* pass, unsigned program, int width, int height);
// Closes the open count after the draw.
void EndPassCount();
// At the frame's end: waits for the GPU's counts of the frame's passes and appends their lines.
void WritePassCounts();

}  // namespace diag
