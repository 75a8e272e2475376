#!/usr/bin/env bash
# Builds GLEW for 64-bit Windows (static, GLEW_STATIC + GLEW_NO_GLU) from Debian's glew source
# package with mingw-w64, once: a prefix that already holds the library is left as it is.
# Usage: cmake/build-glew-win.sh PREFIX   -> PREFIX/include/GL/{glew,wglew}.h, PREFIX/lib/libglew32s.a
set -euo pipefail
prefix=${1:?usage: build-glew-win.sh PREFIX}
lib="$prefix/lib/libglew32s.a"
if [ -f "$lib" ] && [ -f "$prefix/include/GL/glew.h" ]; then
  exit 0
fi

cc=x86_64-w64-mingw32-gcc-posix
ar=x86_64-w64-mingw32-gcc-ar-posix
command -v "$cc" >/dev/null || { echo "build-glew-win: $cc not found (g++-mingw-w64-x86-64-posix)" >&2; exit 1; }

src="$prefix/src"
rm -rf "$src"
mkdir -p "$src" "$prefix/lib" "$prefix/include/GL"
# The source package needs a deb-src entry (./run windows adds one). apt-get only grumbles
# about its sandbox user when run as root; the download itself is verified against the .dsc.
(cd "$src" && apt-get source --download-only -qq glew >download.log 2>&1) || {
  cat "$src/download.log" >&2
  echo "build-glew-win: 'apt-get source glew' failed; is there a deb-src entry?" >&2
  exit 1
}
dsc=$(ls "$src"/glew_*.dsc | head -n1)
# dpkg-source checks the checksums and applies Debian's patches.
dpkg-source -x "$dsc" "$src/glew" >"$src/unpack.log" 2>&1 ||
  { cat "$src/unpack.log" >&2; exit 1; }

obj="$src/glew.o"
"$cc" -O2 -DGLEW_STATIC -DGLEW_NO_GLU -I"$src/glew/include" -c "$src/glew/src/glew.c" -o "$obj"
rm -f "$lib.tmp"
"$ar" rcs "$lib.tmp" "$obj"
cp "$src/glew/include/GL/glew.h" "$src/glew/include/GL/wglew.h" "$prefix/include/GL/"
cp "$src/glew/LICENSE.txt" "$prefix/" 2>/dev/null || true
# Last, so an interrupted build is redone next time rather than taken as done.
mv "$lib.tmp" "$lib"
echo "build-glew-win: $(basename "$dsc" .dsc) built into $lib"
