// Debris material presets: the ten rows the user picks with `Material`, and how the
// option value resolves to a row. The simulation and draw programs receive a row's
// fields as uniforms of the same names.
#pragma once

#include <cstdint>

#include "engine/EngineParams.h"

namespace fx {

// One material row: 23 fields of 32 bits, stored in this order. Positions and
// velocities are in texture units (0..1 across the frame), sizes in frame heights,
// times in seconds.
struct DebrisMaterial {
    float mG;             // gravity; 0 <= mG < 0.5 picks the light-gravity rule, < 0 rises
    float mTau;           // air-drag time constant of a mid-sized piece
    float mInherit;       // share of the body's velocity taken along at spawn
    float mPop;           // outward push and depth kick at spawn
    float mSpin;          // spin and tumble rate at spawn
    float mFlutA;         // flutter amplitude (draw)
    float mFlutW;         // flutter angular frequency (draw)
    float mStretch;       // stretch along the direction of travel (draw)
    float mExpand;        // growth over the life (draw)
    float mTwinkle;       // flicker share of light points and sparks (draw)
    float mAdditive;      // glow share of the cloud shape (draw)
    float mLife;          // base lifetime
    float mSizeMin;       // smallest typical half-extent
    float mSizeMax;       // largest typical half-extent
    float mSpawn;         // spawn-rate factor
    float mDrip;          // > 0: pieces drip from the underside of a still body
    float mQuant;         // > 0.5: pieces snap to a grid of their own size (draw)
    float mTurb;          // turbulence strength
    std::int32_t mShape;  // shape kind 0..8 (draw)
    float mSizeBy;        // -1..1: how a violent move changes the size
    float mRest;          // restitution on bounces
    float mFric;          // friction on body hits and the floor
    float mCollide;       // collision strength; 0 switches collisions off
};
static_assert(sizeof(DebrisMaterial) == 23 * 4, "a material row is 23 packed 32-bit fields");

constexpr int kDebrisMaterialCount = kMaterialRowCount;

// Rows 0..9: Fragment, Solid, Leaf Paper, Water, Viscous, Gas Fire, Light, Sparks,
// Sand Dust, Digital.
extern const DebrisMaterial kDebrisMaterials[kDebrisMaterialCount];

// The row a `Material` value selects is resolved by fx::ResolveMaterialRow (EngineParams.h).

}  // namespace fx
