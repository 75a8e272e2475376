// Debris simulation: one fragment per piece (x = 0..95) advances that piece by one
// time step or lets a dead piece respawn on the moving figure's outline. The four
// stages run the same step and each writes one of the four state textures.
#version 410 core

in vec2 uv;
out vec4 fragColor;

uniform sampler2D fxTex;      // the effect's picture of this frame
uniform sampler2D s0Tex;      // pos.xy, vel.xy
uniform sampler2D s1Tex;      // life, grav, ang, spin
uniform sampler2D s2Tex;      // size, sd, spawned, lifeS
uniform sampler2D physTex;    // rg: body velocity
uniform sampler2D fieldTex;   // r mask, g soft, b wide, a luma
uniform sampler2D motionTex;  // r: motion history
uniform sampler2D s3Tex;      // z, vz, tilt, tspd

uniform float useMotion;
uniform float mG, mTau, mInherit, mPop, mSpin, mLife, mSizeMin, mSizeMax, mSpawn;
uniform float mDrip, mTurb, mSizeBy, mRest, mFric, mCollide, mFloor;
uniform float dt;
uniform float amount;
uniform float inertia;
uniform float seed;
uniform float stage;
uniform float aspect;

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

float h21(float a, float b) { return h21(vec2(a, b)); }

// Central differences of the wide blur: its slope points into the figure.
vec2 wideGradient(vec2 p) {
    const float e = 0.004;
    return vec2(texture(fieldTex, p + vec2(e, 0.0)).b - texture(fieldTex, p - vec2(e, 0.0)).b,
                texture(fieldTex, p + vec2(0.0, e)).b - texture(fieldTex, p - vec2(0.0, e)).b);
}

