#!/usr/bin/env bash
# The Windows build proven by running it: QelVerdane.dll and ffglhost.exe under Wine on a
# virtual X display, their parameter table and frames compared with the Linux build's.
# Usage: tests/wine/wintest.sh LINUX_BUILD_DIR WINDOWS_BUILD_DIR   (both already built)
set -euo pipefail
# objdump's names are compared sorted; byte order, whatever the caller's locale.
export LC_ALL=C

linux=$(cd "${1:?usage: wintest.sh LINUX_BUILD WIN_BUILD}" && pwd)
win=$(cd "${2:?usage: wintest.sh LINUX_BUILD WIN_BUILD}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

# Wine needs an X display for WGL (SetPixelFormat fails without one): run everything in one
# virtual display rather than starting a server per step.
if [ -z "${QV_WINTEST_DISPLAY:-}" ]; then
  exec env QV_WINTEST_DISPLAY=1 xvfb-run -a -s "-screen 0 640x480x24" "$0" "$@"
fi

out="$win/wintest"
rm -rf "$out"
mkdir -p "$out"

export WINEPREFIX="$win/wineprefix" WINEARCH=win64 WINEDEBUG=-all
# No Mono or Gecko set-up; a crash ends the process at once instead of waiting in winedbg.
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
# The shader clock must follow the host's time, not the wall clock, for frames to compare.
export FX_DEMO_CLOCK=1
# No on-disk shader cache. Mesa writes it from a lowest-priority thread that a program's exit
# waits for, and the wineserver kills (SIGKILL, status 137) a process still there half a second
# after it asked to exit: on a busy machine with a cold cache, as on a clean one, a run that
# passed then fails. Without it every run compiles its shaders afresh, the first like the tenth.
export MESA_SHADER_CACHE_DISABLE=true

# Same run on both sides: small, but long enough for the springs and histories to move.
RENDER_ARGS=(--input synthetic:dancer --size 256x144 --frames 12 --fps 30 --strict)
# One 8-bit step per channel: the same Mesa renders both sides, but reached through GLX and
# Wine's opengl32 on one and EGL on the other; a driver may round a last bit differently.
MAX_STEP=1
# Windows' own DLLs that the plug-in and the host may import; nothing of mingw's runtime.
ALLOWED_IMPORTS="kernel32.dll user32.dll gdi32.dll opengl32.dll msvcrt.dll"

passed=0
failed=0
step_start=$(date +%s)
report() {  # name status logfile
  local now
  now=$(date +%s)
  if [ "$2" -eq 0 ]; then
    passed=$((passed + 1))
    echo "PASS $1 ($((now - step_start)) s)"
  else
    failed=$((failed + 1))
    echo "FAIL $1 ($((now - step_start)) s)"
    [ -n "${3:-}" ] && [ -f "$3" ] && sed 's/^/    /' "$3" | tail -n 40
  fi
  step_start=$now
}

# Wine's output always goes to a file: its helper processes keep an inherited pipe open.
# A failing run's exit status goes into the log too, which is all there is to see when the
# program was killed before it printed anything.
run_wine() {  # logfile program args...
  local log=$1 status
  shift
  wine "$@" >"$log" 2>&1
  status=$?
  [ $status -eq 0 ] || exit_status_line $status >>"$log"
  return $status
}
exit_status_line() {  # status
  case $1 in
    137) echo "exit status 137: killed (SIGKILL); the wineserver does this to a process that" \
      "is still there half a second after asking to exit" ;;
    13[0-9]|14[0-9]|15[0-9]) echo "exit status $1: killed by signal $(($1 - 128))" ;;
    *) echo "exit status $1" ;;
  esac
}

cd "$win"
# From here a failing step is reported and counted, not fatal.
set +e

