#!/usr/bin/env bash
# Restores a backup made by scripts/backup.sh into an empty data folder, and
# optionally rolls it forward to a moment with the source server's binary log.
#
# Usage: bash scripts/restore.sh SRC DATADIR [--until TIME] [--binlog-dir DIR]
#
#   SRC       a folder scripts/backup.sh reported done (prepared; it holds
#             messenger-backup.info)
#   DATADIR   the data folder to fill; it must be empty or not exist. Start a
#             server on it with `DATADIR=... bash scripts/run.sh` (the same
#             DB_PASSWORD as the source, i.e. the same .local/db_password)
#   --until TIME
#             point-in-time recovery: after the copy, replays the binary log
#             from where the backup ends up to TIME, excluded, into a
#             temporary server on DATADIR. TIME is anything `date -d` reads;
#             without a zone or offset it is read in this machine's local
#             time zone (TZ), e.g. "2026-12-17 12:30:00", "12:30",
#             "2026-12-17T15:00:00Z", "@1797512400". The binary log keeps
#             whole seconds: changes made during TIME's second are left out.
#   --binlog-dir DIR
#             where the source server's binary log (mariadb-bin.*) is read
#             from; default .local/mariadb, the data folder of scripts/run.sh,
#             where the project's server writes it
#
# Everything is assembled in a temporary folder beside DATADIR and renamed
# into place at the end, so a failed restore leaves DATADIR as it was.
set -euo pipefail

say() { echo "restore.sh: $*" >&2; }
usage() {
  echo "usage: bash scripts/restore.sh SRC DATADIR [--until TIME] [--binlog-dir DIR]" >&2
  exit 2
}

