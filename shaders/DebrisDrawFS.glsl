// Debris compositor: the frame's output while debris runs. For each output pixel it
// lays the 96 pieces, shaped by the material, lit like small objects in the room and
// split into a layer behind and a layer in front of the effect's picture, over that
// picture; reading the render-size picture with linear filtering scales it up. With the
// tile lists (useTiles) a pixel walks only the pieces of its tile's list, in index order:
// the pieces the bin pass (DebrisBinFS) left out are those this loop would skip anyway.
#version 410 core

in vec2 uv;
out vec4 fragColor;

uniform sampler2D fxTex;     // the effect's picture (premultiplied, render size)
uniform sampler2D atlasTex;  // 12 x 8 tiles, one per piece
uniform sampler2D s0Tex;     // pos.xy, vel.xy
uniform sampler2D s1Tex;     // life, grav, ang, spin
uniform sampler2D s2Tex;     // size, sd, spawned, lifeS
uniform sampler2D s3Tex;     // z, vz, tilt, tspd
uniform usampler2D tileTex;  // per window tile of tileSide pixels, 96 bits in xyz

uniform float lastDt;
uniform float aspect;
uniform float ptime;
uniform float mLife, mStretch, mExpand, mTwinkle, mAdditive, mQuant, mFlutA, mFlutW;
uniform int mShape;
uniform bool useTiles;
uniform vec2 tileBase;  // the window tile of tileTex's texel (0, 0)
uniform float tileSide;

// precise: the hash amplifies the last bit of every step, so the compiler must not
// reassociate or fuse its arithmetic (or the arguments' products) in any way.
float h21(vec2 p) {
    precise vec2 q = fract(p * vec2(123.34, 456.21));
    precise vec2 k = q + 45.32;
    precise float d = q.x * k.x + q.y * k.y;  // a dot product, summed in this order
    precise vec2 r = q + d;
    precise float h = fract(r.x * r.y);
    return h;
}

// Straight colour of a premultiplied texel, or the fallback where it is empty.
vec3 unpm(vec4 c, vec3 d) { return c.a > 0.001 ? c.rgb / c.a : d; }

// atan that is defined at the origin.
float satan(float y, float x) { return abs(x) + abs(y) < 1e-20 ? 0.0 : atan(y, x); }

vec4 atlasAt(vec2 tile, vec2 p) { return texture(atlasTex, (tile + p) / vec2(12.0, 8.0)); }

