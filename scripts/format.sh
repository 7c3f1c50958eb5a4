#!/usr/bin/env bash
# Formats the project's own C++ sources with the root .clang-format, or with --check lists each
# file that is not formatted and fails (the ctest `format`). Third-party code and generated files
# are not ours to format.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
CLANG_FORMAT="${CLANG_FORMAT:-$(command -v clang-format-14 || command -v clang-format || true)}"
if [ -z "$CLANG_FORMAT" ]; then echo "format: clang-format not found (run 'make deps')" >&2; exit 1; fi
mapfile -t files < <(git ls-files -- 'engine/*.cpp' 'engine/*.h' 'desktop/shell/*.cpp' 'desktop/shell/*.h' \
  'tools/*.cpp' 'tools/*.h' 'fuzz/*.cpp' 'fuzz/*.h' 'bench/*.cpp' 'bench/*.h' | grep -v '/fixtures/' || true)
if [ "${1:-}" = "--check" ]; then
  # One warning per place that differs; the files are named once each.
  if ! out="$("$CLANG_FORMAT" --style=file --dry-run -Werror "${files[@]}" 2>&1)"; then
    grep -o '^[^:]*:[0-9]*:[0-9]*: error' <<<"$out" | cut -d: -f1 | sort -u | sed 's/^/format: not formatted: /' >&2
    echo "format: run 'make format'" >&2
    exit 1
  fi
  exit 0
fi
"$CLANG_FORMAT" --style=file -i "${files[@]}"
