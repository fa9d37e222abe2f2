#!/usr/bin/env bash
# Runs several messenger-server processes behind HAProxy on this machine,
# laid out as they would run on several machines.
#
# Starts, from one command: the database (the private MariaDB of run.sh, or
# none when DB_HOST or DB_PORT is set: that server is used; or, with
# DB_NODES=3, a Galera cluster of three nodes on this machine behind an
# HAProxy of its own, docs/galera.md), CLUSTER_SIZE service processes on the
# ports after CLUSTER_PORT, and HAProxy on CLUSTER_PORT, balancing
# least-connections and checking each process's /readyz on its admin port
# every second. Once everything is ready it prints
#   db <i> pid <pid> port <port>                          (one per Galera node)
#   process <i> pid <pid> port <port> admin <address>     (one per process)
#   ready <CLUSTER_PORT>
# on standard output and stays in the foreground. A process that ends is
# started again (a rolling restart is a SIGTERM to each process in turn), and
# its line is printed again once it is ready; so is a Galera node, its line
# printed again once it has caught up with the others. Ctrl-C or SIGTERM
# stops everything this script started; the database only if it started it.
#
# Settings (besides the server's own, which pass through to every process):
#   DB_NODES            database nodes (default 1: the single server above);
#                       3 (or more) runs a Galera cluster of that many nodes
#   GALERA_DIR          the nodes' folders (default .local/galera)
#   GALERA_PORT         the database front's port (default 4400); node i takes
#                       the four after GALERA_PORT+4(i-1): clients, group
#                       communication, IST and SST
#   GALERA_OPTIONS      mariadbd options for every node, e.g.
#                       "--innodb-buffer-pool-size=1G"
#   GALERA_GCACHE_SIZE  each node's write-set cache (default 128M): how far
#                       behind a node may fall and still catch up by IST
#   CLUSTER_SIZE        service processes (default 3)
#   CLUSTER_PORT        HAProxy's port (default 8080); processes use the next ones
#   CLUSTER_BIND        address HAProxy listens on (default: all interfaces)
#   CLUSTER_ADMIN_PORT  admin port of process 1 (default 9464); the others follow
#   CLUSTER_DIR         configuration and logs (default .local/cluster)
#   DRAIN_DELAY_MS      how long a stopping process keeps serving after its
#                       /readyz turned 503 (default here 3000: three checks)
#   TRUSTED_PROXIES     whose PROXY header the processes believe (default
#                       here 127.0.0.1: HAProxy)
#   MESSENGER_SERVER    the server binary (default: build the release preset)
set -euo pipefail

cd "$(dirname "$0")/.."
root=$PWD

size=${CLUSTER_SIZE:-3}
db_nodes=${DB_NODES:-1}
galera_front=${GALERA_PORT:-4400}
front_port=${CLUSTER_PORT:-8080}
bind_addr=${CLUSTER_BIND:-}
admin_base=${CLUSTER_ADMIN_PORT:-9464}
dir=${CLUSTER_DIR:-$root/.local/cluster}
export DRAIN_DELAY_MS=${DRAIN_DELAY_MS:-3000}
# HAProxy tells each process who the client is by a PROXY v2 header
# (send-proxy-v2 below); the processes believe only HAProxy's address.
export TRUSTED_PROXIES=${TRUSTED_PROXIES:-127.0.0.1}

if ! [[ $size =~ ^[1-9][0-9]*$ && $front_port =~ ^[0-9]+$ && $admin_base =~ ^[0-9]+$ ]]; then
  echo "cluster.sh: CLUSTER_SIZE, CLUSTER_PORT and CLUSTER_ADMIN_PORT must be numbers" >&2
  exit 2
fi
# Two nodes cannot lose one: the survivor would be half, not a majority.
if ! [[ $db_nodes =~ ^[13-9]$ && $galera_front =~ ^[0-9]+$ ]]; then
  echo "cluster.sh: DB_NODES must be 1, or 3 to 9; GALERA_PORT a number" >&2
  exit 2
fi
if ((front_port + size > 65535 || admin_base + size > 65536)); then
  echo "cluster.sh: ports out of range" >&2
  exit 2
fi

say() { echo "cluster.sh: $*" >&2; }

# HAProxy besides what running the server needs; for Galera nodes the
# provider, and the state transfer script (mariadb-server) with its streamer.
if ((db_nodes > 1)); then
  bash scripts/setup.sh haproxy galera-4 socat mariadb-server
else
  bash scripts/setup.sh haproxy
fi
if [[ -z ${MESSENGER_SERVER:-} ]]; then
  cmake --preset release >&2
  cmake --build --preset release -j2 >&2
  MESSENGER_SERVER=$root/build/release/messenger-server
fi
server_bin=$(realpath "$MESSENGER_SERVER")

# shellcheck source=scripts/mariadb.sh
source scripts/mariadb.sh

# shellcheck source=scripts/secrets.sh
source scripts/secrets.sh
# Generated secrets are kept in .local/ and reused, as by run.sh.
load_secrets
mkdir -p "$dir"

