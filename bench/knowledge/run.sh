#!/usr/bin/env bash
# Runs the terminology benchmarks on one core and prints the median wall and CPU time of each.
# Goals: check_facts and normalize_acronyms at most 20 us median per 200-character row.
# Usage: bench/knowledge/run.sh <build-dir>
set -euo pipefail
build="${1:?usage: run.sh <build-dir>}"
exe="$build/bench/knowledge/bench_knowledge"
[ -x "$exe" ] || { echo "bench_knowledge not built in $build (configure with -DCORVANA_BENCH=ON)" >&2; exit 1; }
"$exe" --benchmark_repetitions=10 --benchmark_report_aggregates_only=true \
  --benchmark_min_time=0.2 2>/dev/null | awk '/_median/ { printf "%-40s %8s %s wall %8s %s cpu\n", $1, $2, $3, $4, $5 }'
