#!/usr/bin/env bash
# What Intel's GL compiler makes of a directory of the plug-in's programs: intelstats under
# Mesa's iris on the DRM shim that fakes an i915 device, both from BUILD_DIR (./run intel-shim
# builds the shim into BUILD_DIR/intel-shim, the CMake build makes
# BUILD_DIR/bench/gpucost/intelstats). JSON lines on stdout, one per program and stage (see
# intelstats.cpp).
# usage: bench/gpucost/intel-stats.sh BUILD_DIR PLATFORM DIR
#   PLATFORM: the GPU the shim poses as, e.g. kbl (Gen9, Kaby Lake GT2) or tgl (Gen12, Tiger
#             Lake GT2); any name Mesa's intel_stub_gpu takes
#   DIR:      <slug>.vert, <slug>.frag [, <slug>.geom] per program (ffglhost render --dump-programs)
# Exit status: intelstats' (0 all compiled and reported, 1 a program failed, 2 bad input or
# no context); 3 when BUILD_DIR has no shim or no intelstats, so a caller can go on without Intel.
set -euo pipefail
usage="usage: bench/gpucost/intel-stats.sh BUILD_DIR PLATFORM DIR"
build=${1:?$usage}
platform=${2:?$usage}
programs=${3:?$usage}
UNAVAILABLE=3
shim="$build/intel-shim/current"
tool="$build/bench/gpucost/intelstats"
if [ ! -f "$shim/lib/libintel_noop_drm_shim.so" ]; then
  echo "intel-stats: no Intel shim in $build/intel-shim (./run intel-shim builds it)" >&2
  exit "$UNAVAILABLE"
fi
if [ ! -x "$tool" ]; then
  echo "intel-stats: no $tool (the CMake build makes it)" >&2
  exit "$UNAVAILABLE"
fi
shim=$(cd "$shim" && pwd -P)

# The shim answers the driver's ioctls for a GPU of that platform; the loader takes the
# build's libEGL and iris instead of the machine's drivers. No shader cache may answer for
# the compiler, and no driver thread may compile after the messages were read.
# The shim says on stderr that it does not know one query the driver makes (and the driver
# does without): that line is left out.
status=0
{
  env LD_PRELOAD="$shim/lib/libintel_noop_drm_shim.so" INTEL_STUB_GPU_PLATFORM="$platform" \
    MESA_LOADER_DRIVER_OVERRIDE=iris LIBGL_DRIVERS_PATH="$shim/lib/dri" \
    LD_LIBRARY_PATH="$shim/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" \
    MESA_SHADER_CACHE_DISABLE=true GALLIUM_THREAD=0 \
    "$tool" "$programs" 2>&1 1>&3 3>&- | { grep -v '^Unknown drm_i915_query_item' || true; } >&2 ||
    status=$?  # intelstats' own: the filter never fails (pipefail)
} 3>&1
exit "$status"
