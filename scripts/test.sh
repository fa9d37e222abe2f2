#!/usr/bin/env bash
# Installs what is missing, builds the test configuration (sanitizers on),
# runs the format and static checks (scripts/lint.sh), starts a throwaway
# MariaDB and runs the whole test suite against it. With arguments only the
# tests ctest picks run, without the checks.
# Arguments are passed to ctest, e.g. `bash scripts/test.sh -R token`.
# Exits with ctest's status, or 1 when only the checks failed.
set -euo pipefail

cd "$(dirname "$0")/.."

bash scripts/setup.sh --test
bash scripts/npm_deps.sh
cmake --preset test
cmake --build --preset test -j2
# The checks go with the whole suite only (no arguments), not with a chosen
# few tests; the tests run even when the checks find something, so one run
# shows both.
lint_status=0
if (($# == 0)); then
  bash scripts/lint.sh || lint_status=1
fi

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
# every commit makes the end-to-end tests much faster, and so does leaving
# out the binary log (the backup test starts its own server with one).
mdb_start "$tmp/data" "$port" "$password" messenger --innodb-flush-log-at-trx-commit=2 \
  --skip-log-bin
echo "test.sh: throwaway MariaDB on 127.0.0.1:$port"

export MESSENGER_TEST_DB_HOST=127.0.0.1
export MESSENGER_TEST_DB_PORT=$port
export MESSENGER_TEST_DB_USER=root
export MESSENGER_TEST_DB_PASSWORD=$password

# The odd time zone (UTC-3:30, with daylight saving) catches code that
# mixes up local time and UTC.
status=0
TZ=America/St_Johns ctest --preset test -j2 "$@" || status=$?
if ((status == 0 && lint_status != 0)); then
  echo "test.sh: the tests passed, but scripts/lint.sh found problems (above)" >&2
  status=1
fi
exit "$status"
