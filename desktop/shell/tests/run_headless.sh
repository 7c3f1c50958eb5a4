#!/usr/bin/env bash
# Runs a desktop test program headless: in a network namespace of its own (so the shell's fixed
# ports 9090 and 3100 cannot meet another program's), on an Xvfb display, with a private session
# bus. Without namespaces (no privileges for them) the test runs on the host's loopback.
set -euo pipefail
inner='ip link set lo up && exec xvfb-run -a -s "-screen 0 1600x1200x24" dbus-run-session -- "$@"'
if unshare -rn true 2>/dev/null; then
  exec unshare -rn bash -c "$inner" bash "$@"
fi
echo "run_headless: no network namespace available; using the host's loopback" >&2
exec xvfb-run -a -s "-screen 0 1600x1200x24" dbus-run-session -- "$@"
