
uniform vec2 maxUV;
// The shared library every effect shader is written with: field access, coordinates,
// hashes and noise, premultiplied compositing, volume and studio lighting. It goes
// through the safe-math rewrite like the effect, so its risky built-ins are safe.
// resolution, time, inputTexture and the engine parameters Scope, Mask_Source,
// Luma_Key and Inertia are declared ahead of it by the kit header.

uniform sampler2D maskField;   // r mask, g soft blur, b wide blur, a luma
uniform vec2 fieldTexel;
uniform float beatClock;
uniform sampler2D motionField; // r motion history, g raw motion, b luma
uniform sampler2D physField;   // rg body velocity (uv/s), ba spring displacement (uv)
uniform sampler2D stateTex;
uniform vec2 stateTexel;
uniform float stateDt;
uniform int stateIter;
uniform sampler2D echoTex0;
uniform sampler2D echoTex1;
uniform sampler2D echoTex2;
uniform sampler2D echoTex3;
uniform vec4 echoAge;
uniform int echoCount;
uniform sampler2D preTex;
uniform vec2 preTexel;
// The effect's per-cell table, filled this frame right before the main pass; its layout
// is the effect's own.
uniform sampler2D cellTable;
uniform vec2 cellTableSize;  // the table pass's own target size
uniform vec4 cellBandStart;  // the table's bands: first row and number of rows of each
uniform vec4 cellBandRows;

#define PI 3.14159265359
#define TAU 6.28318530718

// Every read is clamped to the picture so that border values repeat outward.
vec4 motionAt(vec2 p) { return texture(motionField, clamp(p, 0.0, 1.0)); }
vec2 bodyVel(vec2 p) { return texture(physField, clamp(p, 0.0, 1.0)).rg; }
vec2 inertiaD(vec2 p) { return texture(physField, clamp(p, 0.0, 1.0)).ba; }

vec4 echoAt(int i, vec2 p) {
    vec2 c = clamp(p, 0.0, 1.0);
    if (i == 0) return texture(echoTex0, c);
    if (i == 1) return texture(echoTex1, c);
    if (i == 2) return texture(echoTex2, c);
    return texture(echoTex3, c);
}

vec4 stateAt(vec2 p) { return texture(stateTex, clamp(p, 0.0, 1.0)); }

// Unfiltered: a cell's data is the same in all its texels, and filtering would blend
// neighbouring cells at their borders. The integer clamp keeps the fetch inside.
vec4 stateCell(vec2 p) {
    ivec2 s = textureSize(stateTex, 0);
    return texelFetch(stateTex, clamp(ivec2(p * vec2(s)), ivec2(0), s - 1), 0);
}

vec4 preAt(vec2 p) { return texture(preTex, clamp(p, 0.0, 1.0)); }

vec4 preCell(vec2 p) {
    ivec2 s = textureSize(preTex, 0);
    return texelFetch(preTex, clamp(ivec2(p * vec2(s)), ivec2(0), s - 1), 0);
}

// A zero-height target must not divide by zero.
float ASPECT() { return resolution.x / max(resolution.y, 1.0); }
float PX() { return 1.0 / max(resolution.y, 1.0); }
vec2 toP(vec2 uv) { return vec2(uv.x * ASPECT(), uv.y); }
vec2 toUV(vec2 P) { return vec2(P.x / ASPECT(), P.y); }

// Columns (cos a, sin a) and (-sin a, cos a): turns a vector counter-clockwise by a.
mat2 rot2(float a) {
    float c = cos(a);
    float s = sin(a);
    return mat2(c, s, -s, c);
}

// Sine-free fractional hashes. Leaf placement depends on their exact values, and a
// hash turns the last bit of every step into a different leaf, so every step is written
// out in a fixed order and marked precise: no compiler may reorder a sum (a dot product
// included), fold constants across it or fuse a product into it.
float hash11(float p) {
    precise float q = fract(p * 0.1031);
    q = q * (q + 33.33);
    q = q * (q + q);
    precise float r = fract(q);
    return r;
}

float hash21(vec2 p) {
    precise vec3 p3 = fract(vec3(p.x * 0.1031, p.y * 0.1031, p.x * 0.1031));
    precise vec3 k = p3.yzx + 33.33;
    precise float d = (p3.x * k.x + p3.y * k.y) + p3.z * k.z;
    p3 = p3 + d;
    precise float r = fract((p3.x + p3.y) * p3.z);
    return r;
}

