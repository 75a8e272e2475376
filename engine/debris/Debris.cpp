// The debris passes: preparation of programs and targets, the four simulation stages,
// the atlas, the tile lists, the draw into the host framebuffer, and their release.
#include "engine/debris/Debris.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include "diag/PassCounts.h"
#include "diag/ReadBack.h"

#include "engine/PassDecl.h"
#include "engine/SharedTargets.h"
#include "ffgl/FFGLScreenQuad.h"
#include "shaders/ShaderSources.h"

namespace fx {

namespace {

// Debris runs only above this amount.
constexpr float kMinAmount = 0.001f;
// The seed walks by the golden ratio so consecutive frames draw unrelated randoms.
constexpr float kSeedStep = 0.61803f;

const char* DefaultFragment(DebrisSystem::Program which) {
    switch (which) {
        case DebrisSystem::Program::Sim: return shaders::kDebrisSimFS;
        case DebrisSystem::Program::Draw: return shaders::kDebrisDrawFS;
        case DebrisSystem::Program::Atlas: return shaders::kDebrisAtlasFS;
        case DebrisSystem::Program::Bin: return shaders::kDebrisBinFS;
    }
    return shaders::kDebrisSimFS;
}

// Rounds down, also for negative viewport origins; in 64 bits, so that no host value overflows.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

bool DebrisSystem::Wanted(float material, float amount) {
    // Same rounding as the material row; NaN amounts compare false and switch debris off.
    return ResolveMaterialRow(material, 0) >= 0 && amount > kMinAmount;
}

float DebrisSystem::SeedForFrame(std::uint32_t frame) {
    return static_cast<float>(frame % kSeedPeriod) * kSeedStep + 1.0f;
}

float DebrisSystem::AdvanceClock(float clock, float dt) { return std::fmod(clock + dt, kClockWrap); }

bool DebrisSystem::ProgramsReady() const {
    for (const ffglex::FFGLShader& p : programs_)
        if (!p.IsReady()) return false;
    return true;
}

void DebrisSystem::OverrideFragmentForTest(Program which, const char* fragmentText) {
    overrides_[static_cast<int>(which)] = fragmentText;
}

bool DebrisSystem::CompilePrograms() {
    // Compiled in this order: simulation, draw, atlas, tile lists.
    for (Program which : {Program::Sim, Program::Draw, Program::Atlas, Program::Bin}) {
        const int k = static_cast<int>(which);
        const char* fragment = overrides_[k] ? overrides_[k] : DefaultFragment(which);
        if (!programs_[k].Compile(shaders::kPassVS, fragment)) return false;
    }
    ffglex::FFGLShader& sim = programs_[static_cast<int>(Program::Sim)];
    const auto s = [&sim](const char* name) { return sim.Resolve(name); };
    simUniforms_ = SimUniforms{s("useMotion"), s("mG"),       s("mTau"),     s("mInherit"), s("mPop"),   s("mSpin"),
                               s("mLife"),     s("mSizeMin"), s("mSizeMax"), s("mSpawn"),   s("mDrip"),  s("mTurb"),
                               s("mSizeBy"),   s("mRest"),    s("mFric"),    s("mCollide"), s("mFloor"), s("dt"),
                               s("amount"),    s("inertia"),  s("seed"),     s("stage"),    s("aspect")};
    ffglex::FFGLShader& draw = programs_[static_cast<int>(Program::Draw)];
    const auto d = [&draw](const char* name) { return draw.Resolve(name); };
    drawUniforms_ = DrawUniforms{d("lastDt"),  d("aspect"),   d("ptime"),     d("mLife"),    d("mStretch"),
                                 d("mExpand"), d("mTwinkle"), d("mAdditive"), d("mQuant"),   d("mFlutA"),
                                 d("mFlutW"),  d("mShape"),   d("useTiles"),  d("tileBase"), d("tileSide")};
    return true;
}

void DebrisSystem::ReleasePrograms() {
    for (ffglex::FFGLShader& p : programs_) p.FreeGLResources();
    simUniforms_ = SimUniforms{};
    drawUniforms_ = DrawUniforms{};
}

bool DebrisSystem::CreateStateAndAtlas() {
    // All ten or none: a partly made set is thrown away, so that the next frame, which
    // sees the first state target missing, starts again from nothing.
    ReleaseStateAndAtlas();
    for (Set& set : sets_) {
        for (ffglex::RenderTarget& s : set.state) {
            if (!s.Create(kPieces, 1, GL_RGBA32F)) {
                ReleaseStateAndAtlas();
                return false;
            }
        }
        if (!set.atlas.Create(kAtlasWidth, kAtlasHeight, GL_RGBA8)) {
            ReleaseStateAndAtlas();
            return false;
        }
    }
    // All pieces start dead with zero state, and the atlas empty.
    for (Set& set : sets_) {
        for (ffglex::RenderTarget& s : set.state) ClearTarget(s);
        ClearTarget(set.atlas);
    }
    return true;
}

void DebrisSystem::ReleaseStateAndAtlas() {
    for (Set& set : sets_) {
        for (ffglex::RenderTarget& s : set.state) s.Release();
        set.atlas.Release();
    }
}

bool DebrisSystem::EnsureTargets(int width, int height, FrameBindings& frame) {
    if (width <= 0 || height <= 0) return false;
    if (!ProgramsReady()) {
        if (Disabled()) return false;
        const bool compiled = CompilePrograms();
        if (!compiled) ReleasePrograms();
        frame.Forget();  // programs made, or deleted again
        if (!compiled) {
            // Off until the GL side is set up again: no point failing every frame.
            failures_->FailUntilRelease(Feature::kDebrisPrograms);
            return false;
        }
    }
    if (!AcquireSharedTarget(frame, scene_, width, height)) return false;
    if (width == width_ && height == height_ && sets_[0].state[0].Valid()) return true;
    // Positions are relative to the frame, so a new render size keeps the pieces.
    if (!sets_[0].state[0].Valid()) {
        const bool made = CreateStateAndAtlas();
        frame.Forget();
        if (!made) return false;
    }
    width_ = width;
    height_ = height;
    return true;
}

bool DebrisSystem::EnsureTiles(const GLint viewport[4], FrameBindings& frame) {
    if (viewport[2] <= 0 || viewport[3] <= 0) return false;
    const std::int64_t x = viewport[0], y = viewport[1];
    const std::int64_t baseX = FloorDiv(x, kScreenTile), baseY = FloorDiv(y, kScreenTile);
    const std::int64_t cols = FloorDiv(x + viewport[2] - 1, kScreenTile) - baseX + 1;
    const std::int64_t rows = FloorDiv(y + viewport[3] - 1, kScreenTile) - baseY + 1;
    tileBaseX_ = static_cast<int>(baseX);
    tileBaseY_ = static_cast<int>(baseY);
    if (tiles_.Valid() && tiles_.width == cols && tiles_.height == rows) return true;
    tiles_.Release();
    const bool made = tiles_.Create(static_cast<int>(cols), static_cast<int>(rows), GL_RGBA32UI);
    frame.Forget();
    return made;
}

const ffglex::RenderTarget* DebrisSystem::SceneTarget() const { return scene_ ? &scene_->target : nullptr; }

GLuint DebrisSystem::SceneTexture() const { return scene_ ? scene_->target.texture : 0; }

// What the debris passes' declarations read.
struct DebrisPassContext {
    DebrisSystem& system;
    GLuint scene;
    const DebrisSimTextures* textures;  // simulation only
    const DebrisSimUniforms* sim;       // simulation only
    const DebrisDrawUniforms* draw;     // tile lists and draw only
    float aspect;
    int round;                        // the simulation stage, 0..3
    const GLint* viewport = nullptr;  // the draw's; tile lists and draw only
    bool tiles = false;               // the draw walks the tile lists
};

// The four debris passes, declared once; a nested class of the system, so that they can
// name its programs and sets.
struct DebrisSystem::Passes {
    using Decl = PassDeclOf<DebrisPassContext>;
    using C = DebrisPassContext;
    static DebrisSystem::Set& Cur(const C& c) { return c.system.sets_[c.system.cur_]; }
    static DebrisSystem::Set& Next(const C& c) { return c.system.sets_[1 - c.system.cur_]; }
    static PassProgram Prog(const C& c, Program which) {
        const int k = static_cast<int>(which);
        return PassProgram{c.system.programs_[k], c.system.passHandles_[k]};
    }
    static GLuint Scene(const C& c) { return c.scene; }