# --- the prefix: made once, kept in the build tree ---
boot_status=0
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  # Wine's error messages on: if the prefix comes out wrong, the log says why. Appended to:
  # the services wineboot leaves running write to it too, and would overwrite later lines.
  WINEDEBUG=-all,err+all wineboot --init >>"$out/wineboot.log" 2>&1
  boot_status=$?
  echo "wineboot exit status $boot_status" >>"$out/wineboot.log"
  # wineboot returns while the services it started are still setting the prefix up, and the
  # registry is only written when the wineserver exits; the first program would race both.
  wineserver -w >>"$out/wineboot.log" 2>&1
fi
[ $boot_status -eq 0 ] && [ -f "$WINEPREFIX/system.reg" ]
report "wine prefix" $? "$out/wineboot.log"

# --- the products' binary interface ---
check_pe() {  # file wantExports(space separated, sorted) -> log on stdout
  local file=$1 want=$2 exports imports dll bad=0
  exports=$(x86_64-w64-mingw32-objdump -p "$file" |
    sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed -n 's/^\s*\[ *[0-9]*\] //p' |
    sort | tr '\n' ' ' | sed 's/ $//')
  imports=$(x86_64-w64-mingw32-objdump -p "$file" | sed -n 's/^\s*DLL Name: //p' |
    tr 'A-Z' 'a-z' | sort | tr '\n' ' ')
  echo "exports: ${exports:-none}"
  echo "imports: $imports"
  if [ "$exports" != "$want" ]; then
    echo "want exports: ${want:-none}"
    bad=1
  fi
  for dll in $imports; do
    case " $ALLOWED_IMPORTS " in
      *" $dll "*) ;;
      *) echo "imports a DLL that is not Windows' own: $dll"; bad=1 ;;
    esac
  done
  return $bad
}
check_pe QelVerdane.dll "SetLogCallback plugMain" >"$out/dll-pe.txt" 2>&1
report "QelVerdane.dll exports plugMain and SetLogCallback only, imports only Windows DLLs" $? "$out/dll-pe.txt"
check_pe ffglhost.exe "" >"$out/exe-pe.txt" 2>&1
report "ffglhost.exe imports only Windows DLLs" $? "$out/exe-pe.txt"

# The DLL proven here is the one that ships: the build has already moved its debug
# information into QelVerdane.dll.debug beside it (cmake/SplitDebug.cmake).
check_stripped() {  # file -> log on stdout
  local file=$1 debug
  debug=$(x86_64-w64-mingw32-objdump -h "$file" | awk '$2 ~ /^\.z?debug_/ { print $2 }' | tr '\n' ' ')
  echo "debug sections: ${debug:-none}"
  x86_64-w64-mingw32-objdump -h "$file" | grep -q ' \.gnu_debuglink ' || { echo "no .gnu_debuglink"; return 1; }
  [ -f "$file.debug" ] || { echo "no $file.debug beside it"; return 1; }
  [ -z "$debug" ]
}
check_stripped QelVerdane.dll >"$out/dll-stripped.txt" 2>&1
report "QelVerdane.dll is stripped, its debug information in QelVerdane.dll.debug" $? "$out/dll-stripped.txt"

# --- the WGL context alone: a 4.1 core context, GLEW, a cleared framebuffer read back ---
x86_64-w64-mingw32-g++-posix -std=c++17 -O2 -DGLEW_STATIC -DGLEW_NO_GLU -DWIN32_LEAN_AND_MEAN \
  -DNOMINMAX -DUNICODE -D_UNICODE -I"$root" -isystem "$win/deps/include" \
  "$here/WglSmoke.cpp" -L"$win/host" -lqv_host -L"$win/deps/lib" -lglew32s -lopengl32 -lgdi32 \
  -static -static-libgcc -static-libstdc++ -o "$out/wgl_smoke.exe" >"$out/wgl-smoke.log" 2>&1 &&
  run_wine "$out/wgl-smoke.txt" "$out/wgl_smoke.exe" && grep -q "^wgl-smoke: ok" "$out/wgl-smoke.txt"
