#!/usr/bin/env bash
# Idempotent set-up of everything the build, the tests and `make run` need on Debian 12 (run as root).
# The package manager is only asked when something is missing (scripts/packages.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/packages.sh
source scripts/packages.sh

PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache mold git ca-certificates
  libboost1.81-dev libboost-url1.81-dev
  nlohmann-json3-dev libsqlite3-dev sqlite3 libpcre2-dev libicu-dev libssl-dev
  libspdlog-dev libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev
  libcurl4-openssl-dev libcli11-dev libarchive-dev zlib1g-dev
  procps curl python3 clang-format-14
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libsecret-1-dev libbrotli-dev libatspi2.0-dev libx11-dev
  xvfb xauth dbus-x11 xdotool imagemagick iproute2 util-linux libglib2.0-bin gnome-keyring libsecret-tools chromium
  postgresql libpqxx-dev
  redis-server nats-server libhiredis-dev libnats-dev
)

ensure_packages "${PACKAGES[@]}"

# npm fetches the pinned sqlite-vec package; Debian's nodejs brings it when no Node.js is present.
if ! command -v npm >/dev/null 2>&1; then
  apt-get install -y --no-install-recommends nodejs npm
fi

# sqlite-vec loadable extension, pinned by version and checksum; fetched once into third_party/.
VEC_VERSION=0.1.9
VEC_SHA256=5923730861b86c707cca5602b5f91092f9e52a46706dbc6e269fd4bb9c4498e8
VEC_DIR=third_party/sqlite-vec
VEC_SO="$VEC_DIR/vec0.so"
have_hash() { [ -f "$VEC_SO" ] && [ "$(sha256sum "$VEC_SO" | cut -d' ' -f1)" = "$VEC_SHA256" ]; }
if ! have_hash; then
  echo "deps: fetching sqlite-vec-linux-x64@$VEC_VERSION"
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  (cd "$tmp" && npm pack --silent "sqlite-vec-linux-x64@$VEC_VERSION" >/dev/null)
  tar -xzf "$tmp"/sqlite-vec-linux-x64-"$VEC_VERSION".tgz -C "$tmp"
  got=$(sha256sum "$tmp/package/vec0.so" | cut -d' ' -f1)
  if [ "$got" != "$VEC_SHA256" ]; then
    echo "deps: vec0.so checksum mismatch (got $got, want $VEC_SHA256); refusing it" >&2
    exit 1
  fi
  mkdir -p "$VEC_DIR"
  install -m 0644 "$tmp/package/vec0.so" "$VEC_SO"
fi
# npm packages of the MCP stand-in's test client and of the web UI, exactly as their committed lock
# files pin them; installed again only when a lock file changed since its last install.
for dir in sidecars/mcp-server desktop/ui; do
  if [ -f "$dir/package-lock.json" ] && ! cmp -s "$dir/package-lock.json" "$dir/node_modules/.installed-lock.json"; then
    echo "deps: npm ci in $dir"
    (cd "$dir" && npm ci --no-audit --no-fund && cp package-lock.json node_modules/.installed-lock.json)
  fi
done
echo "deps: ready"
