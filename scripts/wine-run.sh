#!/usr/bin/env bash
# Runs a Windows program of the cross-build under Wine: a 32-bit prefix in a
# temporary folder (made once, under a lock, so parallel test runs share it),
# Wine's own messages off, and the mingw-w64 runtime DLLs on the DLL path.
#   scripts/wine-run.sh PROGRAM.exe [ARGS...]
#   scripts/wine-run.sh --boot          only make the prefix and start its server
set -euo pipefail

export WINEARCH=win32
export WINEDEBUG=${WINEDEBUG:--all}
export WINEPREFIX=${KZHTTP_WINEPREFIX:-${TMPDIR:-/tmp}/kzhttp-wine-$(id -u)}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}

triple=i686-w64-mingw32
gcc_dir=$(dirname "$($triple-g++-posix -print-file-name=libstdc++-6.dll)")
export WINEPATH="Z:${gcc_dir//\//\\};Z:\\usr\\$triple\\lib${WINEPATH:+;$WINEPATH}"

# A prefix counts as made only once its marker is there: wineboot writes
# system.reg early, and one that was cut short (a killed run) lacks system
# DLLs, so it is made again from nothing.
ready="$WINEPREFIX/.kzhttp-ready"
if [ ! -f "$ready" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    flock 9
    if [ ! -f "$ready" ]; then
      wineserver -k 2>/dev/null || true
      rm -rf "$WINEPREFIX"
      wineboot -i >/dev/null 2>&1
      wineserver -w
      touch "$ready"
    fi
  ) 9>"$WINEPREFIX.lock"
fi

if [ "${1:-}" = "--boot" ]; then
  exit 0
fi
exec wine "$@"