vec2 hash22(vec2 p) {
    precise vec3 p3 = fract(vec3(p.x * 0.1031, p.y * 0.1030, p.x * 0.0973));
    precise vec3 k = p3.yzx + 33.33;
    precise float d = (p3.x * k.x + p3.y * k.y) + p3.z * k.z;
    p3 = p3 + d;
    precise vec2 r = fract(vec2((p3.x + p3.y) * p3.z, (p3.x + p3.z) * p3.y));
    return r;
}

vec3 hash32(vec2 p) {
    precise vec3 p3 = fract(vec3(p.x * 0.1031, p.y * 0.1030, p.x * 0.0973));
    precise vec3 k = p3.yxz + 33.33;
    precise float d = (p3.x * k.x + p3.y * k.y) + p3.z * k.z;
    p3 = p3 + d;
    precise vec3 r = fract(vec3((p3.x + p3.y) * p3.z, (p3.x + p3.z) * p3.y, (p3.y + p3.z) * p3.x));
    return r;
}

float vnoise(vec2 p) {
    vec2 i = floor(p);
    vec2 f = fract(p);
    vec2 u = f * f * (3.0 - 2.0 * f);
    float a = hash21(i);
    float b = hash21(i + vec2(1.0, 0.0));
    float c = hash21(i + vec2(0.0, 1.0));
    float d = hash21(i + vec2(1.0, 1.0));
    return mix(mix(a, b, u.x), mix(c, d, u.x), u.y);
}

// Steps of the simplex noise below.
vec3 _m289(vec3 x) { return x - floor(x / 289.0) * 289.0; }
vec4 _m289(vec4 x) { return x - floor(x / 289.0) * 289.0; }
vec4 _perm(vec4 x) { return _m289((34.0 * x + 1.0) * x); }
vec4 _tis(vec4 r) { return 1.79284291400159 - 0.85373472095314 * r; }

// 3D simplex noise in its usual GLSL form, about -1 to 1.
float snoise(vec3 v) {
    const vec2 C = vec2(1.0 / 6.0, 1.0 / 3.0);
    const vec4 D = vec4(0.0, 0.5, 1.0, 2.0);

    vec3 i = floor(v + dot(v, C.yyy));
    vec3 x0 = v - i + dot(i, C.xxx);

    vec3 g = step(x0.yzx, x0.xyz);
    vec3 l = 1.0 - g;
    vec3 i1 = min(g.xyz, l.zxy);
    vec3 i2 = max(g.xyz, l.zxy);
    vec3 x1 = x0 - i1 + C.xxx;
    vec3 x2 = x0 - i2 + C.yyy;
    vec3 x3 = x0 - D.yyy;

    i = _m289(i);
    vec4 p = _perm(_perm(_perm(i.z + vec4(0.0, i1.z, i2.z, 1.0)) + i.y + vec4(0.0, i1.y, i2.y, 1.0)) + i.x +
                   vec4(0.0, i1.x, i2.x, 1.0));

    // Gradients from a 7 x 7 lattice.
    float n_ = 0.142857142857;
    vec3 ns = n_ * D.wyz - D.xzx;
    vec4 j = p - 49.0 * floor(p * ns.z * ns.z);
    vec4 x_ = floor(j * ns.z);
    vec4 y_ = floor(j - 7.0 * x_);
    vec4 x = x_ * ns.x + ns.yyyy;
    vec4 y = y_ * ns.x + ns.yyyy;
    vec4 h = 1.0 - abs(x) - abs(y);
    vec4 b0 = vec4(x.xy, y.xy);
    vec4 b1 = vec4(x.zw, y.zw);
    vec4 s0 = floor(b0) * 2.0 + 1.0;
    vec4 s1 = floor(b1) * 2.0 + 1.0;
    vec4 sh = -step(h, vec4(0.0));
    vec4 a0 = b0.xzyw + s0.xzyw * sh.xxyy;
    vec4 a1 = b1.xzyw + s1.xzyw * sh.zzww;
    vec3 p0 = vec3(a0.xy, h.x);
    vec3 p1 = vec3(a0.zw, h.y);
    vec3 p2 = vec3(a1.xy, h.z);
    vec3 p3 = vec3(a1.zw, h.w);

    vec4 norm = _tis(vec4(dot(p0, p0), dot(p1, p1), dot(p2, p2), dot(p3, p3)));
    p0 *= norm.x;
    p1 *= norm.y;
    p2 *= norm.z;
    p3 *= norm.w;

    vec4 m = max(0.6 - vec4(dot(x0, x0), dot(x1, x1), dot(x2, x2), dot(x3, x3)), 0.0);
    m = m * m;
    return 42.0 * dot(m * m, vec4(dot(p0, x0), dot(p1, x1), dot(p2, x2), dot(p3, x3)));
}

