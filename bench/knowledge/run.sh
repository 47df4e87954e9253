#!/usr/bin/env bash
# Runs the terminology benchmarks on one core and prints the median of each.
# Usage: bench/knowledge/run.sh <build-dir>
set -euo pipefail
build="${1:?usage: run.sh <build-dir>}"
exe="$build/bench/knowledge/bench_knowledge"
[ -x "$exe" ] || { echo "bench_knowledge not built in $build (configure with -DCORVANA_BENCH=ON)" >&2; exit 1; }
run=(taskset -c 0 "$exe")
command -v taskset >/dev/null || run=("$exe")
"${run[@]}" --benchmark_repetitions=10 --benchmark_report_aggregates_only=true \
  --benchmark_min_time=0.2 2>/dev/null | awk '/_median/ { printf "%-40s %10s %s\n", $1, $2, $3 }'
