#!/usr/bin/env bash
# The benchmark table: ffglhost bench on the plug-in at three sizes, with the plug-in's own
# per-stage GPU times switched on, written as a markdown table to out/bench.md.
# usage: bench/bench.sh BUILD_DIR [FRAMES]   (FRAMES > 33: the plug-in reports stage times
# every 30 frames, and the first three frames are left out of the host's figures)
set -euo pipefail
build=${1:?usage: bench/bench.sh BUILD_DIR [FRAMES]}
frames=${2:-36}
host="$build/host/ffglhost"
plugin="$build/QelVerdane.so"
mkdir -p out
table=out/bench.md
tmp=$(mktemp)
trap 'rm -f "$tmp"' EXIT

{
  echo "# Qel Verdane benchmark"
  echo
  echo "ffglhost bench, $frames frames per size (3 warm-up frames not counted), the host waiting"
  echo "for the GPU (glFinish) before and after each call. Baseline: the host's own one-draw copy"
  echo "of the input at the same size. Stage times: the plug-in's GPU timer queries (FX_PASS_TIMES)."
  echo "Machine: $(nproc) cores, $(date -u +%Y-%m-%d)."
  echo
  echo "| size | plug-in median ms | plug-in p95 ms | baseline median ms | plug-in / baseline | stage means (ms) |"
  echo "| --- | ---: | ---: | ---: | ---: | --- |"
} >"$table"

for size in 640x360 1280x720 1920x1080; do
  echo "bench: $size ($frames frames)" >&2
  FX_PASS_TIMES=1 "$host" bench "$plugin" --size "$size" --frames "$frames" >"$tmp"
  median=$(sed -n 's/^plugin ms: median \([0-9.]*\) p95.*/\1/p' "$tmp")
  p95=$(sed -n 's/^plugin ms: median [0-9.]* p95 \([0-9.]*\)/\1/p' "$tmp")
  base=$(sed -n 's/^baseline ms: median \([0-9.]*\) p95.*/\1/p' "$tmp")
  ratio=$(sed -n 's/^ratio: //p' "$tmp")
  stages=$(sed -n 's/^passes ms (mean of [0-9]* reports): //p' "$tmp")
  renderer=$(sed -n 's/^renderer: //p' "$tmp")
  echo "| $size | $median | $p95 | $base | $ratio | ${stages:--} |" >>"$table"
done
echo >>"$table"
echo "Renderer: ${renderer:-unknown}." >>"$table"
echo "bench: wrote $table" >&2
