#!/usr/bin/env python3
"""The AMD half of the GPU cost meter: every GLSL program the plug-in composes, compiled by
Mesa's RADV for AMD GPUs that are not in this machine, and what the compiler made of them.

    bench/gpucost/amd.py [--build DIR] [--out DIR] [--set NAME=VALUE ...] [--size WxH]
                         [--frames N] [--families polaris10,navi21,vangogh] [--programs DIR]

Steps: ffglhost renders the synthetic dancer with the --set options and --dump-programs
(OUT/programs: the texts exactly as the driver got them); each program becomes SPIR-V
(glslangValidator, its vertex stage's resources in set 1 so that they cannot meet the fragment
stage's, then spirv-opt drops the samplers a stage never reads, which otherwise share binding
0 with the block of loose uniforms); radvstats builds each program's pipeline under RADV with
RADV_FORCE_FAMILY set to each family (no hardware needed: pipelines compile, nothing draws)
and loops.py finds the loops in the fragment stage's machine code. Where Khronos' validation
layer is installed, radvstats runs under it (--validate): a pipeline that does not fit its
programs (a layout, a fragment output without an attachment) fails instead of giving figures
for code the driver threw away. --programs DIR measures a
dump made before instead of rendering.

Written to OUT (default out/gpucost): gpucost.md, the table (program, family, instructions,
VGPRs, SGPRs, spills, waves per SIMD, code size of the fragment stage) also printed; and
gpucost.json, for a cost model: per program and family both stages' statistics under the
driver's names and the fragment stage's loops (body sizes, nesting, shortest trip; see
loops.py). A family or program that fails is said in one line and the rest goes on; the exit
status is then 1. 2: bad usage or a tool missing.
"""
import argparse
import concurrent.futures
import glob
import json
import os
import re
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import loops  # noqa: E402

DEFAULT_FAMILIES = ["polaris10", "navi21", "vangogh"]
# The machine is shared: a few compiles at a time.
WORKERS = min(8, os.cpu_count() or 2)


def say(message):
    print(f"amd.py: {message}", file=sys.stderr)


def radv_icd():
    """Mesa's RADV driver description, or None."""
    if os.environ.get("QV_RADV_ICD"):
        return os.environ["QV_RADV_ICD"] if os.path.isfile(os.environ["QV_RADV_ICD"]) else None
    found = sorted(glob.glob("/usr/share/vulkan/icd.d/radeon_icd*.json"))
    return found[0] if found else None


def validation_layer():
    """Whether Khronos' validation layer is installed (Debian's vulkan-validationlayers)."""
    dirs = ["/usr/share/vulkan/explicit_layer.d", "/etc/vulkan/explicit_layer.d"]
    return any(glob.glob(os.path.join(d, "VkLayer_khronos_validation*.json")) for d in dirs)


def one_line(text):
    lines = [l.strip() for l in text.strip().splitlines() if l.strip()]
    # glslang names the file first and the error after it; the first error line says most.
    errors = [l for l in lines if l.startswith("ERROR")]
    return (errors or lines or ["no output"])[0][:300]


def run(args, env=None):
    return subprocess.run(args, capture_output=True, text=True, env=env)


def signal_or_status(result):
    return f"signal {-result.returncode}" if result.returncode < 0 else f"status {result.returncode}"


def read_index(programs_dir):
    path = os.path.join(programs_dir, "index.tsv")
    with open(path) as f:
        rows = [line.rstrip("\n").split("\t") for line in f if line.strip()]
    if not rows or rows[0][:3] != ["program", "slug", "stages"]:
        raise ValueError(f"{path} is not a program index")
    return [{"program": int(r[0]), "slug": r[1], "stages": r[2].split(","), "title": r[3] if len(r) > 3 else ""}
            for r in rows[1:]]


DECL = re.compile(r"^\s*(?:(?:flat|smooth|noperspective|centroid)\s+)*(in|out)\s+\w+\s+(\w+)\s*;", re.M)


def varyings(text, direction):
    """Names of the stage's own in or out variables without a layout, in order."""
    return [m.group(2) for m in DECL.finditer(text) if m.group(1) == direction]


