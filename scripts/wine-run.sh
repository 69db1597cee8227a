#!/usr/bin/env bash
# Runs a Windows program under 32-bit Wine in a prefix of its own, made on
# first use. WINEPREFIX may be given; the default lies in the build tree.
set -eu
prog=$1; shift
: "${WINEPREFIX:=$(cd "$(dirname "$prog")" && pwd)/wineprefix}"
export WINEPREFIX WINEARCH=win32 WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  wineboot -i >/dev/null 2>&1 || true
  wineserver -w || true
fi
status=0
wine "$prog" "$@" || status=$?
exit $status
