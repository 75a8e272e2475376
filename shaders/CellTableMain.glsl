
// Cell-table entry: one texel of the effect's per-cell table, written in full float
// so that the main pass reads back exactly what was computed here.
void main()
{
    fragColor = fxCellTable(ivec2(gl_FragCoord.xy));
}
