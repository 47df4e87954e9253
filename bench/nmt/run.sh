#!/usr/bin/env bash
# Runs the translation benchmark and prints its figures.
# Usage: bench/nmt/run.sh <build-dir>
set -euo pipefail
build="${1:?usage: run.sh <build-dir>}"
exe="$build/bench/nmt/bench_nmt"
[ -x "$exe" ] || { echo "bench_nmt not built in $build (configure with -DCORVANA_BENCH=ON -DCORVANA_TESTS=ON)" >&2; exit 1; }
"$exe"