float fbm2(vec2 p) {
    float sum = 0.0;
    float a = 0.5;
    for (int o = 0; o < 5; ++o) {
        sum += a * vnoise(p);
        p = rot2(0.5) * p * 2.03 + 11.7;
        a *= 0.5;
    }
    return sum / 0.96875;
}

float fbm3(vec3 p) {
    float sum = 0.0;
    float a = 0.5;
    for (int o = 0; o < 4; ++o) {
        sum += a * snoise(p);
        p = p * 2.02 + vec3(5.1, 1.7, 9.3);
        a *= 0.5;
    }
    return 0.5 + 0.5 * sum / 0.9375;
}

float luma(vec3 c) { return 0.299 * c.r + 0.587 * c.g + 0.114 * c.b; }

#include "InputCoord.glsl"

// Never reads outside the visible part of the input texture: a host may pad the input
// texture, and a bilinear read at the picture's edge must not blend in the padding. The
// main pass reads here inside its quiet branch, where derivatives are undefined.
vec4 srcPM(vec2 p) {
    return inputAt(p);
}

vec3 srcRGB(vec2 p) {
    vec4 c = srcPM(p);
    return c.a > 0.0001 ? c.rgb / c.a : vec3(0.0);
}

float maskAt(vec2 p) {
    vec4 c = srcPM(p);
    if (Scope < 0.5) return 1.0;
    int m = int(Mask_Source + 0.5);
    if (m == 1) {
        // A transparent pixel is never part of the figure, however bright its colour. Nor is
        // one of a few codes of alpha: 8 bits hold its colour to a fraction of its alpha
        // (an edge or a fading residue of one code divides out as black or white), and a
        // filtered read rounds colour and alpha apart. The mask downsample keys the same way.
        vec3 s = c.a > 0.0001 ? c.rgb / c.a : vec3(0.0);
        return smoothstep(Luma_Key - 0.04, Luma_Key + 0.04, luma(s)) * step(kLumaKeyAlpha, c.a);
    }
    return c.a;
}

vec4 field(vec2 p) { return texture(maskField, clamp(p, 0.0, 1.0)); }

// Volume shading: the blurred mask read as the height of an inflated body. Normalised
// so that a flat region keeps its colour exactly.
vec3 vol3D(vec3 col, vec2 uv, float amt) {
    if (amt <= 0.001) return col;
    vec2 e = 2.0 * fieldTexel;
    vec4 F = field(uv);
    vec4 Fx1 = field(uv + vec2(e.x, 0.0));
    vec4 Fx0 = field(uv - vec2(e.x, 0.0));
    vec4 Fy1 = field(uv + vec2(0.0, e.y));
    vec4 Fy0 = field(uv - vec2(0.0, e.y));
    vec2 gB = vec2(0.65 * (Fx1.b - Fx0.b) + 0.35 * (Fx1.g - Fx0.g), 0.65 * (Fy1.b - Fy0.b) + 0.35 * (Fy1.g - Fy0.g));
    // The background's texture adds no relief.
    vec2 gL = F.r >= 0.2 ? vec2(Fx1.a - Fx0.a, Fy1.a - Fy0.a) : vec2(0.0);
    vec2 gM = vec2(Fx1.r - Fx0.r, Fy1.r - Fy0.r);
    vec3 N = normalize(vec3(-(7.0 * gB + 1.2 * gM + 1.8 * gL), 1.0));

    vec3 Ld = normalize(vec3(-0.45, 0.55, 0.7));
    vec3 H = normalize(Ld + vec3(0.0, 0.0, 1.0));
    float flatD = 0.3 + Ld.z;
    float flatS = pow(H.z, 40.0);

    float dif = (0.3 + clamp(dot(N, Ld), 0.0, 1.0)) / flatD;
    float rim = pow(1.0 - clamp(N.z, 0.0, 1.0), 1.6);
    float spc = max(pow(clamp(dot(N, H), 0.0, 1.0), 40.0) - flatS, 0.0);
    float ao = F.b > 0.98 ? 1.0 : 0.55 + 0.45 * smoothstep(0.0, 0.6, F.b);
    vec3 lit = col * dif * ao + (0.6 * col + 0.4) * rim * 0.7 + spc * 0.55;
    return mix(col, lit, amt * smoothstep(0.02, 0.25, F.r + 0.5 * F.g));
}

