#!/usr/bin/env bash
# Installs what is missing, builds the test configuration (sanitizers on),
# starts a throwaway MariaDB and runs the whole test suite against it.
# Arguments are passed to ctest, e.g. `bash scripts/test.sh -R token`.
# Exits with ctest's status.
set -euo pipefail

cd "$(dirname "$0")/.."

bash scripts/setup.sh
bash scripts/npm_deps.sh
cmake --preset test
cmake --build --preset test -j2

# shellcheck source=scripts/mariadb.sh
source scripts/mariadb.sh

# The database lives in a temporary folder that is removed on every way out,
# together with the server process.
tmp=$(mktemp -d)
# shellcheck disable=SC2317  # called from the trap
cleanup() {
  mdb_stop "$tmp/data" || true
  rm -rf "$tmp"
}
trap cleanup EXIT
# Turning signals into exit makes the EXIT trap above do the cleaning.
trap 'exit 130' INT
trap 'exit 143' TERM

port=$(mdb_free_port)
password=$(openssl rand -hex 24)
# Durability does not matter for a throwaway server; skipping the flush on
# every commit makes the end-to-end tests much faster.
mdb_start "$tmp/data" "$port" "$password" messenger --innodb-flush-log-at-trx-commit=2
echo "test.sh: throwaway MariaDB on 127.0.0.1:$port"

export MESSENGER_TEST_DB_HOST=127.0.0.1
export MESSENGER_TEST_DB_PORT=$port
export MESSENGER_TEST_DB_USER=root
export MESSENGER_TEST_DB_PASSWORD=$password

# The odd time zone (UTC-3:30, with daylight saving) catches code that
# mixes up local time and UTC.
status=0
TZ=America/St_Johns ctest --preset test -j2 "$@" || status=$?
exit "$status"
