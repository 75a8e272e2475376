#!/usr/bin/env bash
# The Intel meter's tests (ctest runs them, bench/gpucost/CMakeLists.txt):
#   intel-test.sh compiles BUILD_DIR PLATFORM [DIR]
#       every program of DIR compiles and links on the shim's PLATFORM (kbl: Gen9), and the
#       compiler reports each of its stages; without DIR, the programs are dumped from
#       BUILD_DIR's plug-in by ffglhost render --dump-programs, with debris and motion on so
#       that every program the plug-in has is made. Skipped (77) where BUILD_DIR has no shim
#       (./run intel-shim) or its ffglhost cannot dump programs.
#   intel-test.sh failures BUILD_DIR
#       a program that does not compile, and one that does not link, are each reported with
#       the GL log and fail the run (on whatever GL the machine has: no compiler statistics
#       needed).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
SKIP=77
mode=${1:?usage: intel-test.sh compiles BUILD_DIR PLATFORM [DIR] | failures BUILD_DIR}
build=${2:?usage: intel-test.sh compiles BUILD_DIR PLATFORM [DIR] | failures BUILD_DIR}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

compiles() {
  local platform=${1:?platform} dir=${2:-} status=0
  if [ ! -f "$build/intel-shim/current/lib/libintel_noop_drm_shim.so" ]; then
    echo "skipped: no Intel shim in $build/intel-shim (./run intel-shim builds it)"
    exit "$SKIP"
  fi
  if [ -z "$dir" ]; then
    if ! "$build/host/ffglhost" --help 2>&1 | grep -q -- --dump-programs; then
      echo "skipped: $build/host/ffglhost cannot dump programs (render --dump-programs)"
      exit "$SKIP"
    fi
    dir="$scratch/programs"
    "$build/host/ffglhost" render "$build/QelVerdane.so" --out "$scratch/frames" --size 320x180 \
      --frames 6 --set Debris=0.8 --set Material=Auto --set Motion_Mode=Motion --dump-programs "$dir" >/dev/null
  fi
  "$here/intel-stats.sh" "$build" "$platform" "$dir" >"$scratch/stats.jsonl" || status=$?
  cat "$scratch/stats.jsonl"
  if [ "$status" -ne 0 ]; then
    echo "FAILED: intelstats exited $status on $dir ($platform)"
    exit 1
  fi
  # The tool's exit status is checked above; this is the reading a caller will make of its
  # lines: one per stage of every program in DIR, each with the widths kept, on Intel.
  python3 - "$dir" "$scratch/stats.jsonl" <<'EOF'
import json, os, sys
folder, stats = sys.argv[1], sys.argv[2]
slugs = sorted(f[:-5] for f in os.listdir(folder) if f.endswith(".vert"))
want = {(s, st) for s in slugs for st in ["vertex", "fragment"] +
        (["geometry"] if os.path.exists(os.path.join(folder, s + ".geom")) else [])}
lines = [json.loads(l) for l in open(stats)]
got = {(l["program"], l["stage"]) for l in lines}
bad = [l for l in lines if "error" in l or not l.get("kept") or "Intel" not in l.get("renderer", "")]
if not slugs or got != want or bad:
    print(f"FAILED: {len(slugs)} programs; stages missing {sorted(want - got)}, "
          f"unexpected {sorted(got - want)}, without widths or not on Intel {[(l['program'], l['stage']) for l in bad]}")
    sys.exit(1)
frag = {l["program"]: l for l in lines if l["stage"] == "fragment"}
print(f"{len(slugs)} programs compiled on {lines[0]['renderer']}; fragment stages:")
for slug in slugs:
    w = frag[slug]["simd"][0]
    print(f"  {slug}: kept {'+'.join(frag[slug]['kept'])}, SIMD8 {w['instructions']} instructions, "
          f"{w['spills']}:{w['fills']} spills:fills")
EOF
}

failures() {
  local dir="$scratch/programs" status=0
  mkdir -p "$dir"
  cat >"$dir/broken.vert" <<'EOF'
#version 410 core
layout(location = 0) in vec4 vPosition;
out vec2 uv;
void main() { gl_Position = vPosition; uv = vPosition.xy; }
EOF
  cp "$dir/broken.vert" "$dir/mismatch.vert"
  # A missing semicolon: the fragment stage does not compile.
  printf '#version 410 core\nin vec2 uv;\nout vec4 colour;\nvoid main() { colour = vec4(uv, 0.0, 1.0) }\n' >"$dir/broken.frag"
  # Both stages compile, but the fragment input is not what the vertex stage writes.
  printf '#version 410 core\nin vec3 uv;\nout vec4 colour;\nvoid main() { colour = vec4(uv, 1.0); }\n' >"$dir/mismatch.frag"
  "$build/bench/gpucost/intelstats" "$dir" >"$scratch/stats.jsonl" 2>"$scratch/stderr" || status=$?
  cat "$scratch/stats.jsonl" "$scratch/stderr"
  if [ "$status" -ne 1 ]; then
    echo "FAILED: intelstats exited $status, not 1, on programs that fail"
    exit 1
  fi
  python3 - "$scratch/stats.jsonl" <<'EOF'
import json, sys
lines = {}
for l in open(sys.argv[1]):
    d = json.loads(l)
    if "error" in d and d.get("stage") is None:
        lines[d["program"]] = d
ok = (lines.get("broken", {}).get("error") == "compile fragment" and lines["broken"]["log"].strip() and
      lines.get("mismatch", {}).get("error") == "link" and lines["mismatch"]["log"].strip())
print("the failing programs are reported with their logs" if ok else f"FAILED: reports {lines}")
sys.exit(0 if ok else 1)
EOF
}

case "$mode" in
  compiles) compiles "${3:-}" "${4:-}" ;;
  failures) failures ;;
  *) echo "usage: intel-test.sh compiles BUILD_DIR PLATFORM [DIR] | failures BUILD_DIR" >&2; exit 2 ;;
esac