void main() {
    vec4 f = texture(fxTex, uv);
    vec2 P = vec2(uv.x * aspect, uv.y);
    vec2 C = vec2(aspect * 0.5, 0.5);
    const float DCAM = 2.0;  // about two frame heights from the performer
    const vec3 Lk = vec3(-0.4472, 0.6202, 0.6202);  // the studio key light
    vec4 front = vec4(0.0);
    vec4 back = vec4(0.0);
    float floorShadow = 0.0;
    vec3 glowF = vec3(0.0);
    vec3 glowB = vec3(0.0);
    bool shiny = mShape == 1 || mShape == 3 || mShape == 8;
    uvec3 tileMask = uvec3(0u);
    if (useTiles) tileMask = texelFetch(tileTex, ivec2(floor(gl_FragCoord.xy / tileSide) - tileBase), 0).xyz;

    for (int k = 0; k < 96; ++k) {
        int i = k;
        if (useTiles) {
            // The next piece of the tile's list, taken off it before the body runs, so that
            // the body's continue goes on to the one after.
            if (tileMask.x != 0u) {
                i = findLSB(tileMask.x);
                tileMask.x &= tileMask.x - 1u;
            } else if (tileMask.y != 0u) {
                i = 32 + findLSB(tileMask.y);
                tileMask.y &= tileMask.y - 1u;
            } else if (tileMask.z != 0u) {
                i = 64 + findLSB(tileMask.z);
                tileMask.z &= tileMask.z - 1u;
            } else {
                break;
            }
        }
        float fi = float(i);
        vec4 S0 = texelFetch(s0Tex, ivec2(i, 0), 0);
        vec4 S2 = texelFetch(s2Tex, ivec2(i, 0), 0);
        vec4 S3 = texelFetch(s3Tex, ivec2(i, 0), 0);

        float persp = DCAM / max(DCAM + S3.r, 0.35);  // nearer is bigger
        vec2 cp = C + (vec2(S0.r * aspect, S0.g) - C) * persp;
        vec2 vP = vec2(S0.b * aspect, S0.a) * persp;
        float spd = length(vP);
        float sz0 = S2.r * persp;
        float ext = sz0 * (1.0 + mStretch * spd * 8.0) * (1.0 + mExpand) * 1.7 + mFlutA * 0.2 +
                    spd * lastDt * 1.5;
        vec2 dp0 = P - cp;

        // The contact shadow reaches beyond the piece, so it comes before the reach test.
        float hgt = S0.g - 0.03;
        if (hgt < 0.2 && uv.y < 0.08) {
            vec2 sp = vec2(P.x - cp.x, (P.y - 0.03) * 5.0);
            float alive = texelFetch(s1Tex, ivec2(i, 0), 0).r >= 0.001 ? 1.0 : 0.0;
            floorShadow = max(floorShadow, exp(-dot(sp, sp) / max(sz0 * sz0 * 2.0, 1e-6)) *
                                               exp(-max(hgt, 0.0) * 12.0) * alive * 0.5);
        }

        if (dot(dp0, dp0) > ext * ext) continue;
        vec4 S1 = texelFetch(s1Tex, ivec2(i, 0), 0);
        float life = S1.r;
        if (life <= 0.0) continue;

        float age = (1.0 - life) * mLife;
        float ph = S2.g;
        float endB = 1.0 - smoothstep(0.0, 0.5, life);  // the end of life melts into a blur
        float sz = sz0 * (1.0 + mExpand * (1.0 - life)) * (1.0 + 0.35 * endB);

        vec2 fl = vec2(mFlutA / max(mFlutW, 0.001) * sin(mFlutW * age + ph), 0.0) * persp;
        vec2 dp = dp0 - fl;

        // One frame of shutter: squeeze the lookup along the direction of travel.
        float blurLen = spd * lastDt * 0.5 / max(sz, 0.0001);
        if (spd > 0.0001 && mShape != 3 && mShape != 6) {
            vec2 e = vP / spd;
            dp = dp - e * dot(dp, e) * (1.0 - 1.0 / (1.0 + blurLen));
        }

        if (mQuant > 0.5) {
            float q = max(sz, 0.004);
            dp = P - (floor(cp / q) + 0.5) * q;
        }

        float ang = S1.b + (mFlutW > 0.0 ? 0.7 * sin(mFlutW * age + ph * 1.3) : 0.0);
        float tilt = S3.b + (mFlutW > 0.0 ? 0.9 * sin(mFlutW * 0.7 * age + ph) : 0.0);
        float ct = cos(tilt);
        // Edge-on pieces are foreshortened; leaves glide mostly face-on.
        float fore = max(abs(ct), mShape == 2 ? 0.38 : 0.2);
        float ca = cos(ang);
        float sa = sin(ang);
        vec2 l = vec2(ca * dp.x + sa * dp.y, -sa * dp.x + ca * dp.y) / sz;
        vec2 lf = vec2(l.x / fore, l.y);

        vec3 n = normalize(vec3(ca * sin(tilt), sa * sin(tilt), ct));
        float dif = abs(dot(n, Lk));
        float backside = ct < 0.0 ? 0.62 : 1.0;
        vec4 envS = texture(fxTex, uv + vec2(0.05 / aspect, 0.0)) + texture(fxTex, uv - vec2(0.05 / aspect, 0.0)) +
                    texture(fxTex, uv + vec2(0.0, 0.05)) + texture(fxTex, uv - vec2(0.0, 0.05));
        vec3 env = unpm(envS * 0.25, vec3(0.0)) * min(envS.a * 0.25 + 0.15, 1.0);

        vec2 tile = vec2(float(i % 12), float(i / 12));
        vec2 tuv = clamp(lf * 0.5 + 0.5, 0.02, 0.98);
        float m = 0.0;
        float emissive = 0.0;
        float thick = 0.0;  // how much of the side face shows
        vec4 c = vec4(0.0);

        if (mShape == 0) {  // flake
            float th = satan(lf.y, lf.x);
            float rr = 0.72 + 0.14 * sin(3.0 * th + ph) + 0.08 * sin(5.0 * th + 1.7 * ph);
            float r = length(lf);
            m = 1.0 - smoothstep(rr - 0.06, rr, r);
            thick = smoothstep(rr - 0.12 - (1.0 - fore) * 0.25, rr - 0.04, r) * 0.35;
            c = atlasAt(tile, tuv);
        } else if (mShape == 1) {  // shard
            float nn = 3.0 + floor(fract(ph * 0.37) * 3.0);
            float th = satan(lf.y, lf.x) + ph;
            float rp = cos(3.14159 / nn) / cos(mod(th, 6.28318 / nn) - 3.14159 / nn);
            float r = length(lf);
            m = 1.0 - smoothstep(0.82 * rp - 0.03, 0.82 * rp, r);
            thick = smoothstep(0.82 * rp - 0.1 - (1.0 - fore) * 0.35, 0.82 * rp - 0.02, r);
            c = atlasAt(tile, tuv);
            c.rgb += 0.3 * thick * c.a;  // a polished cut edge catches light
        } else if (mShape == 2) {  // leaf
            float w0 = max(1.0 - lf.y * lf.y, 0.0);
            float w = 0.42 * (w0 > 0.0 ? pow(w0, 0.7) : 0.0);
            m = (1.0 - smoothstep(w - 0.05, w, abs(lf.x))) * (abs(lf.y) <= 1.0 ? 1.0 : 0.0);
            thick = smoothstep(w - 0.1, w - 0.02, abs(lf.x)) * 0.25;
            c = atlasAt(tile, tuv);
            c.rgb *= 0.85 + 0.3 * smoothstep(-0.4, 0.4, lf.x);
            c.rgb += vec3(0.12, 0.14, 0.05) * exp(-lf.x * lf.x * 90.0) * c.a;  // midrib
        } else if (mShape == 3) {  // droplet: a small refracting sphere
            vec2 e = spd > 0.0001 ? vP / spd : vec2(0.0, -1.0);
            vec2 q = vec2(dot(dp, e), e.x * dp.y - e.y * dp.x) / sz;
            q.x /= 1.0 + mStretch * spd * 8.0 + blurLen;
            float r = length(q);
            m = 1.0 - smoothstep(0.85, 1.0, r);
            vec3 body = unpm(atlasAt(tile, vec2(0.5)), vec3(0.6));
            vec3 nd = vec3(q * 0.9, sqrt(max(1.0 - dot(q, q) * 0.81, 0.0)));
            float fr = pow(1.0 - nd.z, 3.0);
            // Clear body, bright rim that reflects the room.
            vec3 col = mix(body * 1.05 + 0.08, env + body * 0.6 + 0.25, fr);
            vec3 R = reflect(-Lk, nd);
            col += vec3(1.0) * pow(max(R.z, 0.0), 50.0) * 1.6;
            c = vec4(col, 0.85 + 0.15 * fr);
        } else if (mShape == 4) {  // cloud: three soft lobes rolling around each other
            float rot = age * (0.6 + 0.4 * fract(ph));
            vec2 o1 = vec2(cos(ph + rot), sin(ph + rot)) * 0.45;
            vec2 o2 = vec2(cos(1.7 * ph - rot), sin(1.7 * ph - rot)) * 0.4;
            float r = length(l);
            m = (exp(-r * r * 2.2) + 0.7 * exp(-dot(l - o1, l - o1) * 3.0) + 0.6 * exp(-dot(l - o2, l - o2) * 3.5)) *
                0.32;
            c = vec4(unpm(atlasAt(tile, clamp(l * 0.15 + 0.5, 0.02, 0.98)), vec3(0.5)), 1.0);
            emissive = mAdditive;
        } else if (mShape == 5) {  // light point with cross streaks
            float r = length(l);
            float tw = 0.55 + 0.45 * sin(ptime * (14.0 + 10.0 * fract(ph)) + ph * 5.0);
            m = (exp(-r * r * 14.0) +
                 (exp(-abs(l.x) * 22.0) * exp(-l.y * l.y * 1.5) + exp(-abs(l.y) * 22.0) * exp(-l.x * l.x * 1.5)) * 0.5) *
                mix(1.0, tw, mTwinkle);
            c = vec4(mix(unpm(atlasAt(tile, vec2(0.5)), vec3(1.0)), vec3(1.0), 0.35) * 1.6, 1.0);
            emissive = 1.0;
        } else if (mShape == 6) {  // spark: cools from white over orange to red
            vec2 e = spd > 0.0001 ? vP / spd : vec2(0.0, 1.0);
            vec2 q = vec2(dot(dp, e), e.x * dp.y - e.y * dp.x) / sz;
            float len = 1.0 + mStretch * spd * 14.0 + blurLen;
            float along = clamp(q.x / len, -1.0, 0.3);
            m = exp(-q.y * q.y * 6.0) * smoothstep(-1.0, -0.2, along) * (1.0 - smoothstep(0.0, 0.3, q.x / len));
            m *= mix(1.0, 0.7 + 0.3 * sin(ptime * 30.0 + ph * 7.0), mTwinkle);
            float cool = smoothstep(0.0, 1.0, age / max(mLife, 0.001));
            vec3 hot = mix(unpm(atlasAt(tile, vec2(0.5)), vec3(1.0, 0.7, 0.3)), vec3(1.0, 0.95, 0.8), 0.4) * 1.8;
            c = vec4(mix(hot, vec3(1.0, 0.35, 0.08), cool * 0.6), 1.0);
            emissive = 1.0;
        } else if (mShape == 7) {  // grain
            m = 1.0 - smoothstep(0.7, 1.0, length(l));
            c = vec4(unpm(atlasAt(tile, vec2(0.5)), vec3(0.7)) * (0.8 + 0.4 * h21(vec2(fi, 3.0))), 1.0);
        } else {  // pixel block, flickering in steps of 1/15 s
            if (h21(vec2(fi, floor(ptime * 15.0))) < 0.18) continue;
            vec2 lq = dp / sz;
            float s = max(abs(lq.x), abs(lq.y));
            m = s <= 0.7 ? 1.0 : 0.0;
            thick = s >= 0.55 ? 0.4 : 0.0;
            c = atlasAt(tile, clamp(lq * 0.5 + 0.5, 0.02, 0.98));
        }

        if (emissive < 0.5 && mShape != 3) {
            vec3 alb = unpm(c, vec3(0.5));
            float nearFloor = exp(-max(S0.g - 0.03, 0.0) * 10.0);
            vec3 floorBounce = unpm(texture(fxTex, vec2(uv.x, 0.04)), env) * 0.25 * nearFloor;
            vec3 col = alb * (0.34 + 0.8 * dif) * backside + env * alb * 0.45 + floorBounce * alb;
            col = mix(col, col * 0.55, thick);  // the side face is in shade
            if (shiny) {
                vec3 R = reflect(-Lk, n);
                col += vec3(1.0) * pow(max(R.z, 0.0), 40.0) * 0.8;
            }
            c = vec4(min(col, vec3(1.0)) * c.a, c.a);
        }

        c.rgb *= 0.72 + 0.56 * fract(ph * 3.17);

        if (mShape == 4) {
            float grow = 1.0 + mExpand * (1.0 - life);
            m /= grow * grow;  // same mass over a bigger area
        } else if (mShape == 5) {
            m += 0.18 / (1.0 + dot(l, l) * 10.0);  // inverse-square halo
        }

        float rb = length(lf);
        float blob = exp(-rb * rb * 1.6) * 0.85;
        m = mix(m, min(m, blob) + blob * 0.35, endB) * (1.0 - 0.85 * endB);

        float dz = S3.r;
        float dof = clamp(abs(dz) * 0.35, 0.0, 0.6);
        m *= 1.0 - dof * 0.35;
        if (dz > 0.0) c.rgb *= 1.0 - clamp(dz * 0.18, 0.0, 0.45);

        m *= smoothstep(0.0, 0.3, life) / (1.0 + blurLen * 0.3);
        if (m <= 0.001) continue;

        bool isFront = dz < -0.05;  // flying at the camera: it passes in front of the body
        if (emissive > 0.0) {
            if (isFront)
                glowF += c.rgb * m * emissive;
            else
                glowB += c.rgb * m * emissive;
            c *= 1.0 - emissive;
        }
        c *= m;
        if (isFront)
            front = c + front * (1.0 - c.a);
        else
            back = c + back * (1.0 - c.a);
    }

    vec4 gB = vec4(glowB, clamp(max(glowB.r, max(glowB.g, glowB.b)), 0.0, 1.0));
    vec4 gF = vec4(glowF, clamp(max(glowF.r, max(glowF.g, glowF.b)), 0.0, 1.0));
    vec4 behind = back + gB * (1.0 - back.a);
    behind = behind + vec4(0.0, 0.0, 0.0, floorShadow) * (1.0 - behind.a);
    vec4 res = f + behind * (1.0 - f.a);
    vec4 infront = front + gF * (1.0 - front.a);
    vec4 o = infront + res * (1.0 - infront.a);
    o.a = clamp(o.a, 0.0, 1.0);
    fragColor = vec4(clamp(o.rgb, vec3(0.0), vec3(o.a)), o.a);
}
