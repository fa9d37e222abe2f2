#!/usr/bin/env bash
# Backup and restore of a running service, end to end, on loopback only:
#   1. writes go on through the server's HTTP API while scripts/backup.sh runs;
#      the backup, restored by scripts/restore.sh, holds every write answered
#      before the backup began, is consistent, and serves logins and old tokens;
#   2. restore.sh --until a moment between two groups of writes keeps the
#      first group and none of the second;
#   3. failed backups and refused restores leave nothing that looks complete.
# Usage: backup_test.sh SERVER_BINARY. Starts its own MariaDB instances (with
# the binary log that scripts/mariadb.sh turns on) and removes them at the end.
set -euo pipefail

server_bin=$(realpath "$1")
cd "$(dirname "$0")/../.."
# shellcheck source=scripts/mariadb.sh
source scripts/mariadb.sh

tmp=$(mktemp -d /tmp/backup_test.XXXXXX)
server_pids=()
datadirs=()
# shellcheck disable=SC2317  # called from the trap
cleanup() {
  local pid dir
  for pid in "${server_pids[@]}"; do kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  for dir in "${datadirs[@]}"; do mdb_stop "$dir" || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
note() { echo "backup_test: $*"; }

password=$(openssl rand -hex 16)
export TOKEN_KEY
TOKEN_KEY=$(openssl rand -hex 32)
user_password=correct-horse-battery

# start_db DIR: starts MariaDB on DIR (restored or new); sets db_port.
start_db() {
  db_port=$(mdb_free_port)
  datadirs+=("$1")
  # Durability does not matter here: no sync at every commit.
  mdb_start "$1" "$db_port" "$password" messenger --innodb-flush-log-at-trx-commit=2 \
    --sync-binlog=0 >/dev/null
}

# sql DIR statements...: runs SQL in the messenger database, tab-separated output.
sql() { mdb_sql "$1" "$password" -D messenger -N -B -e "$2"; }

# start_server DB_PORT: starts messenger-server on that database; sets port.
start_server() {
  port=$(mdb_free_port)
  DB_HOST=127.0.0.1 DB_PORT=$1 DB_USER=root DB_PASSWORD=$password DB_NAME=messenger \
    DB_POOL_SIZE=4 ADMIN_ADDR=127.0.0.1:0 PASSWORD_HASH_MEMORY_KIB=19456 \
    PASSWORD_HASH_ITERATIONS=2 "$server_bin" -port "$port" >>"$tmp/server.log" 2>&1 &
  server_pids+=($!)
  local i
  for ((i = 0; i < 300; i++)); do
    [[ $(curl -s -m 2 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/openapi.json") == 200 ]] &&
      return 0
    sleep 0.1
  done
  tail -n 30 "$tmp/server.log" >&2
  fail "the server did not come up on database port $1"
}

stop_server() {
  local pid=${server_pids[-1]}
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  unset 'server_pids[-1]'
}

# api METHOD PATH TOKEN [BODY]: sets code and body.
code="" body=""
api() {
  local out
  local -a args=(-s -m 15 -X "$1" -w '\n%{http_code}' -H 'Content-Type: application/json')
  [[ -n $3 ]] && args+=(-H "Authorization: Bearer $3")
  [[ -n ${4:-} ]] && args+=(--data-binary "$4")
  out=$(curl "${args[@]}" "http://127.0.0.1:$port$2") || out=$'\n000'
  code=${out##*$'\n'}
  body=${out%$'\n'*}
}

# register NAME: sets token (the bare JSON Web Token) and uid (from its payload).
token="" uid=""
register() {
  api POST /register "" "{\"username\":\"$1\",\"first_name\":\"First\",\"last_name\":\"Last\",\
\"password\":\"$user_password\",\"confirm_password\":\"$user_password\",\"gender\":\"female\",\
\"date_of_birth\":\"1990-05-01\",\"email\":\"$1@example.com\"}"
  [[ $code == 200 ]] || return 1
  token=$(jq -r . <<<"$body")
  local p=${token#*.}
  p=$(tr '_-' '/+' <<<"${p%%.*}")
  while ((${#p} % 4)); do p+='='; done
  uid=$(base64 -d <<<"$p" | jq -r .user_id)
}

post() { api POST /send/message "$1" "{\"chatID\":\"$2\",\"content\":\"$3\"}"; }

# --- the source: database, server, a few users and chats ---------------------

src=$tmp/src/data
start_db "$src"
src_db_port=$db_port
start_server "$src_db_port"
register alice || fail "registering alice: $code $body"
tok_alice=$token uid_alice=$uid
register bobby || fail "registering bobby: $code $body"
tok_bob=$token
register carol || fail "registering carol: $code $body"
tok_carol=$token
api POST /chat/group "$tok_alice" \
  '{"chatName":"all","users":[{"Username":"alice"},{"Username":"bobby"},{"Username":"carol"}]}'
[[ $code == 200 ]] || fail "group chat: $code $body"
group=$(jq -r . <<<"$body")
api POST /chat/direct "$tok_alice" '{"username":"carol"}'
[[ $code == 200 ]] || fail "direct chat: $code $body"
scratch=$(jq -r . <<<"$body")

# Steady writes, one acknowledged write per line of $acks once answered 200:
#   msg CONTENT | deleted CONTENT | user NAME | contact UID UID | chat ID
acks=$tmp/acks
: >"$acks"
load() {
  local i=0 id
  while [[ ! -e $tmp/stop ]]; do
    i=$((i + 1))
    post "$tok_bob" "$group" "load-$i" && [[ $code == 200 ]] && echo "msg load-$i" >>"$acks"
    if ((i % 4 == 0)) && register "user$i"; then
      echo "user user$i" >>"$acks"
      api POST "/user/contact/$uid" "$tok_alice" && [[ $code == 200 ]] &&
        echo "contact $uid_alice $uid" >>"$acks"
      api POST /chat/direct "$token" '{"username":"bobby"}' && [[ $code == 200 ]] &&
        echo "chat $(jq -r . <<<"$body")" >>"$acks"
      post "$token" "$group" "from-user$i" && [[ $code == 200 ]] &&
        echo "msg from-user$i" >>"$acks"
    fi
    if ((i % 3 == 0)); then
      # A message posted and deleted again; only alice writes to this chat.
      post "$tok_alice" "$scratch" "gone-$i"
      api GET "/chat/$scratch?limit=1" "$tok_alice"
      id=$(jq -r '.[0].ID // empty' <<<"$body" 2>/dev/null) || id=""
      if [[ -n $id ]]; then
        api DELETE /delete/message "$tok_alice" "{\"id\":\"$id\"}"
        [[ $code == 200 ]] && echo "deleted gone-$i" >>"$acks"
      fi
    fi
  done
}

# check_acks DIR COUNT: the first COUNT acknowledged writes are in the
# database on DIR, served by the server on $port.
check_acks() {
  local dir=$1 count=$2 kind a b line
  sql "$dir" 'SELECT content FROM messages' >"$tmp/contents"
  sql "$dir" 'SELECT CONCAT(user_table_id, " ", contact_id) FROM contact_tables' >"$tmp/contacts"
  sql "$dir" 'SELECT id FROM chat_tables' >"$tmp/chats"
  local users=0
  while read -r kind a b; do
    case $kind in
      msg) grep -Fxq "$a" "$tmp/contents" || fail "message $a is missing" ;;
      deleted) ! grep -Fxq "$a" "$tmp/contents" || fail "deleted message $a is back" ;;
      contact) grep -Fxq "$a $b" "$tmp/contacts" || fail "contact $a -> $b is missing" ;;
      chat) grep -Fxq "$a" "$tmp/chats" || fail "chat $a is missing" ;;
      user)
        api POST /login "" "{\"username\":\"$a\",\"password\":\"$user_password\"}"
        [[ $code == 200 ]] || fail "login of $a: $code $body"
        users=$((users + 1)) ;;
      *) fail "unknown acknowledgement: $kind" ;;
    esac
  done < <(head -n "$count" "$acks")
  line=$(head -n "$count" "$acks" | cut -d' ' -f1 | sort | uniq -c | tr -s ' \n' ' ')
  note "all $count writes acknowledged before are there ($line); $users logins"
}

# check_consistent DIR: references resolve, event numbers have no holes and
# end at the sequence's last number, CHECK TABLE finds nothing.
check_consistent() {
  local dir=$1 got tables bad
  got=$(sql "$dir" "SELECT
    (SELECT COUNT(*) FROM messages m LEFT JOIN chat_tables c ON c.id = m.chat_table_id
       LEFT JOIN user_tables u ON u.id = m.user_table_id WHERE c.id IS NULL OR u.id IS NULL),
    (SELECT COUNT(*) FROM chat_members m LEFT JOIN chat_tables c ON c.id = m.chat_table_id
       LEFT JOIN user_tables u ON u.id = m.user_table_id WHERE c.id IS NULL OR u.id IS NULL),
    (SELECT COUNT(*) FROM contact_tables k LEFT JOIN user_tables a ON a.id = k.user_table_id
       LEFT JOIN user_tables b ON b.id = k.contact_id WHERE a.id IS NULL OR b.id IS NULL),
    (SELECT MAX(seq) - MIN(seq) + 1 - COUNT(*) FROM events),
    (SELECT MAX(seq) FROM events) = (SELECT \`last\` FROM event_sequence WHERE id = 'events'),
    (SELECT COUNT(*) FROM events)")
  read -r -a v <<<"$got"
  [[ ${v[0]} == 0 ]] || fail "$dir: ${v[0]} messages without their chat or sender"
  [[ ${v[1]} == 0 ]] || fail "$dir: ${v[1]} memberships without their chat or user"
  [[ ${v[2]} == 0 ]] || fail "$dir: ${v[2]} contacts without their users"
  [[ ${v[3]} == 0 ]] || fail "$dir: ${v[3]} holes among the event numbers"
  [[ ${v[4]} == 1 ]] || fail "$dir: the newest event is not the sequence's last number"
  tables=$(sql "$dir" "SELECT GROUP_CONCAT(CONCAT('\`', table_name, '\`')) FROM
    information_schema.tables WHERE table_schema = 'messenger' AND table_type = 'BASE TABLE'")
  bad=$(sql "$dir" "CHECK TABLE $tables EXTENDED" | awk -F'\t' '$4 != "OK"')
  [[ -z $bad ]] || fail "$dir: CHECK TABLE: $bad"
  note "consistent: references resolve, ${v[5]} events without holes, CHECK TABLE clean"
}

# --- 1. a backup while writes go on ------------------------------------------

load &
load_pid=$!
# At least 20 writes answered before the backup begins (within a minute).
for ((i = 0; i < 600; i++)); do
  (($(wc -l <"$acks") >= 20)) && break
  sleep 0.1
done
before=$(wc -l <"$acks")
started=$(date +%s.%N)
DATADIR=$src DB_PASSWORD=$password bash scripts/backup.sh "$tmp/backup" >"$tmp/backup.out" ||
  fail "backup.sh failed: $(cat "$tmp/backup.out")"
ended=$(date +%s.%N)
during=$(($(wc -l <"$acks") - before))
sleep 1
touch "$tmp/stop"
wait "$load_pid"
cat "$tmp/backup.out"
grep -Eq '^backup.sh: done: .* ends at binary log mariadb-bin\.[0-9]+ position [0-9]+' \
  "$tmp/backup.out" || fail "backup.sh did not say where the backup ends"
grep -Eq '^backup.sh: size ' "$tmp/backup.out" || fail "backup.sh did not give the size"
((before >= 20)) || fail "only $before writes before the backup"
((during > 0)) || fail "no write was answered while the backup ran"
note "$before writes before the backup, $during during its $(awk -v a="$started" -v b="$ended" \
  'BEGIN { printf "%.1f", b - a }') s, $(wc -l <"$acks") in all"

# --- 2. two groups of writes around a moment ---------------------------------

for i in 1 2 3; do
  post "$tok_carol" "$group" "first-$i"
  [[ $code == 200 ]] || fail "first-$i: $code"
done
register early || fail "registering early: $code"
# The moment: the next whole second after the first group (the binary log
# keeps whole seconds), written in local time as an operator would.
moment=$(($(date +%s) + 1))
while (($(date +%s) < moment)); do sleep 0.05; done
for i in 1 2 3; do
  post "$tok_carol" "$group" "second-$i"
  [[ $code == 200 ]] || fail "second-$i: $code"
done
register late || fail "registering late: $code"
stop_server

# --- the plain restore -------------------------------------------------------

mdb_stop "$src" # not needed by restore.sh; shows the binary log stays readable
restored=$tmp/restored/data
bash scripts/restore.sh "$tmp/backup" "$restored" || fail "restore.sh failed"
start_db "$restored"
start_server "$db_port"
check_acks "$restored" "$before"
check_consistent "$restored"
api POST /user/info "$tok_alice"
[[ $code == 200 ]] || fail "a token of the old server is refused: $code"
[[ $(sql "$restored" "SELECT COUNT(*) FROM messages WHERE content LIKE 'first-%'") == 0 ]] ||
  fail "the plain restore holds writes made after the backup"
stop_server

# --- the point-in-time restore -----------------------------------------------

until_text=$(date -d "@$moment" '+%Y-%m-%d %H:%M:%S')
note "restoring until $until_text (TZ=${TZ:-unset})"
pitr=$tmp/pitr/data
bash scripts/restore.sh "$tmp/backup" "$pitr" --until "$until_text" --binlog-dir "$src" ||
  fail "restore.sh --until failed"
start_db "$pitr"
start_server "$db_port"
check_acks "$pitr" "$(wc -l <"$acks")"
check_consistent "$pitr"
[[ $(sql "$pitr" "SELECT COUNT(*) FROM messages WHERE content LIKE 'first-%'") == 3 ]] ||
  fail "the first group is not all there"
[[ $(sql "$pitr" "SELECT COUNT(*) FROM messages WHERE content LIKE 'second-%'") == 0 ]] ||
  fail "the second group is there"
api POST /login "" "{\"username\":\"early\",\"password\":\"$user_password\"}"
[[ $code == 200 ]] || fail "the user of the first group cannot log in: $code"
api POST /login "" "{\"username\":\"late\",\"password\":\"$user_password\"}"
[[ $code != 200 ]] || fail "the user of the second group can log in"
note "until $until_text: the first group is there, the second is not"
stop_server

# --- 3. failures leave nothing that looks complete ---------------------------

mdb_start "$src" "$src_db_port" "$password" messenger >/dev/null
touch "$tmp/a-file"
mkdir "$tmp/out"
closed_port=$(mdb_free_port)
# name | environment | destination
cases=(
  "destination not writable|DATADIR=$src|$tmp/a-file/backup"
  "database unreachable|DB_HOST=127.0.0.1 DB_PORT=$closed_port|$tmp/out/backup"
  "login refused|DATADIR=$src DB_USER=nobody|$tmp/out/backup"
  "destination exists|DATADIR=$src|$tmp/backup"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name settings dest <<<"$c"
  status=0
  # shellcheck disable=SC2086  # settings are words NAME=VALUE
  env $settings DB_PASSWORD="$password" bash scripts/backup.sh "$dest" >"$tmp/fail.out" 2>&1 ||
    status=$?
  ((status != 0)) || fail "$name: backup.sh exited 0"
  ! grep -q 'backup.sh: done' "$tmp/fail.out" || fail "$name: backup.sh said done"
  leftovers=$(find "$tmp/out" "$tmp/a-file" -mindepth 1 2>/dev/null)
  [[ -z $leftovers ]] || fail "$name: left $leftovers"
  note "$name: exit $status, nothing left: $(tail -n 1 "$tmp/fail.out")"
done
# The existing backup was left alone.
[[ -f $tmp/backup/messenger-backup.info ]] || fail "a refused backup damaged the existing one"

# An interrupted backup: SIGTERM to the script and mariadb-backup (as Ctrl-C
# would reach both) while it copies. setsid makes the pid its process group.
DATADIR=$src DB_PASSWORD=$password setsid bash scripts/backup.sh "$tmp/out/backup" \
  >/dev/null 2>&1 &
backup_pid=$!
for ((i = 0; i < 200; i++)); do
  [[ -n $(find "$tmp/out" -name ibdata1 2>/dev/null) ]] && break
  sleep 0.02
done
kill -TERM -- "-$backup_pid"
status=0
wait "$backup_pid" || status=$?
((status != 0)) || fail "an interrupted backup exited 0"
[[ -z $(find "$tmp/out" -mindepth 1) ]] || fail "an interrupted backup left $(find "$tmp/out" -mindepth 1)"
note "interrupted backup: exit $status, nothing left"

# restore.sh refuses a folder that is not empty, and a folder that is no backup.
mkdir -p "$tmp/busy"
echo keep >"$tmp/busy/file"
status=0
bash scripts/restore.sh "$tmp/backup" "$tmp/busy" 2>/dev/null || status=$?
((status != 0)) || fail "restore.sh into a non-empty folder exited 0"
[[ $(ls -A "$tmp/busy") == file ]] || fail "restore.sh changed a non-empty folder"
status=0
bash scripts/restore.sh "$tmp/out" "$tmp/new" 2>/dev/null || status=$?
((status != 0)) || fail "restore.sh from a folder that is no backup exited 0"
[[ ! -e $tmp/new ]] || fail "restore.sh from a folder that is no backup made $tmp/new"
note "restore.sh refuses a non-empty folder and an unfinished backup"
note "passed"
