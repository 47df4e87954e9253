#!/usr/bin/env bash
# Runs the recognition benchmarks of a build folder and prints their figures.
set -euo pipefail
build="${1:?usage: run.sh <build-dir>}"
"$build/bench/asr/bench_asr_segmenter"
if [ -x "$build/bench/asr/bench_asr_recognition" ]; then
  "$build/bench/asr/bench_asr_recognition"
fi
