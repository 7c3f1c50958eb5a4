#!/usr/bin/env bash
# Checks that every commit of a range builds and passes the tests of the areas it touches, so that
# any commit on main can be bisected. Run it on a branch before merging it:
#
#   scripts/check_commits.sh [RANGE]      RANGE defaults to main..HEAD; merge commits are skipped
#                                         (their sides are checked one by one)
#
# Each commit is checked out in a scratch worktree (one build folder for the whole range, so every
# step after the first is an incremental build sharing the ccache), built whole, and then the ctest
# labels of the folders it changed are run under scripts/services.sh. The first commit that fails
# is named and the script exits 1. CHECK_BUILD_ONLY=1 builds without running tests.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
RANGE="${1:-main..HEAD}"
JOBS="${JOBS:-$(nproc)}"
cd "$ROOT"

mapfile -t commits < <(git rev-list --reverse --no-merges "$RANGE")
if [ "${#commits[@]}" -eq 0 ]; then
  echo "check_commits: no commits in $RANGE"
  exit 0
fi

SCRATCH="$(mktemp -d "${TMPDIR:-/tmp}/mnera-check-commits.XXXXXX")"
cleanup() {
  git -C "$ROOT" worktree remove --force "$SCRATCH/tree" >/dev/null 2>&1 || true
  rm -rf "$SCRATCH"
}
trap cleanup EXIT
git worktree add --detach -q "$SCRATCH/tree" "${commits[0]}"
# What `make deps` fetched or installed and git does not track: shared with the scratch tree.
if [ -d third_party ]; then cp -a third_party "$SCRATCH/tree/"; fi
while IFS= read -r dir; do
  mkdir -p "$SCRATCH/tree/$(dirname "$dir")"
  cp -a "$dir" "$SCRATCH/tree/$dir"
done < <(find desktop sidecars -name node_modules -type d -prune 2>/dev/null)

# The ctest labels of the areas a commit changed: the engine's folders by name (api/http and
# api/routes are the area "api"), the shell, the web UI, the fuzz targets, and the checks of the
# whole tree (format, layers) whenever sources changed.
labels_of() {
  git diff-tree --no-commit-id --name-only -r "$1" | awk -F/ '
    $1 == "engine" && ($2 == "src" || $2 == "tests") && NF > 3 { print $3; next }
    $1 == "engine" { print "runtime"; next }
    $1 == "desktop" && $2 == "ui" { print "ui"; next }
    $1 == "desktop" { print "shell"; next }
    $1 == "fuzz" { print "fuzz"; next }
    $1 == "scripts" || $1 == "CMakeLists.txt" { print "build_flags"; print "layers"; next }
  ' | sed -e 's/^support$/api/' -e 's/^fixtures$/common/' | sort -u
}

for commit in "${commits[@]}"; do
  subject="$(git log -1 --format=%s "$commit")"
  echo "check_commits: ${commit:0:12} $subject"
  git -C "$SCRATCH/tree" checkout -q --detach "$commit"
  if [ ! -f "$SCRATCH/build/build.ninja" ]; then
    cmake -S "$SCRATCH/tree" -B "$SCRATCH/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  if ! cmake --build "$SCRATCH/build" -j "$JOBS" >"$SCRATCH/build.log" 2>&1; then
    tail -n 30 "$SCRATCH/build.log"
    echo "check_commits: ${commit:0:12} does not build" >&2
    exit 1
  fi
  [ "${CHECK_BUILD_ONLY:-0}" = 1 ] && continue
  mapfile -t labels < <(labels_of "$commit")
  labels+=(format)
  regex="^($(IFS='|'; echo "${labels[*]}"))\$"
  if ! (cd "$SCRATCH/build" && bash "$SCRATCH/tree/scripts/services.sh" run -- \
      ctest -L "$regex" --output-on-failure -j "$JOBS" --timeout 300 >"$SCRATCH/test.log" 2>&1); then
    grep -E 'tests passed|Failed|\*\*\*' "$SCRATCH/test.log" | tail -n 30
    echo "check_commits: ${commit:0:12} fails its tests (labels: ${labels[*]})" >&2
    exit 1
  fi
done
echo "check_commits: ${#commits[@]} commits of $RANGE build and pass"
