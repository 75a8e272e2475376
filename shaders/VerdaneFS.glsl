
// Verdane: leaves and blossoms grown over the keyed figure on frame-fixed grids,
// with an ink sketch of the figure's edges. All randomness comes from the integer
// cell index, so a grown leaf keeps its shape, colour and direction frame to frame.

// Six palettes of eight colours, 0xRRGGBB: leaf dark, leaf mid, leaf light,
// leaf accent, flower 1, flower 2, flower 3, ink.
const int FO[48] = int[48](
    0x353413, 0x4b4f2b, 0x6d753b, 0x9e973e, 0xc78228, 0xf2a73c, 0xcfc46f, 0x0d0d05,  // Olive
    0x16240a, 0x34501a, 0x5f7f2a, 0x8a9a36, 0xffc81f, 0xff7a14, 0xfff0d8, 0x050803,  // Spring
    0x4a1a05, 0xa8420f, 0xe08a1f, 0xc9a227, 0xffe066, 0xd4145a, 0xfff4e0, 0x1a0a02,  // Autumn
    0x0a3320, 0x137a4a, 0x3fcf7a, 0x8fe06a, 0xff3d8a, 0xffd21f, 0xffffff, 0x04120a,  // Tropical
    0x2a3f55, 0x6f8fae, 0xc8dcf0, 0xe8f4ff, 0xffffff, 0xa8d8ff, 0xfff0f8, 0x0a1420,  // Frost
    0x061a10, 0x00c46a, 0x7cff4f, 0x00ffd5, 0xff2bd6, 0xfff200, 0x00e5ff, 0x000000   // Neon Jungle
);

// Both indices are clamped: no parameter value can read outside the table.
int fo(int p, int i) { return FO[clamp(p, 0, 5) * 8 + clamp(i, 0, 7)]; }

// One palette's eight colours, read from the table once per pixel. They are kept as their
// 0xRRGGBB codes, the same for every pixel of a draw, and made colours (hex) where they
// are used: held as 24 floats through the whole program they took registers from every
// pixel's own values.
struct Colours {
    int leafDark, leafMid, leafLight, leafAccent, flower1, flower2, flower3, ink;
};

Colours colours(int p) {
    return Colours(fo(p, 0), fo(p, 1), fo(p, 2), fo(p, 3), fo(p, 4), fo(p, 5), fo(p, 6), fo(p, 7));
}

// Colour i (4 to 7, as fo clamps it) of the flower end of the palette.
vec3 flowerColour(Colours pc, int i) {
    return hex(i <= 4 ? pc.flower1 : i == 5 ? pc.flower2 : i == 6 ? pc.flower3 : pc.ink);
}

// q is in the leaf's frame: x from base to tip, y across. Returns premultiplied RGBA.
vec4 leafAt(vec2 q, float L, vec3 h, Colours pc, float px) {
    float u = q.x / L;
    if (u < 0.0 || u > 1.0) return vec4(0.0);
    float v = q.y / L;
    float av = abs(v);
    float W = 0.22 + 0.14 * h.x;
    if (av >= W + 1.5 * px / L) return vec4(0.0);
    // Pointed outline, zero at base and tip, widest a little before the middle.
    float halfw = W * pow(sin(PI * u), 0.75) * (1.0 - 0.25 * u);
    float aa = 1.5 * px / L;
    float cov = 1.0 - smoothstep(halfw - aa, halfw + aa, av);
    if (cov <= 0.0) return vec4(0.0);

    vec3 base = mix(hex(pc.leafDark), hex(pc.leafMid), h.y);
    base = mix(base, hex(h.z < 0.5 ? pc.leafLight : pc.leafAccent), 0.6 * smoothstep(0.3, 1.0, h.z));
    float side = v > 0.0 ? 0.82 : 1.0;
    float rib = 1.0 - smoothstep(0.0, 0.012 + aa, av);
    float vein = 0.25 * smoothstep(0.75, 1.0, sin(16.0 * u - 4.0 * av / max(halfw, 0.001)));
    // With halfw 0 at base and tip the safe smoothstep's equal edges give a step, not a NaN.
    vec3 col = base * side * (0.6 + 0.4 * sin(PI * u)) * (0.8 + 0.2 * smoothstep(0.0, halfw, av));
    col = mix(col, hex(pc.leafLight), 0.55 * rib + 0.4 * vein);
    // Dark edge: exists only inside the anti-aliased rim, since cov is 0 beyond it.
    float sh = 1.0 - smoothstep(halfw, halfw + 0.08, av);
    return over(vec4(col * cov, cov), vec4(0.0, 0.0, 0.0, 0.4 * sh * (1.0 - cov)));
}