vec4 vol3DPM(vec4 pm, vec2 uv, float amt) {
    vec3 c = pm.a > 0.0001 ? pm.rgb / pm.a : vec3(0.0);
    return vec4(vol3D(c, uv, amt) * pm.a, pm.a);
}

// Central difference over 1.5 texels each side, per uv unit; points into the figure.
vec2 fieldGrad(vec2 p, int ch) {
    vec2 e = 1.5 * fieldTexel;
    vec4 a = field(p + vec2(e.x, 0.0));
    vec4 b = field(p - vec2(e.x, 0.0));
    vec4 c = field(p + vec2(0.0, e.y));
    vec4 d = field(p - vec2(0.0, e.y));
    return vec2((a[ch] - b[ch]) / (2.0 * e.x), (c[ch] - d[ch]) / (2.0 * e.y));
}

vec3 grad4(float t, vec3 a, vec3 b, vec3 c, vec3 d) {
    t = 3.0 * clamp(t, 0.0, 1.0);
    if (t < 1.0) return mix(a, b, t);
    if (t < 2.0) return mix(b, c, t - 1.0);
    return mix(c, d, t - 2.0);
}

vec3 hex(int h) { return vec3(float((h >> 16) & 255), float((h >> 8) & 255), float(h & 255)) / 255.0; }

vec4 outPM(vec3 c, float a) {
    a = clamp(a, 0.0, 1.0);
    return vec4(clamp(c, 0.0, 1.0) * a, a);
}

// Final guard: the host must receive no NaN and no rgb brighter than alpha.
vec4 safePM(vec4 c) {
    if (any(isnan(c)) || any(isinf(c))) return vec4(0.0);
    c = clamp(c, 0.0, 1.0);
    return vec4(min(c.rgb, vec3(c.a)), c.a);
}

vec4 over(vec4 top, vec4 under) { return top + under * (1.0 - top.a); }

vec2 bodyVelP(vec2 p) {
    vec2 v = bodyVel(p);
    return vec2(1.6 * v.x * ASPECT(), 1.6 * v.y);
}

vec2 inertiaP(vec2 p) {
    vec2 d = inertiaD(p);
    return vec2(d.x * ASPECT(), d.y) * Inertia;
}

// Glossy tube along the contour where the wide mask equals cb.
vec4 rimTube3(vec2 uv, float width, vec3 c0, vec3 c1, vec3 hi, float gloss, float inset, float lumpy) {
    if (width <= 0.001) return vec4(0.0);
    float hw = 0.05 + 0.14 * width;
    float cb = 0.5 + 0.2 * inset;
    vec2 pp = uv * vec2(ASPECT(), 1.0);
    float nz = (fbm2(7.0 * pp + vec2(0.0, 0.1 * time)) - 0.5) * lumpy * 1.2;
    float w = 1.0 - abs(field(uv).b - cb) / hw + nz;
    if (w <= 0.0) return vec4(0.0);
    vec2 e = 1.5 * fieldTexel;
    float wx = abs(field(uv + vec2(e.x, 0.0)).b - cb) - abs(field(uv - vec2(e.x, 0.0)).b - cb);
    float wy = abs(field(uv + vec2(0.0, e.y)).b - cb) - abs(field(uv - vec2(0.0, e.y)).b - cb);
    float prof = sqrt(clamp(w, 0.0, 1.0));
    vec3 N = normalize(vec3(vec2(wx, wy) / hw * 5.0 / max(prof, 0.2) + 0.6 * vec2(nz, nz), 1.0));
    vec3 Ld = normalize(vec3(-0.4, 0.6, 0.7));
    float df = max(dot(N, Ld), 0.0);
    float sp = pow(max(dot(reflect(-Ld, N), vec3(0.0, 0.0, 1.0)), 0.0), 20.0 + 60.0 * gloss);
    float fr = pow(1.0 - N.z, 2.0);
    vec3 col = mix(c0, c1, df) * (0.45 + 0.7 * df) + hi * sp * (0.4 + gloss) + c1 * fr * 0.35;
    float al = smoothstep(0.0, 0.15, w);
    return vec4(col * al, al);
}

