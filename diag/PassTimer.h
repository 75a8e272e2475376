// Process-wide GPU timer of the eight stages of the frame pipeline, switched on by
// FX_PASS_TIMES being present when the library loads; every 30 frames it prints the
// per-stage averages to the standard error stream.
#pragma once

namespace diag {

// Slots in pipeline order; a slot measures from its opening to the opening of the next
// (the last one to PrintPassTimes).
enum PassSlot { kSlotStab = 0, kSlotFields, kSlotHist, kSlotPre, kSlotState, kSlotMain, kSlotBlit, kSlotDebris };
constexpr int kPassSlotCount = kSlotDebris + 1;

// Ends the slot that is open and opens `slot`. Does nothing when timing is off.
void BeginPassTime(int slot);
// Ends the open slot, waits for this frame's results and adds them up; prints the
// averages after every 30th frame. Does nothing when timing is off.
void PrintPassTimes();

}  // namespace diag
