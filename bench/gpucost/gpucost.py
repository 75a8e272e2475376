#!/usr/bin/env python3
"""What a frame costs on real GPUs, estimated from their compilers: each configuration of the
effect is rendered on the built-in dancer at 1920x1080 with its passes and loops counted
(bench/counts.py), every program it drew is compiled for AMD (amd.py: RADV for polaris10,
navi21 and vangogh) and for Intel (intel-stats.sh: iris for Gen9 and Gen12 on the DRM shim,
where ./run intel-shim could build it), and a model turns instructions and counts into
milliseconds per frame on three GPUs.

    bench/gpucost/gpucost.py [--build DIR] [--out FILE.md] [--frames N] [--skip K]
                             [--counts FILE.json] [--before BUILD]

The model (docs/developing.md, "What a frame costs on a GPU") is ALU-bound: a pass costs the
instructions its waves (AMD: 64 pixels, 8 x 8) or threads (Intel: SIMD16 4 x 4, SIMD8 4 x 2)
execute, a block running each loop as often as its longest lane needs, and a GPU retires
them at its model's rate. Memory, latency, occupancy and the host's own work are left out.
Written: FILE.md (default out/gpucost.md), whose last line is
    gpucost: worst <configuration> <ms> ms at 1920x1080 on the 8-CU model; default <ms> ms
and its working folder beside it (out/gpucost/: counts, programs, the compilers' reports).
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.dont_write_bytecode = True

SIZE = "1920x1080"

# The GPUs of the model. AMD: a CU retires one wave-64 instruction a cycle (GCN's four SIMD16
# take four cycles each for one; RDNA's two SIMD32 take two). Intel Gen9: an EU's two SIMD4
# ALUs retire eight lanes a cycle of SIMD16 code; SIMD8 code runs at about half that rate
# (too few threads in flight to hide latency, no co-issue), which is why a program kept at
# SIMD8 only is dear there.
MODELS = [
    {"key": "card", "name": "RDNA2 card: 28 CUs at 2.4 GHz", "vendor": "amd", "family": "navi21",
     "units": 28, "ghz": 2.4},
    {"key": "apu", "name": "RDNA2 APU: 8 CUs at 2 GHz", "vendor": "amd", "family": "vangogh",
     "units": 8, "ghz": 2.0},
    {"key": "gen9", "name": "Intel Gen9 GT2: 24 EUs at 1.1 GHz", "vendor": "intel", "platform": "kbl",
     "units": 24, "ghz": 1.1},
]
INTEL_LANES_PER_CYCLE = {"SIMD32": 8.0, "SIMD16": 8.0, "SIMD8": 4.0}
INTEL_BLOCK = {"SIMD32": "8x4", "SIMD16": "4x4", "SIMD8": "4x2"}
INTEL_WIDTH = {"SIMD32": 32, "SIMD16": 16, "SIMD8": 8}

MAIN_SLUG = "main-pass-entry"
COMPOSITOR_SLUG = "debris-compositor"
BIN_SLUG = "debris-tile-lists"
# Loops whose trip counts their shaders fix, outermost in program order: the tile lists and the
# debris simulation walk the pieces (DebrisBinFS, DebrisSimFS), the physics pass its 5 x 5
# window and 8 neighbours (PhysFS).
FIXED_TRIPS = {"debris-tile-lists": [96], "debris-simulation": [24], "where-the-physics-pass": [25, 8]}
# Material "Auto" draws the row of Leaf Paper (plugin/Verdane.cpp).
AUTO_MATERIAL = "Leaf Paper"


def say(message):
    print("gpucost: %s" % message, file=sys.stderr)


def slug(name):
    return re.sub(r"[^a-z0-9]+", "-", name.lower()).strip("-")


def run(cmd, **kw):
    return subprocess.run(cmd, text=True, **kw)


# --- the compilers' reports ---------------------------------------------------------------

def amd_report(build, programs_dir, out_dir):
    """amd.py on a dump: {slug: {family: result}} (result: fragment stats and loops)."""
    r = run([sys.executable, os.path.join(HERE, "amd.py"), "--build", build, "--programs", programs_dir,
             "--out", out_dir], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    path = os.path.join(out_dir, "gpucost.json")
    if not os.path.exists(path):
        sys.exit("gpucost: amd.py wrote no report:\n%s" % r.stderr[-2000:])
    if r.returncode != 0:
        for line in r.stderr.splitlines():
            say(line)
    return {p["slug"]: p["families"] for p in json.load(open(path))["programs"]}


def intel_report(build, platform, programs_dir, out_file):
    """intel-stats.sh on a dump: {slug: fragment line}, or None where the shim is not built."""
    with open(out_file, "w") as f:
        r = run([os.path.join(HERE, "intel-stats.sh"), build, platform, programs_dir], stdout=f,
                stderr=subprocess.PIPE)
    if r.returncode == 3:
        return None
    if r.returncode != 0:
        say("Intel %s: %s" % (platform, (r.stderr.strip().splitlines() or ["failed"])[-1]))
    out = {}
    for line in open(out_file):
        line = line.strip()
        if not line.startswith("{"):
            continue
        j = json.loads(line)
        if j.get("stage") == "fragment":
            out[j["program"]] = j
    return out


def intel_kept(line):
    """The width Intel dispatches a fragment stage at (the widest kept, SIMD32 counted as 16's
    rate) and its instruction count."""
    best = None
    for s in line.get("simd", []):
        if s["width"] in line.get("kept", []) and (best is None or INTEL_WIDTH[s["width"]] > INTEL_WIDTH[best["width"]]):
            best = s
    return best


# --- instructions per block ---------------------------------------------------------------

def tree(loops):
    kids = {i: [] for i in range(len(loops))}
    top = []
    for i, l in enumerate(loops):
        (top if l["parent"] is None else kids[l["parent"]]).append(i)
    return top, kids


def main_shape(loops):
    """The main program's loops as its source has them: the leaf layers' loop (its walk of the
    nine cells written out, and its leaf draws) and the blossoms' draws, the blossoms' walk
    being straight code; or, where a compiler keeps the walks as loops of rows and cells, the
    leaf layers' loop (rows, cells, leaf draws), the blossoms' walk (rows, cells) and their
    draws. Indices into loops, or None where the compiler made something else of them."""
    top, kids = tree(loops)
    if len(top) == 2 and len(kids[top[0]]) == 1 and not kids[top[1]] and not kids[kids[top[0]][0]]:
        return {"layer": top[0], "leaf": kids[top[0]][0], "blossom": top[1]}
    if len(top) != 3:
        return None
    layer, bwalk, bdraw = top
    if len(kids[layer]) != 2 or len(kids[bwalk]) != 1 or kids[bdraw]:
        return None
    wrow, ldraw = kids[layer]
    if len(kids[wrow]) != 1 or kids[ldraw] or kids[kids[bwalk][0]]:
        return None
    return {"layer": layer, "walk_row": wrow, "walk_cell": kids[wrow][0], "leaf": ldraw,
            "bwalk_row": bwalk, "bwalk_cell": kids[bwalk][0], "blossom": bdraw}


def main_block_sum(s, instructions, loops, trips, block, scale=1.0):
    """Instructions the main pass's blocks of one shape execute in a frame, summed: a block
    where no lane got past the effect's quiet exit runs the code before the first loop (an
    upper bound of the exit's path); the others run the straight code, each walk's 3 x 3 cells
    per layer, and each layer's leaves and the blossoms as often as the block's longest lane.
    scale turns AMD's loop bodies into another compiler's (Intel's), by the ratio of the
    programs' sizes. s is the loops' shape (main_shape)."""
    b = trips["blocks"][block]
    active = b["active_per_frame"]
    past = b["max_sum_per_frame"]["past_quiet"]  # blocks with a lane past the quiet exit
    L = lambda k: loops[s[k]]
    if "bwalk_row" in s:
        straight = instructions - scale * (L("layer")["instructions"] + L("bwalk_row")["instructions"] +
                                           L("blossom")["instructions"])
        walk = 3 * L("layer")["own"] + 3 * 3 * (L("walk_row")["own"] + 3 * L("walk_cell")["own"])
        bwalk = 3 * (L("bwalk_row")["own"] + 3 * L("bwalk_cell")["own"])
    else:  # the walks written out: a layer's is in its loop's own part, the blossoms' straight
        straight = instructions - scale * (L("layer")["instructions"] + L("blossom")["instructions"])
        walk = 3 * L("layer")["own"]
        bwalk = 0
    leaves = sum(b["max_sum_per_frame"]["leaves%d" % k] for k in range(3))
    blossoms = b["max_sum_per_frame"]["blossoms"]
    before_loops = scale * loops[s["layer"]]["start"]
    return ((active - past) * before_loops + past * (straight + scale * (walk + bwalk)) +
            scale * (leaves * L("leaf")["own"] + blossoms * L("blossom")["own"]))


def compositor_block_sum(instructions, loops, debris, block, pixels, scale=1.0):
    """The debris compositor's blocks: every block walks its tile's list of pieces (all 96
    without the tile lists); a piece costs its whole body where a lane of the block is within
    its reach, the loop's shortest trip where none is. The pieces a block's lanes reach are
    bounded by its tile's list (the lists are conservative): the estimate is an upper bound."""
    blocks = pixels / (int(block.split("x")[0]) * int(block.split("x")[1]))
    loop = loops[0]
    straight = instructions - scale * loop["instructions"]
    walked = debris["walked_per_block"] * blocks
    listed = debris["listed_per_block"] * blocks
    body, skip = scale * loop["instructions"], scale * loop["shortest"]
    return blocks * straight + (walked - listed) * skip + listed * body


def pass_cost(p, loops, instructions, trips, debris, block, lanes, scale):
    """Block-instructions of one pass in a frame, for blocks of `lanes` pixels."""
    if p["slug"] == MAIN_SLUG and trips is not None:
        shape = main_shape(loops)
        if shape is not None:
            return main_block_sum(shape, instructions, loops, trips, block, scale)
        say("the main program's loops are not the ones the model knows: its walks and draws are "
            "counted once (see main_shape)")
    if p["slug"] == COMPOSITOR_SLUG and debris is not None and loops:
        return compositor_block_sum(instructions, loops, debris, block, p["samples_passed_per_frame"], scale)
    # Other passes: dense quads; the loops whose trips are fixed in their source counted so
    # often, the others (the quiet map's windows, a few texels) once.
    per_block = instructions
    top = [l for l in loops if l["parent"] is None] if loops else []
    trips = FIXED_TRIPS.get(p["slug"])
    if trips and len(trips) == len(top):
        per_block += sum((n - 1) * scale * l["instructions"] for n, l in zip(trips, top))
    return p["samples_passed_per_frame"] / lanes * per_block


def debris_walk(conf, tiles):
    """What the compositor's blocks walk: with the tile lists each block its tile's list, all of
    whose pieces are charged in full; without (the speed-up off, as before it) all 96, of which
    the listed ones are charged in full and the rest a skipped trip."""
    t = conf.get("tile_lists")
    if not t:
        return None
    listed = t["listed_per_block"]
    return {"walked_per_block": listed if tiles else 96.0, "listed_per_block": listed}


def configuration_cost(conf, amd, intel, model, tiles=True):
    """(ms, [(pass, ms)]) of one configuration on one model."""
    debris = debris_walk(conf, tiles)
    rows = []
    total = 0.0
    for p in conf["passes"]:
        name = p["slug"]
        if name == BIN_SLUG and not tiles:
            continue  # without the lists their pass is not drawn
        if model["vendor"] == "amd":
            r = amd.get(name, {}).get(model["family"])
            if not r or not r.get("ok"):
                continue
            n = r["fragment"]["Instructions"]
            units = pass_cost(p, r["loops"], n, conf["trips"], debris, "8x8", 64, 1.0)
            cycles = units  # one wave instruction per CU per cycle
        else:
            line = intel.get(name) if intel else None
            a = amd.get(name, {}).get("navi21")
            if not line or not a or not a.get("ok"):
                continue
            kept = intel_kept(line)
            width = kept["width"]
            scale = kept["instructions"] / max(a["fragment"]["Instructions"], 1)
            units = pass_cost(p, a["loops"], kept["instructions"], conf["trips"], debris,
                              INTEL_BLOCK[width], INTEL_WIDTH[width], scale)
            cycles = units * INTEL_WIDTH[width] / INTEL_LANES_PER_CYCLE[width]
        ms = cycles / (model["units"] * model["ghz"] * 1e9) * 1e3
        rows.append((name, ms))
        total += ms
    return total, rows


# --- the compositor of one material -----------------------------------------------------------

def material_shapes():
    """Material name -> the shape its row draws (the shape column of the table in
    engine/debris/DebrisMaterials.cpp, whose rows end in "// N Name")."""
    shapes = {}
    text = open(os.path.join(ROOT, "engine", "debris", "DebrisMaterials.cpp")).read()
    header = re.search(r"//\s+mG\s.*", text).group(0).split()[1:]
    column = header.index("shape")
    for m in re.finditer(r"^\s*\{([^}]*)\},\s*//\s*\d+\s+(.+)$", text, re.M):
        values = [v.strip() for v in m.group(1).split(",")]
        shapes[m.group(2).strip()] = int(values[column])
    return shapes


def specialise_compositor(programs_dir, material, out_dir):
    """The compositor's texts with its shape fixed to the material's, in a folder of their own,
    or None. The shape is a uniform: a GPU runs only the branch of the one it has, so the
    compiler's figures for the whole program charge every material for the code of all of
    them; compiled for one shape, the figures are that material's."""
    shapes = material_shapes()
    shape = shapes.get(AUTO_MATERIAL if material == "Auto" else material)
    frag = os.path.join(programs_dir, COMPOSITOR_SLUG + ".frag")
    if shape is None or not os.path.exists(frag):
        return None
    text = open(frag).read()
    if "uniform int mShape;" not in text:
        return None
    os.makedirs(out_dir, exist_ok=True)
    with open(os.path.join(out_dir, COMPOSITOR_SLUG + ".frag"), "w") as f:
        f.write(text.replace("uniform int mShape;", "const int mShape = %d;" % shape, 1))
    with open(os.path.join(programs_dir, COMPOSITOR_SLUG + ".vert")) as src, \
            open(os.path.join(out_dir, COMPOSITOR_SLUG + ".vert"), "w") as dst:
        dst.write(src.read())
    with open(os.path.join(programs_dir, "index.tsv")) as src, open(os.path.join(out_dir, "index.tsv"), "w") as dst:
        for line in src:
            cols = line.rstrip("\n").split("\t")
            if not cols[0].isdigit() or cols[1] == COMPOSITOR_SLUG:
                dst.write(line)
    return out_dir


def material_of(conf):
    for s in conf["sets"]:
        name, _, value = s.partition("=")
        if name.strip() == "Material":
            return value.strip()
    return None


# --- the run --------------------------------------------------------------------------------

def compile_programs(build, d, conf, cdir):
    """AMD's and Intel's reports of a dump, the compositor's for the configuration's material."""
    os.makedirs(cdir, exist_ok=True)
    amd = amd_report(build, d, os.path.join(cdir, "amd"))
    intel = {pl: intel_report(build, pl, d, os.path.join(cdir, "intel-%s.jsonl" % pl)) for pl in ("kbl", "tgl")}
    material = material_of(conf)
    special = specialise_compositor(d, material, os.path.join(cdir, "compositor")) if material else None
    if special:
        one = amd_report(build, special, os.path.join(cdir, "compositor-amd"))
        if one.get(COMPOSITOR_SLUG):
            amd[COMPOSITOR_SLUG] = one[COMPOSITOR_SLUG]
        for pl in ("kbl", "tgl"):
            if intel.get(pl) is None:
                continue
            lines = intel_report(build, pl, special, os.path.join(cdir, "compositor-intel-%s.jsonl" % pl))
            if lines and lines.get(COMPOSITOR_SLUG):
                intel[pl][COMPOSITOR_SLUG] = lines[COMPOSITOR_SLUG]
    return amd, intel


def measure(args, work):
    counts_json = args.counts or os.path.join(work, "counts.json")
    if not args.counts:
        cmd = [sys.executable, os.path.join(ROOT, "bench", "counts.py"), args.build, "--size", SIZE,
               "--frames", str(args.frames), "--skip", str(args.skip), "--out", counts_json,
               "--dump-programs", os.path.join(work, "programs")]
        say("counting passes and loops: %s" % " ".join(cmd))
        if run(cmd).returncode != 0:
            sys.exit("gpucost: the counts failed")
    counts = json.load(open(counts_json))
    for conf in counts["configurations"]:
        d = conf["programs_dir"]
        index = {}
        for line in open(os.path.join(d, "index.tsv")):
            cols = line.rstrip("\n").split("\t")
            if cols[0].isdigit():
                index[int(cols[0])] = cols[1]
        for p in conf["passes"]:
            p["slug"] = index.get(p["program"], "program-%d" % p["program"])
        cdir = os.path.join(work, slug(conf["name"]))
        say("compiling %s" % conf["name"])
        conf["amd"], conf["intel"] = compile_programs(args.build, d, conf, cdir)
        if args.before:
            # The same frames drawn by another build (the counts hold for it where its pictures
            # are the same): its programs, dumped from a short render, by name.
            old = os.path.join(cdir, "before-programs")
            shutil.rmtree(old, ignore_errors=True)
            cmd = [os.path.join(args.before, "host", "ffglhost"), "render", os.path.join(args.before, "QelVerdane.so"),
                   "--input", "synthetic:dancer", "--size", "640x360", "--frames", "20",
                   "--out", os.path.join(cdir, "before-frames"), "--dump-programs", old]
            for v in conf["sets"]:
                cmd += ["--set", v]
            if run(cmd, stdout=subprocess.DEVNULL).returncode != 0:
                sys.exit("gpucost: the --before build could not render and dump its programs")
            shutil.rmtree(os.path.join(cdir, "before-frames"), ignore_errors=True)
            conf["before"] = compile_programs(args.build, old, conf, os.path.join(cdir, "before"))
    return counts


def program_table(conf):
    lines = ["| program | fragments / frame | polaris10 instr / VGPRs / waves | navi21 | vangogh | Gen9 | Gen12 |",
             "|---|---:|---|---|---|---|---|"]
    seen = set()
    for p in sorted(conf["passes"], key=lambda p: -p["samples_passed_per_frame"]):
        if p["slug"] in seen:
            continue
        seen.add(p["slug"])
        frags = sum(q["samples_passed_per_frame"] for q in conf["passes"] if q["slug"] == p["slug"])
        cells = []
        for fam in ("polaris10", "navi21", "vangogh"):
            r = conf["amd"].get(p["slug"], {}).get(fam)
            if r and r.get("ok"):
                f = r["fragment"]
                spill = f["Spilled VGPRs"] + f["Spilled SGPRs"]
                cells.append("%d / %d / %d%s" % (f["Instructions"], f["VGPRs"], f["Subgroups per SIMD"],
                                                 " / %d spilled" % spill if spill else ""))
            else:
                cells.append("failed")
        for pl in ("kbl", "tgl"):
            lines_ = conf["intel"].get(pl)
            if lines_ is None:
                cells.append("not built")
                continue
            line = lines_.get(p["slug"])
            k = intel_kept(line) if line else None
            cells.append("%s %d" % (k["width"], k["instructions"]) if k else "failed")
        lines.append("| %s | %.0f | %s |" % (p["slug"], frags, " | ".join(cells)))
    return lines


def report(counts, out_md, before_build=None):
    confs = counts["configurations"]
    lines = ["# What a frame costs on a GPU", "",
             "The built-in dancer at %s, frames %d to %d; Mesa's compilers (RADV for AMD, iris on the "
             "DRM shim for Intel), a model that is ALU-bound (docs/developing.md). Milliseconds per "
             "frame for the plug-in's own passes; the host's work is not in them." %
             (SIZE, counts["skip"], counts["frames"] - 1), "",
             "| configuration | " + " | ".join(m["name"] for m in MODELS) + " |",
             "|---|" + "---:|" * len(MODELS)]
    results = {}
    for conf in confs:
        cells = []
        for m in MODELS:
            if m["vendor"] == "intel" and conf["intel"].get(m["platform"]) is None:
                cells.append("n/a")
                continue
            ms, rows = configuration_cost(conf, conf["amd"], conf["intel"].get(m.get("platform")), m)
            results[(conf["name"], m["key"])] = (ms, rows)
            cell = "%.2f ms" % ms
            amd, intel = conf.get("before", (conf["amd"], conf["intel"]))
            if "before" in conf or conf.get("tile_lists"):
                if m["vendor"] == "intel" and intel.get(m["platform"]) is None:
                    cell += " (n/a)"
                else:
                    before, _ = configuration_cost(conf, amd, intel.get(m.get("platform")), m, tiles=False)
                    cell += " (%.2f)" % before
            cells.append(cell)
        lines.append("| %s | %s |" % (conf["name"], " | ".join(cells)))
    if before_build:
        lines += ["", "In brackets: the same frames before, by the build in %s, with the debris tile lists "
                  "switched off (every block walks all 96 pieces)." % before_build]
    else:
        lines += ["", "In brackets: the same with the debris tile lists switched off (every block walks all 96 "
                  "pieces), as the compositor was before them."]
    lines += ["", "## The dearest passes on the 8-CU model", ""]
    for conf in confs:
        ms, rows = results[(conf["name"], "apu")]
        top = sorted(rows, key=lambda r: -r[1])[:4]
        lines.append("- %s: %s" % (conf["name"], ", ".join("%s %.2f ms" % r for r in top)))
    for conf in confs:
        lines += ["", "## Programs of %s" % conf["name"], ""] + program_table(conf)
    worst = max(confs, key=lambda c: results[(c["name"], "apu")][0])
    default = results[(confs[0]["name"], "apu")][0]
    lines += ["", "gpucost: worst %s %.2f ms at %s on the 8-CU model; default %.2f ms" %
              (worst["name"], results[(worst["name"], "apu")][0], SIZE, default)]
    os.makedirs(os.path.dirname(os.path.abspath(out_md)), exist_ok=True)
    with open(out_md, "w") as f:
        f.write("\n".join(lines) + "\n")
    print("\n".join(lines))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--out", default=os.path.join(ROOT, "out", "gpucost.md"))
    ap.add_argument("--frames", type=int, default=40)
    ap.add_argument("--skip", type=int, default=15)
    ap.add_argument("--before", metavar="BUILD",
                    help="also the figures of another build's programs for the same frames (one that draws the "
                         "same pictures and has ffglhost render --dump-programs), beside these")
    ap.add_argument("--counts", help="a counts.json made before (its programs_dir folders must exist)")
    args = ap.parse_args()
    work = os.path.join(os.path.dirname(os.path.abspath(args.out)), "gpucost")
    os.makedirs(work, exist_ok=True)
    report(measure(args, work), args.out, args.before)


if __name__ == "__main__":
    main()
