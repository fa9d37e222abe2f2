#!/usr/bin/env bash
# What replication costs: message posts (`POST /send/message` to a group
# chat of the user) and profile reads (`POST /user/info`), 64 connections
# each (wrk), against one service process on a single MariaDB server and on
# a three-node Galera cluster, both started with scripts/cluster.sh
# (CLUSTER_SIZE=1 in front of each; DB_NODES=1 on a throwaway server, and
# DB_NODES=3) and kept running side by side. Runs alternate between the two
# layouts, the order swapping every round (BENCH_ROUNDS rounds, default 3),
# and the medians are reported, as `name: value` lines on standard output:
#   single_<route>_rps, galera_<route>_rps             requests answered 2xx
#                                                      per second
#   single_<route>_failed, galera_<route>_failed       answers not 2xx (all
#                                                      rounds)
#   single_<route>_p50_ms, single_<route>_p99_ms,
#   galera_<route>_p50_ms, galera_<route>_p99_ms       latency
#   <route>_galera_rate_ratio                          galera / single rate
#   single_<route>_db_cpu_us_per_request,
#   galera_<route>_db_cpu_us_per_request               CPU time of every
#                                                      database process (all
#                                                      three nodes) per request
# with <route> message_post and user_info. Both layouts keep the durability
# of scripts/mariadb.sh (a binary log synced at every commit); on this one
# machine the three nodes share its disk and its two cores, so the Galera
# figures include three times the syncing and applying, which three
# machines would spread. The Galera service reaches its writer through the
# database front (HAProxy, TCP), the single one reaches its server directly.
#
# Settings: BENCH_DURATION (seconds per run, default 10), BENCH_ROUNDS,
# MESSENGER_SERVER (a binary to measure; default: build the release
# preset's), DB_POOL_SIZE. Loopback only; everything started is stopped on
# every way out.
set -euo pipefail

cd "$(dirname "$0")/.."
root=$PWD

duration=${BENCH_DURATION:-10}
rounds=${BENCH_ROUNDS:-3}
for v in "$duration" "$rounds"; do
  [[ $v =~ ^[1-9][0-9]*$ ]] || { echo "bench/galera.sh: settings must be whole numbers" >&2; exit 2; }
done

bench_name=bench/galera.sh
# shellcheck source=bench/lib.sh
source bench/lib.sh
log() { bench_log "$@"; }

bench_setup wrk curl python3 haproxy galera-4 socat mariadb-server
if [[ -z ${MESSENGER_SERVER:-} ]]; then
  bench_build messenger-server
  MESSENGER_SERVER=$root/build/release/messenger-server
fi
export MESSENGER_SERVER

bench_begin
raw=$tmp/raw
mkdir -p "$raw"
# The nodes run in this session, as the single server does (bench_db_start).
export MDB_SAME_SESSION=1
# shellcheck disable=SC2317  # called from the trap
on_exit() {
  local data
  # Should cluster.sh have been killed before it stopped them.
  for data in "$tmp"/galera/node*/data; do
    [[ -d $data ]] && mdb_stop "$data"
  done
}

echo "# cores $(nproc), load average $(cut -d' ' -f1-3 /proc/loadavg)"
bench_db_start "$tmp" 512M
export TOKEN_KEY DB_USER=root DB_PASSWORD=$db_password
TOKEN_KEY=$(openssl rand -hex 32)

# A base port with 13 free ports from it on: the database front and four
# ports for each of three nodes.
galera_base() {
  local base i j
  for ((i = 0; i < 100; i++)); do
    base=$(mdb_free_port)
    for ((j = 1; j <= 12; j++)); do mdb_port_open $((base + j)) && continue 2; done
    echo "$base"
    return 0
  done
  return 1
}

