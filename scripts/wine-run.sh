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

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    flock 9
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      wineboot -i >/dev/null 2>&1
      wineserver -w
    fi
  ) 9>"$WINEPREFIX.lock"
fi

if [ "${1:-}" = "--boot" ]; then
  exit 0
fi
exec wine "$@"
