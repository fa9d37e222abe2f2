# shellcheck shell=bash
# shellcheck disable=SC2034  # the functions set variables for the script
# The steps the benchmark scripts share, sourced from the repository's root
# after setting bench_name (the prefix of their messages): installing and
# building, starting and waiting for the database and the server, requests,
# and CPU-tick snapshots. The figures themselves come from bench/stats.py.

# shellcheck source=scripts/mariadb.sh
source scripts/mariadb.sh

bench_log() { echo "${bench_name:-bench}: $*" >&2; }

# bench_setup PACKAGE...: what running the server needs and the load tools
# named, each installed only when missing; then as many descriptors as the
# hard limit allows (wrk at 1024 connections, the idle and WebSocket clients).
bench_setup() {
  bash scripts/setup.sh "$@"
  ulimit -n "$(ulimit -Hn)"
}

# bench_build [TARGET...]: the release preset (all of it, or the targets).
bench_build() {
  bench_log "building the release preset"
  local -a targets=()
  (($# > 0)) && targets=(--target "$@")
  { cmake --preset release && cmake --build --preset release -j2 "${targets[@]}"; } >&2
}

# bench_stop PID: SIGTERM, up to 15 s, then SIGKILL.
bench_stop() {
  local pid=$1 i
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 60; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.25
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# bench_begin: a temporary folder, $tmp, and the traps that on every way out
# (Ctrl-C included) stop the processes in bench_pids (the last first), run
# the script's own on_exit when it defines one, stop the database of
# bench_db_start and remove $tmp.
bench_begin() {
  tmp=$(mktemp -d)
  bench_pids=()
  trap bench_end EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}
# shellcheck disable=SC2317  # called from the trap
bench_end() {
  local i
  for ((i = ${#bench_pids[@]} - 1; i >= 0; i--)); do bench_stop "${bench_pids[i]}"; done
  if declare -F on_exit >/dev/null; then on_exit; fi
  mdb_stop "$tmp/data" || true
  rm -rf "$tmp"
}

# bench_db_start DIR BUFFER_POOL [OPTION...]: a throwaway MariaDB with its
# data in DIR/data, database "messenger", on a free port of 127.0.0.1; sets
# db_port, db_password and db_pid. It runs in the caller's session, like the
# server and the load tools: Linux divides CPU time between sessions first
# (autogroup), so a database in a session of its own would get a share of
# the machine that the load does not leave it while the server runs.
bench_db_start() {
  local dir=$1 pool=$2
  shift 2
  db_port=$(mdb_free_port)
  db_password=$(openssl rand -hex 24)
  MDB_SAME_SESSION=1 mdb_start "$dir/data" "$db_port" "$db_password" messenger \
    --innodb-buffer-pool-size="$pool" --max-connections=300 "$@"
  db_pid=$(mdb_pid "$dir/data")
  bench_log "throwaway MariaDB on 127.0.0.1:$db_port"
}

# bench_wait_port PORT PID ERRLOG: waits (at most 60 s) until something
# listens on PORT; fails, with the end of ERRLOG, when process PID ends first
# or time runs out.
bench_wait_port() {
  local port=$1 pid=$2 errlog=$3
  if ! mdb_wait "$pid" 60 mdb_port_open "$port"; then
    bench_log "the server (pid $pid) did not listen on port $port; end of its log:"
    tail -n 20 "$errlog" >&2
    return 1
  fi
}

# bench_server_start BINARY PORT OUT ERR: the server on PORT in the
# background, talking to the database of bench_db_start (TOKEN_KEY is made
# once; the database is bench_db_name, default messenger), with its output
# appended to OUT and ERR; sets server_pid and returns once it listens.
bench_server_start() {
  TOKEN_KEY=${TOKEN_KEY:-$(openssl rand -hex 32)}
  TOKEN_KEY=$TOKEN_KEY DB_HOST=127.0.0.1 DB_PORT=$db_port DB_USER=root DB_PASSWORD=$db_password \
    DB_NAME=${bench_db_name:-messenger} "$1" -port "$2" </dev/null >>"$3" 2>>"$4" &
  server_pid=$!
  bench_wait_port "$2" "$server_pid" "$4"
}

# bench_call PORT METHOD PATH TOKEN [BODY]: one request; sets status and body.
bench_call() {
  local -a args=(-sS -m 60 -o - -w '\n%{http_code}' -X "$2")
  [[ -n $4 ]] && args+=(-H "Authorization: $4")
  [[ -n ${5:-} ]] && args+=(-H 'Content-Type: application/json' --data-binary "$5")
  local out
  out=$(curl "${args[@]}" "http://127.0.0.1:$1$3") || out=$'\n000'
  status=${out##*$'\n'}
  body=${out%$'\n'*}
}

# A JSON string answer without its quotes.
bench_unquote() {
  local s=${1#\"}
  echo "${s%\"}"
}

bench_register_body() {
  printf '{"username":"%s","first_name":"Bench","last_name":"Runner","password":"benchpassword","confirm_password":"benchpassword","gender":"male","date_of_birth":"1990-05-17","email":"bench@example.com"}' "$1"
}

# bench_register PORT USERNAME: registers USERNAME (password "benchpassword");
# sets new_token, or fails with status and body set.
bench_register() {
  bench_call "$1" POST /register "" "$(bench_register_body "$2")"
  [[ $status == 200 ]] || return 1
  new_token=$(bench_unquote "$body")
}

# bench_group PORT TOKEN NAME USERNAME: a group chat of one; prints its id.
bench_group() {
  bench_call "$1" POST /chat/group "$2" "{\"chatName\":\"$3\",\"users\":[{\"username\":\"$4\"}]}"
  [[ $status == 200 && $body =~ ^\"[0-9a-f]{40}\"$ ]] || return 1
  bench_unquote "$body"
}

# bench_ticks FILE LABEL=PID...: appends a snapshot to FILE for bench/stats.py:
# the machine's "cpu" line of /proc/stat and, for each process, its label and
# its /proc/PID/stat line (empty when the process is gone or PID is empty).
bench_ticks() {
  local file=$1 pair
  shift
  {
    head -n 1 /proc/stat
    for pair in "$@"; do
      printf '%s %s\n' "${pair%%=*}" "$(cat "/proc/${pair#*=}/stat" 2>/dev/null)"
    done
  } >>"$file"
}