    // Every stage computes the same step from the same inputs and keeps one quarter of the
    // new state, so the four outputs agree.
    static constexpr Decl kSimulation =
        Decl::Named(
            "debris simulation", [](const C& c) { return Prog(c, Program::Sim); },
            [](const C& c) -> const ffglex::RenderTarget* { return &Next(c).state[c.round]; })
            .Reads(0, "fxTex", Scene)
            .Reads(1, "s0Tex", [](const C& c) { return Cur(c).state[0].texture; })
            .Reads(2, "s1Tex", [](const C& c) { return Cur(c).state[1].texture; })
            .Reads(3, "s2Tex", [](const C& c) { return Cur(c).state[2].texture; })
            .Reads(4, "physTex", [](const C& c) { return c.textures->phys; })
            .Reads(5, "fieldTex", [](const C& c) { return c.textures->field; })
            .Reads(6, "motionTex", [](const C& c) { return c.sim->useMotion ? c.textures->motion : c.textures->field; })
            .Reads(7, "s3Tex", [](const C& c) { return Cur(c).state[3].texture; })
            .BeforeDraw([](const C& c, ffglex::FFGLShader& program) {
                const DebrisSimUniforms& u = *c.sim;
                const DebrisMaterial& m = *u.material;
                const SimUniforms& h = c.system.simUniforms_;
                program.SetAt(h.useMotion, 1, u.useMotion ? 1.0f : 0.0f);
                program.SetAt(h.mG, 1, m.mG);
                program.SetAt(h.mTau, 1, m.mTau);
                program.SetAt(h.mInherit, 1, m.mInherit);
                program.SetAt(h.mPop, 1, m.mPop);
                program.SetAt(h.mSpin, 1, m.mSpin);
                program.SetAt(h.mLife, 1, m.mLife);
                program.SetAt(h.mSizeMin, 1, m.mSizeMin);
                program.SetAt(h.mSizeMax, 1, m.mSizeMax);
                program.SetAt(h.mSpawn, 1, m.mSpawn);
                program.SetAt(h.mDrip, 1, m.mDrip);
                program.SetAt(h.mTurb, 1, m.mTurb);
                program.SetAt(h.mSizeBy, 1, m.mSizeBy);
                program.SetAt(h.mRest, 1, m.mRest);
                program.SetAt(h.mFric, 1, m.mFric);
                program.SetAt(h.mCollide, 1, m.mCollide * u.collide);
                program.SetAt(h.mFloor, 1, u.ground);
                program.SetAt(h.dt, 1, u.dt);
                program.SetAt(h.amount, 1, u.amount);
                program.SetAt(h.inertia, 1, u.inertia);
                program.SetAt(h.seed, 1, u.seed);
                program.SetAt(h.stage, 1, static_cast<float>(c.round));
                program.SetAt(h.aspect, 1, u.aspect);
            });

