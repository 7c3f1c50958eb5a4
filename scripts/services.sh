#!/usr/bin/env bash
# Throw-away servers for the tests: each service starts on a free loopback port inside one
# temporary folder, its connection URL is exported, and everything is stopped and removed again.
#
#   scripts/services.sh run -- COMMAND...   start every service, run COMMAND with the URLs in its
#                                           environment, stop the services, exit with COMMAND's code
#
# Exported: MNERA_TEST_DATABASE_URL (Postgres, deployment schema loaded; the role may create
# databases, so tests can copy it as a template), MNERA_TEST_REDIS_URL (Redis without persistence)
# and MNERA_TEST_NATS_URL (NATS with JetStream storing in the temporary folder).
# A service that cannot start is reported; with MNERA_REQUIRE_SERVER_TESTS=1 that fails the run,
# otherwise the command runs without that service's URL and its tests skip.
# Adding a service: write start_<name> and stop_<name> and list the name in SERVICES.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
SERVICES=(postgres redis nats)
WAIT_SECONDS=${MNERA_SERVICES_WAIT_SECONDS:-60}
STATE_DIR=""

log() { echo "services: $*" >&2; }

# A loopback TCP port that was free a moment ago.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

# Runs a command as the owner of the service files: the postgres user when we are root (the
# server refuses to run as root), else ourselves.
as_service_user() {
  if [ "$(id -u)" = 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

# Retries `$@` once a second until it succeeds or WAIT_SECONDS have passed.
wait_for() {
  local deadline=$((SECONDS + WAIT_SECONDS))
  until "$@" >/dev/null 2>&1; do
    if [ "$SECONDS" -ge "$deadline" ]; then return 1; fi
    sleep 1
  done
}

# ---- Postgres ----

PG_BIN=""
PG_DIR=""
PG_PORT=""

find_pg_bin() {
  local dir
  for dir in /usr/lib/postgresql/15/bin /usr/lib/postgresql/*/bin; do
    if [ -x "$dir/pg_ctl" ]; then PG_BIN="$dir"; return 0; fi
  done
  if command -v pg_ctl >/dev/null 2>&1; then PG_BIN="$(dirname "$(command -v pg_ctl)")"; return 0; fi
  return 1
}

start_postgres() {
  find_pg_bin || { log "postgres: pg_ctl not found (run 'make deps')"; return 1; }
  PG_DIR="$STATE_DIR/postgres"
  mkdir -p "$PG_DIR"
  if [ "$(id -u)" = 0 ]; then chown postgres: "$PG_DIR"; fi
  local password
  password="$(python3 -c 'import secrets; print(secrets.token_hex(16))')"
  printf '%s\n' "$password" >"$PG_DIR/pwfile"
  chmod 600 "$PG_DIR/pwfile"
  if [ "$(id -u)" = 0 ]; then chown postgres: "$PG_DIR/pwfile"; fi
  as_service_user "$PG_BIN/initdb" -D "$PG_DIR/data" -U postgres --auth-local=trust --auth-host=scram-sha-256 \
    --pwfile="$PG_DIR/pwfile" --encoding=UTF8 --locale=C.UTF-8 --no-sync >"$PG_DIR/initdb.log" 2>&1 ||
    { log "postgres: initdb failed:"; cat "$PG_DIR/initdb.log" >&2; return 1; }
  rm -f "$PG_DIR/pwfile"
  local attempt
  for attempt in 1 2 3; do
    PG_PORT="$(free_port)"
    # -w waits (bounded by -t) until the server accepts connections.
    if as_service_user "$PG_BIN/pg_ctl" -D "$PG_DIR/data" -l "$PG_DIR/server.log" -w -t "$WAIT_SECONDS" \
      -o "-p $PG_PORT -k $PG_DIR -c listen_addresses=127.0.0.1 -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c max_connections=300" \
      start >/dev/null; then
      break
    fi
    PG_PORT=""
  done
  if [ -z "$PG_PORT" ]; then
    log "postgres: the server did not start:"
    tail -n 20 "$PG_DIR/server.log" >&2 || true
    return 1
  fi
  local psql=("$PG_BIN/psql" -X -q -v ON_ERROR_STOP=1 -h "$PG_DIR" -p "$PG_PORT")
  wait_for as_service_user "${psql[@]}" -U postgres -d postgres -c 'SELECT 1' ||
    { log "postgres: no answer within ${WAIT_SECONDS}s"; return 1; }
  as_service_user "${psql[@]}" -U postgres -d postgres \
    -c "CREATE ROLE mnera LOGIN CREATEDB PASSWORD '$password'" \
    -c "CREATE DATABASE mnera OWNER mnera" >/dev/null
  as_service_user "${psql[@]}" -U mnera -d mnera -f - <"$ROOT/engine/sql/postgres_schema.sql" >/dev/null ||
    { log "postgres: loading engine/sql/postgres_schema.sql failed"; return 1; }
  export MNERA_TEST_DATABASE_URL="postgresql://mnera:$password@127.0.0.1:$PG_PORT/mnera"
  log "postgres: ready on 127.0.0.1:$PG_PORT"
}

stop_postgres() {
  if [ -n "$PG_PORT" ] && [ -d "$PG_DIR/data" ]; then
    as_service_user "$PG_BIN/pg_ctl" -D "$PG_DIR/data" -m immediate -w -t "$WAIT_SECONDS" stop >/dev/null 2>&1 ||
      log "postgres: stop failed"
  fi
  PG_PORT=""
}

# Stops the process PID: TERM, then KILL when it is still there after WAIT_SECONDS.
stop_pid() {
  local pid="$1" deadline=$((SECONDS + WAIT_SECONDS))
  kill -TERM "$pid" 2>/dev/null || return 0
  while kill -0 "$pid" 2>/dev/null; do
    if [ "$SECONDS" -ge "$deadline" ]; then kill -KILL "$pid" 2>/dev/null || true; break; fi
    sleep 0.2
  done
  wait "$pid" 2>/dev/null || true
}

# Runs a server in the background on a free port, up to three times (another program may take
# the port first), until `CHECK PORT` succeeds within WAIT_SECONDS; gives up at once when the
# server ends. NAME's log goes to $STATE_DIR/NAME/server.log; in the command, every "{port}" is
# replaced by the port and "{dir}" by $STATE_DIR/NAME. Leaves SERVER_PID and SERVER_PORT.
#   start_server NAME CHECK COMMAND...
start_server() {
  local name="$1" check="$2" dir="$STATE_DIR/$1" attempt arg deadline
  shift 2
  mkdir -p "$dir"
  for attempt in 1 2 3; do
    SERVER_PORT="$(free_port)"
    local cmd=()
    for arg in "$@"; do arg="${arg//\{port\}/$SERVER_PORT}"; cmd+=("${arg//\{dir\}/$dir}"); done
    "${cmd[@]}" >"$dir/server.log" 2>&1 &
    SERVER_PID=$!
    deadline=$((SECONDS + WAIT_SECONDS))
    until "$check" "$SERVER_PORT" >/dev/null 2>&1; do
      if ! kill -0 "$SERVER_PID" 2>/dev/null || [ "$SECONDS" -ge "$deadline" ]; then break; fi
      sleep 0.2
    done
    if "$check" "$SERVER_PORT" >/dev/null 2>&1; then
      log "$name: ready on 127.0.0.1:$SERVER_PORT"
      return 0
    fi
    stop_pid "$SERVER_PID"
  done
  SERVER_PID=""
  log "$name: the server did not start:"
  tail -n 20 "$dir/server.log" >&2 || true
  return 1
}

# ---- Redis ----

REDIS_PID=""

redis_answers() { [ "$(redis-cli -h 127.0.0.1 -p "$1" PING 2>/dev/null)" = PONG ]; }

start_redis() {
  command -v redis-server >/dev/null 2>&1 || { log "redis: redis-server not found (run 'make deps')"; return 1; }
  # No snapshots and no append-only file: nothing outlives the run.
  start_server redis redis_answers redis-server --bind 127.0.0.1 --port "{port}" --dir "{dir}" \
    --save "" --appendonly no --daemonize no || return 1
  REDIS_PID="$SERVER_PID"
  export MNERA_TEST_REDIS_URL="redis://127.0.0.1:$SERVER_PORT/0"
}

stop_redis() {
  if [ -n "$REDIS_PID" ]; then stop_pid "$REDIS_PID"; fi
  REDIS_PID=""
}

# ---- NATS ----

NATS_PID=""

# The server's greeting on PORT announces JetStream.
nats_answers() {
  python3 - "$1" <<'PY'
import socket, sys
with socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=2) as s:
    greeting = s.recv(4096).decode("utf-8", "replace")
sys.exit(0 if greeting.startswith("INFO ") and '"jetstream":true' in greeting.replace(" ", "") else 1)
PY
}

start_nats() {
  command -v nats-server >/dev/null 2>&1 || { log "nats: nats-server not found (run 'make deps')"; return 1; }
  start_server nats nats_answers nats-server -a 127.0.0.1 -p "{port}" -js -sd "{dir}/jetstream" || return 1
  NATS_PID="$SERVER_PID"
  export MNERA_TEST_NATS_URL="nats://127.0.0.1:$SERVER_PORT"
}

stop_nats() {
  if [ -n "$NATS_PID" ]; then stop_pid "$NATS_PID"; fi
  NATS_PID=""
}

# ---- all services ----

STARTED=()

stop_all() {
  local i
  for ((i = ${#STARTED[@]} - 1; i >= 0; i--)); do "stop_${STARTED[$i]}" || true; done
  STARTED=()
  if [ -n "$STATE_DIR" ]; then rm -rf "$STATE_DIR"; fi
  STATE_DIR=""
}

start_all() {
  STATE_DIR="$(mktemp -d "${TMPDIR:-/tmp}/mnera-services.XXXXXX")"
  chmod 755 "$STATE_DIR"
  local name
  for name in "${SERVICES[@]}"; do
    # Registered before the start, so a half-started service is stopped too.
    STARTED+=("$name")
    if ! "start_$name"; then
      if [ "${MNERA_REQUIRE_SERVER_TESTS:-0}" = 1 ]; then
        log "$name could not start and MNERA_REQUIRE_SERVER_TESTS=1"
        return 1
      fi
      log "$name could not start; its tests will skip"
    fi
  done
}

usage() {
  echo "usage: $0 run -- COMMAND..." >&2
  exit 2
}

main() {
  [ "${1:-}" = run ] || usage
  shift
  [ "${1:-}" = -- ] && shift
  [ "$#" -gt 0 ] || usage
  trap stop_all EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  start_all
  local code=0
  "$@" || code=$?
  exit "$code"
}

main "$@"
