#!/usr/bin/env bash
# The main page under a long transcript: 5,000 rows on the page, then new rows one by one.
# Prints the time from a row event's arrival to the row being laid out (p50/p95/max), the time to the
# next frame, the boot time with 5,000 rows and the JavaScript heap.
# The program binds 127.0.0.1:8776: it runs in a network namespace of its own (needs root).
# Usage: bench/web/run.sh <build-dir>
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="$(cd "${1:?usage: bench/web/run.sh <build-dir>}" && pwd)"
if [ ! -d "$root/tests/browser/node_modules/playwright-core" ]; then
  (cd "$root/tests/browser" && npm ci --no-audit --no-fund --loglevel=error)
fi
CORVANA_BUILD_DIR="$build" exec "$root/tests/support/in_netns.sh" node "$here/bench.js" "$@"
