#!/usr/bin/env bash
# Builds the C libraries the Windows build needs and Debian does not package for mingw, from
# Debian's own source packages, as static 64-bit libraries: GLEW (GLEW_STATIC, GLEW_NO_GLU)
# for the plug-in and the host, zlib and libpng for the host's PNG files. Each is built once:
# a prefix that already holds a library keeps it.
# Usage: cmake/build-win-deps.sh PREFIX
#   -> PREFIX/include/{GL/glew.h,GL/wglew.h,zlib.h,zconf.h,png.h,pngconf.h,pnglibconf.h}
#      PREFIX/lib/{libglew32s.a,libz.a,libpng.a}
set -euo pipefail
prefix=${1:?usage: build-win-deps.sh PREFIX}
prefix=$(mkdir -p "$prefix" && cd "$prefix" && pwd)

cc=x86_64-w64-mingw32-gcc-posix
ar=x86_64-w64-mingw32-gcc-ar-posix
command -v "$cc" >/dev/null || { echo "build-win-deps: $cc not found (g++-mingw-w64-x86-64-posix)" >&2; exit 1; }
CFLAGS=(-O2 -DNDEBUG)
mkdir -p "$prefix/lib" "$prefix/include/GL" "$prefix/src"

# Unpacks Debian's source package NAME (patches applied) into $prefix/src/NAME and prints
# that path. Needs a deb-src entry (./run windows adds one).
fetch() {
  local name=$1 dir="$prefix/src/$1" dsc
  rm -rf "$dir"
  mkdir -p "$dir"
  # apt-get only grumbles about its sandbox user when run as root; the download is checked
  # against the signed index, and dpkg-source checks it again against the .dsc.
  (cd "$dir" && apt-get source --download-only -qq "$name" >download.log 2>&1) || {
    cat "$dir/download.log" >&2
    echo "build-win-deps: 'apt-get source $name' failed; is there a deb-src entry?" >&2
    return 1
  }
  dsc=$(ls "$dir"/*.dsc | head -n1)
  dpkg-source -x "$dsc" "$dir/tree" >"$dir/unpack.log" 2>&1 || { cat "$dir/unpack.log" >&2; return 1; }
  echo "$dir/tree"
}

# Compiles C files into a static library, written last so that an interrupted build is
# redone next time rather than taken as done.
archive() {  # lib objdir sources... (CFLAGS and INCLUDES from the caller)
  local lib=$1 objdir=$2 src
  shift 2
  mkdir -p "$objdir"
  for src in "$@"; do
    "$cc" "${CFLAGS[@]}" "${INCLUDES[@]}" -c "$src" -o "$objdir/$(basename "$src" .c).o"
  done
  rm -f "$lib.tmp"
  "$ar" rcs "$lib.tmp" "$objdir"/*.o
  mv "$lib.tmp" "$lib"
  echo "build-win-deps: built $lib"
}

if [ ! -f "$prefix/lib/libglew32s.a" ]; then
  tree=$(fetch glew)
  cp "$tree/include/GL/glew.h" "$tree/include/GL/wglew.h" "$prefix/include/GL/"
  INCLUDES=(-DGLEW_STATIC -DGLEW_NO_GLU -I"$tree/include")
  archive "$prefix/lib/libglew32s.a" "$prefix/src/glew/obj" "$tree/src/glew.c"
fi

if [ ! -f "$prefix/lib/libz.a" ]; then
  tree=$(fetch zlib)
  cp "$tree/zlib.h" "$tree/zconf.h" "$prefix/include/"
  INCLUDES=(-I"$tree")
  archive "$prefix/lib/libz.a" "$prefix/src/zlib/obj" \
    "$tree"/{adler32,compress,crc32,deflate,gzclose,gzlib,gzread,gzwrite,infback,inffast,inflate,inftrees,trees,uncompr,zutil}.c
fi

if [ ! -f "$prefix/lib/libpng.a" ]; then
  tree=$(fetch libpng1.6)
  # The release's default configuration, as its own CMake build would generate it.
  cp "$tree/scripts/pnglibconf.h.prebuilt" "$tree/pnglibconf.h"
  cp "$tree/png.h" "$tree/pngconf.h" "$tree/pnglibconf.h" "$prefix/include/"
  INCLUDES=(-I"$tree" -I"$prefix/include")
  archive "$prefix/lib/libpng.a" "$prefix/src/libpng1.6/obj" \
    "$tree"/{png,pngerror,pngget,pngmem,pngpread,pngread,pngrio,pngrtran,pngrutil,pngset,pngtrans,pngwio,pngwrite,pngwtran,pngwutil}.c
fi
