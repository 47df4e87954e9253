#!/usr/bin/env bash
# Runs the session benchmarks: restore of a 100,000-row journal, one journal append, export of
# 10,000 rows in each format. Usage: bench/session/run.sh <build-dir>
set -euo pipefail
build="${1:?usage: run.sh <build-dir>}"
exec "$build/bench/session/bench_session"