void main() {
    int idx = int(gl_FragCoord.x);
    float i = float(idx);
    vec4 S0 = texelFetch(s0Tex, ivec2(idx, 0), 0);
    vec4 S1 = texelFetch(s1Tex, ivec2(idx, 0), 0);
    vec4 S2 = texelFetch(s2Tex, ivec2(idx, 0), 0);
    vec4 S3 = texelFetch(s3Tex, ivec2(idx, 0), 0);

    vec2 pos = S0.rg;
    vec2 vel = S0.ba;
    float life = S1.r;
    float grav = S1.g;
    float ang = S1.b;
    float spin = S1.a;
    float size = S2.r;
    float sd = S2.g;
    float spawned = 0.0;
    float lifeS = S2.a > 0.1 ? S2.a : 1.0;
    float z = S3.r;
    float vz = S3.g;
    float tilt = S3.b;
    float tspd = S3.a;

    if (life > 0.0) {
        // Linear drag solved exactly, so the path does not depend on the frame rate.
        float sizeMid = (mSizeMin + mSizeMax) * 0.5;
        float tau = mTau * clamp(size / max(sizeMid, 0.0001), 0.35, 2.8);
        float k = exp(-dt / tau);
        vec2 gv = vec2(0.0, -grav * tau);
        vec2 vOld = vel;
        vel = gv + (vOld - gv) * k;
        vel += vec2(h21(i, seed) - 0.5, h21(seed, i + 5.0) - 0.5) * mTurb * vec2(1.0 / aspect, 1.0) *
               sqrt(dt) * 4.0;
        // vOld: the turbulence kick moves the piece only from the next frame on.
        pos += gv * dt + (vOld - gv) * tau * (1.0 - k);

        float age = (1.0 - life) * mLife;

        // The body, only for pieces at its depth and not in their first moments
        // (a newborn piece starts inside the outline).
        if (mCollide > 0.0 && age > 0.08 && abs(z) < 0.28) {
            vec4 Fc = texture(fieldTex, pos);
            if (Fc.r > 0.5) {
                vec2 gn = wideGradient(pos);
                vec2 gP = vec2(gn.x / aspect, gn.y);
                float gl = length(gP);
                if (gl > 0.000001) {
                    vec2 n = -gP / gl;
                    vec2 vP = vec2(vel.x * aspect, vel.y);
                    vec2 bP = texture(physTex, pos).rg * 1.6;
                    bP.x *= aspect;
                    vec2 vr = vP - bP;
                    float vn = dot(vr, n);
                    if (vn < 0.0) {
                        vec2 vt = vr - vn * n;
                        float r = mRest * mCollide;
                        float fr = mFric * mCollide;
                        vr = -r * vn * n + vt * (1.0 - fr);
                        spin += (vt.x * n.y - vt.y * n.x) * 40.0 * fr;
                        tspd += abs(vn) * 6.0 * fr;
                        vP = bP + vr;
                        vel = vec2(vP.x / aspect, vP.y);
                    }
                    float pen = max((Fc.g - 0.5) * 0.03, 0.0) + 0.004;
                    pos += vec2(n.x / aspect, n.y) * pen * mCollide;
                }
            }
        }

        if (mFloor > 0.5 && mCollide > 0.0 && grav > 0.05) {
            float fy = 0.03 + size * 0.5;
            if (pos.y < fy) {
                pos.y = fy;
                if (vel.y < 0.0) {
                    vel.y = -vel.y * mRest;
                    if (vel.y < 0.06) vel.y = 0.0;  // settled
                    vel.x *= 1.0 - mFric * 0.7;
                    spin *= 0.4;
                    tspd *= 0.3;
                }
                vel.x *= exp(-dt * 6.0 * mFric);
                // Lying on the floor it settles flat, face up or face down.
                tilt = mix(tilt, floor(tilt / 3.14159 + 0.5) * 3.14159, 0.25);
            }
        }

        if (mCollide > 0.0) {
            if (pos.x < 0.0 && vel.x < 0.0) {
                pos.x = 0.0;
                vel.x = -vel.x * mRest;
            }
            if (pos.x > 1.0 && vel.x > 0.0) {
                pos.x = 1.0;
                vel.x = -vel.x * mRest;
            }
        }

        vz *= k;
        z = clamp(z + vz * dt, -1.1, 3.0);
        ang += spin * dt;
        spin *= exp(-dt / 1.5);
        tilt += tspd * dt;
        tspd *= exp(-dt / 2.0);

        life -= dt / (mLife * lifeS);

        if (pos.x < -0.2 || pos.x > 1.2 || pos.y < -0.2 || pos.y > 1.35) life = 0.0;
    } else if (h21(i, seed) < min(amount * 0.6 * mSpawn, 0.95)) {
        for (int j = 0; j < 24; ++j) {
            float fj = float(j);
            // Hash arguments with a product and a sum: precise, so that they are never fused.
            precise float ax = i * 1.37 + fj;
            precise float ay = fj * 2.11 + i;
            precise float by = seed * 1.7 + 3.0;
            vec2 c = vec2(h21(ax, seed * 1.1), h21(ay, by));
            vec2 bv = texture(physTex, c).rg * 1.6;
            float spd = length(bv * vec2(aspect, 1.0));
            float edge = 1.0 - abs(texture(fieldTex, c).b - 0.5) * 2.0;
            float mot = useMotion > 0.5 ? texture(motionTex, c).r : 1.0;
            if (edge < 0.35 || mot < 0.3 || texture(fxTex, c).a < 0.6) continue;

            vec2 gn = wideGradient(c);
            float gl = length(gn);
            vec2 nout = gl > 0.00001 ? -gn / gl : vec2(0.0);

            // A still body sheds only drips, from its underside.
            bool drip = mDrip > 0.0 && nout.y < -0.55 && spd < 0.15;
            if (spd < 0.15 && !drip) continue;
            if (drip && h21(i + 3.0, seed * 2.3) > 0.25) continue;

            vec4 hh = vec4(h21(i, seed + 7.0), h21(i + 9.0, seed), h21(seed, i * 3.0), h21(seed * 0.7, i + 11.0));
            float strong = smoothstep(0.15, 1.2, spd);

            pos = c;
            z = 0.0;
            life = 1.0;
            ang = 0.0;
            tilt = 0.0;

            vec2 B = bv * mInherit * inertia;
            if (drip) {
                vel = vec2(0.0, -0.05);
                vz = 0.0;
            } else {
                vel = B + nout * (mPop * (0.6 + 0.8 * hh.z) * (0.5 + strong)) * vec2(1.0 / aspect, 1.0) * inertia +
                      vec2(hh.x - 0.5, hh.y - 0.5) * vec2(0.14 / aspect, 0.14) * (0.5 + strong);
                vz = (hh.w - 0.5) * 2.0 * (mPop * 1.8 + 0.15) * (0.4 + strong) * inertia;
            }

            grav = (mG >= 0.0 && mG < 0.5) ? 0.02 + 0.12 * hh.x : mG * (0.8 + 0.4 * hh.x);
            spin = (hh.y - 0.5) * 2.0 * mSpin * (0.5 + strong);
            tspd = (hh.z - 0.5) * 2.0 * (mSpin * 1.2 + 0.4) * (0.4 + strong);

            float sMid = (mSizeMin + mSizeMax) * 0.5;
            float target = mSizeBy >= 0.0 ? mSizeMax : mSizeMin;
            size = mix(sMid, target, strong * abs(mSizeBy)) * (0.65 + 0.7 * hh.z);
            size *= exp((hh.w - 0.5) * 1.9);  // wide log-normal spread: dust and a few big chunks
            size = clamp(size, mSizeMin * 0.4, mSizeMax * 2.0);

            // Light pieces are flung harder, heavy ones lag behind the body.
            float massK = clamp(size / max(sMid, 0.0001), 0.4, 2.5);
            if (!drip) vel = (vel - B) / sqrt(massK) + B * (0.7 + 0.6 * fract(hh.y * 5.3));

            lifeS = 0.6 + 0.8 * fract(hh.x * 7.31 + hh.w);
            sd = hh.x * 97.0;
            spawned = 1.0;
            break;
        }
    }

    if (stage < 0.5)
        fragColor = vec4(pos, vel);
    else if (stage < 1.5)
        fragColor = vec4(max(life, 0.0), grav, ang, spin);
    else if (stage < 2.5)
        fragColor = vec4(size, sd, spawned, lifeS);
    else
        fragColor = vec4(z, vz, tilt, tspd);
}
