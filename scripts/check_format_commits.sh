#!/usr/bin/env bash
# Checks that each commit listed in .git-blame-ignore-revs changes formatting only: every file it
# changes is one of the C++ sources `make format` formats, and its new text is exactly what
# clang-format makes of the text before it. Blame passes over those commits, so a commit that also
# changed what the code does, or added tooling, would hide who wrote that. A commit marked by a
# comment line starting "# not formatting only:" right above it is passed over (it is listed for
# the lines it reformatted; the comment says which files to blame without the ignore file).
# Exits 77 (skipped) outside a git checkout with those commits, e.g. a shallow clone.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
cd "$ROOT"
CLANG_FORMAT="${CLANG_FORMAT:-$(command -v clang-format-14 || command -v clang-format || true)}"
if [ -z "$CLANG_FORMAT" ]; then echo "format_commits: clang-format not found (run 'make deps')" >&2; exit 1; fi
git rev-parse --git-dir >/dev/null 2>&1 || { echo "format_commits: not a git checkout"; exit 77; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
checked=0 failed=0 exempt=0
while IFS= read -r line; do
  case "$line" in
    "# not formatting only:"*) exempt=1; continue ;;
    "#"* | "") continue ;;
  esac
  sha="${line%% *}"
  if [ "$exempt" = 1 ]; then exempt=0; continue; fi
  if ! git cat-file -e "$sha^{commit}" 2>/dev/null || ! git cat-file -e "$sha^^{commit}" 2>/dev/null; then
    echo "format_commits: $sha is not in this clone; not checked"
    continue
  fi
  git show "$sha:.clang-format" >"$work/.clang-format"
  while IFS= read -r file; do
    case "$file" in
      engine/*.cpp | engine/*.h | desktop/shell/*.cpp | desktop/shell/*.h | tools/*.cpp | tools/*.h | \
        fuzz/*.cpp | fuzz/*.h | bench/*.cpp | bench/*.h) ;;
      *) echo "format_commits: ${sha:0:12} changes $file, which is not a formatted source" >&2; failed=1; continue ;;
    esac
    git show "$sha^:$file" >"$work/before" 2>/dev/null || {
      echo "format_commits: ${sha:0:12} adds $file" >&2; failed=1; continue; }
    # Read from the work folder so that the listed commit's own style file applies; the name
    # decides which include counts as the file's own header.
    (cd "$work" && "$CLANG_FORMAT" --style=file --assume-filename="$file" <before) >"$work/formatted"
    if ! git show "$sha:$file" | cmp -s - "$work/formatted"; then
      echo "format_commits: ${sha:0:12} changes $file beyond its formatting" >&2
      failed=1
    fi
  done < <(git diff-tree --no-commit-id --name-only -r "$sha")
  checked=$((checked + 1))
done <.git-blame-ignore-revs
if [ "$failed" = 1 ]; then exit 1; fi
echo "format_commits: $checked formatting commits checked"
