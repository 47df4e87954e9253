#!/usr/bin/env bash
# Runs the live pipeline benchmarks of a build folder and prints their figures.
set -euo pipefail
build="${1:?usage: run.sh <build-dir>}"
"$build/bench/pipeline/bench_pipeline_voice"
if [ -x "$build/bench/pipeline/bench_pipeline_utterance" ]; then
  "$build/bench/pipeline/bench_pipeline_utterance"
fi
