#!/usr/bin/env python3
"""The counts behind a GPU cost model: for each configuration, the fragments every pass draws
(FX_PASS_COUNTS) and the main pass's per-block loop maxima (FX_TRIP_COUNTS), measured on the
built-in dancer through ffglhost render with the host's demo clock, averaged per frame over the
frames after the first few (the fields and the debris settle), written as JSON for the model
and as Markdown tables for people.

usage: bench/counts.py BUILD_DIR [--size WxH] [--frames N] [--skip K] [--out FILE.json]
The pass counts and the trip counts come from two renders: the trip variant draws codes
instead of colours, which the debris would then spawn from.

The JSON file ("format": "qv-gpu-counts 1") holds input, size, frames and skip (the frames
left out of the means), and per configuration (name, its --set values, the two commands, and
"raw": the two diagnostics' own files, every frame, kept in FILE-raw/ beside it):
  trips: frames averaged, the main pass's viewport [x, y, w, h] and pixels;
    sum_per_frame.C and mean_per_pixel.C for each counter C (lanes, effect, past_quiet,
    leaves0, leaves1, leaves2, blossoms, ink; diag/TripCounts.h says what each counts);
    blocks.S for each block shape S ("8x8", "8x4", "4x4", "4x2"): active_per_frame (blocks
    with any lane), max_sum_per_frame.C (each block's largest value, summed over the blocks)
    and max_sum_largest_frame.C (the largest of those sums over the frames);
  passes: one entry per pass, program, viewport and depth test (a pass drawn several times
    a frame, as the quiet spread or the debris simulation, counts each draw): draws_per_frame,
    samples_passed_per_frame (the fragments drawn, after the depth test) and
    fs_invocations_per_frame (the driver's count; see diag/PassCounts.h).
  tile_lists (where debris ran with its tile lists): blocks_per_frame (the compositor's 8 x 8
    blocks), listed_per_frame (the pieces listed, summed over them) and listed_per_block;
  programs_dir (with --dump-programs): the programs of the pass-count render.
"""
import argparse
import collections
import json
import os
import shlex
import shutil
import subprocess
import sys

# Name, --set values. "all on" takes Material Auto, the material a user meets first.
CONFIGURATIONS = [
    ("defaults", []),
    ("Volume 3D 0.5", ["Volume 3D=0.5"]),
    ("Motion Mode Motion", ["Motion Mode=Motion"]),
    ("Scope Full Frame", ["Scope=Full Frame"]),
    ("Material Auto", ["Material=Auto"]),
    ("Material Sparks", ["Material=Sparks"]),
    ("Material Water", ["Material=Water"]),
    ("all on (Material Auto)", ["Volume 3D=0.5", "Motion Mode=Motion", "Scope=Full Frame", "Material=Auto"]),
]
# The pass counts' line of the debris tile lists (diag/PassCounts.h): samples_passed holds the
# pieces listed summed over the compositor's 8 x 8 blocks, fs_invocations those blocks.
TILE_LISTS = "debris tile lists"
COUNTERS = ["lanes", "effect", "past_quiet", "leaves0", "leaves1", "leaves2", "blossoms", "ink"]


def render_command(build, size, frames, sets, out_dir, dump=None):
    cmd = [os.path.join(build, "host", "ffglhost"), "render", os.path.join(build, "QelVerdane.so"),
           "--input", "synthetic:dancer", "--size", size, "--frames", str(frames), "--out", out_dir]
    if dump:
        cmd += ["--dump-programs", dump]
    for s in sets:
        cmd += ["--set", s]
    return cmd