src="" datadir="" until="" binlog_dir=""
while (($# > 0)); do
  case $1 in
    --until) (($# >= 2)) || usage; until=$2; shift 2 ;;
    --until=*) until=${1#*=}; shift ;;
    --binlog-dir) (($# >= 2)) || usage; binlog_dir=$2; shift 2 ;;
    --binlog-dir=*) binlog_dir=${1#*=}; shift ;;
    -*) usage ;;
    *)
      if [[ -z $src ]]; then src=$1
      elif [[ -z $datadir ]]; then datadir=$1
      else usage
      fi
      shift ;;
  esac
done
[[ -n $src && -n $datadir ]] || usage
[[ -z $binlog_dir || -n $until ]] || { say "--binlog-dir goes with --until"; exit 2; }
src=$(realpath -m "$src")
datadir=$(realpath -m "$datadir")
[[ -n $binlog_dir ]] && binlog_dir=$(realpath -m "$binlog_dir")

cd "$(dirname "$0")/.."
root=$PWD
# shellcheck source=scripts/mariadb.sh
source scripts/mariadb.sh
binlog_dir=${binlog_dir:-$root/.local/mariadb}

for tool in mariadb-backup mariadb mariadbd mariadb-binlog; do
  if ! command -v "$tool" >/dev/null; then
    say "$tool is missing; run scripts/setup.sh as root"
    exit 1
  fi
done

if [[ ! -f $src/messenger-backup.info ]]; then
  say "$src is not a finished backup (no messenger-backup.info)"
  exit 1
fi
if [[ -e $datadir && ! -d $datadir ]]; then
  say "$datadir is not a folder"
  exit 1
fi
if [[ -d $datadir && -n $(ls -A "$datadir") ]]; then
  say "$datadir is not empty; restore into an empty or new folder"
  exit 1
fi

# Reads KEY from the backup's info file.
info() { sed -n "s/^$1=//p" "$src/messenger-backup.info" | head -n 1; }

# The moment to stop at, as seconds since the epoch and as a UTC date and time
# for mariadb-binlog (run under TZ=UTC, so that no local zone is involved).
stop_epoch="" stop_utc=""
if [[ -n $until ]]; then
  if ! stop_epoch=$(date -d "$until" +%s 2>/dev/null); then
    say "cannot read the time \"$until\""
    exit 2
  fi
  stop_utc=$(date -u -d "@$stop_epoch" '+%Y-%m-%d %H:%M:%S')
  start_file=$(info binlog_file)
  start_pos=$(info binlog_position)
  if [[ -z $start_file || -z $start_pos ]]; then
    say "the backup holds no binary-log position (its server wrote no binary log)"
    exit 1
  fi
  # The backup's copy ended at `copied` (seconds since the epoch); an
  # earlier moment cannot be reached from it.
  copied=$(info copied_epoch)
  if [[ -n $copied ]] && ((stop_epoch < copied)); then
    say "--until $(date -d "@$stop_epoch") is before the backup ended ($(date -d "@$copied")); use an older backup"
    exit 1
  fi
  # The files from the backup's one on, in order (fixed-width numbers sort).
  binlogs=()
  base=${start_file%.*}
  for f in "$binlog_dir/$base".[0-9]*; do
    [[ -f $f ]] || continue
    name=$(basename "$f")
    [[ $name > "$start_file" || $name == "$start_file" ]] && binlogs+=("$f")
  done
  if ((${#binlogs[@]} == 0)) || [[ $(basename "${binlogs[0]}") != "$start_file" ]]; then
    say "the binary log $start_file, where the backup ends, is not in $binlog_dir (--binlog-dir)"
    exit 1
  fi
fi

mkdir -p "$(dirname "$datadir")"
work=$(mktemp -d "$(dirname "$datadir")/.$(basename "$datadir").restoring.XXXXXX")
sockdir=$(mktemp -d /tmp/restore.XXXXXX)
server_pid=""
# shellcheck disable=SC2317  # called from the trap
cleanup() {
  if [[ -n $server_pid ]]; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work" "$sockdir"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

started=$SECONDS
log="$work/mariadb-backup.log"
if ! mariadb-backup --no-defaults --copy-back --target-dir="$src" --datadir="$work/data" \
  >"$log" 2>&1; then
  say "mariadb-backup --copy-back failed; end of its log:"
  tail -n 30 "$log" >&2
  exit 1
fi
say "copied $src in $((SECONDS - started)) s"

if [[ -n $until ]]; then
  # A temporary server on the copy: no network, no binary log of its own, no
  # password check (it is reachable only through a private socket).
  sock=$sockdir/mariadb.sock
  mariadbd --no-defaults --datadir="$work/data" --socket="$sock" --skip-networking \
    --skip-grant-tables --skip-log-bin --max-allowed-packet=1G --pid-file="$sockdir/mariadb.pid" --user="$(id -un)" \
    --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci \
    --log-error="$work/replay.err" </dev/null >>"$work/replay.err" 2>&1 &
  server_pid=$!
  client=(mariadb --no-defaults --protocol=socket --socket="$sock" -uroot)
  replay_server_answers() { "${client[@]}" -e 'select 1' >/dev/null 2>&1; }
  if ! mdb_wait "$server_pid" 60 replay_server_answers; then
    say "the temporary server did not come up; end of its log:"
    tail -n 30 "$work/replay.err" >&2
    exit 1
  fi
  say "replaying ${binlogs[*]##*/} from position $start_pos up to $stop_utc UTC" \
    "($(date -d "@$stop_epoch" '+%Y-%m-%d %H:%M:%S %Z'))"
  # FLUSH PRIVILEGES loads the account tables, so that account statements in
  # the log apply; this session keeps the rights it was let in with. A large
  # transaction is one large statement: hence the 1 GiB packets (the most).
  # The client's errors repeat the failed statement; only their end is shown.
  if ! { echo "FLUSH PRIVILEGES;"; TZ=UTC mariadb-binlog --no-defaults \
    --start-position="$start_pos" --stop-datetime="$stop_utc" "${binlogs[@]}"; } |
    "${client[@]}" --binary-mode --max-allowed-packet=1G 2>"$work/replay.client.err"; then
    say "replaying the binary log failed:"
    tail -c 2000 "$work/replay.client.err" >&2
    exit 1
  fi
  "${client[@]}" -e 'SHUTDOWN' || kill -TERM "$server_pid"
  wait "$server_pid" || { say "the temporary server did not stop cleanly"; exit 1; }
  server_pid=""
fi

[[ -d $datadir ]] && rmdir "$datadir"
mv -T "$work/data" "$datadir"
echo "restore.sh: done: $datadir from $src${until:+ rolled forward to $stop_utc UTC} in $((SECONDS - started)) s"
