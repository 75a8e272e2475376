#!/usr/bin/env bash
# The benchmark table: ffglhost bench on the plug-in at three sizes, written as a markdown
# table to out/bench.md and drawn in out/bench.svg: per size, the frame's stages as a
# stacked bar beside the pass-through copy. The frame figures come from BUILD_DIR's
# plug-in; the stage times from WALL_DIR's, built with QV_PASS_WALLCLOCK (each stage timed
# by the wall clock with a glFinish between stages), or from BUILD_DIR's GPU timer queries
# when there is no such build.
# Then the moment a layer is added: 3 layers at 640x360 and a 4th instantiated halfway
# (ffglhost bench --add-layer), with Mesa's shader cache on (warm: the runs above filled it)
# and off (MESA_SHADER_CACHE_DISABLE=true), appended to the table and printed.
# usage: bench/bench.sh BUILD_DIR [FRAMES] [WALL_DIR]   (FRAMES > 33: the plug-in reports
# stage times every 30 frames, and the first three frames are left out of the host's figures)
set -euo pipefail
build=${1:?usage: bench/bench.sh BUILD_DIR [FRAMES] [WALL_DIR]}
frames=${2:-36}
wall=${3:-}
host="$build/host/ffglhost"
plugin="$build/QelVerdane.so"
stagePlugin="$plugin"
stageClock="the plug-in's GPU timer queries (FX_PASS_TIMES)"
if [ -n "$wall" ] && [ -f "$wall/QelVerdane.so" ]; then
  stagePlugin="$wall/QelVerdane.so"
  stageClock="the wall clock with a glFinish between stages (a QV_PASS_WALLCLOCK build, FX_PASS_TIMES), measured in a run of their own"
fi

mkdir -p out
table=out/bench.md
svg=out/bench.svg
tmp=$(mktemp)
rows=$(mktemp)
trap 'rm -f "$tmp" "$rows"' EXIT

{
  echo "# Qel Verdane benchmark"
  echo
  echo "ffglhost bench, $frames frames per size (3 warm-up frames not counted), the host waiting"
  echo "for the GPU (glFinish) before and after each call. Baseline: the host's own one-draw copy"
  echo "of the input at the same size. Stage times: $stageClock."
  echo "On a software renderer the GPU timer queries measure when commands were queued or run on"
  echo "the calling thread, not what a stage costs: trust the wall-clock stage times there."
  echo "Machine: $(nproc) cores, $(date -u +%Y-%m-%d)."
  echo
  echo "| size | plug-in median ms | plug-in p95 ms | baseline median ms | plug-in / baseline | stage means (ms) |"
  echo "| --- | ---: | ---: | ---: | ---: | --- |"
} >"$table"

for size in 640x360 1280x720 1920x1080; do
  echo "bench: $size ($frames frames)" >&2
  "$host" bench "$plugin" --size "$size" --frames "$frames" >"$tmp"
  if [ "$stagePlugin" != "$plugin" ]; then
    FX_PASS_TIMES=1 "$host" bench "$stagePlugin" --size "$size" --frames "$frames" | grep '^passes ms' >>"$tmp" || true
  else
    FX_PASS_TIMES=1 "$host" bench "$plugin" --size "$size" --frames "$frames" | grep '^passes ms' >>"$tmp" || true
  fi
  median=$(sed -n 's/^plugin ms: median \([0-9.]*\) p95.*/\1/p' "$tmp")
  p95=$(sed -n 's/^plugin ms: median [0-9.]* p95 \([0-9.]*\)/\1/p' "$tmp")
  base=$(sed -n 's/^baseline ms: median \([0-9.]*\) p95.*/\1/p' "$tmp")
  ratio=$(sed -n 's/^ratio: //p' "$tmp")
  stages=$(sed -n 's/^passes ms (mean of [0-9]* reports): //p' "$tmp")
  renderer=$(sed -n 's/^renderer: //p' "$tmp")
  echo "| $size | $median | $p95 | $base | $ratio | ${stages:--} |" >>"$table"
  echo "$size $median $base $stages" >>"$rows"