def to_spirv(programs_dir, spirv_dir, p):
    """Both stages of one program as SPIR-V; None, or the reason it failed."""
    slug = p["slug"]
    if "geom" in p["stages"]:
        return "has a geometry stage, which radvstats does not build"
    try:
        with open(os.path.join(programs_dir, slug + ".vert")) as f:
            vert = f.read()
        with open(os.path.join(programs_dir, slug + ".frag")) as f:
            frag = f.read()
    except OSError as e:
        return f"cannot read its texts: {e.strerror} ({e.filename})"
    # glslang numbers each stage's varyings on its own, in the order declared: the fragment
    # stage must read the vertex stage's in the same order, or it would read another one.
    outs, ins = varyings(vert, "out"), varyings(frag, "in")
    if ins and outs[:len(ins)] != ins:
        return f"the fragment inputs {ins} are not the vertex outputs {outs} in order"
    for stage in ("vert", "frag"):
        raw = os.path.join(spirv_dir, f"{slug}.{stage}.raw.spv")
        spv = os.path.join(spirv_dir, f"{slug}.{stage}.spv")
        args = ["glslangValidator", "--target-env", "vulkan1.0", "-R", "--auto-map-bindings",
                "--auto-map-locations"]
        if stage == "vert":
            args += ["--rsb", "vert", "1"]
        r = run(args + ["-S", stage, "-o", raw, os.path.join(programs_dir, f"{slug}.{stage}")])
        if r.returncode != 0:
            return f"glslangValidator ({stage}): {one_line(r.stdout + r.stderr)}"
        r = run(["spirv-opt", "--eliminate-dead-variables", raw, "-o", spv])
        if r.returncode != 0:
            return f"spirv-opt ({stage}): {one_line(r.stdout + r.stderr)}"
        os.remove(raw)
    return None


def measure(radvstats, icd, validate, spirv_dir, disasm_dir, programs_dir, p, family):
    """radvstats on one program for one family: (result dict, None) or (None, reason)."""
    slug = p["slug"]
    # No shader cache: every figure from a compile of its own, and nothing left in the
    # user's cache for GPUs they do not have.
    env = dict(os.environ, VK_ICD_FILENAMES=icd, RADV_FORCE_FAMILY=family, MESA_SHADER_CACHE_DISABLE="true")
    env.pop("RADV_DEBUG", None)
    disasm = os.path.join(disasm_dir, family, slug + ".s")
    with open(os.path.join(programs_dir, slug + ".vert")) as f:
        points = "gl_PointSize" in f.read()
    args = [radvstats, os.path.join(spirv_dir, slug + ".vert.spv"), os.path.join(spirv_dir, slug + ".frag.spv"),
            "--disasm", disasm, "--topology", "points" if points else "triangles"] + (["--validate"] if validate else [])
    r = run(args, env)
    if r.returncode != 0:
        return None, f"{signal_or_status(r)}: {one_line(r.stderr)}"
    try:
        out = json.loads(r.stdout)
    except json.JSONDecodeError:
        return None, "radvstats printed no JSON"
    stages = {e["stage"]: e for e in out["executables"]}
    if "fragment" not in stages:
        return None, "the driver made no fragment stage"
    with open(disasm) as f:
        found, total = loops.find_loops(f.read())
    result = {"device": out["device"], "driver": out.get("driver", ""), "loops": found,
              "disassembled_instructions": total}
    for stage in ("vertex", "fragment"):
        if stage in stages:
            result[stage] = dict(stages[stage]["statistics"], subgroupSize=stages[stage]["subgroupSize"])
    return result, None


def table(programs, families):
    head = ["program", "family", "instructions", "VGPRs", "SGPRs", "spills (s/v)", "waves/SIMD", "code size"]
    rows = []
    for p in programs:
        for fam in families:
            r = p["families"].get(fam)
            if not r or not r.get("ok"):
                rows.append([p["slug"], fam, "failed", "", "", "", "", ""])
                continue
            s = r["fragment"]
            rows.append([p["slug"], fam, str(s["Instructions"]), str(s["VGPRs"]), str(s["SGPRs"]),
                         f"{s['Spilled SGPRs']}/{s['Spilled VGPRs']}", str(s["Subgroups per SIMD"]),
                         str(s["Code size"])])
    lines = ["| " + " | ".join(head) + " |", "|" + "|".join("---" for _ in head) + "|"]
    lines += ["| " + " | ".join(r) + " |" for r in rows]
    return "\n".join(lines)


def loop_report(programs, families):
    """The fragment stage's loops, per program and family: body / own / shortest trip."""
    lines = ["Loops of the fragment stage (instructions: body / own, less inner loops / shortest trip;",
             "inner loops indented)"]
    for p in programs:
        for fam in families:
            r = p["families"].get(fam)
            if not r or not r.get("ok") or not r["loops"]:
                continue
            lines.append(f"{p['slug']}, {fam}:")
            for l in r["loops"]:
                lines.append(f"{'  ' * (l['depth'] + 1)}{l['header']} {l['instructions']} / {l['own']} / {l['shortest']}")
    return "\n".join(lines)


