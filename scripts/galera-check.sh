#!/usr/bin/env bash
# HAProxy's health check of one Galera node (an external check): passes only
# a node that is in the Primary component, Synced and ready for statements.
# A node that lost quorum, is still joining, or is donating a full copy to a
# joiner fails, and so does one that does not answer within 2 s (a hung or
# stopped node).
#
# Usage: galera-check.sh OPTION_FILE PROXY_ADDR PROXY_PORT SERVER_ADDR SERVER_PORT
# HAProxy passes the last four; cluster.sh writes the one-line wrapper that
# HAProxy runs and that puts OPTION_FILE in front: a client option file
# (mode 600) naming the checking account and its password, so the password
# is never on a command line. The account needs no privilege at all.
set -euo pipefail

(($# == 5)) || exit 2
cnf=$1 host=$4 port=$5

status=$(timeout 2 mariadb --defaults-file="$cnf" --protocol=tcp --host="$host" --port="$port" \
  --connect-timeout=1 -N -B -e "SHOW GLOBAL STATUS WHERE Variable_name IN
    ('wsrep_cluster_status', 'wsrep_local_state', 'wsrep_ready')" 2>/dev/null) || exit 1

# wsrep_local_state 4 is Synced; 2 (Donor/Desynced) and 1 or 3 (joining)
# are not.
[[ $status == *$'wsrep_cluster_status\tPrimary'* &&
  $status == *$'wsrep_local_state\t4'* &&
  $status == *$'wsrep_ready\tON'* ]]