// Studio lighting. The key light swings against the figure's motion so that the
// highlights slide as on a real turning object.
vec4 make3DPM(vec4 fx, vec2 uv, float relief, float edge, float shadow) {
    vec2 e = 2.0 * fieldTexel;
    vec4 F = field(uv);
    vec4 Fx1 = field(uv + vec2(e.x, 0.0));
    vec4 Fx0 = field(uv - vec2(e.x, 0.0));
    vec4 Fy1 = field(uv + vec2(0.0, e.y));
    vec4 Fy0 = field(uv - vec2(0.0, e.y));
    vec2 gB = vec2(0.65 * (Fx1.b - Fx0.b) + 0.35 * (Fx1.g - Fx0.g), 0.65 * (Fy1.b - Fy0.b) + 0.35 * (Fy1.g - Fy0.g));
    vec2 gL = F.r >= 0.2 ? vec2(Fx1.a - Fx0.a, Fy1.a - Fy0.a) : vec2(0.0);
    vec3 N = normalize(vec3(-(7.5 * gB + 2.2 * gL) * relief, 1.0));

    vec3 c = fx.a > 0.0001 ? fx.rgb / fx.a : vec3(0.0);
    float cMax = max(c.r, max(c.g, c.b));
    vec3 hueC = cMax > 0.001 ? c / cMax : vec3(1.0);

    vec2 bv = 1.6 * bodyVel(uv);
    vec3 V = vec3(0.0, 0.0, 1.0);
    vec3 Lk = normalize(vec3(-0.45 - 0.5 * bv.x, 0.62 - 0.5 * bv.y, 0.62));
    vec3 Lr = normalize(vec3(0.75, 0.25, -0.35));
    vec3 Lf = normalize(vec3(0.5, -0.3, 0.8));

    float dk = max(dot(N, Lk), 0.0);
    float df = max(dot(N, Lf), 0.0);
    float wrapR = clamp((dot(N, Lr) + 0.55) / 1.55, 0.0, 1.0);
    float fres = pow(1.0 - max(N.z, 0.0), 2.5);
    vec3 Hk = normalize(Lk + V);
    float coat = pow(max(dot(N, Hk), 0.0), 110.0);
    float broad = pow(max(dot(N, Hk), 0.0), 14.0);
    float ao = mix(0.55, 1.0, smoothstep(0.45, 0.92, F.b));

    vec3 lit = c * (vec3(1.0, 0.96, 0.9) * dk + vec3(0.75, 0.85, 1.0) * df * 0.28 + 0.4) * ao +
               vec3(1.0, 0.97, 0.92) * (0.95 * coat + 0.18 * broad) +
               mix(vec3(0.65, 0.8, 1.0), hueC, 0.65) * fres * wrapR * 0.9;
    // Filmic tone map: no clipped colours.
    lit = 1.0 - exp(-1.7 * lit);
    float y = 0.299 * lit.r + 0.587 * lit.g + 0.114 * lit.b;
    lit = y + 1.18 * (lit - y);
    vec4 r = vec4(mix(c, lit, clamp(1.1 * relief, 0.0, 1.0)) * fx.a, fx.a);

    // The rim is made of the effect's own material, or of the input just inside the figure.
    vec2 g = fieldGrad(uv, 2);
    vec2 inw = length(g) > 0.001 ? 0.015 * normalize(g) : vec2(0.0);
    vec4 s4 = srcPM(uv + inw);
    vec3 tint = fx.a > 0.25 ? c : (s4.a > 0.001 ? s4.rgb / s4.a : vec3(0.6));
    vec4 rim = rimTube3(uv, edge, 0.3 * tint, 1.15 * tint + 0.05, vec3(1.0), 0.9, 0.35, 0.55);
    vec4 res = over(rim, r);

    // Drop shadow to the lower right plus a tight contact shadow, at most 0.9 opaque,
    // shown only where the lit effect leaves the pixel uncovered.
    float sh = 0.55 * smoothstep(0.05, 0.55, field(uv + vec2(-0.02, 0.032)).b) +
               0.35 * smoothstep(0.3, 0.6, field(uv + vec2(-0.004, 0.006)).b);
    return over(res, vec4(0.0, 0.0, 0.0, clamp(sh * shadow, 0.0, 0.9) * (1.0 - res.a)));
}

// Premultiplied overlay onto a straight colour with separate alpha; keeps soft edges
// right over transparent areas.
void hudOver(inout vec3 col, inout float alpha, vec4 hud) {
    float na = hud.a + alpha * (1.0 - hud.a);
    if (na > 0.0001) col = (hud.rgb + col * alpha * (1.0 - hud.a)) / na;
    alpha = na;
}