def main(argv):
    ap = argparse.ArgumentParser(prog="amd.py", description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build"), help="the build folder (default build)")
    ap.add_argument("--out", default=os.path.join(ROOT, "out", "gpucost"), help="default out/gpucost")
    ap.add_argument("--set", dest="sets", action="append", default=[], metavar="NAME=VALUE",
                    help="a parameter for the render, as ffglhost takes it")
    ap.add_argument("--size", default="640x360", help="the render's size (default 640x360)")
    ap.add_argument("--frames", default="16", help="frames rendered before the dump (default 16)")
    ap.add_argument("--families", default=",".join(DEFAULT_FAMILIES),
                    help="RADV_FORCE_FAMILY values, comma-separated (default %(default)s)")
    ap.add_argument("--programs", help="a --dump-programs folder to measure instead of rendering")
    opts = ap.parse_args(argv[1:])
    families = [f for f in opts.families.split(",") if f]

    radvstats = os.path.join(opts.build, "bench", "gpucost", "radvstats")
    ffglhost = os.path.join(opts.build, "host", "ffglhost")
    plugin = os.path.join(opts.build, "QelVerdane.so")
    needed = [radvstats] + ([] if opts.programs else [ffglhost, plugin])
    for path in needed:
        if not os.path.isfile(path):
            say(f"{path} is missing (./run build; radvstats needs libvulkan-dev)")
            return 2
    for tool in ("glslangValidator", "spirv-opt"):
        if not shutil.which(tool):
            say(f"{tool} is not on PATH (./run setup installs glslang-tools and spirv-tools)")
            return 2
    icd = radv_icd()
    if not icd:
        say("Mesa's RADV driver is not installed (no radeon_icd json; ./run setup installs mesa-vulkan-drivers)")
        return 2

    validate = validation_layer()
    if not validate:
        say("the validation layer is not installed (vulkan-validationlayers): the pipelines go unchecked")

    os.makedirs(opts.out, exist_ok=True)
    programs_dir = opts.programs or os.path.join(opts.out, "programs")
    if not opts.programs:
        shutil.rmtree(programs_dir, ignore_errors=True)
        frames_dir = os.path.join(opts.out, "frames")
        shutil.rmtree(frames_dir, ignore_errors=True)
        args = [ffglhost, "render", plugin, "--out", frames_dir, "--size", opts.size, "--frames", opts.frames,
                "--dump-programs", programs_dir]
        for s in opts.sets:
            args += ["--set", s]
        r = run(args)
        shutil.rmtree(frames_dir, ignore_errors=True)
        if r.returncode != 0:
            say(f"ffglhost failed ({signal_or_status(r)}): {one_line(r.stderr)}")
            return 1
    try:
        programs = read_index(programs_dir)
    except (OSError, ValueError) as e:
        say(str(e))
        return 2
    spirv_dir = os.path.join(opts.out, "spirv")
    disasm_dir = os.path.join(opts.out, "disasm")
    for d in [spirv_dir] + [os.path.join(disasm_dir, f) for f in families]:
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)

    failures = []
    with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
        converted = list(pool.map(lambda p: to_spirv(programs_dir, spirv_dir, p), programs))
        jobs = {}
        for p, problem in zip(programs, converted):
            p["families"] = {}
            if problem:
                failures.append(f"{p['slug']}: {problem}")
                continue
            for fam in families:
                jobs[(p["slug"], fam)] = pool.submit(measure, radvstats, icd, validate, spirv_dir, disasm_dir,
                                                     programs_dir, p, fam)
        by_slug = {p["slug"]: p for p in programs}
        for (slug, fam), job in jobs.items():
            result, problem = job.result()
            by_slug[slug]["families"][fam] = dict(result, ok=True) if result else {"ok": False, "error": problem}

    # A family that failed on every program it was given is one line; otherwise one per program.
    for fam in families:
        tried = [p for p in programs if fam in p["families"]]
        failed = [p for p in tried if not p["families"][fam]["ok"]]
        if tried and len(failed) == len(tried) and len(tried) > 1:
            failures.append(f"{fam}: failed on every program ({failed[0]['families'][fam]['error']})")
        else:
            failures += [f"{p['slug']} on {fam}: {p['families'][fam]['error']}" for p in failed]
    for line in failures:
        say(line)

    report = {"sets": opts.sets, "size": opts.size, "frames": int(opts.frames), "families": families,
              "programs": programs, "failures": failures}
    with open(os.path.join(opts.out, "gpucost.json"), "w") as f:
        json.dump(report, f, indent=1)
    text = table(programs, families) + "\n\n" + loop_report(programs, families)
    with open(os.path.join(opts.out, "gpucost.md"), "w") as f:
        f.write("Fragment stage, RADV" + (f" with {' '.join(opts.sets)}" if opts.sets else ", defaults") +
                "\n\n" + text + "\n")
    print(text)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
