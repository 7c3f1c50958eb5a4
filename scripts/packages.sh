# Sourced by the set-up scripts: ensure_packages PACKAGE... installs the Debian packages that are
# missing (as root), and asks the package manager nothing when all are present, so that a mirror
# hiccup cannot fail a machine that is already set up.
ensure_packages() {
  local missing=() p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  [ "${#missing[@]}" -eq 0 ] && return 0
  if [ "$(id -u)" != 0 ]; then
    echo "deps: missing packages (${missing[*]}); run this as root" >&2
    return 1
  fi
  echo "deps: installing ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
}
