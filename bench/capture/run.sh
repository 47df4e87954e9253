#!/usr/bin/env bash
# Runs the capture benchmarks of a build folder and prints their figures: the capture path's share of
# a core, start and stop of capture threads, and the latency from the last sample played into the
# speakers to its row on /ws (the last starts corvana-e2e, in a network namespace of its own).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:?usage: run.sh <build-dir>}" && pwd)"
"$build/bench/capture/bench_capture_path" | grep -v '^\[wasapi:'
if [ -x "$build/bench/capture/bench_capture_start_stop" ]; then
  "$build/bench/capture/bench_capture_start_stop" 2>/dev/null | grep -v '^\[wasapi:'
fi
if [ -x "$build/corvana-e2e" ]; then
  "$here/../../tests/support/in_netns.sh" node "$here/latency.mjs" "$build"
fi