// q is the offset from the blossom's centre, not turned. Returns premultiplied RGBA.
vec4 blossom(vec2 q, float R, vec3 h, Colours pc, float px) {
    float r = length(q) / R;
    if (r > 1.1) return vec4(0.0);
    float a = atan(q.y, q.x) + 6.3 * h.x;
    float n = h.y < 0.5 ? 5.0 : 8.0;
    float e = mix(0.45, 1.0, pow(max(cos((fract(a / TAU * n) - 0.5) * PI), 0.0), 0.6));
    float aa = 1.5 * px / R;
    float cov = 1.0 - smoothstep(e - aa, e + aa, r);
    vec3 col = flowerColour(pc, 4 + int(3.0 * h.z)) * (0.65 + 0.35 * r);
    float cen = 1.0 - smoothstep(0.24 - aa, 0.24 + aa, r);
    col = mix(col, mix(hex(pc.flower2), hex(pc.ink), 0.35), cen);
    return vec4(col * cov, cov);
}

float leafCell(int layer) {
    if (layer == 0) return Leaf_Size;
    if (layer == 1) return Leaf_Size * LAYER_CELL_1;
    if (layer == 2) return Leaf_Size * LAYER_CELL_2;
    return Leaf_Size * LAYER_CELL_3;
}

// Root point of a cell in P space, between 0.2 and 0.8 of the cell on each axis.
// The hash inputs and the root are computed in their written order (precise), so the
// pre-pass and the main pass, and every driver, place each root at the same point.
vec2 cellSeedInput(vec2 id, int layer) {
    precise vec2 s = id + 23.7 * float(layer);
    return s;
}

vec2 cellShapeInput(vec2 id, int layer) {
    precise vec2 s = 1.9 * id;
    s = s + 3.1 * float(layer);
    s = s + 8.0;
    return s;
}

vec2 cellRoot(vec2 id, vec3 h, float cell) {
    precise vec2 c = id + 0.2;
    c = c + 0.6 * h.xy;
    c = c * cell;
    return c;
}

vec2 leafSeed(vec2 id, int layer, float cell) {
    return cellRoot(id, hash32(cellSeedInput(id, layer)), cell);
}

// Direction away from the figure at a root point, in uv units without aspect
// correction. A zero gradient gives 0 through the safe atan: the leaf points right.
float leafAngle(vec2 c) {
    vec2 g = fieldGrad(toUV(c), 2);
    return atan(-g.y, -g.x);
}

// Per-cell directions of the three leaf layers, taken at the cell's root point so
// that every texel of a cell holds the same values.
vec4 fxPre(vec2 uv) {
    vec2 P = toP(uv);
    vec4 o = vec4(0.0);
    for (int layer = 0; layer < 3; ++layer) {
        float cell = leafCell(layer);
        o[layer] = leafAngle(leafSeed(floor(P / cell), layer, cell));
    }
    return o;
}

// A present cell's size: its leaf's length or its blossom's radius.
float leafLength(float cell, vec3 h2, float pres) { return cell * (0.85 + 0.5 * h2.z) * mix(0.6, 1.0, pres); }

float blossomRadius(float cell, vec3 h2, float pres) { return cell * (0.18 + 0.12 * h2.z) * mix(0.6, 1.0, pres); }

// A cell's presence at its root point c: 0 where the density leaves the cell empty.
float cellPresence(vec2 c, vec3 h2, int layer) {
    float dens = layer == 3 ? Flowers : Density;
    float pres = 0.0;
    if (!(h2.x > dens)) {
        vec4 fc = field(toUV(c));
        float inside = smoothstep(0.35, 0.6, fc.r);
        float s = h2.y <= Spill ? 1.0 : 0.0;
        float spill = smoothstep(0.03, 0.3, fc.g) * s * (1.0 - inside);
        // Presence scales the size, never the opacity.
        pres = max(inside, 0.8 * spill);
    }
    return pres;
}

// A root point outside the visible picture, where the pre-pass holds no direction.
bool rootOutside(vec2 c) {
    vec2 cu = toUV(c);
    return cu.x < 0.0 || cu.x > 1.0 || cu.y < 0.0 || cu.y > 1.0;
}