done
echo >>"$table"
echo "Renderer: ${renderer:-unknown}." >>"$table"
# One row per size: SIZE MEDIAN BASELINE [STAGE MS]...; the stage means are scaled to the
# frame's median (they come from another clock), so the bar's length is the measured frame.
awk -v renderer="${renderer:-unknown}" '
  BEGIN { n = 0; most = 0 }
  { size[n] = $1; median[n] = $2; base[n] = $3; k = 0; sum = 0
    for (i = 4; i + 1 <= NF; i += 2) { name[n, k] = $i; ms[n, k] = $(i + 1); sum += $(i + 1); k++ }
    stages[n] = k; total[n] = sum; if ($2 > most) most = $2; n++ }
  END {
    split("#4e79a7 #f28e2b #e15759 #76b7b2 #59a14f #edc948 #b07aa1 #ff9da7 #9c755f #bab0ac", colour, " ")
    left = 110; width = 640; barH = 22; rowH = 80
    height = 70 + n * rowH + 60
    printf "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" font-family=\"sans-serif\" font-size=\"12\">\n", left + width + 60, height
    printf "<text x=\"10\" y=\"20\" font-size=\"15\">Qel Verdane: ms per frame by stage, against the pass-through copy</text>\n"
    printf "<text x=\"10\" y=\"38\" fill=\"#555\">%s</text>\n", renderer
    scale = most > 0 ? width / most : 1
    for (r = 0; r < n; r++) {
      y = 60 + r * rowH
      printf "<text x=\"10\" y=\"%d\">%s</text>\n", y + 15, size[r]
      x = left
      for (k = 0; k < stages[r]; k++) {
        w = total[r] > 0 ? ms[r, k] / total[r] * median[r] * scale : 0
        printf "<rect x=\"%.1f\" y=\"%d\" width=\"%.1f\" height=\"%d\" fill=\"%s\"><title>%s %.1f ms</title></rect>\n", x, y, w, barH, colour[(k % 10) + 1], name[r, k], ms[r, k]
        x += w
      }
      printf "<text x=\"%.1f\" y=\"%d\">%.0f ms</text>\n", x + 4, y + 15, median[r]
      bw = base[r] * scale; if (bw < 1) bw = 1
      printf "<rect x=\"%d\" y=\"%d\" width=\"%.1f\" height=\"%d\" fill=\"#333\"/>\n", left, y + barH + 6, bw, barH / 2
      printf "<text x=\"%.1f\" y=\"%d\" fill=\"#333\">pass-through %.1f ms (x%.0f)</text>\n", left + bw + 4, y + barH + 16, base[r], (base[r] > 0 ? median[r] / base[r] : 0)
    }
    y = 60 + n * rowH + 10; x = left
    for (k = 0; k < stages[0]; k++) {
      printf "<rect x=\"%d\" y=\"%d\" width=\"12\" height=\"12\" fill=\"%s\"/><text x=\"%d\" y=\"%d\">%s</text>\n", x, y, colour[(k % 10) + 1], x + 16, y + 11, name[0, k]
      x += 16 + 8 * length(name[0, k]) + 14
    }
    print "</svg>"
  }' "$rows" >"$svg"

# Adding a layer mid-show: the longest whole host frame (every layer drawn) from the addition
# on, against the median frame of all four layers after it.
addFrames=40
{
  echo
  echo "## Adding a layer"
  echo
  echo "ffglhost bench --add-layer at 640x360, $addFrames frames: 3 layers running, a 4th instantiated in frame"
  echo "$((addFrames / 2)); whole host frames with every layer drawn, the GPU waited for before and after."
  echo
  echo "| Mesa's shader cache | 3 layers median ms | longest frame around the addition ms | instantiate ms | 4 layers median ms | longest / 4 layers |"
  echo "| --- | ---: | ---: | ---: | ---: | ---: |"
} >>"$table"
for cache in warm cold; do
  echo "bench: adding a layer, shader cache $cache" >&2
  if [ "$cache" = cold ]; then
    MESA_SHADER_CACHE_DISABLE=true "$host" bench "$plugin" --size 640x360 --frames "$addFrames" --add-layer >"$tmp"
  else
    "$host" bench "$plugin" --size 640x360 --frames "$addFrames" --add-layer >"$tmp"
  fi
  before=$(sed -n 's/^steady ms (3 layers): median \([0-9.]*\)/\1/p' "$tmp")
  after=$(sed -n 's/^steady ms (4 layers): median \([0-9.]*\)/\1/p' "$tmp")
  longest=$(sed -n 's/^addition ms: longest \([0-9.]*\) .*/\1/p' "$tmp")
  made=$(sed -n 's/^addition ms: .*(instantiate \([0-9.]*\)).*/\1/p' "$tmp")
  ratio=$(sed -n 's/^add-layer ratio: //p' "$tmp")
  echo "| $cache | $before | $longest | $made | $after | $ratio |" >>"$table"
done
sed -n '/^## Adding a layer/,$p' "$table"
echo "bench: wrote $table and $svg" >&2
