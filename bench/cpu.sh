#!/usr/bin/env bash
# The plug-in's own work on the host's render thread: the instructions executed inside the
# plug-in's library (not the driver's, not the host's) during plugMain, per steady frame.
# callgrind counts two renders of the built-in clip, of N and 2N frames, with the host's
# fixed demo clock; their difference over N leaves out loading, set-up and the first frames'
# compiles. The count is exact and does not depend on the machine's load: one run is enough.
# The same difference of the calls the plug-in makes into the GL driver gives the GL calls
# per steady frame.
# usage: bench/cpu.sh BUILD_DIR [FRAMES] [SIZE]   (defaults: 12 frames, 320x180)
set -euo pipefail
build=${1:?usage: bench/cpu.sh BUILD_DIR [FRAMES] [SIZE]}
frames=${2:-12}
size=${3:-320x180}
host="$build/host/ffglhost"
command -v valgrind >/dev/null || { echo "bench/cpu.sh: valgrind is not installed" >&2; exit 1; }
[ -x "$host" ] && [ -f "$build/QelVerdane.so" ] || { echo "bench/cpu.sh: no build in $build" >&2; exit 1; }
plugin="$(realpath "$build/QelVerdane.so")"
object=$(basename "$plugin")

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Own instructions per function (self cost) of one render of $1 frames. Names and positions
# are written out in full, so that every cost line reads alone: a line after "calls=" is the
# cost of that call (counted where it is spent), any other line with a number is the function's own.
count() {
  FX_DEMO_CLOCK=1 valgrind --tool=callgrind --collect-atstart=no --toggle-collect=plugMain \
    --compress-strings=no --compress-pos=no --callgrind-out-file="$tmp/cg.$1" \
    "$host" render "$plugin" --input synthetic:dancer --size "$size" --frames "$1" \
    --out "$tmp/out.$1.mp4" >"$tmp/log.$1" 2>&1 ||
    { echo "bench/cpu.sh: the render of $1 frames failed:" >&2; grep -v '^==' "$tmp/log.$1" | tail -n 5 >&2; exit 1; }
  awk -v obj="$plugin" '
    /^ob=/ { own = (substr($0, 4) == obj); next }
    /^fn=/ { fn = substr($0, 4); callee = ""; next }
    # The object of the next call only; without one the callee is in the same object.
    /^cob=/ { callee = substr($0, 5); next }
    /^calls=/ {
      skip = 1
      split(substr($0, 7), n, " ")
      # GL entry points the driver made at run time show as an object of no name (???).
      if (own && (callee == "???" || callee ~ /(libGL|libEGL|libglapi|libgallium|_dri[.]so|libOpenGL)/)) gl += n[1]
      callee = ""
      next
    }
    /^[0-9]/ { if (skip) { skip = 0; next } if (own) cost[fn] += $2 }
    END { for (f in cost) print cost[f] "\t" f; print gl + 0 "\t(GL calls)" }' "$tmp/cg.$1" >"$tmp/fn.$1"
}

count "$frames" &
first=$!
count $((frames * 2)) &
second=$!
failed=0
wait "$first" || failed=1
wait "$second" || failed=1
[ "$failed" -eq 0 ] || exit 1

echo "Own instructions per steady frame in $object at $size (frames $frames to $((frames * 2)), callgrind):"
awk -F'\t' -v n="$frames" '
  $2 == "(GL calls)" { next }
  FNR == NR { first[$2] += $1; next }
  { second[$2] += $1 }
  END {
    for (f in second) { d = (second[f] - first[f]) / n; total += d; if (d >= 0.5) print d "\t" f }
    for (f in first) if (!(f in second)) total -= first[f] / n
    printf "%.0f\ttotal\n", total
  }' "$tmp/fn.$frames" "$tmp/fn.$((frames * 2))" | sort -t$'\t' -k1,1gr |
  awk -F'\t' '$2 == "total" { printf "%8d  %s\n", $1, "all of the plug-in"; next } ++shown <= 15 { printf "%8.0f  %s\n", $1, $2 }'
gl() { awk -F'\t' '$2 == "(GL calls)" { print $1 }' "$tmp/fn.$1"; }
echo "GL calls per steady frame: $((($(gl $((frames * 2))) - $(gl "$frames")) / frames))"
