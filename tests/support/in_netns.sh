#!/usr/bin/env bash
# Runs a command in a network namespace of its own with only the loopback up. Every suite that binds
# the program's fixed ports (127.0.0.1:8776, the LAN share's 8777) runs through this: the ports are
# the suite's own whatever else listens on them in the machine's network (a Corvana in use, another
# run), and nothing the suite sends can leave. A namespace made inside (the LAN tests') nests in it.
# Needs root for unshare -n, as CI has.
# Usage: tests/support/in_netns.sh <program> [args...]
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: tests/support/in_netns.sh <program> [args...]" >&2; exit 2; }

if ! why="$(unshare -n true 2>&1)"; then
  echo "[netns] the suites that bind 127.0.0.1:8776 run in network namespaces of their own, which" \
       "needs root (unshare -n): run the tests as root, as CI does. $why" >&2
  exit 1
fi
exec unshare -n -- bash -c '/sbin/ip link set lo up && exec "$@"' in_netns "$@"
