// The debris system of FXBase: 96 pieces kept in four 96 x 1 float textures, advanced by
// a four-stage simulation pass, given pictures by the atlas pass and composited over the
// effect's picture into the host framebuffer by the draw pass. Before the draw, the bin pass
// lists for each screen tile the pieces that can change its pixels, and the draw walks only
// those (DebrisDrawUniforms::tiles). Everything stays on the GPU.
#pragma once

#include <GL/glew.h>

#include <cstdint>

#include "engine/FeatureFailures.h"
#include "engine/FrameBindings.h"
#include "engine/FrameContext.h"
#include "engine/PassHandles.h"
#include "engine/debris/DebrisMaterials.h"
#include "ffgl/FFGLShader.h"
#include "ffgl/RenderTarget.h"

namespace ffglex {
class FFGLScreenQuad;
}

namespace fx {

struct SharedTarget;

// What one debris frame takes from the pipeline.
struct DebrisFrameInputs {
    GLuint physField = 0;
    GLuint maskField = 0;
    GLuint motionField = 0;  // used only with useMotion
    bool useMotion = false;  // motionHistoryOn
    float amount = 0.0f;     // `Debris`
    int materialRow = -1;    // `Material` resolved to its table row; -1 is "None"
    float inertia = 1.0f;    // `Inertia`
    float collide = 1.0f;    // `Collide`
    float ground = 1.0f;     // `Ground`
    float stepDt = 1.0f / 60.0f;
    GLint hostViewport[4] = {0, 0, 0, 0};
    bool tiles = true;  // SpeedUps::debrisTiles
};

// Textures the simulation reads besides the state.
struct DebrisSimTextures {
    GLuint scene = 0;   // fxTex
    GLuint phys = 0;    // physTex
    GLuint field = 0;   // fieldTex
    GLuint motion = 0;  // motionTex
};

struct DebrisSimUniforms {
    const DebrisMaterial* material = nullptr;
    float collide = 1.0f;  // scales the row's mCollide
    float ground = 1.0f;   // mFloor
    float dt = 1.0f / 60.0f;
    float amount = 0.0f;
    float inertia = 1.0f;
    float seed = 1.0f;
    float aspect = 1.0f;
    bool useMotion = false;
};

struct DebrisDrawUniforms {
    const DebrisMaterial* material = nullptr;
    float lastDt = 1.0f / 60.0f;
    float aspect = 1.0f;
    float ptime = 0.0f;
    // Each pixel walks only its tile's list of pieces (the same picture); off, all 96.
    bool tiles = true;
};

class DebrisSystem {
public:
    static constexpr int kPieces = 96;
    static constexpr int kStateTextures = 4;  // S0..S3
    static constexpr int kAtlasColumns = 12;
    static constexpr int kAtlasRows = 8;
    static constexpr int kTileSize = 32;
    static constexpr int kAtlasWidth = kAtlasColumns * kTileSize;  // 384
    static constexpr int kAtlasHeight = kAtlasRows * kTileSize;    // 256
    // Used when the render height is not known.
    static constexpr float kFallbackAspect = 1.7778f;
    // debrisClock wraps here so the shader's float time keeps its precision.
    static constexpr float kClockWrap = 4096.0f;
    static constexpr std::uint32_t kSeedPeriod = 9973u;
    // Side of a screen tile of the draw's lists, in output pixels: a whole number of the 8 x 8
    // pixel groups GPUs shade together, so that each group reads one list.
    static constexpr int kScreenTile = 16;

    enum class Program { Sim = 0, Draw, Atlas, Bin };

    DebrisSystem() = default;
    ~DebrisSystem() = default;
    DebrisSystem(const DebrisSystem&) = delete;
    DebrisSystem& operator=(const DebrisSystem&) = delete;

    // The debris decision's first half: a material other than "None" and an amount above 0.001.
    static bool Wanted(float material, float amount);
    // Seed of a debris frame (after its increment) and the clock step, in single precision.
    static float SeedForFrame(std::uint32_t frame);
    static float AdvanceClock(float clock, float dt);

    // Prepares programs, the shared scene target and the state and atlas targets for a
    // render size; true when debris can run this frame. What it makes or deletes, the open
    // `frame` is told of.
    bool EnsureTargets(int width, int height, FrameBindings& frame);
    // The target the main pass draws into while debris runs (valid after EnsureTargets).
    const ffglex::RenderTarget* SceneTarget() const;
    GLuint SceneTexture() const;

    // The debris stages of the engine's frame. Before its first draw: the programs, the
    // scene the main pass then draws into and the state, atlas and tile lists for the frame's
    // render size and viewport; true when debris runs this frame (the path, the main pass's
    // targets and resolution are then set in the frame's values). After the main pass: the
    // sequence below on the frame's fields and values.
    bool EnsureForFrame(const FrameContext& frame);
    void RunFrame(const FrameContext& frame);

    // The whole debris frame after the main pass: clocks and seed, the four simulation
    // stages, the atlas, the flip and the draw into the frame's output framebuffer (the
    // host's). The passes bind within the open `frame`, as the engine's own passes do.
    void RunSequence(const DebrisFrameInputs& in, const ffglex::FFGLScreenQuad& quad, FrameBindings& frame);

