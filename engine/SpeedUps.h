// The engine's speed-ups, each switched on or off by name. None of them changes a frame:
// with any of them off, or all, every frame is the same to the bit, only slower. This is
// apart from the record of failures, which says what could not be made.
#pragma once

namespace fx {

struct SpeedUps {
    // The main pass runs the effect only where a lookup can reach the figure: a map of the
    // rest is made once per frame (with EnableQuietExit).
    bool quietExit = true;
    // That map at half the field's resolution on each axis, instead of the whole field's.
    bool quietMap = true;
    // The quiet pixels are skipped by a depth test in the engine's own target (its exact copy
    // then goes to the host), instead of by the branch at the top of the main pass.
    bool depthTest = true;
    // The effect's cell table holds every cell a lookup reaches (with EnableCellTable);
    // without it the main pass computes the cells past the smallest table itself.
    bool cellTable = true;
    // The pre pass draws only at the texels of the cell table's roots.
    bool rootMarks = true;
    // The physics pass leaves the optical-flow window out where the flow's weight is 0.
    bool flowMap = true;
    // The debris compositor walks, at each pixel, only the pieces of its screen tile's list
    // (made once per frame by a bin pass) instead of all 96.
    bool debrisTiles = true;
};

}  // namespace fx