// The cell table: each layer has a band of rows, and a cell id (x, y) lives in the texel
// (x mod W, y mod the band's rows) of its band, W being the table's width; it holds the
// cell's extent (its leaf's length or its blossom's radius, 0 where the density leaves the
// cell empty), the direction of a leaf whose root lies outside the picture (the pre-pass
// holds the others) and its root point: what the main pass would otherwise compute or read
// from the fields for every cell of every pixel. The engine draws the pre-pass only at the
// texels of the roots in use. The effect sizes the bands for 1.1 picture heights of the
// layer's cells and the table for 1.1 picture widths of the finest cells, each with a
// margin: no two cells a lookup can reach share a texel, whatever the wind and the lag do
// within the offered ranges. Where that cannot hold, the engine says the layout is cut and
// builds this program with FX_CELL_TABLE_CUT (see cellAt).
int tableBandStart(int layer) { return int(cellBandStart[layer]); }
int tableBandRows(int layer) { return max(int(cellBandRows[layer]), 1); }

// A cell's table entry: its extent, outside direction and root.
vec4 cellEntry(vec2 id, int layer, float cell) {
    vec3 h = hash32(cellSeedInput(id, layer));
    vec3 h2 = hash32(cellShapeInput(id, layer));
    // Same root point as leafSeed, which the pre-pass uses, and as the main pass's.
    vec2 c = cellRoot(id, h, cell);
    float pres = cellPresence(c, h2, layer);
    if (pres < 0.01) return vec4(0.0, 0.0, c);
    if (layer == 3) return vec4(blossomRadius(cell, h2, pres), 0.0, c);
    return vec4(leafLength(cell, h2, pres), rootOutside(c) ? leafAngle(c) : 0.0, c);
}

// The table pass: which cell a texel holds (the one among the ids a lookup can reach, which
// start at most 0.05 of the picture before its edge), its extent, outside direction and root.
vec4 fxCellTable(ivec2 t) {
    // Written without a loop: the software driver keeps memory for each program it compiles
    // with a data-dependent loop here, and instances come and go.
    int layer = t.y >= tableBandStart(3) ? 3 : t.y >= tableBandStart(2) ? 2 : t.y >= tableBandStart(1) ? 1 : 0;
    float cell = leafCell(layer);
    if (t.y - tableBandStart(layer) >= tableBandRows(layer)) return vec4(0.0);
    vec2 slots = vec2(cellTableSize.x, float(tableBandRows(layer)));
    vec2 slot = vec2(float(t.x), float(t.y - tableBandStart(layer)));
    vec2 lo = floor(vec2(-0.05 * ASPECT(), -0.05) / cell) - 2.0;
    return cellEntry(lo + mod(slot - lo, slots), layer, cell);
}

// A leaf's direction from its table texel e: the pre-pass's at the root's texel, or the
// table's own for a root outside the picture.
float cellAngle(vec4 e, int layer) {
    return rootOutside(e.zw) ? e.y : preCell(toUV(e.zw))[layer];
}

// A cell's texel in the table.
ivec2 cellTexel(vec2 id, int layer) {
    ivec2 slots = ivec2(textureSize(cellTable, 0).x, tableBandRows(layer));
    ivec2 slot = clamp(ivec2(mod(id, vec2(slots))), ivec2(0), slots - 1);
    return ivec2(slot.x, tableBandStart(layer) + slot.y);
}

#if defined(FX_CELL_TABLE_CUT)
// The engine builds this variant of the program for a layout it had to cut: a strip with
// more cells than the widest table has columns, a Leaf_Size below the table's smallest, or
// an Inertia that carries lookups past the table's margin. A root lies inside its own cell,
// so a texel whose root does not belongs to another cell, and the entry is then computed
// here as the table pass does. Only an extent of 0 is empty: below a Leaf_Size of 0 (a host
// may send one) the extents are negative, and those leaves and blossoms are drawn.
vec4 cellAt(ivec2 t, vec2 id, int layer, float cell) {
    vec4 e = texelFetch(cellTable, t, 0);
    return floor(e.zw / cell) == id ? e : cellEntry(id, layer, cell);
}
bool cellEmpty(float extent) { return extent == 0.0; }
#else
// Where the layout is whole, every cell a lookup reaches has its own texel.
vec4 cellAt(ivec2 t, vec2 id, int layer, float cell) { return texelFetch(cellTable, t, 0); }
bool cellEmpty(float extent) { return !(extent > 0.0); }
#endif
vec4 cellAt(vec2 id, int layer, float cell) { return cellAt(cellTexel(id, layer), id, layer, cell); }

// The nine cells around id0, row by row from the lower left.
vec2 neighbourCell(vec2 id0, int k) { return id0 + vec2(float(k % 3 - 1), float(k / 3 - 1)); }