started_db=0
datadir="$root/.local/mariadb"
haproxy_pid=""
db_haproxy_pid=""
ticker_pid=""
declare -A pids=()   # process index -> pid
declare -A db_due=()     # Galera node index -> to be started again
declare -A db_pending=() # Galera node index -> started again, line not printed yet
stopping=0

# shellcheck disable=SC2317  # called from the traps
stop_all() {
  # shellcheck disable=SC2034  # read by the EXIT trap
  stopping=1
  trap - INT TERM
  if [[ -n $haproxy_pid ]]; then kill -TERM "$haproxy_pid" 2>/dev/null || true; fi
  local pid
  for pid in "${pids[@]}"; do
    # The second signal cuts the drain delay short: the balancer is gone.
    kill -TERM "$pid" 2>/dev/null || true
    sleep 0.05
    kill -TERM "$pid" 2>/dev/null || true
  done
  # Not a bare `wait`: the database, when started here, is a child too.
  if [[ -n $haproxy_pid ]]; then wait "$haproxy_pid" 2>/dev/null || true; fi
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [[ -n $ticker_pid ]]; then kill -TERM "$ticker_pid" 2>/dev/null || true; fi
  if ((db_nodes > 1)); then
    # The processes are gone: now their database.
    if [[ -n $db_haproxy_pid ]]; then
      kill -TERM "$db_haproxy_pid" 2>/dev/null || true
      wait "$db_haproxy_pid" 2>/dev/null || true
    fi
    if declare -F galera_stop_all >/dev/null; then
      say "stopping the Galera nodes"
      galera_stop_all
    fi
  elif ((started_db)); then
    say "stopping the MariaDB it started"
    mdb_stop "$datadir" || true
  fi
}
trap 'stop_all; exit 130' INT
trap 'stop_all; exit 143' TERM
trap 'if ((!stopping)); then stop_all; fi' EXIT

if ((db_nodes > 1)); then
  if [[ -n ${DB_HOST:-} || -n ${DB_PORT:-} ]]; then
    say "DB_NODES=$db_nodes starts database nodes of its own; unset DB_HOST and DB_PORT"
    exit 2
  fi
  # shellcheck source=scripts/galera.sh
  source scripts/galera.sh
  # shellcheck disable=SC2086  # GALERA_OPTIONS is a list of options
  galera_setup "${GALERA_DIR:-$root/.local/galera}" "$db_nodes" "$galera_front" \
    ${GALERA_OPTIONS:-}
  galera_start_cluster "$DB_PASSWORD" "${DB_NAME:-messenger}" >&2
  galera_write_front "$galera_front" "$dir/haproxy-db.cfg"
  haproxy -f "$dir/haproxy-db.cfg" -db >>"$dir/haproxy-db.log" 2>&1 </dev/null &
  db_haproxy_pid=$!
  export DB_HOST=127.0.0.1 DB_PORT=$galera_front
  # Ready once the front reaches a node that passed its checks.
  front_answers() {
    MYSQL_PWD=$DB_PASSWORD timeout 3 mariadb --no-defaults --protocol=tcp -h 127.0.0.1 \
      -P "$galera_front" -uroot -e 'select 1' >/dev/null 2>&1
  }
  if ! mdb_wait "$db_haproxy_pid" 30 front_answers; then
    say "the database front did not come up; see $dir/haproxy-db.log"
    exit 1
  fi
  say "Galera cluster of $db_nodes nodes behind 127.0.0.1:$galera_front"
elif [[ -n ${DB_HOST:-} || -n ${DB_PORT:-} ]]; then
  say "using the database at ${DB_HOST:-127.0.0.1}:${DB_PORT:-3306}; starting none"
else
  if ! mdb_pid "$datadir" >/dev/null; then
    if mdb_port_open 3306; then
      say "port 3306 is served by a server this script does not manage; set DB_HOST/DB_PORT to use it"
      exit 1
    fi
    started_db=1
  fi
  mdb_start "$datadir" 3306 "$DB_PASSWORD" "${DB_NAME:-messenger}" >&2
fi

# The status code of GET PATH on 127.0.0.1:PORT, or nothing (within 2 s).
http_status() {
  # shellcheck disable=SC2016  # expanded by the inner bash
  timeout 2 bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$0" || exit 1
    printf "GET %s HTTP/1.0\r\nHost: admin\r\n\r\n" "$1" >&3
    IFS=" " read -r _ code _ <&3 && echo "$code"' "$1" "$2" 2>/dev/null || true
}

# Starts process I in the background.
spawn_process() {
  local i=$1 pid
  ADMIN_ADDR="127.0.0.1:$((admin_base + i - 1))" "$server_bin" -port "$((front_port + i))" \
    >>"$dir/process-$i.out" 2>>"$dir/process-$i.err" </dev/null &
  pid=$!
  pids[$i]=$pid
}

# True if something on PORT answers HTTP status STATUS to GET PATH.
answers_status() {
  [[ $(http_status "$1" "$2") == "$3" ]]
}

