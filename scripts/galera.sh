# shellcheck shell=bash
# shellcheck disable=SC2034  # the functions set variables for the caller
# Functions to run a Galera cluster of private MariaDB nodes on this machine,
# laid out as it would run on several machines: each node has its own data
# folder, option file and ports. scripts/cluster.sh uses them with
# DB_NODES=3; docs/galera.md tells how the cluster is run and repaired.
# Source after scripts/mariadb.sh and scripts/secrets.sh; this file defines
# functions and the galera_* variables they share.
#
# Layout of a cluster folder DIR (galera_setup DIR NODES BASE):
#   DIR/node<i>/my.cnf      node i's option file: mariadbd reads nothing else
#                           (--defaults-file), and neither do the state
#                           transfer scripts, which read the server's
#                           options through my_print_defaults
#   DIR/node<i>/data        its data files; grastate.dat there holds the
#                           node's place in the cluster's history
#   DIR/node<i>/mariadb.sock, mariadb.pid, mariadb.err   as in mariadb.sh,
#                           so that mdb_sql, mdb_pid and mdb_stop work on
#                           DIR/node<i>/data
#   DIR/sst_password, DIR/check_password   generated once, readable by us only
#   DIR/check.cnf           the health check's client option file (mode 600)
#   DIR/db-check            the health check HAProxy runs (scripts/galera-check.sh)
# Ports from BASE: node i takes BASE+4i-3 for clients, BASE+4i-2 for group
# communication (gcomm), BASE+4i-1 for incremental state transfers (IST)
# and BASE+4i for full ones (SST); BASE itself is the database front.
#
# Full state transfers use mariadb-backup (wsrep_sst_mariabackup, with
# socat), which keeps the donor serving. rsync is not used: its joiner side
# runs an rsync daemon that drops to the user nobody when started as root,
# and then cannot write the data folder.
#
# No password goes on a command line: the transfer account's is in the
# nodes' option files (wsrep_sst_auth), the check account's in check.cnf,
# root's reaches the client through MYSQL_PWD (mdb_sql).

galera_provider=/usr/lib/galera/libgalera_smm.so

# How fast the group gives up on a silent node. A node killed outright
# stalls every commit of the others until they have evicted it: about 6 s
# with Galera's defaults (suspect 5 s, inactive 15 s), about 3 s with these.
# They stay in Galera's order: the keepalive and check periods (0.5 s) well
# below the suspect timeout (2 s), which stays below the inactive timeout
# (3 s); the install timeout (how long forming a new view may take, by
# default half the inactive timeout) comes down with them. Lower still, and
# a node merely starved of CPU for a moment would be thrown out and have to
# rejoin.
galera_evs="evs.keepalive_period=PT0.5S;evs.inactive_check_period=PT0.5S"
galera_evs+=";evs.suspect_timeout=PT2S;evs.inactive_timeout=PT3S;evs.install_timeout=PT3S"

galera_dir=""
galera_size=0
galera_base=0
declare -A galera_pid=() # node index -> pid of its mariadbd

galera_log() { echo "galera.sh: $*" >&2; }

# galera_port I KIND: node I's port for clients, gcomm, ist or sst.
galera_port() {
  local offset
  case $2 in
    client) offset=3 ;;
    gcomm) offset=2 ;;
    ist) offset=1 ;;
    sst) offset=0 ;;
    *) return 1 ;;
  esac
  echo $((galera_base + 4 * $1 - offset))
}

galera_node_dir() { echo "$galera_dir/node$1"; }

