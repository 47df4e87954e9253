#!/usr/bin/env bash
# Runs the capture benchmarks of a build folder and prints their figures.
set -euo pipefail
build="${1:?usage: run.sh <build-dir>}"
"$build/bench/capture/bench_capture_path"
if [ -x "$build/bench/capture/bench_capture_start_stop" ]; then
  "$build/bench/capture/bench_capture_start_stop" 2>/dev/null | grep -v '^\[wasapi:'
fi
