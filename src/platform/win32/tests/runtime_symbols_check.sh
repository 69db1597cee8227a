#!/usr/bin/env bash
# The built DLL holds none of the posix thread runtime and no emulated
# thread_local: each of them keeps a TLS index the unload never frees, and its
# locks stay held for ever by a thread ended by force. Only the DLL's own
# replacements (__wrap_pthread_*) may carry such names.
# Usage: runtime_symbols_check.sh <nm> <dll>
set -eu
nm=$1 dll=$2
symbols=$("$nm" "$dll")
found=$(printf '%s\n' "$symbols" | awk '{print $NF}' |
  grep -E 'pthread|emutls|gthr|winpthread' | grep -v '^___wrap_pthread_' || true)
if [ -n "$found" ]; then
  echo "thread runtime pieces linked into $dll:"
  printf '%s\n' "$found"
  exit 1
fi
if ! printf '%s\n' "$symbols" | grep -q '___wrap_pthread_mutex_lock'; then
  echo "no symbols read from $dll (stripped?): nothing checked"
  exit 1
fi
echo "no thread runtime pieces in $dll"