status=$?
cat "$out/wgl-smoke.txt" >>"$out/wgl-smoke.log" 2>/dev/null
smoke_said=$(tr -d '\r' <"$out/wgl-smoke.txt" 2>/dev/null | head -n1)
if [ $status -ne 0 ] && [ -f "$out/wgl_smoke.exe" ]; then
  [ -n "$smoke_said" ] || smoke_said="no output"
  # The first Wine program of the run: once more with Wine's error messages on, for the log
  # only; the step has failed whatever this run does.
  WINEDEBUG=-all,err+all,+seh run_wine "$out/wgl-smoke-again.txt" "$out/wgl_smoke.exe"
  { echo "--- run again with Wine's error messages on, exit status $?:"
    tail -n 200 "$out/wgl-smoke-again.txt"; } >>"$out/wgl-smoke.log"
fi
report "hidden-window WGL 4.1 core context under Wine ($smoke_said)" $status "$out/wgl-smoke.log"

# --- info: the same identity and parameter table as on Linux ---
# The library's own path is the only thing allowed to differ.
normalise_info() { tr -d '\r' | sed -e "s#[^ ]*QelVerdane\.\(so\|dll\)#PLUGIN#g"; }
(cd "$linux" && ./host/ffglhost info "$linux/QelVerdane.so") >"$out/info-linux.raw" 2>&1
linux_status=$?
run_wine "$out/info-win.raw" ./ffglhost.exe info QelVerdane.dll
win_status=$?
normalise_info <"$out/info-linux.raw" >"$out/info-linux.txt"
normalise_info <"$out/info-win.raw" >"$out/info-win.txt"
{
  echo "exit status: linux $linux_status, windows $win_status"
  diff -u "$out/info-linux.txt" "$out/info-win.txt"
} >"$out/info.diff" 2>&1
[ $linux_status -eq 0 ] && [ $win_status -eq 0 ] && cmp -s "$out/info-linux.txt" "$out/info-win.txt" &&
  grep -q . "$out/info-win.txt"
report "ffglhost.exe info prints the Linux parameter table" $? "$out/info.diff"

# --- render with the strict state check, on both sides, and compare the frames ---
render_pair() {  # name args...
  local name=$1
  shift
  mkdir -p "$out/$name-linux" "$out/$name-win"
  "$linux/host/ffglhost" render "$linux/QelVerdane.so" "${RENDER_ARGS[@]}" "$@" \
    --out "$out/$name-linux" >"$out/$name-linux.log" 2>&1
  report "$name: Linux render, strict state check" $? "$out/$name-linux.log"
  # A relative output path: Wine maps it without a drive letter.
  run_wine "$out/$name-win.log" ./ffglhost.exe render QelVerdane.dll "${RENDER_ARGS[@]}" "$@" \
    --out "wintest/$name-win"
  report "$name: Windows render under Wine, strict state check" $? "$out/$name-win.log"
  python3 "$here/compare_frames.py" "$out/$name-linux" "$out/$name-win" "$MAX_STEP" \
    >"$out/$name-compare.log" 2>&1
  report "$name: Windows frames match the Linux frames within $MAX_STEP step per channel" $? \
    "$out/$name-compare.log"
}
# The defaults draw straight into the host's framebuffer.
render_pair defaults
# The other output paths: the half-size target blitted up and the debris compositor, both
# through the registry of shared targets keyed by wglGetCurrentContext; a padded input
# texture for maxUV below 1.
render_pair scaled-debris --set Render_Scale=50% --set Material=Auto --pad 8
set -e

# Let the prefix's server finish before the virtual display goes away under it.
wineserver -w 2>/dev/null || true
echo "wintest: $passed passed, $failed failed"
# The DLL these checks proved (stripped, as it ships), for the release archives' check: they
# must carry these bytes.
[ "$failed" -eq 0 ] && sha256sum QelVerdane.dll >"$out/proven-dll.sha256"
[ "$failed" -eq 0 ]
