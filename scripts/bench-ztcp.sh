#!/usr/bin/env bash
# The TCP module's round-trip benchmark next to Redis: a redis-server on a free loopback port,
# redis-benchmark GET with 1, 10 and 50 clients and with 50 clients 16 requests deep (-P 16), then
# bench_ztcp, whose one load client measures both the module (getdata SYSTEM!VERSION) and that
# Redis server (GET) at the same loads, and the push delay of 50 linked clients. Installs
# redis-server and redis-tools when they are missing.
#
#   scripts/bench-ztcp.sh [BUILD]     BUILD: the release build folder (default build/release)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build/release}
BENCH="$BUILD/bench/bench_ztcp"
if [ ! -x "$BENCH" ]; then echo "bench-ztcp: $BENCH is not built"; exit 1; fi
if ! command -v redis-server >/dev/null || ! command -v redis-benchmark >/dev/null; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
  $SUDO apt-get install -y --no-install-recommends redis-server redis-tools >/dev/null
fi
PORT=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
redis-server --port "$PORT" --bind 127.0.0.1 --save "" --appendonly no --daemonize no >/dev/null 2>&1 &
REDIS=$!
trap 'kill "$REDIS" 2>/dev/null || true' EXIT
for _ in $(seq 50); do
  if redis-cli -p "$PORT" ping >/dev/null 2>&1; then break; fi
  sleep 0.1
done
redis-cli -p "$PORT" set key:__rand_int__ xxx >/dev/null
for load in "-c 1" "-c 10" "-c 50" "-c 50 -P 16"; do
  echo "== redis-benchmark -t get $load"
  # shellcheck disable=SC2086
  redis-benchmark -h 127.0.0.1 -p "$PORT" -t get $load -n 200000 -q | tr '\r' '\n' | grep -a 'GET:' | tail -1
done
echo "== bench_ztcp (ZTcp and Redis with the same load client)"
REDIS_PORT=$PORT "$BENCH" --benchmark_counters_tabular=true "${@:2}"
