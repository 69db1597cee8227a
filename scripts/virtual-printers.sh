#!/usr/bin/env bash
# Runs a 32-bit Windows program under Wine with virtual USB printers.
#
#   virtual-printers.sh [--prefix DIR] [--tools DIR] [--setup FILE] -- PROGRAM [ARGS...]
#
# Makes a fresh Wine prefix in DIR (default: ./wineprefix-virtual-printers;
# anything there before is removed), keeps its Wine server running, installs
# the virtual printers' driver (qenvprinters.sys, with qvprinter.exe, both in
# the win32 build's folder, or in --tools DIR), runs each line of FILE as a
# qvprinter command (for example: add 0 1A2B 0042 VP1SN 1 VP1SN "MFG:...;"),
# runs PROGRAM, and at the end stops that prefix's Wine server only (the
# driver lives as long as the server). The exit status is PROGRAM's.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
prefix=$PWD/wineprefix-virtual-printers
tools=$here/../build/win32
setup=
while [ $# -gt 0 ]; do
  case $1 in
    --prefix) prefix=$2; shift 2 ;;
    --tools) tools=$2; shift 2 ;;
    --setup) setup=$2; shift 2 ;;
    --) shift; break ;;
    *) echo "virtual-printers.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
[ $# -gt 0 ] || { echo "usage: virtual-printers.sh [--prefix DIR] [--tools DIR] [--setup FILE] -- PROGRAM [ARGS...]" >&2; exit 2; }

export WINEPREFIX=$prefix WINEARCH=win32 WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES="mscoree,mshtml="
# End a server left from an earlier run of this prefix, then start afresh.
[ -d "$WINEPREFIX" ] && wineserver -k 2>/dev/null || true
rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"
trap 'wineserver -k 2>/dev/null || true' EXIT
# The prefix is complete when the server that made it has ended; then a
# server is kept running for the driver.
wineboot -i >/dev/null 2>&1
wineserver -w
wineserver -p
qvprinter() { wine "$tools/qvprinter.exe" "$@"; }
qvprinter install "$(winepath -w "$tools/qenvprinters.sys")"
if [ -n "$setup" ]; then
  while IFS= read -r line; do
    case $line in ''|'#'*) continue ;; esac
    eval "qvprinter $line"
  done <"$setup"
fi
status=0
wine "$@" || status=$?
exit $status
