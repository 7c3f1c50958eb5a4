#!/usr/bin/env bash
# `make fuzz`: builds every fuzz target (fuzz/<target>.cpp) with clang, libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer in a build folder of its own, then runs each for
# FUZZ_SECONDS (default 60) from its seeds (fuzz/corpus/<target>/) with libFuzzer's limits on, so
# that a memory blow-up or a stall is reported like a crash.
#
#   FUZZ_SECONDS=600 FUZZ_TARGETS="multipart redaction" make fuzz
#
# Inputs that reach new code are kept in <build>/corpus/<target>/ for the next run; a failing
# input lands in <build>/findings/<target>/ with the target's log beside it: once the fault is
# fixed, copy the input into fuzz/corpus/<target>/ so that `make test` replays it from then on.
# Exits 1 when any target failed.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/packages.sh
source scripts/packages.sh
# clang and libFuzzer's runtime; only this script needs them.
ensure_packages clang-14 libclang-rt-14-dev

# Absolute paths: the targets change their working folder.
BUILD=$(realpath -m "${FUZZ_BUILD_DIR:-build-fuzz}")
SECONDS_EACH=${FUZZ_SECONDS:-60}
JOBS=${JOBS:-$(nproc)}
# Per input: resident memory, one allocation, time.
LIMITS=(-rss_limit_mb=2048 -malloc_limit_mb=1024 -timeout=60)

if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DMNERA_FUZZ=ON -DMNERA_WERROR=OFF
fi
cmake --build "$BUILD" -j "$JOBS" --target fuzz_programs

if [ -n "${FUZZ_TARGETS:-}" ]; then
  read -r -a targets <<<"$FUZZ_TARGETS"
else
  targets=()
  for src in fuzz/*.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi

export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=0
export LSAN_OPTIONS="suppressions=$PWD/scripts/sanitize.supp:print_suppressions=0"
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
failed=()
for target in "${targets[@]}"; do
  program="$BUILD/bin/fuzz_$target"
  if [ ! -x "$program" ]; then
    echo "fuzz: no target named $target" >&2
    exit 2
  fi
  work="$BUILD/corpus/$target"
  findings="$BUILD/findings/$target"
  mkdir -p "$work" "$findings"
  echo "fuzz: $target for ${SECONDS_EACH}s"
  if "$program" -max_total_time="$SECONDS_EACH" "${LIMITS[@]}" -print_final_stats=1 \
       -artifact_prefix="$findings/" "$work" "$PWD/fuzz/corpus/$target" >"$findings.log" 2>&1; then
    grep -E '^stat::number_of_executed_units' "$findings.log" | sed "s/^/fuzz: $target /" || true
  else
    failed+=("$target")
    echo "fuzz: $target FAILED; its input is in $findings/, its log in $findings.log:" >&2
    grep -E 'ERROR|FINDING|SUMMARY|Test unit written' "$findings.log" | head -8 >&2 || true
  fi
done

if [ "${#failed[@]}" -gt 0 ]; then
  echo "fuzz: findings in ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: no findings in ${#targets[@]} target(s)"
