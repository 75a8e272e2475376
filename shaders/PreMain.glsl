
// Pre-pass entry: the effect's per-cell data, kept inside the finite range of the
// half-float target it is written to.
void main()
{
    fragColor = clamp(fxPre(i_uv / maxUV), -65000.0, 65000.0);
}
