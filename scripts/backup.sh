#!/usr/bin/env bash
# Takes a consistent hot backup of the service's MariaDB into DEST, prepared
# so that scripts/restore.sh (or `mariadb-backup --copy-back`) can use it as it
# is. Usage: bash scripts/backup.sh DEST
#
# Which server:
#   - DB_HOST / DB_PORT unset: the project's own server, the one scripts/run.sh
#     starts from DATADIR (default .local/mariadb), reached over its socket;
#   - DB_HOST and/or DB_PORT set: that server over TCP (default 127.0.0.1 and
#     3306). mariadb-backup copies the data files itself, so it must run on
#     the database's machine, as a user that can read its data folder.
# The account is DB_USER (default root) with DB_PASSWORD (default: the one
# scripts/secrets.sh keeps in .local/db_password). On a Galera node (wsrep
# on) the node's cluster position is saved as well (--galera-info).
#
# Writes go on during the backup; only mariadb-backup's short final lock
# (BACKUP STAGE BLOCK_COMMIT, while it notes the binary-log position) holds
# commits back. The backup is written into a temporary folder beside DEST and
# renamed to DEST only once it is complete and prepared, with the file
# messenger-backup.info in it; any failure exits non-zero and removes the
# temporary folder, so nothing half-written is ever named DEST.
# On success it prints where the backup ends in the binary log and its size.
set -euo pipefail

say() { echo "backup.sh: $*" >&2; }

if (($# != 1)) || [[ $1 == -* ]]; then
  echo "usage: bash scripts/backup.sh DEST" >&2
  exit 2
fi
dest=$(realpath -m "$1")

cd "$(dirname "$0")/.."
root=$PWD

for tool in mariadb-backup mariadb; do
  if ! command -v "$tool" >/dev/null; then
    say "$tool is missing; run scripts/setup.sh as root"
    exit 1
  fi
done

if [[ -e $dest ]]; then
  say "$dest already exists; give a new folder"
  exit 1
fi
parent=$(dirname "$dest")
if ! mkdir -p "$parent" 2>/dev/null || ! [[ -d $parent && -w $parent ]]; then
  say "cannot write into $parent"
  exit 1
fi

# The connection, in an option file readable by us only: the password never
# goes on a command line.
if [[ -z ${DB_PASSWORD+set} && -s .local/db_password ]]; then
  DB_PASSWORD=$(<.local/db_password)
fi
work=$(mktemp -d "$parent/.$(basename "$dest").partial.XXXXXX")
# shellcheck disable=SC2317  # called from the trap
cleanup() { rm -rf "$work"; }
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
target="$work/backup"
cnf="$work/client.cnf"
log="$work/mariadb-backup.log"
{
  echo "[client]"
  echo "user=${DB_USER:-root}"
  # Inside double quotes an option file reads \\ and \" as escapes.
  pw=${DB_PASSWORD:-}
  pw=${pw//\\/\\\\}
  printf 'password="%s"\n' "${pw//\"/\\\"}"
  if [[ -n ${DB_HOST:-} || -n ${DB_PORT:-} ]]; then
    echo "host=${DB_HOST:-127.0.0.1}"
    echo "port=${DB_PORT:-3306}"
    echo "protocol=tcp"
    source_name="${DB_HOST:-127.0.0.1}:${DB_PORT:-3306}"
  else
    datadir=$(realpath -m "${DATADIR:-$root/.local/mariadb}")
    echo "socket=$(dirname "$datadir")/mariadb.sock"
    echo "protocol=socket"
    source_name=$datadir
  fi
} >"$cnf"
chmod 600 "$cnf"

# Galera: note the node's cluster position too, so that a node restored from
# this backup can join by IST instead of a full state transfer.
wsrep=$(mariadb --defaults-file="$cnf" -N -B -e "SHOW GLOBAL VARIABLES LIKE 'wsrep_on'" 2>&1) || {
  say "cannot reach the database at $source_name: $wsrep"
  exit 1
}
extra=()
if [[ $wsrep == *ON* ]]; then
  extra+=(--galera-info)
  say "wsrep is on: saving the Galera position as well"
fi

started=$(date +%s.%N)
say "backing up $source_name into $dest"
if ! mariadb-backup --defaults-file="$cnf" --backup --target-dir="$target" \
  "${extra[@]}" >"$log" 2>&1; then
  say "mariadb-backup --backup failed; end of its log:"
  tail -n 30 "$log" >&2
  exit 1
fi
copied=$(date +%s.%N)
if ! mariadb-backup --defaults-file="$cnf" --prepare --target-dir="$target" >>"$log" 2>&1; then
  say "mariadb-backup --prepare failed; end of its log:"
  tail -n 30 "$log" >&2
  exit 1
fi
prepared=$(date +%s.%N)

# Where the backup ends: "file<TAB>position<TAB>GTID" (GTID may be missing).
binlog_file="" binlog_pos="" gtid=""
if [[ -s $target/xtrabackup_binlog_info ]]; then
  read -r binlog_file binlog_pos gtid <"$target/xtrabackup_binlog_info" || true
fi
size=$(du -sb "$target" | cut -f1)
{
  echo "source=$source_name"
  echo "finished=$(date -u +%Y-%m-%dT%H:%M:%SZ)"
  echo "binlog_file=$binlog_file"
  echo "binlog_position=$binlog_pos"
  echo "gtid=$gtid"
  echo "bytes=$size"
  # The copy was consistent at some moment before this one.
  echo "copied_epoch=${copied%.*}"
  echo "backup_seconds=$(awk -v a="$started" -v b="$copied" 'BEGIN { printf "%.1f", b - a }')"
  echo "prepare_seconds=$(awk -v a="$copied" -v b="$prepared" 'BEGIN { printf "%.1f", b - a }')"
} >"$target/messenger-backup.info.tmp"
mv "$target/messenger-backup.info.tmp" "$target/messenger-backup.info"
mv "$log" "$target/mariadb-backup.log"
sync -f "$target" 2>/dev/null || true
if [[ -e $dest ]]; then
  say "$dest appeared while the backup ran; keeping nothing"
  exit 1
fi
mv -T "$target" "$dest"

if [[ -n $binlog_file ]]; then
  echo "backup.sh: done: $dest ends at binary log $binlog_file position $binlog_pos${gtid:+, GTID $gtid}"
else
  echo "backup.sh: done: $dest (the server writes no binary log; no position)"
fi
echo "backup.sh: size $(numfmt --to=iec-i --suffix=B "$size") ($size bytes)"