// Whether the cell of table entry e can reach P. A leaf reaches 1.1 times its length from
// its root. For the blossoms it is a margin over blossom's own test, which decides; that
// test never leaves out a blossom of negative radius. `blossoms` is a constant at each call,
// so each walk keeps only its own test.
bool cellReaches(vec2 P, vec4 e, bool blossoms) {
    float Ll = e.x;
    if (cellEmpty(Ll)) return false;
    vec2 d = P - e.zw;
    if (!blossoms) return !(dot(d, d) > 1.21 * Ll * Ll);
    return !(Ll > 0.0 && length(d) > 1.1001 * Ll);
}

// Bit k of a layer's walk for neighbour (ox, oy), k = 3 oy + ox, of the texel in column
// cols[ox] and row rows[oy]. The walk calls it with constant offsets, so every index folds.
uint reachBit(vec2 P, vec2 id0, ivec3 cols, ivec3 rows, int ox, int oy, int layer, float cell, bool blossoms) {
    int k = 3 * oy + ox;
    vec4 e = cellAt(ivec2(cols[ox], rows[oy]), neighbourCell(id0, k), layer, cell);
    return cellReaches(P, e, blossoms) ? 1u << uint(k) : 0u;
}

// Which of the nine cells of a layer around id0 can reach P: bit k for neighbour k.
uint cellsInReach(vec2 P, vec2 id0, int layer, float cell, bool blossoms) {
    // The nine texels from three columns and three rows, each found as cellTexel finds it
    // (the same mod and clamp of the same id), instead of from nine ids: the band and the
    // slots are the layer's, and a neighbour's column depends only on its x, its row on its y.
    ivec2 slots = ivec2(textureSize(cellTable, 0).x, tableBandRows(layer));
    int start = tableBandStart(layer);
    ivec2 lo = clamp(ivec2(mod(id0 + vec2(-1.0), vec2(slots))), ivec2(0), slots - 1);
    ivec2 mid = clamp(ivec2(mod(id0 + vec2(0.0), vec2(slots))), ivec2(0), slots - 1);
    ivec2 hi = clamp(ivec2(mod(id0 + vec2(1.0), vec2(slots))), ivec2(0), slots - 1);
    ivec3 cols = ivec3(lo.x, mid.x, hi.x);
    ivec3 rows = ivec3(lo.y, mid.y, hi.y) + start;
    // Written out rather than as a loop of nine: the compilers kept the loop, and each trip
    // paid for its counters, the indices into cols and rows and the branches around the
    // test, about as much again as the test itself.
    return reachBit(P, id0, cols, rows, 0, 0, layer, cell, blossoms)
         | reachBit(P, id0, cols, rows, 1, 0, layer, cell, blossoms)
         | reachBit(P, id0, cols, rows, 2, 0, layer, cell, blossoms)
         | reachBit(P, id0, cols, rows, 0, 1, layer, cell, blossoms)
         | reachBit(P, id0, cols, rows, 1, 1, layer, cell, blossoms)
         | reachBit(P, id0, cols, rows, 2, 1, layer, cell, blossoms)
         | reachBit(P, id0, cols, rows, 0, 2, layer, cell, blossoms)
         | reachBit(P, id0, cols, rows, 1, 2, layer, cell, blossoms)
         | reachBit(P, id0, cols, rows, 2, 2, layer, cell, blossoms);
}

#if defined(FX_TRIP_COUNTS)
// The trip-count variant, which the engine builds for the FX_TRIP_COUNTS diagnostic
// (diag/TripCounts.h reads it back): instead of its colour a pixel tells how far it got
// and how often each loop ran, as whole numbers over 255, exact in any target of 8 bits a
// channel or more. Red: the leaves drawn in layers 0 and 1 (low and high four bits); green:
// layer 2 and the blossoms; blue: 1 the effect ran, + 2 past the quiet exit, + 4 the ink
// block ran; alpha: 255, the pass ran here. A layer draws at most nine cells.
vec4 tripCode(int leaves0, int leaves1, int leaves2, int blossoms, bool pastQuiet, bool ink) {
    int flags = 1 + (pastQuiet ? 2 : 0) + (ink ? 4 : 0);
    return vec4(float(leaves0 + 16 * leaves1), float(leaves2 + 16 * blossoms), float(flags), 255.0) / 255.0;
}
#endif

