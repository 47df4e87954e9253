#!/usr/bin/env bash
# Runs the provisioning benchmarks and prints their figures.
# Goals: SHA-256 verification of a 100 MB file at no less than 80 percent of sha256sum's speed;
# a second start with every file in place prints no download line and spends at most 50 ms in
# provisioning beyond the engines' own start-up.
# Usage: bench/assets/run.sh <build-dir>
set -euo pipefail
build="${1:?usage: run.sh <build-dir>}"
exe="$build/bench/assets/bench_assets"
[ -x "$exe" ] || { echo "bench_assets not built in $build (configure with -DCORVANA_BENCH=ON)" >&2; exit 1; }
command -v sha256sum >/dev/null || { echo "sha256sum is needed for the side-by-side figure" >&2; exit 1; }
exec "$exe"