# Waits until process I answers 200 on /readyz (up to 60 s); fails if it
# ends first.
wait_ready() {
  local i=$1 status=0
  mdb_wait "${pids[$i]}" 60 answers_status $((admin_base + i - 1)) /readyz 200 || status=$?
  case $status in
    0) ;;
    1) say "process $i ended while starting; see $dir/process-$i.err" ;;
    *) say "process $i is not ready after 60 s; see $dir/process-$i.err" ;;
  esac
  return "$status"
}

# Starts process I again until it comes up ready.
restart_process() {
  local i=$1
  while true; do
    spawn_process "$i"
    wait_ready "$i" && return 0
    kill -KILL "${pids[$i]}" 2>/dev/null || true
    sleep 1
  done
}

process_line() {
  echo "process $1 pid ${pids[$1]} port $((front_port + $1)) admin 127.0.0.1:$((admin_base + $1 - 1))"
}

# Writes $dir/haproxy.cfg: scripts/haproxy.cfg.in with its ${name}s filled
# in, then one server line per process.
write_haproxy_config() {
  local i maxconn
  # Each proxied connection holds two descriptors.
  ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
  maxconn=$((($(ulimit -n) - 100) / 2))
  ((maxconn > 20000)) && maxconn=20000
  {
    sed -e "s/\${maxconn}/$maxconn/g" -e "s/\${bind_addr}/$bind_addr/g" \
      -e "s/\${front_port}/$front_port/g" "$root/scripts/haproxy.cfg.in"
    for ((i = 1; i <= size; i++)); do
      echo "  server p$i 127.0.0.1:$((front_port + i)) check addr 127.0.0.1 port $((admin_base + i - 1)) send-proxy-v2"
    done
  } >"$dir/haproxy.cfg"
  # shellcheck disable=SC2016  # a literal dollar and brace
  if grep -n '\${' "$dir/haproxy.cfg" >&2; then
    say "scripts/haproxy.cfg.in names a value the script does not fill in (above)"
    exit 1
  fi
}

# The first process creates or updates the tables alone; the others start
# once it is ready, so no two migrate at the same moment.
spawn_process 1
wait_ready 1
for ((i = 2; i <= size; i++)); do spawn_process "$i"; done
for ((i = 2; i <= size; i++)); do wait_ready "$i"; done

write_haproxy_config
haproxy -f "$dir/haproxy.cfg" -db >>"$dir/haproxy.log" 2>&1 </dev/null &
haproxy_pid=$!
# Ready once HAProxy forwards: a request that matches no route is answered
# by a process (403 without a token).
if ! mdb_wait "$haproxy_pid" 30 answers_status "$front_port" /cluster-check 403; then
  say "HAProxy did not come up; see $dir/haproxy.log"
  exit 1
fi

if ((db_nodes > 1)); then
  for ((i = 1; i <= db_nodes; i++)); do galera_node_line "$i"; done
fi
for ((i = 1; i <= size; i++)); do process_line "$i"; done
echo "ready $front_port"

# A Galera node that ended is started again once the others have let it go
# (galera_restart_node: until then it is due), and its line printed once it
# is Synced (until then it is pending).
tend_db_nodes() {
  local i
  for ((i = 1; i <= db_nodes; i++)); do
    [[ -n ${db_due[$i]:-} || -n ${db_pending[$i]:-} ]] && continue
    galera_alive "$i" && continue
    say "database node $i (pid ${galera_pid[$i]}) ended; starting it again"
    db_due[$i]=1
  done
  for i in "${!db_due[@]}"; do
    if galera_restart_node "$i"; then
      unset "db_due[$i]"
      db_pending[$i]=1
    fi
  done
  for i in "${!db_pending[@]}"; do
    if ! galera_alive "$i"; then
      # Ended again while catching up (a failed transfer): start it again.
      unset "db_pending[$i]"
    elif galera_synced "$i"; then
      unset "db_pending[$i]"
      galera_node_line "$i"
    fi
  done
}

# Supervise: a process or database node that ends is started again; an
# HAProxy ending ends all. Every child that ends wakes the loop, and so does
# a ticker (a one-second sleep in the background) so that every pass looks
# at all of them: bash forgets a child that ended while the loop was busy
# starting another, and `wait -n` would never report it.
while true; do
  if [[ -z $ticker_pid ]]; then
    sleep 1 &
    ticker_pid=$!
  fi
  ended=""
  wait -n -p ended 2>/dev/null || true
  [[ $ended == "$ticker_pid" ]] && ticker_pid=""
  if ! _mdb_alive "$haproxy_pid"; then
    say "HAProxy ended; see $dir/haproxy.log"
    exit 1
  fi
  if [[ -n $db_haproxy_pid ]] && ! _mdb_alive "$db_haproxy_pid"; then
    say "the database front's HAProxy ended; see $dir/haproxy-db.log"
    exit 1
  fi
  for ((i = 1; i <= size; i++)); do
    _mdb_alive "${pids[$i]}" && continue
    say "process $i (pid ${pids[$i]}) ended; starting it again"
    restart_process "$i"
    process_line "$i"
  done
  if ((db_nodes > 1)); then tend_db_nodes; fi
done
