#!/usr/bin/env bash
# `make run`: the local-model stand-in and the engine on 127.0.0.1:9090 over the embedded store.
# The engine runs in the foreground; Ctrl-C stops both.
#
# Each run keeps its stand-in's endpoint file in a folder of its own and removes only what it
# wrote, so a second run (which stops at once when the port is taken) never disturbs a first one.
set -euo pipefail
cd "$(dirname "$0")/.."
BIN="${MNERA_BIN_DIR:-$(pwd)/build/bin}"
DATA_DIR="${MNERA_DATA_DIR:-$HOME/.mnera-data}"
PORT="${MNERA_ENGINE_PORT:-9090}"
HOST="${MNERA_ENGINE_HOST:-127.0.0.1}"

# The port is taken (another `make run`, the desktop app's engine, any socket bound to it, listening
# or not): say so as the engine would, and touch nothing. The check binds the port as the engine
# does, address reuse on, so that connections of a stopped engine still closing do not count; any
# other failure is left for the engine to report.
taken=0
python3 - "$HOST" "$PORT" 2>/dev/null <<'PY' || taken=$?
import errno, socket, sys
host, port = sys.argv[1], int(sys.argv[2])
try:
    with socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((host, port))
except OSError as e:
    sys.exit(3 if e.errno == errno.EADDRINUSE else 0)
PY
if [ "$taken" = 3 ]; then
  echo "run: Port $PORT on $HOST is already taken; pick another with MNERA_ENGINE_PORT (MNERA_ENGINE_PORT=<port> make run)." >&2
  exit 1
fi

mkdir -p "$DATA_DIR"
chmod 0700 "$DATA_DIR"
RUN_DIR="$(mktemp -d "${TMPDIR:-/tmp}/mnera-run.XXXXXX")"
ENDPOINT_FILE="$RUN_DIR/tollvex-endpoint.json"

# The stand-in's own lines are labelled as its own.
"$BIN/mnera-model-standin" --host 127.0.0.1 --port 0 --endpoint-file "$ENDPOINT_FILE" \
  > >(sed -u 's/^/run: model stand-in: /') &
STANDIN_PID=$!
cleanup() {
  kill "$STANDIN_PID" 2>/dev/null || true
  wait "$STANDIN_PID" 2>/dev/null || true
  rm -rf "$RUN_DIR"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Wait (bounded) until the stand-in has published where it listens.
for _ in $(seq 1 100); do
  [ -s "$ENDPOINT_FILE" ] && break
  kill -0 "$STANDIN_PID" 2>/dev/null || { echo "run: the model stand-in did not start" >&2; exit 1; }
  sleep 0.1
done
[ -s "$ENDPOINT_FILE" ] || { echo "run: the model stand-in published no endpoint file" >&2; exit 1; }

echo "run: engine on http://$HOST:$PORT (data in $DATA_DIR); Ctrl-C stops it"
# The UI calls the engine on 127.0.0.1:9090 unless its address names another.
UI_URL="http://localhost:1420/"
[ "$PORT" = 9090 ] || UI_URL="http://localhost:1420/?engine=http://127.0.0.1:$PORT"
echo "run: web UI: in another terminal, cd desktop/ui && npm run dev, then open $UI_URL"
MNERA_BACKEND="${MNERA_BACKEND:-embedded}" \
MNERA_DATA_DIR="$DATA_DIR" \
TOLLVEX_ENDPOINT_FILE="$ENDPOINT_FILE" \
  "$BIN/mnera-engine" "$PORT" &
ENGINE_PID=$!
trap 'kill -TERM "$ENGINE_PID" 2>/dev/null || true' INT TERM
set +e
wait "$ENGINE_PID"
rc=$?
# A signal interrupts the first wait; wait again for the engine's own clean stop.
if kill -0 "$ENGINE_PID" 2>/dev/null; then wait "$ENGINE_PID"; rc=$?; fi
exit "$rc"