def run(cmd, env_name, env_file):
    env = dict(os.environ, FX_DEMO_CLOCK="1")
    env[env_name] = env_file
    shown = "FX_DEMO_CLOCK=1 %s=%s %s" % (env_name, env_file, " ".join(shlex.quote(c) for c in cmd))
    result = subprocess.run(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if result.returncode != 0:
        sys.exit("counts: the render failed (%s):\n%s" % (shown, result.stderr[-2000:]))
    return shown


def mean(values):
    return sum(values) / len(values) if values else 0.0


def pass_table(path, skip):
    """Per pass (name, program, viewport, depth test): draws and fragments per frame."""
    frames = set()
    rows = collections.defaultdict(lambda: {"draws": 0, "samples": 0, "invocations": 0})
    lists = {"listed": 0, "blocks": 0, "frames": 0}
    with open(path) as f:
        for line in f:
            if line.startswith("#"):
                continue
            frame, name, program, width, height, depth, samples, invocations = line.rstrip("\n").split("\t")
            if int(frame) < skip:
                continue
            frames.add(int(frame))
            if name == TILE_LISTS:
                lists["listed"] += int(samples)
                lists["blocks"] += int(invocations)
                lists["frames"] += 1
                continue
            r = rows[(name, int(program), int(width), int(height), int(depth))]
            r["draws"] += 1
            r["samples"] += int(samples)
            r["invocations"] += int(invocations)
    n = len(frames)
    table = []
    for (name, program, width, height, depth), r in rows.items():
        table.append({"pass": name, "program": program, "width": width, "height": height, "depth_test": depth,
                      "draws_per_frame": r["draws"] / n, "samples_passed_per_frame": r["samples"] / n,
                      "fs_invocations_per_frame": r["invocations"] / n})
    tile_lists = None
    if lists["frames"]:
        tile_lists = {"frames": lists["frames"], "blocks_per_frame": lists["blocks"] / lists["frames"],
                      "listed_per_frame": lists["listed"] / lists["frames"],
                      "listed_per_block": lists["listed"] / max(lists["blocks"], 1)}
    return table, tile_lists


def trip_table(path, skip):
    """Per-frame means of the sums and of the per-block maxima, and the frame they come from."""
    lines = [json.loads(line) for line in open(path) if line.strip()]
    lines = [t for t in lines if t["frame"] >= skip]
    shapes = list(lines[0]["blocks"].keys())
    out = {
        "frames": len(lines),
        "viewport": lines[-1]["viewport"],
        "pixels": lines[-1]["pixels"],
        "sum_per_frame": {k: mean([t["sum"][k] for t in lines]) for k in COUNTERS},
        "mean_per_pixel": {k: mean([t["mean"][k] for t in lines]) for k in COUNTERS},
        "blocks": {},
    }
    for shape in shapes:
        out["blocks"][shape] = {
            "active_per_frame": mean([t["blocks"][shape]["active"] for t in lines]),
            "max_sum_per_frame": {k: mean([t["blocks"][shape]["max_sum"][k] for t in lines]) for k in COUNTERS},
            "max_sum_largest_frame": {k: max(t["blocks"][shape]["max_sum"][k] for t in lines) for k in COUNTERS},
        }
    return out


def markdown(result):
    lines = ["# GPU counts: %s at %s, frames %d to %d (ffglhost demo clock)" %
             (result["input"], result["size"], result["skip"], result["frames"] - 1), ""]
    shapes = list(result["configurations"][0]["trips"]["blocks"].keys())
    lines.append("## Main pass: per-block maxima of the trip counts, summed over blocks, per frame")
    lines.append("")
    for shape in shapes:
        lines.append("### %s blocks" % shape)
        lines.append("")
        lines.append("| configuration | main viewport | active blocks | " + " | ".join(COUNTERS[1:]) + " |")
        lines.append("|---|---|---|" + "---|" * (len(COUNTERS) - 1))
        for c in result["configurations"]:
            t = c["trips"]
            b = t["blocks"][shape]
            vp = "%dx%d" % (t["viewport"][2], t["viewport"][3])
            lines.append("| %s | %s | %.0f | " % (c["name"], vp, b["active_per_frame"]) +
                         " | ".join("%.0f" % b["max_sum_per_frame"][k] for k in COUNTERS[1:]) + " |")
        lines.append("")
    lines.append("### Mean per pixel of the main pass's viewport")
    lines.append("")
    lines.append("| configuration | " + " | ".join(COUNTERS) + " |")
    lines.append("|---|" + "---|" * len(COUNTERS))
    for c in result["configurations"]:
        m = c["trips"]["mean_per_pixel"]
        lines.append("| %s | " % c["name"] + " | ".join("%.4f" % m[k] for k in COUNTERS) + " |")
    lines.append("")
    lines.append("## Fragments per frame of each pass (GL_SAMPLES_PASSED)")
    for c in result["configurations"]:
        lines.append("")
        lines.append("### %s" % c["name"])
        lines.append("")
        lines.append("| pass | program | viewport | depth test | draws | samples passed | fs invocations (driver) |")
        lines.append("|---|---|---|---|---|---|---|")
        for p in c["passes"]:
            lines.append("| %s | %d | %dx%d | %d | %g | %.0f | %.0f |" %
                         (p["pass"], p["program"], p["width"], p["height"], p["depth_test"], p["draws_per_frame"],
                          p["samples_passed_per_frame"], p["fs_invocations_per_frame"]))
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build")
    parser.add_argument("--size", default="1920x1080")
    parser.add_argument("--frames", type=int, default=90)
    parser.add_argument("--skip", type=int, default=15)
    parser.add_argument("--out", default="out/counts.json")
    parser.add_argument("--dump-programs", metavar="DIR",
                        help="the programs of each configuration's pass-count render, in DIR/N (their GL "
                             "names are those of its passes)")
    args = parser.parse_args()
    if args.skip >= args.frames:
        sys.exit("counts: --skip must leave frames to average")
    result = {"format": "qv-gpu-counts 1", "input": "synthetic:dancer", "size": args.size, "frames": args.frames,
              "skip": args.skip, "configurations": []}
    # Every frame's lines stay beside the summary; the rendered frames are thrown away.
    raw = os.path.splitext(args.out)[0] + "-raw"
    frames_dir = os.path.join(raw, "frames")
    os.makedirs(raw, exist_ok=True)
    for index, (name, sets) in enumerate(CONFIGURATIONS):
        print("counts: %s" % name, file=sys.stderr)
        passes_file = os.path.join(raw, "%d-passes.tsv" % index)
        trips_file = os.path.join(raw, "%d-trips.jsonl" % index)
        commands = {}
        dump = os.path.abspath(os.path.join(args.dump_programs, str(index))) if args.dump_programs else None
        if dump:
            shutil.rmtree(dump, ignore_errors=True)
        for kind, variable, path in (("passes", "FX_PASS_COUNTS", passes_file),
                                     ("trips", "FX_TRIP_COUNTS", trips_file)):
            commands[kind] = run(render_command(args.build, args.size, args.frames, sets, frames_dir,
                                                dump if kind == "passes" else None), variable, path)
            shutil.rmtree(frames_dir, ignore_errors=True)
        passes, tile_lists = pass_table(passes_file, args.skip)
        conf = {"name": name, "sets": sets, "commands": commands,
                "raw": {"passes": passes_file, "trips": trips_file},
                "trips": trip_table(trips_file, args.skip), "passes": passes}
        if tile_lists:
            conf["tile_lists"] = tile_lists
        if dump:
            conf["programs_dir"] = dump
        result["configurations"].append(conf)
    with open(args.out, "w") as f:
        json.dump(result, f, indent=1)
        f.write("\n")
    md = os.path.splitext(args.out)[0] + ".md"
    with open(md, "w") as f:
        f.write(markdown(result))
    print("counts: wrote %s and %s" % (args.out, md), file=sys.stderr)


if __name__ == "__main__":
    main()
