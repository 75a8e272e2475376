#!/usr/bin/env bash
# Builds Mesa's Intel GL driver (iris) and the DRM shim that fakes an i915 device for it
# (libintel_noop_drm_shim.so), from Debian's source of the Mesa this machine runs, so that the
# plug-in's programs can be compiled by Intel's real compiler without an Intel GPU. Built
# once per Mesa version: DEST/mesa-VERSION holds the source, the build and its install, and
# DEST/current points at the install of the last complete build. A build of another version
# replaces the old one.
# Usage: cmake/build-intel-shim.sh DEST   (./run intel-shim installs the packages it needs)
#   -> DEST/current/lib/{libintel_noop_drm_shim.so,libEGL.so.1,dri/iris_dri.so}; prints
#      DEST/current on stdout, progress on stderr.
# Exit status: 0 built or already there; 3 when Debian's Mesa source cannot be had here (no
# apt, no deb-src entry, the download refused), so a caller can go on without Intel; any
# other non-zero status is a failed build.
set -euo pipefail
dest=${1:?usage: build-intel-shim.sh DEST}
dest=$(mkdir -p "$dest" && cd "$dest" && pwd)
NO_SOURCE=3

unavailable() {
  echo "intel-shim: $*; the Intel compiler is left out" >&2
  exit "$NO_SOURCE"
}

# The version of the Mesa installed here, so the shim's compiler is the one the machine's
# drivers are built from; the newest source apt knows of when no Mesa is installed.
version=$(dpkg-query -W -f='${db:Status-Abbrev} ${Version}\n' libgl1-mesa-dri 2>/dev/null |
  awk '$1 == "ii" { print $2 }')
if [ -z "$version" ]; then
  command -v apt-cache >/dev/null || unavailable "no apt here to fetch Debian's Mesa source"
  version=$(apt-cache showsrc mesa 2>/dev/null | awk '$1 == "Version:" { print $2; exit }')
  [ -n "$version" ] || unavailable "apt knows no source of mesa (no deb-src entry?)"
fi
work="$dest/mesa-$version"
prefix="$work/install"
stamp="$prefix/.complete"

if [ -f "$stamp" ]; then
  ln -sfn "mesa-$version/install" "$dest/current"
  echo "$dest/current"
  exit 0
fi

mkdir -p "$work"

# Debian's source package, patches applied, in $work/src (kept across an interrupted build).
if [ ! -f "$work/src/.unpacked" ]; then
  command -v apt-get >/dev/null || unavailable "no apt-get here to fetch Debian's Mesa source"
  command -v dpkg-source >/dev/null || unavailable "no dpkg-source (dpkg-dev) to unpack Debian's Mesa source"
  rm -rf "$work/download" "$work/src"
  mkdir -p "$work/download"
  # apt-get only grumbles about its sandbox user when run as root; the download is checked
  # against the signed index, and dpkg-source checks it again against the .dsc.
  if ! (cd "$work/download" && apt-get source --download-only -qq "mesa=$version" >download.log 2>&1); then
    why=$(grep -m1 '^E:' "$work/download/download.log" || echo "no reason given")
    rm -rf "$work"
    unavailable "'apt-get source mesa=$version' failed ($why)"
  fi
  dpkg-source -x "$work"/download/mesa_*.dsc "$work/src" >"$work/download/unpack.log" 2>&1 || {
    cat "$work/download/unpack.log" >&2
    exit 1
  }
  # dpkg-source leaves a copy of the upstream tarball beside the tree too.
  rm -f "$work"/download/*.tar.* "$work"/download/*.diff.* "$work"/download/*.debian.* "$work"/*.orig.tar.*
  touch "$work/src/.unpacked"
fi

# Only one version is kept, now that this one's source is here: the build tree of another is
# hundreds of megabytes.
for old in "$dest"/mesa-*; do
  [ -e "$old" ] && [ "$old" != "$work" ] && rm -rf "$old"
done
rm -f "$dest/current"

# iris and its Vulkan sibling's compiler only; no LLVM, no window systems, EGL for the
# surfaceless context the tool compiles in. The intel tools are what brings the shim in: the
# drm-shim tool alone builds only its common part.
# Mesa's build runs its code generators with the python3 it finds first on PATH and needs
# Debian's (with mako), not a python of a version manager that may come first.
options=(
  --prefix="$prefix" --libdir=lib --buildtype=release
  -Dplatforms= -Dgallium-drivers=iris -Dvulkan-drivers=intel -Dtools=drm-shim,intel
  -Dllvm=disabled -Dglx=disabled -Degl=enabled -Dgbm=enabled -Dgles1=disabled -Dgles2=disabled
  -Dgallium-va=disabled -Dgallium-vdpau=disabled -Dgallium-xa=disabled -Dgallium-omx=disabled
  -Dvalgrind=disabled -Dlibunwind=disabled -Dlmsensors=disabled -Dglvnd=false -Dzstd=enabled
)
export PATH="/usr/bin:/bin:$PATH"
for tool in meson ninja; do
  command -v "$tool" >/dev/null || { echo "intel-shim: $tool not found (./run intel-shim installs it)" >&2; exit 1; }
done
/usr/bin/python3 -c 'import mako' 2>/dev/null ||
  { echo "intel-shim: /usr/bin/python3 lacks mako (python3-mako)" >&2; exit 1; }

start=$SECONDS
echo "intel-shim: building Mesa $version (iris, drm-shim) in $work" >&2
if [ ! -f "$work/build/build.ninja" ]; then
  rm -rf "$work/build"
  meson setup "$work/build" "$work/src" "${options[@]}" >"$work/configure.log" 2>&1 || {
    tail -n 30 "$work/configure.log" >&2
    echo "intel-shim: configuring Mesa failed; the whole log is $work/configure.log" >&2
    exit 1
  }
fi
ninja -C "$work/build" install >"$work/build.log" 2>&1 || {
  tail -n 30 "$work/build.log" >&2
  echo "intel-shim: building Mesa failed; the whole log is $work/build.log" >&2
  exit 1
}
for f in lib/libintel_noop_drm_shim.so lib/libEGL.so.1 lib/dri/iris_dri.so; do
  [ -e "$prefix/$f" ] || { echo "intel-shim: the build installed no $f" >&2; exit 1; }
done
# Written last, so that an interrupted build is taken up again rather than taken as done.
echo "$version" >"$stamp"
ln -sfn "mesa-$version/install" "$dest/current"
echo "intel-shim: Mesa $version built in $((SECONDS - start)) s" >&2
echo "$dest/current"