# start_layout NAME [VAR=VALUE...]: scripts/cluster.sh with one process and
# the settings given, in the background; waits for its ready line and sets
# front_<NAME>, server_pid_<NAME> and db_pids_<NAME> (labels for bench_ticks).
start_layout() {
  local name=$1 front admin out line
  shift
  front=$(mdb_free_port)
  admin=$(mdb_free_port)
  out=$tmp/cluster-$name.out
  env "$@" CLUSTER_SIZE=1 CLUSTER_PORT="$front" CLUSTER_ADMIN_PORT="$admin" \
    CLUSTER_BIND=127.0.0.1 CLUSTER_DIR="$tmp/cluster-$name" \
    bash scripts/cluster.sh >"$out" 2>>"$tmp/cluster-$name.err" </dev/null &
  bench_pids+=("$!")
  if ! mdb_wait "${bench_pids[-1]}" 600 grep -qx "ready $front" "$out"; then
    log "the $name layout did not come up; end of its log:"
    tail -n 20 "$tmp/cluster-$name.err" >&2
    exit 1
  fi
  printf -v "front_$name" '%s' "$front"
  line=$(grep '^process 1 ' "$out")
  read -r _ _ _ pid _ <<<"$line"
  printf -v "server_pid_$name" '%s' "$pid"
  local -a labels=()
  while read -r _ i _ pid _; do labels+=("db$i=$pid"); done < <(grep '^db ' "$out")
  ((${#labels[@]} > 0)) || labels=("db1=$db_pid")
  printf -v "db_pids_$name" '%s' "${labels[*]}"
  log "$name layout ready on 127.0.0.1:$front"
}

start_layout single DB_HOST=127.0.0.1 DB_PORT="$db_port"
galera_port=$(galera_base) || { log "found no 13 free ports"; exit 1; }
# shellcheck disable=SC2154  # set by start_layout
start_layout galera -u DB_HOST -u DB_PORT DB_NODES=3 GALERA_DIR="$tmp/galera" \
  GALERA_PORT="$galera_port" GALERA_OPTIONS="--innodb-buffer-pool-size=512M --max-connections=300"

# The benchmark user and its chat, on each layout.
for name in single galera; do
  front_var=front_$name
  bench_register "${!front_var}" benchuser || { log "cannot register on $name: $status $body"; exit 1; }
  printf -v "token_$name" '%s' "$new_token"
  chat=$(bench_group "${!front_var}" "$new_token" bench benchuser) ||
    { log "no chat to post to on $name: $body"; exit 1; }
  printf -v "chat_$name" '%s' "$chat"
done

# run ROUTE LAYOUT ROUND: one wrk run, its output kept as
# LAYOUT-ROUTE-ROUND.wrk with CPU snapshots of the service process and every
# database process around it.
run() {
  local route=$1 name=$2 round=$3 path body="" file
  local front_var=front_$name token_var=token_$name chat_var=chat_$name
  local server_var=server_pid_$name db_var=db_pids_$name
  local -a dbs
  read -r -a dbs <<<"${!db_var}"
  path=/user/info
  if [[ $route == message_post ]]; then
    path=/send/message
    body="{\"chatID\":\"${!chat_var}\",\"content\":\"hello from the benchmark\"}"
  fi
  file=$raw/$name-$route-$round
  sleep 1
  bench_ticks "$file.ticks" server="${!server_var}" "${dbs[@]}"
  BENCH_METHOD=POST BENCH_TOKEN=${!token_var} BENCH_BODY=$body timeout $((duration + 60)) \
    wrk -t2 -c64 -d"${duration}s" --timeout 30s --latency -s bench/wrk/request.lua \
    "http://127.0.0.1:${!front_var}$path" </dev/null >"$file.wrk" 2>&1 || true
  bench_ticks "$file.ticks" server="${!server_var}" "${dbs[@]}"
}

for ((r = 1; r <= rounds; r++)); do
  for route in message_post user_info; do
    if ((r % 2)); then
      run "$route" single "$r"
      run "$route" galera "$r"
    else
      run "$route" galera "$r"
      run "$route" single "$r"
    fi
  done
  log "round $r of $rounds done"
done

python3 - "$raw" "$rounds" <<'PY'
import sys
sys.path.insert(0, "bench")
from stats import cpu_per_op, median, parse_wrk, read

raw, rounds = sys.argv[1], int(sys.argv[2])
figures = {}
for route in ("message_post", "user_info"):
    for name in ("single", "galera"):
        rps, p50, p99, cpu, failed = [], [], [], [], 0
        for r in range(1, rounds + 1):
            text = read(raw, f"{name}-{route}-{r}.wrk")
            if text is None:
                continue
            w = parse_wrk(text)
            if w["non2xx"] or w["errors"]:
                print(f"bench/galera.sh: {name} {route} round {r}: {w['non2xx']} answers "
                      f"not 2xx, {w['errors']} socket errors", file=sys.stderr)
            failed += w["non2xx"] + w["errors"]
            rps.append(w["ok_rps"])
            p50.append(w["p50"])
            p99.append(w["p99"])
            c = cpu_per_op(raw, f"{name}-{route}-{r}", w["total"]) or {}
            cpu.append(sum(v for k, v in c.items() if k.startswith("db")))
        if not rps:
            continue
        figures[f"{name}_{route}_rps"] = median(rps)
        print(f"{name}_{route}_rps: {median(rps):.1f}")
        print(f"{name}_{route}_p50_ms: {median(p50):.2f}")
        print(f"{name}_{route}_p99_ms: {median(p99):.2f}")
        print(f"{name}_{route}_db_cpu_us_per_request: {median(cpu):.1f}")
        print(f"{name}_{route}_failed: {failed}")
    single = figures.get(f"single_{route}_rps")
    galera = figures.get(f"galera_{route}_rps")
    if single and galera:
        print(f"{route}_galera_rate_ratio: {galera / single:.3f}")
PY
echo "# load average after $(cut -d' ' -f1-3 /proc/loadavg)"
