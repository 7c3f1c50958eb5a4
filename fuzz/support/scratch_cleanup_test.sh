#!/usr/bin/env bash
# scratch_cleanup_test.sh <fuzz_replay> <corpus file>: a replay that goes through the engine's
# store leaves nothing in the temp folder, and clears away the scratch folder of a process that is
# gone (here a pid no process can have), while the folder of a live process and foreign folders
# stay.
set -euo pipefail
replay=$1
input=$2
temp=$(mktemp -d)
trap 'rm -rf "$temp"' EXIT

orphan="$temp/mnera-fuzz-2147483647-AbCdEf"
live="$temp/mnera-fuzz-$$-AbCdEf"
foreign="$temp/mnera-fuzz-other"
mkdir -p "$orphan/data" "$live" "$foreign"
echo left > "$orphan/data/mnera.db"

TMPDIR="$temp" "$replay" "$(basename "$(dirname "$input")")" "$input"

status=0
left=$(cd "$temp" && find . -mindepth 1 -maxdepth 1 | sort | sed 's|^\./||')
expected=$(printf '%s\n' "$(basename "$foreign")" "$(basename "$live")" | sort)
if [ "$left" != "$expected" ]; then
  echo "the temp folder holds after the replay:" >&2
  (cd "$temp" && find . -maxdepth 2 | sort) >&2
  echo "expected only:" >&2
  echo "$expected" >&2
  status=1
fi
exit $status
