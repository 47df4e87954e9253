#!/usr/bin/env bash
# Loopback API benchmarks against the running program:
#   - GET /api/ready under wrk: 32 connections for 10 s, the program pinned to two cores;
#   - event-bus fan-out: 100 rows/s for 10 s to 21 main-page WebSockets (1 page + 20 others);
#   - a flood of 1,000 idle connections and 50 slow-header clients for 25 s, the program holding
#     the usual limit of 1,024 open files, while GET /api/ready is timed.
# The program binds 127.0.0.1:8776: the benchmark runs in a network namespace of its own (needs root).
# Usage: bench/server/run.sh <build-dir>
set -euo pipefail
build="$(cd "${1:?usage: run.sh <build-dir>}" && pwd)"
if [ -z "${CORVANA_BENCH_NS:-}" ]; then
  CORVANA_BENCH_NS=1 exec "$(dirname "$0")/../../tests/support/in_netns.sh" "$0" "$build"
fi
for tool in wrk curl taskset; do
  command -v "$tool" >/dev/null || { echo "bench/server: $tool is missing (scripts/setup.sh --bench)" >&2; exit 1; }
done

work="$(mktemp -d)"
server_cpus="0,1"
client_cpus="2-$(( $(nproc) - 1 ))"
if [ "$(nproc)" -lt 4 ]; then server_cpus="0-$(( $(nproc) - 1 ))"; client_cpus="$server_cpus"; fi

(ulimit -n 1024 && CORVANA_HOME="$work/home" exec taskset -c "$server_cpus" "$build/corvana" --no-browser --no-nmt) \
  >"$work/out.log" 2>&1 &
pid=$!
cleanup() {
  kill -INT "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

for _ in $(seq 1 600); do
  grep -q '^\[ready\] Host UI on ' "$work/out.log" && break
  kill -0 "$pid" 2>/dev/null || { cat "$work/out.log" >&2; exit 1; }
  sleep 0.1
done
grep -q '^\[ready\] Host UI on ' "$work/out.log" || { echo "bench/server: no ready line" >&2; exit 1; }

token="$(curl -s -H 'Host: 127.0.0.1:8776' http://127.0.0.1:8776/ | grep -o '"[0-9a-f]\{48\}"' | head -n1 | tr -d '"')"
[ ${#token} -eq 48 ] || { echo "bench/server: no session token in the main page" >&2; exit 1; }

cat >"$work/ready.lua" <<'LUA'
wrk.headers["X-Corvana-Token"] = os.getenv("CORVANA_TOKEN")
LUA
echo "GET /api/ready, 32 connections, 10 s, server on CPUs $server_cpus, wrk on CPUs $client_cpus"
status="$(curl -s -o /dev/null -w '%{http_code}' -H 'Host: 127.0.0.1:8776' -H "X-Corvana-Token: $token" http://127.0.0.1:8776/api/ready)"
[ "$status" = 200 ] || { echo "bench/server: /api/ready answered $status" >&2; exit 1; }
CORVANA_TOKEN="$token" taskset -c "$client_cpus" wrk -t2 -c32 -d10s --latency -s "$work/ready.lua" \
  http://127.0.0.1:8776/api/ready

echo
taskset -c "$client_cpus" "$build/bench/server/bench_bus_fanout" "$token" 21 100 10

echo
echo "1,000 idle connections and 50 slow-header clients for 25 s, program limited to 1,024 open files"
taskset -c "$client_cpus" "$build/bench/server/bench_idle_flood" "$token" "$pid" 1000 50 25 10000
