#!/usr/bin/env bash
# LAN share benchmarks against the running program, inside a network namespace made here (LAN address
# 192.0.2.10, no way out):
#   - 50 viewer sockets and the main page, 100 rows/s for 10 s, then with one viewer that stops reading;
#   - GET /view 50 times a second for 10 s while 500 idle and 50 slow-header clients are held open;
#   - two devices holding 600, then 1,200 connections whose headers never end, while phones watch
#     and a fresh phone joins (goals: join p99 under 2 s, the watching phones' row p99 under 10 ms).
# Needs root (unshare -n). Usage: bench/viewer/run.sh <build-dir>
set -euo pipefail
build="$(cd "${1:?usage: run.sh <build-dir>}" && pwd)"
if [ "${CORVANA_BENCH_NS:-}" != 1 ]; then
  exec env CORVANA_BENCH_NS=1 unshare -n "$0" "$build"
fi
ip link set lo up
ip link add corvana0 type dummy 2>/dev/null || ip link add corvana0 type bridge
ip addr add 192.0.2.10/24 dev corvana0
# Other devices on the meeting's network: two that flood the share, and one per watching phone.
for a in 11 12 $(seq 100 199); do ip addr add "192.0.2.$a/32" dev corvana0; done
ip link set corvana0 up
ip route add default via 192.0.2.1 dev corvana0 onlink
ulimit -n 4096

work="$(mktemp -d)"
CORVANA_HOME="$work/home" taskset -c 0,1 "$build/corvana" --no-browser --no-nmt >"$work/out.log" 2>&1 &
pid=$!
cleanup() {
  kill -INT "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
for _ in $(seq 1 900); do
  grep -q '^\[ready\] Host UI on ' "$work/out.log" && break
  kill -0 "$pid" 2>/dev/null || { cat "$work/out.log" >&2; exit 1; }
  sleep 0.1
done
token="$(curl -s -H 'Host: 127.0.0.1:8776' http://127.0.0.1:8776/ | grep -o '"[0-9a-f]\{48\}"' | head -n1 | tr -d '"')"
share="$(curl -s -H 'Host: 127.0.0.1:8776' -H "X-Corvana-Token: $token" -H 'Content-Type: application/json' \
  -d '{"enable":true}' http://127.0.0.1:8776/api/viewer/toggle)"
share_token="$(printf '%s' "$share" | grep -o 'view?t=[0-9a-f]\{32\}' | cut -d= -f2)"
pin="$(printf '%s' "$share" | grep -o '"pin":"[0-9]\{4\}"' | cut -d'"' -f4)"
[ ${#share_token} -eq 32 ] && [ ${#pin} -eq 4 ] || { echo "bench/viewer: no share: $share" >&2; exit 1; }
echo "server on CPUs 0,1; clients on the others"
taskset -c "2-$(( $(nproc) - 1 ))" "$build/bench/viewer/bench_viewer" fanout "$token" "$share_token" "$pin" 50 100 10
echo
[ "${CORVANA_BENCH_ONLY:-}" = fanout ] && exit 0
taskset -c "2-$(( $(nproc) - 1 ))" "$build/bench/viewer/bench_viewer" lan 500 50 10
for connections in 600 1200; do
  echo
  taskset -c "2-$(( $(nproc) - 1 ))" "$build/bench/viewer/bench_viewer" flood "$token" "$share_token" "$pin" "$connections" 10
done
