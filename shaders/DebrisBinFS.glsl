// Debris tile lists: one texel per screen tile of tileSide x tileSide output pixels, whose
// three words hold a bit for each of the 96 pieces (piece i: word i / 32, bit i % 32) that
// may change a pixel of the tile in the compositor. The compositor then walks only those
// pieces, in index order, and skips the others, which it would have skipped anyway. So a
// piece is left out only where it provably draws nothing and casts no shadow: its reach disc
// (the compositor's cp and ext, computed term for term as there) misses the tile's uv
// rectangle grown by a pixel, and its floor shadow underflows to zero in the whole tile.
// Tiles sit on the window's grid of tileSide pixels, as the compositor finds them from
// gl_FragCoord; texel (0, 0) is the tile tileBase.
#version 410 core

in vec2 uv;
layout(location = 0) out uvec4 fragMask;

uniform sampler2D s0Tex;  // pos.xy, vel.xy
uniform sampler2D s1Tex;  // life, grav, ang, spin
uniform sampler2D s2Tex;  // size, sd, spawned, lifeS
uniform sampler2D s3Tex;  // z, vz, tilt, tspd

uniform float lastDt;
uniform float aspect;
uniform float mStretch, mExpand, mFlutA;
uniform vec4 hostViewport;  // the compositor's viewport: x, y, width, height in pixels
uniform vec2 tileBase;      // the window tile of texel (0, 0)
uniform float tileSide;     // pixels

// How far beyond the tile's pixel centres a lookup still counts, in pixels: covers the
// interpolation of uv, which is not exactly (pixel + 0.5) / size.
const float kPadPixels = 1.0;
// The reach disc grown by this fraction: covers float differences between this pass's cp
// and ext and the compositor's, and its rounding of the distance.
const float kReachMargin = 1e-3;
// exp(-x) is 0 in single precision for x above about 104 (the smallest subnormal is
// e^-103.3; flushed to zero, already above 87.3). Above this the shadow term is 0 however
// exp rounds.
const float kShadowCut = 128.0;

void main() {
    // The tile's pixels: window pixels [lo, hi) within the viewport, and their centres' uv
    // grown by the pad.
    vec2 tileLo = (floor(gl_FragCoord.xy) + tileBase) * tileSide;
    vec2 pixLo = max(tileLo, hostViewport.xy);
    vec2 pixHi = min(tileLo + tileSide, hostViewport.xy + hostViewport.zw);
    vec2 uvLo = (pixLo - hostViewport.xy + 0.5 - kPadPixels) / hostViewport.zw;
    vec2 uvHi = (pixHi - hostViewport.xy - 0.5 + kPadPixels) / hostViewport.zw;
    // The same rectangle in the compositor's P (x scaled by the aspect).
    vec2 PLo = vec2(uvLo.x * aspect, uvLo.y);
    vec2 PHi = vec2(uvHi.x * aspect, uvHi.y);
    // The shadow is drawn at uv.y < 0.08 only.
    bool shadowRows = uvLo.y < 0.08;
    float shadowTop = min(PHi.y, 0.08);

    vec2 C = vec2(aspect * 0.5, 0.5);
    const float DCAM = 2.0;
    uvec4 mask = uvec4(0u);
    for (int i = 0; i < 96; ++i) {
        vec4 S0 = texelFetch(s0Tex, ivec2(i, 0), 0);
        vec4 S2 = texelFetch(s2Tex, ivec2(i, 0), 0);
        vec4 S3 = texelFetch(s3Tex, ivec2(i, 0), 0);
        float life = texelFetch(s1Tex, ivec2(i, 0), 0).r;

        // As the compositor computes them.
        float persp = DCAM / max(DCAM + S3.r, 0.35);
        vec2 cp = C + (vec2(S0.r * aspect, S0.g) - C) * persp;
        vec2 vP = vec2(S0.b * aspect, S0.a) * persp;
        float spd = length(vP);
        float sz0 = S2.r * persp;
        float ext = sz0 * (1.0 + mStretch * spd * 8.0) * (1.0 + mExpand) * 1.7 + mFlutA * 0.2 +
                    spd * lastDt * 1.5;

        // Per axis, the distance from cp to the nearest point of the rectangle.
        vec2 gap = max(max(PLo - cp, cp - PHi), vec2(0.0));
        // The compositor compares with ext * ext: a negative ext reaches as far as -ext.
        float r = abs(ext) * (1.0 + kReachMargin);
        // Tested as "not beyond" so that a NaN keeps the piece, as it would in the compositor;
        // life <= 0 is skipped there after the reach test.
        bool reach = !(dot(gap, gap) > r * r) && !(life <= 0.0);

        // The shadow: exp(-dot(sp, sp) / max(sz0 * sz0 * 2, 1e-6)) times factors that are
        // positive below hgt 0.2 and zero for pieces not alive (life < 0.001).
        bool shadow = false;
        if (shadowRows) {
            float hgt = S0.g - 0.03;
            // |P.y - 0.03| at its smallest over the shadow rows of the tile, times 5.
            float gy = max(max(PLo.y - 0.03, 0.03 - shadowTop), 0.0) * 5.0;
            float x = (gap.x * gap.x + gy * gy) / max(sz0 * sz0 * 2.0, 1e-6);
            shadow = !(hgt >= 0.2) && !(life < 0.001) && !(x > kShadowCut);
        }

        // A piece whose state is not finite goes everywhere: what the compositor does with
        // it is not worth predicting.
        bool finite = !(any(isnan(S0)) || any(isinf(S0)) || any(isnan(cp)) || any(isinf(cp)) || isnan(ext) ||
                        isinf(ext) || isnan(sz0) || isinf(sz0) || isnan(life));
        if (reach || shadow || !finite) {
            uint bit = 1u << uint(i % 32);
            if (i < 32)
                mask.x |= bit;
            else if (i < 64)
                mask.y |= bit;
            else
                mask.z |= bit;
        }
    }
    fragMask = mask;
}
