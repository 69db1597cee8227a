#!/usr/bin/env bash
# Runs every fuzz target of a build for a bounded time each.
set -eu
dir=$1
seconds=${2:-60}
shopt -s nullglob
status=0
ran=0
for target in "$dir"/*_fuzz; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  corpus="fuzz/corpus/${name%_fuzz}"
  work=$(mktemp -d)
  [ -d "$corpus" ] && cp -r "$corpus"/. "$work"/
  echo "fuzz: $name for ${seconds}s"
  if ! "$target" -max_total_time="$seconds" -print_final_stats=1 "$work" >"$dir/$name.log" 2>&1; then
    status=1
    tail -n 40 "$dir/$name.log"
  else
    grep -E 'stat::number_of_executed_units|Done' "$dir/$name.log" | tail -n 2 || true
  fi
  rm -rf "$work"
  ran=$((ran + 1))
done
echo "fuzz: $ran target(s) run"
exit $status
