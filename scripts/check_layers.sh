#!/usr/bin/env bash
# Checks that the engine's includes run one way: a source may include headers of its own folder
# and of folders on a lower layer, never of a folder on its own layer or above it.
#
#   scripts/check_layers.sh [SOURCE_ROOT]     (default: engine/src beside this script)
#
# Prints every wrong-way include as "file:line: <folder> includes <header> (<layer> -> <layer>)"
# and exits 1 when there is one; exits 2 when a folder or header folder has no layer.
set -euo pipefail

root=${1:-"$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/engine/src"}
if [[ ! -d $root ]]; then
  echo "check_layers: no such folder: $root" >&2
  exit 2
fi

# Layers, low to high. Folders on one line share a layer and may not include each other; the
# subsystems of the middle tier are ordered by what they build on.
LAYERS=(
  "common"
  "core"
  "store model bus docker sessions upkeep memory_cache"
  "vectors watcher"
  "pipeline recall_cache corpus transfer"
  "consumers"
  "memory"
  "api/http"
  "api/routes"
  "runtime cli"
)

declare -A rank
for i in "${!LAYERS[@]}"; do
  for folder in ${LAYERS[$i]}; do rank[$folder]=$i; done
done

# Sets OWNER to the folder that owns a path below the root: "api/http" for api/http/router.h,
# "store" for store/memory_store.h.
owner() {
  local path=$1 first rest
  first=${path%%/*}
  rest=${path#*/}
  if [[ $first == api ]]; then
    OWNER="api/${rest%%/*}"
  else
    OWNER=$first
  fi
}

wrong=0
unknown=0
while IFS=: read -r file line header; do
  rel=${file#"$root"/}
  [[ $rel == */* ]] || continue  # pch.h and other files at the root belong to no layer
  [[ -e $root/$header ]] || continue  # a system or third-party header of the same form
  owner "$rel"
  from=$OWNER
  owner "$header"
  to=$OWNER
  [[ $to == "$from" ]] && continue
  if [[ -z ${rank[$from]+x} || -z ${rank[$to]+x} ]]; then
    echo "$rel:$line: '$from' or '$to' has no layer in scripts/check_layers.sh" >&2
    unknown=1
  elif ((rank[$to] >= rank[$from])); then
    echo "$rel:$line: $from includes $header (${LAYERS[${rank[$from]}]} -> ${LAYERS[${rank[$to]}]})"
    wrong=1
  fi
done < <(grep -rnE --include='*.h' --include='*.cpp' '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]+"' "$root" |
           sed -E 's/^([^:]+):([0-9]+):[^"]*"([^"]+)".*/\1:\2:\3/' | sort -t: -k1,1 -k2,2n)

((unknown)) && exit 2
((wrong)) && exit 1
echo "check_layers: every include runs to a lower layer"
exit 0