# galera_setup DIR NODES BASE [mariadbd option...]: the cluster folder, its
# secrets and every node's option file (the options given go into each,
# after this file's own, so they win); starts nothing.
galera_setup() {
  galera_dir=$(realpath -m "$1")
  galera_size=$2
  galera_base=$3
  shift 3
  if ! [[ $galera_size =~ ^[1-9]$ && $galera_base =~ ^[0-9]+$ ]] ||
    ((galera_base < 1024 || galera_base + 4 * galera_size > 65535)); then
    galera_log "NODES must be 1 to 9 and BASE a port that leaves room for 4 a node"
    return 1
  fi
  if [[ ! -f $galera_provider ]]; then
    galera_log "$galera_provider is missing; install galera-4 (scripts/setup.sh galera-4)"
    return 1
  fi
  mkdir -p "$galera_dir"
  chmod 700 "$galera_dir"
  local sst_password check_password i
  sst_password=$(secret_file "$galera_dir/sst_password" 24)
  check_password=$(secret_file "$galera_dir/check_password" 24)
  (
    umask 077
    printf '[client]\nuser=galera_check\npassword="%s"\n' "$check_password" >"$galera_dir/check.cnf"
  )
  for ((i = 1; i <= galera_size; i++)); do
    galera_write_cnf "$i" "$sst_password" "$@" || return 1
  done
}

