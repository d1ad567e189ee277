#!/usr/bin/env bash
# Runs the Windows libpq test under Wine against a throw-away PostgreSQL cluster.
# The cluster listens on a Unix socket only and Wine has no Unix sockets, so a relay
# on a free port of 127.0.0.1 carries the connection. Usage: pq_round_trip.sh
# PG_CLUSTER_SCRIPT WINE_RUN TEST_EXE
set -euo pipefail
cluster_script=$1 wine_run=$2 exe=$3
dir=$(mktemp -d /tmp/tessaro-winpq-XXXXXX)
relay=
cleanup() {
  [ -z "$relay" ] || kill "$relay" 2>/dev/null || true
  bash "$cluster_script" remove "$dir/pg"
  rm -rf "$dir"
}
trap cleanup EXIT
chmod 755 "$dir" # run as root, the cluster belongs to the postgres user, which must reach it
bash "$cluster_script" start "$dir/pg"
# A port the system hands out (0), which socat names in its log once it listens.
socat -d -d "TCP-LISTEN:0,bind=127.0.0.1,fork" "UNIX-CONNECT:$dir/pg/.s.PGSQL.5432" 2>"$dir/relay.log" &
relay=$!
port=
for _ in $(seq 250); do
  port=$(sed -n 's/.*listening on AF=2 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$dir/relay.log")
  [ -z "$port" ] || break
  sleep 0.02
done
[ -n "$port" ] || { echo "pq_round_trip: the relay did not start" >&2; cat "$dir/relay.log" >&2; exit 1; }
TESSARO_TEST_PG="host=127.0.0.1 port=$port user=postgres dbname=postgres connect_timeout=5" "$wine_run" "$exe"
