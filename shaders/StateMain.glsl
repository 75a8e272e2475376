
// State-pass entry: the effect's memory, never negative and inside the finite range
// of the half-float state target.
void main()
{
    fragColor = clamp(fxState(i_uv / maxUV), 0.0, 65000.0);
}