# galera_write_cnf I SST_PASSWORD [mariadbd option...]: node I's option file.
galera_write_cnf() {
  local i=$1 sst_password=$2 dir members="" j option
  shift 2
  dir=$(galera_node_dir "$i")
  mkdir -p "$dir"
  for ((j = 1; j <= galera_size; j++)); do
    members+="${members:+,}127.0.0.1:$(galera_port "$j" gcomm)"
  done
  # Unix socket paths are limited to 107 bytes.
  if ((${#dir} + 14 > 107)); then
    galera_log "socket path $dir/mariadb.sock is too long; use a shorter folder"
    return 1
  fi
  (
    umask 077
    cat >"$dir/my.cnf.tmp" <<CNF
# Node $i of the Galera cluster in $galera_dir, written by scripts/galera.sh.
[mysqld]
datadir=$dir/data
socket=$dir/mariadb.sock
pid-file=$dir/mariadb.pid
log-error=$dir/mariadb.err
port=$(galera_port "$i" client)
bind-address=127.0.0.1
user=$(id -un)
character-set-server=utf8mb4
collation-server=utf8mb4_general_ci
# As the single server of mariadb.sh: a binary log for point-in-time
# recovery, synced at every commit; every node logs the whole cluster's
# writes, so any one of them can serve a restore.
log-bin=mariadb-bin
log-slave-updates=ON
binlog-format=ROW
binlog-expire-logs-seconds=604800
sync-binlog=1
server-id=$i
# Galera needs row events and interleaved auto-increment locks.
innodb-autoinc-lock-mode=2
default-storage-engine=InnoDB
wsrep-on=ON
wsrep-provider=$galera_provider
wsrep-cluster-name=messenger
wsrep-cluster-address=gcomm://$members
wsrep-node-name=node$i
wsrep-node-address=127.0.0.1:$(galera_port "$i" gcomm)
wsrep-node-incoming-address=127.0.0.1:$(galera_port "$i" client)
wsrep-provider-options="gmcast.listen_addr=tcp://127.0.0.1:$(galera_port "$i" gcomm);ist.recv_addr=127.0.0.1:$(galera_port "$i" ist);gcache.size=${GALERA_GCACHE_SIZE:-128M};pc.recovery=TRUE;$galera_evs"
wsrep-sst-method=mariabackup
wsrep-sst-receive-address=127.0.0.1:$(galera_port "$i" sst)
wsrep-sst-auth=sst:$sst_password
wsrep-slave-threads=2

# Read by the state transfer script (wsrep_sst_mariabackup): its logs stay
# in the data folder instead of an archive in /tmp.
[sst]
sst-log-archive=0
CNF
    for option in "$@"; do
      [[ $option == --* ]] || { galera_log "not an option: $option"; exit 1; }
      echo "${option#--}"
    done >>"$dir/my.cnf.tmp"
  ) || return 1
  mv "$dir/my.cnf.tmp" "$dir/my.cnf"
}

# galera_state I: prints node I's "cluster_status local_state ready
# incoming_addresses" (e.g. "Primary 4 ON 127.0.0.1:4401,127.0.0.1:4405"),
# asked as the check account over TCP; fails when the node does not answer
# within 3 s.
galera_state() {
  local out
  out=$(timeout 3 mariadb --defaults-file="$galera_dir/check.cnf" --protocol=tcp \
    --host=127.0.0.1 --port="$(galera_port "$1" client)" --connect-timeout=2 -N -B -e \
    "SELECT GROUP_CONCAT(VARIABLE_VALUE ORDER BY FIELD(VARIABLE_NAME, 'WSREP_CLUSTER_STATUS',
       'WSREP_LOCAL_STATE', 'WSREP_READY', 'WSREP_INCOMING_ADDRESSES') SEPARATOR ' ')
     FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME IN ('WSREP_CLUSTER_STATUS',
       'WSREP_LOCAL_STATE', 'WSREP_READY', 'WSREP_INCOMING_ADDRESSES')" 2>/dev/null) || return 1
  [[ -n $out ]] && echo "$out"
}

# True when node I is in the Primary component, Synced and ready.
galera_synced() {
  local state
  state=$(galera_state "$1") || return 1
  [[ $state == "Primary 4 ON "* ]]
}

# galera_alive I: node I's mariadbd runs (a stopped one counts).
galera_alive() {
  [[ -n ${galera_pid[$1]:-} ]] && _mdb_alive "${galera_pid[$1]}"
}

# galera_start_node I [mariadbd option...]: starts node I in the background
# and returns at once; sets galera_pid.
galera_start_node() {
  local i=$1 dir pid port
  shift
  dir=$(galera_node_dir "$i")
  if pid=$(mdb_pid "$dir/data"); then
    galera_log "node $i already runs (pid $pid) from $dir; stop it first:" \
      "source scripts/mariadb.sh && mdb_stop $dir/data"
    return 1
  fi
  for port in $(galera_port "$i" client) $(galera_port "$i" gcomm) $(galera_port "$i" ist); do
    if mdb_port_open "$port"; then
      galera_log "port $port, of node $i, is already in use"
      return 1
    fi
  done
  mkdir -p "$dir/data"
  # As in mdb_start: a session of its own keeps a Ctrl-C aimed at the
  # foreground away from the node, which is stopped in order instead;
  # MDB_SAME_SESSION=1 keeps it in the caller's (the benchmarks).
  local session_cmd=setsid
  [[ ${MDB_SAME_SESSION:-0} == 1 ]] && session_cmd=
  $session_cmd mariadbd --defaults-file="$dir/my.cnf" "$@" </dev/null >>"$dir/mariadb.err" 2>&1 &
  pid=$!
  echo "$pid" >"$dir/mariadb.pid"
  galera_pid[$i]=$pid
}

# galera_wait_synced I SECONDS: waits until node I is Primary, Synced and
# ready; fails when it ends first or time runs out.
galera_wait_synced() {
  local i=$1 status=0
  mdb_wait "${galera_pid[$i]:-}" "$2" galera_synced "$i" || status=$?
  case $status in
    0) ;;
    1)
      galera_log "node $i ended while starting; end of $(galera_node_dir "$i")/mariadb.err:"
      tail -n 30 "$(galera_node_dir "$i")/mariadb.err" >&2
      ;;
    *) galera_log "node $i is not synced after $2 s; see $(galera_node_dir "$i")/mariadb.err" ;;
  esac
  return "$status"
}

# galera_grastate I FIELD: a field (uuid, seqno, safe_to_bootstrap) of node
# I's grastate.dat; nothing when there is none.
galera_grastate() {
  local file
  file="$(galera_node_dir "$1")/data/grastate.dat"
  [[ -r $file ]] || return 0
  awk -v field="$2:" '$1 == field { print $2 }' "$file"
}

