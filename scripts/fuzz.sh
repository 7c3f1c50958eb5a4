#!/usr/bin/env bash
# `make fuzz`: builds every fuzz target (fuzz/<target>.cpp) with clang, libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer in a build folder of its own, then runs each for
# FUZZ_SECONDS (default 60) from its seeds (fuzz/corpus/<target>/), FUZZ_JOBS targets at a time
# (default 1), with limits that make an input that takes far more time or memory than its size
# warrants a finding like a crash (see LIMITS below).
#
#   FUZZ_SECONDS=600 FUZZ_JOBS=3 FUZZ_TARGETS="multipart redaction" make fuzz
#
# Inputs that reach new code are kept in <build>/corpus/<target>/ for the next run; a failing
# input lands in <build>/findings/<target>/ with the target's log beside it: once the fault is
# fixed, copy the input into fuzz/corpus/<target>/ so that `make test` replays it from then on.
# At the end a table gives each target's executions, coverage (libFuzzer's "cov": code edges
# reached; "ft": features) and corpus size. Exits 1 when any target failed.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/packages.sh
source scripts/packages.sh
# shellcheck source=scripts/instrumented_builds.sh
source scripts/instrumented_builds.sh
# clang and libFuzzer's runtime; only this script needs them.
ensure_packages clang-14 libclang-rt-14-dev

# Absolute paths: the targets change their working folder.
BUILD=$(realpath -m "${FUZZ_BUILD_DIR:-build-fuzz}")
SECONDS_EACH=${FUZZ_SECONDS:-60}
FUZZ_JOBS=${FUZZ_JOBS:-1}
JOBS=${JOBS:-$(nproc)}

# Per target: the longest input (bytes), what an input may hold at once (a fixed allowance in MiB
# and a factor of its size, see fuzz/support/fuzz_entry.cpp) and the dictionaries of fuzz/dict/.
# An input that holds more, takes more than TIMEOUT seconds, or makes one allocation larger than
# its target's allowance for the longest input is a finding; RSS_LIMIT_MB bounds the process.
TIMEOUT=10
RSS_LIMIT_MB=2048
declare -A MAX_LEN HELD DICTS
limits() { MAX_LEN[$1]=$2; HELD[$1]=$3; DICTS[$1]=${4:-}; }
#      target             max_len  MiB:factor  dictionaries
limits archive            262144   128:16
limits archive_members    65536    128:32      json
limits archive_summary    262144   64:16
limits docker_answer      65536    64:32       "http json"
limits http_request       65536    128:32      "http json multipart"
limits instruction_files  65536    64:32
limits json_body          65536    64:32       json
limits model_answer       65536    64:32       "http json"
limits multipart          65536    64:16       multipart
limits qdrant_answer      65536    64:32       "http json"
limits redaction          65536    64:16       redaction
limits websocket          65536    64:16       http

if [ -n "${FUZZ_TARGETS:-}" ]; then
  read -r -a targets <<<"$FUZZ_TARGETS"
else
  targets=()
  for src in fuzz/*.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi
programs=()
for target in "${targets[@]}"; do
  if [ ! -f "fuzz/$target.cpp" ]; then
    echo "fuzz: no target named $target" >&2
    exit 2
  fi
  if [ -z "${MAX_LEN[$target]:-}" ]; then
    echo "fuzz: no limits for $target in scripts/fuzz.sh" >&2
    exit 2
  fi
  programs+=("fuzz_$target")
done

if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S . -B "$BUILD" "${FUZZ_CMAKE_ARGS[@]}"
fi
cmake --build "$BUILD" -j "$JOBS" --target "${programs[@]}"

# The targets' scratch stores (a fresh one per input for some) in memory where there is room:
# the disk's flushes would take most of each input's time and wear the shared disk.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi
export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=0
export LSAN_OPTIONS="suppressions=$PWD/scripts/sanitize.supp:print_suppressions=0"
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

# Runs one target; its log is <findings>.log, its outcome <findings>.status ("ok" or "failed").
run_target() {
  local target=$1
  local work="$BUILD/corpus/$target" findings="$BUILD/findings/$target" dict="$BUILD/dict/$target.dict"
  mkdir -p "$work" "$findings" "$BUILD/dict"
  local held=${HELD[$target]}
  local fixed_mib=${held%%:*} factor=${held##*:}
  local max_len=${MAX_LEN[$target]}
  local malloc_limit_mb=$(( fixed_mib + (factor * max_len + (1 << 20) - 1) / (1 << 20) ))
  local args=(-max_total_time="$SECONDS_EACH" -timeout="$TIMEOUT" -rss_limit_mb="$RSS_LIMIT_MB"
              -malloc_limit_mb="$malloc_limit_mb" -max_len="$max_len" -print_final_stats=1
              -artifact_prefix="$findings/")
  : >"$dict"
  for name in ${DICTS[$target]}; do cat "fuzz/dict/$name.dict" >>"$dict"; done
  [ -s "$dict" ] && args+=(-dict="$dict")
  if MNERA_FUZZ_HELD_LIMIT="$held" "$BUILD/bin/fuzz_$target" "${args[@]}" "$work" "$PWD/fuzz/corpus/$target" \
       >"$findings.log" 2>&1; then
    echo ok >"$findings.status"
  else
    echo failed >"$findings.status"
  fi
}

echo "fuzz: ${#targets[@]} target(s), ${SECONDS_EACH}s each, $FUZZ_JOBS at a time"
running=0
for target in "${targets[@]}"; do
  if [ "$running" -ge "$FUZZ_JOBS" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  rm -f "$BUILD/findings/$target.status"
  echo "fuzz: $target"
  run_target "$target" &
  running=$((running + 1))
done
wait

failed=()
printf '\n%-18s %10s %7s %7s %8s %s\n' target executions cov ft corpus outcome
for target in "${targets[@]}"; do
  log="$BUILD/findings/$target.log"
  status=$(cat "$BUILD/findings/$target.status" 2>/dev/null || echo failed)
  execs=$(grep -E '^stat::number_of_executed_units' "$log" | awk '{print $2}' | tail -n 1)
  last=$(grep -E '^#[0-9]+.*cov: ' "$log" | tail -n 1 || true)
  cov=$(sed -nE 's/.* cov: ([0-9]+).*/\1/p' <<<"$last")
  ft=$(sed -nE 's/.* ft: ([0-9]+).*/\1/p' <<<"$last")
  corp=$(sed -nE 's/.* corp: ([0-9]+).*/\1/p' <<<"$last")
  printf '%-18s %10s %7s %7s %8s %s\n' "$target" "${execs:--}" "${cov:--}" "${ft:--}" "${corp:--}" "$status"
  [ "$status" = ok ] || failed+=("$target")
done
echo

for target in "${failed[@]}"; do
  echo "fuzz: $target FAILED; its input is in $BUILD/findings/$target/, its log in $BUILD/findings/$target.log:" >&2
  grep -E 'ERROR|FINDING|SUMMARY|Test unit written' "$BUILD/findings/$target.log" | head -8 >&2 || true
done
if [ "${#failed[@]}" -gt 0 ]; then
  echo "fuzz: findings in ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: no findings in ${#targets[@]} target(s)"
