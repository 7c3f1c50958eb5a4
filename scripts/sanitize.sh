#!/usr/bin/env bash
# `make sanitize`: builds everything with g++'s AddressSanitizer and UndefinedBehaviorSanitizer in a
# build folder of its own and runs the whole suite once (services included), leak checks on and
# undefined behaviour fatal. A sanitizer's report fails the test that ran into it (the engine
# program's reports end up in that test's output).
#
#   SANITIZE_BUILD_DIR=build-sanitize JOBS=4 make sanitize
#
# scripts/sanitize.supp lists the third-party leaks that are left alone, each with its reason.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/instrumented_builds.sh
source scripts/instrumented_builds.sh

BUILD=${SANITIZE_BUILD_DIR:-build-sanitize}
JOBS=${JOBS:-$(nproc)}

if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S . -B "$BUILD" "${SANITIZE_CMAKE_ARGS[@]}"
fi
cmake --build "$BUILD" -j "$JOBS"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1
export LSAN_OPTIONS="suppressions=$PWD/scripts/sanitize.supp:print_suppressions=0"
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
cd "$BUILD"
bash ../scripts/services.sh run -- ctest --output-on-failure -j "$JOBS" --timeout 900