    // The atlas reads the new state (set 1 - current, before the flip).
    static constexpr Decl kAtlas = Decl::Named(
                                       "debris atlas", [](const C& c) { return Prog(c, Program::Atlas); },
                                       [](const C& c) -> const ffglex::RenderTarget* { return &Next(c).atlas; })
                                       .Reads(0, "fxTex", Scene)
                                       .Reads(1, "prevAtlas", [](const C& c) { return Cur(c).atlas.texture; })
                                       .Reads(2, "s0Tex", [](const C& c) { return Next(c).state[0].texture; })
                                       .Reads(3, "s2Tex", [](const C& c) { return Next(c).state[2].texture; })
                                       .Sets("aspect", [](const C& c) { return Float1(c.aspect); });

    // The tile lists of the draw's viewport, from the current set (after the flip). The state
    // sits on the units the draw reads it from.
    static constexpr Decl kBin =
        Decl::Named(
            "debris tiles", [](const C& c) { return Prog(c, Program::Bin); },
            [](const C& c) -> const ffglex::RenderTarget* { return &c.system.tiles_; })
            .Reads(2, "s0Tex", [](const C& c) { return Cur(c).state[0].texture; })
            .Reads(3, "s1Tex", [](const C& c) { return Cur(c).state[1].texture; })
            .Reads(4, "s2Tex", [](const C& c) { return Cur(c).state[2].texture; })
            .Reads(5, "s3Tex", [](const C& c) { return Cur(c).state[3].texture; })
            .Sets("lastDt", [](const C& c) { return Float1(c.draw->lastDt); })
            .Sets("aspect", [](const C& c) { return Float1(c.draw->aspect); })
            .Sets("mStretch", [](const C& c) { return Float1(c.draw->material->mStretch); })
            .Sets("mExpand", [](const C& c) { return Float1(c.draw->material->mExpand); })
            .Sets("mFlutA", [](const C& c) { return Float1(c.draw->material->mFlutA); })
            .Sets("hostViewport",
                  [](const C& c) {
                      return Float4(static_cast<float>(c.viewport[0]), static_cast<float>(c.viewport[1]),
                                    static_cast<float>(c.viewport[2]), static_cast<float>(c.viewport[3]));
                  })
            .Sets("tileBase",
                  [](const C& c) {
                      return Float2(static_cast<float>(c.system.tileBaseX_), static_cast<float>(c.system.tileBaseY_));
                  })
            .Sets("tileSide", [](const C&) { return Float1(static_cast<float>(kScreenTile)); });