# galera_recover I: prints node I's last committed position, uuid:seqno,
# read back from its InnoDB log (mariadbd --wsrep-recover; after a crash
# grastate.dat says seqno -1). Prints nothing when there is none. Starting
# the node at that position lets it catch up by IST instead of a full SST.
galera_recover() {
  local dir log position
  dir=$(galera_node_dir "$1")
  [[ -d $dir/data/mysql ]] || return 0
  log="$dir/recover.err"
  rm -f "$log"
  timeout 120 mariadbd --defaults-file="$dir/my.cnf" --wsrep-recover --log-error="$log" \
    </dev/null >/dev/null 2>&1 || true
  position=$(sed -n 's/.*WSREP: Recovered position: *\([0-9a-f-]*:-\{0,1\}[0-9]*\).*/\1/p' \
    "$log" 2>/dev/null | tail -n 1)
  cat "$log" >>"$dir/mariadb.err" 2>/dev/null || true
  if [[ $position =~ ^[0-9a-f-]{36}:[0-9]+$ && $position != 00000000-0000-0000-0000-000000000000:* ]]; then
    echo "$position"
  fi
}

# galera_bootstrap_choice: the node to start the cluster from, when every
# node is down: the one that left last in good order (safe_to_bootstrap: 1
# in its grastate.dat), else the most advanced by recovered position, whose
# grastate.dat is then marked safe. Sets galera_first, and
# galera_position[i] for the nodes whose position it recovered.
declare -A galera_position=()
galera_first=1
galera_bootstrap_choice() {
  local i best=0 best_seqno=-2 seqno position
  for ((i = 1; i <= galera_size; i++)); do
    if [[ $(galera_grastate "$i" safe_to_bootstrap) == 1 ]]; then
      galera_first=$i
      return 0
    fi
  done
  for ((i = 1; i <= galera_size; i++)); do
    [[ -d $(galera_node_dir "$i")/data/mysql ]] || continue
    seqno=$(galera_grastate "$i" seqno)
    if [[ ! $seqno =~ ^[0-9]+$ ]]; then
      position=$(galera_recover "$i")
      galera_position[$i]=$position
      seqno=${position##*:}
      [[ $seqno =~ ^[0-9]+$ ]] || seqno=-1
    fi
    if ((seqno > best_seqno)); then
      best=$i
      best_seqno=$seqno
    fi
  done
  ((best > 0)) || best=1
  if [[ -f $(galera_node_dir "$best")/data/grastate.dat ]]; then
    galera_log "no node left last in good order; starting from node $best, the most" \
      "advanced (seqno $best_seqno)"
    sed -i 's/^safe_to_bootstrap: *0/safe_to_bootstrap: 1/' \
      "$(galera_node_dir "$best")/data/grastate.dat"
  fi
  galera_first=$best
}

# galera_accounts I PASSWORD DATABASE: on node I (root over its socket), as
# mdb_start does for the single server: root's password for localhost and
# 127.0.0.1, no anonymous or remote root accounts, the database; and the
# transfer and check accounts. Account statements replicate to every node.
galera_accounts() {
  local dir sst check
  dir=$(galera_node_dir "$1")
  sst=$(mdb_quote "$(<"$galera_dir/sst_password")")
  check=$(mdb_quote "$(<"$galera_dir/check_password")")
  # The binary log is left out as in mdb_start (it would hold the
  # passwords); Galera replicates the statements all the same.
  {
    mdb_root_sql "$2" "$3"
    cat <<SQL
CREATE USER IF NOT EXISTS 'sst'@'localhost' IDENTIFIED BY $sst;
ALTER USER 'sst'@'localhost' IDENTIFIED BY $sst;
GRANT RELOAD, PROCESS, LOCK TABLES, BINLOG MONITOR ON *.* TO 'sst'@'localhost';
CREATE USER IF NOT EXISTS 'galera_check'@'127.0.0.1' IDENTIFIED BY $check;
ALTER USER 'galera_check'@'127.0.0.1' IDENTIFIED BY $check;
SQL
  } | mdb_sql "$dir/data" "$2" || { galera_log "setting up the accounts and $3 failed"; return 1; }
}

# galera_start_cluster PASSWORD DATABASE: starts every node and returns once
# all are Synced. All must be down. A new cluster starts from node 1 (its
# data folder made with mariadb-install-db); the others join empty and get
# a full copy (SST). An existing one starts from galera_bootstrap_choice's
# node; the others catch up from it (IST when its gcache still holds what
# they miss, SST otherwise).
galera_start_cluster() {
  local password=$1 database=$2 i first fresh=1 dir
  for ((i = 1; i <= galera_size; i++)); do
    [[ -d $(galera_node_dir "$i")/data/mysql ]] && fresh=0
  done
  if ((fresh)); then
    galera_log "new cluster in $galera_dir: initialising node 1"
    mdb_init "$(galera_node_dir 1)/data" || return 1
    galera_first=1
  else
    galera_bootstrap_choice
  fi
  first=$galera_first
  # The nodes' saved views (gvwstate.dat) are of the cluster that is gone:
  # the new one starts from one node, and every other joins it.
  for ((i = 1; i <= galera_size; i++)); do
    rm -f "$(galera_node_dir "$i")/data/gvwstate.dat"
  done
  galera_log "starting node $first as a new cluster"
  galera_start_node "$first" --wsrep-new-cluster \
    ${galera_position[$first]:+"--wsrep-start-position=${galera_position[$first]}"} || return 1
  # The check account may not exist yet: wait for the socket first.
  dir=$(galera_node_dir "$first")
  if ! mdb_wait "${galera_pid[$first]:-}" 120 mdb_answers "$dir/data" "$password"; then
    galera_log "node $first did not come up; end of $dir/mariadb.err:"
    tail -n 30 "$dir/mariadb.err" >&2
    return 1
  fi
  galera_accounts "$first" "$password" "$database" || return 1
  galera_wait_synced "$first" 60 || return 1
  for ((i = 1; i <= galera_size; i++)); do
    ((i == first)) && continue
    galera_log "starting node $i"
    if [[ -z ${galera_position[$i]:-} && $(galera_grastate "$i" seqno) == -1 ]]; then
      galera_position[$i]=$(galera_recover "$i")
    fi
    galera_start_node "$i" \
      ${galera_position[$i]:+"--wsrep-start-position=${galera_position[$i]}"} || return 1
    # A full copy of a large database takes a while.
    galera_wait_synced "$i" 600 || return 1
  done
}

# galera_writer: the node the database front sends connections to now (its
# stick table's entry, through HAProxy's admin socket); nothing when there
# is no front or it has not chosen yet.
galera_writer() {
  local socket="$galera_dir/haproxy.sock" table
  [[ -S $socket ]] || return 0
  table=$(echo "show table nodes" | timeout 3 socat -t 2 - "UNIX-CONNECT:$socket" 2>/dev/null) ||
    return 0
  # Servers are numbered in the order of their lines: node i is id i.
  [[ $table =~ server_id=([0-9]+) ]] && echo "${BASH_REMATCH[1]}"
}

# galera_restart_node I: starts node I again after it ended, and returns
# without waiting for it to be Synced. First waits (up to 30 s) until no
# other node that answers still counts it as a member: a node that comes
# back before the others have evicted it confuses the group. Then recovers
# its position, so that it rejoins by IST rather than a full copy. The
# donor is any node but the writer if it can be: even an IST takes the
# donor out of Synced for a moment (a second for a few hundred writes),
# long enough for the health check to move the writes away from it.
galera_restart_node() {
  local i=$1 address j state counted deadline=$((SECONDS + 30)) position writer donors=""
  address=127.0.0.1:$(galera_port "$i" client)
  while ((SECONDS < deadline)); do
    counted=0
    for ((j = 1; j <= galera_size; j++)); do
      ((j == i)) && continue
      state=$(galera_state "$j") || continue
      [[ ",${state##* }," == *",$address,"* ]] && counted=1
    done
    ((counted)) || break
    sleep 0.2
  done
  position=$(galera_recover "$i")
  writer=$(galera_writer)
  if [[ -n $writer ]]; then
    for ((j = galera_size; j >= 1; j--)); do
      ((j == i || j == writer)) || donors+="node$j,"
    done
  fi
  # The trailing comma lets any node donate when none of those named can.
  galera_start_node "$i" ${position:+"--wsrep-start-position=$position"} \
    ${donors:+"--wsrep-sst-donor=$donors"}
}

# galera_stop_all: shuts every node down, one after the other from the
# last, so node 1 leaves last and is the one marked safe to start the next
# cluster from. A node still looking for the others (not Synced) does not
# act on SIGTERM until it finds them; it is killed after 10 s (a Synced one
# after 60 s): it has nothing of its own to lose.
galera_stop_all() {
  local i pid tries
  for ((i = galera_size; i >= 1; i--)); do
    pid=$(mdb_pid "$(galera_node_dir "$i")/data") || continue
    tries=240
    galera_synced "$i" || tries=40
    kill -TERM "$pid" 2>/dev/null || true
    while ((tries-- > 0)) && _mdb_alive "$pid"; do sleep 0.25; done
    if _mdb_alive "$pid"; then
      galera_log "node $i (pid $pid) did not stop on SIGTERM; killing it"
      kill -KILL "$pid" 2>/dev/null || true
    fi
    # Reaped, when it is the caller's child.
    wait "$pid" 2>/dev/null || true
  done
}

# galera_write_front PORT FILE: FILE is the configuration of an HAProxy that
# serves the database on 127.0.0.1:PORT (TCP) from one node at a time.
# Node 1 is the writer while it is healthy; the others are backups, only
# the first healthy of which is used. The stick table keeps every new
# connection on the node the last one went to, so a node that comes back
# does not take the writes back while connections to its stand-in still
# write: one writer at a time, as certification conflicts on hot rows (the
# event sequence) make two writers slow. A node counts as healthy when
# scripts/galera-check.sh passes it, checked every second (every 250 ms
# while it is changing state), two results in a row to change its state;
# when it goes down every connection to it is cut, so that the service's
# pool reconnects to the next writer at once instead of waiting on a node
# that lost quorum.
galera_write_front() {
  local port=$1 file=$2 i backup
  cat >"$galera_dir/db-check" <<CHECK
#!/bin/bash
# Written by scripts/galera.sh: HAProxy's health check of a database node.
exec /bin/bash $(realpath "$(dirname "${BASH_SOURCE[0]}")")/galera-check.sh $galera_dir/check.cnf "\$@"
CHECK
  chmod 700 "$galera_dir/db-check"
  {
    cat <<CFG
# HAProxy in front of the Galera nodes of $galera_dir, written by
# scripts/galera.sh.
global
  maxconn 4000
  # The health check is a program (external-check), which HAProxy runs
  # only when allowed to fork.
  external-check
  insecure-fork-wanted
  # Which node is the writer (galera_writer), for picking donors.
  stats socket $galera_dir/haproxy.sock mode 600 level admin

defaults
  mode tcp
  timeout connect 2s
  # Pooled connections stay open while idle, as long as the database
  # itself would keep them (wait_timeout).
  timeout client 8h
  timeout server 8h
  timeout check 2s
  # A connection refused by a node that just died goes to the next one.
  retries 1
  option redispatch 1

frontend database
  bind 127.0.0.1:$port
  default_backend nodes

backend nodes
  option external-check
  external-check path "/usr/bin:/bin"
  external-check command $galera_dir/db-check
  stick-table type integer size 1
  stick on int(1)
  default-server inter 1s fastinter 250ms downinter 1s fall 2 rise 2 on-marked-down shutdown-sessions
CFG
    for ((i = 1; i <= galera_size; i++)); do
      backup=""
      ((i > 1)) && backup=" backup"
      echo "  server node$i 127.0.0.1:$(galera_port "$i" client) check$backup"
    done
  } >"$file"
}

# galera_node_line I: the line cluster.sh prints for node I.
galera_node_line() {
  echo "db $1 pid ${galera_pid[$1]} port $(galera_port "$1" client)"
}
