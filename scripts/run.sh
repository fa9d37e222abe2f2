#!/usr/bin/env bash
# Installs what is missing, builds the release binary, makes sure a local
# MariaDB is there and runs messenger-server in the foreground.
# Arguments are passed to the server, e.g. `bash scripts/run.sh -port 9000`.
# DATADIR (default .local/mariadb; a relative path is taken from the
# repository's root) is the data folder of the local MariaDB, e.g. one that
# scripts/restore.sh filled.
set -euo pipefail

cd "$(dirname "$0")/.."
root=$PWD

bash scripts/setup.sh
cmake --preset release
cmake --build --preset release -j2

# shellcheck source=scripts/mariadb.sh
source scripts/mariadb.sh

# shellcheck source=scripts/secrets.sh
source scripts/secrets.sh
# .local/ (git-ignored) keeps generated secrets and the database between runs.
load_secrets
# The web client, served under http://127.0.0.1:8080/app/.
export WEB_ROOT=${WEB_ROOT:-$root/web}

db_host=${DB_HOST:-127.0.0.1}
db_port=${DB_PORT:-3306}
db_user=${DB_USER:-root}
db_name=${DB_NAME:-messenger}
datadir=$(realpath -m "${DATADIR:-$root/.local/mariadb}")

if [[ $db_host != 127.0.0.1 ]]; then
  # The operator pointed us at some other server; leave it to them.
  echo "run.sh: DB_HOST=$db_host; not managing a local database"
elif mdb_port_open "$db_port" && ! mdb_pid "$datadir" >/dev/null; then
  echo "run.sh: port $db_port is already served by another MySQL-compatible server; using it"
  # Best effort: the server needs the database, but our credentials may not be
  # allowed to create it; the server reports clearly if it cannot connect.
  if ! printf 'CREATE DATABASE IF NOT EXISTS %s CHARACTER SET utf8mb4;\n' "$(mdb_quote_ident "$db_name")" |
    MYSQL_PWD=$DB_PASSWORD mariadb --no-defaults --protocol=tcp -h127.0.0.1 -P"$db_port" -u"$db_user"; then
    echo "run.sh: warning: could not create database '$db_name' as '$db_user' on port $db_port;" \
      "check DB_USER / DB_PASSWORD (see README: Using an existing MySQL-compatible server)" >&2
  fi
else
  # Our own instance: started if not running yet, otherwise reused; either way
  # root gets DB_PASSWORD and the database exists afterwards.
  if mdb_pid "$datadir" >/dev/null; then
    echo "run.sh: reusing the MariaDB already running from $datadir"
  fi
  mdb_start "$datadir" "$db_port" "$DB_PASSWORD" "$db_name"
  echo "run.sh: MariaDB on 127.0.0.1:$db_port, data in $datadir (log: $(dirname "$datadir")/mariadb.err)"
fi

exec build/release/messenger-server "$@"