    // Into whatever framebuffer is bound (the host's), over the host's viewport.
    static constexpr Decl kDraw =
        Decl::Named(
            "debris draw", [](const C& c) { return Prog(c, Program::Draw); },
            [](const C&) -> const ffglex::RenderTarget* { return nullptr; })
            .Reads(0, "fxTex", Scene)
            .Reads(1, "atlasTex", [](const C& c) { return Cur(c).atlas.texture; })
            .Reads(2, "s0Tex", [](const C& c) { return Cur(c).state[0].texture; })
            .Reads(3, "s1Tex", [](const C& c) { return Cur(c).state[1].texture; })
            .Reads(4, "s2Tex", [](const C& c) { return Cur(c).state[2].texture; })
            .Reads(5, "s3Tex", [](const C& c) { return Cur(c).state[3].texture; })
            .Reads(6, "tileTex", [](const C& c) { return c.tiles ? c.system.tiles_.texture : 0u; })
            .BeforeDraw([](const C& c, ffglex::FFGLShader& program) {
                const DebrisDrawUniforms& u = *c.draw;
                const DebrisMaterial& m = *u.material;
                const DrawUniforms& h = c.system.drawUniforms_;
                program.SetAt(h.lastDt, 1, u.lastDt);
                program.SetAt(h.aspect, 1, u.aspect);
                program.SetAt(h.ptime, 1, u.ptime);
                program.SetAt(h.mLife, 1, m.mLife);
                program.SetAt(h.mStretch, 1, m.mStretch);
                program.SetAt(h.mExpand, 1, m.mExpand);
                program.SetAt(h.mTwinkle, 1, m.mTwinkle);
                program.SetAt(h.mAdditive, 1, m.mAdditive);
                program.SetAt(h.mQuant, 1, m.mQuant);
                program.SetAt(h.mFlutA, 1, m.mFlutA);
                program.SetAt(h.mFlutW, 1, m.mFlutW);
                program.SetIntAt(h.mShape, m.mShape);
                program.SetIntAt(h.useTiles, c.tiles ? 1 : 0);
                if (c.tiles) {
                    program.SetAt(h.tileBase, 2, static_cast<float>(c.system.tileBaseX_),
                                  static_cast<float>(c.system.tileBaseY_));
                    program.SetAt(h.tileSide, 1, static_cast<float>(kScreenTile));
                }
            });
};

void DebrisSystem::RunSimulation(const DebrisSimTextures& tex, const DebrisSimUniforms& u,
                                 const ffglex::FFGLScreenQuad& quad, FrameBindings& frame) {
    if (!u.material || !programs_[static_cast<int>(Program::Sim)].IsReady()) return;
    static const GLint kUnused[4] = {0, 0, 0, 0};  // every stage draws into a target
    for (int k = 0; k < kStateTextures; ++k) {
        if (!sets_[1 - cur_].state[k].Valid()) return;
        const DebrisPassContext c{*this, tex.scene, &tex, &u, nullptr, u.aspect, k};
        RunPassInFrame(Passes::kSimulation, c, kUnused, quad, frame);
    }
}

void DebrisSystem::RunAtlas(GLuint scene, float aspect, const ffglex::FFGLScreenQuad& quad, FrameBindings& frame) {
    if (!programs_[static_cast<int>(Program::Atlas)].IsReady() || !sets_[1 - cur_].atlas.Valid()) return;
    static const GLint kUnused[4] = {0, 0, 0, 0};
    const DebrisPassContext c{*this, scene, nullptr, nullptr, nullptr, aspect, 0};
    RunPassInFrame(Passes::kAtlas, c, kUnused, quad, frame);
}

// The pass counts' record of the lists just drawn: read back, waiting for the GPU, only in
// that diagnosis mode. The host's read and pack state are put back.
void DebrisSystem::CountTileLists(const GLint viewport[4]) {
    std::vector<GLuint> masks(static_cast<size_t>(tiles_.width) * tiles_.height * 4);
    diag::ReadPixelsKeepingState(tiles_.fbo, GL_COLOR_ATTACHMENT0, 0, 0, tiles_.width, tiles_.height, GL_RGBA_INTEGER,
                                 GL_UNSIGNED_INT, masks.data());
    diag::RecordTileLists(masks.data(), tiles_.width, tiles_.height, kScreenTile, tileBaseX_, tileBaseY_, viewport);
}

void DebrisSystem::RunDraw(GLuint scene, const DebrisDrawUniforms& u, const GLint viewport[4],
                           const ffglex::FFGLScreenQuad& quad, FrameBindings& frame) {
    if (!u.material || !programs_[static_cast<int>(Program::Draw)].IsReady()) return;
    // Without the lists (switched off, or their target not made this frame) every pixel
    // walks all 96 pieces: the same picture.
    const bool tiles = u.tiles && programs_[static_cast<int>(Program::Bin)].IsReady() && EnsureTiles(viewport, frame);
    const DebrisPassContext c{*this, scene, nullptr, nullptr, &u, u.aspect, 0, viewport, tiles};
    if (tiles) {
        static const GLint kUnused[4] = {0, 0, 0, 0};  // drawn into the tile target
        RunPassInFrame(Passes::kBin, c, kUnused, quad, frame);
        if (diag::PassCountsOn()) CountTileLists(viewport);
    }
    RunPassInFrame(Passes::kDraw, c, viewport, quad, frame);
}

void DebrisSystem::RunSequence(const DebrisFrameInputs& in, const ffglex::FFGLScreenQuad& quad, FrameBindings& frame) {
    const GLuint scene = SceneTexture();
    if (!ProgramsReady() || !sets_[0].state[0].Valid() || scene == 0) return;
    const int row = in.materialRow;
    if (row < 0 || row >= kDebrisMaterialCount) return;
    const DebrisMaterial& material = kDebrisMaterials[row];

    const float aspect = height_ > 0 ? static_cast<float>(width_) / static_cast<float>(height_) : kFallbackAspect;
    ++frame_;  // wraps as an unsigned 32-bit count
    clock_ = AdvanceClock(clock_, in.stepDt);

    DebrisSimUniforms sim;
    sim.material = &material;
    sim.collide = in.collide;
    sim.ground = in.ground;
    sim.dt = in.stepDt;
    sim.amount = in.amount;
    sim.inertia = in.inertia;
    sim.seed = SeedForFrame(frame_);
    sim.aspect = aspect;
    sim.useMotion = in.useMotion;
    RunSimulation({scene, in.physField, in.maskField, in.motionField}, sim, quad, frame);

    RunAtlas(scene, aspect, quad, frame);
    Flip();

    DebrisDrawUniforms draw;
    draw.material = &material;
    draw.lastDt = in.stepDt;
    draw.aspect = aspect;
    draw.ptime = clock_;
    draw.tiles = in.tiles;
    RunDraw(scene, draw, in.hostViewport, quad, frame);
}

void DebrisSystem::Release() {
    ReleasePrograms();
    ReleaseSharedTarget(scene_);
    ReleaseStateAndAtlas();
    tiles_.Release();
    width_ = 0;
    height_ = 0;
    failures_->Forgive(Feature::kDebrisPrograms);
}

}  // namespace fx
