
// Main-pass entry. Prepares the lookup coordinate, runs the effect (its own main,
// renamed fxMainQel by the composer) and applies the engine's shared finishing steps.
// Each feature is removed by the preprocessor when its switch is 0.
void main()
{
    vec2 uv0 = i_uv / maxUV;
    fxUV = i_uv;
    fxUV0 = i_uv;

#if defined(FX_QUIET_EXIT)
    // Where the engine's quiet map shows that no lookup within reach of this pixel can
    // find the figure, the effect would draw exactly transparent: it is not run, and the
    // inertia reads are not made.
    ivec2 quietSize = textureSize(quietField, 0);
    ivec2 quietTexel = min(ivec2(clamp(uv0, 0.0, 1.0) * vec2(quietSize)), quietSize - 1);
    if (fxQuietOn > 0.5 && texelFetch(quietField, quietTexel, 0).r < 0.5) {
#if defined(FX_TRIP_COUNTS)
        fragColor = vec4(0.0, 0.0, 0.0, 1.0);  // the pass ran, the effect did not
#else
        fragColor = vec4(0.0);
#endif
    } else {
#endif
#if FX_GENERIC_INERTIA
    if (Inertia > 0.0) {
        vec2 Dm;
        if (fxInertiaPre > 0.5) {
            // Large outputs: the engine has already low-passed this frame's displacement.
            Dm = texture(inertiaField, clamp(uv0, 0.0, 1.0)).rg;
        } else {
            // Nine golden-angle taps, round in pixels; the centre counts twice.
            // The guard on the width only matters for a zero-sized target.
            float aspectInv = resolution.y / max(resolution.x, 1.0);
            Dm = vec2(0.0);
            for (int k = 0; k < 9; ++k) {
                float angle = 2.39996 * float(k);
                float radius = k == 0 ? 0.0 : 0.04 * sqrt(float(k) / 8.0);
                vec2 offset = vec2(cos(angle) * radius * aspectInv, sin(angle) * radius);
                Dm += (k == 0 ? 2.0 : 1.0) * inertiaD(uv0 + offset);
            }
            Dm /= 10.0;
        }
        float dl = length(Dm);
        // Whatever the field holds, the picture never slides more than this much of it.
        if (dl > INERTIA_SHIFT_LIMIT) Dm *= INERTIA_SHIFT_LIMIT / dl;
        // Dead zone on the unlimited length, so a figure at rest does not jitter.
        Dm *= smoothstep(0.0015, 0.005, dl);
        fxUV = i_uv - Dm * Inertia * maxUV;
    }
#endif

    fxMainQel();
#if defined(FX_QUIET_EXIT)
    }
#endif

    // The trip-count variant hands on the effect's counts as it wrote them (diag/TripCounts.h).
#if !defined(FX_TRIP_COUNTS)
#if FX_MAKE_3D
    // Applied after the effect's own guard and handed on unclamped.
    if (Studio_3D > 0.001) {
        fragColor = make3DPM(fragColor, uv0, 0.9 * Studio_3D, 0.6 * Studio_3D, 0.7 * Studio_3D);
    }
#endif

#if FX_MOTION_REVEAL
    if (Motion_Mode > 0.5 && Motion > 0.001) {
        // The reveal field covers the whole input texture, so it is read at the kit's
        // own coordinate: neither divided by maxUV nor displaced.
        float mv = smoothstep(0.02, 0.5, texture(revealField, i_uv).r);
        fragColor = mix(srcPM(uv0), fragColor, mix(1.0, mv, Motion));
    }
#endif
#endif  // !FX_TRIP_COUNTS

    // FX_BRAND is defined for every main program but no overlay exists in this
    // system: nothing is compiled for it, and the engine binds no brand uniforms.
}