    // The stages one by one, on given textures (the sequence uses them; tests drive them
    // on fixtures). RunSimulation writes all four textures of set 1 - current from set
    // current; RunAtlas writes the atlas of set 1 - current; RunDraw draws with set
    // current into the frame's output framebuffer, with the given viewport; with u.tiles it
    // first makes the tile lists for that viewport (the bin pass, into Tiles()).
    void RunSimulation(const DebrisSimTextures& tex, const DebrisSimUniforms& u, const ffglex::FFGLScreenQuad& quad,
                       FrameBindings& frame);
    void RunAtlas(GLuint scene, float aspect, const ffglex::FFGLScreenQuad& quad, FrameBindings& frame);
    void Flip() { cur_ = 1 - cur_; }
    void RunDraw(GLuint scene, const DebrisDrawUniforms& u, const GLint viewport[4], const ffglex::FFGLScreenQuad& quad,
                 FrameBindings& frame);

    // The tile lists for a viewport: made, or made again, when the viewport needs another
    // number of tiles (the open `frame` is told); false when they cannot be made, and the
    // draw then walks all pieces. Tiles lie on the window's grid of kScreenTile pixels.
    bool EnsureTiles(const GLint viewport[4], FrameBindings& frame);
    const ffglex::RenderTarget& Tiles() const { return tiles_; }
    // The window tile of Tiles()' texel (0, 0), for the viewport last given to EnsureTiles.
    int TileBaseX() const { return tileBaseX_; }
    int TileBaseY() const { return tileBaseY_; }

    // GL release: programs, the scene reference and all eleven targets go, the size is
    // forgotten and a compile failure is forgiven. The pieces' clocks and the current set
    // survive, so a new context continues the count.
    void Release();

    int Current() const { return cur_; }
    std::uint32_t Frame() const { return frame_; }
    float Clock() const { return clock_; }
    // Programs that failed to compile keep debris off until Release.
    bool Disabled() const { return failures_->Off(Feature::kDebrisPrograms); }
    // Keeps failures in the engine's one record instead of the system's own.
    void UseFailureRecord(FeatureFailures* record) { failures_ = record != nullptr ? record : &ownFailures_; }
    bool ProgramsReady() const;
    int Width() const { return width_; }
    int Height() const { return height_; }
    ffglex::RenderTarget& State(int set, int k) { return sets_[set & 1].state[k & 3]; }
    ffglex::RenderTarget& Atlas(int set) { return sets_[set & 1].atlas; }

    // Test seam: replaces a program's fragment text (null restores the real one) for the
    // next compile, so a test can make one program fail.
    void OverrideFragmentForTest(Program which, const char* fragmentText);
    // Test seam: sets the counters as a long-running instance would have them.
    void SetClocksForTest(std::uint32_t frame, float clock) {
        frame_ = frame;
        clock_ = clock;
    }

private:
    struct Passes;  // the declarations of the four passes (Debris.cpp)
    struct Set {
        ffglex::RenderTarget state[kStateTextures];
        ffglex::RenderTarget atlas;
    };

    void CountTileLists(const GLint viewport[4]);
    bool CompilePrograms();
    void ReleasePrograms();
    bool CreateStateAndAtlas();
    void ReleaseStateAndAtlas();

    static constexpr int kPrograms = 4;
    ffglex::FFGLShader programs_[kPrograms];  // indexed by Program
    PassHandles passHandles_[kPrograms];      // each program's declaration's
    // The simulation and draw programs' uniforms beyond their declarations, resolved when
    // the programs are linked.
    using Handle = ffglex::FFGLShader::Handle;
    static constexpr Handle kNone = ffglex::FFGLShader::kNoUniform;
    struct SimUniforms {
        Handle useMotion = kNone, mG = kNone, mTau = kNone, mInherit = kNone, mPop = kNone, mSpin = kNone,
               mLife = kNone, mSizeMin = kNone, mSizeMax = kNone, mSpawn = kNone, mDrip = kNone, mTurb = kNone,
               mSizeBy = kNone, mRest = kNone, mFric = kNone, mCollide = kNone, mFloor = kNone, dt = kNone,
               amount = kNone, inertia = kNone, seed = kNone, stage = kNone, aspect = kNone;
    };
    struct DrawUniforms {
        Handle lastDt = kNone, aspect = kNone, ptime = kNone, mLife = kNone, mStretch = kNone, mExpand = kNone,
               mTwinkle = kNone, mAdditive = kNone, mQuant = kNone, mFlutA = kNone, mFlutW = kNone, mShape = kNone,
               useTiles = kNone, tileBase = kNone, tileSide = kNone;
    };
    SimUniforms simUniforms_;
    DrawUniforms drawUniforms_;
    const char* overrides_[kPrograms] = {nullptr, nullptr, nullptr, nullptr};

    Set sets_[2];
    ffglex::RenderTarget tiles_;  // RGBA32UI, one texel per screen tile
    int tileBaseX_ = 0;
    int tileBaseY_ = 0;
    SharedTarget* scene_ = nullptr;  // debrisScene, a reference in the shared registry

    int cur_ = 0;              // debrisCur
    std::uint32_t frame_ = 0;  // debrisFrame
    float clock_ = 0.0f;       // debrisClock
    bool frameTiles_ = false;  // the engine's frame has its tile lists
    int width_ = 0;            // debrisSize
    int height_ = 0;
    FeatureFailures ownFailures_;  // used when no engine record is attached
    FeatureFailures* failures_ = &ownFailures_;
};

}  // namespace fx
