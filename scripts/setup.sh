#!/usr/bin/env bash
# Installs the Debian packages that are missing.
#
#   bash scripts/setup.sh                   what building and running the server needs
#   bash scripts/setup.sh --test            that and what the test suite and its checks need
#   bash scripts/setup.sh [--test] PKG...   that and the packages named (e.g. a
#                                           benchmark's load tools)
#
# Safe to run repeatedly: it only calls apt when something is actually missing,
# and says nothing when everything is already there.
set -euo pipefail

packages=(
  # toolchain
  g++ cmake make pkg-config
  # TLS roots and time zone data
  ca-certificates tzdata
  # libraries the server links against
  libboost1.81-dev libboost-json1.81-dev libmariadb-dev libspdlog-dev libfmt-dev libssl-dev libsodium-dev
  # the Prometheus text exposition of /metrics
  prometheus-cpp-dev
  # reads docs/openapi.yaml at build time (tools/yaml_to_json.cpp)
  libyaml-cpp-dev
  # the database itself; the -core packages install no system service, so
  # nothing starts behind our back and scripts/mariadb.sh runs private instances
  mariadb-server-core mariadb-client-core
  # scripts/backup.sh and restore.sh: hot backups, and mariadb-binlog for
  # point-in-time recovery
  mariadb-backup mariadb-client
  # generates passwords and keys in run.sh / test.sh
  openssl
  # caches compiled objects between builds and checkouts
  ccache
)
test_packages=(
  # the unit and end-to-end tests
  libgtest-dev libgmock-dev googletest
  # promtool checks /metrics in the tests; the cluster test runs
  # scripts/cluster.sh, which fronts the processes with HAProxy
  prometheus haproxy
  # the format and static checks of scripts/lint.sh (clang-tidy 16: version
  # 14 cannot read the std::expected of GCC 12's library)
  clang-format clang-tidy-16
  # its thread-safety pass (clang++-16 -Wthread-safety)
  clang-16
  # the browser test of the web client drives the system Chromium
  chromium
  # the backup test drives the HTTP API with curl and reads JSON with jq
  curl jq
  # the Galera test runs scripts/cluster.sh with DB_NODES=3: the provider,
  # and the state transfer script (in mariadb-server) with its streamer
  galera-4 mariadb-server socat
)

if [[ ${1:-} == --test ]]; then
  shift
  packages+=("${test_packages[@]}")
  # Node.js runs the browser test and the API description's lint and
  # conformance tests; any node and npm already on the PATH will do.
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    packages+=(nodejs npm)
  fi
fi
packages+=("$@")

missing=()
for pkg in "${packages[@]}"; do
  # db:Status-Status is "installed" only for fully installed packages.
  if [[ "$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null)" != installed ]]; then
    missing+=("$pkg")
  fi
done

if ((${#missing[@]} > 0)); then
  if ((EUID != 0)); then
    echo "setup.sh: missing packages: ${missing[*]}; run this script as root to install them" >&2
    exit 1
  fi
  # On standard error: callers keep standard output for their own results.
  echo "setup.sh: installing ${missing[*]}" >&2
  # mariadb-server is wanted for its Galera state transfer scripts alone;
  # installing it would also start a system-wide MariaDB on port 3306, which
  # these scripts never use (they run private instances, scripts/mariadb.sh).
  # A policy-rc.d that refuses every start keeps it down during the install,
  # unless the machine has one of its own.
  policy=/usr/sbin/policy-rc.d
  own_policy=0
  if [[ " ${missing[*]} " == *" mariadb-server "* && ! -e $policy ]]; then
    printf '#!/bin/sh\n# setup.sh: no service starts during its install\nexit 101\n' >"$policy"
    chmod 755 "$policy"
    own_policy=1
    trap 'rm -f "$policy"' EXIT
  fi
  apt-get update -q >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
  if ((own_policy)); then
    rm -f "$policy"
    trap - EXIT
    # Nor at the next boot.
    if [[ -d /run/systemd/system ]]; then
      systemctl disable --now mariadb >/dev/null 2>&1 || true
    fi
  fi
fi
