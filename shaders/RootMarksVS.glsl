// Root marks: one point per cell-table texel and corner. A cell in use (x > 0) has its
// root point in zw, in the main pass's picture space (x scaled by the aspect); its point
// lands on the pre-pass texel that the main pass reads at that root, so that the pre pass
// can be drawn there only. The four corners a hundredth of a texel around the root also
// mark the neighbouring texel wherever another stage's rounding could pick that one.
#version 410 core

uniform sampler2D cellTable;
uniform vec2 resolution;  // the main pass's picture
uniform vec2 preSize;     // the pre-pass target

void main()
{
    int n = gl_VertexID / 4;
    int corner = gl_VertexID - 4 * n;
    ivec2 ts = textureSize(cellTable, 0);
    ivec2 t = ivec2(n % max(ts.x, 1), n / max(ts.x, 1));
    vec4 e = texelFetch(cellTable, t, 0);
    gl_PointSize = 1.0;
    if (!(e.x > 0.0) || t.y >= ts.y) {
        gl_Position = vec4(2.0, 2.0, 2.0, 1.0);  // outside the clip volume: no point
        return;
    }
    vec2 root = vec2(e.z / (resolution.x / max(resolution.y, 1.0)), e.w);
    vec2 offset = vec2(corner == 1 || corner == 3 ? 0.01 : -0.01, corner >= 2 ? 0.01 : -0.01);
    vec2 p = clamp(root, 0.0, 1.0) * preSize + offset;
    ivec2 texel = clamp(ivec2(floor(p)), ivec2(0), ivec2(preSize) - 1);
    // The nearest depth: the pre pass's quad, drawn further, passes only here.
    gl_Position = vec4((vec2(texel) + 0.5) / preSize * 2.0 - 1.0, -1.0, 1.0);
}
