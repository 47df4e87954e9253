#!/usr/bin/env bash
# Builds the benchmarks (Release) into build-bench/ and runs each bench/<name>/run.sh.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-bench"
"$root/scripts/setup.sh" --test --bench
CORVANA_BUILD_DIR="$build" CORVANA_BUILD_TYPE=Release "$root/scripts/build.sh" -DCORVANA_TESTS=ON -DCORVANA_BENCH=ON
for run in "$root"/bench/*/run.sh; do
  [ -x "$run" ] || continue
  echo "== $(basename "$(dirname "$run")")"
  "$run" "$build"
done
