# shellcheck shell=bash
# Functions to run a private MariaDB instance out of a data folder, without
# touching any system-wide MariaDB installation or service.
# Source this file; it defines functions only.
#
# Layout for a data folder DIR (everything else lives next to it, so that
# removing DIR's parent removes the whole instance):
#   DIR                     the data files (mariadb-install-db output)
#   DIR/../mariadb.sock     unix socket (root administers the server over it)
#   DIR/../mariadb.pid      pid file
#   DIR/../mariadb.err      error log
#
# Passwords never appear on a command line (ps would show them): the client
# gets them through MYSQL_PWD and SQL goes to the client on stdin.

# Absolute parent folder of a data folder; the socket, pid file and log go there.
_mdb_base() {
  dirname "$(realpath -m "$1")"
}

# True if process PID exists and is not a zombie.
_mdb_alive() {
  local pid=$1 stat
  [[ $pid =~ ^[0-9]+$ ]] || return 1
  stat=$(cat "/proc/$pid/stat" 2>/dev/null) || return 1
  # Field 3 (state) follows the parenthesised command name.
  [[ ${stat##*) } != Z* ]]
}

# mdb_wait PID SECONDS COMMAND...: runs COMMAND every 0.2 s until it
# succeeds. Fails with status 1 as soon as process PID has ended, and with
# status 2 once SECONDS have passed.
mdb_wait() {
  local pid=$1 deadline=$((SECONDS + $2))
  shift 2
  until "$@"; do
    _mdb_alive "$pid" || return 1
    ((SECONDS < deadline)) || return 2
    sleep 0.2
  done
}

# True if the instance of data folder DIR answers root (password PASSWORD)
# over its socket.
mdb_answers() {
  mdb_sql "$1" "$2" -e 'select 1' >/dev/null 2>&1
}

# True if something on HOST (default 127.0.0.1) accepts TCP connections on PORT.
mdb_port_open() {
  local port=$1 host=${2:-127.0.0.1}
  # shellcheck disable=SC2016  # $0 and $1 are expanded by the inner bash
  timeout 2 bash -c 'exec 3<>"/dev/tcp/$0/$1"' "$host" "$port" 2>/dev/null
}

# Prints a TCP port on 127.0.0.1 that nothing is listening on. Picks below the
# kernel's default ephemeral range (32768+) so outgoing connections can't take it.
mdb_free_port() {
  local i port
  for ((i = 0; i < 100; i++)); do
    port=$((20000 + RANDOM % 12000))
    if ! mdb_port_open "$port"; then
      echo "$port"
      return 0
    fi
  done
  echo "mariadb.sh: found no free TCP port" >&2
  return 1
}

# Prints VALUE as an SQL string literal: backslashes doubled, quotes doubled.
mdb_quote() {
  # shellcheck disable=SC1003  # '\' is a lone backslash
  local s=$1 bs='\' q="'"
  s=${s//"$bs"/"$bs$bs"}
  s=${s//"$q"/"$q$q"}
  printf "'%s'" "$s"
}

# Prints NAME as an SQL identifier in backquotes.
mdb_quote_ident() {
  local s=$1 bq='`'
  # shellcheck disable=SC2016  # literal backquotes
  printf '`%s`' "${s//"$bq"/"$bq$bq"}"
}

# Prints the pid of the mariadbd serving data folder DIR; fails if none runs.
# Checks the process name too, so a stale pid file whose pid was reused by
# some other program does not count.
mdb_pid() {
  local pidfile pid
  pidfile="$(_mdb_base "$1")/mariadb.pid"
  [[ -r $pidfile ]] || return 1
  pid=$(<"$pidfile")
  _mdb_alive "$pid" || return 1
  [[ $(cat "/proc/$pid/comm" 2>/dev/null) == mariadbd ]] || return 1
  echo "$pid"
}

# Creates the system tables in DIR unless that was done already. Installs into
# DIR.tmp and renames at the end, so an interrupted run never leaves a
# half-initialised folder that a later run would mistake for a good one.
mdb_init() {
  local datadir base log
  datadir=$(realpath -m "$1")
  base=$(dirname "$datadir")
  [[ -d $datadir/mysql ]] && return 0
  if [[ -d $datadir ]]; then
    if [[ -n $(ls -A "$datadir") ]]; then
      echo "mariadb.sh: $datadir is neither empty nor a MariaDB data folder" >&2
      return 1
    fi
    rmdir "$datadir"
  fi
  mkdir -p "$base"
  rm -rf "$datadir.tmp"
  log="$base/mariadb-install.log"
  # --user: mariadbd refuses to run as root unless told to explicitly.
  if ! mariadb-install-db --no-defaults --datadir="$datadir.tmp" --user="$(id -un)" \
    --auth-root-authentication-method=normal --skip-test-db >"$log" 2>&1; then
    echo "mariadb.sh: mariadb-install-db failed:" >&2
    cat "$log" >&2
    rm -rf "$datadir.tmp"
    return 1
  fi
  mv "$datadir.tmp" "$datadir"
}

# mdb_sql DIR PASSWORD [client options...] < statements
# Runs SQL from stdin as root over DIR's socket. Root first tries without a
# password (a fresh data folder has none, and unix_socket lets OS root in),
# then with PASSWORD.
mdb_sql() {
  local sock
  sock="$(_mdb_base "$1")/mariadb.sock"
  local -a client=(mariadb --no-defaults --protocol=socket --socket="$sock" -uroot)
  if env -u MYSQL_PWD "${client[@]}" -e 'select 1' >/dev/null 2>&1; then
    env -u MYSQL_PWD "${client[@]}" "${@:3}"
  else
    MYSQL_PWD=$2 "${client[@]}" "${@:3}"
  fi
}

# mdb_start DIR PORT PASSWORD DATABASE [extra mariadbd options...]
# Initialises DIR if needed, starts mariadbd on 127.0.0.1:PORT unless it is
# already running from DIR, waits until it answers, sets root's password to
# PASSWORD (for root@localhost and root@127.0.0.1) and creates DATABASE.
# The server writes a binary log (row format, DIR/mariadb-bin.*, kept 7 days)
# for point-in-time recovery (docs/backups.md), synced at every commit: with
# a binary log, InnoDB leaves a commit's durability to it. Pass --skip-log-bin
# among the extra options to turn it off, or --sync-binlog=0 to trade the
# last commits before a power loss for speed.
mdb_start() {
  local datadir port=$2 password=$3 database=$4 base sock pidfile errlog pid
  datadir=$(realpath -m "$1")
  shift 4
  base=$(dirname "$datadir")
  sock="$base/mariadb.sock"
  pidfile="$base/mariadb.pid"
  errlog="$base/mariadb.err"

  # Unix socket paths are limited to 107 bytes.
  if ((${#sock} > 107)); then
    echo "mariadb.sh: socket path $sock is too long; use a shorter folder" >&2
    return 1
  fi

  mdb_init "$datadir" || return 1

  local reused=0
  if pid=$(mdb_pid "$datadir"); then
    reused=1
  else
    if mdb_port_open "$port"; then
      echo "mariadb.sh: port $port on 127.0.0.1 is already in use" >&2
      return 1
    fi
    # setsid: own session, so a Ctrl-C aimed at the foreground program (the
    # server, ctest) does not reach the database; it is stopped deliberately.
    # MDB_SAME_SESSION=1 keeps it in the caller's session instead: the
    # benchmark wants the database, the server and the load tools in one
    # scheduling group, because Linux shares CPU time out per session
    # (autogroup) and would otherwise hold the database to its own share.
    # Output goes to the log so nothing holds the caller's stdout open.
    local session_cmd=setsid
    [[ ${MDB_SAME_SESSION:-0} == 1 ]] && session_cmd=
    $session_cmd mariadbd --no-defaults --datadir="$datadir" --socket="$sock" \
      --pid-file="$pidfile" --port="$port" --bind-address=127.0.0.1 --user="$(id -un)" \
      --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci \
      --log-bin=mariadb-bin --binlog-format=ROW --binlog-expire-logs-seconds=604800 \
      --sync-binlog=1 --server-id=1 --log-error="$errlog" "$@" </dev/null >>"$errlog" 2>&1 &
    pid=$!
    # Written now so mdb_stop can find the process even if we are interrupted
    # before mariadbd writes the file itself (it writes the same pid).
    echo "$pid" >"$pidfile"
  fi

  # Wait up to 60 s for the server to answer over the socket.
  if ! mdb_wait "$pid" 60 mdb_answers "$datadir" "$password"; then
    local err
    err=$(mdb_sql "$datadir" "$password" -e 'select 1' 2>&1 >/dev/null) || true
    echo "mariadb.sh: mariadbd did not come up (${err:-no answer}); end of $errlog:" >&2
    tail -n 50 "$errlog" >&2
    # Only kill what we started ourselves.
    if ((!reused)) && _mdb_alive "$pid"; then kill -KILL "$pid"; fi
    return 1
  fi

  # A running instance is reused only if it listens where the caller expects.
  local actual
  if ((reused)); then
    actual=$(mdb_sql "$datadir" "$password" -N -e 'select @@port') || return 1
    if [[ $actual != "$port" ]]; then
      echo "mariadb.sh: mariadbd (pid $pid) already runs from $datadir, but on port $actual," \
        "not $port; stop it first: source scripts/mariadb.sh && mdb_stop $datadir" >&2
      return 1
    fi
  fi

  # Drop the accounts mariadb-install-db creates that we do not want (anonymous
  # users, root from other hosts, all without a password), then give root a
  # password. root@localhost also keeps unix_socket, so these scripts can always
  # get back in over the socket even after the password has changed.
  # Kept out of the binary log: this is redone on every start, and the log
  # would otherwise hold the password and replay it on a restored copy.
  mdb_root_sql "$password" "$database" | mdb_sql "$datadir" "$password" ||
    { echo "mariadb.sh: setting up root and $database failed" >&2; return 1; }
}

# mdb_root_sql PASSWORD DATABASE: prints the statements that set up root and
# DATABASE as mdb_start describes, kept out of the binary log, without
# running them. Statements that other setups add may follow.
mdb_root_sql() {
  local pw db
  pw=$(mdb_quote "$1")
  db=$(mdb_quote_ident "$2")
  cat <<SQL
SET SESSION sql_log_bin = 0;
DELETE FROM mysql.global_priv WHERE User = '' OR (User = 'root' AND Host NOT IN ('localhost', '127.0.0.1'));
FLUSH PRIVILEGES;
ALTER USER 'root'@'localhost' IDENTIFIED VIA unix_socket OR mysql_native_password USING PASSWORD($pw);
CREATE USER IF NOT EXISTS 'root'@'127.0.0.1' IDENTIFIED BY $pw;
ALTER USER 'root'@'127.0.0.1' IDENTIFIED BY $pw;
GRANT ALL PRIVILEGES ON *.* TO 'root'@'127.0.0.1' WITH GRANT OPTION;
CREATE DATABASE IF NOT EXISTS $db CHARACTER SET utf8mb4;
SQL
}

# mdb_stop DIR: shuts down the mariadbd serving DIR, if any. Asks politely
# (SIGTERM makes mariadbd flush and exit), waits up to 60 s, then kills it.
mdb_stop() {
  local datadir=$1 pid i
  pid=$(mdb_pid "$datadir") || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < 240; i++)); do
    _mdb_alive "$pid" || return 0
    sleep 0.25
  done
  echo "mariadb.sh: mariadbd (pid $pid) ignored SIGTERM for 60 s; killing it" >&2
  kill -KILL "$pid" 2>/dev/null || true
}
