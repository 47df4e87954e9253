#!/usr/bin/env bash
# Runs the capture benchmarks of a build folder and prints their figures: the capture path's share of
# a core, start and stop of capture threads, and the latency from the last sample played into the
# speakers to its row on /ws (the last starts corvana-e2e: port 8776 must be free).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:?usage: run.sh <build-dir>}" && pwd)"
"$build/bench/capture/bench_capture_path" | grep -v '^\[wasapi:'
if [ -x "$build/bench/capture/bench_capture_start_stop" ]; then
  "$build/bench/capture/bench_capture_start_stop" 2>/dev/null | grep -v '^\[wasapi:'
fi
if [ -x "$build/corvana-e2e" ]; then
  node "$here/latency.mjs" "$build"
fi
