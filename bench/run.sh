#!/usr/bin/env bash
# Runs every benchmark program built into $BUILD_DIR/bench (default: build/bench). Figures are
# printed, never asserted. Arguments are passed to the programs; BENCH_ONLY=name runs only
# bench_<name>. The server-mode programs need the services of scripts/services.sh (`make bench`
# runs this under it). A program that fails does not stop the others; the run then exits 1 and
# names it.
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build}"
shopt -s nullglob
ran=0
failed=()
for program in "$BUILD_DIR"/bench/bench_*; do
  [[ -x "$program" ]] || continue
  name="$(basename "$program")"
  if [[ -n "${BENCH_ONLY:-}" && "$name" != "bench_${BENCH_ONLY}" ]]; then continue; fi
  echo "### $name"
  "$program" "$@" || failed+=("$name")
  ran=$((ran + 1))
done
if [[ $ran -eq 0 ]]; then
  echo "no benchmark programs in $BUILD_DIR/bench: run 'make bench' first" >&2
  exit 1
fi
if [[ ${#failed[@]} -gt 0 ]]; then
  echo "benchmark programs that failed: ${failed[*]}" >&2
  exit 1
fi