void natureMain() {
    vec2 uv = i_uv / maxUV;
    vec2 P = toP(uv);
    float px = PX();
    Colours pc = colours(int(Palette + 0.5));

    vec4 F = field(uv);
    float body = maskAt(uv);
    // Far from the figure: exactly transparent, after two reads.
    if (F.b < QUIET_THRESHOLD && body < QUIET_THRESHOLD) {
#if defined(FX_TRIP_COUNTS)
        fragColor = tripCode(0, 0, 0, 0, false, false);
#else
        fragColor = vec4(0.0);
#endif
        return;
    }
#if defined(FX_TRIP_COUNTS)
    int tripLeaves[3] = int[3](0, 0, 0);
    int tripBlossoms = 0;
    bool tripInk = false;
#endif

    // The figure becomes a dark leaf-coloured silhouette that keeps its shading.
    vec3 src = srcRGB(uv);
    vec4 res = outPM(mix(src, hex(pc.leafDark) * (0.3 + luma(src)), 0.85), body);

    float sway = 0.12 * Sway * sin(1.3 * Sway_Speed * time);

    // Layers 0-2 are leaves, 3 the blossoms; later elements go over earlier ones. Each
    // cell's extent (0 where the density leaves it empty) and root point come from the cell
    // table, a leaf's direction from the pre-pass at its root. A layer first finds which of
    // its nine cells can reach this pixel and then draws only those, in the same order: a
    // driver that runs every branch for the whole group of pixels then shapes a few cells
    // instead of nine.
    for (int layer = 0; layer < 3; ++layer) {
        float cell = leafCell(layer);
        vec2 id0 = floor(P / cell);
        uint reach = cellsInReach(P, id0, layer, cell, false);
#if defined(FX_TRIP_COUNTS)
        tripLeaves[layer] = bitCount(reach);
#endif
        while (reach != 0u) {
            int k = findLSB(reach);
            reach &= reach - 1u;
            vec2 id = neighbourCell(id0, k);
            vec4 e = cellAt(id, layer, cell);
            vec3 h = hash32(cellSeedInput(id, layer));
            vec3 h2 = hash32(cellShapeInput(id, layer));
            float ang = 0.5 * cellAngle(e, layer) + 4.0 * (h.z - 0.5) - 0.3 + sway * (h.x - 0.3);
            vec2 q = rot2(-ang) * (P - e.zw);
            res = over(leafAt(q, e.x, h2, pc, px), res);
        }
    }
    {
        const int layer = 3;
        float cell = leafCell(layer);
        vec2 id0 = floor(P / cell);
        uint reach = cellsInReach(P, id0, layer, cell, true);
#if defined(FX_TRIP_COUNTS)
        tripBlossoms = bitCount(reach);
#endif
        while (reach != 0u) {
            int k = findLSB(reach);
            reach &= reach - 1u;
            vec2 id = neighbourCell(id0, k);
            vec4 e = cellAt(id, layer, cell);
            res = over(blossom(P - e.zw, e.x, hash32(cellShapeInput(id, layer)), pc, px), res);
        }
    }

    // Ink sketch: Sobel of the input's luma over the eight neighbours, figure only.
    if (Ink > 0.0 && body > 0.01) {
#if defined(FX_TRIP_COUNTS)
        tripInk = true;
#endif
        vec2 o = 1.5 / resolution;
        float tl = luma(srcRGB(uv + vec2(-o.x, o.y)));
        float tc = luma(srcRGB(uv + vec2(0.0, o.y)));
        float tr = luma(srcRGB(uv + vec2(o.x, o.y)));
        float ml = luma(srcRGB(uv + vec2(-o.x, 0.0)));
        float mr = luma(srcRGB(uv + vec2(o.x, 0.0)));
        float bl = luma(srcRGB(uv + vec2(-o.x, -o.y)));
        float bc = luma(srcRGB(uv + vec2(0.0, -o.y)));
        float br = luma(srcRGB(uv + vec2(o.x, -o.y)));
        float gx = (tr + 2.0 * mr + br) - (tl + 2.0 * ml + bl);
        float gy = (tl + 2.0 * tc + tr) - (bl + 2.0 * bc + br);
        float ink = smoothstep(0.18, 0.45, length(vec2(gx, gy))) * Ink * body;
        res = over(vec4(hex(pc.ink) * ink, ink), res);
    }

#if defined(FX_TRIP_COUNTS)
    fragColor = tripCode(tripLeaves[0], tripLeaves[1], tripLeaves[2], tripBlossoms, true, tripInk);
#else
    fragColor = safePM(vol3DPM(res, uv, Volume_3D));
#endif
}

// The effect's entry: a wind that grows from nothing at the bottom edge to full at
// the top, then the picture itself.
void main() {
    vec2 u0 = fxUV / maxUV;
    fxUV.x += (WIND_SWAY * sin(1.3 * time + 5.0 * u0.y) + WIND_RIPPLE * sin(3.1 * time + 30.0 * u0.x)) * u0.y * maxUV.x;
    natureMain();
}
